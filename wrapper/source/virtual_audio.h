// A software clock that drives the audio callback every period when no sound device opened.
// Missed periods are caught up in one pass, so the callback runs at the right rate on average.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace VkxMedia {

class VirtualAudio {
public:
  // Same shape as the device callback: capture, playback, frames; 0 continue, 1 complete.
  using Callback = std::function<int(const std::int16_t*, std::int16_t*, unsigned long)>;

  VirtualAudio(double sampleRate, std::int32_t framesPerBuffer, Callback callback);
  ~VirtualAudio();
  VirtualAudio(const VirtualAudio&) = delete;
  VirtualAudio& operator=(const VirtualAudio&) = delete;

  int Start();
  int Stop();
  bool running() const;
  double periodMs() const { return periodMs_; }

private:
  void Run();

  double sampleRate_;
  std::int32_t framesPerBuffer_;
  double periodMs_;
  std::vector<std::int16_t> inputBuffer_;
  std::vector<std::int16_t> outputBuffer_;
  Callback callback_;
  mutable std::recursive_mutex mutex_;
  bool running_ = false;
  std::atomic<bool> shutdown_{false};
  // The clock waits on this between periods, so that Stop wakes it at once: a stop (made under
  // the device lock) does not sit out the rest of a period, nor does a call joining meanwhile.
  std::mutex wakeMutex_;
  std::condition_variable wake_;
  std::thread thread_;
};

} // namespace VkxMedia
