// TSleepWatch: hears logind's PrepareForSleep on the system bus and hands it to the GUI thread.
//
// Why a thread of its own: connecting to a bus waits for its daemon (the authentication and the
// bus's Hello answer), for as long as libdbus lets it (25 s) when the daemon is stalled. Qt's
// bus connection blocks its caller for that wait, and holds Qt's D-Bus thread (the session
// bus's, which the automation server answers on) with it. Here one thread ("vkx-sleepwatch")
// owns a private connection of its own, makes it without blocking anyone, and sleeps in a poll
// with no time-out while nothing comes: a stalled daemon costs nothing but that thread's wait.
//
// Rules kept here: only the signal sent by the current owner of logind's name is taken (the
// bus tells the owner and its changes); the handler runs on the context's thread, never after
// the watch is gone. Destroying the watch ends the thread at once, whatever the bus is doing;
// only a connect() the kernel itself holds (the daemon's whole queue of connections full) is
// left to end on its own, touching nothing but its own state. The context must outlive the
// watch.
#pragma once

#include <QObject>
#include <QString>
#include <functional>
#include <memory>

namespace vkx::app {

class TSleepWatch {
public:
  // `address` is the system bus's (empty: DBUS_SYSTEM_BUS_ADDRESS, else the standard socket).
  // `onPrepareForSleep(sleeping)` runs on the context's thread: true before a suspend, false
  // after the resume.
  TSleepWatch(QString address, QObject* context, std::function<void(bool)> onPrepareForSleep);
  ~TSleepWatch();
  TSleepWatch(const TSleepWatch&) = delete;
  TSleepWatch& operator=(const TSleepWatch&) = delete;

  // Whether the watching thread runs (false where no thread could be had).
  bool Started() const { return started_; }

  // The bus address the watch uses when none is given.
  static QString SystemBusAddress();

  // What the watch and its thread share.
  struct TShared;

private:
  std::shared_ptr<TShared> shared_;
  bool started_ = false;
};

} // namespace vkx::app
