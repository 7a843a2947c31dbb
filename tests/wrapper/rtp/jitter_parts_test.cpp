// The jitter-buffer kit's parts one by one (packet buffer, delay manager, decision logic, time
// stretching, tone generator), and the kit's playout at zero jitter with losses.
#include "decision_logic.h"
#include "delay_manager.h"
#include "jitter_kit.h"
#include "packet_buffer.h"
#include "time_stretcher.h"
#include "tone_generator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

namespace {

using vkxjb::Operation;
using vkxjb::Stretch;

constexpr int kFs = 8000;
constexpr int kFrame = 160;

class PacketBufferTest : public ::testing::Test {
protected:
  void SetUp() override {
    memory_.assign(static_cast<std::size_t>(kSlots * vkxjb::PacketBuffer::SlotBytes(160)) / 8, 0);
    ASSERT_TRUE(buffer_.Assign(reinterpret_cast<std::uint8_t*>(memory_.data()), kSlots,
                               static_cast<int>(memory_.size() * 8)));
  }
  int Put(std::uint32_t ts, std::uint16_t seq, std::uint8_t fill = 0) {
    vkxjb::PacketHeader h;
    h.timestamp = ts;
    h.sequence = seq;
    h.length = 160;
    std::vector<std::uint8_t> payload(160, fill);
    return buffer_.Insert(h, payload.data());
  }
  static constexpr int kSlots = 4;
  std::vector<std::uint64_t> memory_;
  vkxjb::PacketBuffer buffer_;
};

TEST_F(PacketBufferTest, StoresFindsAndOrdersAcrossTheTimestampWrap) {
  const std::uint32_t base = 0xFFFFFF00u; // the third packet's timestamp wraps to 0x40
  ASSERT_GE(Put(base + 320, 3, 0xCC), 0);
  ASSERT_GE(Put(base, 1, 0xAA), 0);
  ASSERT_GE(Put(base + 160, 2, 0xBB), 0);
  EXPECT_EQ(buffer_.size(), 3);
  const int earliest = buffer_.Earliest();
  ASSERT_GE(earliest, 0);
  EXPECT_EQ(buffer_.Header(earliest).timestamp, base);
  const int wrapped = buffer_.Find(base + 320);
  ASSERT_GE(wrapped, 0);
  EXPECT_EQ(buffer_.Payload(wrapped)[159], 0xCC);
  EXPECT_TRUE(buffer_.Contains(base + 160, 2));
  EXPECT_FALSE(buffer_.Contains(base + 160, 9));
  EXPECT_EQ(buffer_.Find(base + 480), -1);
  // "Older than" is wrap-aware too: only the two packets before the wrap go.
  EXPECT_EQ(buffer_.DropOlderThan(base + 320), 2);
  EXPECT_EQ(buffer_.size(), 1);
  EXPECT_EQ(buffer_.Header(buffer_.Earliest()).timestamp, base + 320);
}

TEST_F(PacketBufferTest, RefusesWhenFullOrTooLargeAndFlushEmpties) {
  for (int i = 0; i < kSlots; ++i) {
    ASSERT_GE(Put(static_cast<std::uint32_t>(i * 160), static_cast<std::uint16_t>(i)), 0);
  }
  EXPECT_TRUE(buffer_.full());
  EXPECT_EQ(Put(999, 99), -1);
  buffer_.Flush();
  EXPECT_EQ(buffer_.size(), 0);
  EXPECT_EQ(buffer_.Earliest(), -1);
  vkxjb::PacketHeader big;
  big.length = static_cast<std::uint16_t>(buffer_.maxPayload() + 1);
  std::vector<std::uint8_t> payload(big.length);
  EXPECT_EQ(buffer_.Insert(big, payload.data()), -1);
  // A slot that cannot hold the smallest payload is refused.
  vkxjb::PacketBuffer tiny;
  EXPECT_FALSE(tiny.Assign(reinterpret_cast<std::uint8_t*>(memory_.data()), 64, 64 * 40));
  EXPECT_FALSE(tiny.assigned());
}

// Arrivals every 20 ms of the sender's clock, some of them late by `lateMs`.
int TargetAfter(int packets, int everyNth, int lateMs) {
  vkxjb::DelayManager dm;
  dm.Reset(kFs);
  for (int i = 0; i < packets; ++i) {
    const bool late = everyNth > 0 && i % everyNth == 0;
    const std::uint32_t receive = static_cast<std::uint32_t>(i * kFrame + (late ? lateMs * 8 : 0));
    dm.Update(receive, static_cast<std::uint32_t>(i * kFrame));
  }
  return dm.TargetDelay();
}

TEST(DelayManager, TargetFollowsTheShareOfLatePackets) {
  // Steady arrivals: one millisecond bin, nothing more.
  EXPECT_EQ(TargetAfter(500, 0, 0), 8);
  // One packet in ten 40 ms late: the 99 % target covers it.
  EXPECT_GE(TargetAfter(3000, 10, 40), 40 * 8);
  EXPECT_LE(TargetAfter(3000, 10, 40), 42 * 8);
  // One in five hundred late: below the quantile, ignored.
  EXPECT_LE(TargetAfter(3000, 500, 40), 2 * 8);
}

TEST(DelayManager, RepeatedDelayPeaksKeepTheTargetUpBetweenThem) {
  // Peaks of 60 ms every `period` packets; the target is looked at just before every peak,
  // when the last one is longest ago, once the memory has filled (after 60 s).
  struct Case {
    int period;
    bool held; // the target covers the peaks all the time
  } cases[] = {{20, true}, {50, true}, {80, true}, {200, false}, {1000, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.period);
    vkxjb::DelayManager dm;
    dm.Reset(kFs);
    int lowest = 1 << 30, highest = 0;
    for (int i = 0; i < 9000; ++i) {
      if (i >= 3000 && i % c.period == 0) {
        lowest = std::min(lowest, dm.TargetDelay());
        highest = std::max(highest, dm.TargetDelay());
      }
      const bool peak = i % c.period == 0;
      dm.Update(static_cast<std::uint32_t>(i * kFrame + (peak ? 60 * 8 : 0)),
                static_cast<std::uint32_t>(i * kFrame));
    }
    if (c.held) {
      EXPECT_GE(lowest, 60 * 8);
    } else {
      EXPECT_LE(highest, 2 * 8); // rare peaks are left to concealment
    }
  }
}

TEST(DelayManager, ReceiveClockResetDoesNotLookLikeDelay) {
  vkxjb::DelayManager dm;
  dm.Reset(kFs);
  for (int i = 0; i < 100; ++i) {
    dm.Update(static_cast<std::uint32_t>(100000 + i * kFrame),
              static_cast<std::uint32_t>(i * kFrame));
  }
  // The receive clock starts again from 0 (a restarted stream source).
  for (int i = 100; i < 200; ++i) {
    EXPECT_EQ(dm.Update(static_cast<std::uint32_t>((i - 100) * kFrame),
                        static_cast<std::uint32_t>(i * kFrame)),
              0);
  }
  EXPECT_EQ(dm.TargetDelay(), 8);
}

TEST(DecisionLogic, ChoosesTheOperationFromTheTimeLine) {
  struct Case {
    bool started, everDecoded, packetAtNext;
    std::int32_t gap;
    bool gapIsPacket;
    std::int32_t credit;
    Operation expected;
  } cases[] = {
      {false, false, false, -1, false, 0, Operation::kSilence},
      {true, false, true, -1, false, 0, Operation::kDecode},
      {true, false, false, 80, true, 0, Operation::kWaitForFirst},
      {true, true, false, 160, true, 160, Operation::kSkipConcealed},
      {true, true, false, 160, false, 160, Operation::kConceal}, // only an event ahead
      {true, true, false, 4000, true, 0, Operation::kRetime},
      {true, true, false, 160, true, 0, Operation::kHold},           // the missing one may be late
      {true, true, false, 160, true, 40, Operation::kHold},          // held 5 ms of the 10 so far
      {true, true, false, 160, true, 80, Operation::kSkipConcealed}, // held long enough
      {true, true, false, 40, true, 0, Operation::kConceal},         // shorter than a hold
      {true, true, false, 2400, true, 0, Operation::kHold},          // a long loss, not yet a pause
      {true, true, false, -1, false, 0, Operation::kUnderrun},
  };
  vkxjb::DecisionLogic logic;
  logic.Reset(kFs);
  for (const Case& c : cases) {
    vkxjb::PlayoutState s;
    s.started = c.started;
    s.everDecoded = c.everDecoded;
    s.packetAtNext = c.packetAtNext;
    s.gap = c.gap;
    s.gapIsPacket = c.gapIsPacket;
    s.concealedCredit = c.credit;
    EXPECT_EQ(logic.Next(s), c.expected) << "gap " << c.gap << " credit " << c.credit;
  }
  EXPECT_EQ(logic.AfterDecode(400, 400), Stretch::kNone);
  EXPECT_EQ(logic.AfterDecode(400 + 40, 400), Stretch::kAccelerate);
  EXPECT_EQ(logic.AfterDecode(400 + 400, 400), Stretch::kForceAccelerate);
  EXPECT_EQ(logic.AfterDecode(400 - 80, 400), Stretch::kExpand);
}

std::vector<std::int16_t> Sine(int n, double hz, double amplitude) {
  std::vector<std::int16_t> v(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    v[static_cast<std::size_t>(i)] =
        static_cast<std::int16_t>(amplitude * std::sin(2 * M_PI * hz * i / kFs));
  }
  return v;
}

TEST(TimeStretcher, RemovesAndInsertsWholePeriodsOfPeriodicAudio) {
  vkxjb::TimeStretcher stretcher;
  stretcher.Reset(kFs);
  // 200 Hz: a period of 40 samples.
  std::vector<std::int16_t> audio = Sine(480, 200, 8000);
  audio.resize(1000);
  int length = 480;
  const int removed = stretcher.Accelerate(audio.data(), &length, false);
  EXPECT_GT(removed, 0);
  EXPECT_EQ(removed % 40, 0);
  EXPECT_EQ(length, 480 - removed);
  length = 480;
  audio = Sine(480, 200, 8000);
  audio.resize(1000);
  const int added = stretcher.Expand(audio.data(), &length, 1000);
  EXPECT_GT(added, 0);
  EXPECT_EQ(added % 40, 0);
  EXPECT_EQ(length, 480 + added);
  // The inserted stretch continues the wave: every sample stays within the amplitude and the
  // join has no jump larger than the wave's own steepest step.
  for (int i = 1; i < length; ++i) {
    EXPECT_LE(std::abs(audio[i] - audio[i - 1]), 1300) << i;
  }
  // No room: nothing is inserted.
  length = 480;
  EXPECT_EQ(stretcher.Expand(audio.data(), &length, 490), 0);
}

TEST(TimeStretcher, LeavesLoudNoiseAloneUnlessForced) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> dist(-20000, 20000);
  std::vector<std::int16_t> noise(480);
  for (auto& s : noise) {
    s = static_cast<std::int16_t>(dist(rng));
  }
  vkxjb::TimeStretcher stretcher;
  stretcher.Reset(kFs);
  int length = 480;
  EXPECT_EQ(stretcher.Accelerate(noise.data(), &length, false), 0);
  EXPECT_EQ(length, 480);
  EXPECT_GT(stretcher.Accelerate(noise.data(), &length, true), 0);
}

double Goertzel(const std::vector<std::int16_t>& x, double hz) {
  const double w = 2 * std::cos(2 * M_PI * hz / kFs);
  double s1 = 0, s2 = 0;
  for (std::int16_t v : x) {
    const double s = v + w * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  return s1 * s1 + s2 * s2 - w * s1 * s2;
}

TEST(ToneGenerator, PlaysTheKeysTwoTonesContinuously) {
  vkxjb::ToneGenerator tones;
  tones.Reset(kFs);
  tones.Start(1, 10); // key "1": 697 and 1209 Hz
  std::vector<std::int16_t> a(400), whole(800);
  tones.Generate(a.data(), 400);
  std::vector<std::int16_t> b(400);
  tones.Generate(b.data(), 400);
  tones.Start(1, 10);
  tones.Generate(whole.data(), 800);
  // Two calls give the same samples as one.
  EXPECT_TRUE(std::equal(a.begin(), a.end(), whole.begin()));
  EXPECT_TRUE(std::equal(b.begin(), b.end(), whole.begin() + 400));
  const double low = Goertzel(whole, 697), high = Goertzel(whole, 1209);
  EXPECT_GT(low, 100 * Goertzel(whole, 941));
  EXPECT_GT(high, 100 * Goertzel(whole, 1336));
  // A louder event (smaller attenuation) has more energy; codes above 15 play silence.
  tones.Start(1, 0);
  std::vector<std::int16_t> loud(800);
  tones.Generate(loud.data(), 800);
  EXPECT_GT(Goertzel(loud, 697), 5 * low);
  tones.Start(16, 0);
  std::vector<std::int16_t> none(160, 1);
  tones.Generate(none.data(), 160);
  EXPECT_TRUE(std::all_of(none.begin(), none.end(), [](std::int16_t s) { return s == 0; }));
}

// The whole kit at zero network jitter: a lost packet must cost one frame of concealment and
// no playout delay (the concealment played while waiting stands for the lost frame).
struct Frames {
  std::vector<std::uint32_t> decoded;
  static int Decode(void* state, const std::uint8_t* payload, int, std::int16_t* out,
                    std::int16_t* type) {
    std::uint32_t ts;
    std::memcpy(&ts, payload, 4);
    static_cast<Frames*>(state)->decoded.push_back(ts);
    for (int i = 0; i < kFrame; ++i) {
      out[i] = static_cast<std::int16_t>(6000 * std::sin(2 * M_PI * 300.0 * (ts + i) / kFs));
    }
    *type = 1;
    return kFrame;
  }
};

TEST(JitterKitPlayout, LossAtZeroJitterCostsOneFrameAndNoDelay) {
  int bytes = 0;
  vkxjb::AssignSize(&bytes);
  std::unique_ptr<std::max_align_t[]> memory(
      new std::max_align_t[bytes / sizeof(std::max_align_t) + 1]);
  void* kit = nullptr;
  ASSERT_EQ(vkxjb::Assign(&kit, memory.get(), bytes), 0);
  ASSERT_EQ(vkxjb::Init(kit, kFs), 0);
  const int decoders[] = {vkxjb::kDecoderPcmu};
  int maxPackets = 0, packetBytes = 0;
  ASSERT_EQ(vkxjb::GetRecommendedBufferSize(kit, decoders, 1, 2, &maxPackets, &packetBytes), 0);
  std::unique_ptr<std::int64_t[]> packets(new std::int64_t[packetBytes / 8 + 1]);
  ASSERT_EQ(vkxjb::AssignBuffer(kit, maxPackets, reinterpret_cast<std::int16_t*>(packets.get()),
                                packetBytes / 2),
            0);
  Frames frames;
  ASSERT_EQ(
      vkxjb::CodecDbAdd(kit, {vkxjb::kDecoderPcmu, 0, &Frames::Decode, nullptr, &frames, kFs}), 0);
  constexpr int kPackets = 500;
  const auto lost = [](int i) { return i % 25 == 7; }; // 4 % loss, single packets
  std::uint32_t played = 0;
  std::int16_t out[80];
  int lostCount = 0;
  std::vector<int> delaysMs;
  for (int step = 0; step < 2 * kPackets; ++step) {
    if (step % 2 == 0) { // a packet arrives every 20 ms, exactly on time
      const int i = step / 2;
      if (!lost(i)) {
        std::uint8_t payload[160] = {};
        const std::uint32_t ts = static_cast<std::uint32_t>(i * kFrame);
        std::memcpy(payload, &ts, 4);
        ASSERT_EQ(
            vkxjb::RecIn(kit, {0, static_cast<std::uint16_t>(i), ts, 1}, payload, 160, played), 0);
      } else {
        ++lostCount;
      }
    }
    const std::size_t before = frames.decoded.size();
    int n = 0;
    ASSERT_EQ(vkxjb::RecOut(kit, out, &n), 0);
    ASSERT_EQ(n, 80);
    played += 80;
    for (std::size_t k = before; k < frames.decoded.size(); ++k) {
      delaysMs.push_back(step * 10 - static_cast<int>(frames.decoded[k] / 8));
    }
  }
  vkxjb::NetworkStatistics stats;
  ASSERT_EQ(vkxjb::GetNetworkStatistics(kit, &stats), 0);
  EXPECT_EQ(stats.lateDiscarded, 0u);
  // Every packet that arrived is played, each the moment it arrives.
  EXPECT_EQ(frames.decoded.size(), static_cast<std::size_t>(kPackets - lostCount));
  for (int d : delaysMs) {
    ASSERT_EQ(d, 0);
  }
  // One frame of concealment per loss (the very last loss may still be under way).
  EXPECT_LE(stats.concealedSamples, static_cast<std::uint32_t>(lostCount * kFrame));
  EXPECT_GE(stats.concealedSamples, static_cast<std::uint32_t>((lostCount - 1) * kFrame));
}

} // namespace

namespace {

// Runs the whole kit over a schedule of arrivals, one RecOut every 10 ms of simulated time.
struct Playout {
  std::vector<std::uint32_t> decoded; // timestamps in playout order
  std::vector<int> delaysMs;          // playout time minus send time, per decoded packet
  vkxjb::NetworkStatistics stats{};
  std::vector<std::int32_t> targets; // the target delay after every 10 ms
};

// `arrivalStep[i]` is the 10 ms step at which packet i (sent at step 2 i) arrives; < 0: lost.
Playout Play(const std::vector<int>& arrivalStep) {
  Playout result;
  int bytes = 0;
  vkxjb::AssignSize(&bytes);
  std::unique_ptr<std::max_align_t[]> memory(
      new std::max_align_t[bytes / sizeof(std::max_align_t) + 1]);
  void* kit = nullptr;
  EXPECT_EQ(vkxjb::Assign(&kit, memory.get(), bytes), 0);
  EXPECT_EQ(vkxjb::Init(kit, kFs), 0);
  const int decoders[] = {vkxjb::kDecoderPcmu};
  int maxPackets = 0, packetBytes = 0;
  EXPECT_EQ(vkxjb::GetRecommendedBufferSize(kit, decoders, 1, 2, &maxPackets, &packetBytes), 0);
  std::unique_ptr<std::int64_t[]> packets(new std::int64_t[packetBytes / 8 + 1]);
  EXPECT_EQ(vkxjb::AssignBuffer(kit, maxPackets, reinterpret_cast<std::int16_t*>(packets.get()),
                                packetBytes / 2),
            0);
  Frames frames;
  EXPECT_EQ(
      vkxjb::CodecDbAdd(kit, {vkxjb::kDecoderPcmu, 0, &Frames::Decode, nullptr, &frames, kFs}), 0);
  int lastStep = 0;
  for (int s : arrivalStep) {
    lastStep = std::max(lastStep, s);
  }
  std::uint32_t played = 0;
  std::int16_t out[80];
  for (int step = 0; step <= lastStep + 50; ++step) {
    for (std::size_t i = 0; i < arrivalStep.size(); ++i) {
      if (arrivalStep[i] != step) {
        continue;
      }
      std::uint8_t payload[160] = {};
      const std::uint32_t ts = static_cast<std::uint32_t>(i * kFrame);
      std::memcpy(payload, &ts, 4);
      EXPECT_EQ(vkxjb::RecIn(kit, {0, static_cast<std::uint16_t>(i), ts, 1}, payload, 160, played),
                0);
    }
    const std::size_t before = frames.decoded.size();
    int n = 0;
    EXPECT_EQ(vkxjb::RecOut(kit, out, &n), 0);
    played += 80;
    for (std::size_t k = before; k < frames.decoded.size(); ++k) {
      result.delaysMs.push_back(step * 10 - static_cast<int>(frames.decoded[k] / 8));
    }
    vkxjb::NetworkStatistics s;
    EXPECT_EQ(vkxjb::GetNetworkStatistics(kit, &s), 0);
    result.targets.push_back(s.targetDelaySamples);
  }
  result.decoded = frames.decoded;
  EXPECT_EQ(vkxjb::GetNetworkStatistics(kit, &result.stats), 0);
  return result;
}

bool Contains(const std::vector<std::uint32_t>& v, std::uint32_t ts) {
  return std::find(v.begin(), v.end(), ts) != v.end();
}

// Every fifth packet 20 ms late, the rest on time: the kit settles on a 20 ms playout delay.
std::vector<int> SteadyJitter(int packets) {
  std::vector<int> steps;
  for (int i = 0; i < packets; ++i) {
    steps.push_back(2 * i + (i % 5 == 4 ? 2 : 0));
  }
  return steps;
}

TEST(JitterKitPlayout, MissingPacketIsWaitedForBrieflyWhileItsSuccessorWaits) {
  // Packet 301 comes later than the others; 302 is already there when 301's turn comes.
  struct Case {
    int extraMs; // beyond its usual arrival
    bool played;
  } cases[] = {
      {20, true},  // within the playout delay
      {30, true},  // 10 ms after its turn: the time line trails the gap that long
      {40, false}, // too late: discarded, its frame concealed
      {60, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extraMs);
    std::vector<int> steps = SteadyJitter(400);
    steps[301] += c.extraMs / 10;
    const Playout p = Play(steps);
    EXPECT_EQ(Contains(p.decoded, 301 * kFrame), c.played);
    EXPECT_EQ(p.stats.lateDiscarded, c.played ? 0u : 1u);
    EXPECT_TRUE(std::is_sorted(p.decoded.begin(), p.decoded.end()));
    EXPECT_EQ(p.decoded.size(), c.played ? 400u : 399u);
    ASSERT_GT(p.delaysMs.size(), 300u);
    // The delay a rescued packet added is worked off again.
    EXPECT_EQ(p.delaysMs.back(), p.delaysMs[300]);
  }
}

TEST(JitterKitPlayout, LossBurstRaisesNeitherTheTargetNorTheDelay) {
  struct Case {
    bool jitter;
    int burst; // packets lost in a row from packet 200 on
  } cases[] = {{false, 1}, {false, 4}, {false, 12}, {true, 1}, {true, 4}, {true, 12}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "jitter " << c.jitter << " burst " << c.burst);
    std::vector<int> steps = c.jitter ? SteadyJitter(400) : SteadyJitter(0);
    for (int i = 0; !c.jitter && i < 400; ++i) {
      steps.push_back(2 * i);
    }
    const int before = Play(steps).targets[399];
    for (int i = 200; i < 200 + c.burst; ++i) {
      steps[static_cast<std::size_t>(i)] = -1;
    }
    const Playout p = Play(steps);
    // The packets after the burst are neither late nor counted as delay.
    EXPECT_EQ(p.stats.lateDiscarded, 0u);
    EXPECT_EQ(p.decoded.size(), static_cast<std::size_t>(400 - c.burst));
    EXPECT_EQ(p.targets[399], before);
    EXPECT_EQ(p.targets[799], before);
    ASSERT_GT(p.delaysMs.size(), 250u);
    EXPECT_EQ(*std::max_element(p.delaysMs.begin() + 150, p.delaysMs.end()), p.delaysMs[150]);
  }
}

} // namespace
