#include "tiff_processor.h"

#include "fax_page_images.h"
#include "lanczos_resampler.h"
#include "log.h"
#include "t4_encode.h"
#include "tiff_open_options.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <vector>

namespace {

constexpr const char* kLog = "fax";
// Rows are read and written eight samples to a 64-bit word, the first sample lowest.
static_assert(std::endian::native == std::endian::little);
constexpr int kFaxWidth = 1728;
constexpr int kFaxRowOctets = 216;
constexpr int kFaxRows = 2286;

struct Luma {
  float r[256], g[256], b[256];
  Luma() {
    for (int v = 0; v < 256; ++v) {
      r[v] = 0.299f * static_cast<float>(v);
      g[v] = 0.587f * static_cast<float>(v);
      b[v] = 0.114f * static_cast<float>(v);
    }
  }
};
const Luma kLuma;

// One page reduced to grey, row width a multiple of 8. Only the rows and columns that the fax
// page made from it draws on are held: a page at fax resolution is cut to a fax page as it is
// read; a page to be scaled keeps its whole width and height (the scaling's geometry) and holds
// the rows its first kFaxRows scaled rows draw on.
struct GreyPlane {
  int width = 0;  // row width (samples held a row)
  int height = 0; // rows of the page
  int held = 0;   // rows held, from the first
  bool scaled = false;
  int scaledWidth = 0; // when scaled: the size at 200 dpi
  int scaledHeight = 0;
  std::vector<std::uint8_t> pixels;
};

// The most bytes that one byte of data compressed with `compression` can stand for: a run of a
// PackBits code makes at most 128 from 2, a code of LZW at most 4096 from 9 bits, a deflate
// stream at most 258 from 2 bits (1032 to one). Other compressions are not bounded this way.
std::uint64_t MostExpansion(std::uint16_t compression) {
  switch (compression) {
  case COMPRESSION_PACKBITS:
    return 64;
  case COMPRESSION_LZW:
    return 3641;
  case COMPRESSION_DEFLATE:
  case COMPRESSION_ADOBE_DEFLATE:
    return 1032;
  default:
    return 0;
  }
}

// Whether the image data the directory declares is in the file: every strip (or tile) lies inside
// it, its rows cannot be more than the bytes there could hold (every compression read here
// takes at least one bit a row), and the bytes of its rows not more than its compression can make
// of them. A damaged or crafted file fails before any work is spent on rows it does not have.
bool DeclaredDataFits(TIFF* tif, int p, std::uint32_t rows) {
  const toff_t size = TIFFGetSizeProc(tif)(TIFFClientdata(tif));
  const std::uint32_t striles = TIFFIsTiled(tif) ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
  if (striles == 0) {
    VKX_DEBUG(kLog, "TiffProcessor: Page " << p << " refused: it declares no image data");
    return false;
  }
  std::uint64_t bytes = 0;
  for (std::uint32_t i = 0; i < striles; ++i) {
    int failed = 0;
    const std::uint64_t offset = TIFFGetStrileOffsetWithErr(tif, i, &failed);
    const std::uint64_t count = failed ? 0 : TIFFGetStrileByteCountWithErr(tif, i, &failed);
    if (failed || offset > size || count > size - offset) {
      VKX_DEBUG(kLog, "TiffProcessor: Page " << p << " refused: its image data (part " << i
                                             << ") lies beyond the end of the " << size
                                             << "-byte file (damaged)");
      return false;
    }
    bytes += count;
  }
  if (static_cast<std::uint64_t>(rows) > 8 * bytes) {
    VKX_DEBUG(kLog, "TiffProcessor: Page " << p << " refused: " << rows << " rows cannot be in "
                                           << bytes << " bytes of image data (damaged)");
    return false;
  }
  std::uint16_t compression = COMPRESSION_NONE;
  TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
  if (const std::uint64_t most = MostExpansion(compression)) {
    std::uint16_t planar = PLANARCONFIG_CONTIG, spp = 1;
    TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
    const std::uint64_t declared =
        TIFFIsTiled(tif)
            ? TIFFTileSize64(tif) * striles
            : TIFFScanlineSize64(tif) * rows * (planar == PLANARCONFIG_SEPARATE ? spp : 1);
    if (declared / most > bytes) {
      VKX_DEBUG(kLog, "TiffProcessor: Page " << p << " refused: " << declared
                                             << " bytes of rows cannot come from " << bytes
                                             << " compressed bytes (damaged)");
      return false;
    }
  }
  return true;
}

bool ReadPage(TIFF* tif, int p, GreyPlane& plane, bool& fromBilevel, float& xres, float& yres,
              int* lineErrors) {
  std::uint16_t bps = 0, spp = 0, photometric = 0;
  std::uint32_t length = 0, width = 0;
  if (!TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bps)) {
    VKX_DEBUG(kLog, "TiffProcessor: Page " << p << ": no BPS tag");
    return false;
  }
  if (!TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &spp)) {
    VKX_DEBUG(kLog, "TiffProcessor: Page " << p << ": no SPP tag");
    return false;
  }
  if (!TIFFGetFieldDefaulted(tif, TIFFTAG_PHOTOMETRIC, &photometric) &&
      !TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric)) {
    VKX_DEBUG(kLog, "TiffProcessor: Page " << p << ": no photometric tag");
    return false;
  }
  if (!TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &length)) {
    VKX_DEBUG(kLog, "TiffProcessor: Page " << p << ": no image length");
    return false;
  }
  if (!TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width)) {
    VKX_DEBUG(kLog, "TiffProcessor: Page " << p << ": no image width");
    return false;
  }
  // Sizes outside what a fax page can be are refused before anything is allocated or rounded.
  if (width == 0 || length == 0 || width > TiffProcessor::kMaxWidth ||
      length > TiffProcessor::kMaxHeight ||
      static_cast<long>(width) * static_cast<long>(length) > TiffProcessor::kMaxPixels ||
      spp == 0) {
    VKX_DEBUG(kLog, "TiffProcessor: Page " << p << ": size " << width << " x " << length
                                           << " is outside the fax page range");
    return false;
  }
  if (spp > TiffProcessor::kMaxSamplesPerPixel) {
    VKX_DEBUG(kLog, "TiffProcessor: Page " << p << ": " << spp
                                           << " samples a pixel are outside the fax page range");
    return false;
  }
  if (!DeclaredDataFits(tif, p, length)) {
    return false;
  }
  const int w = static_cast<int>(width);
  const int h = static_cast<int>(length);
  std::uint16_t unit = 0;
  xres = 200.0f;
  yres = 200.0f;
  if (TIFFGetField(tif, TIFFTAG_RESOLUTIONUNIT, &unit)) {
    const float fallback = unit == RESUNIT_INCH ? 200.0f : 78.74f;
    if (!TIFFGetField(tif, TIFFTAG_XRESOLUTION, &xres)) {
      xres = fallback;
    }
    if (!TIFFGetField(tif, TIFFTAG_YRESOLUTION, &yres)) {
      yres = fallback;
    }
    if (unit == RESUNIT_NONE) {
      xres = yres = 200.0f;
    } else if (unit == RESUNIT_CENTIMETER) {
      xres *= 2.54f;
      yres *= 2.54f;
    }
  }
  if (!std::isfinite(xres) || !std::isfinite(yres) || xres < 1.0f || yres < 1.0f ||
      xres > 10000.0f || yres > 10000.0f) {
    VKX_DEBUG(kLog, "TiffProcessor: Page " << p << ": resolution outside the fax page range");
    return false;
  }
  // Which part of the page the fax page is made from (see GreyPlane).
  const int fullWidth = (w + 7) / 8 * 8;
  plane.scaled = xres < 192.0f || xres > 208.0f || yres < 192.0f || yres > 208.0f;
  if (plane.scaled) {
    int newWidth = static_cast<int>(std::lround(fullWidth * 200.0 / xres));
    newWidth = std::max(8, (newWidth + 7) / 8 * 8);
    const int newHeight = std::max(1, static_cast<int>(std::lround(h * 200.0 / yres)));
    if (newWidth > TiffProcessor::kMaxWidth || newHeight > TiffProcessor::kMaxHeight) {
      VKX_DEBUG(kLog, "TiffProcessor: Page " << p << ": scaled size outside the fax page range");
      return false;
    }
    plane.scaledWidth = newWidth;
    plane.scaledHeight = newHeight;
    plane.width = fullWidth;
    plane.height = h;
    const LanczosResampler vertical(h, newHeight, kFaxRows);
    plane.held = std::max(1, std::min(h, vertical.SourceNeeded(kFaxRows)));
  } else {
    plane.width = std::min(fullWidth, kFaxWidth);
    plane.height = std::min(h, kFaxRows);
    plane.held = plane.height;
  }
  // Columns of the page read (the rest of a held row repeats the last of them).
  const int columns = std::min(w, plane.width);
  try {
    plane.pixels.assign(
        static_cast<std::size_t>(plane.width) * static_cast<std::size_t>(plane.held), 255);
  } catch (const std::bad_alloc&) {
    VKX_DEBUG(kLog, "TiffProcessor: Not enough memory for page "
                        << p << ", required: " << plane.width * plane.held);
    return false;
  }
  fromBilevel = false;
  if ((photometric == PHOTOMETRIC_MINISWHITE || photometric == PHOTOMETRIC_MINISBLACK) &&
      (bps == 1 || bps == 8) && TIFFIsTiled(tif) == 0) {
    const tmsize_t lineSize = TIFFScanlineSize(tif);
    const std::size_t need =
        bps == 1 ? static_cast<std::size_t>((w + 7) / 8) : static_cast<std::size_t>(w) * spp;
    if (lineSize <= 0 || static_cast<std::size_t>(lineSize) < need) {
      VKX_DEBUG(kLog, "TiffProcessor: Page " << p << ": scanline size does not fit the width");
      return false;
    }
    // Zero-filled: a line that cannot be read leaves defined bytes, never old memory.
    std::vector<std::uint8_t> line(static_cast<std::size_t>(lineSize), 0);
    const bool invert = photometric == PHOTOMETRIC_MINISWHITE;
    fromBilevel = bps == 1;
    for (int r = 0; r < plane.held; ++r) {
      if (TIFFReadScanline(tif, line.data(), static_cast<std::uint32_t>(r), 0) < 0) {
        VKX_DEBUG(kLog, "TiffProcessor: Page " << p << ": error reading line " << r);
        if (lineErrors) {
          ++*lineErrors;
        }
      }
      std::uint8_t* out = plane.pixels.data() + static_cast<std::size_t>(r) * plane.width;
      if (bps == 1) {
        // Eight samples an octet: 1 bits are white when BlackIsZero, black when WhiteIsZero.
        for (int octet = 0; octet < plane.width / 8; ++octet) {
          std::uint8_t bits = line[static_cast<std::size_t>(octet)];
          if (!invert) {
            bits = static_cast<std::uint8_t>(~bits);
          }
          std::memcpy(out + 8 * octet, G3ExpandedByte(bits), 8);
        }
      } else {
        for (int x = 0; x < columns; ++x) {
          const std::uint8_t v = line[static_cast<std::size_t>(x) * spp];
          out[x] = invert ? static_cast<std::uint8_t>(255 - v) : v;
        }
        std::fill(out + columns, out + plane.width, out[columns - 1]);
      }
    }
    return true;
  }
  // Pages stored top row first are read as far as the rows and columns held; others whole, as
  // their first rows shown may be the last stored.
  std::uint16_t orientation = ORIENTATION_TOPLEFT;
  TIFFGetFieldDefaulted(tif, TIFFTAG_ORIENTATION, &orientation);
  const bool part = orientation == ORIENTATION_TOPLEFT;
  const int rasterWidth = part ? columns : w;
  const int rasterRows = part ? plane.held : h;
  std::vector<std::uint32_t> rgba;
  try {
    rgba.assign(static_cast<std::size_t>(rasterWidth) * static_cast<std::size_t>(rasterRows),
                0xFFFFFFFFu);
  } catch (const std::bad_alloc&) {
    VKX_DEBUG(kLog, "TiffProcessor: Page " << p << ": error reading as RGBA");
    return false;
  }
  char message[1024] = {};
  TIFFRGBAImage image;
  bool read = false;
  if (TIFFRGBAImageOK(tif, message) && TIFFRGBAImageBegin(&image, tif, 0, message)) {
    image.req_orientation = ORIENTATION_TOPLEFT;
    read = TIFFRGBAImageGet(&image, rgba.data(), static_cast<std::uint32_t>(rasterWidth),
                            static_cast<std::uint32_t>(rasterRows)) != 0;
    TIFFRGBAImageEnd(&image);
  }
  if (!read) {
    VKX_DEBUG(kLog, "TiffProcessor: Page " << p << ": error reading as RGBA");
    return false;
  }
  for (int r = 0; r < plane.held; ++r) {
    std::uint8_t* out = plane.pixels.data() + static_cast<std::size_t>(r) * plane.width;
    const std::uint32_t* in = rgba.data() + static_cast<std::size_t>(r) * rasterWidth;
    for (int x = 0; x < columns; ++x) {
      const std::uint32_t px = in[x];
      const float v = kLuma.r[TIFFGetR(px)] + kLuma.g[TIFFGetG(px)] + kLuma.b[TIFFGetB(px)];
      out[x] = static_cast<std::uint8_t>(std::min(255.0f, std::round(v)));
    }
    std::fill(out + columns, out + plane.width, out[columns - 1]);
  }
  return true;
}

// Floyd-Steinberg error diffusion to black and white, a row at a time. The error for the pixel
// to the right and the partial sums for the row below are carried in locals, so each pixel reads
// and writes its own sample and one error of each row once.
class Ditherer {
public:
  explicit Ditherer(int width)
      : width_(width), current_(static_cast<std::size_t>(width) + 2, 0),
        next_(static_cast<std::size_t>(width) + 2, 0) {}

  void Row(std::uint8_t* row) {
    const int w = width_;
    // A row already black and white that no error reaches stays as it is and passes none on:
    // the white margins and blank lines of a page cost a look at their samples.
    if (quiet_ && BlackAndWhite(row)) {
      return;
    }
    // Errors for the pixels of a row, pixel x at index x + 1.
    int* current = current_.data();
    int* next = next_.data();
    int right = 0;     // from the pixel to the left, for this one
    int belowLeft = 0; // gathered so far for next[x]
    int below = 0;     // gathered so far for next[x + 1]
    int passed = 0;    // every error passed on, or'ed
    int x = 0;
    // 32 pixels at a time: their samples and errors read at once and written at once.
    constexpr int kBlock = 32;
    for (; x + kBlock <= w; x += kBlock) {
      std::uint64_t samples[kBlock / 8];
      std::memcpy(samples, row + x, kBlock);
      int errors[kBlock];
      std::memcpy(errors, current + x + 1, sizeof errors);
      int passedOn[kBlock];
      std::uint64_t outputs[kBlock / 8];
      for (int word = 0; word < kBlock / 8; ++word) {
        std::uint64_t eight = samples[word];
        std::uint64_t out = 0; // filled from the top, the first pixel ending lowest
        for (int i = 0; i < 8; ++i) {
          const int p = 8 * word + i;
          const int output = Pixel(static_cast<int>(eight & 0xFF), errors[p], right, belowLeft,
                                   below, passedOn[p]);
          passed |= passedOn[p];
          eight >>= 8;
          out = (out >> 8) | (static_cast<std::uint64_t>(output) << 56);
        }
        outputs[word] = out;
      }
      std::memcpy(row + x, outputs, kBlock);
      std::memcpy(next + x, passedOn, sizeof passedOn);
    }
    for (; x < w; ++x) {
      row[x] = static_cast<std::uint8_t>(
          Pixel(row[x], current[x + 1], right, belowLeft, below, next[x]));
      passed |= next[x];
    }
    next[w] = belowLeft;
    next[w + 1] = below;
    passed |= belowLeft;
    quiet_ = passed == 0;
    std::swap(current_, next_);
  }

private:
  // One pixel: its output (0 or 255), the error it passes on below-left in `passedOn`, and the
  // carried errors moved on by one. Always inlined, so that the carried errors stay in registers
  // in every build (the sanitizer builds included).
  [[gnu::always_inline]] static int Pixel(int sample, int error, int& right, int& belowLeft,
                                          int& below, int& passedOn) {
    const int value = sample + error + right;
    // 255 from 128 on, without a branch.
    const int output = ((127 - value) >> 31) & 255;
    const int e = value - output;
    right = e * 7 / 16;
    passedOn = belowLeft + e * 3 / 16;
    belowLeft = below + e * 5 / 16;
    below = e / 16;
    return output;
  }

  // Whether every sample of the row is 0 or 255, eight at a time: within each octet every bit
  // equals the one below it.
  bool BlackAndWhite(const std::uint8_t* row) const {
    const int w = width_;
    int x = 0;
    std::uint64_t mixed = 0;
    for (; x + 8 <= w; x += 8) {
      std::uint64_t v;
      std::memcpy(&v, row + x, 8);
      mixed |= (v ^ (v << 1)) & 0xFEFEFEFEFEFEFEFEull;
    }
    for (; x < w; ++x) {
      mixed |= static_cast<std::uint8_t>(row[x] + 1) > 1;
    }
    return mixed == 0;
  }

  int width_;
  std::vector<int> current_;
  std::vector<int> next_;
  bool quiet_ = true; // no error reaches the next row
};

// One fax row from `columns` grey samples (0 black, anything else white): bit x % 8 of octet
// x / 8 cleared for a black pixel. The octets beyond the samples stay as they are.
void PackRow(const std::uint8_t* in, int columns, std::uint8_t* out) {
  int x = 0;
  for (; x + 8 <= columns; x += 8) {
    std::uint64_t v;
    std::memcpy(&v, in + x, 8);
    // Bit 0 of each octet: whether any bit of it is set; then the eight gathered into one.
    v |= (v >> 4) & 0x0F0F0F0F0F0F0F0Full;
    v |= (v >> 2) & 0x0303030303030303ull;
    v |= (v >> 1) & 0x0101010101010101ull;
    out[x / 8] =
        static_cast<std::uint8_t>(((v & 0x0101010101010101ull) * 0x0102040810204080ull) >> 56);
  }
  for (; x < columns; ++x) {
    if (in[x] == 0) {
      out[x / 8] = static_cast<std::uint8_t>(out[x / 8] & ~(1u << (x % 8)));
    }
  }
}

// Where the rows of a page come from: the page read (cut to what a fax page holds) or its scaling
// to 200 dpi, made a row at a time.
struct PageRows {
  int width = 0;  // at most kFaxWidth
  int height = 0; // at most kFaxRows
  GreyPlane* plane = nullptr;
  const PlaneScaler* scaler = nullptr;

  // Row r, in `scratch` or in the plane (which the caller may then change).
  std::uint8_t* Row(int r, std::uint8_t* scratch) const {
    if (scaler) {
      scaler->Row(r, scratch);
      return scratch;
    }
    return plane->pixels.data() + static_cast<std::size_t>(r) * plane->width;
  }
};

// The fax page made from the rows: when stamping, laid on a white page of kFaxRows rows and
// stamped with the watermark and footer placed for it; dithered unless the rows are already
// black and white; packed.
fax_page* MakeFaxPage(const PageRows& rows, bool stamp, bool dither, int p) {
  std::shared_ptr<const FaxPageImage> watermark;
  std::shared_ptr<const FaxPageImage> footer;
  if (stamp) {
    watermark = GetFaxWatermarkImage();
    footer = GetFaxFooterImage();
    if (!watermark || !footer || watermark->pixelType() != FaxPageImage::kGrey ||
        footer->pixelType() != FaxPageImage::kGreyAlpha) {
      VKX_DEBUG(kLog, "TiffProcessor: no sufficient internal representation");
      return nullptr;
    }
  }
  const int height = stamp ? kFaxRows : rows.height;
  const int columns = stamp ? kFaxWidth : rows.width;
  auto* page = static_cast<fax_page*>(std::calloc(1, sizeof(fax_page)));
  if (!page) {
    VKX_DEBUG(kLog, "TiffProcessor: memory error / fax storage (page structure)");
    return nullptr;
  }
  page->octetsPerRow = kFaxRowOctets;
  page->rowCount = height;
  page->rows =
      static_cast<std::uint8_t*>(std::malloc(static_cast<std::size_t>(height) * kFaxRowOctets));
  if (!page->rows) {
    VKX_DEBUG(kLog, "TiffProcessor: Page " << p << ": out of mem for " << height * kFaxRowOctets);
    std::free(page);
    return nullptr;
  }
  std::memset(page->rows, 0xFF, static_cast<std::size_t>(height) * kFaxRowOctets);
  try {
    std::vector<std::uint8_t> scratch(kFaxWidth);
    std::vector<std::uint8_t> line(stamp ? kFaxWidth : 0);
    std::optional<Ditherer> ditherer;
    if (dither) {
      ditherer.emplace(columns);
    }
    for (int r = 0; r < height; ++r) {
      std::uint8_t* row = nullptr;
      if (stamp) {
        std::memset(line.data(), 255, line.size());
        if (r < rows.height) {
          std::memcpy(line.data(), rows.Row(r, scratch.data()),
                      static_cast<std::size_t>(rows.width));
        }
        StampFaxRow(line.data(), kFaxWidth, r, kFaxRows, *watermark, *footer);
        row = line.data();
      } else {
        row = rows.Row(r, scratch.data());
      }
      if (ditherer) {
        ditherer->Row(row);
      }
      PackRow(row, columns, page->rows + static_cast<std::size_t>(r) * kFaxRowOctets);
    }
  } catch (const std::bad_alloc&) {
    VKX_DEBUG(kLog, "TiffProcessor: memory error / internal processing");
    fax_page_free(page);
    return nullptr;
  }
  return page;
}

} // namespace

void TiffProcessor::FreePages(fax_list_node* list) {
  while (list) {
    fax_list_node* next = list->next;
    fax_page_free(static_cast<fax_page*>(list->item));
    std::free(list);
    list = next;
  }
}

fax_list_node* TiffProcessor::ProcessFile(const char* path, int* lineErrors,
                                          ProgressHandler* handler, int stampMode) {
  if (lineErrors) {
    *lineErrors = 0;
  }
  if (!path) {
    return nullptr;
  }
  TiffOpenOptions options = MakeTiffOpenOptions();
  TIFF* tif = TIFFOpenExt(path, "rCm", options.get());
  if (!tif) {
    return nullptr;
  }
  fax_list_node* pages = Process(tif, lineErrors, handler, stampMode);
  TIFFClose(tif);
  return pages;
}

fax_list_node* TiffProcessor::Process(TIFF* tif, int* lineErrors, ProgressHandler* handler,
                                      int stampMode) {
  // Pages are counted and then visited in file order, each directory read once from the one
  // before: going to page n from the start every time made a long document cost its pages
  // squared.
  int count = 0;
  if (TIFFSetDirectory(tif, 0)) {
    count = 1;
    while (count < 10000 && TIFFReadDirectory(tif)) {
      ++count;
    }
  }
  const int total = 5 * count;
  if (handler && !handler->Progress(total, 0)) {
    return nullptr;
  }
  if (lineErrors) {
    *lineErrors = 0;
  }
  fax_list_node* list = nullptr;
  bool ok = count > 0;
  for (int p = 1; ok && p <= count; ++p) {
    int done = 5 * (p - 1);
    auto step = [&] { return !handler || handler->Progress(total, ++done); };
    if (!(p == 1 ? TIFFSetDirectory(tif, 0) : TIFFReadDirectory(tif))) {
      ok = false;
      break;
    }
    GreyPlane plane;
    bool fromBilevel = false;
    float xres = 200.0f, yres = 200.0f;
    if (!ReadPage(tif, p, plane, fromBilevel, xres, yres, lineErrors) || !step()) {
      ok = false;
      break;
    }
    // Only the part of the page that a fax page holds is made, a row at a time: a page that
    // claims a tiny resolution otherwise grows a hundredfold before most of it is cut away.
    PageRows rows;
    std::optional<PlaneScaler> scaler;
    if (plane.scaled) {
      scaler.emplace(plane.pixels.data(), plane.height, plane.width, plane.scaledWidth,
                     plane.scaledHeight, kFaxWidth, kFaxRows);
      if (!scaler->Prepare() || !step()) {
        ok = false;
        break;
      }
      rows.scaler = &*scaler;
      rows.width = scaler->width();
      rows.height = scaler->height();
    } else {
      rows.plane = &plane;
      rows.width = plane.width;
      rows.height = plane.height;
    }
    const bool stamp = stampMode == 1;
    // A 1-bit page already at fax resolution and not stamped is copied bit for bit.
    const bool dither = !(fromBilevel && !scaler && !stamp);
    fax_page* page = MakeFaxPage(rows, stamp, dither, p);
    if (!page || !step() || !step()) {
      if (page) {
        fax_page_free(page);
      }
      ok = false;
      break;
    }
    if (!fax_list_append(&list, page)) {
      VKX_DEBUG(kLog, "TiffProcessor: Page " << p << ": lputend failed");
      fax_page_free(page);
      ok = false;
      break;
    }
    if (!step()) {
      ok = false;
      break;
    }
  }
  if (!ok) {
    FreePages(list);
    VKX_DEBUG(kLog, "TiffProcessor: Canceled/Error");
    return nullptr;
  }
  return list;
}
