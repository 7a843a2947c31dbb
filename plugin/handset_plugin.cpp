/*
 * Opens, closes and drives the handsets for the host through one HidDeviceManager, whose presence
 * is what being open means. A mutex guards that pointer, so calls from different host threads take
 * turns and an output cannot meet a manager being destroyed. Outputs only pass a usage on; events
 * travel the other way, past the mutex, straight to the callback.
 */
#include "handset_plugin.h"

#include "hid_device_manager.h"

namespace vkx::handset {

HandsetPlugin& HandsetPlugin::Instance() {
  static HandsetPlugin plugin;
  return plugin;
}

HandsetPlugin::HandsetPlugin(BackendFactory factory) : factory_(std::move(factory)) {}

HandsetPlugin::~HandsetPlugin() {
  CloseDevice();
}

std::int32_t HandsetPlugin::OpenDevice(TEDPEventCallback callback, void* context) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (manager_) {
    return edp::kNotOpen;
  }
  auto backend = factory_ ? factory_() : nullptr;
  if (!backend) {
    return edp::kNotOpen;
  }
  // Events may reach the callback before this call returns, because the constructor already starts
  // the threads.
  manager_ = std::make_unique<HidDeviceManager>(
      std::move(backend), [callback, context](std::int32_t event, std::intptr_t param1) {
        if (callback) {
          callback(event, param1, 0, context);
        }
      });
  return edp::kOk;
}

std::int32_t HandsetPlugin::CloseDevice() {
  std::unique_ptr<HidDeviceManager> manager;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!manager_) {
      return edp::kNotOpen;
    }
    // A manager thread may be inside the callback, waiting for mutex_ in one of the outputs, so
    // joining it under the lock could block forever.
    manager.swap(manager_);
  }
  manager.reset(); // joins the manager's threads outside the lock
  return edp::kOk;
}

std::int32_t HandsetPlugin::SetOnHook(std::uint8_t onHook) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!manager_) {
    return edp::kNotOpen;
  }
  // An argument of 0 lights both lamps.
  manager_->SetUsageOnAllDevices(kPageLed, kLedOffHook, onHook == 0);
  manager_->SetUsageOnAllDevices(kPageLed, kLedOnLine, onHook == 0);
  return edp::kOk;
}

std::int32_t HandsetPlugin::SetRing(std::uint8_t ring) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!manager_) {
    return edp::kNotOpen;
  }
  manager_->SetUsageOnAllDevices(kPageTelephony, kTelephonyRinger, ring != 0);
  return edp::kOk;
}

std::int32_t HandsetPlugin::SetMute(std::uint8_t mute) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!manager_) {
    return edp::kNotOpen;
  }
  manager_->SetUsageOnAllDevices(kPageLed, kLedMicrophone, mute != 0);
  return edp::kOk;
}

} // namespace vkx::handset
