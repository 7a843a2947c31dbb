// Start and stop streams from several threads while the device callback runs: no deadlock,
// no data race (this target is built with ThreadSanitizer).
#include "audio_device_driver.h"
#include "media_stream_container.h"
#include "sound_media_stream_source.h"

#include <gtest/gtest.h>
#include <portaudio.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace VkxMedia;
using namespace std::chrono_literals;

TEST(DeviceLockStress, StartsAndStopsWhileTheCallbackRuns) {
  // No device in this HOME: the virtual clock runs the callback.
  const auto home =
      std::filesystem::temp_directory_path() / ("vkx_tsan_" + std::to_string(::getpid()));
  std::filesystem::create_directories(home);
  std::ofstream(home / ".asoundrc") << "pcm.!default { type hw card 99 }\n";
  ::setenv("HOME", home.c_str(), 1);

  ASSERT_EQ(AudioDeviceDriver::InitDriver(), 0);
  std::vector<std::int16_t> pcm(1600, 5000);
  constexpr int kThreads = 6;
  std::atomic<bool> stop{false};
  std::atomic<long> callbacks{0};
  std::vector<std::thread> workers;
  // A second driver of the callback, as a separate output stream's thread would be.
  workers.emplace_back([&] {
    std::vector<std::int16_t> in(160), out(160);
    while (!stop) {
      AudioDeviceDriver::AudioCallback(in.data(), out.data(), 160);
      ++callbacks;
      std::this_thread::sleep_for(1ms);
    }
  });
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      std::vector<std::unique_ptr<SoundMediaStreamSource>> mine;
      for (int i = 0; i < 4; ++i) {
        mine.push_back(
            std::make_unique<SoundMediaStreamSource>(8000, 3200, pcm.data(), 2, true, 0));
        mine.back()->Start();
      }
      for (int round = 0; round < 60 && !stop; ++round) {
        auto& source = *mine[round % mine.size()];
        switch ((round + t) % 6) {
        case 0:
          AudioDeviceDriver::AddOutputStream(&source);
          break;
        case 1:
          AudioDeviceDriver::AddInputStream(&source);
          break;
        case 2:
          AudioDeviceDriver::RemoveOutputStream(source.GetId());
          break;
        case 3:
          AudioDeviceDriver::RemoveInputStream(source.GetId());
          break;
        case 4:
          AudioDeviceDriver::StopStreams();
          break;
        case 5: {
          // A holder of the playback and table locks stops the streams: the callback must not
          // keep it waiting.
          std::lock_guard playback(AudioDeviceDriver::playbackLock());
          std::lock_guard table(AudioDeviceDriver::tableLock());
          AudioDeviceDriver::StartStreams();
          AudioDeviceDriver::StopInputStream();
          break;
        }
        }
        if (t == 0 && round % 10 == 0) {
          AudioDeviceDriver::SetPlayback(
              std::make_unique<MediaStreamContainer>(mine[0].get(), 8000), 1, 50);
        }
        std::this_thread::sleep_for(2ms);
      }
      for (auto& source : mine) {
        while (AudioDeviceDriver::RemoveOutputStream(source->GetId()) == 0) {
        }
        while (AudioDeviceDriver::RemoveInputStream(source->GetId()) == 0) {
        }
      }
      AudioDeviceDriver::ClearPlayback();
    });
  }
  for (std::size_t i = 1; i < workers.size(); ++i) {
    workers[i].join();
  }
  stop = true;
  workers[0].join();
  EXPECT_GT(callbacks.load(), 0);
  EXPECT_EQ(AudioDeviceDriver::rowCount(SpeakerRow), 0);
  EXPECT_EQ(AudioDeviceDriver::rowCount(CaptureRow), 0);
  EXPECT_EQ(AudioDeviceDriver::ReleaseDriver(), 0);
  std::filesystem::remove_all(home);
}

// The driver's release while the audio thread is about to stop the streams: the thread waits
// for the device lock that the release holds first, then looks at the driver's state while
// the release takes the thread away and joins it. Each round hands the thread its stop while
// the device lock is held, so that it is waiting when the release starts.
TEST(DeviceLockStress, ReleasesWhileTheAudioThreadStops) {
  const auto home =
      std::filesystem::temp_directory_path() / ("vkx_tsan_rel_" + std::to_string(::getpid()));
  std::filesystem::create_directories(home);
  std::ofstream(home / ".asoundrc") << "pcm.!default { type hw card 99 }\n";
  ::setenv("HOME", home.c_str(), 1);
  // One outer PortAudio user keeps the device list between the rounds.
  ASSERT_EQ(Pa_Initialize(), paNoError);
  std::vector<std::int16_t> in(160), out(160);
  for (int round = 0; round < 20; ++round) {
    ASSERT_EQ(AudioDeviceDriver::InitDriver(), 0) << round;
    {
      std::lock_guard device(AudioDeviceDriver::deviceLock());
      // The rows are empty: the callback asks the audio thread to stop the streams.
      AudioDeviceDriver::AudioCallback(in.data(), out.data(), 160);
      std::this_thread::sleep_for(2ms);
    }
    ASSERT_EQ(AudioDeviceDriver::ReleaseDriver(), 0) << round;
  }
  Pa_Terminate();
  std::filesystem::remove_all(home);
}

} // namespace
