#include "device_change_monitor.h"

#include "read_watch.h"

#include <cstring>
#include <libudev.h>

namespace vkx::app {

TDeviceChangeMonitor::TDeviceChangeMonitor(QObject* parent, TNotice notice)
    : QObject(parent), notice_(std::move(notice)) {
  udev_ = udev_new();
  if (!udev_) {
    return;
  }
  monitor_ = udev_monitor_new_from_netlink(udev_, "udev");
  if (!monitor_ ||
      udev_monitor_filter_add_match_subsystem_devtype(monitor_, "sound", nullptr) < 0 ||
      udev_monitor_filter_add_match_subsystem_devtype(monitor_, "net", nullptr) < 0 ||
      udev_monitor_enable_receiving(monitor_) < 0) {
    if (monitor_) {
      udev_monitor_unref(monitor_);
      monitor_ = nullptr;
    }
    return;
  }
  watch_ = std::make_unique<TReadWatch>(udev_monitor_get_fd(monitor_), this, [this] { Read(); });
}

TDeviceChangeMonitor::~TDeviceChangeMonitor() {
  watch_.reset();
  if (monitor_) {
    udev_monitor_unref(monitor_);
  }
  if (udev_) {
    udev_unref(udev_);
  }
}

void TDeviceChangeMonitor::Read() {
  // Every notice waiting is taken; each reaches the callback.
  while (udev_device* device = udev_monitor_receive_device(monitor_)) {
    const char* action = udev_device_get_action(device);
    const char* path = udev_device_get_syspath(device);
    const bool arrived = action && std::strcmp(action, "add") == 0;
    const bool removed = action && std::strcmp(action, "remove") == 0;
    const QString name = QString::fromUtf8(path ? path : "");
    udev_device_unref(device);
    if (notice_) {
      notice_(arrived, removed, name);
    }
  }
}

} // namespace vkx::app
