// The sound-device layer: one process-wide state behind static operations. It owns the
// PortAudio streams of the input, output and ringing devices and the mixer table through which
// every audio stream of the core meets them: three rows (speaker, ringing, capture) of 16
// containers each. The device callback mixes the speaker and ringing rows to the devices and
// hands the captured signal to every capture-row consumer. Without a device a virtual clock
// runs the same callback every 20 ms.
//
// Locks, in this order: playback, sounds, table, device. The callback takes the playback and
// table locks with a bounded wait and never the device lock; the callback never stops its own
// stream: the audio thread does, after confirming that the rows are still empty.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

class ApplEventQueue;
struct CoreEventCallbacks;
struct PaDeviceInfo;

namespace VkxMedia {

class MediaStreamSource;
class MediaStreamContainer;
class EchoCanceller;
class RecordMediaStreamSource;

enum MixerRow : int { SpeakerRow = 0, RingingRow = 1, CaptureRow = 2 };
enum StreamLayout : std::uint8_t {
  DuplexOnly = 0,
  SplitStreams = 1,
  DuplexWithRinging = 2,
  SplitWithRinging = 3,
  LayoutUnknown = 255
};

class AudioDeviceDriver {
public:
  AudioDeviceDriver() = delete;

  static constexpr int kRowSlots = 16;
  static constexpr int kMaxBlock = 9600;

  static int InitDriver();
  // Settles what the sound libraries read from the process (their error hooks, the environment)
  // before InitDriver runs on another thread: setting the environment while other threads read
  // it is not safe. InitDriver does it too when nobody did before.
  static void PrepareSoundLibraries();
  static int ReleaseDriver();
  // Creates the media event queue bound to the caller's record and posts into it from now on;
  // the caller owns the queue and keeps it until the driver is released.
  static ApplEventQueue* CreateEventQueue(CoreEventCallbacks* callbacks);
  static void SetEventQueue(ApplEventQueue* queue);

  static int CreateStreams();
  static int CloseStreams();
  static int StartStreams();
  static int StopStreams();
  static int RestartStreams();
  static int StartInputStream();
  static int StartOutputStream();
  static int StartRingingStream();
  static int StopInputStream();
  static int StopOutputStream();
  static int StopRingingStream();

  static int AddInputStream(MediaStreamSource* source);
  static int RemoveInputStream(int sourceId);
  static int AddOutputStream(MediaStreamSource* source);
  static int RemoveOutputStream(int sourceId);
  static int AddRingingStream(MediaStreamSource* source);
  static int RemoveRingingStream(int sourceId);

  static int SetInputDevice(int index);
  static int SetOutputDevice(int index);
  static int SetRingingDevice(int index);
  static int RedetectDevices();
  static int DefaultInputDevice();
  static int DefaultOutputDevice();
  // PortAudio's device count, or its "not initialised" code (-10000) without a device list.
  static int DeviceCount();
  // PortAudio's record of a device (owned by PortAudio), or null.
  static const PaDeviceInfo* DeviceInfo(int index);
  static void SetAutoMicSelection(int flag);

  static double GetInputVolume();
  static int SetInputVolume(double volume);
  static double GetOutputVolume();
  static int SetOutputVolume(double volume);
  static int GetMicrophoneBoost();
  static int SetMicrophoneBoost(int flag);
  static int SetInputMuted(bool muted);
  static int SetOutputMuted(bool muted);

  static int OpenPcmDumps();
  static int ClosePcmDumps();

  // The external echo canceller's functions (entries 103 to 107). Only the initialisation (at
  // StartStreams) and the close (at StopStreams) are called; the others are kept for it.
  using ExternalEcInit = int (*)();
  using ExternalEcClose = void (*)();
  using ExternalEcFunction = void*;
  static void SetExternalEchoCanceller(ExternalEcInit init, ExternalEcClose close);
  static void SetExternalEcInit(ExternalEcInit init);
  static void SetExternalEcClose(ExternalEcClose close);
  static void SetExternalEcGetVersion(ExternalEcFunction fn);
  static void SetExternalEcProcessSpeakerBlock(ExternalEcFunction fn);
  static void SetExternalEcProcessMicBlock(ExternalEcFunction fn);
  static ExternalEcFunction externalEcGetVersion();
  static ExternalEcFunction externalEcProcessSpeakerBlock();
  static ExternalEcFunction externalEcProcessMicBlock();

  // The voice processing switches: stored for the next InitDriver and applied to the live
  // echo canceller under the device lock. SetAgcAndNs reaches the live instance only; -2
  // without one.
  static int SetEchoCancellation(bool on);
  static int SetAgc(bool on);
  static int SetNoiseSuppression(bool on);
  static int SetAgcAndNs(bool on);
  // The live echo canceller (null when none); for its users under the device lock and tests.
  static EchoCanceller* echoCanceller();
  // Where the gain control reads the microphone volume and sends the one it chose; set by the
  // owner of the level meter, cleared with null functions.
  using MicVolumeReader = double (*)(void*);
  using MicVolumeWriter = void (*)(void*, double);
  static void SetMicVolumeHooks(MicVolumeReader read, MicVolumeWriter write, void* context);
  static bool HasInputMixer();
  // Whether any stream's card has a mixer (whose controls can change).
  static bool HasMixer();

  // Sounds, the playback that replaces the microphone towards the calls, and microphone
  // recordings. Lock order: playback, sounds, table, device; recordings on their own.
  static int CreateSound(const void* pcm, int lengthBytes, int bytesPerSample, int sampleRate,
                         bool loop, int gapMs);
  static int StartSound(int soundId, int row);
  static int StopSound(int soundId, int row);
  static int DestroySound(int soundId);
  static int SetSoundPaused(int soundId, int flag);
  static int StartPlayback(int soundId, int device);
  static int StopPlayback();
  static int SetPlaybackPaused(int flag);
  static void SetPlaybackVolume(int percent);
  static int GetPlaybackVolume();
  static int CreateRecording(int* outId, int lengthMs);
  static int FindRecording(int recordingId, RecordMediaStreamSource** out);
  static int StartRecording(int recordingId);
  static int StopRecording(int recordingId);
  static int GetRecordingData(int recordingId, std::int16_t** data, int* samples);
  static int CreateSoundFromRecording(int recordingId, int* outSoundId);
  static int DestroyRecording(int recordingId);
  static int playbackSoundId();
  static int playbackDevice();
  // ReleaseDriver's part: deletes every sound, recording and the playback copy.
  static void ReleaseSoundsAndRecordings();

  // The playback that replaces the microphone for the calls (sounds layer): the container is
  // read by the callback under the playback lock; `volume` is in percent.
  static void SetPlayback(std::unique_ptr<MediaStreamContainer> container, int soundId, int volume);
  // The media event queue (null when none); events posted here reach the caller's poll.
  static ApplEventQueue* eventQueue();
  static void ClearPlayback();
  static bool PlaybackActive();

  // Runs the device callback once (the virtual clock's and PortAudio's path): capture in,
  // playback out, `frames` device frames. 0 continue, 1 complete.
  static int AudioCallback(const std::int16_t* input, std::int16_t* output, unsigned long frames);

  // State for the layer's users and tests.
  static bool initialised();
  static bool streamsCreated();
  static bool streamsActive();
  static bool usingVirtualAudio();
  static int mixerRate();
  static int deviceRate();
  static int framesPerBuffer();
  static int rowCount(MixerRow row);
  static std::uint8_t streamLayout();
  static double inputLevel();
  static double outputLevel();
  static int inputDevice();
  static int outputDevice();
  static int ringingDevice();

  // The locks. The callback waits for the playback and table locks only a few milliseconds
  // and plays that block as silence when it cannot have them, so a stop made under any lock
  // never waits on a callback that is blocked on it.
  using Lock = std::recursive_mutex;
  static Lock& playbackLock();
  static Lock& soundsLock();
  static Lock& tableLock();
  static Lock& deviceLock();
};

} // namespace VkxMedia
