// TKvClickTracker: the left-button click and double-click of the passive painted controls (image,
// panel). A click counts only when the button went down on the control and comes up inside it.
#pragma once

#include <QMouseEvent>
#include <QRect>

#include "skin/kv_bitmap_button.h"

namespace vkx::skin {

class TKvClickTracker {
public:
  void Press(const QMouseEvent& event) { pressed_ = event.button() == Qt::LeftButton; }

  void Release(const QMouseEvent& event, const QRect& area, const TNotifyEvent& on_click) {
    const bool click =
        pressed_ && event.button() == Qt::LeftButton && area.contains(event.position().toPoint());
    pressed_ = false;
    if (click && on_click) {
      on_click();
    }
  }

  static void DoubleClick(const QMouseEvent& event, const TNotifyEvent& on_dbl_click) {
    if (event.button() == Qt::LeftButton && on_dbl_click) {
      on_dbl_click();
    }
  }

private:
  bool pressed_ = false;
};

} // namespace vkx::skin
