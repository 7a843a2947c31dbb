/*
 * Steps a slider from the keyboard and the wheel: an arrow key's press is only accepted, and its
 * release calls StepBy, while whole wheel notches call it once each.
 */
#include "skin/kv_slider_input.h"

#include <QFocusEvent>
#include <QKeyEvent>
#include <QWheelEvent>

namespace vkx::skin {

void TKvSliderInput::keyPressEvent(QKeyEvent* event) {
  if (ArrowKeyStep(event->key()) != 0) {
    event->accept();
    return;
  }
  TKvTransparentControl::keyPressEvent(event);
}

void TKvSliderInput::keyReleaseEvent(QKeyEvent* event) {
  // Holding a key down also yields repeated releases; swallowing them here leaves one step for the
  // final one.
  if (event->isAutoRepeat()) {
    event->accept();
    return;
  }
  const int step = ArrowKeyStep(event->key());
  if (step == 0) {
    TKvTransparentControl::keyReleaseEvent(event);
    return;
  }
  StepBy(step);
  event->accept();
}

void TKvSliderInput::wheelEvent(QWheelEvent* event) {
  // One step per notch, as the arrow keys step: up or away from the user is + 1.
  const int notches = TakeWheelNotches(wheel_rest_, event->angleDelta().y());
  const int step = notches > 0 ? 1 : -1;
  // A delta of -240 with no rest gives -2 notches, so step is -1 and the loop runs twice.
  for (int i = 0; i < notches * step; ++i) {
    StepBy(step);
  }
  event->accept();
}

void TKvSliderInput::focusInEvent(QFocusEvent* event) {
  TKvTransparentControl::focusInEvent(event);
  focused_ = true;
  update();
}

void TKvSliderInput::focusOutEvent(QFocusEvent* event) {
  TKvTransparentControl::focusOutEvent(event);
  focused_ = false;
  update();
}

} // namespace vkx::skin
