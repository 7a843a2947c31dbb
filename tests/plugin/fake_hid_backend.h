// A HID backend for tests: devices with canned report descriptors that record every output
// report written to them and hand out input reports queued by the test; arrivals and removals
// happen when the test says so.
#pragma once

#include "hid_backend.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace vkx::handset::test {

// Simulates HID devices in memory for code that talks to a HID backend. The test plugs and unplugs
// devices in a shared world; the backend lists and opens them and hands out their hotplug events,
// and an opened I/O object works directly on the device the test holds, so written reports flow to
// the test and queued ones to the reader. The world's mutex guards the device map and the event
// queue, while a device's mutex guards its reports and its gone flag. The descriptor and its
// readable flag are read without a lock, so set them before the device can be opened.
struct FakeHidDevice {
  std::vector<std::uint8_t> Descriptor;
  bool DescriptorReadable = true;
  std::mutex Mutex;
  std::vector<std::vector<std::uint8_t>> Written;
  std::deque<std::vector<std::uint8_t>> Input;
  // Nothing sets this back to false: plugging the path again makes a new device. Once it is set,
  // writes fail and reads return -1 even if input is still queued.
  bool Gone = false;

  std::vector<std::vector<std::uint8_t>> TakeWritten() {
    std::lock_guard<std::mutex> lock(Mutex);
    auto w = std::move(Written);
    // A moved-from vector has an unspecified content, so the clear is what guarantees that the
    // next take starts empty.
    Written.clear();
    return w;
  }
  void QueueInput(std::vector<std::uint8_t> report) {
    std::lock_guard<std::mutex> lock(Mutex);
    Input.push_back(std::move(report));
  }
  // True once the last report has been popped by the reader, which may be before its events have
  // been delivered.
  bool InputDrained() {
    std::lock_guard<std::mutex> lock(Mutex);
    return Input.empty();
  }
};

class FakeHidIo : public HidDeviceIo {
public:
  explicit FakeHidIo(std::shared_ptr<FakeHidDevice> d) : d_(std::move(d)) {}
  std::optional<std::vector<std::uint8_t>> ReadDescriptor() override {
    if (!d_->DescriptorReadable) {
      return std::nullopt;
    }
    return d_->Descriptor;
  }
  bool WriteReport(const std::vector<std::uint8_t>& report) override {
    std::lock_guard<std::mutex> lock(d_->Mutex);
    if (d_->Gone) {
      return false;
    }
    d_->Written.push_back(report);
    return true;
  }
  int ReadReport(std::uint8_t* buffer, std::size_t size, int timeoutMs) override {
    // Time is counted in 2 ms steps, not measured. A timeout of 5 looks at 0, 2 and 4 and sleeps
    // after each look; a timeout of 0 still looks once.
    for (int waited = 0; waited <= timeoutMs; waited += 2) {
      {
        std::lock_guard<std::mutex> lock(d_->Mutex);
        if (d_->Gone) {
          return -1;
        }
        if (!d_->Input.empty()) {
          const auto r = std::move(d_->Input.front());
          d_->Input.pop_front();
          // A report longer than the buffer is cut and its tail is lost, because the whole report
          // has already left the queue.
          const std::size_t n = std::min(size, r.size());
          std::copy(r.begin(), r.begin() + n, buffer);
          return static_cast<int>(n);
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return 0;
  }

private:
  std::shared_ptr<FakeHidDevice> d_;
};

// The devices are shared with the test, which keeps a pointer to the backend's state.
struct FakeHidWorld {
  std::mutex Mutex;
  std::map<std::string, std::shared_ptr<FakeHidDevice>> Devices;
  std::deque<HidHotplugEvent> Events;

  std::shared_ptr<FakeHidDevice> Plug(const std::string& path, std::vector<std::uint8_t> descriptor,
                                      bool announce) {
    auto d = std::make_shared<FakeHidDevice>();
    d->Descriptor = std::move(descriptor);
    std::lock_guard<std::mutex> lock(Mutex);
    Devices[path] = d;
    // Without the announcement the device can be found only by enumeration, as one that was
    // present before the backend was asked.
    if (announce) {
      Events.push_back({HidHotplugEvent::Kind::Added, path});
    }
    return d;
  }
  void Unplug(const std::string& path) {
    std::lock_guard<std::mutex> lock(Mutex);
    auto it = Devices.find(path);
    if (it != Devices.end()) {
      std::lock_guard<std::mutex> deviceLock(it->second->Mutex);
      it->second->Gone = true;
      Devices.erase(it);
    }
    // Queued even for a path that was never plugged, so a test can send a removal for an unknown
    // device.
    Events.push_back({HidHotplugEvent::Kind::Removed, path});
  }
};

class FakeHidBackend : public HidBackend {
public:
  explicit FakeHidBackend(std::shared_ptr<FakeHidWorld> world) : world_(std::move(world)) {}
  std::vector<std::string> Enumerate() override {
    std::lock_guard<std::mutex> lock(world_->Mutex);
    std::vector<std::string> paths;
    for (const auto& [path, device] : world_->Devices) {
      paths.push_back(path);
    }
    return paths;
  }
  std::unique_ptr<HidDeviceIo> Open(const std::string& path) override {
    std::lock_guard<std::mutex> lock(world_->Mutex);
    auto it = world_->Devices.find(path);
    if (it == world_->Devices.end()) {
      return nullptr;
    }
    return std::make_unique<FakeHidIo>(it->second);
  }
  bool WaitForHotplug(int timeoutMs, HidHotplugEvent& event) override {
    for (int waited = 0; waited <= timeoutMs; waited += 2) {
      {
        std::lock_guard<std::mutex> lock(world_->Mutex);
        if (!world_->Events.empty()) {
          // Events leave in the order they were queued; on a timeout the caller's event is left
          // untouched.
          event = world_->Events.front();
          world_->Events.pop_front();
          return true;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }
  bool HotplugDrained() {
    std::lock_guard<std::mutex> lock(world_->Mutex);
    return world_->Events.empty();
  }

private:
  std::shared_ptr<FakeHidWorld> world_;
};

} // namespace vkx::handset::test
