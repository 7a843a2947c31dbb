/*
 * Passes QTimer timeouts to the handler set at that moment.
 */
#include "ui/timer.h"

namespace vkx::ui {

TQtTimer::TQtTimer() {
  QObject::connect(&timer_, &QTimer::timeout, [this] { Fire(); });
}

void TQtTimer::SetEnabled(bool enabled) {
  if (enabled) {
    // Enabling a running timer restarts its interval from zero.
    timer_.start();
  } else {
    timer_.stop();
  }
}

TTimerFactory DefaultTimerFactory() {
  return [] { return std::make_unique<TQtTimer>(); };
}

} // namespace vkx::ui
