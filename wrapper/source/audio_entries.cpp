#include "audio_entries.h"

#include "audio_device_driver.h"
#include "audio_level_meter.h"
#include "conference_manager.h"
#include "core_library.h"
#include "log.h"

#include <portaudio.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace entries {

namespace {

using VkxMedia::AudioDeviceDriver;
constexpr const char* kLog = "media";

CoreLibrary& Core() {
  return CoreLibrary::Instance();
}

bool Ready() {
  return Core().initialised();
}

int SetDevice(int index, const char* what, int (*set)(int), int& current) {
  if (!Ready()) {
    VKX_DEBUG(kLog, what << index);
    return -2;
  }
  const int result = set(index); // logs the attempt itself
  if (result == 0) {
    current = index;
  }
  return result;
}

int GetDevice(int current, const char* what) {
  if (!Ready()) {
    return -1;
  }
  VKX_DEBUG(kLog, what << current);
  return current;
}

constexpr std::uint16_t kDtmfPairs[17][2] = {
    {1336, 941}, {1209, 697}, {1336, 697}, {1477, 697}, {1209, 770}, {1336, 770},
    {1477, 770}, {1209, 852}, {1336, 852}, {1477, 852}, {1209, 941}, {1477, 941},
    {1633, 697}, {1633, 770}, {1633, 852}, {1633, 941}, {1633, 697}};

template <typename Fn> int WithConferences(int uninitialised, Fn fn) {
  if (!Ready() || !Core().conferenceManager()) {
    return uninitialised;
  }
  return fn(*Core().conferenceManager());
}

} // namespace

// --- Sound devices ---------------------------------------------------------------------------

int SetInputMute(int, int flag) {
  if (!Ready()) {
    return -2;
  }
  return AudioDeviceDriver::SetInputMuted(flag != 0);
}

int SetOutputMute(int, int flag) {
  if (!Ready()) {
    return -2;
  }
  return AudioDeviceDriver::SetOutputMuted(flag != 0);
}

int SetInputDevice(int index) {
  const int result = SetDevice(index, "Set Current Input Device to ",
                               &AudioDeviceDriver::SetInputDevice, Core().inputDevice);
  if (result == 0 && Core().levelMeter()) {
    Core().levelMeter()->UpdateInputDevice();
  }
  return result;
}

int SetOutputDevice(int index) {
  const int result = SetDevice(index, "Set Current Output Device to ",
                               &AudioDeviceDriver::SetOutputDevice, Core().outputDevice);
  if (result == 0 && Core().levelMeter()) {
    Core().levelMeter()->UpdateOutputDevice();
  }
  return result;
}

int SetRingingDevice(int index) {
  return SetDevice(index, "Set Current Ringing Device to ", &AudioDeviceDriver::SetRingingDevice,
                   Core().ringingDevice);
}

int GetInputDevice() {
  return GetDevice(Core().inputDevice, "Current Input Device= ");
}
int GetOutputDevice() {
  return GetDevice(Core().outputDevice, "Current Output Device= ");
}
int GetRingingDevice() {
  return GetDevice(Core().ringingDevice, "Current Ringing Device= ");
}

int GetDeviceCount() {
  if (!Ready()) {
    return -1;
  }
  const int count = AudioDeviceDriver::DeviceCount();
  VKX_DEBUG(kLog, "Current Device Count= " << count);
  return count;
}

int GetDefaultInputDevice() {
  if (!Ready()) {
    return -1;
  }
  const int index = AudioDeviceDriver::DefaultInputDevice();
  VKX_DEBUG(kLog, "Default Input Device= " << index);
  return index;
}

int GetDefaultOutputDevice() {
  if (!Ready()) {
    return -1;
  }
  const int index = AudioDeviceDriver::DefaultOutputDevice();
  VKX_DEBUG(kLog, "Default Output Device= " << index);
  return index;
}

const PaDeviceInfo* GetDeviceInfo(int index) {
  if (!Ready()) {
    return nullptr;
  }
  return AudioDeviceDriver::DeviceInfo(index);
}

int GetDeviceDirection(const PaDeviceInfo* device) {
  if (!Ready() || !device) {
    return -1;
  }
  const bool in = device->maxInputChannels > 0;
  const bool out = device->maxOutputChannels > 0;
  if (in && out) {
    return 2;
  }
  if (in) {
    return 0;
  }
  return out ? 1 : -1;
}

int RedetectDevices() {
  const int result = AudioDeviceDriver::RedetectDevices();
  if (result != 0) {
    return result;
  }
  Core().inputDevice = AudioDeviceDriver::inputDevice();
  Core().outputDevice = AudioDeviceDriver::outputDevice();
  Core().ringingDevice = AudioDeviceDriver::ringingDevice();
  return 0;
}

int SetAudioOption(int value) {
  AudioDeviceDriver::SetAutoMicSelection(value);
  return 0;
}

// --- Tones -----------------------------------------------------------------------------------

void DualTone(unsigned freq1, unsigned freq2, short* out, unsigned count) {
  if (!out) {
    return;
  }
  constexpr double kTwoPi = 6.28318530718;
  const double f1 = static_cast<std::uint16_t>(freq1);
  const double f2 = static_cast<std::uint16_t>(freq2);
  for (unsigned i = 0; i < count; ++i) {
    const double v =
        32767.0 * (std::sin(kTwoPi * f2 * i / 8000.0) + std::sin(kTwoPi * f1 * i / 8000.0));
    // Two full-scale sines reach about +-65534: clipped, not wrapped into the opposite sign.
    const auto truncated = static_cast<long>(v);
    out[i] = static_cast<short>(std::clamp<long>(truncated, -32768, 32767));
  }
}

void GetDtmfToneSamples(unsigned key, int ms, short* out) {
  const auto msBits = static_cast<std::uint16_t>(ms);
  if (key >= 17 || msBits == 0 || !out) {
    return;
  }
  const auto count = static_cast<std::uint16_t>(msBits * 8);
  DualTone(kDtmfPairs[key][0], kDtmfPairs[key][1], out, count);
}

int GetDualToneSamples(int freq1, int freq2, short* out, int count) {
  DualTone(static_cast<unsigned>(freq1), static_cast<unsigned>(freq2), out,
           static_cast<std::uint16_t>(count));
  return 0;
}

// --- Sounds, playback and recordings ---------------------------------------------------------

int SoundCreate(const void* pcm, int length, int bytesPerSample, short sampleRate, int loop,
                int gapMs) {
  if (!Ready() || !pcm || length == 0) {
    return -1;
  }
  return AudioDeviceDriver::CreateSound(pcm, length, bytesPerSample,
                                        static_cast<std::uint16_t>(sampleRate), loop != 0, gapMs);
}

int SoundPlay(int soundId, int row) {
  return Ready() ? AudioDeviceDriver::StartSound(soundId, row) : -2;
}
int SoundStop(int soundId, int row) {
  return Ready() ? AudioDeviceDriver::StopSound(soundId, row) : -2;
}
int SoundDestroy(int soundId) {
  return Ready() ? AudioDeviceDriver::DestroySound(soundId) : -2;
}
int PlaybackStart(int soundId, int device) {
  return Ready() ? AudioDeviceDriver::StartPlayback(soundId, device) : -2;
}
int PlaybackStop() {
  return Ready() ? AudioDeviceDriver::StopPlayback() : -2;
}

int SetSoundVolume(int percent) {
  AudioDeviceDriver::SetPlaybackVolume(percent);
  return 0;
}

int GetSoundVolume(int* out) {
  if (!out) {
    return -1;
  }
  *out = AudioDeviceDriver::GetPlaybackVolume();
  return 0;
}

int SetSoundPaused(int soundId, int flag) {
  return AudioDeviceDriver::SetSoundPaused(soundId, flag);
}
int SetPlaybackPaused(int flag) {
  return AudioDeviceDriver::SetPlaybackPaused(flag);
}
int StartPcmDump() {
  return AudioDeviceDriver::OpenPcmDumps();
}
int StopPcmDump() {
  return AudioDeviceDriver::ClosePcmDumps();
}

int RecordingCreate(int lengthMs, int* outId) {
  if (!Ready()) {
    return -2;
  }
  if (!outId) {
    return -1;
  }
  return AudioDeviceDriver::CreateRecording(outId, lengthMs);
}

int RecordingStart(int recordingId) {
  return Ready() ? AudioDeviceDriver::StartRecording(recordingId) : -2;
}
int RecordingStop(int recordingId) {
  return Ready() ? AudioDeviceDriver::StopRecording(recordingId) : -2;
}

int RecordingGetData(int recordingId, short** data, int* samples) {
  if (!Ready()) {
    return -2;
  }
  if (!data || !samples) {
    return -1;
  }
  return AudioDeviceDriver::GetRecordingData(recordingId, reinterpret_cast<std::int16_t**>(data),
                                             samples);
}

int RecordingToSound(int recordingId, int* outSoundId) {
  if (!Ready()) {
    return -2;
  }
  if (!outSoundId) {
    return -1;
  }
  return AudioDeviceDriver::CreateSoundFromRecording(recordingId, outSoundId);
}

int RecordingDestroy(int recordingId) {
  return Ready() ? AudioDeviceDriver::DestroyRecording(recordingId) : -2;
}

// --- Levels, volumes and voice processing ----------------------------------------------------

void SetLevelChangeThreshold(double value) {
  if (Ready() && Core().levelMeter()) {
    Core().levelMeter()->SetChangeThreshold(value);
  }
}

double GetLevelChangeThreshold() {
  return Ready() && Core().levelMeter() ? Core().levelMeter()->GetChangeThreshold() : -1.0;
}

int SetInputVolume(double volume) {
  return Ready() && Core().levelMeter() ? Core().levelMeter()->SetInputVolume(volume) : -2;
}

int SetOutputVolume(double volume) {
  return Ready() && Core().levelMeter() ? Core().levelMeter()->SetOutputVolume(volume) : -2;
}

int SetMicBoost(int flag) {
  if (Ready() && Core().levelMeter()) {
    Core().levelMeter()->SetMicBoost(flag);
  }
  return -2; // the caller learns the state through GetMicBoost
}

double GetInputVolume() {
  return Ready() && Core().levelMeter() ? Core().levelMeter()->CurrentInputVolume() : -1.0;
}

double GetOutputVolume() {
  return Ready() && Core().levelMeter() ? Core().levelMeter()->CurrentOutputVolume() : -1.0;
}

int GetMicBoost() {
  return Ready() && Core().levelMeter() ? Core().levelMeter()->GetMicBoost() : -1;
}

int SetEchoCancellation(int flag) {
  return AudioDeviceDriver::SetEchoCancellation(flag != 0);
}

int SetAgcAndNoiseSuppression(int flag) {
  return Ready() ? AudioDeviceDriver::SetAgcAndNs(flag != 0) : -2;
}

int SetAgc(int flag) {
  return AudioDeviceDriver::SetAgc(flag != 0);
}

int SetNoiseSuppression(int flag) {
  return AudioDeviceDriver::SetNoiseSuppression(flag != 0);
}

int SetInitExtEC(void* fn) {
  AudioDeviceDriver::SetExternalEcInit(reinterpret_cast<AudioDeviceDriver::ExternalEcInit>(fn));
  return 0;
}
int SetGetExtECVersion(void* fn) {
  AudioDeviceDriver::SetExternalEcGetVersion(fn);
  return 0;
}
int SetExtECProcessSpkrBlock(void* fn) {
  AudioDeviceDriver::SetExternalEcProcessSpeakerBlock(fn);
  return 0;
}
int SetExtECProcessMicBlock(void* fn) {
  AudioDeviceDriver::SetExternalEcProcessMicBlock(fn);
  return 0;
}
int SetCloseExtEC(void* fn) {
  AudioDeviceDriver::SetExternalEcClose(reinterpret_cast<AudioDeviceDriver::ExternalEcClose>(fn));
  return 0;
}

// --- Local conferences -----------------------------------------------------------------------

int ConferenceCreate(int inputDevice, int outputDevice) {
  return WithConferences(
      -1, [&](ConferenceManager& m) { return m.CreateConference(inputDevice, outputDevice); });
}
int ConferenceDestroy(int id) {
  return WithConferences(-2, [&](ConferenceManager& m) { return m.DestroyConference(id); });
}
int ConferenceStart(int id) {
  return WithConferences(-2, [&](ConferenceManager& m) { return m.StartConference(id); });
}
int ConferenceStop(int id) {
  return WithConferences(-2, [&](ConferenceManager& m) { return m.StopConference(id); });
}
int ConferenceHold(int id) {
  return WithConferences(-2, [&](ConferenceManager& m) { return m.HoldConference(id); });
}
int ConferenceUnhold(int id) {
  return WithConferences(-2, [&](ConferenceManager& m) { return m.UnholdConference(id); });
}
int ConferenceAddCall(int id, int callId) {
  return WithConferences(-2, [&](ConferenceManager& m) { return m.AddCall(id, callId); });
}
int ConferenceRemoveCall(int id, int callId) {
  return WithConferences(-2, [&](ConferenceManager& m) { return m.RemoveCall(id, callId); });
}
int ConferenceMuteCall(int id, int callId) {
  return WithConferences(-2, [&](ConferenceManager& m) { return m.MuteCall(id, callId); });
}
int ConferenceUnmuteCall(int id, int callId) {
  return WithConferences(-2, [&](ConferenceManager& m) { return m.UnmuteCall(id, callId); });
}
int ConferenceSetOutputDevice(int id, int device) {
  return WithConferences(
      -2, [&](ConferenceManager& m) { return m.SetConferenceOutputDevice(id, device); });
}
int ConferenceSetInputDevice(int id, int device) {
  return WithConferences(
      -2, [&](ConferenceManager& m) { return m.SetConferenceInputDevice(id, device); });
}
int ConferenceHasCall(int callId, int id) {
  return WithConferences(-1, [&](ConferenceManager& m) { return m.HasCall(id, callId); });
}
int ConferenceGetPeerCount(int id, char* out) {
  return WithConferences(-2, [&](ConferenceManager& m) {
    if (!out) {
      return -2;
    }
    const int count = m.GetPeerCount(id);
    if (count < 0) {
      return -2;
    }
    *out = static_cast<char>(count);
    return 0;
  });
}

} // namespace entries
