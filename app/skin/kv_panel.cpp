/*
 * Adds a border and three events to the background that TKvTransparentControl paints. The colour
 * and border setters repaint only on a real change. The resize and mouse handlers run the base
 * class first; a press and its release both go to click_, which is given OnClick on the release.
 */
#include "skin/kv_panel.h"

#include <QMouseEvent>

namespace vkx::skin {

TCustomKovalinPanel::TCustomKovalinPanel(QWidget* parent) : TKvTransparentControl(parent) {
  setFocusPolicy(Qt::NoFocus);
}

void TCustomKovalinPanel::SetBorder(bool value) {
  if (value == border_) {
    return;
  }
  border_ = value;
  const int m = border_ ? 2 : 0;
  // The margins keep contentsRect clear of the two rings that Paint draws, so the 2 here and the
  // ring count there must change together.
  setContentsMargins(m, m, m, m);
  update();
}

void TCustomKovalinPanel::SetFrameColor(TColor& field, TColor color) {
  if (color != field) {
    field = color;
    update();
  }
}

void TCustomKovalinPanel::SetFrameFirstColor(TColor color) {
  SetFrameColor(frame_first_, color);
}
void TCustomKovalinPanel::SetFrameSecondColor(TColor color) {
  SetFrameColor(frame_second_, color);
}
void TCustomKovalinPanel::SetFrameThirdColor(TColor color) {
  SetFrameColor(frame_third_, color);
}
void TCustomKovalinPanel::SetFrameFourthColor(TColor color) {
  SetFrameColor(frame_fourth_, color);
}

void TCustomKovalinPanel::Paint(ui::TCanvas& canvas) {
  TKvTransparentControl::Paint(canvas);
  if (!border_) {
    return;
  }
  const int left = 0;
  const int top = 0;
  const int right = width() - 1;
  const int bottom = height() - 1;
  // The pen position carries over each colour change, so a ring is one path from its bottom-left
  // corner and back. At 100 x 50 the outer ring runs along 0 and 99, 0 and 49, the inner along 1
  // and 98, 1 and 48.
  canvas.MoveTo(left, bottom);
  canvas.SetPenColor(frame_fourth_);
  canvas.LineTo(right, bottom);
  canvas.LineTo(right, top);
  canvas.SetPenColor(frame_first_);
  canvas.LineTo(left, top);
  canvas.LineTo(left, bottom);
  canvas.MoveTo(left + 1, bottom - 1);
  canvas.SetPenColor(frame_third_);
  canvas.LineTo(right - 1, bottom - 1);
  canvas.LineTo(right - 1, top + 1);
  canvas.SetPenColor(frame_second_);
  canvas.LineTo(left + 1, top + 1);
  canvas.LineTo(left + 1, bottom - 1);
}

void TCustomKovalinPanel::resizeEvent(QResizeEvent* event) {
  TKvTransparentControl::resizeEvent(event);
  if (OnResize) {
    OnResize();
  }
}

void TCustomKovalinPanel::mousePressEvent(QMouseEvent* event) {
  TKvTransparentControl::mousePressEvent(event);
  click_.Press(*event);
}

void TCustomKovalinPanel::mouseReleaseEvent(QMouseEvent* event) {
  TKvTransparentControl::mouseReleaseEvent(event);
  click_.Release(*event, rect(), OnClick);
}

void TCustomKovalinPanel::mouseDoubleClickEvent(QMouseEvent* event) {
  TKvTransparentControl::mouseDoubleClickEvent(event);
  TKvClickTracker::DoubleClick(*event, OnDblClick);
}

} // namespace vkx::skin
