// TKovalinPanel: a container on the transparent or gradient background of the painted controls,
// with an optional sunken two-pixel border in four colours (outer ring: fourth colour along the
// bottom and right, first colour along the top and left; inner ring: third and second).
#pragma once

#include "skin/kv_bitmap_button.h"
#include "skin/kv_click_tracker.h"
#include "skin/kv_transparent_control.h"

namespace vkx::skin {

class TCustomKovalinPanel : public TKvTransparentControl {
  Q_OBJECT
public:
  explicit TCustomKovalinPanel(QWidget* parent = nullptr);

  bool Border() const { return border_; }
  // The border takes 2 pixels on every side of the client area (contentsRect).
  void SetBorder(bool value);
  TColor FrameFirstColor() const { return frame_first_; }
  void SetFrameFirstColor(TColor color);
  TColor FrameSecondColor() const { return frame_second_; }
  void SetFrameSecondColor(TColor color);
  TColor FrameThirdColor() const { return frame_third_; }
  void SetFrameThirdColor(TColor color);
  TColor FrameFourthColor() const { return frame_fourth_; }
  void SetFrameFourthColor(TColor color);

  // Container events: a left click (press and release on the panel), a double click, a resize.
  TNotifyEvent OnClick, OnDblClick, OnResize;

protected:
  void Paint(ui::TCanvas& canvas) override;
  void resizeEvent(QResizeEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;

private:
  void SetFrameColor(TColor& field, TColor color);

  TKvClickTracker click_;
  bool border_ = false;
  TColor frame_first_ = ui::clBtnShadow;
  TColor frame_second_ = ui::clWindowFrame;
  TColor frame_third_ = ui::clBtnFace;
  TColor frame_fourth_ = ui::clBtnHighlight;
};

class TKovalinPanel : public TCustomKovalinPanel {
  Q_OBJECT
public:
  explicit TKovalinPanel(QWidget* parent = nullptr) : TCustomKovalinPanel(parent) {}
};

} // namespace vkx::skin
