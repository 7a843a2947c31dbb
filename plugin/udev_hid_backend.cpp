// The system's HID backend: hidraw devices found and followed through libudev, opened as
// /dev/hidrawN, their descriptors read with HIDIOCGRDESC.
#include "hid_backend.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <libudev.h>
#include <linux/hidraw.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace vkx::handset {

namespace {

class HidrawIo : public HidDeviceIo {
public:
  explicit HidrawIo(int fd) : fd_(fd) {}
  ~HidrawIo() override { close(fd_); }
  // The object owns the descriptor and closes it once; a copy would close the same number again,
  // by then perhaps another file's.
  HidrawIo(const HidrawIo&) = delete;
  HidrawIo& operator=(const HidrawIo&) = delete;

  std::optional<std::vector<std::uint8_t>> ReadDescriptor() override {
    int size = 0;
    // The size is bounded before use because descriptor.value holds HID_MAX_DESCRIPTOR_SIZE bytes
    // and the copy below takes `size` of them.
    if (ioctl(fd_, HIDIOCGRDESCSIZE, &size) < 0 || size <= 0 || size > HID_MAX_DESCRIPTOR_SIZE) {
      return std::nullopt;
    }
    hidraw_report_descriptor descriptor{};
    // HIDIOCGRDESC reads this field to know how many bytes to fill in, so it must be set before
    // the call.
    descriptor.size = static_cast<std::uint32_t>(size);
    if (ioctl(fd_, HIDIOCGRDESC, &descriptor) < 0) {
      return std::nullopt;
    }
    return std::vector<std::uint8_t>(descriptor.value, descriptor.value + size);
  }

  bool WriteReport(const std::vector<std::uint8_t>& report) override {
    for (;;) {
      const ssize_t n = write(fd_, report.data(), report.size());
      if (n >= 0) {
        // One write carries one report, so a short count is a failure and the rest is not sent on:
        // 3 bytes taken of 8 answers false.
        return static_cast<std::size_t>(n) == report.size();
      }
      if (errno == EINTR) {
        continue;
      }
      if (errno == EAGAIN) {
        // The descriptor is non-blocking, so a full queue shows as EAGAIN; each retry waits up to
        // a second for room, and a wait that times out or fails gives up.
        pollfd p{fd_, POLLOUT, 0};
        if (poll(&p, 1, 1000) > 0) {
          continue;
        }
      }
      return false;
    }
  }

  // Answers the bytes read, 0 when nothing came in time or a signal interrupted, and -1 when the
  // device can no longer be read. Error bits are tested before reading, so a hang-up wins over
  // input still queued.
  int ReadReport(std::uint8_t* buffer, std::size_t size, int timeoutMs) override {
    pollfd p{fd_, POLLIN, 0};
    const int ready = poll(&p, 1, timeoutMs);
    if (ready == 0 || (ready < 0 && errno == EINTR)) {
      return 0;
    }
    if (ready < 0 || (p.revents & (POLLERR | POLLHUP | POLLNVAL))) {
      return -1;
    }
    const ssize_t n = read(fd_, buffer, size);
    if (n < 0) {
      return (errno == EAGAIN || errno == EINTR) ? 0 : -1;
    }
    return static_cast<int>(n);
  }

private:
  int fd_;
};

class UdevHidBackend : public HidBackend {
public:
  UdevHidBackend() : udev_(udev_new()) {
    if (!udev_) {
      return;
    }
    // The "udev" source delivers events after the udev daemon has run its rules, when the node and
    // its permissions are set. Receiving starts here, so a device plugged in after construction is
    // queued even before the first wait.
    monitor_ = udev_monitor_new_from_netlink(udev_, "udev");
    if (monitor_ &&
        (udev_monitor_filter_add_match_subsystem_devtype(monitor_, "hidraw", nullptr) < 0 ||
         udev_monitor_enable_receiving(monitor_) < 0)) {
      // Without a working monitor only hotplug is lost: Enumerate and Open do not use it.
      udev_monitor_unref(monitor_);
      monitor_ = nullptr;
    }
  }
  ~UdevHidBackend() override {
    if (monitor_) {
      udev_monitor_unref(monitor_);
    }
    if (udev_) {
      udev_unref(udev_);
    }
  }
  UdevHidBackend(const UdevHidBackend&) = delete;
  UdevHidBackend& operator=(const UdevHidBackend&) = delete;

  std::vector<std::string> Enumerate() override {
    std::vector<std::string> paths;
    if (!udev_) {
      return paths;
    }
    udev_enumerate* e = udev_enumerate_new(udev_);
    if (!e) {
      return paths;
    }
    udev_enumerate_add_match_subsystem(e, "hidraw");
    udev_enumerate_scan_devices(e);
    udev_list_entry* entry = nullptr;
    udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(e)) {
      // The entry's name is a sysfs path, not a /dev node. A device that left since the scan gives
      // null and is skipped.
      udev_device* d = udev_device_new_from_syspath(udev_, udev_list_entry_get_name(entry));
      if (!d) {
        continue;
      }
      if (const char* node = udev_device_get_devnode(d)) {
        // The node string belongs to the udev device, so it is copied into the list before the
        // unref.
        paths.emplace_back(node);
      }
      udev_device_unref(d);
    }
    udev_enumerate_unref(e);
    return paths;
  }

  std::unique_ptr<HidDeviceIo> Open(const std::string& path) override {
    // HidrawIo relies on O_NONBLOCK: its waits are bounded by poll, and read and write must return
    // EAGAIN rather than block.
    const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
      return nullptr;
    }
    return std::make_unique<HidrawIo>(fd);
  }

  // False means no add or remove to report, not that the whole timeout passed: another action,
  // such as "change", also ends the wait early. `event` is written only when the answer is true.
  bool WaitForHotplug(int timeoutMs, HidHotplugEvent& event) override {
    if (!monitor_) {
      // No udev events here (a container without udev): nothing arrives, nothing leaves.
      usleep(static_cast<useconds_t>(timeoutMs) * 1000);
      return false;
    }
    pollfd p{udev_monitor_get_fd(monitor_), POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) {
      return false;
    }
    udev_device* d = udev_monitor_receive_device(monitor_);
    if (!d) {
      return false;
    }
    bool known = false;
    const char* action = udev_device_get_action(d);
    const char* node = udev_device_get_devnode(d);
    if (action && node) {
      if (std::strcmp(action, "add") == 0) {
        event = {HidHotplugEvent::Kind::Added, node};
        known = true;
      } else if (std::strcmp(action, "remove") == 0) {
        event = {HidHotplugEvent::Kind::Removed, node};
        known = true;
      }
    }
    udev_device_unref(d);
    return known;
  }

private:
  udev* udev_ = nullptr;
  udev_monitor* monitor_ = nullptr;
};

} // namespace

// Never null: when udev is unavailable the backend still exists, lists no devices and reports no
// hotplug.
std::unique_ptr<HidBackend> CreateUdevHidBackend() {
  return std::make_unique<UdevHidBackend>();
}

} // namespace vkx::handset
