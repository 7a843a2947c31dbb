// TFont: the font description of the forms and the skin (name, size in points, height in
// pixels, colour, style flags, character set) and its Qt font.
#pragma once

#include <QFont>
#include <QString>
#include <cstdint>

#include "ui/color.h"

namespace vkx::ui {

// Bit numbers of the font style set.
enum TFontStyle : std::uint8_t { fsBold = 0, fsItalic = 1, fsUnderline = 2, fsStrikeOut = 3 };
using TFontStyles = std::uint8_t;

struct TFont {
  QString Name = QStringLiteral("Tahoma");
  int Size = 8;   // points at 96 pixels per inch; used when Height is 0
  int Height = 0; // pixels; negative: character height, positive: cell height
  TColor Color = clWindowText;
  TFontStyles Style = 0;
  int Charset = 1;

  // Sets the size in points and the height that goes with it at 96 pixels per inch.
  void SetSize(int points);
  // Sets the height in pixels and the size that goes with it.
  void SetHeight(int pixels);
  bool Has(TFontStyle style) const { return (Style >> style) & 1; }

  // The Qt font: a pixel size, so painting does not depend on the screen's resolution.
  QFont ToQFont() const;
};

} // namespace vkx::ui
