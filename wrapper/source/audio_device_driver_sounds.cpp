// The sound-device layer's sounds, playback and microphone recordings. Sounds are played on
// the speaker or ringing row; the playback replaces the microphone towards the calls (and may
// be heard locally too); recordings take the captured signal into memory.
#include "audio_device_driver.h"

#include "log.h"
#include "media_stream_container.h"
#include "record_media_stream_source.h"
#include "sound_media_stream_source.h"

#include <map>
#include <memory>
#include <mutex>

namespace VkxMedia {

namespace {

constexpr const char* kLog = "media";
constexpr int kPlaybackRate = 8000;

struct SoundsState {
  // Guarded by the driver's sounds lock.
  std::map<int, std::unique_ptr<SoundMediaStreamSource>> sounds;
  // Guarded by `recordingsLock`.
  std::mutex recordingsLock;
  std::map<int, std::unique_ptr<RecordMediaStreamSource>> recordings;
  // Guarded by the driver's playback lock.
  int playbackSoundId = -1;
  int playbackDevice = 2;
  std::unique_ptr<SoundMediaStreamSource> playbackSource;
};

SoundsState& T() {
  static SoundsState state;
  return state;
}

bool LocalRow(int device) {
  return device == SpeakerRow || device == RingingRow;
}

} // namespace

int AudioDeviceDriver::CreateSound(const void* pcm, int lengthBytes, int bytesPerSample,
                                   int sampleRate, bool loop, int gapMs) {
  if (!pcm || lengthBytes <= 0 || bytesPerSample <= 0 || bytesPerSample > 255 ||
      sampleRate < 1000 || sampleRate > 65535 || gapMs < 0) {
    return -1;
  }
  std::unique_ptr<SoundMediaStreamSource> sound;
  try {
    sound = std::make_unique<SoundMediaStreamSource>(
        static_cast<std::uint16_t>(sampleRate), lengthBytes, pcm,
        static_cast<std::uint8_t>(bytesPerSample), loop,
        static_cast<std::uint16_t>(std::min(gapMs, 65535)));
  } catch (const std::bad_alloc&) {
    return -1;
  }
  if (sound->Create() != 0) {
    return -1;
  }
  const int id = sound->GetId();
  std::lock_guard sounds(soundsLock());
  T().sounds[id] = std::move(sound);
  return id;
}

int AudioDeviceDriver::StartSound(int soundId, int row) {
  if (!LocalRow(row)) {
    return -2;
  }
  std::lock_guard sounds(soundsLock());
  auto it = T().sounds.find(soundId);
  if (it == T().sounds.end()) {
    return -1;
  }
  SoundMediaStreamSource* sound = it->second.get();
  if (!sound || rowCount(static_cast<MixerRow>(row)) >= kRowSlots) {
    return -2;
  }
  sound->Start();
  sound->ResetPosition();
  // Adding to the row raises the mixer rate for a faster sound, creates the streams when
  // needed and starts the stream that plays the row.
  return row == SpeakerRow ? AddOutputStream(sound) : AddRingingStream(sound);
}

int AudioDeviceDriver::StopSound(int soundId, int row) {
  if (!LocalRow(row)) {
    return -2;
  }
  {
    std::lock_guard sounds(soundsLock());
    auto it = T().sounds.find(soundId);
    if (it != T().sounds.end() && it->second) {
      it->second->Stop();
    }
  }
  return row == SpeakerRow ? RemoveOutputStream(soundId) : RemoveRingingStream(soundId);
}

int AudioDeviceDriver::DestroySound(int soundId) {
  std::lock_guard sounds(soundsLock());
  auto it = T().sounds.find(soundId);
  if (it == T().sounds.end()) {
    return -2;
  }
  StopSound(soundId, SpeakerRow);
  StopSound(soundId, RingingRow);
  T().sounds.erase(it);
  return 0;
}

int AudioDeviceDriver::SetSoundPaused(int soundId, int flag) {
  if (!initialised()) {
    return -2;
  }
  std::lock_guard sounds(soundsLock());
  auto it = T().sounds.find(soundId);
  if (it == T().sounds.end() || !it->second) {
    return -2;
  }
  return it->second->SetPaused(flag);
}

int AudioDeviceDriver::StartPlayback(int soundId, int device) {
  SoundsState& t = T();
  std::lock_guard playback(playbackLock());
  if (t.playbackSoundId != -1 && LocalRow(t.playbackDevice)) {
    StopSound(t.playbackSoundId, t.playbackDevice);
  }
  if (soundId != t.playbackSoundId) {
    ClearPlayback();
    t.playbackSource.reset();
    t.playbackSoundId = -1;
    std::lock_guard sounds(soundsLock());
    auto it = t.sounds.find(soundId);
    if (it != t.sounds.end() && it->second) {
      try {
        t.playbackSource = std::make_unique<SoundMediaStreamSource>(*it->second);
        t.playbackSoundId = soundId;
      } catch (const std::bad_alloc&) {
        t.playbackSource.reset();
      }
    }
  }
  if (t.playbackSoundId == -1 || !t.playbackSource) {
    return -2;
  }
  t.playbackDevice = device;
  if (LocalRow(device)) {
    StartSound(soundId, device);
  }
  t.playbackSource->Start();
  t.playbackSource->ResetPosition();
  // The callback reads the copy through a container at the calls' 8000 Hz.
  SetPlayback(std::make_unique<MediaStreamContainer>(t.playbackSource.get(), kPlaybackRate),
              soundId, GetPlaybackVolume());
  return 0;
}

int AudioDeviceDriver::StopPlayback() {
  SoundsState& t = T();
  std::lock_guard playback(playbackLock());
  if (t.playbackSoundId != -1 && LocalRow(t.playbackDevice)) {
    StopSound(t.playbackSoundId, t.playbackDevice);
  }
  ClearPlayback();
  return 0;
}

int AudioDeviceDriver::SetPlaybackPaused(int flag) {
  SoundsState& t = T();
  std::lock_guard playback(playbackLock());
  if (!PlaybackActive() || !t.playbackSource) {
    return -2;
  }
  t.playbackSource->SetPaused(flag);
  if (t.playbackSoundId != -1 && t.playbackDevice != 2) {
    SetSoundPaused(t.playbackSoundId, flag);
  }
  return 0;
}

int AudioDeviceDriver::playbackSoundId() {
  std::lock_guard playback(playbackLock());
  return T().playbackSoundId;
}

int AudioDeviceDriver::playbackDevice() {
  std::lock_guard playback(playbackLock());
  return T().playbackDevice;
}

int AudioDeviceDriver::CreateRecording(int* outId, int lengthMs) {
  if (!outId || lengthMs <= 0 || lengthMs > 24 * 3600 * 1000) {
    return -2;
  }
  std::unique_ptr<RecordMediaStreamSource> recording;
  try {
    recording = std::make_unique<RecordMediaStreamSource>(eventQueue(), lengthMs * 8);
  } catch (const std::bad_alloc&) {
    return -2;
  }
  const int id = recording->GetId();
  std::lock_guard lock(T().recordingsLock);
  T().recordings[id] = std::move(recording);
  *outId = id;
  return 0;
}

int AudioDeviceDriver::FindRecording(int recordingId, RecordMediaStreamSource** out) {
  std::lock_guard lock(T().recordingsLock);
  auto it = T().recordings.find(recordingId);
  if (it == T().recordings.end()) {
    return -2;
  }
  if (out) {
    *out = it->second.get();
  }
  return 0;
}

int AudioDeviceDriver::StartRecording(int recordingId) {
  RecordMediaStreamSource* recording = nullptr;
  const int found = FindRecording(recordingId, &recording);
  if (found != 0 || !recording) {
    return found;
  }
  // A recording started again begins afresh; it must not sit in the capture row twice, where
  // every block would be written into it two times.
  RemoveInputStream(recordingId);
  recording->Start();
  return AddInputStream(recording);
}

int AudioDeviceDriver::StopRecording(int recordingId) {
  RecordMediaStreamSource* recording = nullptr;
  if (FindRecording(recordingId, &recording) != 0) {
    return -2;
  }
  recording->Stop();
  RemoveInputStream(recordingId);
  return 0;
}

int AudioDeviceDriver::GetRecordingData(int recordingId, std::int16_t** data, int* samples) {
  std::lock_guard lock(T().recordingsLock);
  auto it = T().recordings.find(recordingId);
  if (it == T().recordings.end()) {
    return -2;
  }
  RecordMediaStreamSource& recording = *it->second;
  std::lock_guard source(recording.mutex());
  if (data) {
    *data = const_cast<std::int16_t*>(recording.buffer());
  }
  if (samples) {
    *samples = recording.filled();
  }
  return 0;
}

int AudioDeviceDriver::CreateSoundFromRecording(int recordingId, int* outSoundId) {
  std::lock_guard lock(T().recordingsLock);
  auto it = T().recordings.find(recordingId);
  if (it == T().recordings.end()) {
    return -2;
  }
  RecordMediaStreamSource& recording = *it->second;
  int id = -1;
  {
    std::lock_guard source(recording.mutex());
    if (!recording.buffer() || recording.filled() <= 0) {
      return -2;
    }
    id = CreateSound(recording.buffer(), recording.filled() * 2, 2, 8000, false, 0);
  }
  if (id < 0) {
    return -2;
  }
  if (outSoundId) {
    *outSoundId = id;
  }
  return 0;
}

int AudioDeviceDriver::DestroyRecording(int recordingId) {
  std::unique_ptr<RecordMediaStreamSource> recording;
  {
    std::lock_guard lock(T().recordingsLock);
    auto it = T().recordings.find(recordingId);
    if (it == T().recordings.end()) {
      return -2;
    }
    recording = std::move(it->second);
    T().recordings.erase(it);
  }
  recording->Stop();
  RemoveInputStream(recordingId);
  return 0;
}

void AudioDeviceDriver::ReleaseSoundsAndRecordings() {
  SoundsState& t = T();
  {
    std::lock_guard playback(playbackLock());
    ClearPlayback();
    t.playbackSource.reset();
    t.playbackSoundId = -1;
    t.playbackDevice = 2;
    std::lock_guard sounds(soundsLock());
    t.sounds.clear();
  }
  std::lock_guard lock(t.recordingsLock);
  t.recordings.clear();
  VKX_DEBUG(kLog, "Sounds and recordings released");
}

} // namespace VkxMedia
