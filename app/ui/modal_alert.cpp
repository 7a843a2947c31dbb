#include "ui/modal_alert.h"

#include <QApplication>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <atomic>
#include <cstdint>
#include <cstring>

namespace vkx::ui {

namespace {

std::atomic<int> g_alerts{0};

// The X11 core protocol's ButtonPress event: its code in the first byte (the top bit marks a
// sent event) and the window it happened in at byte 12.
constexpr std::uint8_t kButtonPress = 4;
constexpr std::size_t kEventWindowOffset = 12;

QWidget* TopLevelWithWindowId(std::uint32_t id) {
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    if (widget->internalWinId() != 0 && widget->internalWinId() == WId(id)) {
      return widget;
    }
  }
  return nullptr;
}

} // namespace

bool TModalAlert::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) {
  if (eventType != "xcb_generic_event_t" || message == nullptr) {
    return false;
  }
  const auto* event = static_cast<const std::uint8_t*>(message);
  if ((event[0] & 0x7F) != kButtonPress || QApplication::activeModalWidget() == nullptr) {
    return false;
  }
  std::uint32_t window = 0;
  std::memcpy(&window, event + kEventWindowOffset, sizeof window);
  if (QWidget* pressed = TopLevelWithWindowId(window)) {
    // Windows are not touched from inside the event reader: the alert runs from the loop.
    QTimer::singleShot(0, pressed, [target = QPointer<QWidget>(pressed)] { Alert(target); });
  }
  return false;
}

bool TModalAlert::Alert(QWidget* pressed) {
  QWidget* modal = QApplication::activeModalWidget();
  if (modal == nullptr || pressed == nullptr) {
    return false;
  }
  // The dialog's own windows (its drop-down lists among them) take their clicks.
  for (const QWidget* w = pressed; w != nullptr; w = w->parentWidget()) {
    if (w == modal) {
      return false;
    }
  }
  modal->raise();
  modal->activateWindow();
  QApplication::alert(modal);
  QApplication::beep();
  ++g_alerts;
  return true;
}

int TModalAlert::AlertCount() {
  return g_alerts;
}

} // namespace vkx::ui
