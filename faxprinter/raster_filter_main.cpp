// CUPS filter: CUPS raster in, the job's fax file (a multi-page TIFF) out on stdout. The PPD of
// the fax printer routes every job through this filter to the fax backend.
//
//   rastertomervakfax job-id user title copies options [file]
#include "fax_job.h"

#include <cups/raster.h>
#include <tiffio.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using vkx::faxprinter::TBandSurface;
using vkx::faxprinter::TFaxJob;
using vkx::faxprinter::TPageGeometry;

constexpr std::uint32_t kBandRows = 64;
// The widest page taken, in pixels: beyond any paper the driver offers at any of its resolutions,
// and small enough that a page's lines and bands stay a few megabytes whatever a header declares
// before its rows arrive.
constexpr std::uint32_t kMaxPageWidth = 65535;

void Log(const char* level, const std::string& text) {
  std::fprintf(stderr, "%s: %s\n", level, text.c_str());
}

void TiffMessage(const char* module, const char* fmt, va_list ap) {
  char text[512];
  std::vsnprintf(text, sizeof text, fmt, ap);
  Log("DEBUG", std::string(module ? module : "tiff") + ": " + text);
}

// How one raster line becomes one row of the band.
enum class TLineKind { Black1, White1, Grey8Black, Grey8White, Rgb24 };

bool LineKindOf(const cups_page_header2_t& h, TLineKind& kind) {
  const bool chunky = h.cupsColorOrder == CUPS_ORDER_CHUNKED;
  if (h.cupsBitsPerPixel == 1 && h.cupsColorSpace == CUPS_CSPACE_K) {
    kind = TLineKind::Black1;
  } else if (h.cupsBitsPerPixel == 1 &&
             (h.cupsColorSpace == CUPS_CSPACE_W || h.cupsColorSpace == CUPS_CSPACE_SW)) {
    kind = TLineKind::White1;
  } else if (h.cupsBitsPerPixel == 8 && h.cupsColorSpace == CUPS_CSPACE_K) {
    kind = TLineKind::Grey8Black;
  } else if (h.cupsBitsPerPixel == 8 &&
             (h.cupsColorSpace == CUPS_CSPACE_W || h.cupsColorSpace == CUPS_CSPACE_SW)) {
    kind = TLineKind::Grey8White;
  } else if (h.cupsBitsPerPixel == 24 && chunky &&
             (h.cupsColorSpace == CUPS_CSPACE_RGB || h.cupsColorSpace == CUPS_CSPACE_SRGB)) {
    kind = TLineKind::Rgb24;
  } else {
    return false;
  }
  return true;
}

// Converts a raster line into a band row; true when the row holds anything but white.
bool ConvertLine(TLineKind kind, const std::uint8_t* line, std::uint32_t width, std::uint8_t* row) {
  bool ink = false;
  switch (kind) {
  case TLineKind::Black1:
  case TLineKind::White1: {
    const std::uint32_t bytes = (width + 7) / 8;
    for (std::uint32_t i = 0; i < bytes; ++i) {
      row[i] = kind == TLineKind::Black1 ? line[i] : static_cast<std::uint8_t>(~line[i]);
    }
    if (width % 8 != 0) {
      row[bytes - 1] &= static_cast<std::uint8_t>(0xFF << (8 - width % 8));
    }
    for (std::uint32_t i = 0; i < bytes; ++i) {
      ink = ink || row[i] != 0;
    }
    break;
  }
  case TLineKind::Grey8Black:
  case TLineKind::Grey8White: {
    std::memset(row, 0, (width + 7) / 8);
    for (std::uint32_t x = 0; x < width; ++x) {
      const bool black = kind == TLineKind::Grey8Black ? line[x] >= 128 : line[x] < 128;
      if (black) {
        row[x / 8] |= static_cast<std::uint8_t>(0x80 >> (x % 8));
        ink = true;
      }
    }
    break;
  }
  case TLineKind::Rgb24:
    std::memcpy(row, line, static_cast<std::size_t>(width) * 3);
    for (std::uint32_t i = 0; i < width * 3; ++i) {
      ink = ink || row[i] != 0xFF;
    }
    break;
  }
  return ink;
}

// Reads the raster, having looked at its first bytes already: an input without a single byte
// is an empty job, not a broken one.
struct TPeekedInput {
  int Fd = -1;
  std::uint8_t Head[4] = {};
  std::size_t HeadSize = 0;
  std::size_t HeadUsed = 0;

  bool Peek() {
    while (HeadSize < sizeof Head) {
      const ssize_t n = read(Fd, Head + HeadSize, sizeof Head - HeadSize);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n <= 0) {
        return n == 0;
      }
      HeadSize += static_cast<std::size_t>(n);
    }
    return true;
  }

  static ssize_t Read(void* ctx, unsigned char* buffer, size_t length) {
    auto* self = static_cast<TPeekedInput*>(ctx);
    if (self->HeadUsed < self->HeadSize) {
      const std::size_t n = std::min(length, self->HeadSize - self->HeadUsed);
      std::memcpy(buffer, self->Head + self->HeadUsed, n);
      self->HeadUsed += n;
      return static_cast<ssize_t>(n);
    }
    for (;;) {
      const ssize_t n = read(self->Fd, buffer, length);
      if (n >= 0 || errno != EINTR) {
        return n;
      }
    }
  }
};

bool CopyToStdout(int fd) {
  std::vector<char> buf(65536);
  for (;;) {
    const ssize_t n = read(fd, buf.data(), buf.size());
    if (n == 0) {
      return true;
    }
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    for (ssize_t off = 0; off < n;) {
      const ssize_t w = write(STDOUT_FILENO, buf.data() + off, static_cast<std::size_t>(n - off));
      if (w < 0) {
        if (errno == EINTR) {
          continue;
        }
        return false;
      }
      off += w;
    }
  }
}

// Renders the raster of one job into `job`, band by band. False on a format or write error.
bool RenderJob(cups_raster_t* raster, TFaxJob& job) {
  cups_page_header2_t header;
  std::vector<std::uint8_t> line;
  std::vector<std::uint8_t> bits;
  int page = 0;
  while (cupsRasterReadHeader2(raster, &header)) {
    ++page;
    TLineKind kind{};
    if (!LineKindOf(header, kind)) {
      Log("ERROR", "page " + std::to_string(page) + ": unsupported raster (" +
                       std::to_string(header.cupsBitsPerPixel) + " bits, colour space " +
                       std::to_string(header.cupsColorSpace) + ")");
      return false;
    }
    // Counted in 64 bits: the CUPS library passes a header whose width times bits per pixel
    // wraps around 32 bits to a line of a few bytes.
    const std::uint64_t lineBytes =
        (std::uint64_t{header.cupsWidth} * header.cupsBitsPerPixel + 7) / 8;
    if (header.cupsWidth == 0 || header.cupsHeight == 0 || header.cupsWidth > kMaxPageWidth ||
        header.cupsBytesPerLine != lineBytes) {
      Log("ERROR", "page " + std::to_string(page) + ": empty or inconsistent raster header (" +
                       std::to_string(header.cupsWidth) + " pixels of " +
                       std::to_string(header.cupsBitsPerPixel) + " bits in " +
                       std::to_string(header.cupsBytesPerLine) + " bytes a line)");
      return false;
    }
    TBandSurface surface;
    surface.Width = header.cupsWidth;
    surface.BitsPerPixel = kind == TLineKind::Rgb24 ? 24 : 1;
    surface.BytesPerRow = surface.BitsPerPixel == 1 ? (surface.Width + 7) / 8 : surface.Width * 3;
    surface.Height = std::min(kBandRows, header.cupsHeight);
    bits.assign(static_cast<std::size_t>(surface.BytesPerRow) * surface.Height, 0);
    surface.Bits = bits.data();
    line.resize(header.cupsBytesPerLine);

    const TPageGeometry geometry{header.HWResolution[0], header.HWResolution[1], header.cupsWidth,
                                 header.cupsHeight};
    if (!job.StartPage(surface, geometry)) {
      Log("ERROR", job.LastError());
      return false;
    }
    job.StartBanding(surface);
    std::uint32_t row = 0;
    while (row < header.cupsHeight) {
      const std::uint32_t rows = std::min(surface.Height, header.cupsHeight - row);
      for (std::uint32_t r = 0; r < rows; ++r) {
        if (cupsRasterReadPixels(raster, line.data(), header.cupsBytesPerLine) == 0) {
          Log("ERROR",
              "page " + std::to_string(page) + ": raster ends at row " + std::to_string(row + r));
          return false;
        }
        std::uint8_t* dst = surface.Bits + static_cast<std::size_t>(r) * surface.BytesPerRow;
        if (ConvertLine(kind, line.data(), surface.Width, dst)) {
          surface.Drawn = true;
        }
      }
      const std::uint32_t keep = surface.Height;
      surface.Height = rows; // the last band of a page may be shorter
      int next = -1;
      if (!job.NextBand(surface, next)) {
        Log("ERROR", job.LastError());
        return false;
      }
      surface.Height = keep;
      row += rows;
      if (next < 0) {
        break;
      }
    }
    Log("INFO", "page " + std::to_string(page) + " rendered");
  }
  return true;
}

} // namespace

int main(int argc, char* argv[]) {
  if (argc < 6 || argc > 7) {
    std::fprintf(stderr, "Usage: %s job-id user title copies options [file]\n", argv[0]);
    return 1;
  }
  TIFFSetErrorHandler(TiffMessage);
  TIFFSetWarningHandler(nullptr);
  // A backend that refuses the job closes its end before reading: the write then fails with
  // EPIPE and the filter ends through its own clean-up instead of dying of the signal.
  std::signal(SIGPIPE, SIG_IGN);

  char* end = nullptr;
  const unsigned long jobId = std::strtoul(argv[1], &end, 10);
  if (end == argv[1] || *end != '\0' || jobId == 0) {
    Log("ERROR", "bad job id");
    return 1;
  }
  int in = STDIN_FILENO;
  if (argc == 7) {
    in = open(argv[6], O_RDONLY | O_CLOEXEC);
    if (in < 0) {
      Log("ERROR", std::string("cannot open the print file: ") + std::strerror(errno));
      return 1;
    }
  }

  // The fax file is built in a private temporary file (libtiff needs to seek) and then sent on.
  // Its name goes as soon as it is open: whatever ends the filter, no copy of the printed
  // document stays in the spool.
  const char* tmpdir = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmpdir && *tmpdir ? tmpdir : "/tmp") + "/mervakfax-XXXXXX";
  const int tmpfd = mkostemp(tmpl.data(), O_CLOEXEC);
  if (tmpfd < 0) {
    Log("ERROR", std::string("cannot create a temporary file: ") + std::strerror(errno));
    return 1;
  }
  unlink(tmpl.c_str());
  struct Cleanup {
    int fd;
    ~Cleanup() { close(fd); }
  } cleanup{tmpfd};

  TFaxJob job;
  if (!job.StartDoc(argv[3], jobId, tmpfd)) {
    Log("ERROR", job.LastError());
    return 1;
  }
  TPeekedInput input;
  input.Fd = in;
  if (!input.Peek()) {
    Log("ERROR", std::string("cannot read the print file: ") + std::strerror(errno));
    return 1;
  }
  if (input.HeadSize == 0) {
    Log("INFO", "the job has no pages; no fax file");
    return 0;
  }
  cups_raster_t* raster = cupsRasterOpenIO(TPeekedInput::Read, &input, CUPS_RASTER_READ);
  if (raster == nullptr) {
    Log("ERROR", "the input is not CUPS raster");
    return 1;
  }
  const bool rendered = RenderJob(raster, job);
  cupsRasterClose(raster);
  if (in != STDIN_FILENO) {
    close(in);
  }
  int pages = 0;
  const bool ended = job.EndDoc(pages);
  if (!rendered || !ended) {
    if (!job.LastError().empty()) {
      Log("ERROR", job.LastError());
    }
    return 1;
  }
  if (pages == 0) {
    Log("INFO", "the job has no pages; no fax file");
    return 0;
  }
  if (lseek(tmpfd, 0, SEEK_SET) != 0 || !CopyToStdout(tmpfd)) {
    Log("ERROR", std::string("cannot pass the fax file on: ") + std::strerror(errno));
    return 1;
  }
  Log("INFO", "fax file of " + std::to_string(pages) + " page(s) for \"" + job.JobName() + "\"");
  return 0;
}
