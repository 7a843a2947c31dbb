/*
 * Keeps a check box's state and paints it on top of the base button's input handling. Changes pass
 * through SetState, which reports them with Click unless clicks are disabled, and Toggle picks the
 * next state for it. Paint builds the box and tick on a separate transparent strip, then has the
 * base class place the strip and draw the caption.
 */
#include "skin/kv_check_box.h"

#include <QPainter>
#include <cstdlib>
#include <vector>

namespace vkx::skin {

TCustomKovalinCheckBox::TCustomKovalinCheckBox(QWidget* parent) : TKvBaseButtonControl(parent) {
  resize(97, 17);
}

void TCustomKovalinCheckBox::SetState(TCheckBoxState state) {
  if (state == state_) {
    return;
  }
  // Stored before Click, so the handler reads the new state. Changes made from code click as well;
  // a caller that wants silence raises the flag with SetClicksDisabled first.
  state_ = state;
  if (!ClicksDisabled()) {
    Click();
  }
  update();
}

void TCustomKovalinCheckBox::Toggle() {
  switch (state_) {
  case cbUnchecked:
    // With grayed allowed the cycle is unchecked, grayed, checked, unchecked; otherwise it
    // alternates between unchecked and checked.
    SetState(allow_grayed_ ? cbGrayed : cbChecked);
    break;
  case cbChecked:
    SetState(cbUnchecked);
    break;
  case cbGrayed:
    SetState(cbChecked);
    break;
  }
}

void TCustomKovalinCheckBox::AcceleratorPressed() {
  setFocus(Qt::ShortcutFocusReason);
  // If the focus was refused or passed on at once, the accelerator changes nothing.
  if (hasFocus()) {
    Toggle();
  }
}

namespace {

// A line two pixels thick (each point doubled downwards), its end pixel left out.
void ThickLine(ui::TCanvas& canvas, int x0, int y0, int x1, int y1) {
  std::vector<QPoint> points;
  const int dx = std::abs(x1 - x0);
  const int dy = -std::abs(y1 - y0);
  const int sx = x0 < x1 ? 1 : -1;
  const int sy = y0 < y1 ? 1 : -1;
  // Bresenham's algorithm: err tells which axis to step next. From (0, 0) to (2, 2) it emits (0,
  // 0), (0, 1), (1, 1) and (1, 2); equal ends emit nothing.
  int err = dx + dy;
  while (x0 != x1 || y0 != y1) {
    points.emplace_back(x0, y0);
    points.emplace_back(x0, y0 + 1);
    const int e2 = 2 * err;
    if (e2 >= dy) {
      err += dy;
      x0 += sx;
    }
    if (e2 <= dx) {
      err += dx;
      y0 += sy;
    }
  }
  QPainter& p = canvas.Painter();
  p.setPen(QPen(ui::ToQColor(canvas.PenColor()), 1));
  p.drawPoints(points.data(), static_cast<int>(points.size()));
}

} // namespace

void TCustomKovalinCheckBox::Paint(ui::TCanvas& canvas) {
  TKvTransparentControl::Paint(canvas);
  const int m = height() / 2;
  // At least one row, because a QImage of zero height is null and cannot be painted on.
  QImage glyph(16, std::max(height(), 1), QImage::Format_ARGB32);
  glyph.fill(Qt::transparent);
  {
    ui::TCanvas g(&glyph);
    const ui::TRect b = ui::Rect(2, m - 6, 14, m + 6);
    g.MoveTo(b.Left, b.Bottom);
    // Dark lines at the top and left with light ones at the bottom and right make the box look
    // sunken.
    g.SetPenColor(0x808080);
    g.LineTo(b.Left, b.Top);
    g.LineTo(b.Right, b.Top);
    g.SetPenColor(0xFFFFFF);
    g.LineTo(b.Right, b.Bottom);
    g.LineTo(b.Left, b.Bottom);
    const ui::TRect b1 = ui::Rect(b.Left + 1, b.Top + 1, b.Right - 1, b.Bottom - 1);
    g.MoveTo(b1.Left, b1.Bottom);
    g.SetPenColor(ui::clBlack);
    g.LineTo(b1.Left, b1.Top);
    g.LineTo(b1.Right, b1.Top);
    g.SetPenColor(0xC0C0C0);
    g.LineTo(b1.Right, b1.Bottom);
    g.LineTo(b1.Left, b1.Bottom);
    const ui::TRect b2 = ui::Rect(b1.Left + 1, b1.Top + 1, b1.Right, b1.Bottom);
    g.SetBrushColor(ui::clWhite);
    g.FillRect(b2);
    if (State() == cbChecked) {
      g.SetPenColor(ui::clBlack);
      // At height 17, b2 runs from 4 to 13 both ways: the short stroke goes from (5, 8) to (7, 11)
      // and the long one from there to (11, 5). The corner that the first stroke leaves out is the
      // point where the second starts.
      const int x0 = b2.Left + 1;
      const int y0 = b2.Top + (b2.Bottom - 1 - b2.Top) / 2;
      const int x1 = b2.Left + (b2.Right - b2.Left) / 3;
      const int y1 = b2.Bottom - 2;
      ThickLine(g, x0, y0, x1, y1);
      ThickLine(g, x1, y1, b2.Right - 2, b2.Top + 1);
    }
  }
  PlaceGlyph(canvas, glyph);
  PaintCaption(canvas, 20);
}

} // namespace vkx::skin
