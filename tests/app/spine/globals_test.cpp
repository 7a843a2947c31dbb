#include "app_globals.h"
#include "language_system.h"
#include "log_service.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <algorithm>
#include <functional>
#include <gtest/gtest.h>
#include <tiffio.h>

#include <utility>
#include <vector>

namespace vkx::app {
namespace {

class GlobalsTest : public testing::Test {
protected:
  GlobalsTest() { log.SetEchoToStderr(false); }
  TLogSystem log;
  TGlobalPhoneVariables globals{&log};
  QTemporaryDir dir;
};

TEST(RestrictionIndex, ExactNames) {
  EXPECT_EQ(RestrictionIndex(QStringLiteral("dial")), 39);
  EXPECT_EQ(RestrictionIndex(QStringLiteral("Dial")), kUnknownRestriction);
  EXPECT_EQ(RestrictionIndex(QStringLiteral("nonsense")), kUnknownRestriction);
  EXPECT_EQ(RestrictionIndex(QStringLiteral("options_sip_accounts")), 0);
  EXPECT_EQ(RestrictionIndex(QStringLiteral("dnd")), 42);
  EXPECT_EQ(RestrictionNames().size(), 43u);
}

TEST_F(GlobalsTest, FoldersFollowTheUsersDataHome) {
  globals.SetFolders(QStringLiteral("/opt/vokira"));
  EXPECT_EQ(globals.ExeFolder, QStringLiteral("/opt/vokira/"));
  const QString base = QString::fromLocal8Bit(qgetenv("XDG_DATA_HOME"));
  EXPECT_EQ(globals.DataFolder, base + QStringLiteral("/Mervak/"));
  EXPECT_TRUE(QDir(globals.DataFolder).exists());
  EXPECT_EQ(globals.FaxInboxFolder, base + QStringLiteral("/Mervak/newfax/"));
  EXPECT_FALSE(QDir(globals.FaxInboxFolder).exists()) << "the fax driver creates it";
}

TEST_F(GlobalsTest, HistoryHintHasOneLinePerCounter) {
  globals.LanguageSystem()->SetLanguageByName(QStringLiteral("English"));
  EXPECT_EQ(globals.GetHistoryHint(), QStringLiteral("Call history"));
  globals.MissedCalls = 2;
  globals.NewMessages = 1;
  EXPECT_EQ(globals.GetHistoryHint(), QStringLiteral("Missed calls: 2\r\nNew voice messages: 1"));
  globals.MissedCalls = 0;
  EXPECT_EQ(globals.GetHistoryHint(), QStringLiteral("New voice messages: 1"));
}

TEST_F(GlobalsTest, CallActivityNotifiesOnEveryCall) {
  int notified = 0;
  globals.OnCallActivityChange = [&](TGlobalPhoneVariables& g) {
    EXPECT_EQ(&g, &globals);
    ++notified;
  };
  globals.SetCallActivity(1);
  globals.SetCallActivity(1);
  EXPECT_EQ(notified, 2);
  EXPECT_EQ(globals.CallActivity(), 1);
}

TEST_F(GlobalsTest, ReasonsLoadAnyChildNamesAndRoundTrip) {
  const QString path = dir.filePath(QStringLiteral("reasons.conf"));
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write("<reasons><reason><name>Lunch</name><open_browser>1</open_browser></reason>"
             "<other><name>Ünterwegs</name><dbname>away</dbname>"
             "<show_elpased_time>0</show_elpased_time></other></reasons>");
  file.close();
  TReasonSystem& reasons = globals.Reasons();
  ASSERT_TRUE(reasons.LoadFromFile(path));
  ASSERT_EQ(reasons.Reasons().size(), 2u);
  EXPECT_TRUE(reasons.Reasons()[0]->OpenBrowser);
  EXPECT_TRUE(reasons.Reasons()[0]->ShowElapsedTime) << "missing reads as true";
  EXPECT_FALSE(reasons.Reasons()[1]->ShowElapsedTime);
  EXPECT_EQ(reasons.Reasons()[1]->Name, QString::fromUtf8("Ünterwegs"));
  ASSERT_TRUE(reasons.SaveToFile());
  TReasonSystem again;
  ASSERT_TRUE(again.LoadFromFile(path));
  ASSERT_EQ(again.Reasons().size(), 2u);
  EXPECT_EQ(again.Reasons()[1]->DbName, QStringLiteral("away"));
  EXPECT_FALSE(again.Reasons()[1]->ShowElapsedTime);
  EXPECT_FALSE(again.LoadFromFile(dir.filePath(QStringLiteral("missing.conf"))));
}

TEST_F(GlobalsTest, ElapsedTimeOfTheCurrentReason) {
  TReason reason;
  reason.Name = QStringLiteral("Break");
  TReasonSystem& reasons = globals.Reasons();
  EXPECT_EQ(reasons.GetElapsedTimeText(), QString());
  reasons.SetCurrentReason(&reason);
  const QDateTime later = QDateTime::currentDateTime().addSecs(3725);
  EXPECT_EQ(reasons.GetElapsedTimeText(later), QStringLiteral("Break\r\n01:02:05"));
  reasons.ClearCurrentReason();
  EXPECT_EQ(reasons.GetElapsedTimeText(later), QString());
}

// Compressed: the program and the core each keep the blocks for their whole life (uncompressed
// they would be 192 kB and 25 kB of mostly white).
TEST(FaxOverlayImages, BlocksAreSmallLengthPrefixedTiffs) {
  const TFaxOverlayImages* images = GetFaxOverlayImages();
  for (const std::uint8_t* block : {images->WaterMark, images->Footer}) {
    const std::uint32_t length =
        block[0] | block[1] << 8 | block[2] << 16 | static_cast<std::uint32_t>(block[3]) << 24;
    EXPECT_GT(length, 8u);
    EXPECT_LT(length, 4096u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(block + 4), 4), std::string("II*\0", 4));
  }
}

// The core stamps only an 8-bit grey water mark and an 8-bit grey footer with plain alpha; both
// must show something and leave most of the page alone. Every sample is the picture's own: a
// light grey frame 6 pixels wide around a white field, and a black rule in the footer's rows 3
// and 4 on a transparent white ground.
TEST(FaxOverlayImages, InTheFormsTheCoreStamps) {
  QTemporaryDir dir;
  const TFaxOverlayImages* images = GetFaxOverlayImages();
  using Pixel = std::function<std::vector<std::uint8_t>(std::uint32_t x, std::uint32_t y)>;
  struct Case {
    const std::uint8_t* block;
    std::uint16_t samples;
    std::uint32_t width, height;
    Pixel pixel;
  } cases[] = {
      {images->WaterMark, 1, 1200, 160,
       [](std::uint32_t x, std::uint32_t y) {
         const bool frame = x < 6 || x >= 1194 || y < 6 || y >= 154;
         return std::vector<std::uint8_t>{static_cast<std::uint8_t>(frame ? 0xC0 : 0xFF)};
       }},
      {images->Footer, 2, 1600, 8,
       [](std::uint32_t, std::uint32_t y) {
         const bool rule = y == 3 || y == 4;
         return rule ? std::vector<std::uint8_t>{0x00, 0xFF}
                     : std::vector<std::uint8_t>{0xFF, 0x00};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.samples);
    const std::uint8_t* block = c.block;
    const std::uint16_t samples = c.samples;
    const std::uint32_t length =
        block[0] | block[1] << 8 | block[2] << 16 | static_cast<std::uint32_t>(block[3]) << 24;
    const QString path = dir.filePath(QStringLiteral("image%1.tif").arg(samples));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(reinterpret_cast<const char*>(block + 4), length);
    file.close();
    TIFF* tif = TIFFOpen(path.toLocal8Bit().constData(), "r");
    ASSERT_NE(tif, nullptr);
    std::uint16_t bps = 0, spp = 0, photometric = 0, extraCount = 0;
    std::uint16_t* extra = nullptr;
    std::uint32_t width = 0, height = 0;
    TIFFGetField(tif, TIFFTAG_BITSPERSAMPLE, &bps);
    TIFFGetField(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
    TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric);
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height);
    EXPECT_EQ(bps, 8);
    EXPECT_EQ(spp, samples);
    EXPECT_EQ(photometric, PHOTOMETRIC_MINISBLACK);
    EXPECT_LE(width, 1728u) << "no wider than a fax page";
    EXPECT_EQ(width, c.width);
    EXPECT_EQ(height, c.height);
    if (samples == 2) {
      ASSERT_EQ(TIFFGetField(tif, TIFFTAG_EXTRASAMPLES, &extraCount, &extra), 1);
      ASSERT_EQ(extraCount, 1);
      EXPECT_EQ(extra[0], EXTRASAMPLE_UNASSALPHA);
    }
    std::vector<std::uint8_t> line(static_cast<std::size_t>(TIFFScanlineSize(tif)));
    ASSERT_EQ(line.size(), std::size_t{c.width} * samples);
    std::size_t shown = 0, pixels = 0, wrong = 0;
    for (std::uint32_t r = 0; r < height; ++r) {
      ASSERT_EQ(TIFFReadScanline(tif, line.data(), r, 0), 1);
      for (std::size_t i = 0; i < line.size(); i += samples) {
        ++pixels;
        shown += samples == 1 ? line[i] != 255 : line[i + 1] != 0;
        const std::vector<std::uint8_t> want = c.pixel(static_cast<std::uint32_t>(i / samples), r);
        wrong += !std::equal(want.begin(), want.end(), line.begin() + static_cast<long>(i));
      }
    }
    TIFFClose(tif);
    EXPECT_GT(shown, 0u);
    EXPECT_LT(shown * 2, pixels);
    EXPECT_EQ(wrong, 0u) << "of " << pixels << " pixels";
  }
}

} // namespace
} // namespace vkx::app
