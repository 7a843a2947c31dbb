// The main window in the default language, with its fonts pinned so that the picture does not
// depend on the desktop: Japanese needs the CJK font the set-up installs.
#include "core_binding.h"
#include "forms/main_window_view.h"
#include "log_service.h"
#include "main_form.h"
#include "spine_test_support.h"

#include <QApplication>
#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetrics>
#include <QPlainTextEdit>
#include <QSet>

#include <cstdio>

namespace vkx::app {
namespace {

constexpr const char* kPinnedFamily = "Noto Sans CJK JP";

int DistinctColours(const QImage& image) {
  QSet<QRgb> seen;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      seen.insert(image.pixel(x, y));
      if (seen.size() > 16) {
        return static_cast<int>(seen.size());
      }
    }
  }
  return static_cast<int>(seen.size());
}

TEST(Screenshot, MainWindowShowsJapaneseWithThePinnedFont) {
  ASSERT_TRUE(QFontDatabase::families().contains(QLatin1String(kPinnedFamily)))
      << "the CJK font is missing: run scripts/setup-deps";
  const QFont previous = QApplication::font();
  QFont pinned(QLatin1String(kPinnedFamily), 9);
  pinned.setHintingPreference(QFont::PreferNoHinting);
  QApplication::setFont(pinned);

  test::UseCore(FAKE_CORE_PATH);
  TLogSystem log;
  log.SetEchoToStderr(false);
  {
    TNimbaloMainF form;
    ASSERT_TRUE(form.InitApplication(&log, {}));
    const QString line = QString::fromUtf8("回線 1 : 通話中");
    // The log lines go to the log window's memo.
    ASSERT_NE(form.View(), nullptr);
    TLogF& logWindow = *form.View()->LogForm;
    logWindow.Build(); // the memo is made when the window first shows
    QPlainTextEdit* memo = logWindow.LogM;
    ASSERT_NE(memo, nullptr);
    EXPECT_EQ(logWindow.findChild<QPlainTextEdit*>(QStringLiteral("LogM")), memo);
    // The form gives its controls the skin's font; the picture pins the CJK one.
    memo->setFont(pinned);
    log.Log(line, 0);
    EXPECT_TRUE(memo->toPlainText().endsWith(line));
    EXPECT_EQ(QFontInfo(memo->font()).family(), QLatin1String(kPinnedFamily));
    const QFontMetrics metrics(memo->font());
    for (const QChar c : line) {
      EXPECT_TRUE(c.isSpace() || metrics.inFont(c))
          << "no glyph for U+" << std::hex << static_cast<int>(c.unicode());
    }
    const QImage picture = logWindow.grab().toImage();
    ASSERT_FALSE(picture.isNull());
    EXPECT_EQ(picture.size(), logWindow.size());
    // The window is drawn (not one flat colour), and the log shows text: its picture holds
    // more than its background colour.
    EXPECT_GT(DistinctColours(picture), 2);
    const QImage memoPicture = memo->grab().toImage();
    EXPECT_GT(DistinctColours(memoPicture), 1);
    // For a person to look at, beside the other test outputs in the build folder.
    const QString path = QStringLiteral(VKX_TEST_OUTPUT_DIR "/spine_log_window.png");
    EXPECT_TRUE(picture.save(path));
    std::printf("screenshot: %s\n", qPrintable(path));
    form.FinalizeApplication();
  }
  VoipLibrary::Instance().UnloadForTests();
  QApplication::setFont(previous);
}

} // namespace
} // namespace vkx::app
