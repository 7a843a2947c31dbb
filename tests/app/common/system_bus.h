// System buses for the program's tests: a stalled one (a socket that takes connections and never
// answers), a private working one (dbus-daemon), and a client of the bus that plays logind or a
// stranger on it. Everything lives in the test's own temporary folder and ends with the test.
#pragma once

#include "peer_process.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <QTemporaryDir>
#include <QThread>
#include <algorithm>
#include <dbus/dbus.h>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace vkxtest {

// A system bus whose daemon is stalled: a socket that takes connections and never answers.
class StalledBus {
public:
  StalledBus() {
    const QByteArray path = QFile::encodeName(folder_.filePath("system_bus_socket"));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::copy_n(path.constData(), std::min<qsizetype>(path.size(), sizeof address.sun_path - 1),
                address.sun_path);
    listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ >= 0 &&
        (bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
         listen(listener_, 8) != 0)) {
      close(listener_);
      listener_ = -1;
    }
    address_ = "unix:path=" + QString::fromLocal8Bit(path);
  }
  ~StalledBus() {
    HangUp();
    if (listener_ >= 0) {
      close(listener_);
    }
  }
  StalledBus(const StalledBus&) = delete;
  StalledBus& operator=(const StalledBus&) = delete;

  bool Listening() const { return listener_ >= 0; }
  const QString& Address() const { return address_; }
  // Takes the connections that come within `limitMs`, stopping at the first; answers how many
  // it holds.
  int Accept(int limitMs) {
    pollfd p{listener_, POLLIN, 0};
    if (accepted_.empty() && poll(&p, 1, limitMs) == 1) {
      if (const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC); fd >= 0) {
        accepted_.push_back(fd);
      }
    }
    return static_cast<int>(accepted_.size());
  }
  // Whether the client still holds the connection taken (it neither closed it nor gave up).
  bool StillHeld() const {
    if (accepted_.empty()) {
      return false;
    }
    pollfd p{accepted_.front(), POLLRDHUP, 0};
    return poll(&p, 1, 0) == 0;
  }
  // The daemon goes away: its clients see their connections end.
  void HangUp() {
    for (const int fd : std::exchange(accepted_, {})) {
      close(fd);
    }
  }

private:
  QTemporaryDir folder_;
  int listener_ = -1;
  QString address_;
  std::vector<int> accepted_;
};

// A private bus daemon that anyone on it may own any name of (logind's included).
class PrivateBus {
public:
  PrivateBus() {
    address_ = "unix:path=" + folder_.filePath("system_bus_socket");
    QFile config(folder_.filePath("bus.conf"));
    if (!config.open(QIODevice::WriteOnly)) {
      return;
    }
    config.write(("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration "
                  "1.0//EN\" \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                  "<busconfig><type>session</type><listen>" +
                  address_ +
                  "</listen><policy context=\"default\"><allow send_destination=\"*\"/>"
                  "<allow receive_sender=\"*\"/><allow own=\"*\"/></policy></busconfig>\n")
                     .toUtf8());
    config.close();
    daemon_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    daemon_.start("dbus-daemon", {"--nofork", "--config-file=" + config.fileName()});
    if (!daemon_.waitForStarted(10000)) {
      return;
    }
    QElapsedTimer timer;
    timer.start();
    while (!QFileInfo::exists(folder_.filePath("system_bus_socket")) && timer.elapsed() < 10000 &&
           daemon_.state() != QProcess::NotRunning) {
      QThread::msleep(20);
    }
  }
  bool Running() const {
    return daemon_.state() == QProcess::Running &&
           QFileInfo::exists(folder_.filePath("system_bus_socket"));
  }
  const QString& Address() const { return address_; }

private:
  QTemporaryDir folder_;
  QString address_;
  PeerProcess daemon_;
};

// A client of a bus, synchronous: plays logind (it owns logind's name) or a stranger.
class BusClient {
public:
  explicit BusClient(const QString& address) {
    DBusError error;
    dbus_error_init(&error);
    bus_ = dbus_connection_open_private(address.toLocal8Bit().constData(), &error);
    if (bus_ && !dbus_bus_register(bus_, &error)) {
      dbus_connection_close(bus_);
      dbus_connection_unref(bus_);
      bus_ = nullptr;
    }
    dbus_error_free(&error);
  }
  ~BusClient() {
    if (bus_) {
      dbus_connection_close(bus_);
      dbus_connection_unref(bus_);
    }
  }
  BusClient(const BusClient&) = delete;
  BusClient& operator=(const BusClient&) = delete;

  bool Connected() const { return bus_ != nullptr; }
  std::string UniqueName() const { return dbus_bus_get_unique_name(bus_); }

  // Takes logind's name.
  bool OwnLogindsName() {
    return dbus_bus_request_name(bus_, "org.freedesktop.login1", DBUS_NAME_FLAG_DO_NOT_QUEUE,
                                 nullptr) == DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER;
  }

  bool ReleaseLogindsName() {
    return dbus_bus_release_name(bus_, "org.freedesktop.login1", nullptr) ==
           DBUS_RELEASE_NAME_REPLY_RELEASED;
  }

  // Sends logind's PrepareForSleep, to every listener or to one connection only; answers once
  // the bus has passed it on.
  bool PrepareForSleep(bool sleeping, const char* destination = nullptr) {
    DBusMessage* signal = dbus_message_new_signal(
        "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep");
    dbus_bool_t value = sleeping ? TRUE : FALSE;
    bool sent =
        signal && dbus_message_append_args(signal, DBUS_TYPE_BOOLEAN, &value, DBUS_TYPE_INVALID);
    if (sent && destination) {
      sent = dbus_message_set_destination(signal, destination);
    }
    sent = sent && dbus_connection_send(bus_, signal, nullptr);
    if (signal) {
      dbus_message_unref(signal);
    }
    return sent && RoundTrip();
  }

  // The unique names on the bus but this client's own.
  std::vector<std::string> OtherConnections() {
    std::vector<std::string> names;
    DBusMessage* call = dbus_message_new_method_call(
        "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames");
    DBusMessage* reply =
        call ? dbus_connection_send_with_reply_and_block(bus_, call, 10000, nullptr) : nullptr;
    char** list = nullptr;
    int count = 0;
    if (reply && dbus_message_get_args(reply, nullptr, DBUS_TYPE_ARRAY, DBUS_TYPE_STRING, &list,
                                       &count, DBUS_TYPE_INVALID)) {
      for (int i = 0; i < count; ++i) {
        if (list[i][0] == ':' && list[i] != UniqueName()) {
          names.emplace_back(list[i]);
        }
      }
      dbus_free_string_array(list);
    }
    if (reply) {
      dbus_message_unref(reply);
    }
    if (call) {
      dbus_message_unref(call);
    }
    return names;
  }

private:
  // A call the bus answers after everything this client sent before it.
  bool RoundTrip() {
    DBusMessage* call = dbus_message_new_method_call(
        "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId");
    DBusMessage* reply =
        call ? dbus_connection_send_with_reply_and_block(bus_, call, 10000, nullptr) : nullptr;
    const bool answered = reply != nullptr;
    if (reply) {
      dbus_message_unref(reply);
    }
    if (call) {
      dbus_message_unref(call);
    }
    return answered;
  }

  DBusConnection* bus_ = nullptr;
};

} // namespace vkxtest
