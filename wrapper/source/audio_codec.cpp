/*
 * Implements the audio coders behind one interface, with Create choosing the class from a codec
 * id. Encode and Decode take their sizes by pointer: on entry the samples or bytes available, on
 * return what was left unused, so the caller finds progress by subtraction. Coder state carries
 * over from call to call, so an object belongs to one stream. Apart from Speex, which conceals
 * losses in its own decoder, the coders here feed decoded sound to a LossConcealer, and Conceal
 * later fills gaps from that history.
 */
#include "audio_codec.h"

#include "codec_ilbc.h"
#include "codec_table.h"
#include "log.h"

#include <algorithm>
#include <cstring>

extern "C" {
#include <bcg729/decoder.h>
#include <bcg729/encoder.h>
#include <gsm.h>
#include <speex/speex.h>
}

namespace {
constexpr const char* kLog = "media";
constexpr int kConcealBlock = VkxMedia::LossConcealer::kFrame;
} // namespace

AudioCodec::AudioCodec(int codecId, std::int32_t frameSamples) : frameSamples_(frameSamples) {
  SetRow(codecId);
}

// The id doubles as the index into CodecTable. An id outside the table leaves the object with
// kNoCodec and an empty name, and a long name is cut to the size of name_.
void AudioCodec::SetRow(int codecId) {
  if (codecId >= 0 && codecId < kCodecCount) {
    codecId_ = codecId;
    std::snprintf(name_, sizeof name_, "%s", CodecTable[codecId].name.c_str());
  } else {
    codecId_ = kNoCodec;
    name_[0] = '\0';
  }
}

// The base versions report success but leave the counters alone, so a caller sees that nothing was
// consumed or produced.
int AudioCodec::Encode(std::int32_t*, const std::int16_t*, std::int32_t*, std::uint8_t*) {
  return 0;
}
int AudioCodec::Decode(std::int32_t*, const std::uint8_t*, std::int32_t*, std::int16_t*) {
  return 0;
}
int AudioCodec::Conceal(std::int32_t*, std::int16_t*) {
  return 0;
}
std::int32_t AudioCodec::SamplesForBytes(std::int32_t) {
  return 0;
}
std::int32_t AudioCodec::BytesForSamples(std::int32_t) {
  return 0;
}

// Returns null for an unknown id, for lack of memory and when a library coder could not be
// created, which ok() tells after construction. Callers have one failure to test and get no
// exception for a failed allocation.
std::shared_ptr<AudioCodec> AudioCodec::Create(int codecId) {
  try {
    switch (codecId) {
    case 0:
      return std::make_shared<CodecUlaw>();
    case 6:
      return std::make_shared<CodecAlaw>();
    case 29:
      return std::make_shared<CodecG726>();
    case 1: {
      auto codec = std::make_shared<CodecGsm>();
      return codec->ok() ? codec : nullptr;
    }
    case 16: {
      auto codec = std::make_shared<CodecG729AB>();
      return codec->ok() ? codec : nullptr;
    }
    case 24:
    case 25:
    case 26: {
      // Indexed by the distance from id 24, so id 25 picks 16000. The ids must stay consecutive
      // and in this order.
      static constexpr int kRates[] = {8000, 16000, 32000};
      auto codec = std::make_shared<CodecSpeex>(4.0f, kRates[codecId - 24]);
      return codec->ok() ? codec : nullptr;
    }
    case 27:
      return std::make_shared<CodecIlbc>(30);
    case 28:
      return std::make_shared<CodecIlbc>(20);
    default:
      return nullptr;
    }
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

// Adds whole blocks only; a remainder shorter than a block is left out of the history and not kept
// for the next call.
void AddDecodedToHistory(VkxMedia::LossConcealer& concealer, std::int16_t* out,
                         std::int32_t count) {
  for (std::int32_t at = 0; at + kConcealBlock <= count; at += kConcealBlock) {
    concealer.AddGood(out + at);
  }
}

// Fills whole blocks and lowers *samples by what it wrote. A remainder below one block stays in
// *samples, with its part of the output untouched.
void ConcealBlocks(VkxMedia::LossConcealer& concealer, std::int32_t* samples, std::int16_t* out) {
  while (*samples >= kConcealBlock) {
    concealer.ConcealFrame(out);
    out += kConcealBlock;
    *samples -= kConcealBlock;
  }
}

// --- G.711 ------------------------------------------------------------------------------------

int CodecG711::Encode(std::int32_t* samples, const std::int16_t* in, std::int32_t* bytes,
                      std::uint8_t* out) {
  // G.711 uses one byte per sample, so the smaller of the two sizes limits the run: 160 samples
  // with room for 100 bytes code 100 and leave 60 samples. A negative size counts as 0.
  const std::int32_t count = std::max<std::int32_t>(0, std::min(*samples, *bytes));
  EncodeRun(in, out, count);
  *samples -= count;
  *bytes -= count;
  return 0;
}

int CodecG711::Decode(std::int32_t* bytes, const std::uint8_t* in, std::int32_t* samples,
                      std::int16_t* out) {
  const std::int32_t count = std::max<std::int32_t>(0, std::min(*bytes, *samples));
  DecodeRun(in, out, count);
  *bytes -= count;
  *samples -= count;
  // Takes the saved count, because *samples now holds the remaining room instead of the amount
  // written.
  AddDecodedToHistory(concealer_, out, count);
  return 0;
}

int CodecG711::Conceal(std::int32_t* samples, std::int16_t* out) {
  ConcealBlocks(concealer_, samples, out);
  return 0;
}

CodecUlaw::CodecUlaw() : CodecG711(0, 160) {}

void CodecUlaw::EncodeRun(const std::int16_t* in, std::uint8_t* out, std::int32_t count) {
  for (std::int32_t i = 0; i < count; ++i) {
    out[i] = tables_.Encode(in[i]);
  }
}

void CodecUlaw::DecodeRun(const std::uint8_t* in, std::int16_t* out, std::int32_t count) {
  for (std::int32_t i = 0; i < count; ++i) {
    out[i] = tables_.Decode(in[i]);
  }
}

CodecAlaw::CodecAlaw() : CodecG711(6, 160) {}

void CodecAlaw::EncodeRun(const std::int16_t* in, std::uint8_t* out, std::int32_t count) {
  for (std::int32_t i = 0; i < count; ++i) {
    out[i] = VkxMedia::AlawEncode(in[i]);
  }
}

void CodecAlaw::DecodeRun(const std::uint8_t* in, std::int16_t* out, std::int32_t count) {
  for (std::int32_t i = 0; i < count; ++i) {
    out[i] = VkxMedia::AlawDecode(in[i]);
  }
}

// --- GSM 06.10 -------------------------------------------------------------------------------

CodecGsm::CodecGsm() : AudioCodec(1, 160), encoder_(gsm_create()), decoder_(gsm_create()) {}

// Tests both handles because either creation may have failed; Create drops such an object and this
// destructor still runs.
CodecGsm::~CodecGsm() {
  if (encoder_) {
    gsm_destroy(encoder_);
  }
  if (decoder_) {
    gsm_destroy(decoder_);
  }
}

int CodecGsm::Encode(std::int32_t* samples, const std::int16_t* in, std::int32_t* bytes,
                     std::uint8_t* out) {
  // A frame is 160 samples in 33 bytes. With 400 samples and 100 bytes of room two frames are
  // coded, leaving 80 samples and 34 bytes for the caller.
  while (*samples >= 160 && *bytes >= 33) {
    // The cast is there because the library's signature lacks const.
    gsm_encode(encoder_, const_cast<gsm_signal*>(in), out);
    in += 160;
    out += 33;
    *samples -= 160;
    *bytes -= 33;
  }
  return 0;
}

int CodecGsm::Decode(std::int32_t* bytes, const std::uint8_t* in, std::int32_t* samples,
                     std::int16_t* out) {
  std::int32_t produced = 0;
  while (*bytes >= 33 && *samples >= 160) {
    if (gsm_decode(decoder_, const_cast<gsm_byte*>(in), out + produced) != 0) {
      // The counters show the frames decoded before the bad one, but those frames do not reach the
      // concealment history.
      return -1;
    }
    in += 33;
    produced += 160;
    *bytes -= 33;
    *samples -= 160;
  }
  AddDecodedToHistory(concealer_, out, produced);
  return 0;
}

int CodecGsm::Conceal(std::int32_t* samples, std::int16_t* out) {
  ConcealBlocks(concealer_, samples, out);
  return 0;
}

// --- G.729 Annex A/B -------------------------------------------------------------------------

CodecG729AB::CodecG729AB()
    : AudioCodec(16, 160), encoder_(initBcg729EncoderChannel(0 /* no voice-activity detection */)) {
  decoder_.state = initBcg729DecoderChannel();
}

CodecG729AB::~CodecG729AB() {
  if (encoder_) {
    closeBcg729EncoderChannel(encoder_);
  }
  if (decoder_.state) {
    closeBcg729DecoderChannel(decoder_.state);
  }
}

int CodecG729AB::Encode(std::int32_t* samples, const std::int16_t* in, std::int32_t* bytes,
                        std::uint8_t* out) {
  // Asks for two frames' worth at entry and otherwise returns -1 with nothing consumed. The loop
  // then works in single frames of 80 samples and 10 bytes: 200 samples with 20 bytes of room
  // leave 40 samples and no room.
  if (*samples < 160 || *bytes < 20) {
    return -1;
  }
  while (*samples >= 80 && *bytes >= 10) {
    std::uint8_t written = 0;
    bcg729Encoder(encoder_, in, out, &written);
    // Leaving here skips the counter updates, so this frame is reported as not consumed.
    if (written != 10) {
      break; // without voice-activity detection every frame is a speech frame
    }
    in += 80;
    out += written;
    *samples -= 80;
    *bytes -= written;
  }
  return 0;
}

int CodecG729AB::Decode(std::int32_t* bytes, const std::uint8_t* in, std::int32_t* samples,
                        std::int16_t* out) {
  std::int32_t produced = 0;
  while (*bytes >= 10 && *samples >= 80) {
    // The three zeros after the length say that the frame is not erased, is not a silence
    // description and is not an RFC 3389 payload.
    bcg729Decoder(decoder_.state, in, 10, 0, 0, 0, out + produced);
    in += 10;
    produced += 80;
    *bytes -= 10;
    *samples -= 80;
  }
  // Two bytes left after the speech frames are a silence description, which also decodes to 80
  // samples. A payload of 22 bytes thus gives 240 samples: two speech frames and one of comfort
  // noise. Other leftovers stay in *bytes.
  if (*bytes == 2 && *samples >= 80) {
    bcg729Decoder(decoder_.state, in, 2, 0, 1 /* SID */, 0, out + produced);
    produced += 80;
    *bytes -= 2;
    *samples -= 80;
  }
  AddDecodedToHistory(decoder_.concealer, out, produced);
  return 0;
}

int CodecG729AB::Conceal(std::int32_t* samples, std::int16_t* out) {
  ConcealBlocks(decoder_.concealer, samples, out);
  return 0;
}

// --- Speex narrowband ------------------------------------------------------------------------

namespace {
// Asked of the library, not read from its table: the library is loaded with the first coder
// (the header's macro of the same name would read the table).
const SpeexMode* NarrowbandMode() {
  // The parentheses around the name keep the function-like macro from expanding, so the real
  // function is called.
  return (speex_lib_get_mode)(SPEEX_MODEID_NB);
}
} // namespace

// SpeexBits points into the storage beside it, so the struct must stay at one address; that is why
// the codec holds it through a unique_ptr. The library does not own this buffer and does not free
// it on destroy.
struct CodecSpeex::Bits {
  SpeexBits bits;
  char storage[2000];
  Bits() { speex_bits_init_buffer(&bits, storage, sizeof storage); }
  ~Bits() { speex_bits_destroy(&bits); }
};

// The rate selects the codec id and the bit rate set below; the coder itself is narrowband for all
// three ids. Another rate gives kNoCodec.
CodecSpeex::CodecSpeex(float quality, int rate)
    : AudioCodec(rate == 8000    ? 24
                 : rate == 16000 ? 25
                 : rate == 32000 ? 26
                                 : kNoCodec,
                 160),
      encoder_(speex_encoder_init(NarrowbandMode())),
      decoder_(speex_decoder_init(NarrowbandMode())), encoderBits_(std::make_unique<Bits>()),
      decoderBits_(std::make_unique<Bits>()) {
  // A constructor cannot return a failure, so it stops before handing null states to the library,
  // and Create tests ok() again.
  if (!ok()) {
    return;
  }
  int value = 1;
  speex_decoder_ctl(decoder_, SPEEX_SET_ENH, &value);
  value = 3;
  speex_encoder_ctl(encoder_, SPEEX_SET_COMPLEXITY, &value);
  if (quality >= 0.0f) {
    value = static_cast<int>(quality);
    speex_encoder_ctl(encoder_, SPEEX_SET_QUALITY, &value);
  }
  // Set after the quality on purpose of order: the library derives its quality setting from the
  // bit rate, so the later call decides.
  value = rate;
  speex_encoder_ctl(encoder_, SPEEX_SET_BITRATE, &value);
  speex_encoder_ctl(encoder_, SPEEX_GET_FRAME_SIZE, &encoderFrame_);
  speex_decoder_ctl(decoder_, SPEEX_GET_FRAME_SIZE, &decoderFrame_);
  // A frame size of 0 would keep the loops in Encode and Conceal running forever, since nothing
  // would be subtracted from *samples.
  if (encoderFrame_ == 0) {
    encoderFrame_ = 160;
  }
  if (decoderFrame_ == 0) {
    decoderFrame_ = 160;
  }
  // The largest of the sizes, so that a buffer of frameSamples_ holds a frame in either direction.
  frameSamples_ = std::max({160, encoderFrame_, decoderFrame_});
}

CodecSpeex::~CodecSpeex() {
  if (encoder_) {
    speex_encoder_destroy(encoder_);
  }
  if (decoder_) {
    speex_decoder_destroy(decoder_);
  }
}

int CodecSpeex::Encode(std::int32_t* samples, const std::int16_t* in, std::int32_t* bytes,
                       std::uint8_t* out) {
  SpeexBits* bits = &encoderBits_->bits;
  // All whole frames of one call go into a single packet, so the bits of the previous packet are
  // cleared first. Samples short of a frame stay counted in *samples.
  speex_bits_reset(bits);
  while (*samples >= encoderFrame_) {
    speex_encode_int(encoder_, const_cast<spx_int16_t*>(in), bits);
    in += encoderFrame_;
    *samples -= encoderFrame_;
  }
  // Five bits of value 15 mark the end of the frames; the decoder answers them with -1.
  speex_bits_pack(bits, 15, 5); // terminator
  const int written =
      speex_bits_write(bits, reinterpret_cast<char*>(out), std::max<std::int32_t>(*bytes, 0));
  *bytes -= written;
  return 0;
}

int CodecSpeex::Decode(std::int32_t* bytes, const std::uint8_t* in, std::int32_t* samples,
                       std::int16_t* out) {
  // No bytes means a lost packet: a null bit source makes the decoder extrapolate one frame from
  // its own state.
  if (*bytes <= 0) {
    if (*samples >= decoderFrame_) {
      speex_decode_int(decoder_, nullptr, out);
      *samples -= decoderFrame_;
    }
    return 0;
  }
  SpeexBits* bits = &decoderBits_->bits;
  // Capped at the 2000 bytes the fixed storage can hold. The input counts as wholly consumed
  // afterwards, including what lies beyond the cap.
  const int length = std::min<std::int32_t>(*bytes, sizeof decoderBits_->storage);
  speex_bits_read_from(bits, reinterpret_cast<const char*>(in), length);
  *bytes = 0;
  while (speex_bits_remaining(bits) > 0 && *samples >= decoderFrame_) {
    const int result = speex_decode_int(decoder_, bits, out);
    if (result == -1) {
      // End of a frame sequence: a further payload may follow from the next byte on.
      const int toBoundary = speex_bits_remaining(bits) % 8;
      // With 14 bits remaining, 6 are skipped and decoding goes on with the last 8; with 11 the
      // remainder is 3 and decoding ends. Each skip uses up at least five bits, so the loop cannot
      // stall.
      if (toBoundary < 5) {
        break;
      }
      speex_bits_advance(bits, toBoundary);
      continue;
    }
    if (result != 0) {
      // Frames decoded before the corrupt one are kept, and the call still returns 0.
      break; // corrupt frame
    }
    out += decoderFrame_;
    *samples -= decoderFrame_;
  }
  return 0;
}

// Uses the decoder's own extrapolation, frame by frame, so this class needs no history of decoded
// sound.
int CodecSpeex::Conceal(std::int32_t* samples, std::int16_t* out) {
  while (*samples >= decoderFrame_) {
    speex_decode_int(decoder_, nullptr, out);
    out += decoderFrame_;
    *samples -= decoderFrame_;
  }
  return 0;
}

// --- G.726-32 --------------------------------------------------------------------------------

CodecG726::CodecG726() : AudioCodec(29, 80) {}

// Packs two 4-bit codes into a byte, the earlier sample in the low half: codes 3 and 10 give 0xA3.
int CodecG726::Encode(std::int32_t* samples, const std::int16_t* in, std::int32_t* bytes,
                      std::uint8_t* out) {
  while (*samples > 0 && *bytes > 0) {
    const int low = VkxMedia::G726Encode32(in[0], encoderState_);
    // An odd last sample is paired with a zero so that the byte is complete. The zero passes
    // through the encoder state too, so odd counts belong at the end of a stream.
    const std::int16_t second = *samples >= 2 ? in[1] : 0;
    const int high = VkxMedia::G726Encode32(second, encoderState_);
    *out++ = static_cast<std::uint8_t>((high << 4) | low);
    const int used = *samples >= 2 ? 2 : 1;
    in += used;
    *samples -= used;
    --*bytes;
  }
  return 0;
}

int CodecG726::Decode(std::int32_t* bytes, const std::uint8_t* in, std::int32_t* samples,
                      std::int16_t* out) {
  std::int32_t produced = 0;
  while (*bytes > 0 && *samples > 0) {
    // The low half comes first, matching Encode: 0xA3 yields code 3, then code 10.
    out[produced++] = VkxMedia::G726Decode32(*in & 0x0F, decoderState_);
    --*samples;
    // When the room ends after the first half, the second code is dropped and the byte still
    // counts as consumed. An even amount of room avoids losing a sample.
    if (*samples > 0) {
      out[produced++] = VkxMedia::G726Decode32(*in >> 4, decoderState_);
      --*samples;
    }
    ++in;
    --*bytes;
  }
  // Uses the count produced in this call, as both counters have been run down by the loop.
  AddDecodedToHistory(concealer_, out, produced);
  return 0;
}

int CodecG726::Conceal(std::int32_t* samples, std::int16_t* out) {
  ConcealBlocks(concealer_, samples, out);
  return 0;
}
