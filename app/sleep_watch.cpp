#include "sleep_watch.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <dbus/dbus.h>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <sys/eventfd.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

namespace vkx::app {

struct TSleepWatch::TShared {
  ~TShared() {
    if (StopFd >= 0) {
      close(StopFd);
    }
  }
  std::mutex Lock;
  std::condition_variable Connected;
  // Both cleared by the watch's end, on the context's thread.
  QObject* Context = nullptr;
  std::function<void(bool)> Handler;
  bool Stopping = false;
  // Until the connection is made (connect() may be held by the kernel itself); its end is
  // told through Connected.
  bool Connecting = true;
  int StopFd = -1;
  std::string Address;
  std::thread Thread;
};

namespace {

constexpr const char* kBusName = "org.freedesktop.DBus";
constexpr const char* kBusPath = "/org/freedesktop/DBus";
constexpr const char* kLogind = "org.freedesktop.login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";
constexpr const char* kManagerPath = "/org/freedesktop/login1";
// How long the watch's end waits for a connect() still under way.
constexpr int kConnectWaitMs = 500;

DBusHandlerResult Filter(DBusConnection*, DBusMessage* message, void* data);

// One private connection, used by the watching thread only.
struct TConnection {
  explicit TConnection(DBusConnection* bus) : Bus(bus) {}
  ~TConnection() {
    if (OwnerAsked) {
      dbus_pending_call_cancel(OwnerAsked);
      dbus_pending_call_unref(OwnerAsked);
    }
    if (Filtered) {
      dbus_connection_remove_filter(Bus, Filter, this);
    }
    dbus_connection_set_watch_functions(Bus, nullptr, nullptr, nullptr, nullptr, nullptr);
    dbus_connection_close(Bus);
    dbus_connection_unref(Bus);
  }
  TConnection(const TConnection&) = delete;
  TConnection& operator=(const TConnection&) = delete;

  DBusConnection* Bus;
  std::vector<DBusWatch*> Watches;
  DBusPendingCall* OwnerAsked = nullptr;
  bool Filtered = false;
  // logind's unique name on the bus; empty while nobody owns it.
  std::string Owner;
  std::function<void(bool)> Heard;
};

dbus_bool_t AddWatch(DBusWatch* watch, void* data) {
  static_cast<TConnection*>(data)->Watches.push_back(watch);
  return TRUE;
}

void RemoveWatch(DBusWatch* watch, void* data) {
  auto& watches = static_cast<TConnection*>(data)->Watches;
  watches.erase(std::remove(watches.begin(), watches.end(), watch), watches.end());
}

void ToggleWatch(DBusWatch*, void*) {} // enabled or not is read before each poll

DBusMessage* BusCall(const char* member) {
  return dbus_message_new_method_call(kBusName, kBusPath, kBusName, member);
}

// Sends a call whose answer nobody waits for (an error only means the watch hears nothing).
bool SendBusCall(DBusConnection* bus, const char* member, const char* argument) {
  DBusMessage* call = BusCall(member);
  if (!call) {
    return false;
  }
  const bool sent = (!argument || dbus_message_append_args(call, DBUS_TYPE_STRING, &argument,
                                                           DBUS_TYPE_INVALID)) &&
                    dbus_connection_send(bus, call, nullptr);
  dbus_message_unref(call);
  return sent;
}

// Called in the order of the messages around it, so that a change of owner reported after the
// answer is not overwritten by it.
void OwnerAnswered(DBusPendingCall* pending, void* data) {
  auto* connection = static_cast<TConnection*>(data);
  DBusMessage* reply = dbus_pending_call_steal_reply(pending);
  const char* owner = nullptr;
  if (reply && dbus_message_get_type(reply) == DBUS_MESSAGE_TYPE_METHOD_RETURN &&
      dbus_message_get_args(reply, nullptr, DBUS_TYPE_STRING, &owner, DBUS_TYPE_INVALID)) {
    connection->Owner = owner;
  } else {
    connection->Owner.clear(); // no logind on this bus (yet)
  }
  if (reply) {
    dbus_message_unref(reply);
  }
}

DBusHandlerResult Filter(DBusConnection*, DBusMessage* message, void* data) {
  auto* connection = static_cast<TConnection*>(data);
  if (dbus_message_is_signal(message, kBusName, "NameOwnerChanged") &&
      dbus_message_has_sender(message, kBusName)) {
    const char* name = nullptr;
    const char* before = nullptr;
    const char* now = nullptr;
    if (dbus_message_get_args(message, nullptr, DBUS_TYPE_STRING, &name, DBUS_TYPE_STRING, &before,
                              DBUS_TYPE_STRING, &now, DBUS_TYPE_INVALID) &&
        std::strcmp(name, kLogind) == 0) {
      connection->Owner = now;
    }
  } else if (dbus_message_is_signal(message, kManager, "PrepareForSleep") &&
             dbus_message_has_path(message, kManagerPath)) {
    // Anyone on the bus may send a signal straight to this connection: only logind's counts.
    const char* sender = dbus_message_get_sender(message);
    dbus_bool_t sleeping = FALSE;
    if (!connection->Owner.empty() && sender && connection->Owner == sender &&
        dbus_message_get_args(message, nullptr, DBUS_TYPE_BOOLEAN, &sleeping, DBUS_TYPE_INVALID)) {
      connection->Heard(sleeping != FALSE);
    }
  }
  return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
}

// Asks the bus for what the watch hears: Hello first (the bus takes nothing else before it),
// then the owner changes of logind's name before its owner now, so that no change is missed.
bool Subscribe(TConnection& connection) {
  DBusConnection* bus = connection.Bus;
  const std::string owners = std::string("type='signal',sender='") + kBusName + "',interface='" +
                             kBusName + "',member='NameOwnerChanged',arg0='" + kLogind + "'";
  const std::string sleep = std::string("type='signal',sender='") + kLogind + "',interface='" +
                            kManager + "',member='PrepareForSleep',path='" + kManagerPath + "'";
  connection.Filtered = dbus_connection_add_filter(bus, Filter, &connection, nullptr);
  if (!connection.Filtered || !SendBusCall(bus, "Hello", nullptr) ||
      !SendBusCall(bus, "AddMatch", owners.c_str()) ||
      !SendBusCall(bus, "AddMatch", sleep.c_str())) {
    return false;
  }
  DBusMessage* ask = BusCall("GetNameOwner");
  const char* name = kLogind;
  // No time-out: a slow daemon is waited for, at no cost to anyone.
  const bool asked =
      ask && dbus_message_append_args(ask, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID) &&
      dbus_connection_send_with_reply(bus, ask, &connection.OwnerAsked, DBUS_TIMEOUT_INFINITE) &&
      connection.OwnerAsked &&
      dbus_pending_call_set_notify(connection.OwnerAsked, OwnerAnswered, &connection, nullptr);
  if (ask) {
    dbus_message_unref(ask);
  }
  return asked;
}

// Runs the connection until the watch ends or the bus goes.
void Serve(TConnection& connection, int stopFd) {
  std::vector<pollfd> fds;
  std::vector<DBusWatch*> polled;
  for (;;) {
    fds.assign(1, pollfd{stopFd, POLLIN, 0});
    polled.clear();
    for (DBusWatch* watch : connection.Watches) {
      if (!dbus_watch_get_enabled(watch)) {
        continue;
      }
      const unsigned flags = dbus_watch_get_flags(watch);
      const short events = static_cast<short>(((flags & DBUS_WATCH_READABLE) ? POLLIN : 0) |
                                              ((flags & DBUS_WATCH_WRITABLE) ? POLLOUT : 0));
      fds.push_back(pollfd{dbus_watch_get_unix_fd(watch), events, 0});
      polled.push_back(watch);
    }
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      return;
    }
    if (fds[0].revents != 0) {
      return;
    }
    for (std::size_t i = 0; i < polled.size(); ++i) {
      const short got = fds[i + 1].revents;
      // Handling one watch may remove another.
      if (got == 0 || std::find(connection.Watches.begin(), connection.Watches.end(), polled[i]) ==
                          connection.Watches.end()) {
        continue;
      }
      const unsigned flags =
          ((got & POLLIN) ? DBUS_WATCH_READABLE : 0) | ((got & POLLOUT) ? DBUS_WATCH_WRITABLE : 0) |
          ((got & POLLERR) ? DBUS_WATCH_ERROR : 0) | ((got & POLLHUP) ? DBUS_WATCH_HANGUP : 0);
      dbus_watch_handle(polled[i], flags);
    }
    while (dbus_connection_dispatch(connection.Bus) == DBUS_DISPATCH_DATA_REMAINS) {
    }
    if (!dbus_connection_get_is_connected(connection.Bus)) {
      return; // the daemon went: as before, the watch ends with its connection
    }
  }
}

} // namespace

QString TSleepWatch::SystemBusAddress() {
  const QByteArray address = qgetenv("DBUS_SYSTEM_BUS_ADDRESS");
  return address.isEmpty() ? QStringLiteral("unix:path=/var/run/dbus/system_bus_socket")
                           : QString::fromLocal8Bit(address);
}

namespace {

void Run(const std::shared_ptr<TSleepWatch::TShared>& shared);

} // namespace

TSleepWatch::TSleepWatch(QString address, QObject* context,
                         std::function<void(bool)> onPrepareForSleep)
    : shared_(std::make_shared<TShared>()) {
  shared_->Context = context;
  shared_->Handler = std::move(onPrepareForSleep);
  shared_->Address = (address.isEmpty() ? SystemBusAddress() : address).toStdString();
  shared_->StopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (shared_->StopFd < 0) {
    return;
  }
  try {
    shared_->Thread = std::thread([shared = shared_] { Run(shared); });
    started_ = true;
  } catch (const std::system_error&) {
    // no thread: nothing is heard, as on a machine without the bus
  }
}

TSleepWatch::~TSleepWatch() {
  std::unique_lock lock(shared_->Lock);
  shared_->Context = nullptr;
  shared_->Handler = nullptr;
  shared_->Stopping = true;
  if (!shared_->Thread.joinable()) {
    return;
  }
  // A connect() to a local socket returns at once, unless the daemon's whole queue of
  // connections is full; only then, or in a slow name look-up, is the thread left to end on
  // its own once that returns, on its own state (kept alive by its share).
  const bool connecting = !shared_->Connected.wait_for(
      lock, std::chrono::milliseconds(kConnectWaitMs), [this] { return !shared_->Connecting; });
  lock.unlock();
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = write(shared_->StopFd, &one, sizeof one);
  if (connecting) {
    shared_->Thread.detach();
  } else {
    shared_->Thread.join();
  }
}

namespace {

void Run(const std::shared_ptr<TSleepWatch::TShared>& shared) {
  pthread_setname_np(pthread_self(), "vkx-sleepwatch");
  const auto connected = [&shared] {
    std::lock_guard lock(shared->Lock);
    shared->Connecting = false;
    shared->Connected.notify_all();
    return !shared->Stopping;
  };
  bool stopping = false;
  {
    std::lock_guard lock(shared->Lock);
    stopping = shared->Stopping;
  }
  DBusConnection* bus = nullptr;
  if (!stopping) {
    DBusError error;
    dbus_error_init(&error);
    bus = dbus_connection_open_private(shared->Address.c_str(), &error);
    dbus_error_free(&error);
  }
  if (!connected() || !bus) {
    if (bus) {
      dbus_connection_close(bus);
      dbus_connection_unref(bus);
    }
    return;
  }
  dbus_connection_set_exit_on_disconnect(bus, FALSE);
  TConnection connection(bus);
  connection.Heard = [&shared](bool sleeping) {
    // Posted under the lock: the watch's end clears the context under it.
    std::lock_guard lock(shared->Lock);
    if (!shared->Context) {
      return;
    }
    QMetaObject::invokeMethod(
        shared->Context,
        [shared, sleeping] {
          std::function<void(bool)> handler;
          {
            std::lock_guard lock(shared->Lock);
            handler = shared->Handler;
          }
          if (handler) {
            handler(sleeping); // may end the watch
          }
        },
        Qt::QueuedConnection);
  };
  if (!dbus_connection_set_watch_functions(bus, AddWatch, RemoveWatch, ToggleWatch, &connection,
                                           nullptr) ||
      !Subscribe(connection)) {
    return;
  }
  Serve(connection, shared->StopFd);
}

} // namespace

} // namespace vkx::app
