// TKvTemplateTypeButton: a button template of the skin: twelve slice pictures (left, right and
// middle of the normal, hover, pressed and disabled faces, shared from the picture cache) and
// the font and paint mode that go with them.
#pragma once

#include <QImage>
#include <QString>
#include <array>

#include "skin/kv_bitmap_button.h"
#include "ui/color.h"

namespace vkx::skin {

struct TKvTemplateTypeButton {
  // Order: normal left, right, middle; hover ...; pressed ...; disabled left, right, middle.
  enum Slice { Left = 0, Right = 1, Middle = 2 };
  static constexpr int Index(int face, Slice slice) { return face * 3 + slice; }

  std::array<const QImage*, 12> Slices{};
  QString FontName;
  int FontSize = 0;   // 0: keep the button's
  int FontHeight = 0; // 0: keep the button's
  int FontCharset = 0;
  ui::TColor FontColor = 0;
  TPaintMode PaintMode = pmCrop;
};

} // namespace vkx::skin
