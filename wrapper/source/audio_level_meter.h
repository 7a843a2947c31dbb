// Measures the input and output levels and reports them to the caller every 500 ms.
#pragma once

#include "appl_event_queue.h"

#include <atomic>

namespace VkxMedia {

class AudioLevelMeter {
public:
  explicit AudioLevelMeter(CoreEventCallbacks* callbacks) : queue_(callbacks) {}
  ~AudioLevelMeter() { Stop(); }
  AudioLevelMeter(const AudioLevelMeter&) = delete;
  AudioLevelMeter& operator=(const AudioLevelMeter&) = delete;

  void Start() { running_ = true; }
  void Stop() { running_ = false; }
  bool IsRunning() const { return running_; }
  ApplEventQueue& queue() { return queue_; }

private:
  ApplEventQueue queue_;
  std::atomic<bool> running_{false};
};

} // namespace VkxMedia
