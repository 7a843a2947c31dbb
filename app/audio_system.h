// TSound and TAudioSystem: the sounds the program plays through the core (ring, ringback,
// auto-answer beep, DTMF key tones), who owns the ring and the ringback, and the stored volumes.
#pragma once

#include <QTimer>
#include <cstdint>
#include <memory>
#include <vector>

namespace vkx::app {

class TLogSystem;

class TSound {
public:
  TSound() = default;
  ~TSound();
  TSound(const TSound&) = delete;
  TSound& operator=(const TSound&) = delete;

  // kind 0: 520+480 Hz, 1: 480+440 Hz, 2: 440+440 Hz; other kinds leave the sound empty.
  static std::unique_ptr<TSound> CreateTone(int kind, double seconds, int rate = 8000);
  static std::unique_ptr<TSound> FromSamples(std::vector<std::int16_t> samples);
  static std::unique_ptr<TSound> CreateDtmf(int index, double seconds, int rate = 8000);

  void Prepare(int rate, bool loop, int pauseMs);
  void Release();
  void Play(int device);
  void Stop();
  void StartPlayback(int mode);
  void SetSoundVolume(int percent);

  const std::vector<std::int16_t>& Samples() const { return samples_; }
  int CoreId() const { return core_id_; }

private:
  std::vector<std::int16_t> samples_;
  int device_ = 0;
  int core_id_ = -1;
};

class TAudioSystem {
public:
  explicit TAudioSystem(TLogSystem* log);
  ~TAudioSystem();

  // Hands every sound to the core; after each core initialisation.
  void PrepareSounds();

  void StartRing(int owner);
  void StopRing(int owner);
  void StartRingback(int owner);
  void StopRingback(int owner);
  int RingOwner() const { return ring_owner_; }
  int RingbackOwner() const { return ringback_owner_; }

  void PlayDtmfTone(int index);
  void SendDtmfTone(int index);
  void PlayAutoAnswerTone();

  void StoreInputVolume(double value);
  void StoreOutputVolume(double value);
  double InputVolume() const { return input_volume_; }
  double OutputVolume() const { return output_volume_; }

  bool MuteOnEarlyMedia = false;
  bool RingWhenTalking = true;
  bool DisableDtmfSounds = false;
  bool RingingMuted = false;
  bool PcSpeakerRing = false;

private:
  void PlayRing();

  TLogSystem* log_;
  QTimer ring_timer_, ringback_timer_;
  int ring_owner_ = -1;
  int ringback_owner_ = -1;
  double input_volume_ = 1.0, output_volume_ = 1.0;
  std::unique_ptr<TSound> ring_, ringback_, auto_answer_, beeper_;
  std::vector<std::unique_ptr<TSound>> dtmf_;
  TSound* current_dtmf_ = nullptr;
};

} // namespace vkx::app
