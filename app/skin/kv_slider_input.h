// The keyboard, wheel and focus handling shared by the painted sliders: the arrow keys belong to
// the slider (they do not move the focus) and step it on release, holding one down does not
// repeat; the wheel steps once per whole notch; the focus is painted.
#pragma once

#include <Qt>

#include "skin/kv_transparent_control.h"

namespace vkx::skin {

// +1 for Up and Right, -1 for Left and Down, 0 for any other key.
inline int ArrowKeyStep(int key) {
  switch (key) {
  case Qt::Key_Up:
  case Qt::Key_Right:
    return 1;
  case Qt::Key_Left:
  case Qt::Key_Down:
    return -1;
  default:
    return 0;
  }
}

// Adds a wheel delta to the carried rest and takes the whole notches out of it: positive is up or
// away from the user. The part of a notch left over stays for the next turn.
inline int TakeWheelNotches(int& rest, int delta) {
  constexpr int kNotch = 120;
  rest += delta;
  const int notches = rest / kNotch;
  rest -= notches * kNotch;
  return notches;
}

// A painted slider's input: the keys and the wheel step it through StepBy, one step at a time.
class TKvSliderInput : public TKvTransparentControl {
  Q_OBJECT
public:
  explicit TKvSliderInput(QWidget* parent = nullptr) : TKvTransparentControl(parent) {}

  bool Focused() const { return focused_; }

protected:
  // Moves the slider one step up (+1) or down (-1) as the user asked, and tells its listener.
  virtual void StepBy(int step) = 0;

  void keyPressEvent(QKeyEvent* event) override;
  void keyReleaseEvent(QKeyEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;

private:
  bool focused_ = false;
  int wheel_rest_ = 0;
};

} // namespace vkx::skin
