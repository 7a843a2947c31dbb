/*
 * Draws a button from up to four face pictures and turns mouse and Space input into OnClick. The
 * input handlers record flags such as mouse_down_, mouse_over_ and pressed_ and ask for a repaint;
 * ChooseFace maps those flags to a face and Paint draws it. Faces given as slices wait in their
 * slot until Assembled joins them. The normal face also supplies the crop mask, so UpdateShape has
 * to follow a change of that face. Release, Space and the repeat timer all end in Click, which
 * checks enabled_.
 */
#include "skin/kv_bitmap_button.h"

#include <QEnterEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QRegion>
#include <utility>

#include "skin/kv_paint_utils.h"
#include "ui/canvas.h"

namespace vkx::skin {

namespace {

// Shared by every bitmap button: the length of a ShowPressed flash.
int g_press_duration = 50;

constexpr ui::TColor kDisabledCaptionColor = 0x9B9B9B;

} // namespace

TKvBitmapButton::TKvBitmapButton(QWidget* parent, ui::TTimerFactory timers)
    : QWidget(parent), press_timer_(timers()), repeat_timer_(timers()) {
  // Matches the initial pmNormal mode, whose face covers the whole widget; SetPaintMode keeps the
  // attribute in step afterwards.
  setAttribute(Qt::WA_OpaquePaintEvent);
  resize(15, 15);
  repeat_timer_->SetInterval(300);
  repeat_timer_->SetEnabled(false);
  repeat_timer_->SetOnTimer([this] { RepeatClick(); });
  press_timer_->SetEnabled(false);
  // The callback switches its own timer off, which makes the flash of ShowPressed end once instead
  // of recurring.
  press_timer_->SetOnTimer([this] {
    press_timer_->SetEnabled(false);
    pressed_ = false;
    update();
  });
}

TKvBitmapButton::~TKvBitmapButton() {
  // Both callbacks capture this, so the timers are stopped before the members they use are
  // destroyed.
  repeat_timer_->SetEnabled(false);
  press_timer_->SetEnabled(false);
}

int TKvBitmapButton::PressDuration() {
  return g_press_duration;
}

bool TKvBitmapButton::SetFace(FaceSlot& slot, const QImage* graphic) {
  // The button must have its final size before a whole face is set: at the default 15 by 15 a
  // picture of 16 by 15 is refused, and the slot keeps what it had.
  if (graphic == nullptr || graphic->isNull() || graphic->width() != width() ||
      graphic->height() != height()) {
    return false;
  }
  slot.image = graphic->convertToFormat(QImage::Format_RGB32);
  // Slices left from an earlier call must go, or Assembled would take them as pending and
  // overwrite the new picture.
  slot.left = slot.middle = slot.right = QImage();
  slot.set = true;
  return true;
}

bool TKvBitmapButton::SetNormalFace(const QImage* graphic) {
  if (!SetFace(normal_, graphic)) {
    return false;
  }
  UpdateShape();
  return true;
}
bool TKvBitmapButton::SetPressedFace(const QImage* graphic) {
  return SetFace(pressed_face_, graphic);
}
bool TKvBitmapButton::SetHoverFace(const QImage* graphic) {
  return SetFace(hover_, graphic);
}
bool TKvBitmapButton::SetDisabledFace(const QImage* graphic) {
  return SetFace(disabled_, graphic);
}

bool TKvBitmapButton::SetFaceSlices(FaceSlot& slot, const QImage* left, const QImage* middle,
                                    const QImage* right) {
  if (left == nullptr || middle == nullptr || right == nullptr || left->isNull() ||
      middle->isNull() || right->isNull()) {
    return false;
  }
  // Copies of QImage share the pixels: nothing is drawn until the face is wanted.
  slot.image = QImage();
  slot.left = *left;
  slot.middle = *middle;
  slot.right = *right;
  // The size is recorded now because assembly may happen much later; a resize in between does not
  // alter this face.
  slot.size = size();
  slot.set = true;
  return true;
}

const QImage& TKvBitmapButton::Assembled(FaceSlot& slot) {
  // A middle slice that is not null marks a face still to be assembled. An unset slot yields its
  // null image, so callers need the set flag to tell.
  if (!slot.set || slot.middle.isNull()) {
    return slot.image;
  }
  const int w = slot.size.width();
  const int h = slot.size.height();
  const QImage& left = slot.left;
  const QImage& right = slot.right;
  const QImage& middle = slot.middle;
  QImage face(w, h, QImage::Format_RGB32);
  face.fill(Qt::black);
  {
    // The block ends the canvas before the image it draws on is moved away. For a face 100 wide
    // with a left slice of 10 and a right slice of 12, the right one lands at 88 to 100 and the
    // middle fills 10 to 88.
    ui::TCanvas canvas(&face);
    canvas.CopyRect(ui::Rect(0, 0, left.width(), h), left,
                    ui::Rect(0, 0, left.width(), left.height()));
    canvas.CopyRect(ui::Rect(w - right.width(), 0, w, h), right,
                    ui::Rect(0, 0, right.width(), right.height()));
    canvas.CopyRect(ui::Rect(left.width(), 0, w - right.width(), h), middle,
                    ui::Rect(0, 0, middle.width(), middle.height()));
  }
  slot.image = std::move(face);
  slot.left = slot.middle = slot.right = QImage();
  return slot.image;
}

bool TKvBitmapButton::SetNormalFaceSlices(const QImage* l, const QImage* m, const QImage* r) {
  if (!SetFaceSlices(normal_, l, m, r)) {
    return false;
  }
  Assembled(normal_);
  UpdateShape();
  update();
  return true;
}
bool TKvBitmapButton::SetPressedFaceSlices(const QImage* l, const QImage* m, const QImage* r) {
  return SetFaceSlices(pressed_face_, l, m, r);
}
bool TKvBitmapButton::SetHoverFaceSlices(const QImage* l, const QImage* m, const QImage* r) {
  return SetFaceSlices(hover_, l, m, r);
}
bool TKvBitmapButton::SetDisabledFaceSlices(const QImage* l, const QImage* m, const QImage* r) {
  if (!SetFaceSlices(disabled_, l, m, r)) {
    return false;
  }
  UpdateShape();
  return true;
}

void TKvBitmapButton::ShowPressed(int duration) {
  // A duration other than 0 replaces the shared value: after ShowPressed(200) on one button,
  // ShowPressed(0) on another lasts 200 ms too.
  if (duration != 0) {
    g_press_duration = duration;
  }
  press_timer_->SetInterval(g_press_duration);
  press_timer_->SetEnabled(true);
  pressed_ = true;
  update();
}

void TKvBitmapButton::SetAutoRepeat(bool value) {
  auto_repeat_ = value;
  AutoRepeatCheck();
}

// This is the button's own flag, not QWidget's enabled state. The widget goes on receiving mouse
// events, and Click and ChooseFace do the filtering.
void TKvBitmapButton::SetEnabled(bool value) {
  if (value != enabled_) {
    enabled_ = value;
    update();
  }
}

void TKvBitmapButton::SetPaintMode(TPaintMode mode) {
  if (mode == paint_mode_) {
    return;
  }
  // The mask goes while the old mode is still known. The new mode must be stored before ApplyShape
  // runs, since that does nothing unless paint_mode_ is pmCrop.
  if (paint_mode_ == pmCrop && shape_applied_) {
    RemoveShape();
  }
  paint_mode_ = mode;
  // Only a plain face covers the whole button; through the others the parent shows.
  setAttribute(Qt::WA_OpaquePaintEvent, paint_mode_ == pmNormal);
  if (paint_mode_ == pmCrop) {
    ApplyShape();
  }
  update();
}

void TKvBitmapButton::SetPressed(bool value) {
  if (value != pressed_) {
    pressed_ = value;
    update();
  }
}

void TKvBitmapButton::SetCaption(const QString& caption) {
  if (caption != caption_) {
    caption_ = caption;
    update();
  }
}

void TKvBitmapButton::SetFont(const ui::TFont& font) {
  font_ = font;
  update();
}

// RemoveShape and ApplyShape each take paint_lock_ themselves. std::mutex is not recursive, so
// neither may be called with it held.
void TKvBitmapButton::UpdateShape() {
  if (shape_applied_) {
    RemoveShape();
  }
  ApplyShape();
}

void TKvBitmapButton::ApplyShape() {
  if (paint_mode_ != pmCrop || shape_applied_ || !normal_.set) {
    return;
  }
  std::lock_guard<std::mutex> lock(paint_lock_);
  const QImage& face = FaceImage(Face::Normal);
  // The alpha byte is masked off here and in the scan below, so only the colour decides what is
  // cut.
  const QRgb key = face.pixel(0, 0) & 0x00FFFFFF;
  // The face rectangle without every pixel of the corner colour, built from runs per row.
  QRegion region(0, 0, face.width(), face.height());
  for (int y = 0; y < face.height(); ++y) {
    // Reading the row as QRgb relies on the 32-bit format that both SetFace and Assembled give a
    // face.
    const auto* line = reinterpret_cast<const QRgb*>(face.constScanLine(y));
    int x = 0;
    while (x < face.width()) {
      if ((line[x] & 0x00FFFFFF) != key) {
        ++x;
        continue;
      }
      // In a row 10 wide with the key colour at 0 to 2 and 8 to 9, two runs are subtracted, of 3
      // and 2 pixels, and 3 to 7 remain. Subtracting runs rather than single pixels keeps the
      // number of region operations low.
      const int start = x;
      while (x < face.width() && (line[x] & 0x00FFFFFF) == key) {
        ++x;
      }
      region -= QRegion(start, y, x - start, 1);
    }
  }
  setMask(region);
  shape_applied_ = true;
}

void TKvBitmapButton::RemoveShape() {
  if (!normal_.set) {
    return;
  }
  std::lock_guard<std::mutex> lock(paint_lock_);
  clearMask();
  shape_applied_ = false;
}

// Pressed wins over hover, and hover over normal. Holding the mouse button with the pointer
// outside shows the normal face. A pressed button without a pressed face also falls back to
// normal, not to hover, and a disabled one without a disabled face does the same.
TKvBitmapButton::Face TKvBitmapButton::ChooseFace(bool* faceSet) const {
  const bool d = mouse_down_, o = mouse_over_, p = pressed_, e = enabled_;
  Face face;
  if (((d && o) || p) && e && pressed_face_.set) {
    face = Face::Pressed;
  } else if (!((d && o) || p) && o && !d && e && hover_.set) {
    face = Face::Hover;
  } else if (e) {
    face = Face::Normal;
  } else {
    face = disabled_.set ? Face::Disabled : Face::Normal;
  }
  if (faceSet != nullptr) {
    // The order must match the Face enumeration, whose value is the index.
    const FaceSlot* table[] = {&normal_, &hover_, &pressed_face_, &disabled_};
    *faceSet = table[static_cast<int>(face)]->set;
  }
  return face;
}

// Although const, this may assemble a face in its mutable slot. The reference points into that
// slot, so a later setter for the same face changes what it refers to.
const QImage& TKvBitmapButton::FaceImage(Face face) const {
  switch (face) {
  case Face::Pressed:
    return Assembled(pressed_face_);
  case Face::Hover:
    return Assembled(hover_);
  case Face::Disabled:
    return Assembled(disabled_);
  case Face::Normal:
    break;
  }
  return Assembled(normal_);
}

void TKvBitmapButton::Paint() {
  std::unique_lock<std::mutex> lock(paint_lock_, std::try_to_lock);
  if (!lock.owns_lock()) {
    // A shape change is under way: paint once it is done.
    update();
    return;
  }
  ui::TCanvas canvas(this);
  const ui::TRect r = ui::Rect(0, 0, width(), height());
  const Face face = ChooseFace(&current_face_set_);
  // ChooseFace returns the other faces only when they are set, so the red fill appears only while
  // the normal face is missing.
  if (!current_face_set_) {
    canvas.SetBrushColor(ui::clRed);
    canvas.FillRect(r);
  } else if (paint_mode_ == pmNormal) {
    canvas.CopyRect(r, FaceImage(face), r);
  } else {
    // A shaped button leaves out the pixels its shape cuts away (the normal face's corner
    // colour) as well: where window shapes do not apply, its corners still show what lies
    // under them rather than the key colour.
    const QImage& image = FaceImage(face);
    // Crop mode keys every face by the normal face's corner, the colour the mask was cut with;
    // transparent mode uses the corner of the face being drawn.
    const QImage& keyFace = paint_mode_ == pmCrop && normal_.set ? FaceImage(Face::Normal) : image;
    canvas.DrawTransparent(0, 0, image, ui::FromQRgb(keyFace.pixel(0, 0)));
  }
  if (!caption_.isEmpty()) {
    canvas.SetFont(font_.ToQFont(), enabled_ ? font_.Color : kDisabledCaptionColor);
    const QSize extent = canvas.TextExtent(caption_);
    // Each half is truncated on its own: a width of 75 and a text 40 wide give 37 - 20 = 17. The
    // pressed look moves the caption to 18.
    int x = width() / 2 - extent.width() / 2;
    int y = height() / 2 - extent.height() / 2;
    if (((mouse_down_ && mouse_over_) || pressed_) && enabled_) {
      ++x;
      ++y;
    }
    canvas.TextOut(x, y, caption_);
  }
  // The rectangle is inset by 3 on each side, so a side of 6 or less would leave it empty.
  if (hasFocus() && width() > 6 && height() > 6) {
    DrawFocusRect(canvas, ui::Rect(3, 3, width() - 3, height() - 3),
                  enabled_ ? font_.Color : kDisabledCaptionColor);
  }
}

void TKvBitmapButton::paintEvent(QPaintEvent*) {
  Paint();
}

void TKvBitmapButton::Fire(const TOnMouseEvent& handler, QMouseEvent* event) {
  if (!handler) {
    return;
  }
  TMouseMessage message;
  // Enter and leave pass no event, and their handlers get position 0, 0 and NoButton. The message
  // is local, so what a handler writes into it is dropped.
  if (event != nullptr) {
    message.X = event->position().toPoint().x();
    message.Y = event->position().toPoint().y();
    message.Button = event->button();
  }
  handler(message);
}

void TKvBitmapButton::enterEvent(QEnterEvent* event) {
  QWidget::enterEvent(event);
  // A repeated enter without a leave in between must not fire OnMouseEnter again.
  if (mouse_over_) {
    return;
  }
  mouse_over_ = true;
  update();
  Fire(OnMouseEnter, nullptr);
  AutoRepeatCheck();
}

void TKvBitmapButton::leaveEvent(QEvent* event) {
  QWidget::leaveEvent(event);
  mouse_over_ = false;
  update();
  Fire(OnMouseLeave, nullptr);
  AutoRepeatCheck();
}

void TKvBitmapButton::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) {
    mouse_down_ = true;
    update();
    Fire(OnMouseDown, event);
    AutoRepeatCheck();
  } else if (event->button() == Qt::RightButton) {
    mouse_down_ = true;
    update();
    Fire(OnRMouseDown, event);
  }
}

void TKvBitmapButton::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) {
    // The flag is cleared and the repeat timer stopped before Click, so the OnClick handler finds
    // the button released. This click comes on top of those the repeat timer has fired.
    mouse_down_ = false;
    update();
    Fire(OnMouseUp, event);
    AutoRepeatCheck();
    if (rect().contains(event->position().toPoint())) {
      Click();
    }
  } else if (event->button() == Qt::RightButton) {
    mouse_down_ = false;
    update();
    Fire(OnRMouseUp, event);
  }
}

void TKvBitmapButton::mouseDoubleClickEvent(QMouseEvent* event) {
  // A double click is a press as well.
  mousePressEvent(event);
  if (event->button() == Qt::LeftButton && OnDblClick) {
    OnDblClick();
  }
}

void TKvBitmapButton::keyPressEvent(QKeyEvent* event) {
  // Without a tab stop, Space goes to the base class and so can reach the parent. With one,
  // pressed_ shows the pressed face with no mouse involved.
  if (event->key() == Qt::Key_Space && event->modifiers() == Qt::NoModifier && TabStop()) {
    if (!event->isAutoRepeat()) {
      space_down_ = true;
      pressed_ = true;
      update();
    }
    return;
  }
  QWidget::keyPressEvent(event);
}

void TKvBitmapButton::keyReleaseEvent(QKeyEvent* event) {
  // Only space_down_ is tested, not the modifiers, so a Space pressed plain and released with
  // Shift held still clicks.
  if (event->key() == Qt::Key_Space && space_down_) {
    if (!event->isAutoRepeat()) {
      space_down_ = false;
      pressed_ = false;
      update();
      Click();
    }
    return;
  }
  QWidget::keyReleaseEvent(event);
}

void TKvBitmapButton::focusInEvent(QFocusEvent* event) {
  QWidget::focusInEvent(event);
  update();
}

void TKvBitmapButton::focusOutEvent(QFocusEvent* event) {
  QWidget::focusOutEvent(event);
  // Space let go elsewhere clicks nothing.
  if (std::exchange(space_down_, false)) {
    // Cleared only when Space set it; a pressed state from SetPressed or ShowPressed outlasts the
    // loss of focus.
    pressed_ = false;
  }
  update();
}

void TKvBitmapButton::AutoRepeatCheck() {
  // All three conditions must hold, so this has to be called again after a change that should
  // start or stop the repeating.
  repeat_timer_->SetEnabled(auto_repeat_ && mouse_over_ && mouse_down_);
}

void TKvBitmapButton::RepeatClick() {
  Click();
}

void TKvBitmapButton::Click() {
  // The repeat timer is not stopped by SetEnabled(false); this test is what silences its clicks.
  if (enabled_ && OnClick) {
    OnClick();
  }
}

} // namespace vkx::skin
