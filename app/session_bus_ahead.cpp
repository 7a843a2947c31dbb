#include "session_bus_ahead.h"

#include "quiet_thread.h"

#include <QDBusConnection>
#include <QString>

namespace vkx::app {

TSessionBusAhead::TSessionBusAhead() {
  // Qt's D-Bus thread is made here, on the window's thread, before the core starts loading:
  // glibc makes a new thread only between two library loads, so a thread made during the load
  // would wait for all of it. Looking up a connection by a name that none has makes that thread
  // and connects nothing.
  QDBusConnection(QStringLiteral("vkx-none"));
  // Without a thread, the first user of the bus connects it.
  thread_ = StartQuietThread("vkx-busahead", [] { QDBusConnection::sessionBus(); });
}

TSessionBusAhead::~TSessionBusAhead() {
  if (thread_.joinable()) {
    thread_.join();
  }
}

} // namespace vkx::app
