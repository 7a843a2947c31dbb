// Sounds, playback and recordings through the audio entries, on the virtual audio clock; the
// entries' answers for an uninitialised core, unknown ids and null pointers; the tones.
#include "../media/media_test_support.h"
#include "audio_device_driver.h"
#include "audio_entries.h"
#include "core_library.h"
#include "record_media_stream_source.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <unistd.h>

namespace {

using namespace VkxMedia;
using namespace std::chrono_literals;

std::atomic<int> gPlaybackFinished{0};
std::atomic<int> gPlaybackFinishedId{-1};
void OnPlaybackFinished(int id) {
  ++gPlaybackFinished;
  gPlaybackFinishedId = id;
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

// A core on the virtual audio clock: a private HOME whose ALSA configuration has no device.
class VirtualCore : public ::testing::Test {
protected:
  void SetUp() override {
    home_ = std::filesystem::temp_directory_path() /
            ("vkx_audio_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(home_);
    std::ofstream(home_ / ".asoundrc") << "pcm.!default { type hw card 99 }\n";
    ::setenv("HOME", home_.c_str(), 1);
    ::setenv("JACK_NO_START_SERVER", "1", 1);
    ASSERT_EQ(CreateCoreEventCallbacks(10, &callbacks_), 0);
    callbacks_->setSlot(30, reinterpret_cast<void*>(&OnPlaybackFinished));
    ASSERT_EQ(CoreLibrary::Instance().Init(callbacks_, 0, 0), 0);
    ASSERT_TRUE(AudioDeviceDriver::usingVirtualAudio());
  }
  void TearDown() override {
    CoreLibrary::Instance().Shutdown();
    FreeCoreEventCallbacks(callbacks_);
    std::filesystem::remove_all(home_);
  }
  CoreEventCallbacks* callbacks_ = nullptr;
  std::filesystem::path home_;
};

TEST(AudioEntries, UninitialisedCoreAnswers) {
  short pcm[8] = {};
  int out = 0;
  short* data = nullptr;
  char count = 0;
  EXPECT_EQ(entries::SetInputMute(0, 1), -2);
  EXPECT_EQ(entries::SetInputDevice(0), -2);
  EXPECT_EQ(entries::GetInputDevice(), -1);
  EXPECT_EQ(entries::GetDeviceCount(), -1);
  EXPECT_EQ(entries::GetDeviceInfo(0), nullptr);
  EXPECT_EQ(entries::SoundCreate(pcm, 16, 2, 8000, 0, 0), -1);
  EXPECT_EQ(entries::SoundPlay(1, 0), -2);
  EXPECT_EQ(entries::PlaybackStop(), -2);
  EXPECT_EQ(entries::RecordingCreate(100, &out), -2);
  EXPECT_EQ(entries::RecordingGetData(1, &data, &out), -2);
  EXPECT_EQ(entries::GetLevelChangeThreshold(), -1.0);
  EXPECT_EQ(entries::SetMicBoost(1), -2);
  EXPECT_EQ(entries::GetMicBoost(), -1);
  EXPECT_EQ(entries::SetAgcAndNoiseSuppression(1), -2);
  EXPECT_EQ(entries::SetEchoCancellation(1), 0); // stored for the next start
  EXPECT_EQ(entries::SetEchoCancellation(0), 0);
  EXPECT_EQ(entries::ConferenceCreate(0, 0), -1);
  EXPECT_EQ(entries::ConferenceHasCall(1, 1), -1);
  EXPECT_EQ(entries::ConferenceGetPeerCount(1, &count), -2);
  EXPECT_EQ(entries::SetSoundVolume(80), 0);
  EXPECT_EQ(entries::GetSoundVolume(&out), 0);
  EXPECT_EQ(out, 80);
  EXPECT_EQ(entries::GetSoundVolume(nullptr), -1);
  EXPECT_EQ(entries::SetSoundVolume(100), 0);
}

TEST(AudioEntries, TonesClipInsteadOfWrapping) {
  std::vector<short> out(200, 7);
  entries::GetDtmfToneSamples(17, 10, out.data());
  entries::GetDtmfToneSamples(5, 0, out.data());
  EXPECT_EQ(out[0], 7);
  entries::GetDtmfToneSamples(5, 10, out.data());
  EXPECT_EQ(out[80], 7); // 80 samples written, no more
  for (int i = 0; i < 80; ++i) {
    const double exact = 32767.0 * (std::sin(6.28318530718 * 770 * i / 8000.0) +
                                    std::sin(6.28318530718 * 1336 * i / 8000.0));
    const long expected = std::clamp<long>(static_cast<long>(exact), -32768, 32767);
    ASSERT_EQ(out[i], expected) << i; // sign kept even where the sum leaves 16 bits
  }
  std::vector<short> same(64);
  entries::GetDualToneSamples(1000, 1000, same.data(), 64);
  EXPECT_EQ(same[2], 32767); // 2 x 32767 clipped, never negative
  EXPECT_EQ(entries::GetDualToneSamples(1000, 1000, nullptr, 64), 0);
}

TEST_F(VirtualCore, RingToneAndPromptPlayOnTheirRows) {
  const auto tone = media_test::Tone(1000, 8000, 1600, 12000);
  const int ring = entries::SoundCreate(tone.data(), 3200, 2, 8000, 1, 200);
  const int prompt = entries::SoundCreate(tone.data(), 3200, 2, 8000, 0, 0);
  ASSERT_GT(ring, 0);
  ASSERT_GT(prompt, 0);
  EXPECT_EQ(entries::SoundCreate(nullptr, 3200, 2, 8000, 0, 0), -1);
  EXPECT_EQ(entries::SoundCreate(tone.data(), 0, 2, 8000, 0, 0), -1);
  EXPECT_EQ(entries::SoundPlay(ring, 1), 0);
  EXPECT_EQ(AudioDeviceDriver::rowCount(RingingRow), 1);
  EXPECT_EQ(entries::SoundPlay(prompt, 0), 0);
  EXPECT_EQ(AudioDeviceDriver::rowCount(SpeakerRow), 1);
  EXPECT_EQ(entries::SoundPlay(999999, 0), -1);
  // The speaker hears the tone.
  std::vector<std::int16_t> in(160, 0);
  std::vector<std::int16_t> out(160, 0);
  AudioDeviceDriver::AudioCallback(in.data(), out.data(), 160);
  EXPECT_GT(media_test::ToneAmplitude(out.data(), 160, 1000, 8000), 3000);
  // The prompt (200 ms, once) ends by itself; the looping ring stays until stopped.
  EXPECT_TRUE(WaitFor([] { return AudioDeviceDriver::rowCount(SpeakerRow) == 0; }, 5s));
  EXPECT_EQ(AudioDeviceDriver::rowCount(RingingRow), 1);
  EXPECT_EQ(entries::SetSoundPaused(ring, 1), 0);
  EXPECT_EQ(entries::SetSoundPaused(ring, 0), 0);
  EXPECT_EQ(entries::SoundStop(ring, 1), 0);
  EXPECT_EQ(entries::SoundStop(ring, 1), -2);
  // Destroying a sound that plays on both rows takes it out of both.
  EXPECT_EQ(entries::SoundPlay(ring, 0), 0);
  EXPECT_EQ(entries::SoundPlay(ring, 1), 0);
  EXPECT_EQ(entries::SoundDestroy(ring), 0);
  EXPECT_EQ(AudioDeviceDriver::rowCount(SpeakerRow), 0);
  EXPECT_EQ(AudioDeviceDriver::rowCount(RingingRow), 0);
  EXPECT_EQ(entries::SoundDestroy(ring), -2);
  EXPECT_EQ(entries::SetSoundPaused(ring, 1), -2);
}

TEST_F(VirtualCore, PlaybackReplacesTheMicrophoneAndIsRecorded) {
  gPlaybackFinished = 0;
  std::vector<std::int16_t> pcm(800);
  for (std::size_t i = 0; i < pcm.size(); ++i) {
    pcm[i] = static_cast<std::int16_t>(100 + i); // a ramp: order and content checkable
  }
  const int sound = entries::SoundCreate(pcm.data(), 1600, 2, 8000, 0, 0);
  ASSERT_GT(sound, 0);
  // The call stands in as a recording source in the capture row.
  int recording = -1;
  ASSERT_EQ(entries::RecordingCreate(100, &recording), 0);
  EXPECT_EQ(entries::RecordingCreate(100, nullptr), -1);
  EXPECT_EQ(entries::PlaybackStart(999999, 2), -2);
  {
    // Playback and recording start together between two clock blocks.
    std::lock_guard table(AudioDeviceDriver::tableLock());
    ASSERT_EQ(entries::PlaybackStart(sound, 2), 0);
    ASSERT_EQ(entries::RecordingStart(recording), 0);
  }
  EXPECT_EQ(AudioDeviceDriver::rowCount(SpeakerRow), 0); // device 2: only the calls hear it
  short* data = nullptr;
  int samples = 0;
  EXPECT_TRUE(WaitFor(
      [&] {
        entries::RecordingGetData(recording, &data, &samples);
        return samples == 800;
      },
      5s));
  ASSERT_NE(data, nullptr);
  // The recording holds the played ramp, in order (it may begin a block late).
  const int offset = data[0] - 100;
  ASSERT_GE(offset, 0);
  for (int i = 0; i + offset < 800 && i < 800; ++i) {
    ASSERT_EQ(data[i], pcm[static_cast<std::size_t>(i + offset)]) << i;
  }
  EXPECT_TRUE(WaitFor(
      [] {
        CoreLibrary::Instance().PollEvents();
        return gPlaybackFinished > 0;
      },
      5s));
  std::this_thread::sleep_for(100ms);
  CoreLibrary::Instance().PollEvents();
  EXPECT_EQ(gPlaybackFinished, 1);
  EXPECT_EQ(gPlaybackFinishedId, sound);

  // The recording becomes a sound of its samples.
  int copy = -1;
  EXPECT_EQ(entries::RecordingToSound(recording, &copy), 0);
  EXPECT_GT(copy, 0);
  EXPECT_EQ(entries::RecordingToSound(recording, nullptr), -1);
  EXPECT_EQ(entries::RecordingGetData(recording, nullptr, &samples), -1);
  EXPECT_EQ(entries::RecordingStop(recording), 0);
  EXPECT_EQ(entries::RecordingDestroy(recording), 0);
  EXPECT_EQ(entries::RecordingDestroy(recording), -2);
  EXPECT_EQ(entries::RecordingStart(recording), -2);
  EXPECT_EQ(entries::SetPlaybackPaused(1), -2); // no playback active any more
}

TEST_F(VirtualCore, DeviceEntriesWithoutDevices) {
  EXPECT_EQ(entries::GetDeviceCount(), 0);
  EXPECT_EQ(entries::SetInputDevice(0), -2);
  EXPECT_EQ(entries::GetDeviceDirection(nullptr), -1);
  EXPECT_EQ(entries::GetDeviceInfo(0), nullptr);
  // Without a mixer: volumes 0.5, setters -2, no boost.
  EXPECT_EQ(entries::GetInputVolume(), 0.5);
  EXPECT_EQ(entries::SetInputVolume(0.3), -2);
  EXPECT_EQ(entries::SetOutputVolume(0.3), -2);
  EXPECT_EQ(entries::SetMicBoost(1), -2);
  EXPECT_EQ(entries::GetMicBoost(), -1);
  // The voice processing exists once the capture side started.
  int recording = -1;
  ASSERT_EQ(entries::RecordingCreate(40, &recording), 0);
  ASSERT_EQ(entries::RecordingStart(recording), 0);
  EXPECT_EQ(entries::SetAgcAndNoiseSuppression(1), 0);
  EXPECT_EQ(entries::SetAgcAndNoiseSuppression(0), 0);
  EXPECT_EQ(entries::RecordingDestroy(recording), 0);
  char count = 0;
  const int conf = entries::ConferenceCreate(-1, -1);
  ASSERT_GT(conf, 0);
  EXPECT_EQ(entries::ConferenceGetPeerCount(conf, &count), 0);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(entries::ConferenceGetPeerCount(conf, nullptr), -2);
  EXPECT_EQ(entries::ConferenceHasCall(12345, conf), 0);
  EXPECT_EQ(entries::ConferenceAddCall(conf, 12345), -2); // no such call
  EXPECT_EQ(entries::ConferenceDestroy(conf), 0);
  EXPECT_EQ(entries::ConferenceDestroy(conf), -2);
}

} // namespace
