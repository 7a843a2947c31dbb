// The far end of a fax sent over SIP: a three-page test document written as a fax TIFF, what
// the core's preparation makes of it, and spandsp's T.38 receiver behind a UDP socket on
// 127.0.0.1 (the image port the SIP peer's answer names). Shared by the core's and the
// program's fax sending tests.
#pragma once

#include "fax_peer_support.h"
#include "tiff_processor.h"

#include <arpa/inet.h>
#include <chrono>
#include <functional>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace faxpeer {

// Three pages: fine, standard, fine (204 dpi across as fax TIFFs are), their patterns drawn
// from `seed` and the two numbers after it.
inline std::vector<Page> WriteThreePageDocument(const std::string& path, int seed = 61) {
  std::vector<Page> pages = {make_page(320, seed), make_page(200, seed + 1),
                             make_page(280, seed + 2)};
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  if (!tif) {
    return {};
  }
  std::vector<uint8_t> line;
  for (size_t p = 0; p < pages.size(); ++p) {
    const bool fine = p != 1;
    TIFFSetField(tif, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, kWidth);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, pages[p].rows());
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX3);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
    TIFFSetField(tif, TIFFTAG_FILLORDER, FILLORDER_LSB2MSB);
    TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    TIFFSetField(tif, TIFFTAG_XRESOLUTION, 204.0f);
    TIFFSetField(tif, TIFFTAG_YRESOLUTION, fine ? 196.0f : 98.0f);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, pages[p].rows());
    for (int r = 0; r < pages[p].rows(); ++r) {
      to_scanline(pages[p], r, line);
      TIFFWriteScanline(tif, line.data(), static_cast<uint32_t>(r), 0);
    }
    TIFFWriteDirectory(tif);
  }
  TIFFClose(tif);
  return pages;
}

// What the core's preparation makes of a document, page by page.
inline std::vector<Page> PreparedPages(const std::string& source) {
  std::vector<Page> prepared;
  int errors = 0;
  fax_list_node* list = TiffProcessor::ProcessFile(source.c_str(), &errors, nullptr, 0);
  for (fax_list_node* n = list; n; n = n->next) {
    auto* page = static_cast<fax_page*>(n->item);
    Page out;
    out.octets.assign(page->rows, page->rows + page->rowCount * page->octetsPerRow);
    prepared.push_back(out);
  }
  TiffProcessor::FreePages(list);
  return prepared;
}

// spandsp answering a fax on a UDP port of 127.0.0.1. Our stream's address is learnt from the
// first datagram it sends; the peer's clock follows the steady clock.
class T38UdpReceiver {
public:
  T38UdpReceiver() = default;
  T38UdpReceiver(const T38UdpReceiver&) = delete;
  T38UdpReceiver& operator=(const T38UdpReceiver&) = delete;
  ~T38UdpReceiver() {
    Finish();
    if (fd_ >= 0) {
      close(fd_);
    }
  }

  // Binds the image port and readies spandsp to write what it receives to `received`.
  bool Start(int port, const std::string& received) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in self{};
    self.sin_family = AF_INET;
    self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    self.sin_port = htons(static_cast<uint16_t>(port));
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0) {
      return false;
    }
    peer_.init(false, received, T30_SUPPORT_V27TER | T30_SUPPORT_V29 | T30_SUPPORT_V17,
               T30_SUPPORT_T4_1D_COMPRESSION,
               T30_SUPPORT_STANDARD_RESOLUTION | T30_SUPPORT_FINE_RESOLUTION);
    peer_.out = [this](const Bytes& d) {
      if (ours_.sin_port != 0) {
        sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&ours_), sizeof ours_);
      }
    };
    started_ = true;
    return true;
  }

  // Runs the exchange until spandsp's phase E or `limit`, calling `pump` every round (the
  // caller's event loop); answers the phase E code (-1: none within the limit).
  int Run(const std::function<void()>& pump, std::chrono::seconds limit) {
    auto last = std::chrono::steady_clock::now();
    double carry = 0;
    const auto giveUp = last + limit;
    while (std::chrono::steady_clock::now() < giveUp && peer_.phaseE < 0) {
      pollfd pfd{fd_, POLLIN, 0};
      poll(&pfd, 1, 20);
      uint8_t buffer[2048];
      sockaddr_in from{};
      socklen_t fromLength = sizeof from;
      for (ssize_t n; (n = recvfrom(fd_, buffer, sizeof buffer, 0,
                                    reinterpret_cast<sockaddr*>(&from), &fromLength)) > 0;
           fromLength = sizeof from) {
        ours_ = from; // our stream's port, as it sends from it
        peer_.deliver(Bytes(buffer, buffer + n));
      }
      const auto now = std::chrono::steady_clock::now();
      const double exact = std::chrono::duration<double>(now - last).count() * 8000.0 + carry;
      last = now;
      const int whole = static_cast<int>(exact);
      carry = exact - whole;
      if (whole > 0) {
        peer_.step(whole);
      }
      pump();
    }
    return peer_.phaseE;
  }

  // Closes spandsp's side, which completes the received file.
  void Finish() {
    if (started_) {
      peer_.release();
      started_ = false;
    }
  }

private:
  int fd_ = -1;
  bool started_ = false;
  SpandspSide peer_;
  sockaddr_in ours_{};
};

} // namespace faxpeer
