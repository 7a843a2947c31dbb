// The voice processing of the audio callback: echo cancellation, automatic gain control and
// noise suppression of webrtc-audio-processing, each with its own switch. The speaker signal
// is registered as the far end; the captured block is cleaned in place. Blocks are processed
// in 10 ms frames, the unit the library works in.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace webrtc {
class AudioFrame;
class AudioProcessing;
} // namespace webrtc

namespace VkxMedia {

class EchoCanceller {
public:
  struct Settings {
    std::uint16_t sampleRate = 8000;
    std::int32_t framesPerBuffer = 160;
    double inputLatency = 0.1;
    double outputLatency = 0.1;
  };
  // The microphone's analog volume (0 to 1) as the gain control sees it, and where a new
  // volume it chose goes (the level meter, which sets it on the mixer from its own thread).
  using VolumeReader = std::function<double()>;
  using VolumeWriter = std::function<void(double)>;

  EchoCanceller(const Settings& settings, VolumeReader readVolume, VolumeWriter writeVolume);
  virtual ~EchoCanceller();
  EchoCanceller(const EchoCanceller&) = delete;
  EchoCanceller& operator=(const EchoCanceller&) = delete;

  // Recreates the processors; false when the library could not make them.
  bool Reset();
  void SetEc(bool on);
  void SetAgc(bool on);
  void SetNs(bool on);
  void SetInputLatency(double seconds);
  void SetOutputLatency(double seconds);

  void ProcessFarEnd(const std::int16_t* block, int count);
  void ProcessCapture(std::int16_t* block, int count);

  bool ready() const;
  bool ecOn() const;
  bool agcOn() const;
  bool nsOn() const;
  int delayMs() const;
  std::uint16_t sampleRate() const { return sampleRate_; }

  // (input + output latency) x 600, truncated, at most 500.
  static int DelayFor(double inputLatency, double outputLatency);

private:
  void ApplySwitchesLocked();

  std::uint16_t sampleRate_;
  std::int32_t framesPerBuffer_;
  double inputLatency_;
  double outputLatency_;
  int delayMs_;
  bool ecOn_ = false;
  bool agcOn_ = false;
  bool nsOn_ = false;
  mutable std::mutex lock_;
  std::unique_ptr<webrtc::AudioProcessing> apm_;
  // The library's 10 ms frame, reused under lock_: a new one per call would clear its
  // 7.7 kB sample array (room for 60 ms of 32 kHz stereo) twice per audio block.
  std::unique_ptr<webrtc::AudioFrame> frame_;
  VolumeReader readVolume_;
  VolumeWriter writeVolume_;
};

} // namespace VkxMedia
