// TIFF documents that no fax page can come from, built byte by byte, through the two readers of
// outside documents: the document information entry and the preparation of pages for sending.
// Built with AddressSanitizer and UndefinedBehaviorSanitizer (see CMakeLists), so that an
// out-of-range read, an overflowing size or a read of uninitialised bytes fails the test.
#include "fax_page_images.h"
#include "t4_encode.h"
#include "tiff_document_info.h"
#include "tiff_processor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

struct Tag {
  uint16_t tag;
  uint16_t type; // 3 SHORT, 4 LONG, 5 RATIONAL
  uint32_t value;
};

// A little-endian TIFF with one directory; `strip` is placed after the header and every
// StripOffsets tag given as 0 points at it.
std::vector<uint8_t> BuildTiff(std::vector<Tag> tags, const std::vector<uint8_t>& strip) {
  std::vector<uint8_t> out = {'I', 'I', 42, 0, 0, 0, 0, 0};
  auto put16 = [&](uint16_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
  };
  auto put32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) {
      out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
  };
  const uint32_t stripAt = 8;
  out.insert(out.end(), strip.begin(), strip.end());
  if (out.size() % 2) {
    out.push_back(0);
  }
  // Rationals live after the strip: numerator value, denominator 1.
  std::vector<uint32_t> rationalAt(tags.size(), 0);
  for (size_t i = 0; i < tags.size(); ++i) {
    if (tags[i].type == 5) {
      rationalAt[i] = static_cast<uint32_t>(out.size());
      put32(tags[i].value);
      put32(1);
    }
  }
  const uint32_t ifd = static_cast<uint32_t>(out.size());
  out[4] = static_cast<uint8_t>(ifd);
  out[5] = static_cast<uint8_t>(ifd >> 8);
  out[6] = static_cast<uint8_t>(ifd >> 16);
  out[7] = static_cast<uint8_t>(ifd >> 24);
  put16(static_cast<uint16_t>(tags.size()));
  for (size_t i = 0; i < tags.size(); ++i) {
    put16(tags[i].tag);
    put16(tags[i].type);
    put32(1);
    if (tags[i].type == 5) {
      put32(rationalAt[i]);
    } else if (tags[i].tag == 273 && tags[i].value == 0) {
      put32(stripAt);
    } else if (tags[i].type == 3) {
      put16(static_cast<uint16_t>(tags[i].value));
      put16(0);
    } else {
      put32(tags[i].value);
    }
  }
  put32(0);
  return out;
}

// Tags of a plain uncompressed page; `over` replaces or adds tags (sorted by the builder).
std::vector<uint8_t> Page(uint32_t width, uint32_t height, uint16_t bps, uint16_t spp,
                          uint16_t photometric, uint32_t stripBytes, std::vector<uint8_t> strip,
                          std::vector<Tag> extra = {}) {
  std::vector<Tag> tags = {{256, 4, width}, {257, 4, height},      {258, 3, bps},
                           {259, 3, 1},     {262, 3, photometric}, {273, 4, 0},
                           {277, 3, spp},   {278, 4, height},      {279, 4, stripBytes}};
  for (const Tag& t : extra) {
    tags.push_back(t);
  }
  std::sort(tags.begin(), tags.end(), [](const Tag& a, const Tag& b) { return a.tag < b.tag; });
  return BuildTiff(tags, strip);
}

// A Group 3 page 4096 pixels wide of `rows` rows in one strip of `stripBytes` declared bytes (8
// zero bytes are in the file), at 80 x 1 dpi.
std::vector<uint8_t> WideCcitt(uint32_t rows, uint32_t stripBytes) {
  return BuildTiff({{256, 4, 4096},
                    {257, 4, rows},
                    {258, 3, 1},
                    {259, 3, 3},
                    {262, 3, 0},
                    {273, 4, 0},
                    {277, 3, 1},
                    {278, 4, rows},
                    {279, 4, stripBytes},
                    {282, 5, 80},
                    {283, 5, 1},
                    {296, 3, 2}},
                   std::vector<uint8_t>(8, 0));
}

// A Group 3 page whose strip holds its 64 bytes and whose byte count says 4 bytes fewer than the
// whole file: no more than the file, but from the strip's offset (8) past its end. (An
// uncompressed strip like it would have its count mended by libtiff from the page's size.)
std::vector<uint8_t> StripRunningPastTheEnd() {
  std::vector<uint8_t> bytes = BuildTiff({{256, 4, 1728},
                                          {257, 4, 4},
                                          {258, 3, 1},
                                          {259, 3, 3},
                                          {262, 3, 0},
                                          {273, 4, 0},
                                          {277, 3, 1},
                                          {278, 4, 4},
                                          {279, 4, 0}},
                                         std::vector<uint8_t>(64, 0));
  const uint32_t count = static_cast<uint32_t>(bytes.size()) - 4;
  // StripByteCounts is the last tag: its value sits before the 4-byte next-directory offset.
  const size_t at = bytes.size() - 8;
  for (int i = 0; i < 4; ++i) {
    bytes[at + static_cast<size_t>(i)] = static_cast<uint8_t>(count >> (8 * i));
  }
  return bytes;
}

struct HostileCase {
  const char* name;
  std::vector<uint8_t> bytes;
  int infoResult; // GetTiffDocumentInfo
  int infoPages;  // when 0 is answered
  bool converts;  // the preparation yields pages
};

std::vector<HostileCase> Cases() {
  std::vector<uint8_t> small(216 * 4, 0xFF);
  return {
      {"NotATiff", {'h', 'e', 'l', 'l', 'o', 0, 1, 2, 3}, -2, 0, false},
      {"Empty", {}, -2, 0, false},
      {"PlainBilevelPage", Page(1728, 4, 1, 1, 0, 216 * 4, small), 0, 1, true},
      {"WidthAtTheTopOfTheRange", Page(0xFFFFFFFFu, 4, 1, 1, 0, 216 * 4, small), 0, 1, false},
      {"WidthOneAboveTheWidestFaxPage",
       Page(10369, 1, 8, 1, 1, 10369, std::vector<uint8_t>(10369, 0x80)), 0, 1, false},
      {"HeightAtTheTopOfTheRange", Page(1728, 0xFFFFFFFFu, 1, 1, 0, 216 * 4, small), 0, 1, false},
      {"ZeroWidth", Page(0, 4, 1, 1, 0, 216 * 4, small), -2, 0, false},
      // Image data the file does not hold: refused before any row is read.
      {"StripBeyondTheFile", Page(1728, 4, 1, 1, 0, 216 * 4, {}), 0, 1, false},
      {"TinyResolutionScalesBeyondTheRange",
       Page(1728, 4, 1, 1, 0, 216 * 4, small, {{282, 5, 1}, {283, 5, 1}, {296, 3, 2}}), 0, 1,
       false},
      {"SixteenBitGreyGoesThroughRgba",
       Page(64, 2, 16, 1, 1, 64 * 2 * 2, std::vector<uint8_t>(256, 0x40)), 0, 1, true},
      // One uncompressed strip is taken to be as long as its rows: here longer than the file.
      {"ScanlineShorterThanTheWidthClaims",
       Page(1728, 2, 8, 1, 1, 100, std::vector<uint8_t>(100, 1)), 0, 1, false},
      // A wide Group 3 page of a few rows whose strip claims far more bytes than the file has,
      // at a resolution that would make it hundreds of times taller: refused at once.
      {"WideCcittStripBeyondTheFile", WideCcitt(80, 0x7FFFFFFFu), 0, 1, false},
      // The same page with its few bytes in the file: only the part of the enlarged page that a
      // fax page holds is made.
      {"WideCcittAtATinyResolution", WideCcitt(60, 8), 0, 1, true},
      // A strip whose byte count alone fits in the file but which, from where it starts, runs
      // past its end: refused, not read short.
      {"StripRunsPastTheEndFromItsOffset", StripRunningPastTheEnd(), 0, 1, false},
      // A Group 3 page at 200 x 10 dpi: its width stays, its 1,000 rows would become 20,000.
      {"VerticalResolutionAloneScalesBeyondTheRange",
       BuildTiff({{256, 4, 1728},
                  {257, 4, 1000},
                  {258, 3, 1},
                  {259, 3, 3},
                  {262, 3, 0},
                  {273, 4, 0},
                  {277, 3, 1},
                  {278, 4, 1000},
                  {279, 4, 200},
                  {282, 5, 200},
                  {283, 5, 10},
                  {296, 3, 2}},
                 std::vector<uint8_t>(200, 0)),
       0, 1, false},
      // A Group 3 page of one bit a pixel that declares 65,535 samples a pixel: refused before
      // a scanline of that size is made or read.
      {"BilevelCcittWithSixtyFiveThousandSamples",
       BuildTiff({{256, 4, 1728},
                  {257, 4, 64},
                  {258, 3, 1},
                  {259, 3, 3},
                  {262, 3, 0},
                  {273, 4, 0},
                  {277, 3, 65535},
                  {278, 4, 64},
                  {279, 4, 64}},
                 std::vector<uint8_t>(64, 0)),
       0, 1, false},
      // More rows than its bytes could hold, whatever the compression.
      {"MoreRowsThanTheBytesHold", WideCcitt(65, 8), 0, 1, false},
      // A deflated page of 16 MB of rows in 1,000 bytes: more than deflate can make of them.
      {"DeflatedRowsBeyondWhatTheBytesCanHold",
       BuildTiff({{256, 4, 4096},
                  {257, 4, 4096},
                  {258, 3, 8},
                  {259, 3, 8},
                  {262, 3, 1},
                  {273, 4, 0},
                  {277, 3, 1},
                  {278, 4, 4096},
                  {279, 4, 1000}},
                 std::vector<uint8_t>(1000, 0)),
       0, 1, false},
      // 2 MB of deflated rows in 1,000 bytes: 2,048 times, above what deflate can reach (1,032)
      // and below ten times that.
      {"DeflatedRowsTwiceWhatTheBytesCanHold",
       BuildTiff({{256, 4, 4096},
                  {257, 4, 500},
                  {258, 3, 8},
                  {259, 3, 8},
                  {262, 3, 1},
                  {273, 4, 0},
                  {277, 3, 1},
                  {278, 4, 500},
                  {279, 4, 1000}},
                 std::vector<uint8_t>(1000, 0)),
       0, 1, false},
  };
}

class HostileTiff : public ::testing::TestWithParam<size_t> {};

TEST_P(HostileTiff, RefusedOrConvertedSafely) {
  const HostileCase c = Cases()[GetParam()];
  const std::string path =
      ::testing::TempDir() + "/hostile_" + c.name + "_" + std::to_string(getpid()) + ".tif";
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  if (!c.bytes.empty()) {
    std::fwrite(c.bytes.data(), 1, c.bytes.size(), f);
  }
  std::fclose(f);

  char name[64] = {};
  int pages = -1;
  EXPECT_EQ(entries::GetTiffDocumentInfo(path.c_str(), name, sizeof name, &pages), c.infoResult);
  if (c.infoResult == 0) {
    EXPECT_EQ(pages, c.infoPages);
  }
  int errors = -1;
  fax_list_node* list = TiffProcessor::ProcessFile(path.c_str(), &errors, nullptr, 0);
  EXPECT_EQ(list != nullptr, c.converts);
  for (fax_list_node* n = list; n; n = n->next) {
    const auto* page = static_cast<const fax_page*>(n->item);
    EXPECT_EQ(page->octetsPerRow, 216);
    EXPECT_GT(page->rowCount, 0);
    EXPECT_LE(page->rowCount, 2286);
    if (std::string(c.name) == "WideCcittAtATinyResolution") {
      EXPECT_EQ(page->rowCount, 2286) << "12,000 rows scaled, a fax page kept";
    }
    // Every octet is defined: reading them all is what the sanitizers watch.
    volatile unsigned sum = 0;
    for (intptr_t i = 0; i < page->rowCount * page->octetsPerRow; ++i) {
      sum = sum + page->rows[i];
    }
  }
  TiffProcessor::FreePages(list);
  std::remove(path.c_str());
}

INSTANTIATE_TEST_SUITE_P(Table, HostileTiff, ::testing::Range<size_t>(0, Cases().size()),
                         [](const auto& info) { return std::string(Cases()[info.param].name); });

// The same kind of files held in memory as the watermark image: 8-bit grey (with alpha) files
// that lie about their layout or sizes decode to nothing, or to the rows that could be read.
struct HostileImageCase {
  const char* name;
  std::vector<uint8_t> bytes;
  bool decodes;
  int maxRows; // rows of a decoded image at most
};

std::vector<HostileImageCase> ImageCases() {
  const std::vector<uint8_t> grey(256, 0x40);
  const Tag alpha = {338, 3, 2};
  return {
      {"PlainGrey", Page(64, 4, 8, 1, 1, 256, grey), true, 4},
      {"GreyWithAlpha", Page(64, 2, 8, 2, 1, 256, grey, {alpha}), true, 2},
      {"AlphaPlanesApart", Page(64, 2, 8, 2, 1, 256, grey, {alpha, {284, 3, 2}}), false, 0},
      {"SecondSampleNotAlpha", Page(64, 2, 8, 2, 1, 256, grey), false, 0},
      {"StripShorterThanTheRows", Page(64, 4, 8, 1, 1, 64, grey), true, 4},
      {"StripBeyondTheFile", Page(64, 4, 8, 1, 1, 256, {}), true, 4},
      {"WidthTimesSamplesOverflows", Page(0x80000000u, 1, 8, 2, 1, 256, grey, {alpha}), false, 0},
      {"RowsAtTheTopOfTheRange", Page(64, 0xFFFFFFFFu, 8, 1, 1, 256, grey), false, 0},
      {"Separated", Page(64, 4, 8, 1, 5, 256, grey), false, 0},
  };
}

class HostileStampImage : public ::testing::TestWithParam<size_t> {};

TEST_P(HostileStampImage, DecodedSafelyOrNotAtAll) {
  const HostileImageCase c = ImageCases()[GetParam()];
  std::vector<uint8_t> blob(4 + c.bytes.size());
  const auto length = static_cast<uint32_t>(c.bytes.size());
  std::memcpy(blob.data(), &length, 4);
  std::copy(c.bytes.begin(), c.bytes.end(), blob.begin() + 4);
  SetFaxWatermarkImage(blob.data());
  const auto image = GetFaxWatermarkImage();
  ASSERT_EQ(image != nullptr, c.decodes);
  if (!image) {
    return;
  }
  EXPECT_EQ(image->width(), 64);
  EXPECT_LE(image->rowCount(), c.maxRows);
  volatile unsigned sum = 0;
  for (int r = 0; r < image->rowCount(); ++r) {
    for (int i = 0; i < image->rowSize(); ++i) {
      sum = sum + image->RowAt(r)[i];
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Table, HostileStampImage, ::testing::Range<size_t>(0, ImageCases().size()),
                         [](const auto& info) {
                           return std::string(ImageCases()[info.param].name);
                         });

} // namespace

namespace {

// A long document (written with libtiff: 2,000 pages of two rows) is counted and converted page
// by page in file order: each directory is read once, not walked to from the first one again for
// every page.
TEST(LongTiffDocument, EveryPageIsCountedAndConverted) {
  constexpr int kPages = 2000;
  const std::string path =
      ::testing::TempDir() + "/long_document_" + std::to_string(getpid()) + ".tif";
  {
    TIFF* tif = TIFFOpen(path.c_str(), "w");
    ASSERT_NE(tif, nullptr);
    std::vector<uint8_t> row(216, 0xFF);
    for (int p = 0; p < kPages; ++p) {
      TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, 1728);
      TIFFSetField(tif, TIFFTAG_IMAGELENGTH, 2);
      TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 1);
      TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
      TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
      TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 2);
      TIFFSetField(tif, TIFFTAG_XRESOLUTION, 200.0);
      TIFFSetField(tif, TIFFTAG_YRESOLUTION, 200.0);
      TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
      row[0] = static_cast<uint8_t>(p); // every page its own first octet
      for (uint32_t r = 0; r < 2; ++r) {
        ASSERT_EQ(TIFFWriteScanline(tif, row.data(), r, 0), 1);
      }
      ASSERT_TRUE(TIFFWriteDirectory(tif));
    }
    TIFFClose(tif);
  }
  char name[16] = {};
  int pages = 0;
  EXPECT_EQ(entries::GetTiffDocumentInfo(path.c_str(), name, sizeof name, &pages), 0);
  EXPECT_EQ(pages, kPages);
  int errors = -1;
  fax_list_node* list = TiffProcessor::ProcessFile(path.c_str(), &errors, nullptr, 0);
  int converted = 0;
  for (fax_list_node* n = list; n; n = n->next, ++converted) {
    const auto* page = static_cast<const fax_page*>(n->item);
    ASSERT_EQ(page->rowCount, 2);
    // Min-is-white ones are black; the page's rows are 1 for white, least significant bit first.
    uint8_t expected = 0;
    for (int bit = 0; bit < 8; ++bit) {
      if (!((converted & 0xFF) & (0x80 >> bit))) {
        expected = static_cast<uint8_t>(expected | (1u << bit));
      }
    }
    EXPECT_EQ(page->rows[0], expected) << "page " << converted << " in its place";
  }
  EXPECT_EQ(converted, kPages);
  EXPECT_EQ(errors, 0);
  TiffProcessor::FreePages(list);
  std::remove(path.c_str());
}

} // namespace
