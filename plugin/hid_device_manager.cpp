/*
 * Follows the telephony devices, turns their input reports into host events and sends output
 * reports to them. The hot-plug thread adds and removes devices, and each device's reader thread
 * decodes its hook and mute fields into edges or states. An output call changes the cached reports
 * under the device lock, then queues copies under the write lock for the single writer thread.
 * Stopping runs in the order hot-plug thread, readers, writer, so that each stage has no more work
 * coming in when it ends.
 */
#include "hid_device_manager.h"

#include "edp_interface.h"

#include <algorithm>
#include <chrono>

namespace vkx::handset {

namespace {

// These two waits bound how long a loop can miss its stop flag, and so how long joining its thread
// takes when the backend keeps to the timeout.
constexpr int kHotplugWaitMs = 100;
constexpr int kReadWaitMs = 100;
constexpr std::size_t kMaxInputReport = 4096 + 1;

// Bit 0 is the lowest bit of the first byte and a field may cross bytes. With data C0 01, offset 6
// and 4 bits, the bits read are 1, 1, 1, 0 from the lowest up, which gives 7. Bits beyond the data
// read as 0.
std::uint32_t GetBits(const std::uint8_t* data, std::size_t size, std::uint32_t offset,
                      std::uint16_t bits) {
  std::uint32_t value = 0;
  for (std::uint16_t i = 0; i < bits; ++i) {
    const std::uint32_t bit = offset + i;
    if (bit / 8 >= size) {
      break;
    }
    if (data[bit / 8] & (1u << (bit % 8))) {
      value |= 1u << i;
    }
  }
  return value;
}

// Uses the same bit order as GetBits. Zero bits are written too, so the old value is fully
// replaced while neighbouring fields in the same byte keep theirs.
void PutBits(std::uint8_t* data, std::size_t size, std::uint32_t offset, std::uint16_t bits,
             std::uint32_t value) {
  for (std::uint16_t i = 0; i < bits; ++i) {
    const std::uint32_t bit = offset + i;
    if (bit / 8 >= size) {
      break;
    }
    const std::uint8_t mask = static_cast<std::uint8_t>(1u << (bit % 8));
    if (value & (1u << i)) {
      data[bit / 8] |= mask;
    } else {
      data[bit / 8] &= static_cast<std::uint8_t>(~mask);
    }
  }
}

// The element's value as a signed number when its logical range is signed.
std::int64_t FieldValue(const HidField& f, std::uint32_t raw) {
  // For fields narrower than 32 bits the top bit is the sign: raw 0xFF in 8 bits with a minimum of
  // -127 gives 255 - 256 = -1.
  if (f.LogicalMin < 0 && f.BitSize < 32 && (raw & (1u << (f.BitSize - 1)))) {
    return static_cast<std::int64_t>(raw) - (static_cast<std::int64_t>(1) << f.BitSize);
  }
  return f.BitSize == 32 && f.LogicalMin < 0 ? static_cast<std::int32_t>(raw) : raw;
}

// Whether the input element reports the usage as pressed (variable: non-zero value; array: the
// usage's index among the element's usages).
bool Pressed(const HidField& f, const std::uint8_t* data, std::size_t size, std::uint16_t usage) {
  const std::uint32_t raw = GetBits(data, size, f.BitOffset, f.BitSize);
  if (f.Variable) {
    return f.Usage == usage && FieldValue(f, raw) > 0;
  }
  if (usage < f.UsageMin || usage > f.UsageMax) {
    return false;
  }
  // The logical minimum stands for the first usage. With LogicalMin 1 and UsageMin 0x20, raw 1
  // gives index 0, usage 0x20, and raw 0 gives index -1, no key at all.
  const std::int64_t index = FieldValue(f, raw) - f.LogicalMin;
  return index >= 0 && index == usage - f.UsageMin;
}

} // namespace

HidDevice::HidDevice(std::string path, std::unique_ptr<HidDeviceIo> io,
                     HidReportDescriptor descriptor)
    : path_(std::move(path)), io_(std::move(io)), descriptor_(std::move(descriptor)) {}

const HidField* HidDevice::FindOutput(std::uint16_t page, std::uint16_t usage) const {
  for (const HidField& f : descriptor_.Fields) {
    if (f.Kind == HidReportKind::Output && f.Variable && f.TopLevelPage == kPageTelephony &&
        f.UsagePage == page && f.Usage == usage) {
      return &f;
    }
  }
  return nullptr;
}

// The cached report keeps the other outputs that share its id, so changing one lamp does not
// switch off another. The cache has no lock of its own; SetUsageOnAllDevices calls this under
// devices_mutex_.
bool HidDevice::SetOutputUsage(std::uint16_t page, std::uint16_t usage, bool on,
                               std::vector<std::uint8_t>& toSend) {
  toSend.clear();
  const HidField* field = FindOutput(page, usage);
  if (!field) {
    return false;
  }
  // A momentary control is only ever pulsed on; switching it off sends nothing.
  if (field->Relative && !on) {
    return true;
  }
  std::vector<std::uint8_t>& report = output_reports_[field->ReportId];
  if (report.empty()) {
    // ReportLength leaves out the id, hence the extra byte in front; field offsets count from the
    // byte after it.
    report.assign(1 + descriptor_.ReportLength(HidReportKind::Output, field->ReportId), 0);
    report[0] = field->ReportId;
  }
  const std::int64_t wanted = on ? 1 : 0;
  // A range of 0..1 leaves 1 and 0 as they are. The inner max keeps the upper bound from falling
  // below the lower one, which std::clamp does not allow: 1..0 is treated as 1..1.
  const std::int64_t value = std::clamp<std::int64_t>(
      wanted, field->LogicalMin, std::max<std::int64_t>(field->LogicalMin, field->LogicalMax));
  PutBits(report.data() + 1, report.size() - 1, field->BitOffset, field->BitSize,
          static_cast<std::uint32_t>(value));
  // Copied before the cache is put back to rest, so the pulse is in the report sent but not in the
  // next one.
  toSend = report;
  if (field->Relative) {
    // The next report of this id must not pulse the control again.
    const std::int64_t rest = std::clamp<std::int64_t>(0, field->LogicalMin, field->LogicalMax);
    PutBits(report.data() + 1, report.size() - 1, field->BitOffset, field->BitSize,
            static_cast<std::uint32_t>(rest));
  }
  return true;
}

void HidDevice::HandleInputReport(const std::uint8_t* data, std::size_t size,
                                  const HidEventSink& sink) {
  std::uint8_t id = 0;
  if (descriptor_.UsesReportIds) {
    if (size == 0) {
      return;
    }
    id = data[0];
    ++data;
    --size;
  }
  // Empty means that this report has no such element, which must leave the state alone; false
  // means that it is there and released.
  std::optional<bool> hook, mute;
  bool hookRelative = false, muteRelative = false;
  for (const HidField& f : descriptor_.Fields) {
    if (f.Kind != HidReportKind::Input || f.ReportId != id || f.TopLevelPage != kPageTelephony ||
        f.UsagePage != kPageTelephony) {
      continue;
    }
    // An element that lies beyond a short report is not in this report.
    if ((f.BitOffset + f.BitSize + 7) / 8 > size) {
      continue;
    }
    for (std::uint16_t usage : {kTelephonyHookSwitch, kTelephonyPhoneMute}) {
      const bool covered =
          f.Variable ? f.Usage == usage : usage >= f.UsageMin && usage <= f.UsageMax;
      if (!covered) {
        continue;
      }
      auto& state = usage == kTelephonyHookSwitch ? hook : mute;
      // Several elements can cover one usage, such as the slots of an array, where a key shows up
      // in just one of them. One pressed element is therefore enough.
      state = state.value_or(false) || Pressed(f, data, size, usage);
      (usage == kTelephonyHookSwitch ? hookRelative : muteRelative) = f.Relative;
    }
  }
  if (hook) {
    // An on/off hook switch reports the hook state; a momentary one flips it on each press.
    const bool pressedNow = *hook;
    bool offHook = off_hook_;
    if (hookRelative) {
      // Only the step from released to pressed flips the state, so repeated reports of a held
      // switch count once. Press, release, press gives off hook, no change, on hook.
      if (pressedNow && !hook_pressed_) {
        offHook = !off_hook_;
      }
    } else {
      offHook = pressedNow;
    }
    hook_pressed_ = pressedNow;
    // A report repeating the known state, sent perhaps because another key changed, raises no
    // event.
    if (offHook != off_hook_) {
      off_hook_ = offHook;
      sink(off_hook_ ? edp::EDP_EVENT_OFF_HOOK : edp::EDP_EVENT_ON_HOOK, 0);
    }
  }
  if (mute) {
    const bool pressedNow = *mute;
    bool muted = muted_;
    // Mute follows the hook's rules, but uses one event code for both directions and puts the new
    // state in the parameter.
    if (muteRelative) {
      if (pressedNow && !mute_pressed_) {
        muted = !muted_;
      }
    } else {
      muted = pressedNow;
    }
    mute_pressed_ = pressedNow;
    if (muted != muted_) {
      muted_ = muted;
      sink(edp::EDP_EVENT_MUTE, muted_ ? 1 : 0);
    }
  }
}

HidDeviceManager::HidDeviceManager(std::unique_ptr<HidBackend> backend, HidEventSink sink)
    : backend_(std::move(backend)), sink_(std::move(sink)) {
  // Started in the body, when all members exist, since both threads use them at once.
  writer_ = std::thread([this] { WriterLoop(); });
  hotplug_ = std::thread([this] { HotplugLoop(); });
}

HidDeviceManager::~HidDeviceManager() {
  stop_hotplug_ = true;
  // Joined first, so that no device can be added after the list is emptied below.
  hotplug_.join();
  std::vector<std::shared_ptr<HidDevice>> devices;
  {
    std::lock_guard<std::mutex> lock(devices_mutex_);
    // Taken out of the list so the readers are joined without the lock, which a sink still running
    // in a reader may need for an output.
    devices.swap(devices_);
  }
  for (auto& d : devices) {
    StopReader(*d);
  }
  {
    std::lock_guard<std::mutex> lock(write_mutex_);
    // Set under write_mutex_, so the writer cannot miss it between testing its condition and going
    // to sleep.
    stop_writer_ = true;
  }
  write_cv_.notify_all();
  writer_.join();
}

void HidDeviceManager::Emit(std::int32_t event, std::intptr_t param1) {
  if (sink_) {
    sink_(event, param1);
  }
}

void HidDeviceManager::StopReader(HidDevice& device) {
  device.StopReading = true;
  if (device.Reader.joinable()) {
    device.Reader.join();
  }
}

std::size_t HidDeviceManager::DeviceCount() const {
  std::lock_guard<std::mutex> lock(devices_mutex_);
  return devices_.size();
}

// False means that the device could not be opened or read; a device that is no handset still
// answers true. The search and the insertion lock separately, which relies on additions coming
// from one thread.
bool HidDeviceManager::AddDevice(const std::string& path) {
  {
    std::lock_guard<std::mutex> lock(devices_mutex_);
    // A path already followed is not taken twice (a repeated arrival).
    for (const auto& d : devices_) {
      if (d->Path() == path) {
        return true;
      }
    }
  }
  // Opening and reading happen without the lock, so a slow device does not hold up outputs to the
  // others.
  std::unique_ptr<HidDeviceIo> io = backend_->Open(path);
  if (!io) {
    return false;
  }
  const auto bytes = io->ReadDescriptor();
  if (!bytes) {
    return false;
  }
  auto descriptor = ParseReportDescriptor(bytes->data(), bytes->size());
  if (!descriptor || !descriptor->HasCollectionOnPage(kPageTelephony)) {
    return true; // not a handset (or a descriptor we refuse): ignored
  }
  auto device = std::make_shared<HidDevice>(path, std::move(io), std::move(*descriptor));
  {
    std::lock_guard<std::mutex> lock(devices_mutex_);
    devices_.insert(devices_.begin(), device);
    // Started under the same lock as the insertion, so whoever finds the device in the list also
    // finds its thread to join. The captured pointer keeps the device alive while the reader runs.
    device->Reader = std::thread([this, device] { ReaderLoop(device); });
  }
  Emit(edp::EDP_EVENT_DEVICE_CONNECTED);
  return true;
}

bool HidDeviceManager::RemoveDevice(const std::string& path, bool notify) {
  std::shared_ptr<HidDevice> removed;
  {
    std::lock_guard<std::mutex> lock(devices_mutex_);
    auto it = std::find_if(devices_.begin(), devices_.end(),
                           [&](const auto& d) { return d->Path() == path; });
    if (it == devices_.end()) {
      return false;
    }
    removed = *it;
    devices_.erase(it);
  }
  // Joined before the event below, so no hook or mute event of this device can follow its
  // disconnection.
  StopReader(*removed);
  if (notify) {
    Emit(edp::EDP_EVENT_DEVICE_DISCONNECTED);
  }
  return true;
}

void HidDeviceManager::SetUsageOnAllDevices(std::uint16_t page, std::uint16_t usage, bool on) {
  std::vector<WriteRequest> requests;
  {
    std::lock_guard<std::mutex> lock(devices_mutex_);
    for (const auto& d : devices_) {
      std::vector<std::uint8_t> report;
      // A device without this output answers false; switching off a momentary control answers true
      // with an empty report. Neither queues anything.
      if (d->SetOutputUsage(page, usage, on, report) && !report.empty()) {
        requests.push_back({d, std::move(report)});
      }
    }
  }
  if (requests.empty()) {
    return;
  }
  {
    std::lock_guard<std::mutex> lock(write_mutex_);
    for (auto& r : requests) {
      // When the queue is full the new reports are lost and those already waiting keep their
      // place.
      if (writes_.size() < kMaxQueuedWrites) {
        writes_.push_back(std::move(r));
      }
    }
  }
  write_cv_.notify_all();
}

// One deadline covers both stages. The first is polled because enumerated_ is set without a
// notification; the second shares the writer's condition variable.
bool HidDeviceManager::WaitIdle(int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!enumerated_) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::unique_lock<std::mutex> lock(write_mutex_);
  return write_cv_.wait_until(lock, deadline, [this] { return writes_.empty() && !writing_; });
}

void HidDeviceManager::HotplugLoop() {
  for (const std::string& path : backend_->Enumerate()) {
    if (stop_hotplug_) {
      break;
    }
    AddDevice(path);
  }
  enumerated_ = true;
  while (!stop_hotplug_) {
    HidHotplugEvent event;
    if (!backend_->WaitForHotplug(kHotplugWaitMs, event)) {
      continue;
    }
    if (event.What == HidHotplugEvent::Kind::Added) {
      AddDevice(event.Path);
    } else {
      RemoveDevice(event.Path);
    }
  }
}

void HidDeviceManager::WriterLoop() {
  std::unique_lock<std::mutex> lock(write_mutex_);
  for (;;) {
    // Stopping alone does not end the loop: it returns only once the queue is empty as well.
    write_cv_.wait(lock, [this] { return stop_writer_ || !writes_.empty(); });
    if (writes_.empty()) {
      return; // stopping, and everything queued went out
    }
    WriteRequest request = std::move(writes_.front());
    writes_.pop_front();
    // The request has left the queue but is not sent yet; without this flag WaitIdle would report
    // idle too early.
    writing_ = true;
    // Unlocked during the write, so callers can go on queueing while a device is slow.
    lock.unlock();
    request.Device->Io().WriteReport(request.Report); // a failed write is dropped
    // Drops the device before locking again, since this may be the last reference and destroying
    // the device should not happen under write_mutex_.
    request = {};
    lock.lock();
    writing_ = false;
    write_cv_.notify_all();
  }
}

void HidDeviceManager::ReaderLoop(std::shared_ptr<HidDevice> device) {
  std::vector<std::uint8_t> buffer(kMaxInputReport);
  while (!device->StopReading) {
    const int n = device->Io().ReadReport(buffer.data(), buffer.size(), kReadWaitMs);
    if (n < 0) {
      // The device stays listed, and its finished thread joinable, until RemoveDevice or the
      // destructor collects both.
      return; // gone; the removal comes through the hot-plug thread
    }
    if (n > 0) {
      device->HandleInputReport(buffer.data(), std::min<std::size_t>(n, buffer.size()),
                                [this](std::int32_t e, std::intptr_t p) { Emit(e, p); });
    }
  }
}

} // namespace vkx::handset
