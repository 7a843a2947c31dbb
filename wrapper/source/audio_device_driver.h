// The sound-device layer: one process-wide state behind static operations.
#pragma once

class ApplEventQueue;
struct CoreEventCallbacks;

namespace VkxMedia {

class AudioDeviceDriver {
public:
  AudioDeviceDriver() = delete;

  // Fixes the core clock mode and prepares the device layer; non-zero on failure.
  static int InitDriver();
  static void ReleaseDriver();
  // Opens and starts the device streams (or the virtual clock when no device opens).
  static int StartStreams();
  static void StopStreams();
  // Default device indexes, or -1 when the layer has no device list.
  static int DefaultInputDevice();
  static int DefaultOutputDevice();
  // The media event queue, bound to the caller's record.
  static ApplEventQueue* CreateEventQueue(CoreEventCallbacks* callbacks);
};

} // namespace VkxMedia
