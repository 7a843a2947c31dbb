// TTerminateSignal: SIGTERM (the session's end, kill) and SIGINT (Ctrl+C) ask the running
// program to end.
//
// Rule kept here: a request is never lost, whenever it comes. The handler only notes it and
// writes to a socket pair, whose watch hands it to the GUI thread as a queued call (the idle GUI
// thread does not poll the pair itself); OnRequest then runs from whatever loop runs (a
// modal dialog's among them), and start-up asks Requested() between its phases, so a signal
// that comes before the message loop, or while a start-up dialog waits, ends the program as
// soon as start-up can stop safely. One instance per process.
#pragma once

#include <QObject>
#include <functional>
#include <memory>

namespace vkx::app {

class TReadWatch;

class TTerminateSignal : public QObject {
  Q_OBJECT
public:
  // Installs the handlers of SIGTERM and SIGINT; the destructor gives them back their defaults.
  explicit TTerminateSignal(QObject* parent = nullptr);
  ~TTerminateSignal() override;
  TTerminateSignal(const TTerminateSignal&) = delete;
  TTerminateSignal& operator=(const TTerminateSignal&) = delete;

  // True from the moment a signal arrived, before any event is processed.
  static bool Requested();

  // Called once, on the GUI thread, from the first event loop that runs after the signal.
  std::function<void()> OnRequest;

private:
  void Deliver();

  std::unique_ptr<TReadWatch> wake_;
  bool delivered_ = false;
};

} // namespace vkx::app
