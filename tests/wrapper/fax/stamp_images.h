// Watermark and footer images for the stamping tests, as the main program hands them to the
// core (a 4-byte little-endian length, then a TIFF file), built with libtiff; and where the core
// places them on a page.
#pragma once

#include <gtest/gtest.h>
#include <tiffio.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

namespace stampimg {

using Bytes = std::vector<uint8_t>;

struct TiffShape {
  uint32_t width;
  uint32_t height;
  uint16_t samples = 1; // 1 grey, 2 grey and alpha
  uint16_t extra = 0;   // ExtraSamples kind for the second sample: 1 associated, 2 plain alpha
  uint16_t photometric = PHOTOMETRIC_MINISBLACK;
  uint16_t bits = 8;
  uint16_t compression = COMPRESSION_LZW;
};

// A one-page TIFF file; `fill` writes row `row` (width x samples bytes at 8 bits).
inline Bytes TiffBytes(const TiffShape& s, const std::function<void(uint32_t, Bytes&)>& fill) {
  static int serial = 0;
  const std::string path = ::testing::TempDir() + "/stamp_image_" + std::to_string(getpid()) + "_" +
                           std::to_string(++serial) + ".tif";
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  if (!tif) {
    return {};
  }
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, s.width);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, s.height);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, s.bits);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, s.samples);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, s.photometric);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, s.compression);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, s.height);
  if (s.extra) {
    const uint16_t kinds[] = {s.extra};
    TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, kinds);
  }
  Bytes line(static_cast<size_t>(TIFFScanlineSize(tif)), 0);
  for (uint32_t r = 0; r < s.height; ++r) {
    std::fill(line.begin(), line.end(), 0);
    fill(r, line);
    TIFFWriteScanline(tif, line.data(), r, 0);
  }
  TIFFClose(tif);
  std::ifstream in(path, std::ios::binary);
  Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::remove(path.c_str());
  return bytes;
}

// The block the core takes: a little-endian length, then the file.
inline Bytes Blob(const Bytes& tiff) {
  Bytes out(4 + tiff.size());
  const auto n = static_cast<uint32_t>(tiff.size());
  for (int i = 0; i < 4; ++i) {
    out[static_cast<size_t>(i)] = static_cast<uint8_t>(n >> (8 * i));
  }
  std::copy(tiff.begin(), tiff.end(), out.begin() + 4);
  return out;
}

// The watermark: a black frame 24 pixels wide; with `greys`, a block of grey 160 in the middle.
// Everything else is white (leaves the page alone).
constexpr int kWatermarkWidth = 480;
constexpr int kWatermarkHeight = 240;
inline uint8_t WatermarkAt(int x, int y, bool greys) {
  if (x < 24 || x >= kWatermarkWidth - 24 || y < 24 || y >= kWatermarkHeight - 24) {
    return 0;
  }
  if (greys && x >= 200 && x < 280 && y >= 100 && y < 140) {
    return 160;
  }
  return 255;
}

// The footer: rows 0-7 black dashes (opaque, 32 on, 32 off transparent); with `greys`, rows
// 8-15 black at alpha 128. Every other pixel is transparent.
constexpr int kFooterWidth = 1600;
constexpr int kFooterHeight = 24;
struct Sample {
  uint8_t grey;
  uint8_t alpha;
};
inline Sample FooterAt(int x, int y, bool greys) {
  if (y < 8) {
    return x % 64 < 32 ? Sample{0, 255} : Sample{255, 0};
  }
  if (greys && y < 16) {
    return {0, 128};
  }
  return {255, 0};
}

inline Bytes WatermarkTiff(bool greys) {
  return TiffBytes({kWatermarkWidth, kWatermarkHeight}, [&](uint32_t r, Bytes& line) {
    for (int x = 0; x < kWatermarkWidth; ++x) {
      line[static_cast<size_t>(x)] = WatermarkAt(x, static_cast<int>(r), greys);
    }
  });
}

inline Bytes FooterTiff(bool greys) {
  TiffShape shape{kFooterWidth, kFooterHeight};
  shape.samples = 2;
  shape.extra = EXTRASAMPLE_UNASSALPHA;
  return TiffBytes(shape, [&](uint32_t r, Bytes& line) {
    for (int x = 0; x < kFooterWidth; ++x) {
      const Sample s = FooterAt(x, static_cast<int>(r), greys);
      line[static_cast<size_t>(2 * x)] = s.grey;
      line[static_cast<size_t>(2 * x + 1)] = s.alpha;
    }
  });
}

// Where the core puts both images on a page `pageWidth` wide whose stamps are placed for
// `placementRows` rows (the page's own rows when a fax is received, 2286 when one is sent),
// for images of the given sizes.
struct Placement {
  int watermarkTop, watermarkLeft, footerTop, footerLeft;
};
inline Placement PlaceStamps(int pageWidth, int placementRows, int watermarkWidth,
                             int watermarkHeight, int footerWidth, int footerHeight) {
  return {(placementRows - watermarkHeight) / 2, (pageWidth - watermarkWidth) / 2,
          placementRows - footerHeight - 2, (pageWidth - footerWidth) / 2};
}

// One directory of a grey received document as libtiff reads it back.
struct GreyPage {
  uint32_t width = 0, length = 0;
  uint16_t bits = 0, samples = 0, compression = 0, photometric = 0;
  float yResolution = 0;
  std::vector<Bytes> rows;
};

inline std::vector<GreyPage> ReadGreyPages(const std::string& path) {
  std::vector<GreyPage> pages;
  TIFF* tif = TIFFOpen(path.c_str(), "r");
  if (!tif) {
    return pages;
  }
  do {
    GreyPage p;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &p.width);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &p.length);
    TIFFGetField(tif, TIFFTAG_BITSPERSAMPLE, &p.bits);
    TIFFGetField(tif, TIFFTAG_SAMPLESPERPIXEL, &p.samples);
    TIFFGetField(tif, TIFFTAG_COMPRESSION, &p.compression);
    TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &p.photometric);
    TIFFGetField(tif, TIFFTAG_YRESOLUTION, &p.yResolution);
    if (p.bits == 8 && p.samples == 1) {
      for (uint32_t r = 0; r < p.length; ++r) {
        Bytes line(p.width, 0);
        if (TIFFReadScanline(tif, line.data(), r, 0) != 1) {
          break;
        }
        p.rows.push_back(std::move(line));
      }
    }
    pages.push_back(std::move(p));
  } while (TIFFReadDirectory(tif));
  TIFFClose(tif);
  return pages;
}

// What a grey page holds against the paper it came from (`paper` (row, x): 0 black, 255 white)
// with the images made with `greys` placed at `at` in the given sizes. With `exact` (images at
// the page's resolution) every covered pixel is checked against the stamping rules; otherwise
// (scaled copies) only where they lie.
struct StampFindings {
  int outsideChanged = 0; // pixels changed outside both images
  int wrongInside = 0;    // covered pixels that break the rules
  int changed = 0;        // covered pixels changed
  int covered = 0;        // covered pixels where a flip can be told apart
  int flipped = 0;
  int firstWatermarkRow = -1, lastWatermarkRow = -1; // rows with changes under the watermark
};

inline StampFindings ExamineGreyPage(const GreyPage& page,
                                     const std::function<uint8_t(int, int)>& paper,
                                     const Placement& at, int wmHeight, int ftHeight, bool greys,
                                     bool exact) {
  StampFindings f;
  const int width = static_cast<int>(page.width);
  auto inWatermark = [&](int r, int x) {
    return r >= at.watermarkTop && r < at.watermarkTop + wmHeight && x >= at.watermarkLeft &&
           x < at.watermarkLeft + kWatermarkWidth;
  };
  auto inFooter = [&](int r, int x) {
    return r >= at.footerTop && r < at.footerTop + ftHeight && x >= at.footerLeft &&
           x < at.footerLeft + kFooterWidth;
  };
  for (int r = 0; r < static_cast<int>(page.rows.size()); ++r) {
    for (int x = 0; x < width; ++x) {
      const uint8_t under = paper(r, x);
      const uint8_t got = page.rows[static_cast<size_t>(r)][static_cast<size_t>(x)];
      const bool watermark = inWatermark(r, x);
      if (!watermark && !inFooter(r, x)) {
        f.outsideChanged += got != under;
        continue;
      }
      if (got != under) {
        ++f.changed;
        if (watermark) {
          f.firstWatermarkRow = f.firstWatermarkRow < 0 ? r : f.firstWatermarkRow;
          f.lastWatermarkRow = r;
        }
      }
      if (!exact) {
        continue;
      }
      if (!watermark) {
        const Sample s = FooterAt(x - at.footerLeft, r - at.footerTop, greys);
        f.wrongInside += got != ((255 - s.alpha) * under + s.grey * s.alpha) / 255;
        continue;
      }
      const uint8_t w = WatermarkAt(x - at.watermarkLeft, r - at.watermarkTop, greys);
      if (w == 255) {
        f.wrongInside += got != under; // a white watermark pixel leaves the page alone
        continue;
      }
      // Shows only on white paper; about 6 in 128 covered pixels flip.
      const uint8_t flip = static_cast<uint8_t>(255 - under);
      const uint8_t shown = under == 255 ? w : under;
      f.wrongInside += got != shown && got != flip;
      if (shown != flip) {
        ++f.covered;
        f.flipped += got == flip;
      }
    }
  }
  return f;
}

} // namespace stampimg
