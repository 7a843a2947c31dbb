#include "ui/font_pinning.h"

#include <QFile>
#include <QFont>
#include <QFontDatabase>

namespace vkx::ui {

namespace {

// Whether the font database lists `family` itself. QFontDatabase::hasFamily first runs the name
// through fontconfig's substitution rules, a pass over the whole configuration that costs
// several milliseconds at every start; a stand-in is a real family name, listed or not.
bool Listed(const QString& family) {
  return QFontDatabase::families().contains(family, Qt::CaseInsensitive);
}

} // namespace

const std::vector<TPinnedFont>& PinnedFonts() {
  // Paths of the Debian packages scripts/setup-deps installs: fonts-liberation2 (Arial's
  // metrics), fonts-wine (Tahoma's metrics; outside fontconfig's folders, so loaded here) and
  // fonts-noto-cjk.
  static const std::vector<TPinnedFont> fonts = {
      {"Arial",
       "Liberation Sans",
       {QStringLiteral("/usr/share/fonts/truetype/liberation2/LiberationSans-Regular.ttf"),
        QStringLiteral("/usr/share/fonts/truetype/liberation2/LiberationSans-Bold.ttf")}},
      {"Tahoma",
       "Tahoma",
       {QStringLiteral("/usr/share/wine/fonts/tahoma.ttf"),
        QStringLiteral("/usr/share/wine/fonts/tahomabd.ttf")}},
      {kPinnedCjkFamily,
       kPinnedCjkFamily,
       {QStringLiteral("/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc"),
        QStringLiteral("/usr/share/fonts/opentype/noto/NotoSansCJK-Bold.ttc")}},
  };
  return fonts;
}

bool PinInterfaceFonts() {
  static bool pinned = false;
  static bool complete = false;
  if (pinned) {
    return complete;
  }
  pinned = true;
  complete = true;
  const QString cjk = QLatin1String(kPinnedCjkFamily);
  for (const TPinnedFont& font : PinnedFonts()) {
    const QString standIn = QLatin1String(font.StandIn);
    if (!Listed(standIn)) {
      for (const QString& file : font.Files) {
        if (QFile::exists(file)) {
          QFontDatabase::addApplicationFont(file);
        }
      }
    }
    if (!Listed(standIn)) {
      complete = false;
      continue;
    }
    const QString named = QLatin1String(font.Named);
    QStringList substitutes;
    if (standIn != named) {
      substitutes << standIn;
    }
    if (standIn != cjk) {
      substitutes << cjk;
    }
    QFont::removeSubstitutions(named);
    QFont::insertSubstitutions(named, substitutes);
  }
  return complete;
}

} // namespace vkx::ui
