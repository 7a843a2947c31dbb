// HidBackend: how the handset manager reaches raw HID devices: finding them, following their
// arrival and removal, reading a device's report descriptor, writing output reports and reading
// input reports. The system's version goes through udev and hidraw; tests give a fake.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vkx::handset {

// One opened device. Calls may come from different threads, never two at once of one kind.
class HidDeviceIo {
public:
  virtual ~HidDeviceIo() = default;
  // The device's report descriptor; nothing when it cannot be read.
  virtual std::optional<std::vector<std::uint8_t>> ReadDescriptor() = 0;
  // One output report, its report id first (0 for a device without numbered reports); true when
  // the device took it.
  virtual bool WriteReport(const std::vector<std::uint8_t>& report) = 0;
  // Waits up to `timeoutMs` for one input report and copies at most `size` bytes of it, the
  // report id first when the device numbers its reports. Answers the bytes copied, 0 when no
  // report came, -1 when the device is gone.
  virtual int ReadReport(std::uint8_t* buffer, std::size_t size, int timeoutMs) = 0;
};

struct HidHotplugEvent {
  enum class Kind { Added, Removed };
  Kind What = Kind::Added;
  std::string Path;
};

class HidBackend {
public:
  virtual ~HidBackend() = default;
  // The device paths present now.
  virtual std::vector<std::string> Enumerate() = 0;
  // Opens a device for reading and writing; nothing when it does not open.
  virtual std::unique_ptr<HidDeviceIo> Open(const std::string& path) = 0;
  // Waits up to `timeoutMs` for the next arrival or removal; false when none came.
  virtual bool WaitForHotplug(int timeoutMs, HidHotplugEvent& event) = 0;
};

// The backend of the running system: udev and /dev/hidrawN.
std::unique_ptr<HidBackend> CreateUdevHidBackend();

} // namespace vkx::handset
