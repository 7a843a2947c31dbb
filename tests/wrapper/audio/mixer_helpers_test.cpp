// The ALSA mixer's pure helpers: the 16-bit volume scale and a control's range, the boost
// control's name, the card of a PortAudio device name, and the answers without a mixer.
#include "mixer_control.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace VkxMedia;

namespace {

TEST(MixerScale, VolumeToScaleClampsAndRefusesNaN) {
  struct Case {
    double volume;
    std::uint16_t scale;
  };
  const Case cases[] = {{0.0, 0},
                        {1.0, 65535},
                        {0.5, 32767},
                        {-0.25, 0},
                        {7.0, 65535},
                        {std::numeric_limits<double>::infinity(), 65535},
                        {-std::numeric_limits<double>::infinity(), 0},
                        {std::numeric_limits<double>::quiet_NaN(), 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(VolumeToScale(c.volume), c.scale) << c.volume;
  }
  EXPECT_DOUBLE_EQ(ScaleToVolume(65535), 1.0);
  EXPECT_DOUBLE_EQ(ScaleToVolume(0), 0.0);
  EXPECT_DOUBLE_EQ(ScaleToVolume(-5), 0.0);
  EXPECT_DOUBLE_EQ(ScaleToVolume(70000), 1.0);
}

TEST(MixerScale, RangesMapBothWaysWithoutDrift) {
  struct Range {
    long min;
    long max;
  };
  // Typical capture and playback ranges, a negative (dB-like) one, and a one-step switch.
  const Range ranges[] = {{0, 31}, {0, 127}, {0, 65536}, {-48, 0}, {0, 1}, {-10, 10}};
  for (const Range& r : ranges) {
    EXPECT_EQ(ScaleToRange(0, r.min, r.max), r.min);
    EXPECT_EQ(ScaleToRange(65535, r.min, r.max), r.max);
    EXPECT_EQ(RangeToScale(r.min, r.min, r.max), 0);
    EXPECT_EQ(RangeToScale(r.max, r.min, r.max), 65535);
    EXPECT_EQ(RangeToScale(r.max + 100, r.min, r.max), 65535); // a control past its range
    EXPECT_EQ(RangeToScale(r.min - 100, r.min, r.max), 0);
    // Every step of the control survives a read followed by a write of what was read.
    for (long v = r.min; v <= r.max && v - r.min < 200; ++v) {
      const auto scale = static_cast<std::uint16_t>(RangeToScale(v, r.min, r.max));
      EXPECT_EQ(ScaleToRange(scale, r.min, r.max), v) << r.min << ".." << r.max;
    }
  }
  // An empty or inverted range has one answer.
  EXPECT_EQ(ScaleToRange(40000, 5, 5), 5);
  EXPECT_EQ(ScaleToRange(40000, 9, 3), 9);
  EXPECT_EQ(RangeToScale(4, 5, 5), 0);
}

TEST(MixerNames, BoostNameNeedsMicAndBoostInAnyCase) {
  struct Case {
    const char* name;
    bool boost;
  };
  const Case cases[] = {{"Mic Boost", true},
                        {"Front Mic Boost", true},
                        {"mic boost (+20dB)", true},
                        {"Internal Mic Boost Volume", true},
                        {"Boost Mic", true},
                        {"Mic", false},
                        {"Capture", false},
                        {"Bass Boost", false},
                        {"", false},
                        {nullptr, false}};
  for (const Case& c : cases) {
    EXPECT_EQ(IsMicBoostName(c.name), c.boost) << (c.name ? c.name : "(null)");
  }
}

TEST(MixerNames, CardOfAPortAudioDeviceName) {
  struct Case {
    const char* name;
    const char* card;
  };
  const Case cases[] = {{"HDA Intel PCH: ALC3246 Analog (hw:0,0)", "hw:0"},
                        {"USB Audio Device: - (hw:2,0)", "hw:2"},
                        {"Card (hw:12,3)", "hw:12"},
                        {"Odd (hw:1)", "hw:1"},
                        {"Nested (hw:9,0) copy (hw:3,0)", "hw:3"},
                        {"default", ""},
                        {"pulse", ""},
                        {"Broken (hw:,0)", ""},
                        {"Unterminated (hw:4", ""},
                        {"", ""},
                        {nullptr, ""}};
  for (const Case& c : cases) {
    EXPECT_EQ(MixerCardOf(c.name), c.card) << (c.name ? c.name : "(null)");
  }
}

TEST(MixerObjectAnswers, NoMixerAnswersAsADeviceWithoutOne) {
  EXPECT_EQ(OpenMixer("", ""), nullptr);
  EXPECT_EQ(OpenMixer("hw:nosuchcard", ""), nullptr);
  EXPECT_EQ(MixerGetCurrentInputSource(nullptr), -1);
  EXPECT_EQ(MixerFindMicrophoneSource(nullptr), -1);
  EXPECT_EQ(MixerGetInputVolume(nullptr), 0.0);
  EXPECT_EQ(MixerSetInputVolume(nullptr, 0.5), -2);
  EXPECT_EQ(MixerGetSpeakerVolume(nullptr), 0.0);
  EXPECT_EQ(MixerSetSpeakerVolume(nullptr, 0.5), -2);
  EXPECT_FALSE(MixerWaveOutUsable(nullptr));
  EXPECT_EQ(MixerGetWaveOutVolume(nullptr), 0.0);
  EXPECT_EQ(MixerSetWaveOutVolume(nullptr, 0.5), -2);
  EXPECT_EQ(MixerGetMicrophoneBoost(nullptr), -1);
  MixerSetCurrentInputSource(nullptr, 0);
  CloseMixer(nullptr);

  // A mixer object without controls behaves like one whose card has none.
  MixerObject empty;
  EXPECT_EQ(MixerFindMicrophoneSource(&empty), -1);
  MixerSetCurrentInputSource(&empty, 3); // out of range: ignored
  EXPECT_EQ(MixerSetSpeakerVolume(&empty, 0.5), -2);
  EXPECT_EQ(MixerGetSpeakerVolume(&empty), 0.0);
  EXPECT_FALSE(MixerWaveOutUsable(&empty));
}

} // namespace
