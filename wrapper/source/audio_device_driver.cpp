/*
 * Mixes the sources of three rows into the sound output and hands captured audio to the capture
 * row. Adding a source puts it into its row, opens the streams if none are open and starts what
 * the row needs; PortAudio, or a virtual clock when no device opens, then drives AudioCallback
 * block by block. A callback that finds its rows empty signals the audio thread, which checks
 * again under the device lock and stops the stream. All functions share one DriverState, whose
 * rows belong to the table lock and whose streams belong to the device lock. InitDriver has to
 * succeed before sources are accepted.
 */
#include "audio_device_driver.h"

#include "alsa_pcm_choice.h"
#include "appl_event_queue.h"
#include "audio_thread.h"
#include "core_clock.h"
#include "core_events.h"
#include "echo_canceller.h"
#include "log.h"
#include "media_stream_container.h"
#include "media_stream_source.h"
#include "mixer_control.h"
#include "rate_filter.h"
#include "sound_media_stream_source.h"
#include "virtual_audio.h"

#include <alsa/asoundlib.h>
#include <dlfcn.h>
#include <portaudio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

namespace VkxMedia {

namespace {

constexpr const char* kLog = "media";
constexpr int kRows = 3;
constexpr int kSlots = AudioDeviceDriver::kRowSlots;
constexpr int kMaxBlock = AudioDeviceDriver::kMaxBlock;
// How long the callback waits for a lock before it plays the block as silence.
constexpr auto kCallbackLockWait = std::chrono::milliseconds(5);
// Shortest time between two level messages sent for the regular meter. With blocks of 20 ms this
// lets about every sixth block post one.
constexpr double kLevelPostMs = 120;

using Lock = AudioDeviceDriver::Lock;

// The callback's way to take a lock: a bounded wait, so that whoever holds the lock while it
// stops a stream never waits on a callback that waits on that lock.
std::unique_lock<Lock> CallbackLock(Lock& mutex) {
  std::unique_lock<Lock> lock(mutex, std::try_to_lock);
  if (lock.owns_lock()) {
    return lock;
  }
  const auto deadline = std::chrono::steady_clock::now() + kCallbackLockWait;
  // The try comes before the clock check, so the lock gets one more chance after the last sleep.
  // With 100 microseconds a step there are at most about 50 sleeps in the 5 ms. The returned lock
  // may own nothing, so each caller has to test owns_lock() before it touches the guarded data.
  while (!lock.try_lock() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return lock;
}

// The whole state of the driver. The atomic members can be read by the callbacks and the plain
// getters without a lock; the other members rely on the lock that goes with them, or on no stream
// running while they change.
struct DriverState {
  std::atomic<bool> initialised{false};
  std::atomic<bool> streamsCreated{false};
  std::atomic<bool> streamsActive{false};
  std::atomic<int> mixerRate{8000};
  std::atomic<int> deviceRate{8000};
  // Block length in frames at the device rate, not at the mixer rate. The pairs used here all make
  // 20 ms: 160 at 8000 Hz, 882 at 44100 Hz, 960 at 48000 Hz.
  std::atomic<int> framesPerBuffer{160};
  int autoMicSelection = 1;
  double latency = 0.1;
  bool newAudioStack = true;
  // A device index of PortAudio, or -1 for none. The indices hold only until PortAudio is
  // initialised again, which is why RedetectDevices finds the devices by name.
  std::atomic<int> inputDevice{-1};
  std::atomic<int> outputDevice{-1};
  std::atomic<int> ringingDevice{-1};
  std::atomic<bool> inputMono{true};
  std::atomic<bool> outputMono{true};
  std::atomic<bool> ringingMono{true};
  // The main stream carries the input, and the output as well when it was opened duplex. The
  // output stream exists only when the two directions were opened apart, so a null output stream
  // beside a main stream means duplex.
  PaStream* mainStream = nullptr;
  PaStream* outputStream = nullptr;
  PaStream* ringingStream = nullptr;
  // The started flags say whether a direction counts as running, not whether the device has
  // stopped. The callback clears them when it finds no work, while the device runs on until the
  // audio thread stops it; a start in between must therefore accept a stream that is still
  // running.
  std::atomic<bool> mainStarted{false};
  std::atomic<bool> outputStarted{false};
  std::atomic<bool> ringingStarted{false};
  // True only while ringing has an open stream of its own. The main callback then leaves the
  // ringing row out of its mix and out of its idle test, since RingingCallback takes care of both.
  std::atomic<bool> separateRinging{false};
  std::atomic<std::uint8_t> layout{LayoutUnknown};
  std::unique_ptr<DeviceRateConverter> rateConverter;
  // The callback's view of the converter; replaced only while no stream runs.
  std::atomic<DeviceRateConverter*> converter{nullptr};
  std::atomic<bool> inputMuted{false};
  std::atomic<bool> outputMuted{false};
  std::atomic<double> inputLevel{0.0};
  std::atomic<double> outputLevel{0.0};
  std::atomic<int> lastLevelPostMs{0};
  AudioDeviceDriver::ExternalEcInit externalEcInit = nullptr;
  AudioDeviceDriver::ExternalEcClose externalEcClose = nullptr;
  AudioDeviceDriver::ExternalEcFunction externalEcGetVersion = nullptr;
  AudioDeviceDriver::ExternalEcFunction externalEcSpeakerBlock = nullptr;
  AudioDeviceDriver::ExternalEcFunction externalEcMicBlock = nullptr;
  // The echo canceller: owned here, seen by the callback through `echoView`; replaced only
  // while no stream runs.
  std::unique_ptr<EchoCanceller> echoCanceller;
  std::atomic<EchoCanceller*> echoView{nullptr};
  // The three voice-processing switches are kept apart from the canceller, because they can be set
  // before it exists; CreateEchoCanceller applies them to a new one.
  bool ecEnabled = false;
  bool agcEnabled = false;
  bool nsEnabled = false;
  // Guards the volume hooks and is held while a hook runs. It is not recursive, so a hook must not
  // call SetMicVolumeHooks.
  std::mutex hookMutex;
  AudioDeviceDriver::MicVolumeReader micVolumeReader = nullptr;
  AudioDeviceDriver::MicVolumeWriter micVolumeWriter = nullptr;
  void* micVolumeContext = nullptr;
  // While this is set, the callback passes no audio to the driver's own echo canceller in either
  // direction.
  std::atomic<bool> externalEcActive{false};
  // The boost last asked for. Opening streams switches the boost off, so RedetectDevices needs
  // this value to put it back.
  int micBoost = 0;
  // The mixers of the cards behind the open streams; null without one. Under the device lock.
  MixerObject* inputMixer = nullptr;
  MixerObject* outputMixer = nullptr;
  MixerObject* ringingMixer = nullptr;
  // Guards the queue pointer and is held during a post, so that once SetEventQueue returns no post
  // is still using the earlier queue.
  std::mutex queueMutex;
  ApplEventQueue* mediaQueue = nullptr;
  std::unique_ptr<AudioThread> audioThread;
  std::unique_ptr<VirtualAudio> virtualAudio;
  std::atomic<bool> virtualRunning{false};
  std::mutex dumpMutex;
  std::FILE* pcmOutDump = nullptr;
  std::FILE* pcmInDump = nullptr;
  // The containers in the rows are owned by the driver. In each row the first counts[row] slots
  // are in use and the rest are null; adding, removing and the clean-up after mixing keep it
  // packed this way. The counts are atomic so that the need tests can read them without the table
  // lock.
  MediaStreamContainer* rows[kRows][kSlots] = {};
  std::atomic<std::uint8_t> counts[kRows] = {};
  // Functions that hold one of these locks call others that take it again, as StartOutputStream
  // does through StartInputStream, so the Lock type has to be recursive. Where the table and the
  // device lock are held together, the table lock is taken first.
  Lock tableLock;
  Lock deviceLock;
  Lock playbackLock;
  Lock soundsLock;
  // One scratch block for each slot, shared by all rows and by both callbacks. This works because
  // MixRowLocked runs under the table lock.
  std::int16_t mixScratch[kSlots][kMaxBlock] = {};
  std::unique_ptr<MediaStreamContainer> playback;
  int playbackSoundId = -1;
  int playbackVolume = 100;
  std::atomic<bool> playbackActive{false};
  // Number of users of PortAudio: the first one initialises it and the last one terminates it.
  // Device queries test it first, because PortAudio gives no device list before it is initialised.
  int paUsers = 0;
};

DriverState& S() {
  static DriverState state;
  return state;
}

bool RowEmpty(MixerRow row) {
  return S().counts[row].load() == 0;
}

bool AnyRowHasEntry() {
  return !RowEmpty(SpeakerRow) || !RowEmpty(RingingRow) || !RowEmpty(CaptureRow);
}

// The three need tests of the current layout.
bool InputNeeded() {
  // The tests follow from which rows a stream serves. With a single duplex stream any entry in any
  // row keeps it running; with separate streams the input depends on the capture row alone; with
  // duplex plus ringing the main stream serves both speaker and capture.
  switch (S().layout.load()) {
  case DuplexOnly:
    return AnyRowHasEntry();
  case SplitStreams:
  case SplitWithRinging:
    return !RowEmpty(CaptureRow);
  case DuplexWithRinging:
    return !RowEmpty(SpeakerRow) || !RowEmpty(CaptureRow);
  // An unknown layout answers yes in all three tests, so nothing is held back or stopped on the
  // strength of a layout that was not determined.
  default:
    return true;
  }
}

bool OutputNeeded() {
  switch (S().layout.load()) {
  case DuplexOnly:
    return AnyRowHasEntry();
  case SplitStreams:
    return !RowEmpty(SpeakerRow) || !RowEmpty(RingingRow);
  case DuplexWithRinging:
    return !RowEmpty(SpeakerRow) || !RowEmpty(CaptureRow);
  case SplitWithRinging:
    return !RowEmpty(SpeakerRow);
  default:
    return true;
  }
}

bool RingingNeeded() {
  switch (S().layout.load()) {
  case DuplexOnly:
    return AnyRowHasEntry();
  // Without a ringing stream of its own, ringing is mixed into the output stream, so the test is
  // the same as the one for the output.
  case SplitStreams:
    return !RowEmpty(SpeakerRow) || !RowEmpty(RingingRow);
  case DuplexWithRinging:
  case SplitWithRinging:
    return !RowEmpty(RingingRow);
  default:
    return true;
  }
}

// The tiny addend keeps the logarithm finite for silence: a level of 1.0 gives 0 dB, 0.1 gives -20
// dB, and 0 gives about -1980 dB instead of minus infinity.
double ToDb(double level) {
  return 20.0 * std::log10(level + 1e-99);
}

void PostLevels(double inputDb, double outputDb) {
  DriverState& s = S();
  std::lock_guard lock(s.queueMutex);
  if (!s.mediaQueue) {
    return;
  }
  sMessageData_tag* message = NewMessage(ApplMessageType::MsgAudioLevels);
  if (!message) {
    return;
  }
  message->w[2] = -1;
  message->setDouble(4, inputDb);
  message->setDouble(6, outputDb);
  s.mediaQueue->PostMessage(message);
}

void PostCurrentLevels() {
  PostLevels(ToDb(S().inputLevel.load()), ToDb(S().outputLevel.load()));
}

// Takes over the event, which must come from new: without a queue it is deleted here, so the
// caller must not use it after the call.
void PostEvent(vkx::IEvent* event) {
  DriverState& s = S();
  std::lock_guard lock(s.queueMutex);
  if (s.mediaQueue) {
    s.mediaQueue->PostEvent(event);
  } else {
    delete event;
  }
}

// Follows the block's peak with a smoothing of one fifth a block. From 0, blocks at full scale
// move the level to 0.2, then 0.36, then 0.488. The peak is taken as int because the magnitude of
// -32768 does not fit into 16 bits.
void UpdateLevel(std::atomic<double>& level, const std::int16_t* samples, int count) {
  int peak = 0;
  for (int i = 0; i < count; ++i) {
    peak = std::max(peak, std::abs(static_cast<int>(samples[i])));
  }
  const double p = peak / 32767.0;
  const double current = level.load();
  level = current + (p - current) / 5.0;
}

// Mixes a row into `buffer` (the magnitude-weighted mean of what is there and every slot).
// Runs under the table lock. Sums are 64-bit: 17 full-scale inputs exceed 32 bits.
void MixRowLocked(std::int16_t* buffer, int m, MixerRow row) {
  DriverState& s = S();
  const int count = s.counts[row].load();
  bool ended[kSlots] = {};
  for (int k = 0; k < count; ++k) {
    MediaStreamContainer* container = s.rows[row][k];
    // An empty slot still counts in the sums below, so its scratch block is cleared; otherwise the
    // samples of an earlier mix would be heard again.
    if (!container) {
      std::fill(s.mixScratch[k], s.mixScratch[k] + m, 0);
      continue;
    }
    const int result = container->Read(s.mixScratch[k], m);
    // Only a sound source is taken out of the row when its read returns -2. Any other source that
    // returns -2 stays until it is removed by its id.
    ended[k] = result == -2 && dynamic_cast<SoundMediaStreamSource*>(container->source());
  }
  // Each sample is weighted by its own magnitude. Inputs of 1000 and 3000 give (1000000 + 9000000)
  // / 4000 = 2500, and 1000 with -1000 gives 0. A single source over silence passes unchanged. The
  // result cannot exceed the loudest input, so it fits into 16 bits without clipping, and the zero
  // test covers a sample where all inputs are silent.
  for (int i = 0; i < m; ++i) {
    const std::int64_t x = buffer[i];
    std::int64_t numerator = x * std::llabs(x);
    std::int64_t denominator = std::llabs(x);
    for (int k = 0; k < count; ++k) {
      const std::int64_t y = s.mixScratch[k][i];
      numerator += y * std::llabs(y);
      denominator += std::llabs(y);
    }
    buffer[i] = denominator == 0 ? 0 : static_cast<std::int16_t>(numerator / denominator);
  }
  // Sounds that reached their end leave the row; the order of the others is kept.
  int kept = 0;
  // Compacts the row in place. The write index does not overtake the read index, so no container
  // is overwritten before it has been looked at. A finished sound is stopped before its container
  // is deleted, because the source is reached through the container.
  for (int k = 0; k < count; ++k) {
    MediaStreamContainer* container = s.rows[row][k];
    if (ended[k] && container) {
      container->source()->Stop();
      delete container;
      s.rows[row][k] = nullptr;
      continue;
    }
    s.rows[row][kept++] = container;
  }
  for (int k = kept; k < count; ++k) {
    s.rows[row][k] = nullptr;
  }
  s.counts[row] = static_cast<std::uint8_t>(kept);
}

// Without the lock the buffer stays as it is, which is silence for the first row mixed. When a
// second row is mixed into the same buffer, the result of the first enters as one more input of
// the weighted mean.
void MixRow(std::int16_t* buffer, int m, MixerRow row) {
  auto lock = CallbackLock(S().tableLock);
  if (lock.owns_lock()) {
    MixRowLocked(buffer, m, row);
  }
}

// Hands the same block to each capture container. When the lock cannot be had in time the block is
// lost for all of them, so that the callback does not wait longer.
void DistributeCapture(const std::int16_t* samples, int m) {
  DriverState& s = S();
  auto lock = CallbackLock(s.tableLock);
  if (!lock.owns_lock()) {
    return;
  }
  const int count = s.counts[CaptureRow].load();
  for (int k = 0; k < count; ++k) {
    if (s.rows[CaptureRow][k]) {
      s.rows[CaptureRow][k]->Write(samples, m);
    }
  }
}

// Needs the table lock held by the caller. Containers convert to the mixer rate, so each one in
// any row has to follow when that rate changes, or it would deliver samples at the old rate.
void UpdateContainerRatesLocked() {
  DriverState& s = S();
  const auto rate = static_cast<std::uint32_t>(s.mixerRate.load());
  for (int row = 0; row < kRows; ++row) {
    for (int k = 0; k < s.counts[row]; ++k) {
      if (s.rows[row][k] && s.rows[row][k]->rate() != rate) {
        s.rows[row][k]->SetRate(rate);
      }
    }
  }
}

int PaCallback(const void* input, void* output, unsigned long frames,
               const PaStreamCallbackTimeInfo*, PaStreamCallbackFlags, void*) {
  AudioDeviceDriver::AudioCallback(static_cast<const std::int16_t*>(input),
                                   static_cast<std::int16_t*>(output), frames);
  // The stream is stopped by the audio thread once it confirmed that it has no work left;
  // completing here would end a stream that a concurrent start still counts on.
  return paContinue;
}

int RingingCallback(const void*, void* output, unsigned long frames,
                    const PaStreamCallbackTimeInfo*, PaStreamCallbackFlags, void*) {
  DriverState& s = S();
  // The stack buffer below holds kMaxBlock samples, so a larger request is cut to that size.
  const int n = static_cast<int>(std::min<unsigned long>(frames, kMaxBlock));
  if (output) {
    std::int16_t mix[kMaxBlock];
    std::fill(mix, mix + n, 0);
    MixRow(mix, n, RingingRow);
    auto* out = static_cast<std::int16_t*>(output);
    if (s.ringingMono) {
      std::copy(mix, mix + n, out);
    } else {
      for (int i = 0; i < n; ++i) {
        out[2 * i] = out[2 * i + 1] = mix[i];
      }
    }
  }
  // The table lock keeps the row from changing and the audio thread from being taken out while it
  // is signalled. The flag is cleared before the signal: a source that arrives now sees ringing as
  // stopped and starts it again, which also takes back the pending stop.
  auto lock = CallbackLock(s.tableLock);
  if (lock.owns_lock() && RowEmpty(RingingRow) && s.audioThread) {
    s.ringingStarted = false;
    // Ringing alone ending does not make the driver idle; the other two rows have to be empty as
    // well.
    if (RowEmpty(SpeakerRow) && RowEmpty(CaptureRow)) {
      s.streamsActive = false;
    }
    s.audioThread->SignalStopRinging();
  }
  return paContinue;
}

// A stream that is already running counts as started. This happens when a source arrives after the
// callback cleared the started flag but before the audio thread stopped the device.
bool PaStarted(PaError error) {
  return error == paNoError || error == paStreamIsNotStopped;
}

// A stream that is already stopped counts as stopped, so a stop can follow the audio thread's own
// stop without being reported as a failure.
bool PaStopped(PaError error) {
  return error == paNoError || error == paStreamIsStopped;
}

// Drives the callback when there is no device stream. As with a device stream, a pending stop is
// taken back before the clock starts, so that it does not end the new run.
int StartVirtualClock() {
  DriverState& s = S();
  if (!s.virtualAudio) {
    return -2;
  }
  if (s.audioThread) {
    s.audioThread->CancelStopMain();
  }
  s.virtualAudio->Start();
  s.virtualRunning = true;
  return 0;
}

void StopVirtualClock() {
  DriverState& s = S();
  if (s.virtualAudio) {
    s.virtualAudio->Stop();
    s.virtualRunning = false;
  }
}

// Starts a device stream of its own, taking back the stop the audio thread may have pending
// for it (`cancelStop`). False when the device refuses.
bool StartDeviceStream(PaStream* stream, void (AudioThread::*cancelStop)()) {
  DriverState& s = S();
  // The pending stop has to be taken back before the stream starts; otherwise a request from the
  // earlier idle phase could still act on the stream just started. The member pointer selects the
  // stop of the main or of the ringing stream.
  if (s.audioThread) {
    (s.audioThread.get()->*cancelStop)();
  }
  return PaStarted(Pa_StartStream(stream));
}

// Once no row has a source, no stream counts as started.
void IdleWhenUnused() {
  DriverState& s = S();
  if (!AnyRowHasEntry()) {
    s.mainStarted = false;
    s.outputStarted = false;
    s.ringingStarted = false;
    s.streamsActive = false;
  }
}

// The sound libraries' own complaints on a machine without a sound card (ALSA configuration
// errors, no JACK server) would go to the terminal; they are dropped and one line says what
// was found. Both libraries come with PortAudio, so their hooks are looked up, not linked.
void QuietAlsa(const char*, int, const char*, int, const char*, ...) {}
void QuietJack(const char*) {}

void SilenceSoundLibraries() {
  static std::once_flag once;
  std::call_once(once, [] {
    using AlsaHandler = void (*)(const char*, int, const char*, int, const char*, ...);
    using AlsaSetHandler = int (*)(AlsaHandler);
    if (auto set =
            reinterpret_cast<AlsaSetHandler>(dlsym(RTLD_DEFAULT, "snd_lib_error_set_handler"))) {
      set(&QuietAlsa);
    }
    using JackSetFunction = void (*)(void (*)(const char*));
    for (const char* name : {"jack_set_error_function", "jack_set_info_function"}) {
      if (auto set = reinterpret_cast<JackSetFunction>(dlsym(RTLD_DEFAULT, name))) {
        set(&QuietJack);
      }
    }
    // Looking for a JACK server must not start one.
    setenv("JACK_NO_START_SERVER", "1", 0);
  });
}

// PortAudio's ALSA host lists, and so opens, every PCM of ALSA's configuration, and each
// opening loads the PCM's plug-in module with all that it links. For the scan, ALSA's global
// configuration keeps only the PCMs a user chooses (alsa_pcm_choice.h); afterwards it is let go
// whatever the scan's outcome, so that ALSA reads the whole configuration again, and loads only
// the module of the device, when a stream opens. The pruning happens on the thread that
// initialises PortAudio, while no stream is open; nothing else in the core reads ALSA's
// configuration meanwhile.
PaError ScanChoosableDevices() {
  if (snd_config_update() < 0 || !snd_config) {
    return Pa_Initialize(); // PortAudio reports the broken configuration itself
  }
  VkxAlsa::KeepOnlyChoosable(snd_config);
  const PaError error = Pa_Initialize();
  // Listing the devices also opened each listed PCM and loaded its plug-in module (a sound
  // server's client, say): an idle program would keep it mapped for nothing. The list stays
  // with PortAudio. (A configuration file that changed during the scan was read again whole
  // and goes the same way.) Modules an open handle still uses stay loaded.
  snd_config_update_free_global();
  return error;
}

PaError QuietPaInitialize() {
  SilenceSoundLibraries();
  const PaError error = ScanChoosableDevices();
  if (error == paNoError) {
    // A device with both directions is counted on both sides, so a single headset is logged as 1
    // for input and 1 for output.
    int inputs = 0;
    int outputs = 0;
    for (int i = 0; i < Pa_GetDeviceCount(); ++i) {
      if (const PaDeviceInfo* info = Pa_GetDeviceInfo(i)) {
        inputs += info->maxInputChannels > 0 ? 1 : 0;
        outputs += info->maxOutputChannels > 0 ? 1 : 0;
      }
    }
    VKX_INFO(kLog, "Sound devices found: " << inputs << " for input, " << outputs << " for output");
  }
  return error;
}

// Counts a user only after PortAudio was initialised, so a failed attempt leaves the count at zero
// and can be repeated.
int InitPortAudio() {
  DriverState& s = S();
  if (s.paUsers == 0) {
    if (QuietPaInitialize() != paNoError) {
      return -2;
    }
  }
  ++s.paUsers;
  return 0;
}

void TerminatePortAudio() {
  DriverState& s = S();
  // The test for a positive count comes first so that a surplus call neither takes the count below
  // zero nor terminates PortAudio again.
  if (s.paUsers > 0 && --s.paUsers == 0) {
    Pa_Terminate();
  }
}

// Ringing follows the output device by default. As long as both indices are equal, CreateStreams
// opens no separate ringing stream and ringing goes through the normal output.
void ResetDefaultDevices() {
  DriverState& s = S();
  const PaDeviceIndex in = s.paUsers > 0 ? Pa_GetDefaultInputDevice() : paNoDevice;
  const PaDeviceIndex out = s.paUsers > 0 ? Pa_GetDefaultOutputDevice() : paNoDevice;
  s.inputDevice = in == paNoDevice ? -1 : in;
  s.outputDevice = out == paNoDevice ? -1 : out;
  s.ringingDevice = s.outputDevice.load();
}

// Opens the device streams at `rate` (0: the mixer rate). 0 or -1.
int OpenStream(bool outputMono, bool duplex, bool inputMono, int rate) {
  DriverState& s = S();
  if (rate == 0) {
    rate = s.mixerRate;
  }
  if (s.inputDevice < 0 && s.outputDevice < 0) {
    return -1;
  }
  PaStreamParameters in{};
  in.device = s.inputDevice;
  in.channelCount = inputMono ? 1 : 2;
  in.sampleFormat = paInt16;
  in.suggestedLatency = s.latency;
  PaStreamParameters out{};
  out.device = s.outputDevice;
  out.channelCount = outputMono ? 1 : 2;
  out.sampleFormat = paInt16;
  out.suggestedLatency = s.latency;
  const auto frames = static_cast<unsigned long>(s.framesPerBuffer.load());
  const PaStreamFlags flags = paClipOff | paDitherOff;
  PaStream* main = nullptr;
  PaStream* output = nullptr;
  if (duplex) {
    // Both branches need an input and an output device. When one of them is missing each
    // combination fails, and CreateStreams goes on to the virtual clock.
    if (s.inputDevice < 0 || s.outputDevice < 0 ||
        Pa_OpenStream(&main, &in, &out, rate, frames, flags, PaCallback, nullptr) != paNoError) {
      return -1;
    }
  } else {
    if (s.inputDevice < 0 || s.outputDevice < 0 ||
        Pa_OpenStream(&main, &in, nullptr, rate, frames, flags, PaCallback, nullptr) != paNoError) {
      return -1;
    }
    if (Pa_OpenStream(&output, nullptr, &out, rate, frames, flags, PaCallback, nullptr) !=
        paNoError) {
      // The input half is closed again, so a failed pair leaves no open stream behind for the next
      // attempt.
      Pa_CloseStream(main);
      return -1;
    }
  }
  // The state is written only after everything opened. A failed attempt thus leaves streams and
  // channel settings untouched, and the caller can go on with the next combination. From here on
  // missing stream information is only logged.
  s.mainStream = main;
  s.outputStream = output;
  s.inputMono = inputMono;
  s.outputMono = outputMono;
  const PaStreamInfo* mainInfo = Pa_GetStreamInfo(main);
  if (!mainInfo) {
    VKX_DEBUG(kLog, "OpenStream: unable to obtain InStream info");
    return 0;
  }
  // Both latencies are positive only for a duplex stream; a stream with one direction reports zero
  // for the other, and the canceller then keeps the latencies it has.
  if (mainInfo->inputLatency > 0.00001 && mainInfo->outputLatency > 0.00001) {
    if (EchoCanceller* ec = s.echoView.load()) {
      VKX_DEBUG(kLog, "Updating actual latency, input: " << mainInfo->inputLatency
                                                         << " output: " << mainInfo->outputLatency);
      ec->SetInputLatency(mainInfo->inputLatency);
      ec->SetOutputLatency(mainInfo->outputLatency);
    }
  }
  if (static_cast<int>(mainInfo->sampleRate) != rate) {
    VKX_DEBUG(kLog, "OpenStream: input stream sample rate ("
                        << mainInfo->sampleRate << ") differs the requested one (" << rate << ")");
  }
  if (output) {
    const PaStreamInfo* outInfo = Pa_GetStreamInfo(output);
    if (!outInfo) {
      VKX_DEBUG(kLog, "OpenStream: unable to obtain OutStream info");
    } else if (static_cast<int>(outInfo->sampleRate) != rate) {
      VKX_DEBUG(kLog, "OpenStream: output stream sample rate ("
                          << outInfo->sampleRate << ") differs the requested one (" << rate << ")");
    }
  }
  return 0;
}

int OpenRingingStream() {
  DriverState& s = S();
  PaStreamParameters out{};
  out.device = s.ringingDevice;
  out.channelCount = s.outputMono ? 1 : 2;
  out.sampleFormat = paInt16;
  out.suggestedLatency = s.latency;
  const auto frames = static_cast<unsigned long>(s.framesPerBuffer.load());
  const int rate = s.mixerRate;
  PaStream* stream = nullptr;
  PaError error = Pa_OpenStream(&stream, nullptr, &out, rate, frames, paClipOff | paDitherOff,
                                RingingCallback, nullptr);
  // Some devices refuse to open for output alone, so the second attempt adds the input.
  // RingingCallback ignores the input data, which is why both kinds of stream can share it. An
  // unavailable device is not tried again.
  if (error != paNoError && error != paDeviceUnavailable && s.inputDevice >= 0) {
    PaStreamParameters in{};
    in.device = s.inputDevice;
    in.channelCount = s.inputMono ? 1 : 2;
    in.sampleFormat = paInt16;
    in.suggestedLatency = s.latency;
    error = Pa_OpenStream(&stream, &in, &out, rate, frames, paClipOff | paDitherOff,
                          RingingCallback, nullptr);
  }
  if (error != paNoError) {
    return -2;
  }
  s.ringingStream = stream;
  // The stream was opened with the channel count of the main output, so the ringing callback has
  // to write the same number of channels.
  s.ringingMono = s.outputMono.load();
  return 0;
}

// Besides ending its use, clearing the init hook changes the next opening: CreateStreams tries
// 48000 Hz only while no such hook is set.
void ForgetExternalEchoCanceller() {
  DriverState& s = S();
  s.externalEcInit = nullptr;
  s.externalEcActive = false;
}

// Whether the converter for a device rate can be built now (tables handed in, 8 kHz mixer).
bool ConverterAvailable(int deviceRate) {
  DeviceRateConverter probe(S().mixerRate, deviceRate);
  return probe.ready();
}

// The audio thread is read by the callbacks under the table lock and by its own stops under the
// device lock: it is put in and taken out under both, and joined only after both are released
// (its stops wait for the device lock).
void InstallAudioThread(std::unique_ptr<AudioThread> thread) {
  DriverState& s = S();
  std::lock_guard table(s.tableLock);
  std::lock_guard device(s.deviceLock);
  s.audioThread = std::move(thread);
}

void JoinAudioThread() {
  std::unique_ptr<AudioThread> thread;
  {
    DriverState& s = S();
    std::lock_guard table(s.tableLock);
    std::lock_guard device(s.deviceLock);
    thread = std::move(s.audioThread);
  }
  thread.reset();
}

// The audio thread's stops. They run under the device lock and confirm the request first.
void AudioThreadStopMain(bool) {
  DriverState& s = S();
  std::lock_guard device(s.deviceLock);
  bool force = false;
  // The request may have been taken back since it was signalled, because a start cancels it under
  // the same device lock. In that case nothing is stopped.
  if (!s.audioThread || !s.audioThread->TakeStopMain(&force)) {
    return;
  }
  // The rows are looked at again because sources may have been added between the callback's check
  // and now. With separate ringing the ringing row does not count, as it does not use the main
  // stream.
  const bool stillIdle =
      RowEmpty(SpeakerRow) && RowEmpty(CaptureRow) && (s.separateRinging || RowEmpty(RingingRow));
  if (!force && !stillIdle) {
    // Sources arrived after the callback found the rows empty: the streams keep running.
    s.mainStarted = true;
    s.outputStarted = true;
    s.streamsActive = true;
    return;
  }
  if (s.mainStream) {
    Pa_StopStream(s.mainStream);
  }
  if (s.outputStream) {
    Pa_StopStream(s.outputStream);
  }
  StopVirtualClock();
  s.mainStarted = false;
  s.outputStarted = false;
  PostLevels(-99.0, -99.0);
}

void AudioThreadStopRinging(bool) {
  DriverState& s = S();
  std::lock_guard device(s.deviceLock);
  bool force = false;
  if (!s.audioThread || !s.audioThread->TakeStopRinging(&force)) {
    return;
  }
  // A ringing source that arrived meanwhile keeps the stream running. The callback had cleared the
  // flag, so it has to be set again.
  if (!force && !RowEmpty(RingingRow)) {
    s.ringingStarted = true;
    return;
  }
  if (s.ringingStream) {
    Pa_StopStream(s.ringingStream);
  }
  s.ringingStarted = false;
  PostLevels(-99.0, -99.0);
}

// The gain control's view of the microphone volume goes through the hooks that the level
// meter's owner installs; without them the volume is the mixer's own.
double ReadMicVolume() {
  DriverState& s = S();
  std::lock_guard lock(s.hookMutex);
  return s.micVolumeReader ? s.micVolumeReader(s.micVolumeContext)
                           : AudioDeviceDriver::GetInputVolume();
}

void WriteMicVolume(double volume) {
  DriverState& s = S();
  std::lock_guard lock(s.hookMutex);
  if (s.micVolumeWriter) {
    s.micVolumeWriter(s.micVolumeContext, volume);
  }
}

void CreateEchoCanceller() {
  DriverState& s = S();
  std::lock_guard device(s.deviceLock);
  EchoCanceller::Settings settings;
  settings.sampleRate = static_cast<std::uint16_t>(s.mixerRate.load());
  settings.framesPerBuffer = s.framesPerBuffer;
  settings.inputLatency = s.latency;
  settings.outputLatency = s.latency;
  auto ec = std::make_unique<EchoCanceller>(settings, ReadMicVolume, WriteMicVolume);
  // On failure the view stays null: audio then runs without voice processing, and the next start
  // of the input tries again to make a canceller.
  if (!ec->ready()) {
    VKX_DEBUG(kLog, "Failed to initialize echo canceller");
    return;
  }
  // The switches are applied before the pointer is published, because the callback may pick the
  // canceller up as soon as echoView is set. Moving the owner afterwards does not change the
  // object's address.
  ec->SetEc(s.ecEnabled);
  ec->SetAgc(s.agcEnabled);
  ec->SetNs(s.nsEnabled);
  s.echoView = ec.get();
  s.echoCanceller = std::move(ec);
}

std::string CardOf(int device) {
  // The index is checked against the current device list before PortAudio is asked; no device
  // gives an empty card name.
  const PaDeviceInfo* info = device >= 0 && S().paUsers > 0 && device < Pa_GetDeviceCount()
                                 ? Pa_GetDeviceInfo(device)
                                 : nullptr;
  return info ? MixerCardOf(info->name) : std::string();
}

// The mixers of the cards behind the streams just opened (under the device lock).
void OpenMixers() {
  DriverState& s = S();
  if (s.mainStream) {
    s.inputMixer =
        OpenMixer(CardOf(s.inputDevice), s.outputStream ? std::string() : CardOf(s.outputDevice));
  }
  if (s.outputStream) {
    s.outputMixer = OpenMixer(std::string(), CardOf(s.outputDevice));
  }
  if (s.ringingStream) {
    s.ringingMixer = OpenMixer(std::string(), CardOf(s.ringingDevice));
  }
}

// Picks the microphone as the recording source when asked to, switches the boost off and
// lifts a very low recording volume.
void SelectMicrophone() {
  DriverState& s = S();
  if (!s.inputMixer) {
    return;
  }
  int current = MixerGetCurrentInputSource(s.inputMixer);
  VKX_DEBUG(kLog, "CreateStreams: Current input source id= " << current);
  // The mixer may report no current source, or an index outside its list, so the index is checked
  // before it is used to read a name.
  if (current >= 0 && current < s.inputMixer->numInputs()) {
    VKX_DEBUG(kLog, "CreateStreams: Current input source name= "
                        << s.inputMixer->sources[static_cast<std::size_t>(current)].name);
  }
  if (s.autoMicSelection) {
    const int mic = MixerFindMicrophoneSource(s.inputMixer);
    VKX_DEBUG(kLog, "CreateStreams: auto mic returned " << mic);
    if (mic >= 0 && mic != current) {
      VKX_DEBUG(kLog, "CreateStreams: swithcing to source " << mic);
      VKX_DEBUG(kLog, "CreateStreams: new source name "
                          << s.inputMixer->sources[static_cast<std::size_t>(mic)].name);
      current = mic;
    }
  }
  if (current >= 0) {
    MixerSetCurrentInputSource(s.inputMixer, current);
  }
  MixerSetMicrophoneBoost(s.inputMixer, 0);
  // Only a volume below one half is lifted: 0.3 becomes 0.6, while 0.5 stays as it is.
  if (s.inputMixer->numInputs() > 0 && MixerGetInputVolume(s.inputMixer) < 0.5) {
    MixerSetInputVolume(s.inputMixer, 0.6);
  }
}

int AddToRow(MixerRow row, MediaStreamSource* source) {
  DriverState& s = S();
  if (!source) {
    return -1;
  }
  if (!s.initialised) {
    return -2;
  }
  // A first look without the table lock, so that a full row does not cause the streams to be
  // closed for a rate change. The check under the lock further down is the one that decides.
  if (s.counts[row] >= kSlots) {
    return -2;
  }
  // For example, a 16000 Hz source on an 8000 Hz mixer closes the streams, sets the rate to 16000
  // and converts the existing containers; the streams are opened again below. A slower source
  // leaves the rate alone, since its container converts, and the rate stays raised until the
  // driver is released or initialised again.
  if (source->GetSampleRate() > s.mixerRate) {
    // A faster source raises the mixer rate: the streams are reopened at the new rate.
    {
      std::lock_guard device(s.deviceLock);
      if (s.streamsCreated) {
        if (s.streamsActive) {
          AudioDeviceDriver::StopStreams();
        }
        AudioDeviceDriver::CloseStreams();
      }
    }
    std::lock_guard table(s.tableLock);
    s.mixerRate = source->GetSampleRate();
    UpdateContainerRatesLocked();
  }
  {
    std::lock_guard table(s.tableLock);
    if (s.counts[row] >= kSlots) {
      return -2;
    }
    auto* container =
        new MediaStreamContainer(source, static_cast<std::uint32_t>(s.mixerRate.load()));
    s.rows[row][s.counts[row]] = container;
    s.counts[row] = static_cast<std::uint8_t>(s.counts[row] + 1);
  }
  // The source is in its row before any stream starts. In the other order the first callback could
  // find the rows empty and signal a stop at once. When opening or starting fails, the container
  // stays in the row although the error is returned.
  std::lock_guard device(s.deviceLock);
  if (!s.streamsCreated) {
    const int created = AudioDeviceDriver::CreateStreams();
    if (created != 0) {
      return created;
    }
  }
  // One started flag is enough to answer here, because a start through a shared stream sets the
  // flag of the row that asked for it.
  switch (row) {
  case SpeakerRow:
    return s.outputStarted ? 0 : AudioDeviceDriver::StartOutputStream();
  case CaptureRow:
    return s.mainStarted ? 0 : AudioDeviceDriver::StartInputStream();
  case RingingRow:
    return s.ringingStarted ? 0 : AudioDeviceDriver::StartRingingStream();
  }
  return 0;
}

int RemoveFromRow(MixerRow row, int sourceId) {
  DriverState& s = S();
  {
    std::lock_guard table(s.tableLock);
    const int count = s.counts[row];
    int found = -1;
    for (int k = 0; k < count; ++k) {
      // Looks for the source's own id, not the slot number, and takes the first match. A source
      // added twice to a row thus needs two removals.
      if (s.rows[row][k] && s.rows[row][k]->source() &&
          s.rows[row][k]->source()->GetId() == sourceId) {
        found = k;
        break;
      }
    }
    if (found < 0) {
      return -2;
    }
    delete s.rows[row][found];
    // The later containers move down by one, which keeps their order and leaves no gap among the
    // counted slots.
    for (int k = found; k + 1 < count; ++k) {
      s.rows[row][k] = s.rows[row][k + 1];
    }
    s.rows[row][count - 1] = nullptr;
    s.counts[row] = static_cast<std::uint8_t>(count - 1);
  }
  // The table lock is released: the stop below may wait for a callback that needs it.
  std::lock_guard device(s.deviceLock);
  // Without a stream of its own ringing has nothing to stop, so only its flag is cleared. This
  // lets the next ringing source go through StartRingingStream again.
  if (!s.ringingStream && RowEmpty(RingingRow)) {
    s.ringingStarted = false;
  }
  if (s.layout == LayoutUnknown) {
    return 0;
  }
  // A shared stream is stopped only when no row it serves has an entry left. In the duplex layout,
  // removing the last capture source while the speaker row is in use stops nothing.
  if (row == CaptureRow && !InputNeeded()) {
    AudioDeviceDriver::StopInputStream();
  } else if (row == SpeakerRow && !OutputNeeded()) {
    AudioDeviceDriver::StopOutputStream();
    s.inputLevel = 0.0;
    s.outputLevel = 0.0;
    PostLevels(-99.0, -99.0);
    s.outputStarted = false;
  } else if (row == RingingRow && !RingingNeeded()) {
    AudioDeviceDriver::StopRingingStream();
  }
  return 0;
}

} // namespace

// ---------------------------------------------------------------------------------------------

AudioDeviceDriver::Lock& AudioDeviceDriver::playbackLock() {
  return S().playbackLock;
}
AudioDeviceDriver::Lock& AudioDeviceDriver::soundsLock() {
  return S().soundsLock;
}
AudioDeviceDriver::Lock& AudioDeviceDriver::tableLock() {
  return S().tableLock;
}
AudioDeviceDriver::Lock& AudioDeviceDriver::deviceLock() {
  return S().deviceLock;
}

bool AudioDeviceDriver::initialised() {
  return S().initialised;
}
bool AudioDeviceDriver::streamsCreated() {
  return S().streamsCreated;
}
bool AudioDeviceDriver::streamsActive() {
  return S().streamsActive;
}
bool AudioDeviceDriver::usingVirtualAudio() {
  // The virtual clock is held by a plain owning pointer that CreateStreams and CloseStreams
  // replace under this lock, so it cannot be read without it.
  std::lock_guard device(S().deviceLock);
  return S().virtualAudio != nullptr;
}
int AudioDeviceDriver::mixerRate() {
  return S().mixerRate;
}
int AudioDeviceDriver::deviceRate() {
  return S().deviceRate;
}
int AudioDeviceDriver::framesPerBuffer() {
  return S().framesPerBuffer;
}
int AudioDeviceDriver::rowCount(MixerRow row) {
  return S().counts[row];
}
std::uint8_t AudioDeviceDriver::streamLayout() {
  return S().layout;
}
double AudioDeviceDriver::inputLevel() {
  return S().inputLevel;
}
double AudioDeviceDriver::outputLevel() {
  return S().outputLevel;
}
int AudioDeviceDriver::inputDevice() {
  return S().inputDevice;
}
int AudioDeviceDriver::outputDevice() {
  return S().outputDevice;
}
int AudioDeviceDriver::ringingDevice() {
  return S().ringingDevice;
}

void AudioDeviceDriver::PrepareSoundLibraries() {
  SilenceSoundLibraries();
}

int AudioDeviceDriver::InitDriver() {
  DriverState& s = S();
  if (s.initialised) {
    return 0;
  }
  s.mixerRate = 8000;
  vkx::InitCoreClock();
  // PortAudio comes before the default devices are read, since these are -1 without a PortAudio
  // user.
  if (InitPortAudio() != 0) {
    return -2;
  }
  s.initialised = true;
  {
    std::lock_guard table(s.tableLock);
    for (int row = 0; row < kRows; ++row) {
      std::fill(std::begin(s.rows[row]), std::end(s.rows[row]), nullptr);
      s.counts[row] = 0;
    }
  }
  ResetDefaultDevices();
  // No remote-desktop distinction on this platform: the modern audio stack's latency.
  s.latency = 0.1;
  s.newAudioStack = true;
  VKX_DEBUG(kLog, "Using latency of " << s.latency << " seconds");
  InstallAudioThread(std::make_unique<AudioThread>(AudioThreadStopMain, AudioThreadStopRinging));
  // Probe the devices once, then close them again until a source needs them.
  const int created = CreateStreams();
  // Takes back in reverse what was set up: the audio thread is joined first, and PortAudio is let
  // go last.
  if (created != 0) {
    JoinAudioThread();
    s.initialised = false;
    TerminatePortAudio();
    return created;
  }
  CloseStreams();
  return 0;
}

int AudioDeviceDriver::ReleaseDriver() {
  DriverState& s = S();
  if (!s.initialised) {
    return -2;
  }
  {
    std::lock_guard device(s.deviceLock);
    // The order of the release matters: the streams are stopped and closed and the audio thread is
    // joined before playback, echo canceller and containers are destroyed, because callbacks use
    // all three.
    if (s.streamsActive) {
      StopStreams();
    }
    CloseStreams();
  }
  JoinAudioThread();
  TerminatePortAudio();
  s.initialised = false;
  {
    std::lock_guard playback(s.playbackLock);
    s.playback.reset();
    s.playbackActive = false;
  }
  {
    std::lock_guard device(s.deviceLock);
    s.echoView = nullptr;
    s.echoCanceller.reset();
  }
  {
    std::lock_guard table(s.tableLock);
    for (int row = 0; row < kRows; ++row) {
      for (int k = 0; k < s.counts[row]; ++k) {
        delete s.rows[row][k];
        s.rows[row][k] = nullptr;
      }
      s.counts[row] = 0;
    }
  }
  ReleaseSoundsAndRecordings();
  ClosePcmDumps();
  {
    std::lock_guard lock(s.queueMutex);
    // The queue is only forgotten here, not deleted.
    s.mediaQueue = nullptr;
  }
  s.layout = LayoutUnknown;
  s.mixerRate = 8000;
  return 0;
}

// The driver keeps a plain pointer to the queue and deletes it nowhere. Whoever deletes it has to
// set another queue or null through SetEventQueue first.
ApplEventQueue* AudioDeviceDriver::CreateEventQueue(CoreEventCallbacks* callbacks) {
  auto* queue = new ApplEventQueue(callbacks);
  SetEventQueue(queue);
  return queue;
}

void AudioDeviceDriver::SetEventQueue(ApplEventQueue* queue) {
  std::lock_guard lock(S().queueMutex);
  S().mediaQueue = queue;
}

// Opens the streams without starting them. It tries 48000 Hz, then 44100 Hz, then the mixer rate,
// and at last the virtual clock, so a machine without a usable device still gets its blocks.
// Calling it with streams already created does nothing.
int AudioDeviceDriver::CreateStreams() {
  DriverState& s = S();
  std::unique_lock device(s.deviceLock);
  if (s.streamsCreated) {
    return 0;
  }
  bool opened = false;
  auto tryAt = [&](int rate, int frames) {
    // Rate and block length are stored before the attempt because OpenStream reads the block
    // length from the state.
    s.deviceRate = rate;
    s.framesPerBuffer = frames;
    static constexpr bool kCombos[4][3] = {
        {true, true, true}, {false, true, false}, {false, true, true}, {false, false, false}};
    // The three values are mono output, duplex and mono input. The order is duplex in mono, duplex
    // in stereo, duplex with stereo output and mono input, and last two separate stereo streams;
    // the first one that opens is used. A rate of 8000 is passed as 0, which makes OpenStream take
    // the mixer rate.
    for (const auto& combo : kCombos) {
      if (OpenStream(combo[0], combo[1], combo[2], rate == 8000 ? 0 : rate) == 0) {
        return true;
      }
    }
    return false;
  };
  const bool haveDevice = s.inputDevice >= 0 || s.outputDevice >= 0;
  // A device rate is only worth opening when the converter to it can be built: without it
  // the device would play silence.
  if (haveDevice && !s.externalEcInit && ConverterAvailable(48000)) {
    opened = tryAt(48000, 960);
  }
  // Reached when 48000 Hz could not be opened or was left out because an external echo canceller
  // is set. 882 frames at 44100 Hz are again 20 ms.
  if (haveDevice && !opened && ConverterAvailable(44100)) {
    opened = tryAt(44100, 882);
  }
  if (!opened) {
    if (s.externalEcInit) {
      VKX_DEBUG(kLog, "Cannot initialize audio driver at 44.1 kHz");
      ForgetExternalEchoCanceller();
    }
    s.deviceRate = 8000;
    s.framesPerBuffer = 160;
    if (haveDevice) {
      // One fiftieth of the rate is 20 ms: 160 frames at 8000 Hz, 320 at 16000 Hz.
      s.framesPerBuffer = s.mixerRate / 50;
      opened = tryAt(8000, s.mixerRate / 50);
      // tryAt stored 8000, but the stream was opened at the mixer rate. With both rates equal no
      // converter is made further down.
      s.deviceRate = s.mixerRate.load();
    }
  }
  if (!opened) {
    ForgetExternalEchoCanceller();
    s.deviceRate = s.mixerRate.load();
    s.framesPerBuffer = s.mixerRate / 50;
    try {
      s.virtualAudio = std::make_unique<VirtualAudio>(
          s.mixerRate.load(), s.framesPerBuffer.load(),
          [](const std::int16_t* in, std::int16_t* out, unsigned long frames) {
            AudioDeviceDriver::AudioCallback(in, out, frames);
            return 0;
          });
    } catch (const std::bad_alloc&) {
      return -2;
    }
    VKX_DEBUG(kLog, "No audio devices found; using virtual audio");
    s.inputMono = true;
    s.outputMono = true;
  }
  s.separateRinging = false;
  // A separate stream is worth opening only for a device other than the output. If it cannot be
  // opened, the flag stays false and the main callback mixes the ringing row itself.
  if (!s.virtualAudio && s.ringingDevice >= 0 && s.ringingDevice != s.outputDevice) {
    s.separateRinging = OpenRingingStream() == 0;
  }
  if (s.mainStream) {
    if (s.outputStream) {
      s.layout = s.ringingStream ? SplitWithRinging : SplitStreams;
    } else {
      s.layout = s.ringingStream ? DuplexWithRinging : DuplexOnly;
    }
  }
  OpenMixers();
  VKX_DEBUG(kLog, "CreateStreams: Automatic Microphone Selection is " << s.autoMicSelection);
  SelectMicrophone();
  // No stream has been started yet, so the converter can be replaced without a callback using the
  // old one. With equal rates the pointer stays null, and the callback passes blocks through
  // without conversion.
  s.rateConverter.reset();
  s.converter = nullptr;
  if (s.mixerRate != s.deviceRate) {
    auto converter = std::make_unique<DeviceRateConverter>(s.mixerRate, s.deviceRate);
    if (converter->ready()) {
      s.rateConverter = std::move(converter);
      s.converter = s.rateConverter.get();
    }
  }
  // Set last, so that a call which returned early with an error is not taken for created streams.
  s.streamsCreated = true;
  return 0;
}

int AudioDeviceDriver::CloseStreams() {
  DriverState& s = S();
  std::unique_ptr<VirtualAudio> clock;
  {
    std::lock_guard device(s.deviceLock);
    for (PaStream** stream : {&s.mainStream, &s.outputStream, &s.ringingStream}) {
      if (*stream) {
        // Each stream is stopped before it is closed: the stop lets queued audio finish, while
        // closing an active stream would discard it.
        Pa_StopStream(*stream);
        Pa_CloseStream(*stream);
        *stream = nullptr;
      }
    }
    s.mainStarted = s.outputStarted = s.ringingStarted = false;
    s.separateRinging = false;
    for (MixerObject** mixer : {&s.inputMixer, &s.outputMixer, &s.ringingMixer}) {
      CloseMixer(*mixer);
      *mixer = nullptr;
    }
    clock = std::move(s.virtualAudio);
    s.virtualRunning = false;
  }
  if (clock) {
    clock->Stop(); // outside the device lock while it stops
  }
  std::lock_guard device(s.deviceLock);
  // The callback's view is cleared before the converter is destroyed, and both happen after the
  // streams and the clock have stopped.
  s.converter = nullptr;
  s.rateConverter.reset();
  s.streamsCreated = false;
  return 0;
}

int AudioDeviceDriver::StartInputStream() {
  DriverState& s = S();
  std::lock_guard device(s.deviceLock);
  // In duplex mode this may be called for the output as well, so a main stream that already counts
  // as started is left running, and its echo canceller is not reset in the middle of a call.
  if (s.mainStarted) {
    return 0;
  }
  if (s.mainStream) {
    if (!StartDeviceStream(s.mainStream, &AudioThread::CancelStopMain)) {
      return -2;
    }
    s.mainStarted = true;
    s.streamsActive = true;
  } else if (s.virtualAudio) {
    StartVirtualClock();
    s.mainStarted = true;
    s.streamsActive = true;
  } else {
    return -2;
  }
  // The voice processing is made when the capture side first starts, and fresh at every start.
  if (EchoCanceller* ec = s.echoView.load()) {
    ec->Reset();
  } else {
    CreateEchoCanceller();
  }
  s.inputLevel = 0.0;
  return 0;
}

int AudioDeviceDriver::StartOutputStream() {
  DriverState& s = S();
  std::lock_guard device(s.deviceLock);
  if (s.outputStarted) {
    return 0;
  }
  // Takes the first way that exists: an output stream of its own, the duplex main stream, or the
  // virtual clock. In the duplex case the input start does the work and marks the input as started
  // too.
  if (s.outputStream) {
    if (!StartDeviceStream(s.outputStream, &AudioThread::CancelStopMain)) {
      return -2;
    }
  } else if (s.mainStream) {
    if (StartInputStream() != 0) {
      return -2;
    }
  } else if (StartVirtualClock() != 0) {
    return -2;
  }
  s.outputStarted = true;
  s.streamsActive = true;
  s.outputLevel = 0.0;
  return 0;
}

int AudioDeviceDriver::StartRingingStream() {
  DriverState& s = S();
  std::lock_guard device(s.deviceLock);
  // The callback may have cleared the active flag while ringing still counts as started, so it is
  // set again here.
  if (s.ringingStarted) {
    s.streamsActive = true;
    return 0;
  }
  // Without its own stream, ringing is heard through whatever carries the output, so that one is
  // started: the separate output stream or the virtual clock, else the duplex main stream.
  if (s.ringingStream) {
    if (!StartDeviceStream(s.ringingStream, &AudioThread::CancelStopRinging)) {
      return -2;
    }
  } else if (s.outputStream || s.virtualAudio) {
    if (StartOutputStream() != 0) {
      return -2;
    }
  } else if (s.mainStream) {
    if (StartInputStream() != 0) {
      return -2;
    }
  } else {
    return -2;
  }
  s.ringingStarted = true;
  s.streamsActive = true;
  return 0;
}

int AudioDeviceDriver::StopInputStream() {
  DriverState& s = S();
  std::lock_guard device(s.deviceLock);
  if (s.mainStarted) {
    // When the device refuses to stop, the started flag is left set, so the stop can be tried
    // again.
    if (s.mainStream && !PaStopped(Pa_StopStream(s.mainStream))) {
      return -2;
    }
    // The virtual clock drives both directions, so it has to go on while the output still counts
    // as started.
    if (!s.mainStream && !s.outputStarted) {
      StopVirtualClock();
    }
    s.mainStarted = false;
    IdleWhenUnused();
  }
  s.inputLevel = 0.0;
  PostCurrentLevels();
  return 0;
}

int AudioDeviceDriver::StopOutputStream() {
  DriverState& s = S();
  std::lock_guard device(s.deviceLock);
  if (s.outputStarted) {
    if (s.outputStream) {
      if (!PaStopped(Pa_StopStream(s.outputStream))) {
        return -2;
      }
    } else if (s.mainStream) {
      // In duplex mode this ends the capture as well, as both directions share the main stream.
      // RemoveFromRow therefore asks OutputNeeded before it calls here.
      if (StopInputStream() != 0) {
        return -2;
      }
    } else if (s.virtualAudio) {
      StopVirtualClock();
      s.mainStarted = false;
    }
    s.outputStarted = false;
    s.outputLevel = 0.0;
    PostCurrentLevels();
  }
  IdleWhenUnused();
  return 0;
}

int AudioDeviceDriver::StopRingingStream() {
  DriverState& s = S();
  std::lock_guard device(s.deviceLock);
  // Mirrors StartRingingStream: what carried the ringing is stopped, and the flag is cleared only
  // if that worked.
  if (s.ringingStarted) {
    int result = 0;
    if (s.ringingStream) {
      result = PaStopped(Pa_StopStream(s.ringingStream)) ? 0 : -2;
    } else if (s.outputStream || s.virtualAudio) {
      result = StopOutputStream();
    } else if (s.mainStream) {
      result = StopInputStream();
    }
    if (result != 0) {
      return result;
    }
    s.ringingStarted = false;
  }
  IdleWhenUnused();
  return 0;
}

int AudioDeviceDriver::StartStreams() {
  DriverState& s = S();
  if (s.streamsActive) {
    return 0;
  }
  if (!s.initialised) {
    return -2;
  }
  std::lock_guard device(s.deviceLock);
  if (!s.streamsCreated) {
    const int created = CreateStreams();
    if (created != 0) {
      return created;
    }
  }
  if (s.externalEcInit) {
    // A return of zero from the init hook means that it does not take over, and the driver's own
    // canceller stays in use. The hook runs before the first stream starts, so the callback sees
    // the result from its first block.
    s.externalEcActive = s.externalEcInit() != 0;
  }
  // A failed start does not end the function: the remaining streams are still tried, and the error
  // is reported at the end.
  int result = 0;
  if (InputNeeded() && s.mainStream && StartInputStream() != 0) {
    result = -2;
  }
  if (OutputNeeded() && StartOutputStream() != 0) {
    result = -2;
  }
  if (RingingNeeded()) {
    if (StartRingingStream() != 0) {
      result = -2;
    }
  }
  return result;
}

int AudioDeviceDriver::StopStreams() {
  DriverState& s = S();
  std::lock_guard device(s.deviceLock);
  if (!s.initialised || !s.streamsCreated || !s.streamsActive) {
    return 0;
  }
  // Closes the external canceller only if its init hook had taken over, so the two calls stay
  // paired.
  if (s.externalEcActive && s.externalEcClose) {
    s.externalEcClose();
  }
  s.externalEcActive = false;
  s.streamsActive = false;
  int result = 0;
  // The three stops may reach the same duplex stream. The first one clears the main flag, so the
  // later ones find nothing left to stop and return 0. The streams stay open for the next start.
  result |= StopInputStream();
  result |= StopOutputStream();
  result |= StopRingingStream();
  StopVirtualClock();
  s.mainStarted = s.outputStarted = s.ringingStarted = false;
  s.streamsActive = false;
  return result != 0 ? -2 : 0;
}

int AudioDeviceDriver::RestartStreams() {
  DriverState& s = S();
  // Held from the stop to the start, so that no other thread can start or open a stream between
  // the steps.
  std::lock_guard device(s.deviceLock);
  // Read before StopStreams, which clears the flag. Streams that were idle are opened again but
  // not started.
  const bool wasActive = s.streamsActive;
  if (wasActive) {
    StopStreams();
  }
  CloseStreams();
  const int created = CreateStreams();
  if (created != 0) {
    return created;
  }
  if (wasActive) {
    StartStreams();
  }
  return 0;
}

int AudioDeviceDriver::AddInputStream(MediaStreamSource* source) {
  return AddToRow(CaptureRow, source);
}
int AudioDeviceDriver::RemoveInputStream(int sourceId) {
  return RemoveFromRow(CaptureRow, sourceId);
}
int AudioDeviceDriver::AddOutputStream(MediaStreamSource* source) {
  return AddToRow(SpeakerRow, source);
}
int AudioDeviceDriver::RemoveOutputStream(int sourceId) {
  return RemoveFromRow(SpeakerRow, sourceId);
}
int AudioDeviceDriver::AddRingingStream(MediaStreamSource* source) {
  return AddToRow(RingingRow, source);
}
int AudioDeviceDriver::RemoveRingingStream(int sourceId) {
  return RemoveFromRow(RingingRow, sourceId);
}

namespace {
int SetDevice(std::atomic<int>& field, int index, const char* what) {
  VKX_DEBUG(kLog, what << index);
  DriverState& s = S();
  // The index has to be in PortAudio's present device list; a refused index leaves the chosen
  // device and the running streams as they are.
  if (!s.initialised || s.paUsers == 0 || index < 0 || index >= Pa_GetDeviceCount()) {
    return -2;
  }
  // The new index is stored first because reopening the streams reads it from the state. If
  // reopening fails, the error is returned and the new index stays selected.
  field = index;
  return AudioDeviceDriver::RestartStreams();
}
} // namespace

int AudioDeviceDriver::SetInputDevice(int index) {
  return SetDevice(S().inputDevice, index, "Set Current Input Device to ");
}
int AudioDeviceDriver::SetOutputDevice(int index) {
  return SetDevice(S().outputDevice, index, "Set Current Output Device to ");
}
int AudioDeviceDriver::SetRingingDevice(int index) {
  return SetDevice(S().ringingDevice, index, "Set Current Ringing Device to ");
}

int AudioDeviceDriver::RedetectDevices() {
  DriverState& s = S();
  if (!s.initialised) {
    return 0;
  }
  std::lock_guard device(s.deviceLock);
  const bool wasActive = s.streamsActive;
  // The names are copied because PortAudio owns its device information and frees it on
  // termination. Both sides of the later comparison are cut to 127 characters, so longer names
  // match on their beginning.
  auto nameOf = [](int index) {
    const PaDeviceInfo* info = index >= 0 ? Pa_GetDeviceInfo(index) : nullptr;
    return info && info->name ? std::string(info->name).substr(0, 127) : std::string();
  };
  const std::string inName = nameOf(s.inputDevice);
  const std::string outName = nameOf(s.outputDevice);
  const std::string ringName = nameOf(s.ringingDevice);
  if (wasActive) {
    StopStreams();
  }
  CloseStreams();
  // PortAudio lists devices only while it initialises, so it has to be ended and begun again. This
  // goes past the user count, which stays as it was because the users are the same.
  Pa_Terminate();
  if (QuietPaInitialize() != paNoError) {
    // With PortAudio gone the count must be zero, or a later release would terminate it once more.
    s.paUsers = 0;
    s.initialised = false;
    return -2;
  }
  ResetDefaultDevices();
  // Finds the earlier devices under their new indices: a headset that was device 3 may now be
  // device 1. A name that is gone leaves the default chosen above, and of several devices with the
  // same name the last one is taken.
  for (int i = 0; i < Pa_GetDeviceCount(); ++i) {
    const PaDeviceInfo* info = Pa_GetDeviceInfo(i);
    if (!info || !info->name) {
      continue;
    }
    const std::string name = std::string(info->name).substr(0, 127);
    if (info->maxInputChannels > 0 && name == inName) {
      s.inputDevice = i;
    }
    if (info->maxOutputChannels > 0 && name == outName) {
      s.outputDevice = i;
    }
    if (info->maxOutputChannels > 0 && name == ringName) {
      s.ringingDevice = i;
    }
  }
  CreateStreams();
  // CreateStreams has just switched the boost off, so the value last asked for is applied again.
  if (MixerObject* mixer = s.inputMixer ? s.inputMixer : s.outputMixer) {
    MixerSetMicrophoneBoost(mixer, s.micBoost);
  }
  if (wasActive) {
    StartStreams();
  }
  return 0;
}

int AudioDeviceDriver::DefaultInputDevice() {
  return S().paUsers > 0 && Pa_GetDefaultInputDevice() != paNoDevice ? Pa_GetDefaultInputDevice()
                                                                     : -1;
}

int AudioDeviceDriver::DeviceCount() {
  return S().paUsers > 0 ? Pa_GetDeviceCount() : paNotInitialized;
}

const PaDeviceInfo* AudioDeviceDriver::DeviceInfo(int index) {
  if (S().paUsers == 0 || index < 0 || index >= Pa_GetDeviceCount()) {
    return nullptr;
  }
  // The record belongs to PortAudio and must not be used after RedetectDevices or the release,
  // which free it.
  return Pa_GetDeviceInfo(index);
}

void AudioDeviceDriver::SetAutoMicSelection(int flag) {
  std::lock_guard device(S().deviceLock);
  // Takes effect the next time the streams are created; the source of an open mixer is not
  // changed.
  S().autoMicSelection = flag;
}

int AudioDeviceDriver::DefaultOutputDevice() {
  return S().paUsers > 0 && Pa_GetDefaultOutputDevice() != paNoDevice ? Pa_GetDefaultOutputDevice()
                                                                      : -1;
}

// The volumes and the boost go to the mixers of the open streams; without one they answer
// as a device without a mixer (0.5 for a volume, -2 from a setter, -1 for the boost).
namespace {
MixerObject* MixerWithInputs(MixerObject* mixer) {
  return mixer && mixer->inputMixer && mixer->numInputs() > 0 ? mixer : nullptr;
}

MixerObject* OutputVolumeMixer() {
  DriverState& s = S();
  // In duplex mode there is no separate output mixer, and the input mixer was opened for the
  // output card too.
  return s.outputMixer ? s.outputMixer : s.inputMixer;
}

bool UsesWaveOut(MixerObject* mixer) {
  DriverState& s = S();
  return s.newAudioStack && s.outputDevice == AudioDeviceDriver::DefaultOutputDevice() &&
         MixerWaveOutUsable(mixer);
}
} // namespace

bool AudioDeviceDriver::HasInputMixer() {
  std::lock_guard device(S().deviceLock);
  return S().inputMixer != nullptr;
}

bool AudioDeviceDriver::HasMixer() {
  DriverState& s = S();
  std::lock_guard device(s.deviceLock);
  return s.inputMixer || s.outputMixer || s.ringingMixer;
}

double AudioDeviceDriver::GetInputVolume() {
  std::lock_guard device(S().deviceLock);
  MixerObject* mixer = MixerWithInputs(S().inputMixer);
  return mixer ? MixerGetInputVolume(mixer) : 0.5;
}

int AudioDeviceDriver::SetInputVolume(double volume) {
  std::lock_guard device(S().deviceLock);
  MixerObject* mixer = MixerWithInputs(S().inputMixer);
  if (!mixer) {
    mixer = MixerWithInputs(S().outputMixer);
  }
  return mixer ? MixerSetInputVolume(mixer, volume) : -2;
}

double AudioDeviceDriver::GetOutputVolume() {
  std::lock_guard device(S().deviceLock);
  MixerObject* mixer = OutputVolumeMixer();
  if (!mixer) {
    return 0.5;
  }
  return UsesWaveOut(mixer) ? MixerGetWaveOutVolume(mixer) : MixerGetSpeakerVolume(mixer);
}

int AudioDeviceDriver::SetOutputVolume(double volume) {
  std::lock_guard device(S().deviceLock);
  MixerObject* mixer = OutputVolumeMixer();
  if (!mixer) {
    return -2;
  }
  return UsesWaveOut(mixer) ? MixerSetWaveOutVolume(mixer, volume)
                            : MixerSetSpeakerVolume(mixer, volume);
}

int AudioDeviceDriver::GetMicrophoneBoost() {
  DriverState& s = S();
  std::lock_guard device(s.deviceLock);
  // The first mixer that exists answers, in the order input, output, ringing; the others are not
  // asked even if it reports an error.
  for (MixerObject* mixer : {s.inputMixer, s.outputMixer, s.ringingMixer}) {
    if (mixer) {
      return MixerGetMicrophoneBoost(mixer);
    }
  }
  return -1;
}

int AudioDeviceDriver::SetMicrophoneBoost(int flag) {
  DriverState& s = S();
  std::lock_guard device(s.deviceLock);
  // Remembered even when no mixer is open and -2 is returned, so that RedetectDevices can apply it
  // later.
  s.micBoost = flag;
  MixerObject* mixer = s.inputMixer ? s.inputMixer : s.outputMixer;
  return mixer ? MixerSetMicrophoneBoost(mixer, flag) : -2;
}
int AudioDeviceDriver::SetInputMuted(bool muted) {
  // Silences the microphone path only. A block that the callback takes from the active playback is
  // still sent.
  S().inputMuted = muted;
  return 0;
}
int AudioDeviceDriver::SetOutputMuted(bool muted) {
  S().outputMuted = muted;
  return 0;
}

int AudioDeviceDriver::OpenPcmDumps() {
  DriverState& s = S();
  std::lock_guard lock(s.dumpMutex);
  const struct {
    std::FILE** file;
    const char* name;
    const char* side;
  } dumps[] = {{&s.pcmOutDump, "pcmlog.raw", "output"}, {&s.pcmInDump, "pcminlog.raw", "input"}};
  for (const auto& dump : dumps) {
    // A dump that is already open goes on; opening it again would empty the file. A file that
    // cannot be opened is only logged, and the other one is still tried.
    if (*dump.file) {
      continue;
    }
    *dump.file = std::fopen(dump.name, "wb");
    if (!*dump.file) {
      VKX_DEBUG(kLog,
                "Could not open the audio " << dump.side << " dump file (" << dump.name << ")");
    }
  }
  return 0;
}

int AudioDeviceDriver::ClosePcmDumps() {
  DriverState& s = S();
  std::lock_guard lock(s.dumpMutex);
  for (std::FILE** file : {&s.pcmOutDump, &s.pcmInDump}) {
    if (*file) {
      std::fclose(*file);
      *file = nullptr;
    }
  }
  return 0;
}

namespace {
// The external echo canceller's hooks are written and read under the device lock.
template <class T> void SetHook(T DriverState::*hook, T value) {
  std::lock_guard device(S().deviceLock);
  S().*hook = value;
}
template <class T> T GetHook(T DriverState::*hook) {
  std::lock_guard device(S().deviceLock);
  return S().*hook;
}
} // namespace

void AudioDeviceDriver::SetExternalEchoCanceller(ExternalEcInit init, ExternalEcClose close) {
  // Both hooks change under one hold of the lock, so a start or stop of the streams cannot see an
  // init hook with the close hook of another canceller.
  std::lock_guard device(S().deviceLock);
  S().externalEcInit = init;
  S().externalEcClose = close;
}
void AudioDeviceDriver::SetExternalEcInit(ExternalEcInit init) {
  SetHook(&DriverState::externalEcInit, init);
}
void AudioDeviceDriver::SetExternalEcClose(ExternalEcClose close) {
  SetHook(&DriverState::externalEcClose, close);
}
void AudioDeviceDriver::SetExternalEcGetVersion(ExternalEcFunction fn) {
  SetHook(&DriverState::externalEcGetVersion, fn);
}
void AudioDeviceDriver::SetExternalEcProcessSpeakerBlock(ExternalEcFunction fn) {
  SetHook(&DriverState::externalEcSpeakerBlock, fn);
}
void AudioDeviceDriver::SetExternalEcProcessMicBlock(ExternalEcFunction fn) {
  SetHook(&DriverState::externalEcMicBlock, fn);
}
AudioDeviceDriver::ExternalEcFunction AudioDeviceDriver::externalEcGetVersion() {
  return GetHook(&DriverState::externalEcGetVersion);
}
AudioDeviceDriver::ExternalEcFunction AudioDeviceDriver::externalEcProcessSpeakerBlock() {
  return GetHook(&DriverState::externalEcSpeakerBlock);
}
AudioDeviceDriver::ExternalEcFunction AudioDeviceDriver::externalEcProcessMicBlock() {
  return GetHook(&DriverState::externalEcMicBlock);
}

namespace {
// Keeps a voice-processing switch and passes it on to the running echo canceller.
int SetVoiceProcessing(bool DriverState::*flag, void (EchoCanceller::*apply)(bool), bool on) {
  DriverState& s = S();
  std::lock_guard device(s.deviceLock);
  // The switch is kept even without a canceller, because one is made only when the input first
  // starts.
  s.*flag = on;
  if (s.echoCanceller) {
    (s.echoCanceller.get()->*apply)(on);
  }
  return 0;
}
} // namespace

int AudioDeviceDriver::SetEchoCancellation(bool on) {
  return SetVoiceProcessing(&DriverState::ecEnabled, &EchoCanceller::SetEc, on);
}

int AudioDeviceDriver::SetAgc(bool on) {
  return SetVoiceProcessing(&DriverState::agcEnabled, &EchoCanceller::SetAgc, on);
}

int AudioDeviceDriver::SetNoiseSuppression(bool on) {
  return SetVoiceProcessing(&DriverState::nsEnabled, &EchoCanceller::SetNs, on);
}

int AudioDeviceDriver::SetAgcAndNs(bool on) {
  DriverState& s = S();
  std::lock_guard device(s.deviceLock);
  // Acts on an existing canceller alone and leaves the stored switches as they are, unlike SetAgc
  // and SetNoiseSuppression.
  if (!s.echoCanceller) {
    return -2;
  }
  s.echoCanceller->SetAgc(on);
  s.echoCanceller->SetNs(on);
  return 0;
}

EchoCanceller* AudioDeviceDriver::echoCanceller() {
  // The driver owns the canceller and destroys it in ReleaseDriver, so the pointer must not be
  // kept beyond that. It is null until the input has started once.
  return S().echoView.load();
}

void AudioDeviceDriver::SetMicVolumeHooks(MicVolumeReader read, MicVolumeWriter write,
                                          void* context) {
  DriverState& s = S();
  std::lock_guard lock(s.hookMutex);
  // The three values change together under the mutex, so that a hook is not called with the
  // context of another.
  s.micVolumeReader = read;
  s.micVolumeWriter = write;
  s.micVolumeContext = context;
}

void AudioDeviceDriver::SetPlayback(std::unique_ptr<MediaStreamContainer> container, int soundId,
                                    int volume) {
  DriverState& s = S();
  std::lock_guard lock(s.playbackLock);
  // The driver takes over the container and destroys the one before it. The active flag is set
  // last; it lets the callback skip the playback lock while nothing plays, and a null container
  // turns playback off.
  s.playback = std::move(container);
  s.playbackSoundId = soundId;
  s.playbackVolume = volume;
  s.playbackActive = s.playback != nullptr;
}

void AudioDeviceDriver::ClearPlayback() {
  DriverState& s = S();
  std::lock_guard lock(s.playbackLock);
  s.playback.reset();
  s.playbackSoundId = -1;
  s.playbackActive = false;
}

void AudioDeviceDriver::SetPlaybackVolume(int percent) {
  DriverState& s = S();
  std::lock_guard lock(s.playbackLock);
  s.playbackVolume = percent;
}

int AudioDeviceDriver::GetPlaybackVolume() {
  DriverState& s = S();
  std::lock_guard lock(s.playbackLock);
  return s.playbackVolume;
}

ApplEventQueue* AudioDeviceDriver::eventQueue() {
  DriverState& s = S();
  std::lock_guard lock(s.queueMutex);
  return s.mediaQueue;
}

bool AudioDeviceDriver::PlaybackActive() {
  return S().playbackActive;
}

int AudioDeviceDriver::AudioCallback(const std::int16_t* input, std::int16_t* output,
                                     unsigned long frames) {
  DriverState& s = S();
  const int n = static_cast<int>(std::min<unsigned long>(frames, kMaxBlock));
  DeviceRateConverter* converter = s.converter.load();
  // The block length at the mixer rate. With a ratio of 1 to 6, 960 device frames become 160 mixer
  // samples. The multiplication comes first because dividing first would lose the remainder.
  // Without a converter both lengths are equal.
  const int m = converter ? n * converter->numerator() / converter->denominator() : n;
  const int now = vkx::GetTickMs();

  // The output side runs before the input side, so the echo canceller has heard what is played
  // before it treats the capture of the same block.
  if (output) {
    std::int16_t mix[kMaxBlock];
    std::fill(mix, mix + m, 0);
    MixRow(mix, m, SpeakerRow);
    if (!s.separateRinging) {
      MixRow(mix, m, RingingRow);
    }
    if (s.outputMuted) {
      std::fill(mix, mix + m, 0);
      s.outputLevel = 0.0;
    } else {
      UpdateLevel(s.outputLevel, mix, m);
    }
    // The canceller gets the mix after muting and before the rate conversion, so it hears what is
    // really played, at the mixer rate it was made for.
    if (!s.externalEcActive) {
      if (EchoCanceller* ec = s.echoView.load()) {
        ec->ProcessFarEnd(mix, m);
      }
    }
    const std::int16_t* play = mix;
    std::int16_t device[kMaxBlock];
    if (m != n) {
      const int produced = converter ? converter->Up(mix, m, device, kMaxBlock) : -1;
      // A converter that does not deliver the full block would leave samples of the stack buffer
      // unset, so the whole block is played as silence instead.
      if (produced != n) {
        std::fill(device, device + n, 0);
      }
      play = device;
    }
    if (s.outputMono) {
      std::copy(play, play + n, output);
    } else {
      for (int i = 0; i < n; ++i) {
        output[2 * i] = output[2 * i + 1] = play[i];
      }
    }
  }

  if (input) {
    std::int16_t captured[kMaxBlock];
    bool fromPlayback = false;
    if (s.playbackActive) {
      auto lock = CallbackLock(s.playbackLock);
      if (lock.owns_lock() && s.playback) {
        const int result = s.playback->Read(captured, m);
        // At its end the playback is reported and switched off, and this block falls through to
        // the microphone. The container stays until SetPlayback or ClearPlayback replaces it.
        if (result == -2) {
          PostEvent(new vkx::CPlaybackFinished(s.playbackSoundId));
          s.playbackActive = false;
        } else {
          fromPlayback = true;
          if (s.playbackVolume != 100) {
            for (int i = 0; i < m; ++i) {
              // At 200 percent a sample of 20000 becomes 40000 and is limited to 32767; at 50
              // percent it becomes 10000. Limiting is needed because a cast alone would wrap
              // around to a negative value.
              const std::int64_t scaled =
                  static_cast<std::int64_t>(captured[i]) * s.playbackVolume / 100;
              captured[i] =
                  static_cast<std::int16_t>(std::clamp<std::int64_t>(scaled, -32768, 32767));
            }
          }
        }
      }
    }
    if (!fromPlayback) {
      if (s.inputMuted) {
        std::fill(captured, captured + m, 0);
      } else {
        std::int16_t device[kMaxBlock];
        if (s.inputMono) {
          std::copy(input, input + n, device);
        } else {
          for (int i = 0; i < n; ++i) {
            // Of a stereo input only the first channel is used; mixer and sources work in mono.
            device[i] = input[2 * i];
          }
        }
        if (m != n) {
          const int produced = converter ? converter->Down(device, n, captured, kMaxBlock) : -1;
          if (produced != m) {
            std::fill(captured, captured + m, 0);
          }
        } else {
          std::copy(device, device + n, captured);
        }
        if (!s.externalEcActive) {
          if (EchoCanceller* ec = s.echoView.load()) {
            ec->ProcessCapture(captured, m);
          }
        }
      }
    }
    UpdateLevel(s.inputLevel, captured, m);
    {
      std::lock_guard lock(s.dumpMutex);
      if (s.pcmInDump) {
        for (int i = 0; i < m; ++i) {
          // Each captured sample is written as a pair with a zero, so 160 samples take 640 bytes
          // and the file reads as two channels with the second one silent.
          const std::int16_t frame[2] = {captured[i], 0};
          std::fwrite(frame, sizeof frame, 1, s.pcmInDump);
        }
      }
    }
    DistributeCapture(captured, m);
  }

  if (vkx::TickDiff(now, s.lastLevelPostMs) >= kLevelPostMs) {
    PostCurrentLevels();
    s.lastLevelPostMs = now;
  }

  int result = 0;
  {
    auto lock = CallbackLock(s.tableLock);
    // Without the lock the block does not count as idle; the next block checks again.
    const bool idle = lock.owns_lock() && RowEmpty(SpeakerRow) && RowEmpty(CaptureRow) &&
                      (s.separateRinging || RowEmpty(RingingRow));
    if (idle) {
      result = 1;
      // The signal is given once: while a stop is pending, further idle blocks do nothing. The
      // flags are cleared before it so that a source added now starts its stream again and thereby
      // takes the stop back.
      if (s.audioThread && !s.audioThread->StopMainPending()) {
        // Ringing on its own device may still be playing, and then the driver stays active.
        if (!(s.separateRinging && s.ringingStarted)) {
          s.streamsActive = false;
        }
        s.mainStarted = false;
        s.outputStarted = false;
        if (!s.separateRinging) {
          s.ringingStarted = false;
        }
        s.inputLevel = 0.0;
        s.outputLevel = 0.0;
        PostLevels(ToDb(0.0), ToDb(0.0));
        s.audioThread->SignalStopMain();
      }
    }
  }
  if (output) {
    std::lock_guard lock(s.dumpMutex);
    if (s.pcmOutDump) {
      std::fwrite(output, 2, static_cast<std::size_t>(n), s.pcmOutDump);
    }
  }
  return result;
}

} // namespace VkxMedia
