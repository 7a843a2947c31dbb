// TApplication: the program's QApplication. Exceptions never cross the event loop: notify()
// catches whatever an event handler throws and hands it to the installed handler (the program
// logs it and tells the user), then the loop goes on.
#pragma once

#include <QApplication>

#include "ui/modal_alert.h"
#include <exception>
#include <functional>

namespace vkx::ui {

// Set (true) on a window whose lists and text boxes show the keyboard focus with a frame in the
// highlight colour.
inline constexpr char kFocusFramesProperty[] = "vkxFocusFrames";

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

private:
  ExceptionHandler handler_;
  TModalAlert modal_alert_;
};

} // namespace vkx::ui
