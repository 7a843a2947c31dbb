// The iLBC coder: streams our encoder makes are decoded by FFmpeg's own iLBC decoder and
// compared with ours (speech-like and steady two-tone streams, and where FFmpeg departs from
// RFC 3951); the bits both make of a long, varied input; frame sizes; our decoder under lost,
// corrupt and truncated frames.
#include "../common/ffmpeg_ilbc.h"
#include "audio_codec.h"
#include "ilbc_decoder.h"
#include "ilbc_encoder.h"
#include "media_test_support.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace {

using media_test::SnrDb;
using media_test::VoicedSpeech;

struct ModeCase {
  int ms;
  int codecId;
  int bytes;
  int block;
};

const ModeCase kModes[] = {{20, 28, 38, 160}, {30, 27, 50, 240}};

std::string ModeName(const testing::TestParamInfo<ModeCase>& info) {
  return "mode" + std::to_string(info.param.ms);
}

// Encodes through the codec-table entry, one frame per call, checking every frame's size.
std::vector<std::uint8_t> EncodeStream(const ModeCase& mode, const std::vector<std::int16_t>& pcm) {
  auto codec = AudioCodec::Create(mode.codecId);
  EXPECT_TRUE(codec);
  std::vector<std::uint8_t> stream;
  if (!codec) {
    return stream;
  }
  for (std::size_t at = 0; at + mode.block <= pcm.size(); at += mode.block) {
    std::uint8_t frame[64];
    std::int32_t samples = mode.block;
    std::int32_t room = sizeof frame;
    codec->Encode(&samples, pcm.data() + at, &room, frame);
    EXPECT_EQ(samples, 0);
    EXPECT_EQ(static_cast<int>(sizeof frame) - room, mode.bytes);
    stream.insert(stream.end(), frame, frame + mode.bytes);
  }
  return stream;
}

std::vector<std::int16_t> DecodePlain(const ModeCase& mode, const std::vector<std::uint8_t>& s) {
  VkxIlbc::Decoder decoder(mode.ms, false);
  std::vector<std::int16_t> out(s.size() / mode.bytes * mode.block);
  for (std::size_t f = 0; f * mode.bytes < s.size(); ++f) {
    EXPECT_TRUE(decoder.Decode(s.data() + f * mode.bytes, mode.bytes, out.data() + f * mode.block));
  }
  return out;
}

std::vector<std::int16_t> DecodeWithFfmpeg(const ModeCase& mode,
                                           const std::vector<std::uint8_t>& stream) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("vkx_ilbc_" + std::to_string(getpid()) + "_" + std::to_string(mode.ms));
  auto pcm = ffmpeg_ilbc::Decode(mode.ms, stream, dir);
  std::filesystem::remove_all(dir);
  return pcm;
}

// Two steady tones (440 and 1000 Hz, each of `amplitude`): frames whose predictor has a strong
// low-frequency resonance.
std::vector<std::int16_t> TwoTones(int samples, double amplitude) {
  std::vector<std::int16_t> out(static_cast<std::size_t>(samples));
  for (int n = 0; n < samples; ++n) {
    out[n] = static_cast<std::int16_t>(
        std::lround(amplitude * (std::sin(2 * M_PI * 440.0 * n / 8000.0) +
                                 std::sin(2 * M_PI * 1000.0 * n / 8000.0))));
  }
  return out;
}

double FrameRms(const std::vector<std::int16_t>& pcm, int frame, int block) {
  double energy = 0.0;
  for (int n = 0; n < block; ++n) {
    const double v = pcm[static_cast<std::size_t>(frame * block + n)];
    energy += v * v;
  }
  return std::sqrt(energy / block);
}

// Eight seconds of varied speech-like audio in 400 ms pieces that each lead the encoder down
// other paths: voiced speech at normal, quiet and clipped levels, hiss (noise through a
// high-pass), silence, voiced speech under hiss, a hum with an offset, and pitch-like clicks.
// Made from integer noise and the voiced generator only, so it is the same on every build.
std::vector<std::int16_t> VariedSpeech() {
  constexpr int kPiece = 3200;
  constexpr int kPieces = 20;
  const auto voiced = VoicedSpeech(kPiece * kPieces);
  std::vector<std::int16_t> out(voiced.size());
  std::uint32_t seed = 12345;
  auto noise = [&seed] {
    seed = seed * 1664525u + 1013904223u;
    return static_cast<double>(static_cast<std::int32_t>(seed >> 16) - 32768) / 32768.0;
  };
  double previous = 0.0;
  for (int n = 0; n < kPiece * kPieces; ++n) {
    const double white = noise();
    const double hiss = white - 0.9 * previous; // tilted towards the highs
    previous = white;
    const double v = voiced[static_cast<std::size_t>(n)];
    double x = 0.0;
    switch (n / kPiece % 8) {
    case 0:
      x = v;
      break;
    case 1:
      x = 2500.0 * hiss;
      break;
    case 2:
      x = 0.0;
      break;
    case 3:
      x = 0.04 * v;
      break;
    case 4:
      x = 5.0 * v;
      break;
    case 5:
      x = v + 800.0 * hiss;
      break;
    case 6:
      x = 700.0 + 3000.0 * std::sin(2 * M_PI * 100.0 * n / 8000.0);
      break;
    default:
      x = n % 57 == 0 ? 20000.0 : 30.0 * white;
    }
    out[static_cast<std::size_t>(n)] =
        static_cast<std::int16_t>(std::clamp(std::lround(x), -32768L, 32767L));
  }
  return out;
}

// 64-bit FNV-1a of a byte string.
std::uint64_t Fnv1a(const std::uint8_t* data, std::size_t size) {
  std::uint64_t h = 14695981039346656037ull;
  for (std::size_t i = 0; i < size; ++i) {
    h = (h ^ data[i]) * 1099511628211ull;
  }
  return h;
}

class IlbcModes : public testing::TestWithParam<ModeCase> {};

// FFmpeg's decoder is written independently of ours (fixed point); agreeing with it to 30 dB
// shows the octets mean to it what they mean to us. Against the input, the codec itself
// leaves about 10 dB on this signal; 7 dB is the floor asked of both decoders.
TEST_P(IlbcModes, FfmpegDecodesOurStreamLikeOurDecoder) {
  const ModeCase& mode = GetParam();
  const auto input = VoicedSpeech(8000 * 3);
  const auto stream = EncodeStream(mode, input);
  ASSERT_EQ(stream.size(), input.size() / mode.block * mode.bytes);
  const auto ours = DecodePlain(mode, stream);
  const auto theirs = DecodeWithFfmpeg(mode, stream);
  ASSERT_EQ(theirs.size(), ours.size()) << "ffmpeg did not decode the stream";
  const int skip = 4 * mode.block;
  EXPECT_GT(SnrDb(ours, theirs, 0, skip), 30.0);
  EXPECT_GT(SnrDb(input, theirs, 0, skip), 7.0);
  EXPECT_GT(SnrDb(input, ours, 0, skip), 7.0);
}

// FFmpeg's iLBC decoder starts its first frame's LSF interpolation from an all-zero vector,
// where RFC 3951 starts it from the mean LSF vector (lsfmeanTbl: section 3.2.6 for the first
// block, which the decoder follows by section 4.1), as ours does. Its first frame is then
// shaped by a predictor with every pole near 0 Hz, its fixed-point synthesis saturates, and
// behind the predictor of steady tones the saturated filter keeps oscillating: a stream that
// starts with such frames is noise to it from the first frame on. Our encoder therefore sends
// the first frame of a stream quiet (scale 0, the two smallest state levels, gains of zero),
// which FFmpeg's fixed point turns into exact silence whatever its filter; after it FFmpeg
// hears what we sent. The frames themselves mean the same to both decoders.
TEST_P(IlbcModes, FfmpegHearsSteadyTonesBehindOurQuietFirstFrame) {
  const ModeCase& mode = GetParam();
  const auto input = TwoTones(8000 * 2, 6000.0);
  const auto stream = EncodeStream(mode, input);
  const auto ours = DecodePlain(mode, stream);
  const auto theirs = DecodeWithFfmpeg(mode, stream);
  ASSERT_EQ(theirs.size(), ours.size()) << "ffmpeg did not decode the stream";
  const int skip = 4 * mode.block;
  EXPECT_LT(FrameRms(ours, 0, mode.block), 50.0) << "the first frame goes out quiet";
  EXPECT_GT(SnrDb(input, ours, 0, skip), 7.0);
  EXPECT_GT(SnrDb(ours, theirs, 0, skip), 25.0);

  // The same frames without the quiet one in front: FFmpeg's first frame is decoded from its
  // zero LSF state and is far louder than ours (the departure); ours stays near the input.
  const std::vector<std::uint8_t> bare(stream.begin() + mode.bytes, stream.end());
  const auto oursBare = DecodePlain(mode, bare);
  const auto theirsBare = DecodeWithFfmpeg(mode, bare);
  ASSERT_EQ(theirsBare.size(), oursBare.size());
  EXPECT_LT(FrameRms(oursBare, 0, mode.block), 2.0 * 6000.0);
  EXPECT_GT(FrameRms(theirsBare, 0, mode.block), 3.0 * FrameRms(oursBare, 0, mode.block));
}

// The enhancer moves voiced excitation towards its pitch-period average within a bound: the
// output changes, stays close to the plain decoding and no further from the input.
TEST_P(IlbcModes, EnhancerChangesLittleAndDoesNotHurt) {
  const ModeCase& mode = GetParam();
  const auto input = VoicedSpeech(8000 * 2);
  const auto stream = EncodeStream(mode, input);
  const auto plain = DecodePlain(mode, stream);
  VkxIlbc::Decoder decoder(mode.ms, true);
  std::vector<std::int16_t> enhanced(plain.size());
  for (std::size_t f = 0; f * mode.bytes < stream.size(); ++f) {
    ASSERT_TRUE(decoder.Decode(stream.data() + f * mode.bytes, mode.bytes,
                               enhanced.data() + f * mode.block));
  }
  const int skip = 4 * mode.block;
  const double closeness = SnrDb(plain, enhanced, 0, skip);
  EXPECT_GT(closeness, 10.0);
  EXPECT_LT(closeness, 80.0) << "the enhancer changed nothing";
  EXPECT_GT(SnrDb(input, enhanced, 0, skip), SnrDb(input, plain, 0, skip) - 1.0);
  std::printf("mode %d: enhanced vs plain %.1f dB, vs input %.1f dB (plain %.1f dB)\n", mode.ms,
              closeness, SnrDb(input, enhanced, 0, skip), SnrDb(input, plain, 0, skip));
}

// The encoder's bits are fixed: a faster search that picks another vector, gain, start state
// or LSF split on any frame of a long, varied input changes the stream. The known answers are
// the streams this encoder made when the test was written (each also decodes to the input, see
// above); the decoder's plain output of them is held the same way.
TEST_P(IlbcModes, EncoderAndDecoderKeepTheirKnownAnswersOnVariedSpeech) {
  const ModeCase& mode = GetParam();
  struct Known {
    int ms;
    std::uint64_t stream;
    std::uint64_t decoded;
  };
  static constexpr Known kKnown[] = {{20, 0x233f38f3fa3ea8b7ull, 0x49dc38f62f0207b6ull},
                                     {30, 0xf1f4fc0c7d6310abull, 0x447f3a94f0f0ee3aull}};
  const Known& known = mode.ms == 20 ? kKnown[0] : kKnown[1];
  const auto input = VariedSpeech();
  const auto stream = EncodeStream(mode, input);
  ASSERT_EQ(stream.size(), input.size() / mode.block * mode.bytes);
  const auto decoded = DecodePlain(mode, stream);
  const std::uint64_t streamHash = Fnv1a(stream.data(), stream.size());
  const std::uint64_t decodedHash =
      Fnv1a(reinterpret_cast<const std::uint8_t*>(decoded.data()), decoded.size() * 2);
  EXPECT_EQ(streamHash, known.stream) << std::hex << "stream 0x" << streamHash;
  EXPECT_EQ(decodedHash, known.decoded) << std::hex << "decoded 0x" << decodedHash;
}

// The entry the streams use decodes with its enhancer on; the result stays close to the input.
TEST_P(IlbcModes, CodecEntryRoundTrip) {
  const ModeCase& mode = GetParam();
  const auto input = VoicedSpeech(8000 * 2);
  const auto stream = EncodeStream(mode, input);
  auto codec = AudioCodec::Create(mode.codecId);
  ASSERT_TRUE(codec);
  EXPECT_EQ(codec->frameSamples(), mode.block);
  EXPECT_EQ(codec->SamplesForBytes(2 * mode.bytes), 2 * mode.block);
  EXPECT_EQ(codec->BytesForSamples(2 * mode.block), 2 * mode.bytes);
  EXPECT_EQ(codec->MsForBytes(2 * mode.bytes), 2 * mode.ms);
  std::vector<std::int16_t> out(input.size());
  // Two frames per payload, as a packet with 40 or 60 ms of audio carries them.
  for (std::size_t f = 0; f + 1 < stream.size() / mode.bytes; f += 2) {
    std::int32_t bytes = 2 * mode.bytes;
    std::int32_t samples = 2 * mode.block;
    ASSERT_EQ(codec->Decode(&bytes, stream.data() + f * mode.bytes, &samples,
                            out.data() + f * mode.block),
              0);
    EXPECT_EQ(bytes, 0);
    EXPECT_EQ(samples, 0);
  }
  EXPECT_GT(SnrDb(input, out, 0, 4 * mode.block), 7.0);
}

// Lost frames are concealed: the output stays bounded, continues the signal's level for the
// first frames and fades out over a long loss; corrupt and random frames never crash and
// give bounded output; payloads that are no whole number of frames are refused untouched.
TEST_P(IlbcModes, SurvivesLossCorruptionAndTruncation) {
  const ModeCase& mode = GetParam();
  const auto input = VoicedSpeech(8000 * 2);
  const auto stream = EncodeStream(mode, input);
  const int frames = static_cast<int>(stream.size()) / mode.bytes;

  struct LossCase {
    const char* name;
    int first; // first lost frame
    int count; // frames lost in a row
  };
  const LossCase losses[] = {{"single", 20, 1},
                             {"pair", 20, 2},
                             {"burst_100ms", 20, 100 / mode.ms},
                             {"burst_long", 20, 30}};
  for (const LossCase& loss : losses) {
    SCOPED_TRACE(loss.name);
    auto codec = AudioCodec::Create(mode.codecId);
    ASSERT_TRUE(codec);
    std::vector<std::int16_t> out(static_cast<std::size_t>(frames) * mode.block);
    double goodLevel = 0.0;
    for (int f = 0; f < frames; ++f) {
      std::int16_t* at = out.data() + static_cast<std::size_t>(f) * mode.block;
      std::int32_t samples = mode.block;
      if (f >= loss.first && f < loss.first + loss.count) {
        ASSERT_EQ(codec->Conceal(&samples, at), 0);
      } else {
        std::int32_t bytes = mode.bytes;
        ASSERT_EQ(codec->Decode(&bytes, stream.data() + f * mode.bytes, &samples, at), 0);
      }
      EXPECT_EQ(samples, 0);
      if (f >= loss.first - 5 && f < loss.first) {
        for (int n = 0; n < mode.block; ++n) {
          goodLevel = std::max(goodLevel, std::fabs(static_cast<double>(at[n])));
        }
      }
    }
    double concealedPeak = 0.0, firstConcealedEnergy = 0.0, lastConcealedEnergy = 0.0;
    for (int f = loss.first; f < loss.first + loss.count; ++f) {
      double energy = 0.0;
      for (int n = 0; n < mode.block; ++n) {
        const double v = out[static_cast<std::size_t>(f) * mode.block + n];
        concealedPeak = std::max(concealedPeak, std::fabs(v));
        energy += v * v;
      }
      if (f == loss.first) {
        firstConcealedEnergy = energy;
      }
      lastConcealedEnergy = energy;
    }
    EXPECT_LT(concealedPeak, 2.0 * goodLevel); // no blow-up
    EXPECT_GT(firstConcealedEnergy, 0.0);      // no hole where the first frame went missing
    if (loss.count * mode.ms >= 200) {
      EXPECT_LT(lastConcealedEnergy, 1e-3 * firstConcealedEnergy + 1.0); // faded out
    }
    // Continuity into the loss: the jump at its first sample is no larger than the signal's
    // own largest step nearby.
    const std::size_t edge = static_cast<std::size_t>(loss.first) * mode.block;
    double maxStep = 0.0;
    for (std::size_t n = edge - mode.block; n < edge - 1; ++n) {
      maxStep = std::max(maxStep, std::fabs(static_cast<double>(out[n + 1]) - out[n]));
    }
    EXPECT_LE(std::fabs(static_cast<double>(out[edge]) - out[edge - 1]), 2.0 * maxStep + 200.0);
  }

  // Random octets and corrupted frames: any frame of the right size gives a full, bounded frame.
  std::mt19937 random(34);
  VkxIlbc::Decoder decoder(mode.ms, true);
  std::vector<std::uint8_t> frame(static_cast<std::size_t>(mode.bytes));
  std::vector<std::int16_t> out(static_cast<std::size_t>(mode.block));
  for (int i = 0; i < 400; ++i) {
    if (i % 2 == 0) {
      for (auto& b : frame) {
        b = static_cast<std::uint8_t>(random());
      }
    } else {
      std::copy_n(stream.begin() + (i % frames) * mode.bytes, mode.bytes, frame.begin());
      frame[random() % frame.size()] ^= static_cast<std::uint8_t>(1u << (random() % 8));
    }
    decoder.Decode(frame.data(), mode.bytes, out.data());
  }
  // An empty-marked frame (last bit set) is concealed, not decoded.
  std::copy_n(stream.begin(), mode.bytes, frame.begin());
  frame.back() |= 1;
  EXPECT_FALSE(decoder.Decode(frame.data(), mode.bytes, out.data()));
  // A frame with an impossible start position is concealed too.
  std::fill(frame.begin(), frame.end(), 0);
  EXPECT_FALSE(decoder.Decode(frame.data(), mode.bytes, out.data()));

  struct Truncated {
    int bytes;
  };
  auto codec = AudioCodec::Create(mode.codecId);
  ASSERT_TRUE(codec);
  for (const Truncated t : {Truncated{1}, Truncated{mode.bytes - 1}, Truncated{mode.bytes + 1},
                            Truncated{2 * mode.bytes - 3}}) {
    SCOPED_TRACE(t.bytes);
    std::vector<std::uint8_t> payload(static_cast<std::size_t>(t.bytes), 0x5A);
    std::vector<std::int16_t> pcm(4 * 240, 1234);
    std::int32_t bytes = t.bytes;
    std::int32_t samples = static_cast<std::int32_t>(pcm.size());
    EXPECT_EQ(codec->Decode(&bytes, payload.data(), &samples, pcm.data()), -1);
    EXPECT_EQ(bytes, t.bytes);
    EXPECT_EQ(samples, static_cast<std::int32_t>(pcm.size()));
    EXPECT_EQ(pcm[0], 1234);
  }
}

INSTANTIATE_TEST_SUITE_P(Ilbc, IlbcModes, testing::ValuesIn(kModes), ModeName);

// A peer that agreed on one mode but sends frames of the other is still decoded by length.
TEST(IlbcCodec, DecodesFramesOfTheOtherMode) {
  const auto input = VoicedSpeech(8000);
  const auto stream30 = EncodeStream(kModes[1], input);
  auto codec20 = AudioCodec::Create(28);
  ASSERT_TRUE(codec20);
  std::vector<std::int16_t> out(240);
  std::int32_t bytes = 50;
  std::int32_t samples = 240;
  EXPECT_EQ(codec20->Decode(&bytes, stream30.data(), &samples, out.data()), 0);
  EXPECT_EQ(bytes, 0);
  EXPECT_EQ(samples, 0);
}

} // namespace
