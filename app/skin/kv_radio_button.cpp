/*
 * Brings clicks and accelerators together in SetChecked, which updates the siblings, the tab stop
 * and the click, and paints the circle into an image of its own before placing it.
 */
#include "skin/kv_radio_button.h"

#include "skin/kv_paint_utils.h"

namespace vkx::skin {

TKovalinRadioButton::TKovalinRadioButton(QWidget* parent) : TKvBaseButtonControl(parent) {
  resize(113, 17);
  SetTabStop(false);
}

void TKovalinRadioButton::SetChecked(bool value) {
  if (value == checked_) {
    return;
  }
  // Stored before anything else is called, so a SetChecked(true) that comes back out of Click
  // returns at the test above.
  checked_ = value;
  SetTabStop(value);
  if (value) {
    if (QWidget* parent = parentWidget()) {
      for (QObject* object : parent->children()) {
        auto* sibling = dynamic_cast<TKovalinRadioButton*>(object);
        if (sibling != nullptr && sibling != this) {
          sibling->SetChecked(false);
        }
      }
    }
    if (!ClicksDisabled()) {
      Click();
    }
  }
  update();
}

void TKovalinRadioButton::AcceleratorPressed() {
  setFocus(Qt::ShortcutFocusReason);
  if (hasFocus()) {
    SetChecked(true);
  }
}

void TKovalinRadioButton::Paint(ui::TCanvas& canvas) {
  TKvTransparentControl::Paint(canvas);
  const int m = height() / 2;
  // A QImage of zero height would be null and could not be painted on.
  QImage glyph(16, std::max(height(), 1), QImage::Format_ARGB32);
  glyph.fill(Qt::transparent);
  {
    ui::TCanvas g(&glyph);
    // At height 17, m is 8: the circle covers rows 3 to 13, the inner ring 4 to 12 and the dot 6
    // to 10.
    const ui::TRect c = ui::Rect(2, m - 5, 13, m + 6);
    g.SetBrushColor(ui::clWhite);
    g.SetPenColor(ui::clWhite);
    Ellipse(g, c);
    EllipseOutline(g, c, 0x808080, 0xFFFFFF);
    const ui::TRect c1 = ui::Rect(c.Left + 1, c.Top + 1, c.Right - 1, c.Bottom - 1);
    EllipseOutline(g, c1, ui::clBlack, 0xC0C0C0);
    if (checked_) {
      g.SetBrushColor(ui::clBlack);
      g.SetPenColor(ui::clBlack);
      Ellipse(g, ui::Rect(c1.Left + 2, c1.Top + 2, c1.Right - 2, c1.Bottom - 2));
    }
  }
  PlaceGlyph(canvas, glyph);
  PaintCaption(canvas, 15);
}

} // namespace vkx::skin
