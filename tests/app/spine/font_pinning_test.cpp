// The program's application object pins the Windows font names of the forms and skins to
// metric-compatible Debian fonts and the CJK glyphs to one Japanese font, so pictures and
// layouts do not move with whatever the machine happens to have installed.
#include "ui/font_pinning.h"

#include <QFile>
#include <QFont>
#include <QFontDatabase>
#include <QFontInfo>
#include <QImage>
#include <QPainter>
#include <gtest/gtest.h>

namespace vkx::ui {
namespace {

QImage Draw(const QFont& font, const QString& text) {
  QImage image(160, 40, QImage::Format_RGB32);
  image.fill(Qt::white);
  QPainter painter(&image);
  painter.setFont(font);
  painter.setPen(Qt::black);
  painter.drawText(4, 30, text);
  return image;
}

QFont Sized(const char* family, int pixels = 14) {
  QFont font(QString::fromLatin1(family));
  font.setPixelSize(pixels);
  return font;
}

bool HasInk(const QImage& image) {
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      if (image.pixel(x, y) != qRgb(255, 255, 255)) {
        return true;
      }
    }
  }
  return false;
}

TEST(FontPinning, PinnedFilesArePresent) {
  for (const TPinnedFont& font : PinnedFonts()) {
    for (const QString& file : font.Files) {
      EXPECT_TRUE(QFile::exists(file)) << file.toStdString() << " (scripts/setup-deps)";
    }
  }
  EXPECT_TRUE(PinInterfaceFonts());
}

// Each named family resolves to its stand-in, and draws exactly as the stand-in's own file does.
TEST(FontPinning, NamedFamiliesResolveToThePinnedFiles) {
  struct Case {
    const char* named;
    const char* standIn;
    const char* file;
  } cases[] = {
      {"Arial", "Liberation Sans",
       "/usr/share/fonts/truetype/liberation2/LiberationSans-Regular.ttf"},
      {"Tahoma", "Tahoma", "/usr/share/wine/fonts/tahoma.ttf"},
  };
  const QString latin = QStringLiteral("Options Mervak 0123 WMgy");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.named);
    EXPECT_EQ(QFontInfo(Sized(c.named)).family(), QString::fromLatin1(c.standIn));
    // The family of the file is the family that answers.
    const int id = QFontDatabase::addApplicationFont(QString::fromLatin1(c.file));
    ASSERT_GE(id, 0);
    EXPECT_TRUE(
        QFontDatabase::applicationFontFamilies(id).contains(QString::fromLatin1(c.standIn)));
    const QImage named = Draw(Sized(c.named), latin);
    EXPECT_TRUE(HasInk(named));
    EXPECT_EQ(named, Draw(Sized(c.standIn), latin));
    // And not what the common free sans would draw.
    EXPECT_NE(named, Draw(Sized("DejaVu Sans"), latin));
  }
}

// The Japanese texts are drawn with the Japanese CJK font in every pinned family: the glyphs
// below differ between its Japanese and Chinese forms.
TEST(FontPinning, JapaneseGlyphsComeFromTheJapaneseFont) {
  const QString japanese = QStringLiteral("直骨角専用オプション");
  const QImage reference = Draw(Sized(kPinnedCjkFamily), japanese);
  ASSERT_TRUE(HasInk(reference));
  ASSERT_NE(reference, Draw(Sized("Noto Sans CJK SC"), japanese));
  for (const char* family : {"Tahoma", "Arial"}) {
    SCOPED_TRACE(family);
    EXPECT_EQ(Draw(Sized(family), japanese), reference);
  }
}

} // namespace
} // namespace vkx::ui
