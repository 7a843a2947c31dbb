#include "session_bus_ahead.h"

#include <QDBusConnection>
#include <QString>
#include <pthread.h>
#include <signal.h>
#include <system_error>

namespace vkx::app {

TSessionBusAhead::TSessionBusAhead() {
  // Qt's D-Bus thread is made here, on the window's thread, before the core starts loading:
  // glibc makes a new thread only between two library loads, so a thread made during the load
  // would wait for all of it. Looking up a connection by a name that none has makes that thread
  // and connects nothing.
  QDBusConnection(QStringLiteral("vkx-none"));
  // Every signal blocked while the thread is made: it starts with them blocked, and a signal for
  // the process goes to the threads that run the program.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  try {
    thread_ = std::thread([] {
      pthread_setname_np(pthread_self(), "vkx-busahead");
      QDBusConnection::sessionBus();
    });
  } catch (const std::system_error&) {
    // No thread: the first user of the bus connects it.
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

TSessionBusAhead::~TSessionBusAhead() {
  if (thread_.joinable()) {
    thread_.join();
  }
}

} // namespace vkx::app
