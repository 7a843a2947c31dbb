// Stamping the watermark and footer over pages for sending, as the main program reaches it:
// through the loaded libwrapper.so and its entry record only. The images go in through the fax
// parameters entry (user id -1), documents are prepared through the image entries, and the
// image-loaded event tells what came of it. Images that cannot be stamped, from a table.
#include "loaded_core.h"
#include "stamp_images.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <dlfcn.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using stampimg::Bytes;
using vkx_test::E;
using vkx_test::Lib;
using vkx_test::Record;

struct Loaded {
  int events = 0;
  int result = 1;
  int pages = -1;
  int rows = -1;
};
Loaded gLoaded;

void OnImageLoaded(int, int result, int pages, int rows, int) {
  ++gLoaded.events;
  gLoaded.result = result;
  gLoaded.pages = pages;
  gLoaded.rows = rows;
}

// A document of two pages at 200 dpi: a bilevel page of 1000 rows and a grey page taller than
// a fax page (2400 rows).
std::string WriteDocument() {
  const std::string path =
      ::testing::TempDir() + "/stamp_document_" + std::to_string(getpid()) + ".tif";
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  if (!tif) {
    return {};
  }
  const uint32_t heights[] = {1000, 2400};
  for (int p = 0; p < 2; ++p) {
    const bool bilevel = p == 0;
    TIFFSetField(tif, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, 1728u);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, heights[p]);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, bilevel ? 1 : 8);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC,
                 bilevel ? PHOTOMETRIC_MINISWHITE : PHOTOMETRIC_MINISBLACK);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
    TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    TIFFSetField(tif, TIFFTAG_XRESOLUTION, 200.0f);
    TIFFSetField(tif, TIFFTAG_YRESOLUTION, 200.0f);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 64u);
    Bytes line(static_cast<size_t>(TIFFScanlineSize(tif)), 0);
    for (uint32_t r = 0; r < heights[p]; ++r) {
      for (size_t i = 0; i < line.size(); ++i) {
        line[i] = bilevel ? ((r / 10) % 2 ? 0x0F : 0x00) : static_cast<uint8_t>(i + r);
      }
      TIFFWriteScanline(tif, line.data(), r, 0);
    }
    TIFFWriteDirectory(tif);
  }
  TIFFClose(tif);
  return path;
}

class FaxStampEntries : public ::testing::Test {
protected:
  void SetUp() override {
    r_.assign(226, 0);
    r_[0] = 20;
    ASSERT_EQ(Lib().Load(r_.data()), 0) << dlerror();
    ASSERT_EQ(E<int (*)(int, void**)>(r_, 3)(10, &callbacks_), 0);
    static_cast<void**>(callbacks_)[42] = reinterpret_cast<void*>(&OnImageLoaded);
    document_ = WriteDocument();
    ASSERT_FALSE(document_.empty());
  }
  void TearDown() override {
    E<int (*)()>(r_, 6)();
    E<int (*)(void*)>(r_, 4)(callbacks_);
    std::remove(document_.c_str());
  }
  int Init() { return E<int (*)(void*, int, short)>(r_, 5)(callbacks_, 0, 0); }
  int SetImages(const Bytes* watermark, const Bytes* footer) {
    const void* record[2] = {watermark ? watermark->data() : nullptr,
                             footer ? footer->data() : nullptr};
    return E<int (*)(int, void*)>(r_, 118)(-1, record);
  }
  // Prepares the document through entry 122 and waits (bounded) for the image-loaded event.
  Loaded Prepare(int stampMode) {
    gLoaded = Loaded{};
    int id = -1;
    if (E<int (*)(const char*, float, float, int*, int)>(r_, 122)(document_.c_str(), 0.0f, 0.0f,
                                                                  &id, stampMode) != 0) {
      return gLoaded;
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (gLoaded.events == 0 && std::chrono::steady_clock::now() < until) {
      E<void (*)()>(r_, 56)();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(E<int (*)(int)>(r_, 123)(id), 0);
    return gLoaded;
  }

  Record r_;
  void* callbacks_ = nullptr;
  std::string document_;
};

// The program hands the images over before the core runs; they are kept, and every stamped
// page comes out as a whole fax page.
TEST_F(FaxStampEntries, ImagesGivenBeforeInitStampEveryPage) {
  const Bytes watermark = stampimg::Blob(stampimg::WatermarkTiff(true));
  const Bytes footer = stampimg::Blob(stampimg::FooterTiff(true));
  // Taken whatever the core's state; the answer is that of the (unknown) account -1.
  EXPECT_EQ(SetImages(&watermark, &footer), -2);
  ASSERT_EQ(Init(), 0);
  const Loaded plain = Prepare(0);
  EXPECT_EQ(plain.result, 0);
  EXPECT_EQ(plain.pages, 2);
  EXPECT_EQ(plain.rows, 1000 + 2286) << "unstamped pages keep their length (cut at 2286)";
  const Loaded stamped = Prepare(1);
  EXPECT_EQ(stamped.events, 1);
  EXPECT_EQ(stamped.result, 0);
  EXPECT_EQ(stamped.pages, 2);
  EXPECT_EQ(stamped.rows, 2 * 2286);
}

struct RefusedCase {
  const char* name;
  std::function<Bytes()> watermark; // the TIFF file; null gives no block at all
  std::function<Bytes()> footer;
};

Bytes GreyTiff(uint32_t width, uint32_t height) {
  return stampimg::TiffBytes(
      {width, height}, [](uint32_t, Bytes& line) { std::fill(line.begin(), line.end(), 0x80); });
}

Bytes GreyAlphaTiff(uint16_t extra) {
  stampimg::TiffShape shape{64, 8};
  shape.samples = 2;
  shape.extra = extra;
  return stampimg::TiffBytes(shape, [](uint32_t, Bytes&) {});
}

std::vector<RefusedCase> RefusedCases() {
  auto watermark = [] { return stampimg::WatermarkTiff(false); };
  auto footer = [] { return stampimg::FooterTiff(false); };
  return {
      {"NoWatermarkBlock", nullptr, footer},
      {"EmptyFooter", watermark, [] { return Bytes{}; }},
      {"NotATiff", [] { return Bytes{'I', 'I', 42, 0, 9, 9, 9, 9, 1, 2, 3}; }, footer},
      {"TruncatedWatermark",
       [] {
         Bytes b = stampimg::WatermarkTiff(false);
         b.resize(b.size() / 3);
         return b;
       },
       footer},
      {"BilevelWatermark",
       [] {
         stampimg::TiffShape shape{64, 8};
         shape.bits = 1;
         return stampimg::TiffBytes(shape, [](uint32_t, Bytes&) {});
       },
       footer},
      {"SixteenBitWatermark",
       [] {
         stampimg::TiffShape shape{64, 8};
         shape.bits = 16;
         return stampimg::TiffBytes(shape, [](uint32_t, Bytes&) {});
       },
       footer},
      {"RgbWatermark",
       [] {
         stampimg::TiffShape shape{64, 8};
         shape.samples = 3;
         shape.photometric = PHOTOMETRIC_RGB;
         return stampimg::TiffBytes(shape, [](uint32_t, Bytes&) {});
       },
       footer},
      {"FooterWithoutAlpha", watermark, [] { return GreyTiff(64, 8); }},
      {"FooterWithAssociatedAlpha", watermark,
       [] { return GreyAlphaTiff(EXTRASAMPLE_ASSOCALPHA); }},
      {"ImagesInSwappedSlots", footer, watermark},
      {"WatermarkWiderThanAFaxPage", [] { return GreyTiff(10369, 2); }, footer},
      {"WatermarkLongerThanAFaxPage", [] { return GreyTiff(2, 16385); }, footer},
  };
}

class StampImageRefused : public FaxStampEntries, public ::testing::WithParamInterface<size_t> {};

// Stamping with an image that is missing, damaged, of the wrong kind or larger than a fax
// page fails the preparation clearly; preparing without stamping still works.
TEST_P(StampImageRefused, PreparationWithStampingFails) {
  const RefusedCase c = RefusedCases()[GetParam()];
  ASSERT_EQ(Init(), 0);
  Bytes watermark, footer;
  if (c.watermark) {
    watermark = stampimg::Blob(c.watermark());
  }
  if (c.footer) {
    footer = stampimg::Blob(c.footer());
  }
  SetImages(c.watermark ? &watermark : nullptr, c.footer ? &footer : nullptr);
  const Loaded stamped = Prepare(1);
  EXPECT_EQ(stamped.events, 1);
  EXPECT_EQ(stamped.result, -2);
  EXPECT_EQ(stamped.pages, 0);
  const Loaded plain = Prepare(0);
  EXPECT_EQ(plain.result, 0);
  EXPECT_EQ(plain.pages, 2);
}

INSTANTIATE_TEST_SUITE_P(Table, StampImageRefused,
                         ::testing::Range<size_t>(0, RefusedCases().size()), [](const auto& info) {
                           return std::string(RefusedCases()[info.param].name);
                         });

} // namespace
