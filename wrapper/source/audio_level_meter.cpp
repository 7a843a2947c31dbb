#include "audio_level_meter.h"

#include "audio_device_driver.h"
#include "core_clock.h"

#include <chrono>
#include <cmath>

#include <pthread.h>

namespace VkxMedia {

void AudioLevelInputCommand::Execute() {
  AudioDeviceDriver::SetInputVolume(volume_);
}

namespace {
constexpr auto kPeriod = std::chrono::milliseconds(500);
// Without a consumer the meter looks again this often (a handler set later is seen then).
constexpr auto kIdleLookout = std::chrono::seconds(10);
// The gain control counts as a consumer this long after its last read.
constexpr int kGainReadHoldMs = 3000;
// The handler slots of the meter's three events.
constexpr int kMeterSlots[] = {64, 65, 66};
} // namespace

AudioLevelMeter::AudioLevelMeter(CoreEventCallbacks* callbacks)
    : meterQueue_(callbacks), callbacks_(callbacks) {}

AudioLevelMeter::~AudioLevelMeter() {
  EndMeasurement();
}

int AudioLevelMeter::StartMeasurement() {
  if (!created_ || measuring_) {
    return -2;
  }
  inputVolume_ = AudioDeviceDriver::GetInputVolume();
  outputVolume_ = AudioDeviceDriver::GetOutputVolume();
  micBoostState_ = AudioDeviceDriver::GetMicrophoneBoost();
  lastInputVolumePosted_ = inputVolume_.load();
  lastOutputVolumePosted_ = outputVolume_.load();
  {
    std::lock_guard lock(mutex_);
    commands_.clear();
  }
  measuring_ = true;
  thread_ = std::thread([this] { Run(); });
  return 0;
}

void AudioLevelMeter::EndMeasurement() {
  {
    std::lock_guard lock(mutex_);
    measuring_ = false;
  }
  condition_.notify_all();
  if (thread_.joinable()) {
    thread_.join();
  }
  std::lock_guard lock(mutex_);
  commands_.clear();
}

int AudioLevelMeter::UpdateInputDevice() {
  if (!created_) {
    return -2;
  }
  if (measuring_) {
    inputVolume_ = AudioDeviceDriver::GetInputVolume();
    micBoostState_ = AudioDeviceDriver::GetMicrophoneBoost();
    Nudge(); // the new device may bring a mixer to watch
  }
  return 0;
}

int AudioLevelMeter::UpdateOutputDevice() {
  if (!created_) {
    return -2;
  }
  if (measuring_) {
    outputVolume_ = AudioDeviceDriver::GetOutputVolume();
    Nudge();
  }
  return 0;
}

int AudioLevelMeter::SetInputVolume(double volume) {
  if (!created_) {
    return -2;
  }
  const int result = AudioDeviceDriver::SetInputVolume(volume);
  if (result == 0) {
    lastInputVolumePosted_ = volume;
  }
  return result;
}

int AudioLevelMeter::SetOutputVolume(double volume) {
  if (!created_) {
    return -2;
  }
  const int result = AudioDeviceDriver::SetOutputVolume(volume);
  if (result == 0) {
    lastOutputVolumePosted_ = volume;
  }
  return result;
}

int AudioLevelMeter::SetInputVolumeAsync(double volume) {
  if (!created_ || !measuring_) {
    return -2;
  }
  {
    std::lock_guard lock(mutex_);
    commands_.push_back(std::make_unique<AudioLevelInputCommand>(volume));
  }
  inputVolume_ = volume;
  condition_.notify_all();
  return 0;
}

int AudioLevelMeter::SetMicBoost(int flag) {
  if (!AudioDeviceDriver::HasInputMixer()) {
    return -2;
  }
  return AudioDeviceDriver::SetMicrophoneBoost(flag);
}

int AudioLevelMeter::GetMicBoost() {
  if (AudioDeviceDriver::HasInputMixer()) {
    micBoostState_ = AudioDeviceDriver::GetMicrophoneBoost();
  }
  return micBoostState_;
}

void AudioLevelMeter::CheckOnce() {
  inputVolume_ = AudioDeviceDriver::GetInputVolume();
  outputVolume_ = AudioDeviceDriver::GetOutputVolume();
  const int boost = AudioDeviceDriver::GetMicrophoneBoost();
  if (boost != micBoostState_) {
    micBoostState_ = boost;
    if (sMessageData_tag* message = NewMessage(ApplMessageType::MsgAudioMeterNotice)) {
      message->w[4] = boost;
      meterQueue_.PostMessage(message);
    }
  }
  if (std::fabs(inputVolume_ - lastInputVolumePosted_) > changeThreshold_) {
    if (sMessageData_tag* message = NewMessage(ApplMessageType::MsgInputVolumeChanged)) {
      message->setDouble(4, inputVolume_);
      meterQueue_.PostMessage(message);
    }
    lastInputVolumePosted_ = inputVolume_.load();
  }
  if (std::fabs(outputVolume_ - lastOutputVolumePosted_) > changeThreshold_) {
    if (sMessageData_tag* message = NewMessage(ApplMessageType::MsgOutputVolumeChanged)) {
      message->setDouble(4, outputVolume_);
      meterQueue_.PostMessage(message);
    }
    lastOutputVolumePosted_ = outputVolume_.load();
  }
}

double AudioLevelMeter::ReadForGainControl() {
  lastGainReadMs_ = vkx::GetTickMs();
  gainReadSeen_ = true;
  // The gain control reads once per audio block. Without a mixer the meter would only wake to
  // find that nothing can change and fall asleep again, 50 times a second through a call; a
  // mixer that comes with a new device wakes it through the device update.
  if (!mixerless_) {
    Nudge();
  }
  return inputVolume_;
}

void AudioLevelMeter::Nudge() {
  if (sleeping_) {
    {
      std::lock_guard lock(mutex_);
      nudged_ = true;
    }
    condition_.notify_all();
  }
}

bool AudioLevelMeter::Watching() const {
  // Without a mixer the volumes and the boost cannot change: there is nothing to look at.
  return HasConsumer() && AudioDeviceDriver::HasMixer();
}

double AudioLevelMeter::CurrentInputVolume() {
  if (sleeping_) {
    inputVolume_ = AudioDeviceDriver::GetInputVolume();
  }
  return inputVolume_;
}

double AudioLevelMeter::CurrentOutputVolume() {
  if (sleeping_) {
    outputVolume_ = AudioDeviceDriver::GetOutputVolume();
  }
  return outputVolume_;
}

bool AudioLevelMeter::HasConsumer() const {
  if (gainReadSeen_ && vkx::TickDiff(vkx::GetTickMs(), lastGainReadMs_) < kGainReadHoldMs) {
    return true;
  }
  if (!callbacks_) {
    return false;
  }
  for (const int slot : kMeterSlots) {
    void* handler = callbacks_->slot(slot);
    if (handler && handler != reinterpret_cast<void*>(&VkxNoOpHandler)) {
      return true;
    }
  }
  return false;
}

void AudioLevelMeter::Run() {
  // Named for diagnostics (top -H, wake-up counts per thread).
  pthread_setname_np(pthread_self(), "vkx-meter");
  while (measuring_) {
    const bool mixer = AudioDeviceDriver::HasMixer();
    mixerless_ = !mixer;
    const bool active = mixer && HasConsumer();
    const auto deadline = std::chrono::steady_clock::now() + (active ? kPeriod : kIdleLookout);
    std::unique_lock lock(mutex_);
    nudged_ = false;
    sleeping_ = !active;
    while (measuring_ && !nudged_) {
      if (!commands_.empty()) {
        auto command = std::move(commands_.front());
        commands_.pop_front();
        lock.unlock();
        command->Execute();
        if (mixerless_) {
          // Nothing took the volume the gain control chose: it reads the card's own again.
          inputVolume_ = AudioDeviceDriver::GetInputVolume();
        }
        lock.lock();
        continue;
      }
      if (condition_.wait_until(lock, deadline) == std::cv_status::timeout) {
        break;
      }
    }
    sleeping_ = false;
    lock.unlock();
    ++passes_;
    if (measuring_) {
      CheckOnce();
    }
  }
}

} // namespace VkxMedia
