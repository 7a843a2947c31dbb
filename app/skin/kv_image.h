// TKovalinImage: a picture shown at the top-left over the control's background (with Transparent
// set, the picture's corner colour is left out). Transparent controls placed on it see the
// picture under them, so it also serves as a background for them.
#pragma once

#include <QImage>

#include "skin/kv_bitmap_button.h"
#include "skin/kv_click_tracker.h"
#include "skin/kv_transparent_control.h"

namespace vkx::skin {

class TCustomKovalinImage : public TKvTransparentControl {
  Q_OBJECT
public:
  explicit TCustomKovalinImage(QWidget* parent = nullptr);

  const QImage& Image() const { return image_; }
  // Takes a copy (a null pointer empties the picture); with AutoSize the control takes its size.
  void SetImage(const QImage* image);
  bool AutoSize() const { return auto_size_; }
  void SetAutoSize(bool value) { auto_size_ = value; }

  // The base's background under rect with the part of the picture there drawn over it.
  bool CopyBackgroundTo(QImage& bitmap, const ui::TRect& rect) override;

  // A left click (press and release on the picture), a double click, a resize.
  TNotifyEvent OnClick, OnDblClick, OnResize;

protected:
  void resizeEvent(QResizeEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  // Draws the part of the picture under rect at (0, 0) of the canvas.
  void DrawImage(ui::TCanvas& canvas, const ui::TRect& rect);
  void Paint(ui::TCanvas& canvas) override;

private:
  QImage image_;
  bool auto_size_ = false;
  TKvClickTracker click_;
};

class TKovalinImage : public TCustomKovalinImage {
  Q_OBJECT
public:
  explicit TKovalinImage(QWidget* parent = nullptr) : TCustomKovalinImage(parent) {}
};

} // namespace vkx::skin
