// Codec cost per 20 ms frame, ours beside a peer in interleaved rounds on the same input: G.711
// and G.726 against spandsp, GSM, Speex and G.729 through our codec objects against the same
// library called directly (the cost of our wrapping), each decoder pair decoding the frames our
// encoder made; iLBC against FFmpeg's decoder; and the mixer callback's cost for 1 and 16
// sources per 20 ms block. A codec that refuses its input fails the run, and so do G.711 rows
// whose codes or samples do not agree with spandsp's.
#include "audio_codec.h"
#include "audio_device_driver.h"
#include "bench_main.h"
#include "ilbc_decoder.h"
#include "interleave.h"
#include "media_test_support.h"
#include "sound_media_stream_source.h"

extern "C" {
#include <bcg729/decoder.h>
#include <bcg729/encoder.h>
#include <gsm.h>
#include <libavcodec/avcodec.h>
#include <spandsp.h>
#include <speex/speex.h>
}

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

std::vector<std::int16_t> Frame() {
  std::vector<std::int16_t> f(160);
  for (int i = 0; i < 160; ++i) {
    f[i] = static_cast<std::int16_t>(8000 * std::sin(i * 0.17) + 3000 * std::sin(i * 0.61));
  }
  return f;
}

// One of our codec objects, and what it made of the frame.
struct Ours {
  std::shared_ptr<AudioCodec> codec;
  std::uint8_t payload[400] = {};
  std::int32_t length = 0;
  std::int16_t decoded[320] = {};
  bool ok = true;

  explicit Ours(int codecId) : codec(AudioCodec::Create(codecId)) { ok = codec != nullptr; }
  void Encode(const std::vector<std::int16_t>& frame) {
    std::int32_t samples = static_cast<std::int32_t>(frame.size());
    std::int32_t room = sizeof payload;
    ok = ok && codec->Encode(&samples, frame.data(), &room, payload) >= 0 && samples == 0;
    length = static_cast<std::int32_t>(sizeof payload) - room;
    ok = ok && length > 0;
  }
  void Decode(const std::uint8_t* in, std::int32_t bytes) {
    std::int32_t room = 160;
    ok = ok && codec->Decode(&bytes, in, &room, decoded) >= 0 && room == 0;
  }
};

// Our encoder's frame, made once: the input of both decoders of a pair.
struct Payload {
  std::vector<std::uint8_t> octets;
  bool ok = false;
  explicit Payload(int codecId) {
    Ours encoder(codecId);
    if (encoder.ok) {
      encoder.Encode(Frame());
      octets.assign(encoder.payload, encoder.payload + encoder.length);
      ok = encoder.ok;
    }
  }
};

void Finish(benchmark::State& state, bool ok) {
  state.counters["ok"] = ok;
}

// iLBC in each mode (20 ms: row 28, 30 ms: row 27) on one 2 s stream of voiced speech-like audio
// made by our encoder: our decoder as streams use it (the codec entry, enhancer on) and without
// the enhancer, beside FFmpeg's own iLBC decoder (libavcodec, which has no enhancer), each
// round decoding the whole stream through all three in turn (the order rotating), on this
// thread's CPU clock; medians of the rounds. The headline `ratio` sets like beside like: ours
// without the enhancer against FFmpeg, which has none; `ratio_enh` is ours as streams use it
// against the same FFmpeg. Our encoder's cost per frame on the same audio beside.
// The work is checked, not only timed: both decoders decode this stream to the same audio
// (`agree_db`); FFmpeg's decoding of our encoder's stream is the input speech again
// (`enc_snr_db`, an independent decoder judging our encoder); the enhanced decoding is that
// speech too (`enh_snr_db`); and the encoder timed in every round makes the stream's bytes.
constexpr double kIlbcMinSnrDb = 3.0;

double IlbcCpuUs() {
  return vkxbench::ThreadCpuNs() / 1e3;
}

struct IlbcStream {
  int block = 0;
  int bytes = 0;
  int frames = 0;
  std::vector<std::int16_t> pcm;
  std::vector<std::uint8_t> payload;
};

IlbcStream MakeIlbcStream(int ms) {
  IlbcStream s;
  s.block = ms * 8;
  s.bytes = ms == 20 ? 38 : 50;
  s.pcm = media_test::VoicedSpeech(16000);
  s.frames = static_cast<int>(s.pcm.size()) / s.block;
  auto codec = AudioCodec::Create(ms == 20 ? 28 : 27);
  std::uint8_t out[64];
  for (int f = 0; f < s.frames; ++f) {
    std::int32_t samples = s.block;
    std::int32_t room = sizeof out;
    codec->Encode(&samples, s.pcm.data() + f * s.block, &room, out);
    s.payload.insert(s.payload.end(), out, out + s.bytes);
  }
  return s;
}

// FFmpeg's decoder over a whole stream; false when libavcodec cannot decode iLBC.
class FfmpegIlbc {
public:
  explicit FfmpegIlbc(int bytes) {
    const AVCodec* decoder = avcodec_find_decoder(AV_CODEC_ID_ILBC);
    context_ = decoder ? avcodec_alloc_context3(decoder) : nullptr;
    packet_ = av_packet_alloc();
    frame_ = av_frame_alloc();
    if (context_) {
      context_->sample_rate = 8000;
      context_->block_align = bytes;
      av_channel_layout_default(&context_->ch_layout, 1);
      ok_ = packet_ && frame_ && avcodec_open2(context_, decoder, nullptr) == 0;
    }
  }
  ~FfmpegIlbc() {
    av_frame_free(&frame_);
    av_packet_free(&packet_);
    avcodec_free_context(&context_);
  }
  bool ok() const { return ok_; }
  void Decode(const IlbcStream& s, std::int16_t* out) {
    for (int f = 0; f < s.frames; ++f) {
      packet_->data = const_cast<std::uint8_t*>(s.payload.data()) + f * s.bytes;
      packet_->size = s.bytes;
      if (avcodec_send_packet(context_, packet_) == 0 &&
          avcodec_receive_frame(context_, frame_) == 0) {
        std::memcpy(out + f * s.block, frame_->data[0], s.block * sizeof(std::int16_t));
      }
    }
  }

private:
  AVCodecContext* context_ = nullptr;
  AVPacket* packet_ = nullptr;
  AVFrame* frame_ = nullptr;
  bool ok_ = false;
};

void IlbcBesideFfmpeg(benchmark::State& state) {
  const int ms = static_cast<int>(state.range(0));
  const IlbcStream s = MakeIlbcStream(ms);
  std::vector<std::int16_t> ours(s.pcm.size()), plain(s.pcm.size()), theirs(s.pcm.size());
  std::vector<double> entryUs, plainUs, ffmpegUs, encodeUs;
  std::vector<std::uint8_t> encoded(s.payload.size());
  bool encoderAgrees = true;
  int round = 0;
  for (auto _ : state) {
    auto entry = AudioCodec::Create(ms == 20 ? 28 : 27);
    VkxIlbc::Decoder plainDecoder(ms, false);
    FfmpegIlbc ffmpeg(s.bytes);
    if (!ffmpeg.ok()) {
      state.SkipWithError("libavcodec cannot decode iLBC");
      return;
    }
    for (int turn = 0; turn < 3; ++turn) {
      const int which = (turn + round) % 3;
      const double t0 = IlbcCpuUs();
      if (which == 0) {
        for (int f = 0; f < s.frames; ++f) {
          std::int32_t in = s.bytes;
          std::int32_t room = s.block;
          entry->Decode(&in, s.payload.data() + f * s.bytes, &room, ours.data() + f * s.block);
        }
      } else if (which == 1) {
        for (int f = 0; f < s.frames; ++f) {
          plainDecoder.Decode(s.payload.data() + f * s.bytes, s.bytes, plain.data() + f * s.block);
        }
      } else {
        ffmpeg.Decode(s, theirs.data());
      }
      (which == 0   ? entryUs
       : which == 1 ? plainUs
                    : ffmpegUs)
          .push_back((IlbcCpuUs() - t0) / s.frames);
    }
    auto encoder = AudioCodec::Create(ms == 20 ? 28 : 27);
    std::uint8_t out[64];
    const double t0 = IlbcCpuUs();
    for (int f = 0; f < s.frames; ++f) {
      std::int32_t samples = s.block;
      std::int32_t room = sizeof out;
      encoder->Encode(&samples, s.pcm.data() + f * s.block, &room, out);
      std::memcpy(encoded.data() + f * s.bytes, out, static_cast<std::size_t>(s.bytes));
    }
    encodeUs.push_back((IlbcCpuUs() - t0) / s.frames);
    encoderAgrees = encoderAgrees && encoded == s.payload;
    ++round;
  }
  // How alike the two decoders' audio is, past the first frames.
  double signal = 0.0, difference = 0.0;
  for (std::size_t n = 4 * static_cast<std::size_t>(s.block); n < plain.size(); ++n) {
    signal += static_cast<double>(plain[n]) * plain[n];
    difference += std::pow(static_cast<double>(plain[n]) - theirs[n], 2);
  }
  // How near a decoding is to the speech that was encoded, past the first frames (dB).
  auto snrDb = [&](const std::vector<std::int16_t>& decoded) {
    double speech = 0.0, error = 0.0;
    for (std::size_t n = 4 * static_cast<std::size_t>(s.block); n < decoded.size(); ++n) {
      speech += static_cast<double>(s.pcm[n]) * s.pcm[n];
      error += std::pow(static_cast<double>(s.pcm[n]) - decoded[n], 2);
    }
    return 10.0 * std::log10(speech / std::max(error, 1.0));
  };
  const double encoderSnr = snrDb(theirs);
  const double enhancedSnr = snrDb(ours);
  state.counters["ours_us"] = vkxbench::Median(entryUs);
  state.counters["ours_plain_us"] = vkxbench::Median(plainUs);
  state.counters["ffmpeg_us"] = vkxbench::Median(ffmpegUs);
  state.counters["ratio"] = vkxbench::Median(plainUs) / vkxbench::Median(ffmpegUs);
  state.counters["ratio_enh"] = vkxbench::Median(entryUs) / vkxbench::Median(ffmpegUs);
  state.counters["agree_db"] = 10.0 * std::log10(signal / std::max(difference, 1.0));
  state.counters["enc_snr_db"] = encoderSnr;
  state.counters["enh_snr_db"] = enhancedSnr;
  state.counters["encode_us"] = vkxbench::Median(encodeUs);
  // Both decoders must have made audio, and alike (FFmpeg reads our stream as RFC 3951 says);
  // FFmpeg's audio of our stream and our enhanced audio must be the speech (a codec at this
  // rate keeps it well above 3 dB); the timed encoder must have made the stream.
  Finish(state, signal > 0.0 && difference < signal && encoderSnr > kIlbcMinSnrDb &&
                    enhancedSnr > kIlbcMinSnrDb && encoderAgrees);
  state.SetLabel("us per frame, CPU clock: ratio = ours without enhancer / FFmpeg (no "
                 "enhancer); ratio_enh = ours with enhancer / FFmpeg");
}
BENCHMARK(IlbcBesideFfmpeg)->Arg(20)->Arg(30)->Iterations(15);

// --- G.711 and G.726 against spandsp ----------------------------------------------------------

// The codes both sides made of the frame agree: A-law octet for octet (both follow the
// standard exactly); µ-law code for code or, where a sample lies on a step's edge, a
// neighbouring code (ours quantises the sample's upper 14 bits, takes magnitudes rather than
// one's complements of negative samples and never sends the all-zero code), i.e. decoded by
// spandsp, within one quantisation step of µ-law's 4-bit mantissa.
bool SameG711Codes(bool alaw, const std::uint8_t* ours, const std::uint8_t* reference) {
  if (alaw) {
    return std::memcmp(ours, reference, 160) == 0;
  }
  for (int i = 0; i < 160; ++i) {
    const int a = ulaw_to_linear(ours[i]);
    const int b = ulaw_to_linear(reference[i]);
    if (std::abs(a - b) > std::abs(b) / 16 + 8) {
      return false;
    }
  }
  return true;
}

// Our decoder hands its audio through the loss concealment's history, 30 samples late: decoding
// the same frame again and again, its output is the reference decoding turned by 30 samples.
bool DecodedAsTheReference(const std::int16_t* ours, const std::int16_t* reference) {
  constexpr int kConcealmentDelay = 30;
  for (int i = 0; i < 160; ++i) {
    if (ours[i] != reference[(i + 160 - kConcealmentDelay) % 160]) {
      return false;
    }
  }
  return true;
}

void G711Encode(benchmark::State& state) {
  const bool alaw = state.range(0) == 6;
  Ours ours(static_cast<int>(state.range(0)));
  const auto frame = Frame();
  std::uint8_t out[160];
  vkxbench::InterleavePair(
      state, alaw ? "spandsp linear_to_alaw" : "spandsp linear_to_ulaw", 100,
      [&] {
        ours.Encode(frame);
        benchmark::DoNotOptimize(ours.payload);
      },
      [&] {
        for (int i = 0; i < 160; ++i) {
          out[i] = alaw ? linear_to_alaw(frame[i]) : linear_to_ulaw(frame[i]);
        }
        benchmark::DoNotOptimize(out);
      });
  Finish(state, ours.ok && ours.length == 160 && SameG711Codes(alaw, ours.payload, out));
}

void G711Decode(benchmark::State& state) {
  const bool alaw = state.range(0) == 6;
  Ours ours(static_cast<int>(state.range(0)));
  const Payload payload(static_cast<int>(state.range(0)));
  std::int16_t out[160];
  vkxbench::InterleavePair(
      state, alaw ? "spandsp alaw_to_linear" : "spandsp ulaw_to_linear", 100,
      [&] {
        ours.Decode(payload.octets.data(), static_cast<std::int32_t>(payload.octets.size()));
        benchmark::DoNotOptimize(ours.decoded);
      },
      [&] {
        for (int i = 0; i < 160; ++i) {
          out[i] = alaw ? alaw_to_linear(payload.octets[i]) : ulaw_to_linear(payload.octets[i]);
        }
        benchmark::DoNotOptimize(out);
      });
  Finish(state, payload.ok && ours.ok && payload.octets.size() == 160 &&
                    DecodedAsTheReference(ours.decoded, out));
}
BENCHMARK(G711Encode)->Arg(0)->Arg(6)->ArgName("codec");
BENCHMARK(G711Decode)->Arg(0)->Arg(6)->ArgName("codec");

// spandsp's G.726 at 32 kbit/s packed as RTP carries it (RFC 3551: the first code word in the
// low nibble).
g726_state_t* SpandspG726() {
  return g726_init(nullptr, 32000, G726_ENCODING_LINEAR, G726_PACKING_RIGHT);
}

void G726Encode(benchmark::State& state) {
  Ours ours(29);
  g726_state_t* s = SpandspG726();
  const auto frame = Frame();
  std::uint8_t out[80];
  vkxbench::InterleavePair(
      state, "spandsp g726_encode", 20,
      [&] {
        ours.Encode(frame);
        benchmark::DoNotOptimize(ours.payload);
      },
      [&] {
        benchmark::DoNotOptimize(g726_encode(s, out, frame.data(), 160));
        benchmark::DoNotOptimize(out);
      });
  g726_free(s);
  Finish(state, ours.ok && ours.length == 80);
}

void G726Decode(benchmark::State& state) {
  Ours ours(29);
  const Payload payload(29);
  g726_state_t* s = SpandspG726();
  std::int16_t out[160];
  vkxbench::InterleavePair(
      state, "spandsp g726_decode", 20,
      [&] {
        ours.Decode(payload.octets.data(), static_cast<std::int32_t>(payload.octets.size()));
        benchmark::DoNotOptimize(ours.decoded);
      },
      [&] {
        benchmark::DoNotOptimize(g726_decode(s, out, payload.octets.data(), 80));
        benchmark::DoNotOptimize(out);
      });
  g726_free(s);
  Finish(state, payload.ok && ours.ok && payload.octets.size() == 80);
}
BENCHMARK(G726Encode);
BENCHMARK(G726Decode);

// --- GSM, Speex and G.729: our codec objects against the library called directly ---------------

void GsmEncode(benchmark::State& state) {
  Ours ours(1);
  gsm g = gsm_create();
  const auto frame = Frame();
  gsm_byte out[33];
  vkxbench::InterleavePair(
      state, "libgsm called directly", 20,
      [&] {
        ours.Encode(frame);
        benchmark::DoNotOptimize(ours.payload);
      },
      [&] {
        gsm_encode(g, const_cast<gsm_signal*>(frame.data()), out);
        benchmark::DoNotOptimize(out);
      });
  gsm_destroy(g);
  Finish(state, ours.ok && ours.length == 33);
}

void GsmDecode(benchmark::State& state) {
  Ours ours(1);
  const Payload payload(1);
  gsm g = gsm_create();
  gsm_signal out[160];
  vkxbench::InterleavePair(
      state, "libgsm called directly", 20,
      [&] {
        ours.Decode(payload.octets.data(), static_cast<std::int32_t>(payload.octets.size()));
        benchmark::DoNotOptimize(ours.decoded);
      },
      [&] {
        gsm_decode(g, const_cast<gsm_byte*>(payload.octets.data()), out);
        benchmark::DoNotOptimize(out);
      });
  gsm_destroy(g);
  Finish(state, payload.ok && ours.ok && payload.octets.size() == 33);
}
BENCHMARK(GsmEncode);
BENCHMARK(GsmDecode);

// The direct Speex encoder set up as ours is (quality 4, complexity 3, 8 kbit/s).
void* DirectSpeexEncoder() {
  void* e = speex_encoder_init(&speex_nb_mode);
  int v = 3;
  speex_encoder_ctl(e, SPEEX_SET_COMPLEXITY, &v);
  v = 4;
  speex_encoder_ctl(e, SPEEX_SET_QUALITY, &v);
  v = 8000;
  speex_encoder_ctl(e, SPEEX_SET_BITRATE, &v);
  return e;
}

void SpeexEncode(benchmark::State& state) {
  Ours ours(24);
  void* e = DirectSpeexEncoder();
  SpeexBits bits;
  speex_bits_init(&bits);
  auto frame = Frame();
  char out[200];
  int length = 0;
  vkxbench::InterleavePair(
      state, "libspeex called directly", 10,
      [&] {
        ours.Encode(frame);
        benchmark::DoNotOptimize(ours.payload);
      },
      [&] {
        speex_bits_reset(&bits);
        speex_encode_int(e, frame.data(), &bits);
        speex_bits_pack(&bits, 15, 5);
        length = speex_bits_write(&bits, out, sizeof out);
        benchmark::DoNotOptimize(out);
      });
  speex_bits_destroy(&bits);
  speex_encoder_destroy(e);
  Finish(state, ours.ok && ours.length == length);
}

void SpeexDecode(benchmark::State& state) {
  Ours ours(24);
  const Payload payload(24);
  void* d = speex_decoder_init(&speex_nb_mode);
  int v = 1;
  speex_decoder_ctl(d, SPEEX_SET_ENH, &v);
  SpeexBits bits;
  speex_bits_init(&bits);
  std::int16_t out[160];
  vkxbench::InterleavePair(
      state, "libspeex called directly", 10,
      [&] {
        ours.Decode(payload.octets.data(), static_cast<std::int32_t>(payload.octets.size()));
        benchmark::DoNotOptimize(ours.decoded);
      },
      [&] {
        speex_bits_read_from(&bits, reinterpret_cast<const char*>(payload.octets.data()),
                             static_cast<int>(payload.octets.size()));
        speex_decode_int(d, &bits, out);
        benchmark::DoNotOptimize(out);
      });
  speex_bits_destroy(&bits);
  speex_decoder_destroy(d);
  Finish(state, payload.ok && ours.ok);
}
BENCHMARK(SpeexEncode);
BENCHMARK(SpeexDecode);

void G729Encode(benchmark::State& state) {
  Ours ours(16);
  auto* e = initBcg729EncoderChannel(0);
  const auto frame = Frame();
  std::uint8_t out[20];
  vkxbench::InterleavePair(
      state, "bcg729 called directly", 10,
      [&] {
        ours.Encode(frame);
        benchmark::DoNotOptimize(ours.payload);
      },
      [&] {
        std::uint8_t length = 0;
        bcg729Encoder(e, frame.data(), out, &length);
        bcg729Encoder(e, frame.data() + 80, out + 10, &length);
        benchmark::DoNotOptimize(out);
      });
  closeBcg729EncoderChannel(e);
  Finish(state, ours.ok && ours.length == 20);
}

void G729Decode(benchmark::State& state) {
  Ours ours(16);
  const Payload payload(16);
  auto* d = initBcg729DecoderChannel();
  std::int16_t out[160];
  vkxbench::InterleavePair(
      state, "bcg729 called directly", 10,
      [&] {
        ours.Decode(payload.octets.data(), static_cast<std::int32_t>(payload.octets.size()));
        benchmark::DoNotOptimize(ours.decoded);
      },
      [&] {
        bcg729Decoder(d, const_cast<std::uint8_t*>(payload.octets.data()), 10, 0, 0, 0, out);
        bcg729Decoder(d, const_cast<std::uint8_t*>(payload.octets.data()) + 10, 10, 0, 0, 0,
                      out + 80);
        benchmark::DoNotOptimize(out);
      });
  closeBcg729DecoderChannel(d);
  Finish(state, payload.ok && ours.ok && payload.octets.size() == 20);
}
BENCHMARK(G729Encode);
BENCHMARK(G729Decode);

// One 20 ms block of the device callback with N looping sounds in the speaker row and the
// capture distributed to nobody.
void MixerCallback(benchmark::State& state) {
  ::setenv("HOME", "/nonexistent-vkx-bench", 1);
  VkxMedia::AudioDeviceDriver::InitDriver();
  std::vector<std::int16_t> pcm(1600);
  for (int i = 0; i < 1600; ++i) {
    pcm[i] = static_cast<std::int16_t>(10000 * std::sin(i * 0.3));
  }
  std::vector<std::unique_ptr<VkxMedia::SoundMediaStreamSource>> sources;
  for (int i = 0; i < state.range(0); ++i) {
    sources.push_back(
        std::make_unique<VkxMedia::SoundMediaStreamSource>(8000, 3200, pcm.data(), 2, true, 0));
    sources.back()->Start();
    VkxMedia::AudioDeviceDriver::AddOutputStream(sources.back().get());
  }
  // Keep the virtual clock out of the measurement.
  VkxMedia::AudioDeviceDriver::StopStreams();
  std::vector<std::int16_t> in(160), out(160);
  for (auto _ : state) {
    VkxMedia::AudioDeviceDriver::AudioCallback(in.data(), out.data(), 160);
    benchmark::DoNotOptimize(out.data());
  }
  for (auto& s : sources) {
    VkxMedia::AudioDeviceDriver::RemoveOutputStream(s->GetId());
  }
  VkxMedia::AudioDeviceDriver::ReleaseDriver();
}
BENCHMARK(MixerCallback)->Arg(1)->Arg(16);

} // namespace

int main(int argc, char** argv) {
  std::printf("Codec cost per 20 ms frame, ours beside the peer named in each row's label, "
              "rounds interleaved, the same input on both sides; iLBC rows: ours and FFmpeg's "
              "decoder apart, the headline ratio like for like (neither with an enhancer)\n");
  return vkxbench::RunBenchmarks(argc, argv);
}
