/*
 * Paints a separator as a filled body plus a one-pixel highlight along its bottom or right edge.
 * The setters repaint only on a real change, and a new orientation leaves the widget's size as it
 * was.
 */
#include "skin/kv_line.h"

namespace vkx::skin {

TKovalinLine::TKovalinLine(QWidget* parent) : QWidget(parent) {
  // Qt does not erase behind an opaque widget, so Paint has to cover the whole area itself.
  setAttribute(Qt::WA_OpaquePaintEvent);
  setFocusPolicy(Qt::NoFocus);
  resize(100, 2);
}

void TKovalinLine::SetOrientation(TTrackBarOrientation value) {
  if (value != orientation_) {
    orientation_ = value;
    update();
  }
}

void TKovalinLine::SetHighlightColor(ui::TColor color) {
  if (color != highlight_color_) {
    highlight_color_ = color;
    update();
  }
}

void TKovalinLine::SetColor(ui::TColor color) {
  if (color != color_) {
    color_ = color;
    update();
  }
}

void TKovalinLine::Paint(ui::TCanvas& canvas) {
  const int w = width();
  const int h = height();
  canvas.SetBrushColor(color_);
  canvas.SetPenColor(highlight_color_);
  if (orientation_ == trHorizontal) {
    // A single row would otherwise get an empty fill and be all highlight.
    if (h < 2) {
      canvas.FillRect(ui::Rect(0, 0, w, h));
      return;
    }
    canvas.FillRect(ui::Rect(0, 0, w, h - 1));
    canvas.MoveTo(0, h - 1);
    canvas.LineTo(w, h - 1);
  } else {
    if (w < 2) {
      canvas.FillRect(ui::Rect(0, 0, w, h));
      return;
    }
    canvas.FillRect(ui::Rect(0, 0, w - 1, h));
    canvas.MoveTo(w - 1, 0);
    canvas.LineTo(w - 1, h);
  }
}

void TKovalinLine::paintEvent(QPaintEvent*) {
  ui::TCanvas canvas(this);
  Paint(canvas);
}

} // namespace vkx::skin
