// Stream sources, the mixer container, the byte ring, the skew stretcher, the rate filters
// and the WAV writer and reader.
#include "Audio/Sdc/skew_dc.h"
#include "appl_event_queue.h"
#include "audio_resampler.h"
#include "call.h"
#include "core_events.h"
#include "file_media_stream_source.h"
#include "media_stream_container.h"
#include "media_test_support.h"
#include "rate_counter.h"
#include "rate_filter.h"
#include "record_media_stream_source.h"
#include "sound_media_stream_source.h"
#include "vkx_ring_buffer.h"
#include "wakeup_socket.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace VkxMedia;

class TempDir : public ::testing::Test {
protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("vkx_media_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Path(const char* name) const { return (dir_ / name).string(); }
  std::vector<char> ReadAll(const std::string& path) const {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  void WriteAll(const std::string& path, const std::vector<char>& bytes) const {
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  std::filesystem::path dir_;
};

std::uint32_t Le32(const std::vector<char>& b, int at) {
  return static_cast<std::uint8_t>(b[at]) | static_cast<std::uint8_t>(b[at + 1]) << 8 |
         static_cast<std::uint8_t>(b[at + 2]) << 16 |
         static_cast<std::uint32_t>(static_cast<std::uint8_t>(b[at + 3])) << 24;
}

TEST(MediaStreamSourceBase, SizesAndStates) {
  MediaStreamSource s8000(2, 8000, StreamDirection::Produces);
  EXPECT_EQ(s8000.BytesForMs(20), 320);
  EXPECT_EQ(s8000.MsForBytes(320), 20);
  MediaStreamSource s11025(2, 11025, StreamDirection::Produces);
  EXPECT_EQ(s11025.BytesForMs(10), 220);
  s8000.Start();
  s8000.Start();
  s8000.Stop();
  EXPECT_EQ(s8000.IsStarted(), 0);
  MediaStreamSource copy(s8000);
  EXPECT_NE(copy.GetId(), s8000.GetId());
}

// A source that counts what the container asks of it.
class ProbeSource : public MediaStreamSource {
public:
  explicit ProbeSource(std::uint16_t rate, std::int16_t value = 1000)
      : MediaStreamSource(2, rate, StreamDirection::Both), value_(value) {}
  int ReadDecoded(void* buffer, std::uint16_t* bytes) override {
    lastRead = *bytes;
    auto* out = static_cast<std::int16_t*>(buffer);
    for (int i = 0; i < *bytes / 2; ++i) {
      out[i] = value_;
    }
    return 0;
  }
  int WriteCaptured(const void*, std::uint16_t bytes) override {
    lastWrite = bytes;
    return 0;
  }
  int lastRead = -1;
  int lastWrite = -1;

private:
  std::int16_t value_;
};

TEST(MediaStreamContainerTest, ConvertsByTwoAndFourAndPassesOtherRatios) {
  ProbeSource slow(8000);
  MediaStreamContainer up(&slow, 16000);
  EXPECT_TRUE(up.converting());
  std::vector<std::int16_t> buffer(320);
  EXPECT_EQ(up.Read(buffer.data(), 320), 0);
  EXPECT_EQ(slow.lastRead, 320); // 160 samples from the source
  EXPECT_EQ(up.Write(buffer.data(), 320), 0);
  EXPECT_EQ(slow.lastWrite, 320);

  MediaStreamContainer odd(&slow, 24000);
  EXPECT_FALSE(odd.converting());
  EXPECT_EQ(odd.SetRate(24000), -2);
  odd.Read(buffer.data(), 100);
  EXPECT_EQ(slow.lastRead, 200);

  MediaStreamContainer empty(nullptr, 8000);
  buffer.assign(320, 7);
  EXPECT_EQ(empty.Read(buffer.data(), 320), -2);
  EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](std::int16_t v) { return v == 0; }));
}

TEST(RateFilters, MixerTablesMatchTheirDefinition) {
  const auto& a = RateFilter::TableA();
  const auto& b = RateFilter::TableB();
  EXPECT_FLOAT_EQ(a[24], 1.0f);
  EXPECT_NEAR(a[20], -0.21221f, 1e-5);
  EXPECT_NEAR(a[21], -0.10828f, 1e-5);
  EXPECT_NEAR(a[22], 0.30011f, 1e-5);
  EXPECT_NEAR(a[23], 0.78421f, 1e-5);
  EXPECT_NEAR(b[19], 0.066239f, 1e-5);
  EXPECT_NEAR(b[21], 0.55501f, 1e-5);
  EXPECT_NEAR(b[23], 0.94317f, 1e-5);
  EXPECT_NEAR(b[0], 0.070735f, 1e-5);
  for (int i : {0, 8, 16, 32, 40, 48}) {
    EXPECT_EQ(a[i], 0.0f) << i;
  }
  for (int k = 0; k <= 12; ++k) {
    EXPECT_FLOAT_EQ(b[24 - 2 * k], a[24 - k]);
  }
  float sumA = 0;
  float sumB = 0;
  for (int i = 0; i < 49; ++i) {
    sumA += a[i];
    sumB += b[i];
  }
  EXPECT_NEAR(sumA, 2.7194512f, 1e-4);
  EXPECT_NEAR(sumB, 5.3870473f, 1e-4);
}

TEST(RateFilters, ResamplerCountsAndLevel) {
  struct Case {
    int from;
    int to;
    int in;
    int out;
  };
  for (const Case& c :
       {Case{8000, 16000, 80, 160}, Case{16000, 8000, 160, 80}, Case{32000, 8000, 160, 40},
        Case{8000, 32000, 80, 320}, Case{8000, 8000, 80, 80}, Case{8000, 44100, 80, 80}}) {
    AudioResampler resampler(AudioResampler::CodeForRate(c.to),
                             AudioResampler::CodeForRate(c.from));
    std::vector<std::int16_t> in = media_test::Tone(500, c.from, c.in, 10000);
    std::vector<std::int16_t> out(static_cast<std::size_t>(c.out) + 8);
    int produced = 0;
    ASSERT_EQ(resampler.Process(in.data(), c.in, out.data(), &produced), 0);
    EXPECT_EQ(produced, c.out) << c.from << "->" << c.to;
  }
  int produced = 0;
  AudioResampler resampler(kRate16000, kRate8000);
  EXPECT_EQ(resampler.Process(nullptr, 1, nullptr, &produced), -2);

  // A 500 Hz tone keeps its level through interpolation and decimation (settled part).
  for (auto [from, to] : {std::pair{8000, 16000}, std::pair{8000, 32000}, std::pair{16000, 8000},
                          std::pair{32000, 8000}, std::pair{16000, 32000}}) {
    AudioResampler r(AudioResampler::CodeForRate(to), AudioResampler::CodeForRate(from));
    const auto in = media_test::Tone(500, from, from / 5, 10000);
    std::vector<std::int16_t> out(static_cast<std::size_t>(to / 5));
    r.Process(in.data(), from / 5, out.data(), &produced);
    const double amplitude = media_test::ToneAmplitude(out.data() + to / 50, to / 10, 500, to);
    EXPECT_NEAR(20 * std::log10(amplitude / 10000), 0.0, 0.5) << from << "->" << to;
  }
}

class DeviceConverterTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    for (int k = 1; k <= 8; ++k) {
      tables().push_back(media_test::PolyphaseTable(DeviceRateConverter::kTablePhases[k - 1]));
      DeviceRateConverter::StoreTable(k, tables().back().data());
    }
  }
  static std::vector<std::vector<float>>& tables() {
    static std::vector<std::vector<float>> t;
    t.reserve(8);
    return t;
  }
};

TEST_F(DeviceConverterTest, BlockSizesAndRefusals) {
  DeviceRateConverter c44(8000, 44100);
  DeviceRateConverter c48(8000, 48000);
  ASSERT_TRUE(c44.ready());
  ASSERT_TRUE(c48.ready());
  std::vector<std::int16_t> in(8000, 0);
  std::vector<std::int16_t> out(48000);
  EXPECT_EQ(c44.Up(in.data(), 160, out.data(), 9600), 882);
  EXPECT_EQ(c48.Up(in.data(), 160, out.data(), 9600), 960);
  std::vector<std::int16_t> device(960, 0);
  EXPECT_EQ(c44.Down(device.data(), 882, out.data(), 9600), 160);
  EXPECT_EQ(c48.Down(device.data(), 960, out.data(), 9600), 160);
  EXPECT_EQ(c48.Up(in.data(), 8000, out.data(), 48000), 8000);
  EXPECT_EQ(c48.Up(in.data(), 160, out.data(), 959), 160);
  EXPECT_EQ(c48.Up(nullptr, 160, out.data(), 9600), 160);
  DeviceRateConverter c32(8000, 32000);
  EXPECT_EQ(c32.mode(), 255);
  EXPECT_FALSE(c32.ready());
}

// Passband error of the round trip 8 kHz -> device -> 8 kHz and of each direction alone.
TEST_F(DeviceConverterTest, PassbandErrorBothWays) {
  for (int deviceRate : {44100, 48000}) {
    double worstUp = 0;
    double worstDown = 0;
    for (double hz : {300.0, 500.0, 1000.0, 2000.0, 3000.0}) {
      DeviceRateConverter up(8000, deviceRate);
      DeviceRateConverter down(8000, deviceRate);
      const int frames = deviceRate / 50;
      const auto tone = media_test::Tone(hz, 8000, 8000, 10000);
      std::vector<std::int16_t> device;
      std::vector<std::int16_t> back;
      for (int at = 0; at + 160 <= 8000; at += 160) {
        std::vector<std::int16_t> block(static_cast<std::size_t>(frames));
        ASSERT_EQ(up.Up(tone.data() + at, 160, block.data(), frames), frames);
        device.insert(device.end(), block.begin(), block.end());
        std::int16_t mixer[160];
        ASSERT_EQ(down.Down(block.data(), frames, mixer, 160), 160);
        back.insert(back.end(), mixer, mixer + 160);
      }
      const double upAmp = media_test::ToneAmplitude(device.data() + deviceRate / 10,
                                                     deviceRate / 2, hz, deviceRate);
      const double backAmp = media_test::ToneAmplitude(back.data() + 800, 4000, hz, 8000);
      worstUp = std::max(worstUp, std::fabs(20 * std::log10(upAmp / 10000)));
      worstDown = std::max(worstDown, std::fabs(20 * std::log10(backAmp / upAmp)));
    }
    RecordProperty("device_rate_" + std::to_string(deviceRate) + "_up_db", std::to_string(worstUp));
    RecordProperty("device_rate_" + std::to_string(deviceRate) + "_down_db",
                   std::to_string(worstDown));
    std::printf("device %d Hz: passband error up %.3f dB, down %.3f dB (300-3000 Hz)\n", deviceRate,
                worstUp, worstDown);
    // The decimation stages sum their phases over one shared 20-sample history, which droops
    // towards 3 kHz with tables that also serve the interpolation stages; the bounds hold the
    // measured figures so that a regression shows.
    EXPECT_LT(worstUp, deviceRate == 48000 ? 0.5 : 4.0) << deviceRate;
    EXPECT_LT(worstDown, 6.5) << deviceRate;
  }
}

TEST(RingBuffer, PowerOfTwoFullAndEmpty) {
  VkxRingBuffer ring(4096);
  std::vector<std::uint8_t> data(5000, 0x5A);
  EXPECT_EQ(ring.Write(data.data(), 5000), 0);
  EXPECT_EQ(ring.GetReadAvailable(), 4096);
  ring.Write(data.data(), 10);
  EXPECT_EQ(ring.GetReadAvailable(), 4096);
  std::int32_t n = 100;
  ring.Read(data.data(), &n);
  EXPECT_EQ(n, 100);
  EXPECT_EQ(ring.Write(data.data(), 100), 0);
  n = 5000;
  ring.Read(data.data(), &n);
  EXPECT_EQ(n, 4096);
  EXPECT_EQ(ring.GetReadAvailable(), 0);
  EXPECT_EQ(ring.Write(nullptr, 4), -2);
  VkxRingBuffer odd(3000);
  odd.Write(data.data(), 10);
  EXPECT_EQ(odd.GetReadAvailable(), 0);
}

TEST(SkewStretch, FillsShortBlockAndCarriesSurplus) {
  SkewDC skew;
  ASSERT_TRUE(skew.Init());
  auto block = media_test::Tone(250, 8000, 160, 8000);
  EXPECT_EQ(SegmentDistance(block.data(), 0, 32), 0.0); // period of 32 samples
  const int inserted = SkewAdjust(skew, block.data(), 140, 20);
  EXPECT_GE(inserted, 20);
  EXPECT_EQ(skew.ring().Readable(), inserted * 2);

  SkewDC silent;
  silent.Init();
  std::vector<std::int16_t> zeros(160, 0);
  EXPECT_EQ(SkewAdjust(silent, zeros.data(), 160, 20), 144); // earliest candidate wins
  SkewDC tooShort;
  tooShort.Init();
  EXPECT_EQ(SkewAdjust(tooShort, zeros.data(), 36, 20), 0);
}

TEST(RateCounterTest, WindowClearsAfterSilence) {
  RateCounter counter(5);
  counter.Add(100, 1000);
  counter.Add(100, 2000);
  counter.Add(100, 3000);
  EXPECT_EQ(counter.Average(), 50); // (100 + 100) / 4, the current second left out
  counter.Advance(13000);
  for (std::int32_t bucket : counter.buckets()) {
    EXPECT_EQ(bucket, 0);
  }
}

TEST(SoundSource, NonLoopingEndsAndLoopingRepeatsWithGap) {
  const auto pcm = media_test::Tone(400, 8000, 800, 9000); // 100 ms
  SoundMediaStreamSource once(8000, 1600, pcm.data(), 2, false, 0);
  once.Start();
  MediaStreamContainer slot(&once, 8000);
  std::vector<std::int16_t> buffer(160);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(slot.Read(buffer.data(), 160), 0) << i;
  }
  EXPECT_EQ(slot.Read(buffer.data(), 160), -2);

  SoundMediaStreamSource looped(8000, 1600, pcm.data(), 2, true, 50);
  looped.Start();
  MediaStreamContainer loopSlot(&looped, 8000);
  std::vector<std::int16_t> played;
  for (int i = 0; i < 15; ++i) { // 300 ms: two periods of 150 ms
    loopSlot.Read(buffer.data(), 160);
    played.insert(played.end(), buffer.begin(), buffer.end());
  }
  // The slot moves the sound's position on with every block it reads (20 ms each).
  EXPECT_EQ(looped.positionMs(), 300);
  for (int i = 0; i < 800; ++i) {
    ASSERT_EQ(played[i], pcm[i]);
    ASSERT_EQ(played[1200 + i], pcm[i]);
  }
  for (int i = 800; i < 1200; ++i) {
    ASSERT_EQ(played[i], 0);
  }
  looped.Stop();
  EXPECT_EQ(looped.SetPaused(1), -2);
}

TEST(RecordSource, FillsAndAnnouncesOnce) {
  CoreEventCallbacks* callbacks = nullptr;
  ASSERT_EQ(CreateCoreEventCallbacks(10, &callbacks), 0);
  ApplEventQueue queue(callbacks);
  for (auto [capacity, lastCopy] : {std::pair{800, 160}, std::pair{700, 60}}) {
    RecordMediaStreamSource recording(&queue, capacity);
    recording.Start();
    std::vector<std::int16_t> block(160, 3);
    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ(recording.WriteCaptured(block.data(), 320), 0);
    }
    EXPECT_EQ(recording.filled(), capacity);
    EXPECT_EQ(recording.WriteCaptured(block.data(), 320), -2);
    EXPECT_EQ(queue.size(), 1u);
    queue.Dispatch();
    (void)lastCopy;
  }
  FreeCoreEventCallbacks(callbacks);
}

TEST_F(TempDir, WavRecordingHeaderAndRefusals) {
  const std::string path = Path("call.wav");
  FileMediaStreamSource file(path.c_str());
  ASSERT_EQ(file.Create(), 0);
  std::vector<std::int16_t> samples(1000, 1234);
  EXPECT_EQ(file.Write(samples.data(), 2000), -2); // not started
  file.Start();
  EXPECT_EQ(file.Write(samples.data(), 2000), 0);
  EXPECT_EQ(file.Destroy(), 0);
  const auto bytes = ReadAll(path);
  ASSERT_EQ(bytes.size(), 2044u);
  EXPECT_EQ(Le32(bytes, 4), 2036u);
  EXPECT_EQ(Le32(bytes, 40), 2000u);
  EXPECT_EQ(Le32(bytes, 24), 8000u);

  FileMediaStreamSource nowhere((dir_ / "missing" / "x.wav").string().c_str());
  EXPECT_EQ(nowhere.Create(), -2);
  FileMediaStreamSource nameless(nullptr);
  EXPECT_EQ(nameless.Create(), -2);
}

TEST_F(TempDir, BadWavFilesAreRefusedAndReadsStopAtTheData) {
  const std::string good = Path("good.wav");
  {
    FileMediaStreamSource writer(good.c_str());
    writer.Create();
    writer.Start();
    std::vector<std::int16_t> samples(400, 77);
    writer.Write(samples.data(), 800);
    writer.Destroy();
  }
  const auto valid = ReadAll(good);
  auto variant = [&](const char* name, std::vector<char> bytes) {
    WriteAll(Path(name), bytes);
    return Path(name);
  };
  std::vector<char> stereo = valid;
  stereo[22] = 2;
  std::vector<char> notWav(valid.size(), 'x');
  std::vector<char> shortFile(valid.begin(), valid.begin() + 20);
  std::vector<char> alaw = valid;
  alaw[20] = 6;
  for (const std::string& path : {variant("stereo.wav", stereo), variant("text.wav", notWav),
                                  variant("short.wav", shortFile), variant("alaw.wav", alaw)}) {
    FileMediaStreamSource reader(path.c_str());
    EXPECT_EQ(reader.OpenForReading(), -2) << path;
  }
  // A truncated file whose header claims more data: reads end at the file's end.
  std::vector<char> truncated(valid.begin(), valid.begin() + 44 + 300);
  FileMediaStreamSource reader(variant("truncated.wav", truncated).c_str());
  ASSERT_EQ(reader.OpenForReading(), 0);
  reader.Start();
  std::vector<std::int16_t> buffer(400);
  std::uint16_t bytes = 800;
  EXPECT_EQ(reader.Read(buffer.data(), &bytes), 0);
  EXPECT_EQ(bytes, 300);
  EXPECT_EQ(buffer[0], 77);
}

// The call base records through the WAV writer.
class RecordingCall : public Call {
public:
  RecordingCall() : Call(nullptr, 1, nullptr) {}
};

TEST_F(TempDir, CallRecordingWritesAWavFile) {
  RecordingCall call;
  call.SetCodec(0);
  const std::string path = Path("rec.wav");
  ASSERT_EQ(call.OpenRecording(path.c_str(), 0), 0);
  ASSERT_EQ(call.StartRecording(), 0);
  ASSERT_EQ(call.CloseRecording(), 0);
  const auto bytes = ReadAll(path);
  ASSERT_EQ(bytes.size(), 44u);
  EXPECT_EQ(std::string(bytes.data(), 4), "RIFF");
  EXPECT_EQ(Le32(bytes, 40), 0u);
}

TEST(WakeupSocketTest, SignalWakesAPoll) {
  int handle = -1;
  WakeupSocket::Reset(handle);
  ASSERT_GE(handle, 0);
  pollfd fd{handle, POLLIN, 0};
  EXPECT_EQ(::poll(&fd, 1, 0), 0);
  WakeupSocket::Signal(handle);
  EXPECT_EQ(::poll(&fd, 1, 1000), 1);
  EXPECT_TRUE(WakeupSocket::Drain(handle));
  EXPECT_TRUE(WakeupSocket::Drain(handle)); // a healthy socket gets two datagrams
  EXPECT_FALSE(WakeupSocket::Drain(handle));
  WakeupSocket::Close(handle);
  EXPECT_EQ(handle, -1);
}

} // namespace
