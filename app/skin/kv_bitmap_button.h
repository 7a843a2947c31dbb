// TKvBitmapButton: the push button of the skinned forms. Draws one of four face pictures
// (normal, hover, pressed, disabled) with an optional caption centred on top; a face is given
// whole or assembled from three slices. In crop mode the button's shape is the normal face
// without the pixels of its corner colour. Repeats clicks while held, and can flash its pressed
// face from code.
#pragma once

#include <QImage>
#include <QString>
#include <QWidget>
#include <functional>
#include <memory>
#include <mutex>

#include "ui/font.h"
#include "ui/timer.h"

namespace vkx::skin {

enum TPaintMode { pmNormal = 0, pmCrop = 1, pmTransparent = 2 };

// The mouse message handed to the mouse event slots.
struct TMouseMessage {
  int X = 0;
  int Y = 0;
  Qt::MouseButton Button = Qt::NoButton;
};
using TOnMouseEvent = std::function<void(TMouseMessage&)>;
using TNotifyEvent = std::function<void()>;

class TKvBitmapButton : public QWidget {
  Q_OBJECT
public:
  enum class Face { Normal, Hover, Pressed, Disabled };

  explicit TKvBitmapButton(QWidget* parent = nullptr,
                           ui::TTimerFactory timers = ui::DefaultTimerFactory());
  ~TKvBitmapButton() override;

  // Whole faces: refused (false) when missing or not exactly the button's size.
  bool SetNormalFace(const QImage* graphic);
  bool SetPressedFace(const QImage* graphic);
  bool SetHoverFace(const QImage* graphic);
  bool SetDisabledFace(const QImage* graphic);
  // Faces from left, middle and right slices, at the button's size when given; false when any
  // slice is missing. The normal face is assembled at once (it gives the shape); the others
  // when first drawn or asked for, so a button never hovered, pressed or disabled holds only
  // its normal face (the slices share the skin's pixels).
  bool SetNormalFaceSlices(const QImage* left, const QImage* middle, const QImage* right);
  bool SetPressedFaceSlices(const QImage* left, const QImage* middle, const QImage* right);
  bool SetHoverFaceSlices(const QImage* left, const QImage* middle, const QImage* right);
  bool SetDisabledFaceSlices(const QImage* left, const QImage* middle, const QImage* right);

  // Shows the pressed face for Duration milliseconds (0: the last duration given).
  void ShowPressed(int duration);
  // The press duration shared by all bitmap buttons (initially 50 ms).
  static int PressDuration();

  // Removes the shape if in force, then applies it (only in crop mode).
  void UpdateShape();
  bool ShapeApplied() const { return shape_applied_; }

  bool AutoRepeat() const { return auto_repeat_; }
  void SetAutoRepeat(bool value);
  bool Enabled() const { return enabled_; }
  void SetEnabled(bool value);
  bool Disabled() const { return !enabled_; }
  TPaintMode PaintMode() const { return paint_mode_; }
  void SetPaintMode(TPaintMode mode);
  bool Pressed() const { return pressed_; }
  void SetPressed(bool value);
  QString Caption() const { return caption_; }
  void SetCaption(const QString& caption);
  QString Hint() const { return toolTip(); }
  void SetHint(const QString& hint) {
    if (hint != toolTip()) {
      setToolTip(hint);
    }
  }
  const ui::TFont& Font() const { return font_; }
  void SetFont(const ui::TFont& font);
  // A button of a dialog is a tab stop: Tab reaches it (a mouse press does not take the focus),
  // Space clicks it and it shows the focus. The main window's buttons are none: its keys are
  // the window's.
  bool TabStop() const { return focusPolicy() == Qt::TabFocus; }
  void SetTabStop(bool value) { setFocusPolicy(value ? Qt::TabFocus : Qt::NoFocus); }
  bool MouseDown() const { return mouse_down_; }
  bool MouseOver() const { return mouse_over_; }
  bool RepeatTimerEnabled() const { return repeat_timer_->Enabled(); }

  // The face the next paint shows, and whether that face was set.
  Face ChooseFace(bool* faceSet = nullptr) const;
  const QImage& FaceImage(Face face) const;

  // Fires OnClick when enabled.
  virtual void Click();

  TOnMouseEvent OnMouseDown, OnMouseEnter, OnMouseLeave, OnMouseUp, OnRMouseDown, OnRMouseUp;
  TNotifyEvent OnClick, OnDblClick;

protected:
  virtual void Paint();
  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void keyReleaseEvent(QKeyEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;

private:
  struct FaceSlot {
    QImage image;
    bool set = false;
    // A face given as slices and not yet assembled: the slices and the size to assemble at.
    QImage left, middle, right;
    QSize size;
  };
  // The face's picture, assembled from its slices on first use.
  static const QImage& Assembled(FaceSlot& slot);
  bool SetFace(FaceSlot& slot, const QImage* graphic);
  bool SetFaceSlices(FaceSlot& slot, const QImage* left, const QImage* middle, const QImage* right);
  void ApplyShape();
  void RemoveShape();
  void AutoRepeatCheck();
  void RepeatClick();
  void Fire(const TOnMouseEvent& handler, QMouseEvent* event);

  std::mutex paint_lock_;
  bool shape_applied_ = false;
  std::unique_ptr<ui::TTimer> press_timer_;
  std::unique_ptr<ui::TTimer> repeat_timer_;
  bool auto_repeat_ = false;
  TPaintMode paint_mode_ = pmNormal;
  bool mouse_down_ = false;
  bool mouse_over_ = false;
  bool space_down_ = false;
  bool enabled_ = true;
  bool pressed_ = false;
  // Mutable: a face is assembled when first drawn or asked for.
  mutable FaceSlot normal_, pressed_face_, disabled_, hover_;
  bool current_face_set_ = false;
  QString caption_;
  ui::TFont font_;
};

} // namespace vkx::skin
