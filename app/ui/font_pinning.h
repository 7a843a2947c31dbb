// The fonts the forms and the skins name (Arial, Tahoma) are Windows fonts that a Debian machine
// does not have. Left to the desktop's choice, they fall to whatever fontconfig picks that day,
// and every layout and picture of the program moves with it. PinInterfaceFonts fixes the
// stand-ins: metric-compatible families from Debian packages, and one Japanese font for the
// fixed Japanese texts and every language document that needs CJK glyphs.
#pragma once

#include <QString>
#include <QStringList>
#include <vector>

namespace vkx::ui {

struct TPinnedFont {
  const char* Named;   // the family the forms and skins ask for
  const char* StandIn; // the family that answers
  QStringList Files;   // the files the stand-in is read from (loaded when fontconfig lacks them)
};

// The Japanese family used for CJK glyphs in every pinned family.
inline constexpr const char* kPinnedCjkFamily = "Noto Sans CJK JP";

// The table of stand-ins (Arial, Tahoma, the CJK family).
const std::vector<TPinnedFont>& PinnedFonts();

// Loads the stand-in files that the font database does not list yet and makes every named
// family resolve to its stand-in, with the CJK family for glyphs it lacks. Needs the
// application object; runs once (later calls do nothing). False when a stand-in is missing
// (the program then runs with the desktop's choice).
bool PinInterfaceFonts();

} // namespace vkx::ui
