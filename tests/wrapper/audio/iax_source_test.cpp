// The IAX2 audio source against a fake client queue: the received frames' time line and
// sequence numbers, decoding what arrives, and the voice datums of the send side.
#include "audio_codec.h"
#include "iax2_client.h"
#include "iax2_datum.h"
#include "iax_media_stream_source.h"
#include "log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using VkxMedia::IaxMediaStreamSource;

namespace {

constexpr int kPcmu = 0;

// The client side of the queue: keeps what it is given, or refuses it.
class FakeClient final : public Iax2Client {
public:
  // Frees just the datums that were accepted, since a true return from QueueOutgoing hands over
  // ownership.
  ~FakeClient() override {
    for (Iax2Datum* d : datums) {
      iax2_datum_free(d);
    }
  }
  // Counts every attempt, refused ones included, so a test can tell "never sent" from "sent and
  // refused". On false the datum stays with the caller and is not freed here.
  bool QueueOutgoing(Iax2Datum* datum) override {
    std::lock_guard lock(mutex);
    ++offered;
    if (refuse) {
      return false;
    }
    datums.push_back(datum);
    return true;
  }
  // Takes the mutex itself, and std::mutex is not recursive, so a test already holding the lock
  // must read datums directly.
  std::size_t Count() {
    std::lock_guard lock(mutex);
    return datums.size();
  }
  std::mutex mutex;
  std::vector<Iax2Datum*> datums;
  int offered = 0;
  bool refuse = false;
};

// Keeps the source's debug lines while it lives.
class LogCapture {
public:
  LogCapture() : previous_(resip::Log::level()) {
    resip::Log::setLevel(resip::Log::Debug);
    // The sink captures this, so it must be removed before the object's members go; the destructor
    // does that first and then restores the level.
    resip::Log::setSink(
        [this](resip::Log::Level, const char*, const char* file, int, std::string_view text) {
          if (std::string(file).find("iax_media_stream_source") != std::string::npos) {
            std::lock_guard lock(mutex_);
            // Copies the text, because a string_view does not own the characters it points to.
            lines_.emplace_back(text);
          }
        });
  }
  ~LogCapture() {
    resip::Log::setSink(nullptr);
    resip::Log::setLevel(previous_);
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

private:
  resip::Log::Level previous_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Polls every 2 ms and checks the condition before the clock, so even a zero timeout tests it
// once. No lock is held here; the condition must take the ones it needs.
bool WaitUntil(const std::function<bool()>& condition, int timeoutMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// The offset keeps the phase running from frame to frame. 440 Hz makes 8.8 cycles in 160 samples,
// so without it each frame boundary would have a jump.
std::vector<std::int16_t> Tone(int samples, int offset) {
  std::vector<std::int16_t> out(static_cast<std::size_t>(samples));
  for (int i = 0; i < samples; ++i) {
    out[static_cast<std::size_t>(i)] =
        static_cast<std::int16_t>(8000 * std::sin(2 * 3.14159265 * 440 * (i + offset) / 8000.0));
  }
  return out;
}

// One 20 ms PCMU frame of the tone.
std::vector<std::uint8_t> PcmuFrame(int index) {
  auto codec = AudioCodec::Create(kPcmu);
  const auto pcm = Tone(160, index * 160);
  std::vector<std::uint8_t> out(320);
  std::int32_t samples = 160;
  std::int32_t room = 320;
  // Room goes in as the buffer size and comes back as the space left, so 320 - room is the encoded
  // length: 160 bytes for PCMU, one per sample.
  codec->Encode(&samples, pcm.data(), &room, out.data());
  out.resize(static_cast<std::size_t>(320 - room));
  return out;
}

TEST(Iax2Datum, OwnsACopyAndRefusesImpossibleArguments) {
  std::uint8_t bytes[3] = {1, 2, 3};
  Iax2Datum* d = iax2_datum_create(3, kIax2DatumVoice, 1, 7, 20, bytes);
  ASSERT_NE(d, nullptr);
  // Changing the source array after creation shows that the datum kept its own copy.
  bytes[0] = 9;
  EXPECT_EQ(d->payload[0], 1);
  EXPECT_EQ(d->length, 3);
  EXPECT_EQ(d->event, 78);
  EXPECT_EQ(d->fromClient, true);
  EXPECT_EQ(d->format, 7u);
  EXPECT_EQ(d->time, 20u);
  iax2_datum_free(d);
  EXPECT_EQ(iax2_datum_create(-1, 78, 1, 7, 0, bytes), nullptr);
  EXPECT_EQ(iax2_datum_create(4, 78, 1, 7, 0, nullptr), nullptr);
  // A null payload is refused only when the length is above zero; an empty datum is valid and
  // still has to be freed.
  Iax2Datum* empty = iax2_datum_create(0, 78, 1, 7, 0, nullptr);
  ASSERT_NE(empty, nullptr);
  iax2_datum_free(empty);
  iax2_datum_free(nullptr);
}

TEST(IaxSource, CreateOnceAndFramesOnlyWhileStarted) {
  auto client = std::make_shared<FakeClient>();
  IaxMediaStreamSource s(kPcmu, nullptr, 1, 5, client);
  const auto frame = PcmuFrame(0);
  EXPECT_EQ(s.PutVoiceFrame(50000, frame.data(), static_cast<int>(frame.size())), -2);
  ASSERT_EQ(s.Create(), 0);
  EXPECT_EQ(s.Create(), -2);
  // Created but not started is still refused; frames are accepted just between Start and Stop.
  EXPECT_EQ(s.PutVoiceFrame(50000, frame.data(), static_cast<int>(frame.size())), -2);
  ASSERT_EQ(s.Start(), 0);
  EXPECT_EQ(s.PutVoiceFrame(50000, frame.data(), static_cast<int>(frame.size())), 0);
  EXPECT_EQ(s.PutVoiceFrame(50020, nullptr, 160), -2);
  s.Stop();
  EXPECT_EQ(s.PutVoiceFrame(50040, frame.data(), static_cast<int>(frame.size())), -2);
}

TEST(IaxSource, TimeLineSyncsTenSecondsInAndResyncsOnOlderFrames) {
  LogCapture log;
  auto client = std::make_shared<FakeClient>();
  IaxMediaStreamSource s(kPcmu, nullptr, 1, 5, client);
  ASSERT_EQ(s.Create(), 0);
  ASSERT_EQ(s.Start(), 0);
  const auto frame = PcmuFrame(0);
  const int n = static_cast<int>(frame.size());
  // The first frame sets the base ten seconds back: 50000 - 10000 = 40000. The frame at 50020 lies
  // above it and logs no sync.
  EXPECT_EQ(s.PutVoiceFrame(50000, frame.data(), n), 0);
  EXPECT_EQ(s.PutVoiceFrame(50020, frame.data(), n), 0);
  // Below the base of 40000, so the base moves to the frame's own time, 39000, this time without
  // the ten second margin.
  EXPECT_EQ(s.PutVoiceFrame(39000, frame.data(), n), 0); // older than the base
  s.Stop();
  ASSERT_EQ(s.Start(), 0);
  // Restarting drops the old base. In unsigned 32-bit arithmetic 7000 - 10000 is 4294967296 - 3000
  // = 4294964296.
  EXPECT_EQ(s.PutVoiceFrame(7000, frame.data(), n), 0); // a new time line; 7000 - 10000 wraps
  const auto lines = log.Lines();
  const std::vector<std::string> expected = {"Sync at 40000", "Resync at 39000",
                                             "Sync at 4294964296"};
  std::vector<std::string> seen;
  for (const auto& line : lines) {
    // Keeps lines that start with either prefix, so other debug output of the source cannot upset
    // the comparison.
    if (line.rfind("Sync at", 0) == 0 || line.rfind("Resync at", 0) == 0) {
      seen.push_back(line);
    }
  }
  EXPECT_EQ(seen, expected);
}

TEST(IaxSource, ReceivedFramesAreDecoded) {
  auto client = std::make_shared<FakeClient>();
  IaxMediaStreamSource s(kPcmu, nullptr, 1, 0, client);
  ASSERT_EQ(s.Create(), 0);
  ASSERT_EQ(s.Start(), 0);
  std::vector<std::int16_t> block(160);
  long long energy = 0;
  std::uint32_t ts = 123456;
  for (int i = 0; i < 30; ++i, ts += 20) {
    const auto frame = PcmuFrame(i);
    ASSERT_EQ(s.PutVoiceFrame(ts, frame.data(), static_cast<int>(frame.size())), 0);
    // A byte count, 160 samples of two bytes, set afresh each round because ReadDecoded receives a
    // pointer to it.
    std::uint16_t bytes = 320;
    s.ReadDecoded(block.data(), &bytes);
    for (std::int16_t v : block) {
      energy += std::abs(v);
    }
  }
  // About 5000 on average over a played sine of amplitude 8000; silence or noise is far off.
  EXPECT_GT(energy / (30 * 160), 1500);
  // A receive-only descriptor sends nothing even when audio is captured.
  const auto tone = Tone(800, 0);
  s.WriteCaptured(tone.data(), 1600);
  // Absence cannot be waited for, so the test allows 80 ms in which a wrongly sent datum would
  // show up.
  std::this_thread::sleep_for(std::chrono::milliseconds(80));
  EXPECT_EQ(client->offered, 0);
}

TEST(IaxSource, EncodedFramesBecomeVoiceDatumsWithMillisecondTimestamps) {
  auto client = std::make_shared<FakeClient>();
  {
    // The inner scope destroys the source before the datums are examined, so no more can be queued
    // while they are read.
    IaxMediaStreamSource s(kPcmu, nullptr, 1, 42, client);
    ASSERT_EQ(s.Create(), 0);
    ASSERT_EQ(s.Start(), 0);
    const auto tone = Tone(480, 0);
    // The length is in bytes: 960 bytes are 480 samples, exactly three 20 ms frames.
    s.WriteCaptured(tone.data(), 960);
    ASSERT_TRUE(WaitUntil([&] { return client->Count() >= 3; }, 3000));
  }
  std::lock_guard lock(client->mutex);
  ASSERT_EQ(client->datums.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    const Iax2Datum& d = *client->datums[i];
    EXPECT_EQ(d.event, 78);
    EXPECT_EQ(d.fromClient, true);
    EXPECT_EQ(d.format, 42u);
    // Send times start at zero and advance by 20 ms a frame: 0, 20, 40.
    EXPECT_EQ(d.time, 20u * i);
    EXPECT_EQ(d.length, 160);
  }
}

TEST(IaxSource, ARefusedDatumIsDroppedAndSendingGoesOn) {
  auto client = std::make_shared<FakeClient>();
  client->refuse = true;
  IaxMediaStreamSource s(kPcmu, nullptr, 1, 42, client);
  ASSERT_EQ(s.Create(), 0);
  ASSERT_EQ(s.Start(), 0);
  const auto tone = Tone(320, 0);
  s.WriteCaptured(tone.data(), 640);
  ASSERT_TRUE(WaitUntil(
      [&] {
        // Offered has no locking accessor, so the condition locks the client's mutex itself.
        std::lock_guard lock(client->mutex);
        // Two frames were captured, so a second offer proves that the first refusal did not end
        // sending.
        return client->offered >= 2;
      },
      3000));
  EXPECT_EQ(client->Count(), 0u);
}

TEST(IaxSource, ReleasesItsShareOfTheClient) {
  auto client = std::make_shared<FakeClient>();
  {
    IaxMediaStreamSource s(kPcmu, nullptr, 1, 42, client);
    // One share is the test's and one the source's. The source is later destroyed while still
    // started, and must give its share back without an explicit Stop.
    EXPECT_EQ(client.use_count(), 2);
    ASSERT_EQ(s.Create(), 0);
    ASSERT_EQ(s.Start(), 0);
  }
  EXPECT_EQ(client.use_count(), 1);
}

} // namespace
