#include "audio_device_driver.h"

#include "appl_event_queue.h"
#include "core_clock.h"

namespace VkxMedia {

int AudioDeviceDriver::InitDriver() {
  vkx::InitCoreClock();
  return 0;
}

void AudioDeviceDriver::ReleaseDriver() {}

int AudioDeviceDriver::StartStreams() {
  return 0;
}

void AudioDeviceDriver::StopStreams() {}

int AudioDeviceDriver::DefaultInputDevice() {
  return -1;
}

int AudioDeviceDriver::DefaultOutputDevice() {
  return -1;
}

ApplEventQueue* AudioDeviceDriver::CreateEventQueue(CoreEventCallbacks* callbacks) {
  return new ApplEventQueue(callbacks);
}

} // namespace VkxMedia
