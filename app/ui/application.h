// TApplication: the program's QApplication. Exceptions never cross the event loop: notify()
// catches whatever an event handler throws and hands it to the installed handler (the program
// logs it and tells the user), then the loop goes on.
#pragma once

#include <QApplication>

#include "ui/modal_alert.h"
#include <exception>
#include <functional>
#include <vector>

class QKeyEvent;

namespace vkx::ui {

// Set (true) on a window whose lists and text boxes show the keyboard focus with a frame in the
// highlight colour.
inline constexpr char kFocusFramesProperty[] = "vkxFocusFrames";

// Sees every key press that reaches a control of the program, before the control does; it cannot
// take the press.
class TKeyPressWatch {
public:
  virtual void KeyPressed(QWidget& receiver, const QKeyEvent& press) = 0;

protected:
  ~TKeyPressWatch() = default;
};

class TApplication : public QApplication {
public:
  // Class name and message of an exception that reached the event loop.
  using ExceptionHandler = std::function<void(const QString& type, const QString& message)>;

  TApplication(int& argc, char** argv);

  bool notify(QObject* receiver, QEvent* event) override;
  void SetExceptionHandler(ExceptionHandler handler) { handler_ = std::move(handler); }

  // Runs `fn`, turning an escaping exception into a call of the handler; for timer and
  // socket callbacks that run outside notify().
  static void Guard(const std::function<void()>& fn);
  static void Report(const std::exception_ptr& error);

  // Key presses go to `watch` until it is taken back. Unlike an application event filter, which
  // every event of the program passes through (the idle timers' too, twenty times a second),
  // this costs the other events one comparison.
  void WatchKeyPresses(TKeyPressWatch* watch);
  void UnwatchKeyPresses(TKeyPressWatch* watch);

private:
  ExceptionHandler handler_;
  std::vector<TKeyPressWatch*> key_watches_;
  TModalAlert modal_alert_;
};

} // namespace vkx::ui
