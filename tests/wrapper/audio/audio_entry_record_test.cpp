// The audio, sound, recording, voice-processing and conference entries as the main program
// reaches them: through the loaded libwrapper.so and its entry record only. Answers before
// Init, argument checks, unknown ids and null out-pointers, and a short working path on the
// virtual audio clock.
#include "loaded_core.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <dlfcn.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using vkx_test::E;
using vkx_test::Lib;
using vkx_test::Record;

// Every audio entry of the record, by number.
constexpr int kAudioEntries[] = {
    34,  35,  43,  44,  45,  46,  47,  48,  49,  50,  51,  52,  53,  54,  55,  74,  75,  76,
    77,  78,  79,  80,  81,  82,  83,  84,  85,  86,  87,  88,  89,  90,  91,  92,  93,  94,
    95,  96,  97,  98,  99,  100, 102, 103, 104, 105, 106, 107, 108, 109, 110, 111, 154, 155,
    156, 157, 158, 159, 165, 166, 203, 204, 205, 206, 207, 208, 209, 222, 223};

class AudioEntryRecord : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    // A private HOME whose ALSA configuration names no device puts the core on the virtual
    // audio clock; the working directory takes the PCM dump files.
    home_ = new std::filesystem::path(std::filesystem::temp_directory_path() /
                                      ("vkx_audio_record_" + std::to_string(::getpid())));
    std::filesystem::create_directories(*home_);
    std::ofstream(*home_ / ".asoundrc") << "pcm.!default { type hw card 99 }\n";
    ::setenv("HOME", home_->c_str(), 1);
    ::setenv("JACK_NO_START_SERVER", "1", 1);
    previousDir_ = new std::filesystem::path(std::filesystem::current_path());
    std::filesystem::current_path(*home_);
  }
  static void TearDownTestSuite() {
    std::filesystem::current_path(*previousDir_);
    std::filesystem::remove_all(*home_);
    delete home_;
    delete previousDir_;
  }
  void SetUp() override {
    r_.assign(226, 0);
    r_[0] = 20;
    ASSERT_EQ(Lib().Load(r_.data()), 0) << dlerror();
    ASSERT_EQ(E<int (*)(int, void**)>(r_, 3)(10, &callbacks_), 0);
  }
  void TearDown() override {
    Shutdown();
    E<int (*)(void*)>(r_, 4)(callbacks_);
  }
  int Init() { return E<int (*)(void*, int, short)>(r_, 5)(callbacks_, 0, 0); }
  int Shutdown() { return E<int (*)()>(r_, 6)(); }

  int Int0(int n) { return E<int (*)()>(r_, n)(); }
  int Int1(int n, int a) { return E<int (*)(int)>(r_, n)(a); }
  int Int2(int n, int a, int b) { return E<int (*)(int, int)>(r_, n)(a, b); }
  double Double0(int n) { return E<double (*)()>(r_, n)(); }
  int SetDouble(int n, double v) { return E<int (*)(double)>(r_, n)(v); }
  int SoundCreate(const void* pcm, int length, int bps, short rate, int loop, int gap) {
    return E<int (*)(const void*, int, int, short, int, int)>(r_, 74)(pcm, length, bps, rate, loop,
                                                                      gap);
  }
  int RecordingCreate(int ms, int* out) { return E<int (*)(int, int*)>(r_, 154)(ms, out); }
  int RecordingGetData(int id, short** data, int* samples) {
    return E<int (*)(int, short**, int*)>(r_, 157)(id, data, samples);
  }
  int RecordingToSound(int id, int* out) { return E<int (*)(int, int*)>(r_, 158)(id, out); }
  int GetSoundVolume(int* out) { return E<int (*)(int*)>(r_, 205)(out); }
  int PeerCount(int id, char* out) { return E<int (*)(int, char*)>(r_, 100)(id, out); }
  const void* DeviceInfo(int index) { return E<const void* (*)(int)>(r_, 52)(index); }
  int DeviceDirection(const void* info) { return E<int (*)(const void*)>(r_, 53)(info); }

  Record r_;
  void* callbacks_ = nullptr;
  static std::filesystem::path* home_;
  static std::filesystem::path* previousDir_;
};

std::filesystem::path* AudioEntryRecord::home_ = nullptr;
std::filesystem::path* AudioEntryRecord::previousDir_ = nullptr;

TEST_F(AudioEntryRecord, EveryAudioEntryIsBound) {
  for (int n : kAudioEntries) {
    EXPECT_NE(r_[n], 0) << n;
  }
}

TEST_F(AudioEntryRecord, AnswersOfAnUninitialisedCore) {
  short pcm[16] = {};
  int out = 77;
  short* data = nullptr;
  char count = 9;
  // Entries that need the core: -2 (or -1 for the getters and the creators).
  for (int n : {34, 35}) {
    EXPECT_EQ(Int2(n, 0, 1), -2) << n;
  }
  for (int n : {43, 44, 45}) {
    EXPECT_EQ(Int1(n, 0), -2) << n;
  }
  for (int n : {46, 47, 48, 49, 50, 51}) {
    EXPECT_EQ(Int0(n), -1) << n;
  }
  EXPECT_EQ(DeviceInfo(0), nullptr);
  EXPECT_EQ(DeviceDirection(nullptr), -1);
  EXPECT_EQ(SoundCreate(pcm, 32, 2, 8000, 0, 0), -1);
  for (int n : {75, 76}) {
    EXPECT_EQ(Int2(n, 1, 0), -2) << n;
  }
  EXPECT_EQ(Int1(77, 1), -2);
  EXPECT_EQ(Int2(165, 1, 0), -2);
  EXPECT_EQ(Int0(166), -2);
  EXPECT_EQ(RecordingCreate(100, &out), -2);
  EXPECT_EQ(out, 77);
  for (int n : {155, 156, 159}) {
    EXPECT_EQ(Int1(n, 1), -2) << n;
  }
  EXPECT_EQ(RecordingGetData(1, &data, &out), -2);
  EXPECT_EQ(RecordingToSound(1, &out), -2);
  E<void (*)(double)>(r_, 78)(0.2); // does nothing
  EXPECT_EQ(Double0(79), -1.0);
  EXPECT_EQ(SetDouble(80, 0.5), -2);
  EXPECT_EQ(SetDouble(81, 0.5), -2);
  EXPECT_EQ(Int1(82, 1), -2);
  EXPECT_EQ(Double0(83), -1.0);
  EXPECT_EQ(Double0(84), -1.0);
  EXPECT_EQ(Int0(85), -1);
  EXPECT_EQ(Int1(102, 1), -2);
  // Conferences.
  EXPECT_EQ(Int2(87, 0, 0), -1);
  for (int n : {88, 89, 90, 91, 92}) {
    EXPECT_EQ(Int1(n, 1), -2) << n;
  }
  for (int n : {93, 94, 95, 96, 97, 98}) {
    EXPECT_EQ(Int2(n, 1, 1), -2) << n;
  }
  EXPECT_EQ(Int2(99, 1, 1), -1);
  EXPECT_EQ(PeerCount(1, &count), -2);
  EXPECT_EQ(count, 9);
  // Entries that work in any state.
  for (int n : {86, 222, 223}) {
    EXPECT_EQ(Int1(n, 1), 0) << n;
    EXPECT_EQ(Int1(n, 0), 0) << n;
  }
  for (int n : {103, 104, 105, 106, 107}) {
    EXPECT_EQ(E<int (*)(void*)>(r_, n)(nullptr), 0) << n;
  }
  for (int n : {108, 109, 110}) {
    EXPECT_EQ(E<int (*)(float)>(r_, n)(-3.5f), 0) << n;
  }
  EXPECT_EQ(Int1(203, 1), 0);
  EXPECT_EQ(Int1(203, 0), 0);
  EXPECT_EQ(Int1(204, 40), 0);
  EXPECT_EQ(GetSoundVolume(&out), 0);
  EXPECT_EQ(out, 40);
  EXPECT_EQ(GetSoundVolume(nullptr), -1);
  EXPECT_EQ(Int1(204, 100), 0);
  EXPECT_EQ(Int2(206, 1, 1), -2); // no device layer yet
}

TEST_F(AudioEntryRecord, TonesThroughTheRecord) {
  std::vector<short> out(100, 7);
  auto dtmf = E<void (*)(unsigned, int, short*)>(r_, 54);
  auto dual = E<int (*)(int, int, short*, int)>(r_, 55);
  dtmf(17, 10, out.data());
  dtmf(5, 0x10000, out.data()); // the low 16 bits of ms are 0
  dtmf(5, 10, nullptr);
  EXPECT_EQ(out[0], 7);
  dtmf(5, 10, out.data());
  EXPECT_EQ(out[80], 7);
  EXPECT_NE(out[1], 7);
  dual(1000, 1000, out.data(), 8);
  EXPECT_EQ(out[2], 32767); // clipped, not wrapped negative
  EXPECT_EQ(out[6], -32768);
  dual(440, 0x10000 + 350, nullptr, 8); // no buffer: nothing written, no crash
}

TEST_F(AudioEntryRecord, ArgumentChecksUnknownIdsAndNullOutPointers) {
  ASSERT_EQ(Init(), 0);
  short pcm[320] = {};
  for (int i = 0; i < 320; ++i) {
    pcm[i] = static_cast<short>(8000 * std::sin(2 * 3.14159265 * 500 * i / 8000.0));
  }
  // Devices: none on the virtual clock.
  EXPECT_EQ(Int0(49), 0);
  EXPECT_EQ(Int1(43, 0), -2);
  EXPECT_EQ(Int1(43, -1), -2);
  EXPECT_EQ(DeviceInfo(0), nullptr);
  EXPECT_EQ(DeviceInfo(-5), nullptr);
  EXPECT_EQ(Int2(34, 0, 1), 0);
  EXPECT_EQ(Int2(34, 0, 0), 0);
  // Sounds.
  EXPECT_EQ(SoundCreate(nullptr, 640, 2, 8000, 0, 0), -1);
  EXPECT_EQ(SoundCreate(pcm, 0, 2, 8000, 0, 0), -1);
  const int sound = SoundCreate(pcm, 640, 2, 8000, 1, 0);
  ASSERT_GT(sound, 0);
  EXPECT_EQ(Int2(75, sound + 1000, 0), -1); // unknown sound
  EXPECT_EQ(Int2(75, sound, 1), 0);
  EXPECT_EQ(Int2(76, sound, 1), 0);
  EXPECT_EQ(Int1(77, sound + 1000), -2);
  EXPECT_EQ(Int2(165, sound + 1000, 2), -2);
  EXPECT_EQ(Int1(207, 1), -2); // no playback to pause
  // Recordings.
  int recording = -1;
  EXPECT_EQ(RecordingCreate(100, nullptr), -1);
  ASSERT_EQ(RecordingCreate(100, &recording), 0);
  EXPECT_GT(recording, 0);
  short* data = nullptr;
  int samples = -1;
  EXPECT_EQ(RecordingGetData(recording, nullptr, &samples), -1);
  EXPECT_EQ(RecordingGetData(recording, &data, nullptr), -1);
  EXPECT_NE(RecordingGetData(recording + 1000, &data, &samples), 0);
  EXPECT_EQ(RecordingToSound(recording, nullptr), -1);
  EXPECT_NE(Int1(155, recording + 1000), 0);
  EXPECT_EQ(Int1(159, recording), 0);
  EXPECT_EQ(Int1(159, recording), -2);
  EXPECT_EQ(Int1(77, sound), 0);
  EXPECT_EQ(Int1(77, sound), -2);
  // Levels and voice processing without a mixer.
  EXPECT_EQ(Int1(82, 1), -2);
  EXPECT_EQ(Int0(85), -1);
  E<void (*)(double)>(r_, 78)(0.25);
  EXPECT_EQ(Double0(79), 0.25);
  // PCM dumps open in the working directory and close again.
  EXPECT_EQ(Int0(208), 0);
  EXPECT_EQ(Int0(209), 0);
  EXPECT_TRUE(std::filesystem::exists(*home_ / "pcmlog.raw"));
}

TEST_F(AudioEntryRecord, ConferencesUnknownIdsAndNullCount) {
  ASSERT_EQ(Init(), 0);
  const int conf = Int2(87, -1, -1);
  ASSERT_GT(conf, 0);
  const int unknown = conf + 1000;
  char count = 9;
  EXPECT_EQ(PeerCount(conf, &count), 0);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(PeerCount(conf, nullptr), -2);
  EXPECT_EQ(PeerCount(unknown, &count), -2);
  EXPECT_EQ(Int2(99, 4242, conf), 0);     // call first, then conference
  EXPECT_EQ(Int2(99, 4242, unknown), -1); // no such conference
  EXPECT_EQ(Int2(93, conf, 4242), -2);    // no such call
  EXPECT_EQ(Int2(93, unknown, 4242), -2);
  for (int n : {94, 95, 96}) {
    EXPECT_EQ(Int2(n, conf, 4242), -2) << n;
    EXPECT_EQ(Int2(n, unknown, 4242), -2) << n;
  }
  for (int n : {97, 98}) {
    EXPECT_EQ(Int2(n, conf, 3), 0) << n;
    EXPECT_EQ(Int2(n, unknown, 3), -2) << n;
  }
  for (int n : {89, 90, 91, 92}) {
    EXPECT_NE(Int1(n, unknown), 0) << n;
  }
  EXPECT_EQ(Int1(88, unknown), -2);
  EXPECT_EQ(Int1(88, conf), 0);
  EXPECT_EQ(Int1(88, conf), -2);
  // Shutdown ends whatever conference is left.
  EXPECT_GT(Int2(87, -1, -1), 0);
}

} // namespace
