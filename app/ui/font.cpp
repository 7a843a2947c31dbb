#include "ui/font.h"

#include <cstdlib>

#include "ui/gdi_math.h"

namespace vkx::ui {

void TFont::SetSize(int points) {
  Size = points;
  Height = -MulDiv(points, 96, 72);
}

void TFont::SetHeight(int pixels) {
  Height = pixels;
  Size = -MulDiv(pixels, 72, 96);
  if (pixels > 0) {
    Size = -Size;
  }
}

QFont TFont::ToQFont() const {
  QFont font(Name);
  const int pixels = Height != 0 ? std::abs(Height) : MulDiv(Size, 96, 72);
  font.setPixelSize(pixels > 0 ? pixels : 11);
  font.setBold(Has(fsBold));
  font.setItalic(Has(fsItalic));
  font.setUnderline(Has(fsUnderline));
  font.setStrikeOut(Has(fsStrikeOut));
  font.setStyleStrategy(QFont::PreferAntialias);
  return font;
}

} // namespace vkx::ui
