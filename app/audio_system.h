// TSound and TAudioSystem: the sounds the program plays through the core (ring, ringback,
// auto-answer beep, DTMF key tones), who owns the ring and the ringback, the user's audio
// devices and switches as they are pushed into the core, and the stored volumes.
#pragma once

#include "codec_system.h"

#include <QString>
#include <QStringList>
#include <QTimer>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace vkx::app {

class TExternalDevicePluginSystem;
class TLanguageSystem;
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
  // A sound made by `make` whenever its samples are needed, and not kept: the core holds the
  // one copy of what it plays.
  static std::unique_ptr<TSound> Generated(std::function<std::vector<std::int16_t>()> make);
  static std::unique_ptr<TSound> CreateDtmf(int index, double seconds, int rate = 8000);
  // A canonical 8 kHz, 16-bit, mono PCM WAV file; throws std::runtime_error with the reason.
  static std::unique_ptr<TSound> FromWavFile(const QString& fileName);

  void Prepare(int rate, bool loop, int pauseMs);
  void Release();
  // The core was shut down, and every sound in it with it: the id means nothing any more
  // (releasing it could free another sound of the next core).
  void ForgetCoreId() { core_id_ = -1; }
  void Play(int device);
  void Stop();
  void StartPlayback(int mode);
  void SetSoundVolume(int percent);

  // The samples the core is handed: a generated sound's made afresh, else the ones kept.
  std::vector<std::int16_t> Samples() const;
  int CoreId() const { return core_id_; }

private:
  std::vector<std::int16_t> samples_;
  std::function<std::vector<std::int16_t>()> make_; // a generated sound's samples, else empty
  int device_ = 0;
  int core_id_ = -1;
};

class TAudioSystem : public TSystemBase {
public:
  TAudioSystem(TLogSystem* log, TLanguageSystem* language);
  ~TAudioSystem() override;

  // Pushes the switches and the devices into the core (the account is ignored).
  bool ApplySettings(const TAccountBase* account) override;
  // Select a device of the core by its exact name; a name the core does not have (or cannot
  // set) falls back to the system default. False for an empty name and on a fallback.
  bool SetInputDevice(const QString& name);
  bool SetOutputDevice(const QString& name);
  bool SetRingingDevice(const QString& name);
  // The names of the core's capture-only and playback-only devices, in the core's order.
  QStringList GetInputDeviceList() const;
  QStringList GetOutputDeviceList() const;
  // After the system reported a device change: asks the core to find its devices again when
  // a configured device came or went, and selects the configured devices again.
  void CheckAudioDevices();
  // The devices as the system has them now (not the core's list); the system default first.
  std::function<QStringList(bool input)> SystemDeviceNames;

  // Builds the ring sound again: from RingToneFile when set, else the generated tone; prepared
  // in the core. A refused file throws its reason after the generated tone took its place.
  void RebuildRingSound();
  const TSound* RingSound() const { return ring_.get(); }

  void SetInputVolume(double value);
  void SetOutputVolume(double value);

  // Hands every sound to the core; after each core initialisation.
  void PrepareSounds();
  // The core was shut down: its sounds went with it (PrepareSounds hands them over again).
  void ForgetCoreSounds();

  // The sound an automation client plays into the calls (none: nothing loaded). At most one
  // exists; replacing it frees the one before.
  TSound* AutomationPlayback() const { return automation_playback_.get(); }
  void SetAutomationPlayback(std::unique_ptr<TSound> sound);
  const TSound* RingbackSound() const { return ringback_.get(); }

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
  // The devices as configured, and the ones in use ("default" after a fallback).
  QString DesiredInputDevice, DesiredOutputDevice, DesiredRingingDevice;
  QString SelectedInputDevice, SelectedOutputDevice, SelectedRingingDevice;
  bool EchoCancellation = true;
  QString RingToneFile;
  bool MicBoost = false;
  bool UseExternalDevices = false;
  bool AutoMicSelection = true;
  bool UseAgc = true;
  bool UseNoiseSuppression = true;

  // The handset plug-in host: exists while UseExternalDevices is on (ApplySettings creates it
  // for the folder PluginFolder names, opens its plug-ins and hands it to
  // OnExternalDevicesCreated for the handlers).
  TExternalDevicePluginSystem* ExternalDevices() const { return external_devices_.get(); }
  void FreeExternalDevices();
  std::function<QString()> PluginFolder;
  std::function<void(TExternalDevicePluginSystem&)> OnExternalDevicesCreated;

private:
  enum class Kind { Input, Output, Ringing };
  bool SetDevice(Kind kind, const QString& name);
  void PlayRing();
  QTimer ring_timer_, ringback_timer_;
  int ring_owner_ = -1;
  int ringback_owner_ = -1;
  double input_volume_ = 1.0, output_volume_ = 0.5;
  std::unique_ptr<TSound> ring_, ringback_, auto_answer_, beeper_;
  std::unique_ptr<TSound> automation_playback_;
  std::vector<std::unique_ptr<TSound>> dtmf_;
  TSound* current_dtmf_ = nullptr;
  std::unique_ptr<TExternalDevicePluginSystem> external_devices_;
};

// A device the core reports: its index, its name and its direction (0 capture, 1 playback,
// 2 both). Every index below the core's device count that has a description, in index order.
struct TCoreAudioDevice {
  int Index = 0;
  QString Name;
  int Direction = -1;
};
std::vector<TCoreAudioDevice> CoreAudioDevices();

} // namespace vkx::app
