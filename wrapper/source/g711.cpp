#include "g711.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace VkxMedia {

namespace {
constexpr int kUlawExponentBase[8] = {0, 132, 396, 924, 1980, 4092, 8316, 16764};
constexpr int kUlawClip = 32635;
constexpr int kUlawBias = 132;
constexpr int kAlawSegmentEnd[8] = {0x1F, 0x3F, 0x7F, 0xFF, 0x1FF, 0x3FF, 0x7FF, 0xFFF};

std::int16_t Saturate(float value) {
  if (value > 32767.0f) {
    return 32767;
  }
  if (value < -32768.0f) {
    return -32768;
  }
  return static_cast<std::int16_t>(value);
}
} // namespace

UlawTables::UlawTables() {
  for (int c = 0; c < 256; ++c) {
    decode_[c] = DecodeCode(static_cast<std::uint8_t>(c));
  }
  for (int i = 0; i < 16384; ++i) {
    encode_[i] = EncodeSample(static_cast<std::int16_t>(static_cast<std::uint16_t>((i << 2) | 1)));
  }
}

std::int16_t UlawTables::DecodeCode(std::uint8_t code) {
  const int x = static_cast<std::uint8_t>(~code);
  const int exponent = (x >> 4) & 7;
  const int mantissa = x & 15;
  const int magnitude = kUlawExponentBase[exponent] + (mantissa << (exponent + 3));
  return static_cast<std::int16_t>((code & 0x80) ? magnitude : -magnitude);
}

std::uint8_t UlawTables::EncodeSample(std::int16_t sample) {
  const int sign = (static_cast<std::uint16_t>(sample) >> 15) & 1;
  int magnitude = std::min(std::abs(static_cast<int>(sample)), kUlawClip) + kUlawBias;
  int exponent = 0;
  for (int bit = 14; bit >= 7; --bit) {
    if (magnitude & (1 << bit)) {
      exponent = bit - 7;
      break;
    }
  }
  const int mantissa = (magnitude >> (exponent + 3)) & 15;
  auto code = static_cast<std::uint8_t>(~((sign << 7) | (exponent << 4) | mantissa));
  return code == 0 ? 0x02 : code;
}

namespace {
constexpr std::uint8_t AlawEncodeSample(int value) { // value: the 13-bit linear sample
  int mask = 0xD5;
  if (value < 0) {
    mask = 0x55;
    value = -value - 1;
  }
  int segment = 0;
  while (segment < 8 && value > kAlawSegmentEnd[segment]) {
    ++segment;
  }
  if (segment >= 8) {
    return static_cast<std::uint8_t>(0x7F ^ mask);
  }
  int code = segment << 4;
  code |= segment < 2 ? (value >> 1) & 15 : (value >> segment) & 15;
  return static_cast<std::uint8_t>(code ^ mask);
}

constexpr std::int16_t AlawDecodeCode(std::uint8_t code) {
  const int a = code ^ 0x55;
  int t = (a & 15) << 4;
  const int segment = (a & 0x70) >> 4;
  if (segment == 0) {
    t += 8;
  } else {
    t += 0x108;
    if (segment > 1) {
      t <<= segment - 1;
    }
  }
  return static_cast<std::int16_t>((a & 0x80) ? t : -t);
}

constexpr std::array<std::uint8_t, 8192> MakeAlawCodes() {
  std::array<std::uint8_t, 8192> codes{};
  for (int i = 0; i < 8192; ++i) {
    // Index i holds the top 13 bits of the sample, read back as a signed 13-bit value.
    codes[i] = AlawEncodeSample(i < 4096 ? i : i - 8192);
  }
  return codes;
}

constexpr std::array<std::int16_t, 256> MakeAlawValues() {
  std::array<std::int16_t, 256> values{};
  for (int c = 0; c < 256; ++c) {
    values[c] = AlawDecodeCode(static_cast<std::uint8_t>(c));
  }
  return values;
}
} // namespace

constinit const std::array<std::uint8_t, 8192> AlawTables::kCodes = MakeAlawCodes();
constinit const std::array<std::int16_t, 256> AlawTables::kValues = MakeAlawValues();

// ---------------------------------------------------------------------------------------------

LossConcealer::LossConcealer()
    : pitchBufferEnd_(pitchBuffer_ + kHistoryLen), pitchBufferStart_(pitchBuffer_) {}

void LossConcealer::AddGood(std::int16_t* frame) {
  if (erasedCount_ > 0) {
    std::int16_t overlap[kFrame];
    const int length =
        std::min(overlapLength_ + (erasedCount_ - 1) * kErasedOverlapIncrement, kFrame);
    SyntheticSpeech(overlap, length);
    OverlapAddAtEnd(frame, overlap, length);
    erasedCount_ = 0;
  }
  SaveSpeech(frame);
}

void LossConcealer::ConcealFrame(std::int16_t* out) {
  if (erasedCount_ == 0) {
    for (int i = 0; i < kHistoryLen; ++i) {
      pitchBuffer_[i] = history_[i];
    }
    pitch_ = FindPitch();
    overlapLength_ = pitch_ >> 2;
    std::copy(pitchBufferEnd_ - overlapLength_, pitchBufferEnd_, lastQuarter_);
    pitchOffset_ = 0;
    pitchBufferLength_ = pitch_;
    pitchBufferStart_ = pitchBufferEnd_ - pitchBufferLength_;
    OverlapAdd(lastQuarter_, pitchBufferStart_ - overlapLength_, pitchBufferEnd_ - overlapLength_,
               overlapLength_);
    // The history's last quarter period now ends in the seam of the pitch buffer.
    for (int i = 0; i < overlapLength_; ++i) {
      history_[kHistoryLen - overlapLength_ + i] = Saturate(pitchBufferEnd_[-overlapLength_ + i]);
    }
    SyntheticSpeech(out, kFrame);
  } else if (erasedCount_ == 1 || erasedCount_ == 2) {
    std::int16_t tail[kOverlapMax];
    const int savedOffset = pitchOffset_;
    SyntheticSpeech(tail, overlapLength_);
    pitchOffset_ = savedOffset;
    while (pitchOffset_ > pitch_) {
      pitchOffset_ -= pitch_;
    }
    pitchBufferLength_ += pitch_;
    pitchBufferStart_ = pitchBufferEnd_ - pitchBufferLength_;
    OverlapAdd(lastQuarter_, pitchBufferStart_ - overlapLength_, pitchBufferEnd_ - overlapLength_,
               overlapLength_);
    SyntheticSpeech(out, kFrame);
    OverlapAdd(tail, out, out, overlapLength_);
    ScaleSpeech(out);
  } else if (erasedCount_ > 5) {
    std::fill(out, out + kFrame, 0);
  } else {
    SyntheticSpeech(out, kFrame);
    ScaleSpeech(out);
  }
  ++erasedCount_;
  SaveSpeech(out);
}

void LossConcealer::ScaleSpeech(std::int16_t* out) const {
  float gain = 1.0f - static_cast<float>(erasedCount_ - 1) * kAttenuationPerFrame;
  for (int i = 0; i < kFrame; ++i) {
    out[i] = static_cast<std::int16_t>(static_cast<float>(out[i]) * std::max(gain, 0.0f));
    gain -= kAttenuationPerSample;
  }
}

void LossConcealer::SyntheticSpeech(std::int16_t* out, int count) {
  while (count > 0) {
    const int chunk = std::min(pitchBufferLength_ - pitchOffset_, count);
    for (int i = 0; i < chunk; ++i) {
      out[i] = Saturate(pitchBufferStart_[pitchOffset_ + i]);
    }
    pitchOffset_ += chunk;
    if (pitchOffset_ == pitchBufferLength_) {
      pitchOffset_ = 0;
    }
    out += chunk;
    count -= chunk;
  }
}

void LossConcealer::SaveSpeech(std::int16_t* frame) {
  std::copy(history_ + kFrame, history_ + kHistoryLen, history_);
  std::copy(frame, frame + kFrame, history_ + kHistoryLen - kFrame);
  const std::int16_t* delayed = history_ + kHistoryLen - kFrame - kOverlapMax;
  std::copy(delayed, delayed + kFrame, frame);
}

void LossConcealer::OverlapAdd(const float* l, const float* r, float* out, int count) {
  if (count <= 0) {
    return;
  }
  const float step = 1.0f / static_cast<float>(count);
  float lw = 1.0f - step;
  float rw = step;
  for (int i = 0; i < count; ++i) {
    out[i] = lw * l[i] + rw * r[i];
    lw -= step;
    rw += step;
  }
}

void LossConcealer::OverlapAdd(const std::int16_t* l, const std::int16_t* r, std::int16_t* out,
                               int count) {
  if (count <= 0) {
    return;
  }
  const float step = 1.0f / static_cast<float>(count);
  float lw = 1.0f - step;
  float rw = step;
  for (int i = 0; i < count; ++i) {
    out[i] = Saturate(lw * static_cast<float>(l[i]) + rw * static_cast<float>(r[i]));
    lw -= step;
    rw += step;
  }
}

void LossConcealer::OverlapAddAtEnd(std::int16_t* s, const std::int16_t* f, int count) const {
  if (count <= 0) {
    return;
  }
  const float gain =
      std::max(0.0f, 1.0f - static_cast<float>(erasedCount_ - 1) * kAttenuationPerFrame);
  const float step = 1.0f / static_cast<float>(count);
  float lw = (1.0f - step) * gain;
  float rw = step;
  for (int i = 0; i < count; ++i) {
    s[i] = Saturate(lw * static_cast<float>(f[i]) + rw * static_cast<float>(s[i]));
    lw -= step * gain;
    rw += step;
  }
}

int LossConcealer::FindPitch() const {
  const float* l = pitchBufferEnd_ - kCorrLen;
  const float* r = pitchBufferEnd_ - kCorrBufLen;
  // Coarse search on every second lag and sample; later lags win ties.
  const float* rp = r;
  float energy = 0.0f;
  float corr = 0.0f;
  for (int i = 0; i < kCorrLen; i += kDecimation) {
    energy += rp[i] * rp[i];
    corr += rp[i] * l[i];
  }
  float best = corr / std::sqrt(std::max(energy, kCorrMinPower));
  int bestMatch = 0;
  for (int j = kDecimation; j <= kPitchDiff; j += kDecimation) {
    energy -= rp[0] * rp[0];
    energy += rp[kCorrLen] * rp[kCorrLen];
    rp += kDecimation;
    corr = 0.0f;
    for (int i = 0; i < kCorrLen; i += kDecimation) {
      corr += rp[i] * l[i];
    }
    corr /= std::sqrt(std::max(energy, kCorrMinPower));
    if (corr >= best) {
      best = corr;
      bestMatch = j;
    }
  }
  // Fine search around the coarse match; earlier lags win ties.
  int j = std::max(bestMatch - (kDecimation - 1), 0);
  const int k = std::min(bestMatch + (kDecimation - 1), kPitchDiff);
  rp = r + j;
  energy = 0.0f;
  corr = 0.0f;
  for (int i = 0; i < kCorrLen; ++i) {
    energy += rp[i] * rp[i];
    corr += rp[i] * l[i];
  }
  best = corr / std::sqrt(std::max(energy, kCorrMinPower));
  bestMatch = j;
  for (++j; j <= k; ++j) {
    energy -= rp[0] * rp[0];
    energy += rp[kCorrLen] * rp[kCorrLen];
    ++rp;
    corr = 0.0f;
    for (int i = 0; i < kCorrLen; ++i) {
      corr += rp[i] * l[i];
    }
    corr /= std::sqrt(std::max(energy, kCorrMinPower));
    if (corr > best) {
      best = corr;
      bestMatch = j;
    }
  }
  return kPitchMax - bestMatch;
}

} // namespace VkxMedia
