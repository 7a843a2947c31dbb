// G.711 mu-law and A-law sample conversions, and the packet loss concealment of G.711
// Appendix I that every codec without concealment of its own uses.
#pragma once

#include <array>
#include <cstdint>

namespace VkxMedia {

// mu-law lookup tables: 256 decoded values and 16384 codes indexed by (uint16 sample) >> 2.
class UlawTables {
public:
  UlawTables();
  std::uint8_t Encode(std::int16_t sample) const {
    return encode_[static_cast<std::uint16_t>(sample) >> 2];
  }
  std::int16_t Decode(std::uint8_t code) const { return decode_[code]; }

  // The conversions behind the tables, for one value.
  static std::uint8_t EncodeSample(std::int16_t sample);
  static std::int16_t DecodeCode(std::uint8_t code);

private:
  std::array<std::int16_t, 256> decode_;
  std::array<std::uint8_t, 16384> encode_;
};

// A-law lookup tables, built at compile time: one code per 13-bit input value (the encoder
// looks only at the top 13 bits of a sample) and the 256 decoded values. Plain loads, no
// per-call branches or first-use guard, so a 20 ms frame converts in a few hundred cycles.
struct AlawTables {
  static const std::array<std::uint8_t, 8192> kCodes;
  static const std::array<std::int16_t, 256> kValues;
};

inline std::uint8_t AlawEncode(std::int16_t sample) {
  return AlawTables::kCodes[static_cast<std::uint16_t>(sample) >> 3];
}
inline std::int16_t AlawDecode(std::uint8_t code) {
  return AlawTables::kValues[code];
}

// Loss concealment on 80-sample (10 ms) frames. Good frames pass through delayed by 30
// samples; lost frames are synthesised from the pitch of the recent history.
class LossConcealer {
public:
  static constexpr int kFrame = 80;

  LossConcealer();
  // Takes one good frame into the history and hands back, in place, the delayed output
  // (cross-faded with synthetic audio right after a loss).
  void AddGood(std::int16_t* frame);
  // Writes one synthetic frame for a lost one.
  void ConcealFrame(std::int16_t* out);

private:
  static constexpr int kPitchMin = 40;
  static constexpr int kPitchMax = 120;
  static constexpr int kPitchDiff = kPitchMax - kPitchMin;
  static constexpr int kOverlapMax = kPitchMax >> 2;
  static constexpr int kHistoryLen = kPitchMax * 3 + kOverlapMax;
  static constexpr int kDecimation = 2;
  static constexpr int kCorrLen = 160;
  static constexpr int kCorrBufLen = kCorrLen + kPitchMax;
  static constexpr float kCorrMinPower = 250.0f;
  static constexpr int kErasedOverlapIncrement = 32;
  static constexpr float kAttenuationPerFrame = 0.2f;
  static constexpr float kAttenuationPerSample = 0.0025f;

  int FindPitch() const;
  void SyntheticSpeech(std::int16_t* out, int count);
  void SaveSpeech(std::int16_t* frame);
  void ScaleSpeech(std::int16_t* out) const;
  static void OverlapAdd(const float* l, const float* r, float* out, int count);
  static void OverlapAdd(const std::int16_t* l, const std::int16_t* r, std::int16_t* out,
                         int count);
  void OverlapAddAtEnd(std::int16_t* s, const std::int16_t* f, int count) const;

  std::int32_t erasedCount_ = 0;
  std::int32_t overlapLength_ = 0;
  std::int32_t pitchOffset_ = 0;
  std::int32_t pitch_ = 0;
  std::int32_t pitchBufferLength_ = 0;
  float* pitchBufferEnd_;
  float* pitchBufferStart_;
  float pitchBuffer_[kHistoryLen] = {};
  float lastQuarter_[kOverlapMax] = {};
  std::int16_t history_[kHistoryLen] = {};
};

} // namespace VkxMedia
