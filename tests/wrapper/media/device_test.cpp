// The sound-device layer. Without a sound card the virtual 20 ms clock drives the mixer; with
// a test ALSA configuration (a `file` PCM in a private HOME) PortAudio opens a real stream.
#include "appl_event_queue.h"
#include "audio_device_driver.h"
#include "core_library.h"
#include "media_stream_container.h"
#include "media_test_support.h"
#include "rate_filter.h"
#include "record_media_stream_source.h"
#include "sound_media_stream_source.h"
#include "virtual_audio.h"

#include <gtest/gtest.h>
#include <portaudio.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <set>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace VkxMedia;
using namespace std::chrono_literals;

// A HOME whose ALSA configuration has no device (virtual clock) or a file-backed default PCM.
class AlsaHome {
public:
  // `extra`: further lines of the configuration.
  explicit AlsaHome(bool withFileDevice, const std::string& extra = "") {
    dir_ = std::filesystem::temp_directory_path() /
           ("vkx_alsa_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    std::ofstream rc(dir_ / ".asoundrc");
    if (withFileDevice) {
      rc << "pcm.!default {\n  type file\n  slave.pcm \"null\"\n  file \"" << output().string()
         << "\"\n  format \"raw\"\n}\n";
    } else {
      // Nothing playable: the layer falls back to its virtual clock.
      rc << "pcm.!default { type hw card 99 }\n";
    }
    rc << extra;
    rc.close();
    ::setenv("HOME", dir_.c_str(), 1);
    ::setenv("JACK_NO_START_SERVER", "1", 1);
  }
  ~AlsaHome() {
    if (!std::getenv("VKX_KEEP_ALSA_HOME")) {
      std::filesystem::remove_all(dir_);
    }
  }
  std::filesystem::path output() const { return dir_ / "speaker.raw"; }

private:
  std::filesystem::path dir_;
};

std::atomic<int> gLevelMessages{0};
std::atomic<double> gLastOutputDb{-1000};
std::atomic<int> gRecordingFinished{-1};

void OnLevels(int, double, double outputDb) {
  ++gLevelMessages;
  gLastOutputDb = outputDb;
}
void OnRecordingFinished(int id) {
  gRecordingFinished = id;
}

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) {
      return true;
    }
    std::this_thread::sleep_for(5ms);
  }
  return done();
}

TEST(MixerArithmetic, MagnitudeWeightedMeanWithoutOverflow) {
  AlsaHome home(false);
  ASSERT_EQ(AudioDeviceDriver::InitDriver(), 0);
  // One source passes unchanged; equal and opposite sources cancel; sixteen full-scale
  // sources and a full-scale mix do not overflow.
  struct Case {
    std::vector<std::int16_t> values;
    std::int16_t expected;
  };
  const Case cases[] = {
      {{1234}, 1234},
      {{1000, -1000}, 0},
      {{3000, 1000}, static_cast<std::int16_t>((3000LL * 3000 + 1000 * 1000) / 4000)},
      {std::vector<std::int16_t>(16, 32767), 32767},
      {std::vector<std::int16_t>(16, -32768), -32768},
  };
  for (const Case& c : cases) {
    std::vector<std::unique_ptr<SoundMediaStreamSource>> sources;
    for (std::int16_t v : c.values) {
      std::vector<std::int16_t> pcm(1600, v);
      sources.push_back(
          std::make_unique<SoundMediaStreamSource>(8000, 3200, pcm.data(), 2, true, 0));
      sources.back()->Start();
      ASSERT_EQ(AudioDeviceDriver::AddOutputStream(sources.back().get()), 0);
    }
    std::vector<std::int16_t> out(160, 0);
    std::vector<std::int16_t> in(160, 0);
    AudioDeviceDriver::AudioCallback(in.data(), out.data(), 160);
    EXPECT_EQ(out[10], c.expected) << c.values.size();
    for (auto& s : sources) {
      AudioDeviceDriver::RemoveOutputStream(s->GetId());
    }
  }
  std::vector<std::unique_ptr<SoundMediaStreamSource>> many;
  for (int i = 0; i < 16; ++i) {
    std::vector<std::int16_t> pcm(160, 1);
    many.push_back(std::make_unique<SoundMediaStreamSource>(8000, 320, pcm.data(), 2, true, 0));
    EXPECT_EQ(AudioDeviceDriver::AddOutputStream(many.back().get()), 0);
  }
  SoundMediaStreamSource extra(8000, 320, many[0].get(), 2, true, 0);
  EXPECT_EQ(AudioDeviceDriver::AddOutputStream(&extra), -2);
  EXPECT_EQ(AudioDeviceDriver::AddOutputStream(nullptr), -1);
  EXPECT_EQ(AudioDeviceDriver::ReleaseDriver(), 0);
}

// The clock is stopped under the device lock when the last stream leaves; a stream that joins
// meanwhile waits for that lock. Stopping must therefore wake the clock, not wait for the rest
// of its period: with a period of a minute, the stop has to come back long before it ends.
TEST(VirtualClock, StopWakesTheClockInsteadOfSittingOutItsPeriod) {
  std::atomic<int> blocks{0};
  VirtualAudio clock(8000, 8000 * 60, [&](const std::int16_t*, std::int16_t*, unsigned long) {
    ++blocks;
    return 0;
  });
  for (int start = 0; start < 2; ++start) { // a stopped clock starts again and stops again
    ASSERT_EQ(clock.Start(), 0);
    EXPECT_TRUE(clock.running());
    std::this_thread::sleep_for(20ms); // the clock is asleep in its period by now
    auto stopped = std::async(std::launch::async, [&] { return clock.Stop(); });
    ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready) << "start " << start;
    EXPECT_EQ(stopped.get(), 0);
    EXPECT_FALSE(clock.running());
  }
  EXPECT_EQ(blocks, 0); // woken by the stop, not by a period that ended
}

TEST(VirtualClock, DrivesSoundRecordingAndLevelsThroughPollEvents) {
  AlsaHome home(false);
  CoreEventCallbacks* callbacks = nullptr;
  ASSERT_EQ(CreateCoreEventCallbacks(10, &callbacks), 0);
  callbacks->setSlot(63, reinterpret_cast<void*>(&OnLevels));
  callbacks->setSlot(29, reinterpret_cast<void*>(&OnRecordingFinished));
  CoreLibrary& core = CoreLibrary::Instance();
  ASSERT_EQ(core.Init(callbacks, 0, 0), 0);
  EXPECT_TRUE(AudioDeviceDriver::usingVirtualAudio());

  const auto tone = media_test::Tone(400, 8000, 800, 16000);
  SoundMediaStreamSource sound(8000, 1600, tone.data(), 2, true, 0);
  sound.Start();
  RecordMediaStreamSource recording(core.mediaQueue(), 800);
  recording.Start();
  ASSERT_EQ(AudioDeviceDriver::AddOutputStream(&sound), 0);
  ASSERT_EQ(AudioDeviceDriver::AddInputStream(&recording), 0);
  EXPECT_TRUE(AudioDeviceDriver::streamsActive());

  // Five 20 ms blocks fill the recording; the levels arrive every 120 ms.
  EXPECT_TRUE(WaitFor(
      [&] {
        core.PollEvents();
        return gRecordingFinished == recording.GetId() && gLevelMessages > 2 &&
               gLastOutputDb > -10.0;
      },
      5s));
  // The capture of the virtual clock is silence.
  for (int i = 0; i < recording.filled(); ++i) {
    ASSERT_EQ(recording.buffer()[i], 0);
  }

  // With every row empty the callback ends the streams and reports silence.
  ASSERT_EQ(AudioDeviceDriver::RemoveOutputStream(sound.GetId()), 0);
  ASSERT_EQ(AudioDeviceDriver::RemoveInputStream(recording.GetId()), 0);
  EXPECT_TRUE(WaitFor([] { return !AudioDeviceDriver::streamsActive(); }, 2s));
  EXPECT_EQ(AudioDeviceDriver::RemoveInputStream(recording.GetId()), -2);
  ASSERT_EQ(core.Shutdown(), 0);
  FreeCoreEventCallbacks(callbacks);
}

TEST(VirtualClock, PlaybackReplacesTheMicrophoneAtItsVolume) {
  AlsaHome home(false);
  ASSERT_EQ(AudioDeviceDriver::InitDriver(), 0);
  CoreEventCallbacks* callbacks = nullptr;
  CreateCoreEventCallbacks(10, &callbacks);
  std::unique_ptr<ApplEventQueue> queue(AudioDeviceDriver::CreateEventQueue(callbacks));
  RecordMediaStreamSource recording(queue.get(), 480);
  recording.Start();
  ASSERT_EQ(AudioDeviceDriver::AddInputStream(&recording), 0);
  std::vector<std::int16_t> pcm(1600, 30000);
  SoundMediaStreamSource played(8000, 3200, pcm.data(), 2, true, 0);
  played.Start();
  struct Step {
    int volume;
    std::int16_t expected;
  };
  for (const Step& step : {Step{50, 15000}, Step{200, 32767}}) {
    AudioDeviceDriver::SetPlayback(std::make_unique<MediaStreamContainer>(&played, 8000), 7,
                                   step.volume);
    std::vector<std::int16_t> out(160);
    std::vector<std::int16_t> mic(160, 123);
    {
      // Stop the clock's own blocks from interleaving with this one.
      std::lock_guard table(AudioDeviceDriver::tableLock());
      recording.Start();
    }
    AudioDeviceDriver::AudioCallback(mic.data(), out.data(), 160);
    EXPECT_EQ(recording.buffer()[5], step.expected) << step.volume;
  }
  AudioDeviceDriver::ClearPlayback();
  AudioDeviceDriver::RemoveInputStream(recording.GetId());
  AudioDeviceDriver::ReleaseDriver();
  queue.reset();
  FreeCoreEventCallbacks(callbacks);
}

TEST(AlsaDevice, ToneReachesTheFilePcmThroughTheConverter) {
  AlsaHome home(true);
  std::vector<std::vector<float>> tables;
  tables.reserve(8);
  for (int k = 1; k <= 8; ++k) {
    tables.push_back(media_test::PolyphaseTable(DeviceRateConverter::kTablePhases[k - 1]));
    DeviceRateConverter::StoreTable(k, tables.back().data());
  }
  ASSERT_EQ(AudioDeviceDriver::InitDriver(), 0);
  ASSERT_GE(AudioDeviceDriver::DefaultOutputDevice(), 0);
  const auto tone = media_test::Tone(1000, 8000, 800, 12000);
  SoundMediaStreamSource sound(8000, 1600, tone.data(), 2, true, 0);
  sound.Start();
  ASSERT_EQ(AudioDeviceDriver::AddOutputStream(&sound), 0);
  EXPECT_FALSE(AudioDeviceDriver::usingVirtualAudio());
  const int deviceRate = AudioDeviceDriver::deviceRate();
  EXPECT_TRUE(deviceRate == 48000 || deviceRate == 44100);
  // The file PCM over the null PCM, which has no clock, keeps only the stream's last buffer as
  // played; the blocks before it reach the file as the null PCM's own buffer. So the stream is
  // stopped while the tone still plays, once the mixer has read ten loops of the sound; the
  // driver's release takes the sound off the row. Taking the sound off first would let the
  // callback, which runs without pause, fill that last buffer with silence before the stream
  // stops.
  EXPECT_TRUE(WaitFor([&] { return sound.positionMs() >= 1000; }, 10s));
  AudioDeviceDriver::ReleaseDriver();

  std::ifstream in(home.output(), std::ios::binary);
  std::vector<char> raw{std::istreambuf_iterator<char>(in), {}};
  ASSERT_GT(raw.size(), 40000u);
  // The file plugin writes what the stream played last: blocks of the tone at the device rate,
  // exactly as a converter makes them from the same 8 kHz blocks.
  std::vector<std::int16_t> played(raw.size() / 2);
  for (std::size_t i = 0; i < played.size(); ++i) {
    played[i] = static_cast<std::int16_t>(static_cast<std::uint8_t>(raw[2 * i]) |
                                          (static_cast<std::uint8_t>(raw[2 * i + 1]) << 8));
  }
  DeviceRateConverter reference(8000, deviceRate);
  std::vector<std::int16_t> expected;
  const int frames = deviceRate / 50;
  for (int block = 0; block < 20; ++block) {
    std::vector<std::int16_t> out(static_cast<std::size_t>(frames));
    reference.Up(tone.data() + (block % 5) * 160, 160, out.data(), frames);
    expected.insert(expected.end(), out.begin(), out.end());
  }
  // Past the first loop of the sound the converter's output repeats every five blocks.
  const std::vector<std::int16_t> period(expected.begin() + 10 * frames,
                                         expected.begin() + 15 * frames);
  // What comes before the stream's last buffer is not the stream's: the null PCM's own buffer,
  // silence or whatever its memory held. The tone is looked for block by block.
  std::size_t first = played.size(); // where the first block of the tone begins
  int matchedBlocks = 0;
  for (std::size_t at = 0; at + frames <= played.size(); ++at) {
    if (played[at] == 0) {
      continue;
    }
    // A block of the callback may begin here: find it in the period.
    for (int b = 0; b < 5; ++b) {
      if (std::equal(period.begin() + b * frames, period.begin() + (b + 1) * frames,
                     played.begin() + static_cast<std::ptrdiff_t>(at))) {
        if (matchedBlocks++ == 0) {
          first = at;
        }
        at += static_cast<std::size_t>(frames) - 1;
        break;
      }
    }
  }
  ASSERT_GE(matchedBlocks, 1);
  const double amplitude =
      media_test::ToneAmplitude(played.data() + first, frames, 1000, deviceRate);
  EXPECT_NEAR(amplitude, 12000, 2400);
}

// Whether a file whose name ends in `name` is mapped into this process.
bool Mapped(const std::string& name) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    if (line.size() >= name.size() &&
        line.compare(line.size() - name.size(), name.size(), name) == 0) {
      return true;
    }
  }
  return false;
}

// Listing the devices opens every PCM the ALSA configuration names and so loads each one's
// plug-in module (on a desktop the A52 encoder's, with a video codec library and dozens more
// behind it). Once the list is made none stays loaded, the PCM is still listed, and a stream
// still opens and plays through the configuration afterwards.
TEST(AlsaDevice, ListingTheDevicesLeavesNoPlugInModuleLoaded) {
  AlsaHome home(true, "pcm.vkx_upmix {\n  type upmix\n  slave.pcm \"null\"\n}\n");
  ASSERT_EQ(AudioDeviceDriver::InitDriver(), 0);
  bool listed = false;
  for (int i = 0; i < AudioDeviceDriver::DeviceCount(); ++i) {
    const PaDeviceInfo* info = AudioDeviceDriver::DeviceInfo(i);
    listed = listed || (info && std::string(info->name) == "vkx_upmix");
  }
  EXPECT_TRUE(listed) << "PortAudio did not open the plug-in PCM";
  EXPECT_FALSE(Mapped("libasound_module_pcm_upmix.so"));
  const auto tone = media_test::Tone(1000, 8000, 800, 12000);
  SoundMediaStreamSource sound(8000, 1600, tone.data(), 2, true, 0);
  sound.Start();
  ASSERT_EQ(AudioDeviceDriver::AddOutputStream(&sound), 0);
  EXPECT_FALSE(AudioDeviceDriver::usingVirtualAudio());
  EXPECT_TRUE(WaitFor([&] { return sound.positionMs() >= 400; }, 10s));
  AudioDeviceDriver::ReleaseDriver();
  std::ifstream in(home.output(), std::ios::binary);
  EXPECT_GT(std::distance(std::istreambuf_iterator<char>(in), {}), 0) << "nothing was played";
}

// A host's configuration defines a PCM for every sound plug-in package installed, and listing a
// PCM opens it (loading its module and all that links). The list holds the cards, the host's
// own choices, what the user set up and what that names, and nothing else: PortAudio lists every
// PCM that opens, so an unchosen PCM that would open and is missing was never tried.
TEST(AlsaDevice, ListsOnlyThePcmsAUserChooses) {
  AlsaHome home(true, "pcm.vkx_mine { type plug slave.pcm \"vkx_host_slave\" }\n");
  const auto dir = home.output().parent_path();
  const auto host = dir / "host.conf";
  std::ofstream(host) << "@hooks [ { func load files [ \"~/.asoundrc\" ] errors false } ]\n"
                         "pcm.null { type null }\n"
                         "pcm.default { type null }\n"
                         "pcm.dmix { type null }\n"
                         "pcm.pulse { type null }\n"
                         "pcm.vkx_host_slave { type null }\n"
                         "pcm.vkx_host_null { type null }\n"
                         "pcm.vkx_host_upmix { type upmix slave.pcm \"null\" }\n";
  const std::string tests = std::getenv("ALSA_CONFIG_PATH") ? std::getenv("ALSA_CONFIG_PATH") : "";
  const std::string runtime =
      std::getenv("PULSE_RUNTIME_PATH") ? std::getenv("PULSE_RUNTIME_PATH") : "";
  ::setenv("ALSA_CONFIG_PATH", host.c_str(), 1);
  // The sound server's folder: empty, then with the server's socket in it.
  std::filesystem::create_directories(dir / "pulse");
  ::setenv("PULSE_RUNTIME_PATH", (dir / "pulse").c_str(), 1);
  auto listed = [] {
    std::set<std::string> names;
    EXPECT_EQ(AudioDeviceDriver::InitDriver(), 0);
    for (int i = 0; i < AudioDeviceDriver::DeviceCount(); ++i) {
      if (const PaDeviceInfo* info = AudioDeviceDriver::DeviceInfo(i)) {
        names.insert(info->name);
      }
    }
    AudioDeviceDriver::ReleaseDriver();
    return names;
  };
  const std::set<std::string> withoutServer = listed();
  const int server = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = (dir / "pulse" / "native").string();
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const std::set<std::string> withServer = listed();
  ::close(server);
  ::setenv("ALSA_CONFIG_PATH", tests.c_str(), 1);
  ::setenv("PULSE_RUNTIME_PATH", runtime.c_str(), 1);
  const struct {
    const char* name;
    bool listed;
  } cases[] = {
      {"default", true},         // the host's choice (here the user's file PCM)
      {"dmix", true},            // the host's choice
      {"vkx_mine", true},        // set up by the user
      {"vkx_host_slave", true},  // named by what the user set up
      {"vkx_host_null", false},  // a host's PCM nobody chose
      {"vkx_host_upmix", false}, // the same, with a plug-in module
  };
  for (const auto& c : cases) {
    EXPECT_EQ(withoutServer.count(c.name) > 0, c.listed) << c.name;
    EXPECT_EQ(withServer.count(c.name) > 0, c.listed) << c.name;
  }
  // The sound server's PCM, only while a server could answer it.
  EXPECT_EQ(withoutServer.count("pulse"), 0u);
  EXPECT_EQ(withServer.count("pulse"), 1u);
  EXPECT_FALSE(Mapped("libasound_module_pcm_upmix.so"));
}

} // namespace

// Every other test runs with a sound configuration of its own (no device, or a file PCM), so
// that what a host has installed never reaches it. This one opens the host's own default device
// the way the program does, and plays a sound through it to its end: the device's clock, not the
// virtual one, must drive the mixer. Without a sound system on the host there is nothing to open
// and it is skipped. Sanitizer builds skip it too: the host's plug-ins are not ours to check.
TEST(HostSoundSystem, PlaysASoundToItsEndThroughTheHostsDefaultDevice) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the host's sound plug-ins are not run under sanitizers";
#endif
  // The host's ALSA configuration and, in a desktop session, its sound server; still none is
  // started where none runs (the configuration below). Outside a session the tests' own runtime
  // folder stays: the client library would otherwise make one in the real HOME.
  const auto dir =
      std::filesystem::temp_directory_path() / ("vkx_host_sound_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "pulse-client.conf") << "autospawn = no\n";
  ::setenv("PULSE_CLIENTCONFIG", (dir / "pulse-client.conf").c_str(), 1);
  ::unsetenv("ALSA_CONFIG_PATH");
  if (std::getenv("XDG_RUNTIME_DIR")) {
    ::unsetenv("PULSE_RUNTIME_PATH");
  }
  ::setenv("JACK_NO_START_SERVER", "1", 1);

  ASSERT_EQ(AudioDeviceDriver::InitDriver(), 0);
  if (AudioDeviceDriver::DefaultOutputDevice() < 0) {
    AudioDeviceDriver::ReleaseDriver();
    std::filesystem::remove_all(dir);
    GTEST_SKIP() << "no sound system on this host";
  }
  const auto tone = media_test::Tone(440, 8000, 2400, 4000); // 300 ms
  SoundMediaStreamSource sound(8000, 4800, tone.data(), 2, false, 0);
  sound.Start();
  ASSERT_EQ(AudioDeviceDriver::AddOutputStream(&sound), 0);
  EXPECT_FALSE(AudioDeviceDriver::usingVirtualAudio());
  EXPECT_TRUE(WaitFor([&] { return sound.playState() == SoundMediaStreamSource::kIdle; }, 20s))
      << "played " << sound.positionMs() << " of " << sound.lengthMs() << " ms";
  AudioDeviceDriver::RemoveOutputStream(sound.GetId());
  EXPECT_EQ(AudioDeviceDriver::ReleaseDriver(), 0);
  std::filesystem::remove_all(dir);
}
