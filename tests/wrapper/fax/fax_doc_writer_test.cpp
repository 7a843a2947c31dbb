// The received-document writer on its own: pages coded by our T.4 encoder go in, a multi-page
// TIFF comes out (read back with libtiff), with the failures a user must hear of.
#include "appl_event_queue.h"
#include "fax_doc_writer.h"
#include "fax_event_recorder.h"
#include "fax_peer_support.h"
#include "sip_fax_entries.h"
#include "stamp_images.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace faxpeer;
namespace fs = std::filesystem;

Bytes Encode(const Page& page, int width = kWidth) {
  fax_list_node* list = to_fax_list({page});
  t4_encoder e;
  t4_encoder_init(&e, list, 0);
  e.width = width;
  e.maxRows = page.rows();
  Bytes out;
  if (t4_next_page(&e) == 1) {
    out.resize(static_cast<size_t>(e.length));
    t4_read_octets(&e, out.data(), e.length);
  }
  t4_encoder_free(&e);
  return out;
}

std::unique_ptr<G3Page> MakeG3(const Bytes& data, int resolution, int index) {
  auto page = std::make_unique<G3Page>(false, resolution, index);
  page->data = data;
  return page;
}

// Waits (bounded) for the writer's final event: MsgFaxDone or MsgFaxError.
int FinalEvent(ApplEventQueue& queue) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < until) {
    for (int type : faxevents::Drain(queue)) {
      if (type == static_cast<int>(ApplMessageType::MsgFaxDone) ||
          type == static_cast<int>(ApplMessageType::MsgFaxError)) {
        return type;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

fs::path Folder(const std::string& name) {
  fs::path folder =
      fs::path(::testing::TempDir()) / ("fax_writer_" + name + "_" + std::to_string(getpid()));
  fs::remove_all(folder);
  fs::create_directories(folder);
  return folder;
}

struct WriterCase {
  const char* name;
  std::vector<int> resolutions; // one page each: 1 standard, 2 fine
  int cutLastPageAt;            // octets kept of the last page's data; 0 keeps it whole
  bool complete;
  int expectedEvent;
  const char* expectedFile; // relative to the folder, empty: no file
};

class DocumentWriter : public ::testing::TestWithParam<WriterCase> {};

TEST_P(DocumentWriter, WritesWhatArrived) {
  const WriterCase& c = GetParam();
  fs::path folder = Folder(c.name);
  faxevents::Recorder recorder;
  ApplEventQueue queue(recorder.callbacks());
  const std::string target = (folder / "fax.tiff").string();
  auto writer = std::make_unique<FaxDocumentWriter>(&queue, target, 0, 3);
  ASSERT_EQ(writer->StartThread(), 0);
  std::vector<Page> pages;
  for (size_t i = 0; i < c.resolutions.size(); ++i) {
    pages.push_back(make_page(c.resolutions[i] == 2 ? 500 : 300, 40 + static_cast<unsigned>(i)));
    Bytes data = Encode(pages.back());
    if (i + 1 == c.resolutions.size() && c.cutLastPageAt > 0) {
      data.resize(static_cast<size_t>(c.cutLastPageAt));
    }
    writer->AddPage(MakeG3(data, c.resolutions[i], static_cast<int>(i)));
  }
  writer->EndOfDocument(c.complete);
  EXPECT_EQ(FinalEvent(queue), c.expectedEvent);
  writer.reset();
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  if (std::string(c.expectedFile).empty()) {
    EXPECT_TRUE(names.empty()) << names.front();
    fs::remove_all(folder);
    return;
  }
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0], c.expectedFile);
  std::vector<float> yres;
  std::vector<Page> got = read_fax_tiff((folder / c.expectedFile).string(), &yres);
  // Every page is kept, whatever its resolution.
  ASSERT_EQ(got.size(), pages.size());
  for (size_t i = 0; i < pages.size(); ++i) {
    EXPECT_FLOAT_EQ(yres[i], c.resolutions[i] == 2 ? 200.0f : 100.0f);
    EXPECT_EQ(got[i].rows(), c.resolutions[i] == 2 ? 2286 : 1143);
    const bool whole = !(i + 1 == pages.size() && c.cutLastPageAt > 0);
    const size_t compared = whole ? pages[i].octets.size() : 20 * kRowOctets;
    EXPECT_TRUE(std::equal(pages[i].octets.begin(),
                           pages[i].octets.begin() + static_cast<long>(compared),
                           got[i].octets.begin()))
        << "page " << i;
  }
  fs::remove_all(folder);
}

const int kDone = static_cast<int>(ApplMessageType::MsgFaxDone);
const int kError = static_cast<int>(ApplMessageType::MsgFaxError);

INSTANTIATE_TEST_SUITE_P(
    Cases, DocumentWriter,
    ::testing::Values(
        WriterCase{"OneFinePage", {2}, 0, true, kDone, "fax.tiff"},
        WriterCase{"FineThenStandardBothKept", {2, 1, 2}, 0, true, kDone, "fax.tiff"},
        WriterCase{"EndedEarlyMarkedFailed", {2, 2}, 0, false, kError, "fax_failed.tiff"},
        WriterCase{"CutPageKeptMarkedFailed", {1, 1}, 3000, false, kError, "fax_failed.tiff"},
        WriterCase{"NothingArrived", {}, 0, false, kError, ""},
        WriterCase{"EmptyPageOnly", {}, 0, true, kError, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Damaged rows are replaced by the last good one and counted in the page's directory.
TEST(DocumentWriterDamage, BadRowsAreCountedInTheFile) {
  fs::path folder = Folder("damage");
  Page page = make_page(400, 77, true);
  Bytes data = Encode(page);
  // Spoil a stretch in the middle of the data.
  for (size_t i = data.size() / 2; i < data.size() / 2 + 40; ++i) {
    data[i] = 0x5A;
  }
  DecodedFaxPage decoded;
  ASSERT_TRUE(DecodeG3Page(*MakeG3(data, 2, 0), decoded));
  EXPECT_GT(decoded.badRows, 0);
  EXPECT_GT(decoded.longestBadRun, 0);
  EXPECT_LE(decoded.longestBadRun, decoded.badRows);

  faxevents::Recorder recorder;
  ApplEventQueue queue(recorder.callbacks());
  auto writer = std::make_unique<FaxDocumentWriter>(&queue, (folder / "d.tiff").string(), 0, 1);
  ASSERT_EQ(writer->StartThread(), 0);
  writer->AddPage(MakeG3(data, 2, 0));
  writer->EndOfDocument(true);
  EXPECT_EQ(FinalEvent(queue), kDone);
  writer.reset();
  TIFF* tif = TIFFOpen((folder / "d.tiff").string().c_str(), "r");
  ASSERT_NE(tif, nullptr);
  uint32_t bad = 0;
  uint16_t clean = 0;
  uint32_t run = 0;
  EXPECT_EQ(TIFFGetField(tif, TIFFTAG_BADFAXLINES, &bad), 1);
  EXPECT_EQ(TIFFGetField(tif, TIFFTAG_CLEANFAXDATA, &clean), 1);
  EXPECT_EQ(TIFFGetField(tif, TIFFTAG_CONSECUTIVEBADFAXLINES, &run), 1);
  TIFFClose(tif);
  EXPECT_EQ(static_cast<int>(bad), decoded.badRows);
  EXPECT_EQ(clean, 1);
  EXPECT_EQ(static_cast<int>(run), decoded.longestBadRun);
  fs::remove_all(folder);
}

// Two faxes given the same name (the same second) end in two files; neither overwrites.
TEST(DocumentWriterNames, SameNameTwiceKeepsBoth) {
  fs::path folder = Folder("names");
  const std::string target = (folder / "incoming_fax_2026-12-14-06_00_00.tiff").string();
  faxevents::Recorder recorder;
  ApplEventQueue queue(recorder.callbacks());
  std::vector<std::string> written;
  for (int i = 0; i < 2; ++i) {
    auto writer = std::make_unique<FaxDocumentWriter>(&queue, target, 0, i);
    ASSERT_EQ(writer->StartThread(), 0);
    writer->AddPage(MakeG3(Encode(make_page(100, static_cast<unsigned>(i))), 1, 0));
    writer->EndOfDocument(true);
    EXPECT_EQ(FinalEvent(queue), kDone);
    written.push_back(writer->WrittenFile());
  }
  EXPECT_EQ(written[0], target);
  EXPECT_EQ(written[1], (folder / "incoming_fax_2026-12-14-06_00_00-2.tiff").string());
  EXPECT_NE(read_fax_tiff(written[0])[0].octets, read_fax_tiff(written[1])[0].octets);
  fs::remove_all(folder);
}

// A folder that cannot be written: a clear failure, and no file that looks complete.
TEST(DocumentWriterNames, UnwritableFolderFailsClearly) {
  // A path through a plain file cannot be created, whoever runs the test.
  fs::path folder = Folder("unwritable");
  std::fclose(std::fopen((folder / "plain").c_str(), "w"));
  faxevents::Recorder recorder;
  ApplEventQueue queue(recorder.callbacks());
  auto writer =
      std::make_unique<FaxDocumentWriter>(&queue, (folder / "plain" / "f.tiff").string(), 0, 1);
  ASSERT_EQ(writer->StartThread(), 0);
  writer->AddPage(MakeG3(Encode(make_page(100, 1)), 1, 0));
  writer->EndOfDocument(true);
  EXPECT_EQ(FinalEvent(queue), kError);
  writer.reset();
  int files = 0;
  for (const auto& entry : fs::directory_iterator(folder)) {
    EXPECT_EQ(entry.path().filename(), "plain");
    ++files;
  }
  EXPECT_EQ(files, 1);
  fs::remove_all(folder);
}

// Grey received pages (mode 1): 8-bit LZW pages, the watermark centred on the page and the
// footer two rows above its bottom, both at the page's resolution.
struct GreyCase {
  const char* name;
  int resolution; // 1 standard, 2 fine
  int pageRows;   // rows coded; the page is padded to its nominal rows
  bool images;    // both images handed over; without them the pages are written unstamped
};

class GreyDocument : public ::testing::TestWithParam<GreyCase> {};

TEST_P(GreyDocument, StampedWhereThePlacementSays) {
  const GreyCase& c = GetParam();
  using namespace stampimg;
  const Bytes watermark = Blob(WatermarkTiff(true));
  const Bytes footer = Blob(FooterTiff(true));
  const void* images[2] = {c.images ? watermark.data() : nullptr,
                           c.images ? footer.data() : nullptr};
  entries::SetFaxParameters(-1, images);

  fs::path folder = Folder(std::string("grey_") + c.name);
  faxevents::Recorder recorder;
  ApplEventQueue queue(recorder.callbacks());
  const std::string target = (folder / "grey.tiff").string();
  auto writer = std::make_unique<FaxDocumentWriter>(&queue, target, 1, 5);
  ASSERT_EQ(writer->StartThread(), 0);
  const Page page = make_page(c.pageRows, 91, true);
  writer->AddPage(MakeG3(Encode(page), c.resolution, 0));
  writer->EndOfDocument(true);
  EXPECT_EQ(FinalEvent(queue), kDone);
  writer.reset();

  const std::vector<GreyPage> pages = ReadGreyPages(target);
  fs::remove_all(folder);
  ASSERT_EQ(pages.size(), 1u);
  const GreyPage& got = pages[0];
  const bool fine = c.resolution == 2;
  const int rows = std::max(c.pageRows, fine ? 2286 : 1143);
  EXPECT_EQ(got.width, static_cast<uint32_t>(kWidth));
  EXPECT_EQ(got.length, static_cast<uint32_t>(rows));
  EXPECT_EQ(got.bits, 8);
  EXPECT_EQ(got.samples, 1);
  EXPECT_EQ(got.compression, COMPRESSION_LZW);
  EXPECT_EQ(got.photometric, PHOTOMETRIC_MINISBLACK);
  EXPECT_FLOAT_EQ(got.yResolution, fine ? 200.0f : 100.0f);
  ASSERT_EQ(got.rows.size(), static_cast<size_t>(rows));

  // The slot images are at 200 x 200 dpi: a standard page takes copies half as tall.
  const int wmHeight = fine ? kWatermarkHeight : kWatermarkHeight / 2;
  const int ftHeight = fine ? kFooterHeight : kFooterHeight / 2;
  const Placement at = PlaceStamps(kWidth, rows, kWatermarkWidth, wmHeight, kFooterWidth, ftHeight);
  auto paper = [&](int r, int x) -> uint8_t {
    return r < page.rows() && page.black(r, x) ? 0 : 255;
  };
  if (!c.images) {
    const StampFindings f = ExamineGreyPage(got, paper, at, 0, 0, true, false);
    EXPECT_EQ(f.outsideChanged, 0) << "no images: the page as it came";
    return;
  }
  const StampFindings f = ExamineGreyPage(got, paper, at, wmHeight, ftHeight, true, fine);
  EXPECT_EQ(f.outsideChanged, 0) << "pixels changed outside the stamps";
  EXPECT_EQ(f.wrongInside, 0);
  EXPECT_GT(f.changed, 0);
  // The watermark's rows: as tall as the copy the page's resolution needs.
  EXPECT_EQ(f.firstWatermarkRow, at.watermarkTop);
  EXPECT_EQ(f.lastWatermarkRow, at.watermarkTop + wmHeight - 1);
  if (fine) {
    ASSERT_GT(f.covered, 2000);
    EXPECT_GT(f.flipped * 100, f.covered * 2) << f.flipped << " of " << f.covered;
    EXPECT_LT(f.flipped * 100, f.covered * 8) << f.flipped << " of " << f.covered;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, GreyDocument,
                         ::testing::Values(GreyCase{"FinePage", 2, 2000, true},
                                           GreyCase{"StandardPageScaledStamps", 1, 1100, true},
                                           GreyCase{"LongerThanNominal", 2, 2400, true},
                                           GreyCase{"NoImagesUnstamped", 2, 500, false}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
