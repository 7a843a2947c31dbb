#include "codec_ilbc.h"

CodecIlbc::CodecIlbc(int ms)
    : AudioCodec(ms == 20 ? 28 : 27, VkxIlbc::ModeFor(ms).block), mode_(VkxIlbc::ModeFor(ms)),
      encoder_(ms), decoder_(ms, true), lastDecoder_(&decoder_) {}

int CodecIlbc::Encode(std::int32_t* samples, const std::int16_t* in, std::int32_t* bytes,
                      std::uint8_t* out) {
  while (*samples >= mode_.block && *bytes >= mode_.bytes) {
    encoder_.Encode(in, out);
    in += mode_.block;
    out += mode_.bytes;
    *samples -= mode_.block;
    *bytes -= mode_.bytes;
  }
  return 0;
}

VkxIlbc::Decoder& CodecIlbc::DecoderFor(int frameBytes) {
  if (frameBytes == mode_.bytes) {
    return decoder_;
  }
  if (!otherDecoder_) {
    otherDecoder_ = std::make_unique<VkxIlbc::Decoder>(mode_.ms == 20 ? 30 : 20, true);
  }
  return *otherDecoder_;
}

int CodecIlbc::Decode(std::int32_t* bytes, const std::uint8_t* in, std::int32_t* samples,
                      std::int16_t* out) {
  if (*bytes <= 0 || in == nullptr) {
    return Conceal(samples, out);
  }
  const VkxIlbc::Mode& other = VkxIlbc::ModeFor(mode_.ms == 20 ? 30 : 20);
  int frameBytes = 0;
  if (*bytes % mode_.bytes == 0) {
    frameBytes = mode_.bytes;
  } else if (*bytes % other.bytes == 0) {
    frameBytes = other.bytes;
  } else {
    return -1;
  }
  VkxIlbc::Decoder& decoder = DecoderFor(frameBytes);
  lastDecoder_ = &decoder;
  const int block = decoder.mode().block;
  while (*bytes >= frameBytes && *samples >= block) {
    decoder.Decode(in, frameBytes, out);
    in += frameBytes;
    out += block;
    *bytes -= frameBytes;
    *samples -= block;
  }
  return 0;
}

int CodecIlbc::Conceal(std::int32_t* samples, std::int16_t* out) {
  const int block = lastDecoder_->mode().block;
  while (*samples >= block) {
    lastDecoder_->Conceal(out);
    out += block;
    *samples -= block;
  }
  return 0;
}

std::int32_t CodecIlbc::SamplesForBytes(std::int32_t n) {
  return n / mode_.bytes * mode_.block;
}

std::int32_t CodecIlbc::BytesForSamples(std::int32_t n) {
  return n / mode_.block * mode_.bytes;
}

std::int32_t CodecIlbc::MsForBytes(std::int32_t n) {
  return n / mode_.bytes * mode_.ms;
}
