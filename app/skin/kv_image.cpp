/*
 * Keeps a picture in image_ and draws it through DrawImage, both for the control's own painting
 * and for callers of CopyBackgroundTo, so the two agree. Each path first lets the base class
 * supply the background, then puts the picture over it. Mouse events go to the base class and then
 * to the click tracker, which is handed the notification.
 */
#include "skin/kv_image.h"

#include <QMouseEvent>
#include <algorithm>

namespace vkx::skin {

TCustomKovalinImage::TCustomKovalinImage(QWidget* parent) : TKvTransparentControl(parent) {
  setFocusPolicy(Qt::NoFocus);
  image_ = QImage(std::max(width(), 1), std::max(height(), 1), QImage::Format_RGB32);
  image_.fill(Qt::white);
}

void TCustomKovalinImage::SetImage(const QImage* image) {
  // RGB32 carries no alpha, so transparency rests on the corner colour alone. The picture is
  // replaced before the resize so that an OnResize handler finds the new one.
  image_ = image != nullptr ? image->convertToFormat(QImage::Format_RGB32) : QImage();
  if (auto_size_ && !image_.isNull()) {
    resize(image_.size());
  }
  UpdateChildBackgrounds(this, true);
  update();
}

void TCustomKovalinImage::DrawImage(ui::TCanvas& canvas, const ui::TRect& rect) {
  if (image_.isNull()) {
    return;
  }
  // For a 30 x 40 picture and rect (-5, 10, 45, 60) the part is (0, 10, 30, 40), drawn at x = 5, y
  // = 0.
  const ui::TRect part =
      ui::Rect(std::max(rect.Left, 0), std::max(rect.Top, 0), std::min(rect.Right, image_.width()),
               std::min(rect.Bottom, image_.height()));
  if (part.IsEmpty()) {
    return;
  }
  const QImage piece = image_.copy(part.ToQRect());
  // A rectangle reaching left of or above the picture keeps its own origin at (0, 0).
  const int x = part.Left - rect.Left;
  const int y = part.Top - rect.Top;
  if (Transparent()) {
    // The key colour comes from the whole picture, not the piece, so it is the same for each part.
    canvas.DrawTransparent(x, y, piece, ui::FromQRgb(image_.pixel(0, 0)));
  } else {
    canvas.Draw(x, y, piece);
  }
}

bool TCustomKovalinImage::CopyBackgroundTo(QImage& bitmap, const ui::TRect& rect) {
  if (!TKvTransparentControl::CopyBackgroundTo(bitmap, rect)) {
    return false;
  }
  ui::TCanvas canvas(&bitmap);
  DrawImage(canvas, rect);
  return true;
}

void TCustomKovalinImage::Paint(ui::TCanvas& canvas) {
  TKvTransparentControl::Paint(canvas);
  DrawImage(canvas, ui::Rect(0, 0, image_.width(), image_.height()));
}

void TCustomKovalinImage::resizeEvent(QResizeEvent* event) {
  TKvTransparentControl::resizeEvent(event);
  update();
  if (OnResize) {
    OnResize();
  }
}

void TCustomKovalinImage::mousePressEvent(QMouseEvent* event) {
  TKvTransparentControl::mousePressEvent(event);
  click_.Press(*event);
}

void TCustomKovalinImage::mouseReleaseEvent(QMouseEvent* event) {
  TKvTransparentControl::mouseReleaseEvent(event);
  click_.Release(*event, rect(), OnClick);
}

void TCustomKovalinImage::mouseDoubleClickEvent(QMouseEvent* event) {
  TKvTransparentControl::mouseDoubleClickEvent(event);
  TKvClickTracker::DoubleClick(*event, OnDblClick);
}

} // namespace vkx::skin
