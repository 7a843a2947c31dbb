// TKovalinLine: a one- or two-pixel separator. Its last row (horizontal) or column (vertical)
// is the highlight colour, the rest its colour; below 2 pixels it is all colour.
#pragma once

#include <QWidget>

#include "skin/kv_control_types.h"
#include "ui/canvas.h"
#include "ui/color.h"

namespace vkx::skin {

class TKovalinLine : public QWidget {
  Q_OBJECT
public:
  explicit TKovalinLine(QWidget* parent = nullptr);

  TTrackBarOrientation Orientation() const { return orientation_; }
  void SetOrientation(TTrackBarOrientation value);
  ui::TColor HighlightColor() const { return highlight_color_; }
  void SetHighlightColor(ui::TColor color);
  ui::TColor Color() const { return color_; }
  void SetColor(ui::TColor color);

protected:
  virtual void Paint(ui::TCanvas& canvas);
  void paintEvent(QPaintEvent* event) override;

private:
  TTrackBarOrientation orientation_ = trHorizontal;
  ui::TColor highlight_color_ = 0xFFFFFF;
  ui::TColor color_ = ui::clBtnFace;
};

} // namespace vkx::skin
