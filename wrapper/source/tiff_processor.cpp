#include "tiff_processor.h"

#include "fax_page_images.h"
#include "lanczos_resampler.h"
#include "log.h"
#include "t4_encode.h"
#include "tiff_open_options.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace {

constexpr const char* kLog = "fax";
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

// One page reduced to grey, row width a multiple of 8.
struct GreyPlane {
  int width = 0; // row width
  int height = 0;
  std::vector<std::uint8_t> pixels;
};

// Whether the image data the directory declares is in the file: every strip (or tile) lies inside
// it, and its rows cannot be more than the bytes there could hold (every compression read here
// takes at least one bit a row). A damaged or crafted file fails before any work is spent on rows
// it does not have.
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
  if (!DeclaredDataFits(tif, p, length)) {
    return false;
  }
  const int w = static_cast<int>(width);
  const int h = static_cast<int>(length);
  plane.width = (w + 7) / 8 * 8;
  plane.height = h;
  try {
    plane.pixels.assign(static_cast<std::size_t>(plane.width) * static_cast<std::size_t>(h), 255);
  } catch (const std::bad_alloc&) {
    VKX_DEBUG(kLog, "TiffProcessor: Not enough memory for page "
                        << p << ", required: " << plane.width * h);
    return false;
  }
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
    for (int r = 0; r < h; ++r) {
      if (TIFFReadScanline(tif, line.data(), static_cast<std::uint32_t>(r), 0) < 0) {
        VKX_DEBUG(kLog, "TiffProcessor: Page " << p << ": error reading line " << r);
        if (lineErrors) {
          ++*lineErrors;
        }
      }
      std::uint8_t* out = plane.pixels.data() + static_cast<std::size_t>(r) * plane.width;
      if (bps == 1) {
        for (int x = 0; x < plane.width; ++x) {
          const std::uint8_t octet = line[static_cast<std::size_t>(x / 8)];
          bool bit = (octet >> (7 - x % 8)) & 1;
          if (invert) {
            bit = !bit;
          }
          out[x] = bit ? 255 : 0; // 1 bit: white when BlackIsZero
        }
      } else {
        for (int x = 0; x < w; ++x) {
          const std::uint8_t v = line[static_cast<std::size_t>(x) * spp];
          out[x] = invert ? static_cast<std::uint8_t>(255 - v) : v;
        }
        std::fill(out + w, out + plane.width, out[w - 1]);
      }
    }
    return true;
  }
  std::vector<std::uint32_t> rgba;
  try {
    rgba.assign(static_cast<std::size_t>(w) * static_cast<std::size_t>(h), 0xFFFFFFFFu);
  } catch (const std::bad_alloc&) {
    VKX_DEBUG(kLog, "TiffProcessor: Page " << p << ": error reading as RGBA");
    return false;
  }
  if (!TIFFReadRGBAImageOriented(tif, width, length, rgba.data(), ORIENTATION_TOPLEFT, 0)) {
    VKX_DEBUG(kLog, "TiffProcessor: Page " << p << ": error reading as RGBA");
    return false;
  }
  for (int r = 0; r < h; ++r) {
    std::uint8_t* out = plane.pixels.data() + static_cast<std::size_t>(r) * plane.width;
    for (int x = 0; x < w; ++x) {
      const std::uint32_t px = rgba[static_cast<std::size_t>(r) * w + x];
      const float v = kLuma.r[TIFFGetR(px)] + kLuma.g[TIFFGetG(px)] + kLuma.b[TIFFGetB(px)];
      out[x] = static_cast<std::uint8_t>(std::min(255.0f, std::round(v)));
    }
    std::fill(out + w, out + plane.width, out[w - 1]);
  }
  return true;
}

// Keeps the top-left part of the plane that a fax page holds (what Pack takes), so that the
// steps after it spend nothing on what is cut away.
void CropToFaxPage(GreyPlane& plane) {
  if (plane.width <= kFaxWidth && plane.height <= kFaxRows) {
    return;
  }
  const int width = std::min(plane.width, kFaxWidth);
  const int height = std::min(plane.height, kFaxRows);
  for (int r = 0; r < height; ++r) {
    std::memmove(plane.pixels.data() + static_cast<std::size_t>(r) * width,
                 plane.pixels.data() + static_cast<std::size_t>(r) * plane.width,
                 static_cast<std::size_t>(width));
  }
  plane.pixels.resize(static_cast<std::size_t>(width) * height);
  plane.pixels.shrink_to_fit();
  plane.width = width;
  plane.height = height;
}

// Floyd-Steinberg error diffusion to black and white. The error for the pixel to the right and
// the partial sums for the row below are carried in locals, so each pixel reads and writes its
// own sample and one error of each row once.
void Dither(GreyPlane& plane) {
  const int w = plane.width;
  // Errors for the pixels of a row, pixel x at index x + 1.
  std::vector<int> current(static_cast<std::size_t>(w) + 2, 0);
  std::vector<int> next(static_cast<std::size_t>(w) + 2, 0);
  for (int r = 0; r < plane.height; ++r) {
    std::uint8_t* row = plane.pixels.data() + static_cast<std::size_t>(r) * w;
    int right = 0;     // from the pixel to the left, for this one
    int belowLeft = 0; // gathered so far for next[x]
    int below = 0;     // gathered so far for next[x + 1]
    for (int x = 0; x < w; ++x) {
      const int value = row[x] + current[static_cast<std::size_t>(x) + 1] + right;
      const int output = value < 128 ? 0 : 255;
      const int e = value - output;
      row[x] = static_cast<std::uint8_t>(output);
      right = e * 7 / 16;
      next[static_cast<std::size_t>(x)] = belowLeft + e * 3 / 16;
      belowLeft = below + e * 5 / 16;
      below = e / 16;
    }
    next[static_cast<std::size_t>(w)] = belowLeft;
    next[static_cast<std::size_t>(w) + 1] = below;
    std::swap(current, next);
  }
}

// Lays the plane on a white fax page at least kFaxRows tall and stamps the watermark and footer
// over it, placed for a page of kFaxRows rows.
bool Stamp(GreyPlane& plane) {
  const std::shared_ptr<const FaxPageImage> watermark = GetFaxWatermarkImage();
  const std::shared_ptr<const FaxPageImage> footer = GetFaxFooterImage();
  if (!watermark || !footer || watermark->pixelType() != FaxPageImage::kGrey ||
      footer->pixelType() != FaxPageImage::kGreyAlpha) {
    VKX_DEBUG(kLog, "TiffProcessor: no sufficient internal representation");
    return false;
  }
  GreyPlane page;
  page.width = kFaxWidth;
  page.height = std::max(plane.height, kFaxRows);
  try {
    page.pixels.assign(static_cast<std::size_t>(page.width) * page.height, 255);
  } catch (const std::bad_alloc&) {
    VKX_DEBUG(kLog, "TiffProcessor: memory error / internal processing");
    return false;
  }
  const int columns = std::min(plane.width, kFaxWidth);
  for (int r = 0; r < page.height; ++r) {
    std::uint8_t* row = page.pixels.data() + static_cast<std::size_t>(r) * page.width;
    if (r < plane.height) {
      std::memcpy(row, plane.pixels.data() + static_cast<std::size_t>(r) * plane.width,
                  static_cast<std::size_t>(columns));
    }
    StampFaxRow(row, page.width, r, kFaxRows, *watermark, *footer);
  }
  plane = std::move(page);
  return true;
}

fax_page* Pack(const GreyPlane& plane, int p) {
  const int rows = std::min(plane.height, kFaxRows);
  auto* page = static_cast<fax_page*>(std::calloc(1, sizeof(fax_page)));
  if (!page) {
    VKX_DEBUG(kLog, "TiffProcessor: memory error / fax storage (page structure)");
    return nullptr;
  }
  page->octetsPerRow = kFaxRowOctets;
  page->rowCount = rows;
  page->rows =
      static_cast<std::uint8_t*>(std::malloc(static_cast<std::size_t>(rows) * kFaxRowOctets));
  if (!page->rows) {
    VKX_DEBUG(kLog, "TiffProcessor: Page " << p << ": out of mem for " << rows * kFaxRowOctets);
    std::free(page);
    return nullptr;
  }
  std::memset(page->rows, 0xFF, static_cast<std::size_t>(rows) * kFaxRowOctets);
  const int columns = std::min(plane.width, kFaxWidth);
  for (int r = 0; r < rows; ++r) {
    const std::uint8_t* in = plane.pixels.data() + static_cast<std::size_t>(r) * plane.width;
    std::uint8_t* out = page->rows + static_cast<std::size_t>(r) * kFaxRowOctets;
    for (int x = 0; x < columns; ++x) {
      if (in[x] == 0) {
        out[x / 8] = static_cast<std::uint8_t>(out[x / 8] & ~(1u << (x % 8)));
      }
    }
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
    bool scaled = false;
    if (xres < 192.0f || xres > 208.0f || yres < 192.0f || yres > 208.0f) {
      int newWidth = static_cast<int>(std::lround(plane.width * 200.0 / xres));
      newWidth = std::max(8, (newWidth + 7) / 8 * 8);
      const int newHeight = std::max(1, static_cast<int>(std::lround(plane.height * 200.0 / yres)));
      if (newWidth > kMaxWidth || newHeight > kMaxHeight) {
        VKX_DEBUG(kLog, "TiffProcessor: Page " << p << ": scaled size outside the fax page range");
        ok = false;
        break;
      }
      // Only the part of the scaled page that a fax page can hold is computed: a page that
      // claims a tiny resolution otherwise grows a hundredfold before most of it is cut away.
      GreyPlane out;
      out.width = std::min(newWidth, kFaxWidth);
      out.height = std::min(newHeight, kFaxRows);
      if (!ScaleImage(plane.pixels.data(), plane.height, plane.width, out.pixels, newWidth,
                      newHeight, step, out.width, out.height)) {
        ok = false;
        break;
      }
      plane = std::move(out);
      scaled = true;
    }
    CropToFaxPage(plane);
    bool stamped = false;
    if (stampMode == 1) {
      if (!Stamp(plane)) {
        ok = false;
        break;
      }
      stamped = true;
    }
    if (!step()) {
      ok = false;
      break;
    }
    if (!(fromBilevel && !scaled && !stamped)) {
      Dither(plane);
    }
    if (!step()) {
      ok = false;
      break;
    }
    fax_page* page = Pack(plane, p);
    if (!page) {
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
