// iLBC behind the AudioCodec interface: row 27 codes 30 ms frames (50 octets), row 28 codes
// 20 ms frames (38 octets). The decoder also takes frames of the other length, since a peer
// may send the mode it offered rather than the one agreed.
#pragma once

#include "audio_codec.h"
#include "ilbc_decoder.h"
#include "ilbc_encoder.h"

#include <memory>

class CodecIlbc : public AudioCodec {
public:
  // `ms` is 20 or 30.
  explicit CodecIlbc(int ms);
  int Encode(std::int32_t* samples, const std::int16_t* in, std::int32_t* bytes,
             std::uint8_t* out) override;
  // Decodes whole frames; a payload that is no whole number of frames of either length is
  // refused (-1, nothing consumed). No payload at all gives one concealed frame.
  int Decode(std::int32_t* bytes, const std::uint8_t* in, std::int32_t* samples,
             std::int16_t* out) override;
  int Conceal(std::int32_t* samples, std::int16_t* out) override;
  std::int32_t SamplesForBytes(std::int32_t n) override;
  std::int32_t BytesForSamples(std::int32_t n) override;
  std::int32_t MsForBytes(std::int32_t n) override;

private:
  VkxIlbc::Decoder& DecoderFor(int frameBytes);

  const VkxIlbc::Mode& mode_;
  VkxIlbc::Encoder encoder_;
  VkxIlbc::Decoder decoder_;
  std::unique_ptr<VkxIlbc::Decoder> otherDecoder_; // made when the peer sends the other mode
  VkxIlbc::Decoder* lastDecoder_;
};
