// Known answers of the preparation of TIFF pages for sending: documents of every kind the
// preparation meets (enlarged, reduced, stretched one way, grey, colour, bilevel at fax
// resolution) are written with libtiff and converted, and every bit of the fax pages made from
// them is compared, through a digest, with what the conversion made when these answers were
// taken. A faster path through the scaling, dithering or packing must make the same page.
#include "fax_page_images.h"
#include "t4_encode.h"
#include "tiff_processor.h"

#include <gtest/gtest.h>
#include <tiffio.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

struct Document {
  std::uint32_t width;
  std::uint32_t height;
  std::uint16_t bitsPerSample;
  std::uint16_t samplesPerPixel;
  std::uint16_t photometric;
  float xres; // dots per inch
  float yres;
  // The sample at (x, y, s); for 1-bit pages its lowest bit. A second sample is alpha.
  std::function<std::uint8_t(std::uint32_t, std::uint32_t, std::uint16_t)> sample;
  std::uint16_t compression = COMPRESSION_NONE;
  std::uint16_t orientation = ORIENTATION_TOPLEFT; // rows are given top first all the same
};

bool Write(const std::string& path, const Document& d) {
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  if (!tif) {
    return false;
  }
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, d.width);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, d.height);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, d.bitsPerSample);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, d.samplesPerPixel);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, d.photometric);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  if (d.samplesPerPixel == 2) {
    const std::uint16_t alpha[] = {EXTRASAMPLE_UNASSALPHA};
    TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, alpha);
  }
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 16);
  TIFFSetField(tif, TIFFTAG_XRESOLUTION, d.xres);
  TIFFSetField(tif, TIFFTAG_YRESOLUTION, d.yres);
  TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, d.compression);
  TIFFSetField(tif, TIFFTAG_ORIENTATION, d.orientation);
  const bool bottomUp = d.orientation == ORIENTATION_BOTLEFT;
  const std::size_t octets =
      d.bitsPerSample == 1 ? (d.width + 7) / 8 : std::size_t{d.width} * d.samplesPerPixel;
  std::vector<std::uint8_t> row(octets);
  bool ok = true;
  for (std::uint32_t y = 0; ok && y < d.height; ++y) {
    std::fill(row.begin(), row.end(), 0);
    const std::uint32_t shown = bottomUp ? d.height - 1 - y : y;
    for (std::uint32_t x = 0; x < d.width; ++x) {
      for (std::uint16_t s = 0; s < d.samplesPerPixel; ++s) {
        const std::uint8_t v = d.sample(x, shown, s);
        if (d.bitsPerSample == 1) {
          row[x / 8] = static_cast<std::uint8_t>(row[x / 8] | ((v & 1) << (7 - x % 8)));
        } else {
          row[std::size_t{x} * d.samplesPerPixel + s] = v;
        }
      }
    }
    ok = TIFFWriteScanline(tif, row.data(), y, 0) == 1;
  }
  TIFFClose(tif);
  return ok;
}

// FNV-1a over the row count and every octet of every row.
std::uint64_t Digest(const fax_page& page) {
  std::uint64_t h = 1469598103934665603ull;
  auto add = [&](std::uint8_t b) {
    h ^= b;
    h *= 1099511628211ull;
  };
  for (int i = 0; i < 4; ++i) {
    add(static_cast<std::uint8_t>(page.rowCount >> (8 * i)));
  }
  for (intptr_t i = 0; i < page.rowCount * page.octetsPerRow; ++i) {
    add(page.rows[i]);
  }
  return h;
}

// A busy grey picture: gradients, a disc, fine stripes and hard edges, so that every tap of the
// resampling and every carried error of the dithering shows in the result.
std::uint8_t Picture(std::uint32_t x, std::uint32_t y, std::uint16_t s) {
  const int dx = static_cast<int>(x) - 90;
  const int dy = static_cast<int>(y) - 70;
  if (dx * dx + dy * dy < 40 * 40) {
    return static_cast<std::uint8_t>(40 + 3 * s);
  }
  if (x % 23 < 2 || (y / 9) % 5 == 0) {
    return static_cast<std::uint8_t>(255 - 60 * s);
  }
  return static_cast<std::uint8_t>((x * 5 + y * 3 + s * 70) & 0xFF);
}

// Text-like bilevel rows: runs of black whose lengths change from row to row.
std::uint8_t Strokes(std::uint32_t x, std::uint32_t y, std::uint16_t) {
  return ((x * 7 + y * 13) % 97 < 11 || (x / 3 + y) % 41 == 0) ? 1 : 0;
}

// A document as the 32-bit length and file bytes that the stamp image slots take.
std::vector<std::uint8_t> Blob(const std::string& path, const Document& d) {
  if (!Write(path, d)) {
    return {};
  }
  std::ifstream in(path, std::ios::binary);
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
  std::remove(path.c_str());
  std::vector<std::uint8_t> blob(4 + bytes.size());
  const auto length = static_cast<std::uint32_t>(bytes.size());
  std::memcpy(blob.data(), &length, 4);
  std::memcpy(blob.data() + 4, bytes.data(), bytes.size());
  return blob;
}

struct KnownAnswer {
  const char* name;
  Document document;
  bool stamp;           // with the watermark and footer below (the flips seeded alike)
  int rows;             // of the fax page
  std::uint64_t digest; // of the fax page
};

std::vector<KnownAnswer> Answers() {
  return {
      // Grey at 100 dpi: enlarged twice both ways.
      {"GreyEnlargedBothWays",
       {300, 200, 8, 1, PHOTOMETRIC_MINISBLACK, 100.0f, 100.0f, Picture},
       false,
       400,
       0xbcf57951c4b8f7d1ull},
      // A few wide bilevel rows at 80 x 1 dpi: a fax page of rows made from twelve.
      {"WideBilevelAtATinyResolution",
       {4096, 12, 1, 1, PHOTOMETRIC_MINISWHITE, 80.0f, 1.0f, Strokes},
       false,
       2286,
       0xbe5e40c75c559532ull},
      // Grey at 400 dpi: reduced to half both ways.
      {"GreyReducedBothWays",
       {900, 700, 8, 1, PHOTOMETRIC_MINISWHITE, 400.0f, 400.0f, Picture},
       false,
       350,
       0x700855d511ad5cf7ull},
      // A standard-resolution page (200 x 100 dpi): stretched to twice its rows only.
      {"BilevelStretchedDown",
       {1728, 120, 1, 1, PHOTOMETRIC_MINISWHITE, 200.0f, 100.0f, Strokes},
       false,
       240,
       0x05d6e62248d8a578ull},
      // Colour at 72 dpi, through the RGBA reading.
      {"ColourEnlarged",
       {180, 140, 8, 3, PHOTOMETRIC_RGB, 72.0f, 72.0f, Picture},
       false,
       389,
       0x5fb5bac6dbc90c86ull},
      // Grey at fax resolution: dithered only, cut to the fax width.
      {"GreyAtFaxResolution",
       {1800, 150, 8, 1, PHOTOMETRIC_MINISBLACK, 200.0f, 200.0f, Picture},
       false,
       150,
       0xc47b78e9299b39b5ull},
      // A small grey page stamped: laid on a whole fax page under the watermark and footer.
      {"GreyStamped",
       {400, 300, 8, 1, PHOTOMETRIC_MINISBLACK, 200.0f, 200.0f, Picture},
       true,
       2286,
       0x1186371faa03e6beull},
      // The first page again, deflated: the same fax page.
      {"GreyDeflated",
       {300, 200, 8, 1, PHOTOMETRIC_MINISBLACK, 100.0f, 100.0f, Picture, COMPRESSION_ADOBE_DEFLATE},
       false,
       400,
       0xbcf57951c4b8f7d1ull},
      // Colour stored bottom row first: shown (and sent) top row first, the same fax page.
      {"ColourStoredBottomUp",
       {180, 140, 8, 3, PHOTOMETRIC_RGB, 72.0f, 72.0f, Picture, COMPRESSION_NONE,
        ORIENTATION_BOTLEFT},
       false,
       389,
       0x5fb5bac6dbc90c86ull},
      // Colour at fax resolution taller and wider than a fax page: its top left part sent.
      {"ColourBeyondAFaxPage",
       {1900, 2400, 8, 3, PHOTOMETRIC_RGB, 200.0f, 200.0f, Picture, COMPRESSION_LZW},
       false,
       2286,
       0x000da0f49841869full},
      // Bilevel at fax resolution taller and wider than a fax page: its top left part sent.
      {"BilevelBeyondAFaxPage",
       {2000, 2500, 1, 1, PHOTOMETRIC_MINISWHITE, 200.0f, 200.0f, Strokes, COMPRESSION_CCITTFAX4},
       false,
       2286,
       0x7faeae5ddc7fcdcbull},
      // Bilevel at fax resolution: copied bit for bit.
      {"BilevelAtFaxResolution",
       {1728, 90, 1, 1, PHOTOMETRIC_MINISBLACK, 200.0f, 200.0f, Strokes},
       false,
       90,
       0xe301ce6e0d21af3bull},
  };
}

class PageConversion : public ::testing::TestWithParam<std::size_t> {};

TEST_P(PageConversion, MakesTheKnownFaxPage) {
  const KnownAnswer a = Answers()[GetParam()];
  const std::string path =
      ::testing::TempDir() + "/conversion_" + a.name + "_" + std::to_string(getpid()) + ".tif";
  ASSERT_TRUE(Write(path, a.document));
  if (a.stamp) {
    const std::vector<std::uint8_t> watermark = Blob(
        path + ".watermark", {600, 500, 8, 1, PHOTOMETRIC_MINISBLACK, 200.0f, 200.0f,
                              [](std::uint32_t x, std::uint32_t y, std::uint16_t) {
                                return static_cast<std::uint8_t>((x + y) % 50 < 10 ? 180 : 255);
                              }});
    const std::vector<std::uint8_t> footer =
        Blob(path + ".footer", {800, 40, 8, 2, PHOTOMETRIC_MINISBLACK, 200.0f, 200.0f,
                                [](std::uint32_t x, std::uint32_t y, std::uint16_t s) {
                                  return static_cast<std::uint8_t>(s ? (x * 3 + y) & 0xFF : 20);
                                }});
    ASSERT_FALSE(watermark.empty());
    ASSERT_FALSE(footer.empty());
    SetFaxWatermarkImage(watermark.data());
    SetFaxFooterImage(footer.data());
    ASSERT_NE(GetFaxWatermarkImage(), nullptr);
    ASSERT_NE(GetFaxFooterImage(), nullptr);
    std::srand(7);
  }
  int errors = -1;
  fax_list_node* list = TiffProcessor::ProcessFile(path.c_str(), &errors, nullptr, a.stamp ? 1 : 0);
  std::remove(path.c_str());
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->next, nullptr);
  EXPECT_EQ(errors, 0);
  const auto* page = static_cast<const fax_page*>(list->item);
  EXPECT_EQ(page->octetsPerRow, 216);
  EXPECT_EQ(page->rowCount, a.rows);
  char digest[24];
  std::snprintf(digest, sizeof digest, "0x%016llx", static_cast<unsigned long long>(Digest(*page)));
  char expected[24];
  std::snprintf(expected, sizeof expected, "0x%016llx", static_cast<unsigned long long>(a.digest));
  EXPECT_STREQ(digest, expected);
  TiffProcessor::FreePages(list);
  if (a.stamp) {
    SetFaxWatermarkImage(nullptr);
    SetFaxFooterImage(nullptr);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, PageConversion, ::testing::Range<std::size_t>(0, Answers().size()),
                         [](const auto& info) { return std::string(Answers()[info.param].name); });

} // namespace
