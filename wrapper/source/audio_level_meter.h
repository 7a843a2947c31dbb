// Watches the recording volume, the playback volume and the microphone boost every 500 ms and
// tells the caller when they changed; also carries out volume changes that must not run on
// the audio thread. With nobody to tell (no handler for its events, no gain control reading
// the volume) or nothing to watch (no stream's card has a mixer: the volumes and the boost
// cannot change) it sleeps, looking again now and then; commands still run at once.
#pragma once

#include "appl_event_queue.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

namespace VkxMedia {

class AudioLevelCommand {
public:
  virtual ~AudioLevelCommand() = default;
  virtual void Execute() = 0;
};

class AudioLevelInputCommand : public AudioLevelCommand {
public:
  explicit AudioLevelInputCommand(double volume) : volume_(volume) {}
  void Execute() override;

private:
  double volume_;
};

class AudioLevelMeter {
public:
  explicit AudioLevelMeter(CoreEventCallbacks* callbacks);
  ~AudioLevelMeter();
  AudioLevelMeter(const AudioLevelMeter&) = delete;
  AudioLevelMeter& operator=(const AudioLevelMeter&) = delete;

  int StartMeasurement();
  // Ends measurement: stops and joins the thread.
  void EndMeasurement();
  bool IsMeasuring() const { return measuring_; }
  int UpdateInputDevice();
  int UpdateOutputDevice();
  int SetInputVolume(double volume);
  int SetOutputVolume(double volume);
  int SetInputVolumeAsync(double volume);
  // The microphone boost through the capture mixer, when the device layer has one: the setter
  // applies it (the result is the mixer's); the getter reads it again and keeps it, and answers
  // the kept state (-1 until known).
  int SetMicBoost(int flag);
  int GetMicBoost();
  void SetChangeThreshold(double threshold) { changeThreshold_ = threshold; }
  double GetChangeThreshold() const { return changeThreshold_; }
  double inputVolume() const { return inputVolume_; }
  double outputVolume() const { return outputVolume_; }
  // The volumes for a caller that asks: read from the device while the meter sleeps (its
  // kept values may be old then), the kept ones otherwise.
  double CurrentInputVolume();
  double CurrentOutputVolume();
  ApplEventQueue& queue() { return meterQueue_; }

  // One pass of the meter thread's checks (the thread runs it every 500 ms while someone uses
  // them).
  void CheckOnce();
  // The recording volume for the gain control; a read wakes a meter that sleeps for want of a
  // consumer, which then keeps the volume fresh for as long as reads come (a meter asleep for
  // want of a mixer stays asleep: the volume cannot change).
  double ReadForGainControl();
  // Whether a handler for the meter's events is set, or the gain control read the volume in
  // the last few seconds.
  bool HasConsumer() const;
  // Whether the meter looks every 500 ms: someone uses its checks and a mixer can change.
  bool Watching() const;
  // Passes of the meter thread (each a wake-up).
  long long passes() const { return passes_; }

private:
  void Run();
  // Wakes a sleeping meter to decide again whether it watches.
  void Nudge();

  ApplEventQueue meterQueue_;
  CoreEventCallbacks* callbacks_;
  std::atomic<long long> passes_{0};
  std::atomic<int> lastGainReadMs_{0};
  std::atomic<bool> gainReadSeen_{false};
  std::atomic<bool> sleeping_{false};
  // No stream's card had a mixer when the meter last looked: gain reads leave it asleep.
  std::atomic<bool> mixerless_{false};
  bool nudged_ = false; // under mutex_
  std::mutex mutex_;
  std::condition_variable condition_;
  std::deque<std::unique_ptr<AudioLevelCommand>> commands_;
  std::atomic<double> changeThreshold_{0.05};
  std::atomic<double> inputVolume_{0.5};
  std::atomic<double> outputVolume_{0.5};
  std::atomic<double> lastInputVolumePosted_{0.5};
  std::atomic<double> lastOutputVolumePosted_{0.5};
  std::atomic<int> micBoostState_{-1};
  std::atomic<bool> measuring_{false};
  bool created_ = true;
  std::thread thread_;
};

} // namespace VkxMedia
