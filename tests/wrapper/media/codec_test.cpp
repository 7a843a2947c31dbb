// The voice codecs: G.711 and G.726 against spandsp on the same input, GSM and Speex against
// the Debian libraries called directly, G.729 round trip, concealment and the counters.
#include "audio_codec.h"
#include "g711.h"
#include "g726.h"
#include "media_test_support.h"

#include <gtest/gtest.h>

extern "C" {
#include <gsm.h>
#include <spandsp.h>
#include <speex/speex.h>
}

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

using media_test::SnrDb;
using media_test::SpeechLike;

std::vector<std::int16_t> AllSamples() {
  std::vector<std::int16_t> all(65536);
  for (int i = 0; i < 65536; ++i) {
    all[i] = static_cast<std::int16_t>(i - 32768);
  }
  return all;
}

TEST(G711, EdgeValues) {
  VkxMedia::UlawTables ulaw;
  EXPECT_EQ(ulaw.Encode(0), 0xFF);
  EXPECT_EQ(ulaw.Encode(32767), 0x80);
  EXPECT_EQ(ulaw.Encode(32635), 0x80);
  EXPECT_EQ(ulaw.Encode(-32768), 0x02); // the all-zero code is never sent
  EXPECT_EQ(ulaw.Decode(0x00), -32124);
  EXPECT_EQ(ulaw.Decode(0x80), 32124);
  EXPECT_EQ(ulaw.Decode(0xFF), 0);
  EXPECT_EQ(ulaw.Decode(0x7F), 0);
  EXPECT_EQ(VkxMedia::AlawEncode(0), 0xD5);
  EXPECT_EQ(VkxMedia::AlawDecode(0xD5), 8);
  EXPECT_EQ(VkxMedia::AlawEncode(-32768), 0x2A);
}

TEST(G711, MatchesSpandspOverTheWholeRange) {
  VkxMedia::UlawTables ulaw;
  int ulawDiffs = 0;
  for (std::int16_t s : AllSamples()) {
    const std::uint8_t ours = ulaw.Encode(s);
    std::uint8_t theirs = linear_to_ulaw(s);
    if (theirs == 0x00) {
      theirs = 0x02; // our encoder suppresses the all-zero code
    }
    if (ours != theirs) {
      // The 16384-entry table codes each group of four samples by one representative, so a
      // negative sample right at a decision level may land in the neighbouring code.
      ++ulawDiffs;
      ASSERT_LT(s, 0) << s;
      ASSERT_LE(std::abs(ours - theirs), 1) << s;
    }
    ASSERT_EQ(VkxMedia::AlawEncode(s), linear_to_alaw(s)) << s;
  }
  EXPECT_LE(ulawDiffs, 128); // one decision level per code at most
  for (int c = 0; c < 256; ++c) {
    EXPECT_EQ(ulaw.Decode(static_cast<std::uint8_t>(c)),
              ulaw_to_linear(static_cast<std::uint8_t>(c)))
        << c;
    EXPECT_EQ(VkxMedia::AlawDecode(static_cast<std::uint8_t>(c)),
              alaw_to_linear(static_cast<std::uint8_t>(c)))
        << c;
  }
}

// The A-law codec object a call uses, fed every 16-bit sample and every code, against
// spandsp's independent A-law functions: the wire bits must be exactly theirs.
TEST(G711, AlawCodecObjectMatchesSpandspOnEverySampleAndCode) {
  auto encoder = AudioCodec::Create(6);
  ASSERT_TRUE(encoder);
  const auto all = AllSamples();
  std::vector<std::uint8_t> codes(all.size());
  std::int32_t samples = static_cast<std::int32_t>(all.size());
  std::int32_t bytes = samples;
  ASSERT_EQ(encoder->Encode(&samples, all.data(), &bytes, codes.data()), 0);
  ASSERT_EQ(samples, 0);
  ASSERT_EQ(bytes, 0);
  for (std::size_t i = 0; i < all.size(); ++i) {
    ASSERT_EQ(codes[i], linear_to_alaw(all[i])) << all[i];
  }

  // The decoder hands its output back 30 samples late (the concealer's history), so the 256
  // codes are followed by 64 samples of padding that push the last of them out: 320 samples,
  // four whole concealment blocks.
  auto decoder = AudioCodec::Create(6);
  std::vector<std::uint8_t> every(256 + 64, 0xD5);
  for (int c = 0; c < 256; ++c) {
    every[c] = static_cast<std::uint8_t>(c);
  }
  std::vector<std::int16_t> decoded(every.size());
  bytes = static_cast<std::int32_t>(every.size());
  samples = bytes;
  ASSERT_EQ(decoder->Decode(&bytes, every.data(), &samples, decoded.data()), 0);
  ASSERT_EQ(samples, 0);
  for (int c = 0; c < 256; ++c) {
    EXPECT_EQ(decoded[c + 30], alaw_to_linear(static_cast<std::uint8_t>(c))) << c;
  }
}

TEST(G726, MatchesSpandspOnSpeech) {
  const auto input = SpeechLike(8000);
  g726_state_t* encoder = g726_init(nullptr, 32000, G726_ENCODING_LINEAR, G726_PACKING_NONE);
  g726_state_t* decoder = g726_init(nullptr, 32000, G726_ENCODING_LINEAR, G726_PACKING_NONE);
  std::vector<std::uint8_t> theirCodes(input.size());
  g726_encode(encoder, theirCodes.data(), input.data(), static_cast<int>(input.size()));
  std::vector<std::int16_t> theirDecoded(input.size());
  g726_decode(decoder, theirDecoded.data(), theirCodes.data(), static_cast<int>(input.size()));
  g726_free(encoder);
  g726_free(decoder);

  VkxMedia::AdpcmState enc;
  VkxMedia::AdpcmState dec;
  int codeDiffs = 0;
  int sampleDiffs = 0;
  for (std::size_t i = 0; i < input.size(); ++i) {
    const int code = VkxMedia::G726Encode32(input[i], enc);
    codeDiffs += code != theirCodes[i];
    // Both sides decode the same code stream, so a divergence shows in the samples too.
    const std::int16_t sample = VkxMedia::G726Decode32(theirCodes[i], dec);
    sampleDiffs += std::abs(sample - theirDecoded[i]) > 3;
  }
  EXPECT_EQ(codeDiffs, 0);
  EXPECT_EQ(sampleDiffs, 0);
}

TEST(G726, SilenceStaysNearSilentAndPacksLowNibbleFirst) {
  auto codec = AudioCodec::Create(29);
  ASSERT_TRUE(codec);
  std::vector<std::int16_t> silence(160, 0);
  std::vector<std::uint8_t> payload(80);
  std::int32_t samples = 160;
  std::int32_t bytes = 80;
  ASSERT_EQ(codec->Encode(&samples, silence.data(), &bytes, payload.data()), 0);
  EXPECT_EQ(samples, 0);
  EXPECT_EQ(bytes, 0);
  auto decoder = AudioCodec::Create(29);
  std::vector<std::int16_t> out(160);
  bytes = 80;
  samples = 160;
  decoder->Decode(&bytes, payload.data(), &samples, out.data());
  for (std::int16_t s : out) {
    EXPECT_LE(std::abs(s), 64);
  }

  // Three samples: two bytes, the second coding the third sample and a zero sample.
  VkxMedia::AdpcmState reference;
  const std::int16_t three[3] = {12000, -9000, 5000};
  const int c0 = VkxMedia::G726Encode32(three[0], reference);
  const int c1 = VkxMedia::G726Encode32(three[1], reference);
  const int c2 = VkxMedia::G726Encode32(three[2], reference);
  const int c3 = VkxMedia::G726Encode32(0, reference);
  auto fresh = AudioCodec::Create(29);
  std::uint8_t packed[4] = {};
  samples = 3;
  bytes = 4;
  fresh->Encode(&samples, three, &bytes, packed);
  EXPECT_EQ(4 - bytes, 2);
  EXPECT_EQ(packed[0], (c1 << 4) | c0);
  EXPECT_EQ(packed[1], (c3 << 4) | c2);
}

TEST(AudioCodecFactory, RowsWithoutCodecGiveEmptyPointer) {
  for (int id : {2, 33, 255, -1}) {
    EXPECT_FALSE(AudioCodec::Create(id)) << id;
  }
  struct Row {
    int id;
    const char* name;
    int frame;
  };
  for (const Row& row : {Row{0, "PCMU", 160}, Row{1, "GSM", 160}, Row{6, "PCMA", 160},
                         Row{16, "G729", 160}, Row{24, "speex", 160}, Row{25, "speex", 160},
                         Row{26, "speex", 160}, Row{27, "iLBC", 240},
                         Row{28, "iLBC", 160}, Row{29, "G726-32", 80}}) {
    auto codec = AudioCodec::Create(row.id);
    ASSERT_TRUE(codec) << row.id;
    EXPECT_EQ(codec->codecId(), row.id);
    EXPECT_STREQ(codec->name(), row.name);
    EXPECT_EQ(codec->frameSamples(), row.frame);
  }
}

TEST(AudioCodecFactory, SizeConversions) {
  struct Case {
    int id;
    int arg;
    int samplesForBytes;
    int bytesForSamples;
    int msForBytes;
  };
  const Case cases[] = {
      {0, 160, 160, 160, 20}, {6, 80, 80, 80, 10},   {1, 33, 160, 0, 20},
      {1, 66, 320, 0, 40},    {16, 22, 240, 2, 30},  {16, 12, 160, 1, 20},
      {16, 10, 80, 1, 10},    {24, 7, 160, 160, 20}, {29, 1, 160, 160, 20},
  };
  for (const Case& c : cases) {
    auto codec = AudioCodec::Create(c.id);
    ASSERT_TRUE(codec);
    EXPECT_EQ(codec->SamplesForBytes(c.arg), c.samplesForBytes) << c.id << "/" << c.arg;
    EXPECT_EQ(codec->BytesForSamples(c.arg), c.bytesForSamples) << c.id << "/" << c.arg;
    EXPECT_EQ(codec->MsForBytes(c.arg), c.msForBytes) << c.id << "/" << c.arg;
  }
}

TEST(Gsm, MatchesLibgsmCalledDirectlyAndRefusesShortInput) {
  const auto input = SpeechLike(1600);
  auto codec = AudioCodec::Create(1);
  std::vector<std::uint8_t> ours(330);
  std::int32_t samples = 1600;
  std::int32_t bytes = 330;
  ASSERT_EQ(codec->Encode(&samples, input.data(), &bytes, ours.data()), 0);
  EXPECT_EQ(samples, 0);
  EXPECT_EQ(bytes, 0);
  gsm direct = gsm_create();
  std::vector<std::uint8_t> theirs(330);
  for (int f = 0; f < 10; ++f) {
    gsm_encode(direct, const_cast<gsm_signal*>(input.data() + f * 160), theirs.data() + f * 33);
  }
  gsm_destroy(direct);
  EXPECT_EQ(ours, theirs);

  // Decoding is delayed by the concealment stage's 30 samples.
  std::vector<std::int16_t> decoded(1600);
  bytes = 330;
  samples = 1600;
  ASSERT_EQ(AudioCodec::Create(1)->Decode(&bytes, ours.data(), &samples, decoded.data()), 0);
  EXPECT_EQ(samples, 0);
  EXPECT_GT(SnrDb(input, decoded, 40, 320), 5.0);

  samples = 159;
  bytes = 33;
  EXPECT_EQ(codec->Encode(&samples, input.data(), &bytes, ours.data()), 0);
  EXPECT_EQ(samples, 159);
  EXPECT_EQ(bytes, 33);

  // A frame without the GSM signature is refused.
  std::uint8_t bad[33] = {};
  bytes = 33;
  samples = 160;
  EXPECT_EQ(AudioCodec::Create(1)->Decode(&bytes, bad, &samples, decoded.data()), -1);
}

TEST(Speex, OnePayloadPerCallMatchesLibspeexAndDecodesBack) {
  const auto input = SpeechLike(320);
  auto codec = AudioCodec::Create(24);
  std::vector<std::uint8_t> payload(200);
  std::int32_t samples = 320;
  std::int32_t bytes = 200;
  ASSERT_EQ(codec->Encode(&samples, input.data(), &bytes, payload.data()), 0);
  EXPECT_EQ(samples, 0);
  const int written = 200 - bytes;

  void* direct = speex_encoder_init(&speex_nb_mode);
  int value = 3;
  speex_encoder_ctl(direct, SPEEX_SET_COMPLEXITY, &value);
  value = 4;
  speex_encoder_ctl(direct, SPEEX_SET_QUALITY, &value);
  value = 8000;
  speex_encoder_ctl(direct, SPEEX_SET_BITRATE, &value);
  SpeexBits bits;
  speex_bits_init(&bits);
  speex_encode_int(direct, const_cast<spx_int16_t*>(input.data()), &bits);
  speex_encode_int(direct, const_cast<spx_int16_t*>(input.data() + 160), &bits);
  speex_bits_pack(&bits, 15, 5);
  char theirs[200];
  const int theirLength = speex_bits_write(&bits, theirs, sizeof theirs);
  speex_bits_destroy(&bits);
  speex_encoder_destroy(direct);
  ASSERT_EQ(written, theirLength);
  EXPECT_EQ(std::memcmp(payload.data(), theirs, static_cast<std::size_t>(written)), 0);

  auto decoder = AudioCodec::Create(24);
  std::vector<std::int16_t> out(480);
  bytes = written;
  samples = 480;
  ASSERT_EQ(decoder->Decode(&bytes, payload.data(), &samples, out.data()), 0);
  EXPECT_EQ(480 - samples, 320); // two frames, then the terminator ends the payload

  // An empty payload conceals one frame.
  samples = 480;
  bytes = 0;
  decoder->Decode(&bytes, payload.data(), &samples, out.data());
  EXPECT_EQ(samples, 320);
}

TEST(G729, RoundTripAndCounters) {
  auto encoder = AudioCodec::Create(16);
  const auto input = SpeechLike(8000);
  std::vector<std::uint8_t> payload(20);
  std::int32_t samples = 80;
  std::int32_t bytes = 20;
  EXPECT_EQ(encoder->Encode(&samples, input.data(), &bytes, payload.data()), -1);

  auto decoder = AudioCodec::Create(16);
  std::vector<std::int16_t> decoded;
  for (int at = 0; at + 160 <= 8000; at += 160) {
    samples = 160;
    bytes = 20;
    ASSERT_EQ(encoder->Encode(&samples, input.data() + at, &bytes, payload.data()), 0);
    ASSERT_EQ(samples, 0);
    ASSERT_EQ(bytes, 0);
    std::int16_t out[160];
    std::int32_t inBytes = 20;
    std::int32_t room = 160;
    ASSERT_EQ(decoder->Decode(&inBytes, payload.data(), &room, out), 0);
    ASSERT_EQ(room, 0);
    decoded.insert(decoded.end(), out, out + 160);
  }
  // A parametric coder: the waveform bound is loose but far above noise.
  EXPECT_GT(SnrDb(input, decoded, 80, 800), 3.0);

  // Two speech frames and one SID frame.
  std::vector<std::uint8_t> withSid(22, 0);
  std::copy(payload.begin(), payload.end(), withSid.begin());
  std::vector<std::int16_t> out(320);
  std::int32_t inBytes = 22;
  std::int32_t room = 320;
  EXPECT_EQ(decoder->Decode(&inBytes, withSid.data(), &room, out.data()), 0);
  EXPECT_EQ(320 - room, 240);
}

class ConcealmentTest : public ::testing::TestWithParam<int> {};

TEST_P(ConcealmentTest, DelaysGoodAudioAndFadesLossToSilence) {
  auto codec = AudioCodec::Create(GetParam());
  ASSERT_TRUE(codec);
  auto encoder = AudioCodec::Create(GetParam());
  const auto input = media_test::Tone(200, 8000, 1600, 8000);
  std::vector<std::uint8_t> payload(1600);
  std::int32_t samples = 1600;
  std::int32_t bytes = 1600;
  encoder->Encode(&samples, input.data(), &bytes, payload.data());
  const int payloadBytes = 1600 - bytes;
  std::vector<std::int16_t> decoded(1600);
  bytes = payloadBytes;
  samples = 1600;
  codec->Decode(&bytes, payload.data(), &samples, decoded.data());
  if (GetParam() == 0 || GetParam() == 6) {
    // No loss: the output is the plain decode delayed by 30 samples.
    for (int i = 30; i < 1600; ++i) {
      const std::int16_t plain = GetParam() == 0 ? VkxMedia::UlawTables::DecodeCode(payload[i - 30])
                                                 : VkxMedia::AlawDecode(payload[i - 30]);
      ASSERT_EQ(decoded[i], plain) << i;
    }
  }
  // Ten lost frames: synthetic audio at first, silence from the seventh on.
  std::vector<std::int16_t> concealed(800);
  std::int32_t wanted = 800;
  codec->Conceal(&wanted, concealed.data());
  EXPECT_EQ(wanted, 0);
  double firstEnergy = 0;
  for (int i = 0; i < 80; ++i) {
    firstEnergy += std::abs(concealed[i]);
  }
  EXPECT_GT(firstEnergy / 80, 1000);
  // The output is delayed by 30 samples, so the seventh frame's silence starts 30 later.
  for (int i = 6 * 80 + 30; i < 800; ++i) {
    ASSERT_EQ(concealed[i], 0) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Codecs, ConcealmentTest, ::testing::Values(0, 6, 1, 29));

} // namespace
