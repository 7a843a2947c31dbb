// TTypedKeys: the text each key produced when it went down, for windows that act on key releases.
// A release is translated with the modifiers held at that moment, and typists (and input tools)
// often let Shift go before the key it shifted: "*" would come back as "8". The press had the
// right state, so its text is kept until the same key comes up. Presses are noted before any
// control sees them (a drop-down list takes typed keys for its search), and never taken.
#pragma once

#include <QKeyEvent>
#include <QString>

#include "ui/application.h"
#include <functional>
#include <map>

class QWidget;

namespace vkx::app {

class TTypedKeys final : private ui::TKeyPressWatch {
public:
  // Notes the presses of the application's windows for which `ours` answers true.
  explicit TTypedKeys(std::function<bool(const QWidget* window)> ours);
  ~TTypedKeys();
  TTypedKeys(const TTypedKeys&) = delete;
  TTypedKeys& operator=(const TTypedKeys&) = delete;

  // Notes a press (auto-repeated presses add nothing).
  void Press(const QKeyEvent& press);
  // The release's key as typed: the text of its press, or the release's own text when the press
  // went to another window. `seen` tells which of the two it was.
  QString Release(const QKeyEvent& release, bool* seen = nullptr);

private:
  void KeyPressed(QWidget& receiver, const QKeyEvent& press) override;
  // The physical key where the platform names it (the same on press and release, whatever the
  // modifiers), else the key code.
  static quint64 KeyOf(const QKeyEvent& event);
  std::function<bool(const QWidget*)> ours_;
  std::map<quint64, QString> pressed_;
};

} // namespace vkx::app
