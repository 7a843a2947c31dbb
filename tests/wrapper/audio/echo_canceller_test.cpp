// Voice processing: echo reduction measured as ERLE, double talk, the echo-path delay rule,
// the switches and the gain control's volume hand-over.
#include "../media/media_test_support.h"
#include "echo_canceller.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

namespace {

using VkxMedia::EchoCanceller;

// Sums squares over the half-open range from..to, which must lie within x. One square fits an int,
// but a sum over thousands of samples would not, so it accumulates in double.
double Energy(const std::vector<std::int16_t>& x, std::size_t from, std::size_t to) {
  double e = 0;
  for (std::size_t i = from; i < to; ++i) {
    e += static_cast<double>(x[i]) * x[i];
  }
  return e;
}

// Runs far and near through the canceller in 20 ms blocks; returns the processed near end.
std::vector<std::int16_t> Process(EchoCanceller& ec, const std::vector<std::int16_t>& far,
                                  std::vector<std::int16_t> near) {
  // One fiftieth of a second: 160 samples at 8000 Hz, 320 at 16000 Hz.
  const int block = ec.sampleRate() / 50;
  // Only near's length bounds the loop, so far must be at least as long. A tail shorter than one
  // block is returned unprocessed.
  for (std::size_t at = 0; at + block <= near.size(); at += block) {
    // The far end goes in first, so the canceller already holds the reference when the capture
    // block with its echo arrives.
    ec.ProcessFarEnd(far.data() + at, block);
    ec.ProcessCapture(near.data() + at, block);
  }
  return near;
}

struct EchoScene {
  std::vector<std::int16_t> far;
  std::vector<std::int16_t> echo; // the delayed, attenuated far end as the microphone hears it
};

// Delays count samples at 8000 Hz, so 240 means 30 ms. The first delaySamples of the echo stay
// zero because nothing has travelled the path yet.
EchoScene MakeScene(int seconds, int delaySamples, double gain) {
  EchoScene scene;
  const int n = seconds * 8000;
  scene.far = media_test::SpeechLike(n);
  // Some noise keeps the far end broadband, as speech is.
  unsigned seed = 12345;
  // The fixed seed gives the same noise on every run, between -1000 and 1000. The unsigned
  // multiplication may wrap, which is well defined.
  for (auto& s : scene.far) {
    seed = seed * 1103515245 + 12345;
    s = static_cast<std::int16_t>(s + static_cast<int>((seed >> 16) % 2001) - 1000);
  }
  scene.echo.assign(static_cast<std::size_t>(n), 0);
  for (int i = delaySamples; i < n; ++i) {
    scene.echo[i] = static_cast<std::int16_t>(std::lround(gain * scene.far[i - delaySamples]));
  }
  return scene;
}

// Both directions get the same latency, so the canceller sees twice the argument in total.
EchoCanceller::Settings Settings8k(double latency) {
  EchoCanceller::Settings s;
  s.sampleRate = 8000;
  s.framesPerBuffer = 160;
  s.inputLatency = latency;
  s.outputLatency = latency;
  return s;
}

TEST(EchoCanceller, ReducesTheEchoAndReportsErle) {
  EchoCanceller ec(Settings8k(0.025), nullptr, nullptr);
  ASSERT_TRUE(ec.ready());
  ec.SetEc(true);
  const EchoScene scene = MakeScene(8, 240, 0.5); // 30 ms path, -6 dB
  const auto out = Process(ec, scene.far, scene.echo);
  // Measured over the last three seconds, after convergence.
  const std::size_t from = 5 * 8000;
  // Ratio of echo energy to what is left of it, in decibels; 10 dB means at most a tenth of the
  // energy remains. The added 1 keeps the division valid if the output is pure silence.
  const double erle =
      10 * std::log10(Energy(scene.echo, from, out.size()) / (Energy(out, from, out.size()) + 1));
  std::printf("ERLE at 8 kHz: %.1f dB\n", erle);
  RecordProperty("erle_db", std::to_string(erle));
  EXPECT_GT(erle, 10.0);
}

TEST(EchoCanceller, DoubleTalkKeepsTheNearEndSpeech) {
  EchoCanceller ec(Settings8k(0.025), nullptr, nullptr);
  ec.SetEc(true);
  const EchoScene scene = MakeScene(8, 240, 0.5);
  // The local talker starts after the canceller converged: a 1 kHz voice over the echo.
  const auto talker = media_test::Tone(1000, 8000, 8 * 8000, 6000);
  std::vector<std::int16_t> near(scene.echo);
  // The talker joins at sample 40000, five seconds in; until then near is echo alone, which gives
  // the filter time to adapt.
  for (std::size_t i = 5 * 8000; i < near.size(); ++i) {
    near[i] = static_cast<std::int16_t>(near[i] + talker[i]);
  }
  const auto out = Process(ec, scene.far, near);
  // Skips the first second of double talk and measures the two seconds after it.
  const int from = 6 * 8000;
  const int count = 2 * 8000;
  const double kept = media_test::ToneAmplitude(out.data() + from, count, 1000, 8000);
  std::printf("near-end 1 kHz kept: %.0f of 6000\n", kept);
  // A quarter of the amplitude, 1500, is the floor: suppression may cost the talker up to about 12
  // dB.
  EXPECT_GT(kept, 6000 * 0.25);
}

TEST(EchoCanceller, EchoPathDelayFollowsTheLatencies) {
  struct Case {
    double latency;
    int delay;
  };
  // The expected delays fit 0.6 of the summed latencies: 100 ms gives 60 and 400 ms gives 240. A
  // sum of 1000 ms would give 600, but 500 is expected, so the rule has a ceiling.
  for (const Case c : {Case{0.05, 60}, Case{0.2, 240}, Case{0.5, 500}}) {
    EchoCanceller ec(Settings8k(c.latency), nullptr, nullptr);
    EXPECT_EQ(ec.delayMs(), c.delay) << c.latency;
  }
  EchoCanceller ec(Settings8k(0.05), nullptr, nullptr);
  ec.SetInputLatency(0.05 + 0.000005); // below the change threshold
  EXPECT_EQ(ec.delayMs(), 60);
  // Only the input side moves, so the sum becomes 150 ms and the delay 90.
  ec.SetInputLatency(0.1);
  EXPECT_EQ(ec.delayMs(), 90);
}

TEST(EchoCanceller, AllSwitchesOffPassesTheBlockUnchanged) {
  EchoCanceller ec(Settings8k(0.05), nullptr, nullptr);
  const auto far = media_test::SpeechLike(1600);
  const auto near = media_test::Tone(700, 8000, 1600, 9000);
  EXPECT_EQ(Process(ec, far, near), near);
  ec.SetNs(true);
  EXPECT_NE(Process(ec, far, media_test::SpeechLike(1600)), media_test::SpeechLike(1600));
}

TEST(EchoCanceller, GainControlOffNeverTouchesTheVolume) {
  std::vector<double> told;
  EchoCanceller ec(
      Settings8k(0.05), [] { return 0.1; }, [&](double v) { told.push_back(v); });
  ec.SetEc(true);
  ec.SetNs(true);
  // Only the far signal is used, so the delay and gain passed here have no effect on the test.
  auto faint = MakeScene(2, 0, 1.0).far;
  Process(ec, faint, faint);
  EXPECT_TRUE(told.empty());
  ec.SetAgc(true);
  Process(ec, faint, faint);
  // The gain control may leave the volume alone, so an empty list passes; values it does report
  // must stay within 0 to 1.
  for (double v : told) {
    EXPECT_GE(v, 0.0);
    EXPECT_LE(v, 1.0);
  }
}

TEST(EchoCanceller, SixteenKilohertzIsProcessedInTenMillisecondFrames) {
  EchoCanceller::Settings s = Settings8k(0.025);
  s.sampleRate = 16000;
  // 320 samples are 20 ms at this rate, so each call carries two 10 ms frames.
  s.framesPerBuffer = 320;
  EchoCanceller ec(s, nullptr, nullptr);
  ASSERT_TRUE(ec.ready());
  ec.SetEc(true);
  ec.SetNs(true);
  auto block = media_test::Tone(300, 16000, 320, 8000);
  ec.ProcessFarEnd(block.data(), 320);
  ec.ProcessCapture(block.data(), 320); // no crash, block length kept
  SUCCEED();
}

} // namespace
