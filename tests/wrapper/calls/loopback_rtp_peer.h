// The far end's media socket for the call tests: a UDP socket of its own on 127.0.0.1 (a free
// port unless the test names one), served by one thread. Every datagram long enough for an RTP
// header goes to the owner's handler, which may answer the sender; the thread looks for Stop() at
// least every 50 ms.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <thread>

namespace calltest {

// The 12 bytes of an RTP header (version 2, no padding, extension or CSRC).
inline void WriteRtpHeader(std::uint8_t* out, int payloadType, bool marker, std::uint16_t seq,
                           std::uint32_t timestamp, std::uint32_t ssrc) {
  out[0] = 0x80;
  out[1] = static_cast<std::uint8_t>(payloadType | (marker ? 0x80 : 0));
  out[2] = static_cast<std::uint8_t>(seq >> 8);
  out[3] = static_cast<std::uint8_t>(seq);
  for (int i = 0; i < 4; ++i) {
    out[4 + i] = static_cast<std::uint8_t>(timestamp >> (24 - 8 * i));
    out[8 + i] = static_cast<std::uint8_t>(ssrc >> (24 - 8 * i));
  }
}

class LoopbackRtpPeer {
public:
  // Sends `length` bytes back to where the packet came from.
  using Reply = std::function<void(const std::uint8_t* data, std::size_t length)>;
  // One received datagram of at least 12 bytes.
  using Handler = std::function<void(const std::uint8_t* in, std::size_t length, const Reply&)>;

  // Without a socket (port() == 0) no thread runs.
  explicit LoopbackRtpPeer(Handler onPacket, int port = 0) : onPacket_(std::move(onPacket)) {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    socklen_t len = sizeof a;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  ~LoopbackRtpPeer() {
    Stop();
    if (fd_ >= 0) {
      close(fd_);
    }
  }
  LoopbackRtpPeer(const LoopbackRtpPeer&) = delete;
  LoopbackRtpPeer& operator=(const LoopbackRtpPeer&) = delete;

  // Ends the thread; the handler is not called any more once this returns.
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) {
      thread_.join();
    }
  }
  int port() const { return port_; }

private:
  void Run() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) {
        continue;
      }
      std::uint8_t in[2048];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t got = recvfrom(fd_, in, sizeof in, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (got < 12) {
        continue;
      }
      onPacket_(in, static_cast<std::size_t>(got), [&](const std::uint8_t* data, std::size_t n) {
        sendto(fd_, data, n, 0, reinterpret_cast<sockaddr*>(&from), len);
      });
    }
  }

  const Handler onPacket_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

} // namespace calltest
