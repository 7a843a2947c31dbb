// Stops device streams on request of the audio callbacks, which must never stop (and so wait
// for) their own streams.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace VkxMedia {

class AudioThread {
public:
  // `stopMain(force)` and `stopRinging(force)` run on this thread when signalled.
  AudioThread(std::function<void(bool)> stopMain, std::function<void(bool)> stopRinging);
  ~AudioThread();
  AudioThread(const AudioThread&) = delete;
  AudioThread& operator=(const AudioThread&) = delete;

  // A forced stop stops the streams even when the mixer rows filled up again meanwhile.
  void SignalStopMain(bool force = false);
  void SignalStopRinging(bool force = false);
  void CancelStopMain();
  void CancelStopRinging();
  bool StopMainPending() const;
  // Runs `action` under the thread's mutex if the main stop is still pending, and clears it.
  bool TakeStopMain(bool* force);
  bool TakeStopRinging(bool* force);

private:
  void Run();

  std::function<void(bool)> stopMain_;
  std::function<void(bool)> stopRinging_;
  mutable std::mutex mutex_;
  std::condition_variable condition_;
  bool stopMainPending_ = false;
  bool stopRingingPending_ = false;
  bool forceMain_ = false;
  bool forceRinging_ = false;
  bool shutdown_ = false;
  std::thread thread_;
};

} // namespace VkxMedia
