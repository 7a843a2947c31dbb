// The jitter-buffer stream source without a network: creation rules, reads, the send task's
// frames and timestamps, recording, and the kit's G.711 concealment adapter.
#include "g711_kit_concealer.h"
#include "neteq_media_stream_source.h"
#include "rtp_test_util.h"

#include <gtest/gtest.h>

#include <cmath>
#include <mutex>

using VkxMedia::NetEqMediaStreamSource;
using VkxMedia::StreamDirection;

namespace {

// A 440 Hz sine of amplitude 6000 at 8 kHz, so a period is about 18.2 samples. `offset` shifts the
// phase: Tone(160, 160) equals the second 160 samples of Tone(320).
std::vector<std::int16_t> Tone(int samples, int offset = 0) {
  std::vector<std::int16_t> out(static_cast<std::size_t>(samples));
  for (int i = 0; i < samples; ++i)
    out[static_cast<std::size_t>(i)] =
        static_cast<std::int16_t>(6000 * std::sin(2 * 3.14159265 * 440 * (i + offset) / 8000.0));
  return out;
}

// Records what the media loop hands to the network.
class CapturingSource final : public NetEqMediaStreamSource {
public:
  explicit CapturingSource(StreamDirection d) : NetEqMediaStreamSource(d, 1, nullptr, 8000) {}
  // The media thread has to stop here, not in the base destructor: by then `mutex` and `frames`,
  // which SendFrame uses, would already be destroyed.
  ~CapturingSource() override { StopMediaThread(); }
  // Copies the payload, so a test can inspect a frame long after the call, whatever becomes of the
  // caller's buffer. Returning 0 reports every frame as sent.
  int SendFrame(std::uint32_t, std::uint32_t timestamp, const std::uint8_t* bytes,
                int length) override {
    std::lock_guard lock(mutex);
    frames.push_back({timestamp, std::vector<std::uint8_t>(bytes, bytes + length)});
    return 0;
  }
  // Takes the lock itself, so a caller must not already hold `mutex`, which is not recursive.
  std::size_t FrameCount() {
    std::lock_guard lock(mutex);
    return frames.size();
  }
  std::mutex mutex;
  std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>> frames;
};

// A recording sink that keeps what it is given.
class Sink final : public VkxMedia::MediaStreamSource {
public:
  Sink() : MediaStreamSource(2, 8000, StreamDirection::Consumes) {}
  // `bytes` counts bytes, not samples: a 320-byte block appends 160 samples.
  int Write(const void* buffer, std::uint16_t bytes) override {
    std::lock_guard lock(mutex);
    const auto* s = static_cast<const std::int16_t*>(buffer);
    samples.insert(samples.end(), s, s + bytes / 2);
    return 0;
  }
  std::size_t Count() {
    std::lock_guard lock(mutex);
    return samples.size();
  }
  std::mutex mutex;
  std::vector<std::int16_t> samples;
};

TEST(NetEqSource, CodecRulesForDecodersAndEncoder) {
  CapturingSource s(StreamDirection::Both);
  EXPECT_EQ(s.AddDecoder(29, 99), -2);  // G726-32 has no kit decoder
  EXPECT_EQ(s.AddDecoder(25, 111), -2); // nor the 16 kHz Speex row
  EXPECT_EQ(s.AddDecoder(0, 0), 0);
  // A different codec does not help: the payload type alone must be unique among the decoders.
  EXPECT_EQ(s.AddDecoder(6, 0), -2); // payload type taken
  EXPECT_EQ(s.SetEncoder(2), -2);
  EXPECT_EQ(s.Create(), -2); // a sending source without an accepted encoder
  EXPECT_EQ(s.SetEncoder(0), 0);
  EXPECT_EQ(s.AddDecoder(0, 0), 0); // the failed Create emptied the decoders
  EXPECT_EQ(s.Create(), 0);
  // A source that has been created refuses a second Create.
  EXPECT_EQ(s.Create(), -2);

  CapturingSource receiveOnly(StreamDirection::Produces);
  EXPECT_EQ(receiveOnly.AddDecoder(0, 0), 0);
  EXPECT_EQ(receiveOnly.Create(), 0); // no encoder needed
}

TEST(NetEqSource, ReadsAreSilentWithoutBufferAndCountPlayedSamples) {
  CapturingSource s(StreamDirection::Both);
  std::vector<std::int16_t> block(170, 1234); // 160 wanted, a canary behind
  // In bytes: 320 stand for 160 samples. The read after Start uses the same variable again, so it
  // also relies on this one leaving 320 in it.
  std::uint16_t bytes = 320;
  EXPECT_EQ(s.ReadDecoded(block.data(), &bytes), 0);
  EXPECT_TRUE(std::all_of(block.begin(), block.begin() + 160, [](auto v) { return v == 0; }));

  ASSERT_EQ(s.AddDecoder(0, 0), 0);
  ASSERT_EQ(s.SetEncoder(0), 0);
  ASSERT_EQ(s.Create(), 0);
  ASSERT_EQ(s.Start(), 0);
  EXPECT_EQ(s.ReadDecoded(block.data(), &bytes), 0);
  // Only the second read counts; the silent one before Create adds nothing.
  EXPECT_EQ(s.playedSamples(), 160u);
  // A read that ends inside a 10 ms block stops at the caller's buffer.
  std::fill(block.begin(), block.end(), 1234);
  // 100 samples: one whole 80-sample block and 20 samples of the next. The count goes from 160 to
  // 260, not to 320.
  bytes = 200;
  EXPECT_EQ(s.ReadDecoded(block.data(), &bytes), 0);
  EXPECT_EQ(s.playedSamples(), 260u);
  // The first sample behind the 100 requested must keep its fill value.
  EXPECT_EQ(block[100], 1234);
}

TEST(NetEqSource, SendTaskCutsFramesWithRisingTimestamps) {
  CapturingSource s(StreamDirection::Both);
  ASSERT_EQ(s.AddDecoder(0, 0), 0);
  ASSERT_EQ(s.SetEncoder(0), 0);
  ASSERT_EQ(s.Create(), 0);
  ASSERT_EQ(s.Start(), 0);
  const auto tone = Tone(480);
  // 320 bytes are 160 samples, exactly one 20 ms frame.
  s.WriteCaptured(tone.data(), 320);
  // Muting applies to blocks written from here on: the block before it must still go out as tone,
  // even if it has not been sent yet.
  s.Mute(); // the peer then gets encoded silence
  s.WriteCaptured(tone.data() + 160, 320);
  // 50 samples, 110 short of a frame.
  s.WriteCaptured(tone.data() + 320, 100); // not a whole frame: waits
  ASSERT_TRUE(rtptest::WaitUntil([&] { return s.FrameCount() >= 2; }, 2000));
  // Gives a wrongly cut third frame time to show up before the exact count is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  std::lock_guard lock(s.mutex);
  ASSERT_EQ(s.frames.size(), 2u);
  EXPECT_EQ(s.frames[0].first, 0u);
  // Timestamps advance by the samples in a frame, 160, and not by milliseconds.
  EXPECT_EQ(s.frames[1].first, 160u);
  EXPECT_EQ(s.frames[0].second.size(), 160u);
  // Byte 10 and not byte 0: the sine starts at zero, which would encode as 0xFF even in an unmuted
  // frame. Sample 10 is about -1850.
  EXPECT_NE(s.frames[0].second[10], 0xFF);
  EXPECT_TRUE(std::all_of(s.frames[1].second.begin(), s.frames[1].second.end(),
                          [](auto b) { return b == 0xFF; })); // mu-law zero
}

struct RecordCase {
  const char* name;
  int mode;
  bool expectLocal; // true: the captured tone; false: silence (the remote side is quiet)
};

class NetEqRecording : public ::testing::TestWithParam<RecordCase> {};

TEST_P(NetEqRecording, WritesTheChosenSide) {
  const auto c = GetParam();
  CapturingSource s(StreamDirection::Both);
  ASSERT_EQ(s.AddDecoder(0, 0), 0);
  ASSERT_EQ(s.SetEncoder(0), 0);
  ASSERT_EQ(s.Create(), 0);
  auto sink = std::make_shared<Sink>();
  // Recording is set up before Start and before the first block, since the comparison below
  // expects the sink to begin with sample 0 of the tone.
  s.StartRecording(c.mode, sink);
  ASSERT_EQ(s.Start(), 0);
  const auto tone = Tone(800);
  std::vector<std::int16_t> heard(160);
  for (int i = 0; i < 5; ++i) {
    s.WriteCaptured(tone.data() + 160 * i, 320);
    std::uint16_t bytes = 320;
    s.ReadDecoded(heard.data(), &bytes); // nothing received: silence
  }
  // The sink may be filled from another thread, so wait for all 5 * 160 samples before stopping.
  ASSERT_TRUE(rtptest::WaitUntil([&] { return sink->Count() >= 800; }, 2000));
  s.StopRecording();
  std::lock_guard lock(sink->mutex);
  for (int i = 0; i < 800; ++i) {
    // The match is exact in mixed mode too, because adding the silent remote side leaves the tone
    // unchanged.
    ASSERT_EQ(sink->samples[i], c.expectLocal ? tone[i] : 0) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, NetEqRecording,
                         ::testing::Values(RecordCase{"Mixed", 0, true},
                                           RecordCase{"Local", 1, true},
                                           RecordCase{"Remote", 2, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Mixed mode needs samples from both sides. Five reads supply 800 remote samples, but with no
// captured ones to pair them with, nothing may reach the sink.
TEST(NetEqRecordingMixed, NothingWhenOneSideNeverArrives) {
  CapturingSource s(StreamDirection::Produces); // captures nothing
  ASSERT_EQ(s.AddDecoder(0, 0), 0);
  ASSERT_EQ(s.Create(), 0);
  auto sink = std::make_shared<Sink>();
  s.StartRecording(0, sink);
  ASSERT_EQ(s.Start(), 0);
  std::vector<std::int16_t> heard(160);
  for (int i = 0; i < 5; ++i) {
    std::uint16_t bytes = 320;
    s.ReadDecoded(heard.data(), &bytes);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(sink->Count(), 0u);
}

// Both concealers get the same 400-sample history, so their output can differ only through the way
// it is requested: 240 samples at once, or 100 + 30 + 110. The cuts at 100 and 130 both fall
// inside the second 80-sample stretch, so the position in the waveform has to carry over from call
// to call.
TEST(G711KitConcealer, ConcealmentServedInPiecesContinuesTheSameWaveform) {
  VkxMedia::G711KitConcealer whole, pieces;
  for (auto* c : {&whole, &pieces}) {
    c->Reset(8000);
    auto good = Tone(400);
    c->AddGood(good.data(), 400);
  }
  std::vector<std::int16_t> a(240), b(240);
  whole.Conceal(a.data(), 240);
  pieces.Conceal(b.data(), 100);
  pieces.Conceal(b.data() + 100, 30);
  pieces.Conceal(b.data() + 130, 110);
  EXPECT_EQ(a, b);
  // It continues the tone rather than falling silent.
  EXPECT_GT(*std::max_element(a.begin(), a.end()), 3000);
}

} // namespace
