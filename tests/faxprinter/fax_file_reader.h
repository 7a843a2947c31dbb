// Reads a fax file back page by page with libtiff, independently of the code that wrote it.
#pragma once

#include <tiffio.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vkx_test {

// What libtiff reports for one page; a field keeps its zero or empty value when the file lacks the
// tag.
struct FaxPage {
  std::uint32_t Width = 0;
  std::uint32_t Length = 0;
  float XResolution = 0;
  float YResolution = 0;
  std::uint16_t BitsPerSample = 0;
  std::uint16_t SamplesPerPixel = 0;
  std::uint16_t Photometric = 0;
  std::uint16_t Compression = 0;
  std::string DocumentName;
  std::uint64_t InkPixels = 0; // black pixels of a 1-bit page, non-white pixels of an RGB page
};

// Returns one entry per TIFF directory, in file order, or an empty list if the file cannot be
// opened.
inline std::vector<FaxPage> ReadFaxPages(const std::string& path) {
  std::vector<FaxPage> pages;
  // This setting is process-wide and stays off after the call.
  TIFFSetWarningHandler(nullptr);
  TIFF* tif = TIFFOpen(path.c_str(), "r");
  if (tif == nullptr) {
    return pages;
  }
  // Opening has already loaded the first directory, so the page is read before moving on.
  do {
    FaxPage p;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &p.Width);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &p.Length);
    TIFFGetField(tif, TIFFTAG_XRESOLUTION, &p.XResolution);
    TIFFGetField(tif, TIFFTAG_YRESOLUTION, &p.YResolution);
    // These two tags may be left out of a file; libtiff then supplies the default of 1.
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &p.BitsPerSample);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &p.SamplesPerPixel);
    TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &p.Photometric);
    TIFFGetField(tif, TIFFTAG_COMPRESSION, &p.Compression);
    char* name = nullptr;
    if (TIFFGetField(tif, TIFFTAG_DOCUMENTNAME, &name) && name != nullptr) {
      // Copied because the string belongs to libtiff and does not outlive the open file.
      p.DocumentName = name;
    }
    std::vector<std::uint8_t> row(static_cast<std::size_t>(TIFFScanlineSize(tif)));
    for (std::uint32_t y = 0; y < p.Length; ++y) {
      // An unreadable row ends the count, but the page is still listed with its declared length.
      if (TIFFReadScanline(tif, row.data(), y, 0) < 0) {
        break;
      }
      if (p.BitsPerSample == 1) {
        for (std::uint32_t x = 0; x < p.Width; ++x) {
          // The leftmost pixel is the highest bit: x = 10 is in byte 1, shifted right by 5.
          const bool set = (row[x / 8] >> (7 - x % 8)) & 1;
          // WhiteIsZero: a set bit is black
          p.InkPixels += set == (p.Photometric == PHOTOMETRIC_MINISWHITE) ? 1 : 0;
        }
      } else {
        for (std::uint32_t x = 0; x < p.Width; ++x) {
          // Three interleaved bytes per pixel, so x = 2 starts at byte 6.
          const std::uint8_t* px = &row[static_cast<std::size_t>(x) * 3];
          p.InkPixels += (px[0] != 0xFF || px[1] != 0xFF || px[2] != 0xFF) ? 1 : 0;
        }
      }
    }
    pages.push_back(p);
  } while (TIFFReadDirectory(tif));
  TIFFClose(tif);
  return pages;
}

} // namespace vkx_test
