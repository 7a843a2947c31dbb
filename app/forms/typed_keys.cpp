#include "forms/typed_keys.h"

#include <QCoreApplication>
#include <QWidget>

namespace vkx::app {

TTypedKeys::TTypedKeys(std::function<bool(const QWidget*)> ours) : ours_(std::move(ours)) {
  if (auto* program = dynamic_cast<ui::TApplication*>(QCoreApplication::instance())) {
    program->WatchKeyPresses(this);
  }
}

TTypedKeys::~TTypedKeys() {
  if (auto* program = dynamic_cast<ui::TApplication*>(QCoreApplication::instance())) {
    program->UnwatchKeyPresses(this);
  }
}

void TTypedKeys::KeyPressed(QWidget& receiver, const QKeyEvent& press) {
  if (ours_ && ours_(receiver.window())) {
    Press(press);
  }
}

quint64 TTypedKeys::KeyOf(const QKeyEvent& event) {
  if (event.nativeScanCode() != 0) {
    return (quint64{1} << 32) | event.nativeScanCode();
  }
  return static_cast<quint32>(event.key());
}

void TTypedKeys::Press(const QKeyEvent& press) {
  if (press.isAutoRepeat()) {
    return;
  }
  pressed_[KeyOf(press)] = press.text();
}

QString TTypedKeys::Release(const QKeyEvent& release, bool* seen) {
  const auto it = pressed_.find(KeyOf(release));
  if (it == pressed_.end()) {
    if (seen) {
      *seen = false;
    }
    return release.text();
  }
  QString text = it->second;
  pressed_.erase(it);
  if (seen) {
    *seen = true;
  }
  return text;
}

} // namespace vkx::app
