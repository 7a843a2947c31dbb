// The RTP-setting, converter-table, media DSCP, video and TIFF document entries as the main
// program reaches them: through the loaded libwrapper.so.
#include "loaded_core.h"

#include <gtest/gtest.h>

#include <tiffio.h>

#include <cstdint>
#include <cstdlib>
#include <dlfcn.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using vkx_test::E;
using vkx_test::Lib;
using vkx_test::Record;

// Drives the library through its numbered record, where an entry is known just by its slot and the
// function type the caller supplies. The setup loads the library, which fills the record, and
// creates callbacks; tests call Init themselves, since many results depend on whether the core is
// running. Small wrappers keep slot numbers and signatures together for the entries used most. The
// derived fixture adds a temporary directory and builds small TIFF files for the document entry,
// which needs no Init.
class EntryRecordTest : public ::testing::Test {
protected:
  void SetUp() override {
    // Slots run from 0 to 225, and the last one is used below for the video encoder. Refilling
    // with zeros leaves no entry from an earlier load.
    record_.assign(226, 0);
    record_[0] = 20;
    ASSERT_EQ(Lib().Load(record_.data()), 0) << dlerror();
    ASSERT_EQ(E<int (*)(int, void**)>(record_, 3)(10, &callbacks_), 0);
  }
  void TearDown() override {
    Shutdown();
    // Init was given these callbacks, so they are freed only once Shutdown has run.
    E<int (*)(void*)>(record_, 4)(callbacks_);
  }
  // A slot number and its signature must agree in these wrappers, as the compiler cannot check one
  // against the other.
  int Init() { return E<int (*)(void*, int, short)>(record_, 5)(callbacks_, 0, 0); }
  int Shutdown() { return E<int (*)()>(record_, 6)(); }
  int SetRtpPort(int port) { return E<int (*)(int)>(record_, 36)(port); }
  int SetText(int entry, const char* text) { return E<int (*)(const char*)>(record_, entry)(text); }
  int SetInt(int entry, int value) { return E<int (*)(int)>(record_, entry)(value); }
  int CreateStunServer(void* argument) { return E<int (*)(void*)>(record_, 57)(argument); }

  Record record_;
  void* callbacks_ = nullptr;
};

TEST_F(EntryRecordTest, RtpSettingsBeforeAndAfterInit) {
  EXPECT_EQ(SetRtpPort(5000), -2);
  for (int entry : {37, 40, 41, 42}) {
    EXPECT_EQ(SetText(entry, "text"), -2) << entry;
    EXPECT_EQ(SetText(entry, nullptr), -2) << entry;
  }
  EXPECT_EQ(SetInt(38, 1), -2);
  EXPECT_EQ(SetInt(39, 1), -2);

  ASSERT_EQ(Init(), 0);
  EXPECT_EQ(SetRtpPort(5001), 0);
  EXPECT_EQ(SetRtpPort(0), -2);
  EXPECT_EQ(SetRtpPort(65535), -2);
  for (int entry : {37, 40, 41, 42}) {
    EXPECT_EQ(SetText(entry, "text"), 0) << entry;
    EXPECT_EQ(SetText(entry, nullptr), -2) << entry;
  }
  EXPECT_EQ(SetInt(38, 1), 0);
  EXPECT_EQ(SetInt(39, 1), 0);
  ASSERT_EQ(Shutdown(), 0);
  EXPECT_EQ(SetRtpPort(5001), -2);
}

TEST_F(EntryRecordTest, SettingsThatWorkInAnyState) {
  // The same calls run once before Init and once after it. The Init that ends the first round
  // succeeds; the one that ends the second finds the core running and returns -2.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(SetInt(132, 46), 0);
    EXPECT_EQ(SetInt(139, 256000), 0);
    EXPECT_EQ(SetInt(142, 1), 0);
    EXPECT_EQ(E<int (*)(int, int, float)>(record_, 140)(176, 144, 15.0f), 0);
    EXPECT_EQ(E<int (*)()>(record_, 141)(), 0);
    ASSERT_EQ(Init(), round == 0 ? 0 : -2);
  }
}

TEST_F(EntryRecordTest, VideoStreamEntriesRefuseANullStream) {
  const std::vector<std::uint8_t> picture(64, 1);
  auto sendFrame = E<int (*)(void*, const void*, int)>(record_, 137);
  auto setEncoder = E<int (*)(void*, int, int, float, int)>(record_, 225);
  EXPECT_EQ(sendFrame(nullptr, picture.data(), 64), -2);
  // Null data with size 0 asks for a stream to be deleted, and without a stream that is refused
  // too.
  EXPECT_EQ(sendFrame(nullptr, nullptr, 0), -2);
  EXPECT_EQ(setEncoder(nullptr, 352, 288, 15.0f, 256000), -2);
  // Repeating the calls with the core running shows that the null stream alone is enough for the
  // refusal.
  ASSERT_EQ(Init(), 0);
  EXPECT_EQ(sendFrame(nullptr, picture.data(), 64), -2);
  EXPECT_EQ(setEncoder(nullptr, 352, 288, 15.0f, 256000), -2);
}

// The first eight calls after load hand over the converter tables in any state; later calls
// are STUN-server creation, which needs the core (and the user agent's STUN support).
TEST_F(EntryRecordTest, FirstEightStunCallsHandOverConverterTables) {
  // Static storage keeps the tables valid after the test returns, since the library has been given
  // their addresses.
  static float tables[8][9 * 20] = {};
  for (int k = 0; k < 8; ++k) {
    // Splits the eight calls into four before Init and four after it.
    if (k == 4) {
      ASSERT_EQ(Init(), 0);
    }
    // Handing over a table also returns -2, so the result does not tell it from a failed server
    // creation.
    EXPECT_EQ(CreateStunServer(tables[k]), -2) << k;
  }
  ASSERT_EQ(Shutdown(), 0);
  int id = 0;
  EXPECT_EQ(CreateStunServer(&id), -2);
  ASSERT_EQ(Init(), 0);
  EXPECT_EQ(CreateStunServer(&id), -2);
  EXPECT_EQ(CreateStunServer(nullptr), -2);
}

class TiffDocumentTest : public EntryRecordTest {
protected:
  void SetUp() override {
    EntryRecordTest::SetUp();
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/vkx-tiff-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::filesystem::remove_all(dir_);
    EntryRecordTest::TearDown();
  }

  // A bilevel TIFF of `names.size()` pages; a non-empty name becomes that page's DocumentName.
  std::string MakeTiff(const std::string& file, const std::vector<std::string>& names) {
    const std::string path = dir_ + "/" + file;
    TIFF* tif = TIFFOpen(path.c_str(), "w");
    // ASSERT_NE would not compile here, because it returns without a value and this method returns
    // a string.
    EXPECT_NE(tif, nullptr);
    for (const std::string& name : names) {
      // The tags are set again for each page because TIFFWriteDirectory starts the next one with
      // defaults.
      TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, 8);
      TIFFSetField(tif, TIFFTAG_IMAGELENGTH, 8);
      TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 1);
      TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
      TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
      TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
      TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 8);
      TIFFSetField(tif, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
      if (!name.empty()) {
        TIFFSetField(tif, TIFFTAG_DOCUMENTNAME, name.c_str());
      }
      // Eight pixels of one bit fill exactly one byte, so a single byte is a whole scanline.
      std::uint8_t row = 0x5A;
      for (std::uint32_t y = 0; y < 8; ++y) {
        TIFFWriteScanline(tif, &row, y, 0);
      }
      TIFFWriteDirectory(tif);
    }
    TIFFClose(tif);
    return path;
  }

  int Info(const char* file, char* buffer, int length, int* pages) {
    return E<int (*)(const char*, char*, int, int*)>(record_, 136)(file, buffer, length, pages);
  }

  std::string dir_;
};

TEST_F(TiffDocumentTest, PagesAndTheFirstDocumentName) {
  const std::string path = MakeTiff("three.tif", {"", "Quarterly report", "Other name"});
  char name[64] = "junk";
  int pages = -1;
  // The first page has no name, so the search must go on to the second and stop there, before
  // "Other name".
  EXPECT_EQ(Info(path.c_str(), name, sizeof name, &pages), 0); // works before Init
  EXPECT_EQ(pages, 3);
  EXPECT_STREQ(name, "Quarterly report");

  ASSERT_EQ(Init(), 0);
  // Five bytes hold four characters and the terminator, so a longer name is cut to fit and the
  // call still succeeds.
  char shortName[5];
  EXPECT_EQ(Info(path.c_str(), shortName, sizeof shortName, &pages), 0);
  EXPECT_STREQ(shortName, "Quar");

  const std::string unnamed = MakeTiff("one.tif", {""});
  // The buffer still holds the earlier name, so the empty result proves that it is overwritten
  // when no page has one.
  EXPECT_EQ(Info(unnamed.c_str(), name, sizeof name, &pages), 0);
  EXPECT_EQ(pages, 1);
  EXPECT_STREQ(name, "");
}

TEST_F(TiffDocumentTest, BadArgumentsAndUnreadableFiles) {
  const std::string path = MakeTiff("doc.tif", {"Name"});
  char name[16];
  int pages = -1;
  EXPECT_EQ(Info(nullptr, name, sizeof name, &pages), -1);
  EXPECT_EQ(Info(path.c_str(), nullptr, sizeof name, &pages), -1);
  EXPECT_EQ(Info(path.c_str(), name, sizeof name, nullptr), -1);
  // One byte has room for the terminator alone and is refused as a bad argument, like a negative
  // length.
  EXPECT_EQ(Info(path.c_str(), name, 1, &pages), -1);
  EXPECT_EQ(Info(path.c_str(), name, -3, &pages), -1);
  // Neither kind of failure, -1 for arguments or -2 for the file, writes the page count.
  EXPECT_EQ(pages, -1);

  EXPECT_EQ(Info((dir_ + "/missing.tif").c_str(), name, sizeof name, &pages), -2);
  const std::string text = dir_ + "/not-a-tiff.tif";
  // The temporary stream closes at the end of this statement, so the text is on disk before Info
  // opens the file.
  std::ofstream(text) << "this is plain text, not an image";
  EXPECT_EQ(Info(text.c_str(), name, sizeof name, &pages), -2);
  EXPECT_EQ(pages, -1);
}

} // namespace
