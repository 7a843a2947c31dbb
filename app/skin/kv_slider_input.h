// The keyboard and wheel steps shared by the painted sliders: the arrow keys belong to the slider
// (they do not move the focus) and step it on release; the wheel steps once per whole notch.
#pragma once

#include <Qt>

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

} // namespace vkx::skin
