// TReadWatch: runs a handler on the GUI thread whenever a descriptor has something to read, as a
// QSocketNotifier does, without adding the descriptor to the GUI thread's own poll.
//
// Why: the GUI thread wakes twenty times a second for the program's timers, and each wake-up
// pays for every descriptor its event loop polls. The descriptors watched here are ready only on
// rare occasions (a second start's hand-over, a signal, a fax printed, a device plugged in), so
// one thread of the program ("vkx-watch") watches them all, sleeping without a time-out until
// one is ready, and hands the readiness to the GUI thread as a queued call.
//
// Rules kept here: the handler runs on the context object's thread, never after the watch is
// gone, and not again before it has returned (the descriptor is looked at again only then), so
// a handler that leaves something unread is called again, as with a level-triggered notifier.
// The watch may be destroyed from inside its own handler. The context must outlive the watch.
#pragma once

#include <QObject>
#include <functional>
#include <memory>

class QSocketNotifier;

namespace vkx::app {

class TReadWatch {
public:
  TReadWatch(int fd, QObject* context, std::function<void()> onReadable);
  ~TReadWatch();
  TReadWatch(const TReadWatch&) = delete;
  TReadWatch& operator=(const TReadWatch&) = delete;

private:
  class TWatcher;
  struct TState;
  std::shared_ptr<TWatcher> watcher_;
  std::shared_ptr<TState> state_;
  // Where the watching thread could not be had: the GUI thread's own poll, so nothing is missed.
  std::unique_ptr<QSocketNotifier> fallback_;
};

} // namespace vkx::app
