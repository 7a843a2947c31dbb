// HidDeviceManager: the telephony handsets present (HID devices with a top-level collection of
// the Telephony page), followed as they arrive and leave, with three kinds of output set on all
// of them at once (hook LEDs, microphone LED, ringer) and the hook switch and mute key read
// from them.
// Threads: the caller's (outputs), one hot-plug thread (arrivals and removals), one reader per
// handset, and one writer that sends the output reports, so a caller never waits on a device.
// The device list lock guards the list and every device's cached output reports; events go to
// the sink with no lock held.
#pragma once

#include "hid_backend.h"
#include "hid_report_descriptor.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vkx::handset {

inline constexpr std::uint16_t kPageLed = 0x08;
inline constexpr std::uint16_t kPageTelephony = 0x0B;
inline constexpr std::uint16_t kLedOffHook = 0x17;
inline constexpr std::uint16_t kLedMicrophone = 0x21;
inline constexpr std::uint16_t kLedOnLine = 0x2A;
inline constexpr std::uint16_t kTelephonyHookSwitch = 0x20;
inline constexpr std::uint16_t kTelephonyPhoneMute = 0x2F;
inline constexpr std::uint16_t kTelephonyRinger = 0x9E;

// An event for the plug-in's host: the event code and its first parameter.
using HidEventSink = std::function<void(std::int32_t event, std::intptr_t param1)>;

class HidDevice {
public:
  HidDevice(std::string path, std::unique_ptr<HidDeviceIo> io, HidReportDescriptor descriptor);

  const std::string& Path() const { return path_; }
  HidDeviceIo& Io() { return *io_; }
  // Sets one output usage in the cached report of its id and answers the report to send
  // (empty when nothing is to be sent). False when the device has no such output.
  bool SetOutputUsage(std::uint16_t page, std::uint16_t usage, bool on,
                      std::vector<std::uint8_t>& toSend);
  // Turns one input report into events.
  void HandleInputReport(const std::uint8_t* data, std::size_t size, const HidEventSink& sink);

  std::thread Reader;
  std::atomic<bool> StopReading{false};

private:
  const HidField* FindOutput(std::uint16_t page, std::uint16_t usage) const;
  std::string path_;
  std::unique_ptr<HidDeviceIo> io_;
  HidReportDescriptor descriptor_;
  std::map<std::uint8_t, std::vector<std::uint8_t>> output_reports_;
  // Input state kept by the reader thread only.
  bool hook_pressed_ = false, mute_pressed_ = false;
  bool off_hook_ = false, muted_ = false;
};

class HidDeviceManager {
public:
  // Starts the writer and the hot-plug thread, which first takes the devices present.
  HidDeviceManager(std::unique_ptr<HidBackend> backend, HidEventSink sink);
  // Stops the hot-plug thread, removes every device (no events), lets the writer send what was
  // queued and stops it.
  ~HidDeviceManager();
  HidDeviceManager(const HidDeviceManager&) = delete;
  HidDeviceManager& operator=(const HidDeviceManager&) = delete;

  void SetUsageOnAllDevices(std::uint16_t page, std::uint16_t usage, bool on);
  std::size_t DeviceCount() const;
  // Waits until the hot-plug thread took the devices present at start and the writer has sent
  // everything queued so far; false when that did not happen within `timeoutMs`.
  bool WaitIdle(int timeoutMs);

  // A device path arrived or left (called by the hot-plug thread).
  bool AddDevice(const std::string& path);
  bool RemoveDevice(const std::string& path, bool notify = true);

  // Output reports waiting for the writer at most; more are dropped (a stuck device must not
  // let memory grow).
  static constexpr std::size_t kMaxQueuedWrites = 256;

private:
  void HotplugLoop();
  void WriterLoop();
  void ReaderLoop(std::shared_ptr<HidDevice> device);
  void Emit(std::int32_t event, std::intptr_t param1 = 0);
  void StopReader(HidDevice& device);

  std::unique_ptr<HidBackend> backend_;
  HidEventSink sink_;

  mutable std::mutex devices_mutex_;
  std::vector<std::shared_ptr<HidDevice>> devices_;

  std::mutex write_mutex_;
  std::condition_variable write_cv_;
  struct WriteRequest {
    std::shared_ptr<HidDevice> Device;
    std::vector<std::uint8_t> Report;
  };
  std::deque<WriteRequest> writes_;
  bool writing_ = false;
  bool stop_writer_ = false;

  std::atomic<bool> stop_hotplug_{false};
  std::atomic<bool> enumerated_{false};
  std::thread hotplug_;
  std::thread writer_;
};

} // namespace vkx::handset
