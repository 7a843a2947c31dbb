#include "ilbc_codebook.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace VkxIlbc {
namespace {

constexpr int kRestrictedPlain = 44; // segments a first coded sub-block's later stages use
constexpr int kStandardPlain = kCodebookMemory - kSubBlock + 1; // 108
constexpr int kStandardHalf = kStandardPlain + kSubBlock / 2;   // 128

const float* GainTable(int stage, int* size) {
  switch (stage) {
  case 0:
    *size = 32;
    return kGainLevels5;
  case 1:
    *size = 16;
    return kGainLevels4;
  default:
    *size = 8;
    return kGainLevels3;
  }
}

// Index of the entry of scale * table[] nearest to value.
int Nearest(const float* table, int size, float scale, float value) {
  int best = 0;
  float bestDist = std::fabs(value - scale * table[0]);
  for (int i = 1; i < size; ++i) {
    const float dist = std::fabs(value - scale * table[i]);
    if (dist < bestDist) {
      bestDist = dist;
      best = i;
    }
  }
  return best;
}

float GainScale(int stage, float previousGain) {
  if (stage == 0) {
    return 1.0f;
  }
  return std::max(std::fabs(previousGain), 0.1f);
}

// y = B(z)/A(z) x for 2*length samples of x (the second half zero), folded back onto length
// samples: a circular convolution with the filter's impulse response.
void CircularAllPass(const float* x, const float* a, int length, float* out) {
  float b[kLpcOrder + 1];
  for (int k = 0; k <= kLpcOrder; ++k) {
    b[k] = a[kLpcOrder - k];
  }
  float y[2 * 80];
  for (int n = 0; n < 2 * length; ++n) {
    float acc = 0.0f;
    for (int k = 0; k <= kLpcOrder && k <= n; ++k) {
      if (n - k < length) {
        acc += b[k] * x[n - k];
      }
    }
    for (int k = 1; k <= kLpcOrder && k <= n; ++k) {
      acc -= a[k] * y[n - k];
    }
    y[n] = acc;
  }
  for (int n = 0; n < length; ++n) {
    out[n] = y[n] + y[n + length];
  }
}

} // namespace

Codebook::Codebook(const float* memory, int memoryLength, int length)
    : memoryLength_(std::clamp(memoryLength, length, kCodebookMemory)), length_(length) {
  std::memcpy(memory_, memory, memoryLength_ * sizeof(float));
  // Smoothed copy: an 8-tap interpolating filter, zero outside the memory.
  for (int m = 0; m < memoryLength_; ++m) {
    float acc = 0.0f;
    for (int t = -3; t <= 4; ++t) {
      const int idx = m + t;
      if (idx >= 0 && idx < memoryLength_) {
        acc += memory_[idx] * kCodebookFilter[4 - t];
      }
    }
    smoothed_[m] = acc;
  }
  plain_ = memoryLength_ - length_ + 1;
  half_ = plain_ + (length_ == kSubBlock ? kSubBlock / 2 : 0);
}

void Codebook::Segment(const float* source, int index, float* out) const {
  const int end = memoryLength_;
  if (index < plain_) {
    std::memcpy(out, source + end - length_ - index, length_ * sizeof(float));
    return;
  }
  // A lag shorter than the target: repeat it, blending the last five samples of the first
  // period into the start of the repetition.
  const int lag = index - plain_ + kSubBlock / 2;
  const int blendStart = lag - 5;
  for (int j = 0; j < length_; ++j) {
    if (j < blendStart) {
      out[j] = source[end - lag + j];
    } else if (j < lag) {
      const float alpha = 0.2f * static_cast<float>(j - blendStart);
      out[j] = (1.0f - alpha) * source[end - lag + j] + alpha * source[end - 2 * lag + j];
    } else {
      out[j] = source[end - 2 * lag + j];
    }
  }
}

void Codebook::Vector(int index, float* out) const {
  if (index < half_) {
    Segment(memory_, index, out);
  } else {
    Segment(smoothed_, index - half_, out);
  }
}

bool Codebook::Construct(const int* index, const int* gainIndex, float* out) const {
  std::fill(out, out + length_, 0.0f);
  float gain = 1.0f;
  float vec[kSubBlock];
  for (int stage = 0; stage < kStages; ++stage) {
    if (index[stage] < 0 || index[stage] >= size()) {
      return false;
    }
    gain = GainValue(stage, gainIndex[stage], gain);
    Vector(index[stage], vec);
    for (int n = 0; n < length_; ++n) {
      out[n] += gain * vec[n];
    }
  }
  return true;
}

bool Codebook::InRestrictedRange(int index) const {
  if (length_ != kSubBlock || memoryLength_ != kCodebookMemory) {
    return true;
  }
  const int within = index % kStandardHalf;
  return within < kRestrictedPlain || within >= kStandardPlain;
}

int Codebook::ShrinkIndex(int index) {
  if (index >= kStandardPlain && index < kStandardHalf + kRestrictedPlain) {
    return index - (kStandardHalf - kRestrictedPlain - kSubBlock / 2); // 108..171 -> 44..107
  }
  if (index >= kStandardHalf + kStandardPlain) {
    return index - kStandardHalf; // 236..255 -> 108..127
  }
  return index;
}

int Codebook::ExpandIndex(int sent) {
  if (sent >= kRestrictedPlain && sent < kStandardPlain) {
    return sent + (kStandardHalf - kRestrictedPlain - kSubBlock / 2);
  }
  if (sent >= kStandardPlain && sent < kStandardHalf) {
    return sent + kStandardHalf;
  }
  return sent;
}

float GainValue(int stage, int index, float previousGain) {
  int size = 0;
  const float* table = GainTable(stage, &size);
  return GainScale(stage, previousGain) * table[std::clamp(index, 0, size - 1)];
}

int GainIndex(int stage, float gain, float previousGain) {
  int size = 0;
  const float* table = GainTable(stage, &size);
  return Nearest(table, size, GainScale(stage, previousGain), gain);
}

void ConstructState(int scaleIndex, const int* levels, const float* a, int length, float* out) {
  const float amplitude = std::pow(10.0f, kStateScaleLog[std::clamp(scaleIndex, 0, 63)]) / 4.5f;
  // Time-reversed filtering undoes the encoder's forward all-pass filtering.
  float reversed[80] = {};
  for (int k = 0; k < length; ++k) {
    reversed[k] = amplitude * kStateLevels[levels[length - 1 - k] & 7];
  }
  float filtered[80];
  CircularAllPass(reversed, a, length, filtered);
  for (int k = 0; k < length; ++k) {
    out[k] = filtered[length - 1 - k];
  }
}

void QuantiseState(const float* residual, const float* a, int length, int* scaleIndex,
                   int* levels) {
  float shaped[80];
  CircularAllPass(residual, a, length, shaped);
  float peak = 0.0f;
  for (int k = 0; k < length; ++k) {
    peak = std::max(peak, std::fabs(shaped[k]));
  }
  const float logPeak = std::log10(std::max(peak, 1.0f));
  *scaleIndex = Nearest(kStateScaleLog, 64, 1.0f, logPeak);
  const float scale = 4.5f / std::pow(10.0f, kStateScaleLog[*scaleIndex]);
  for (int k = 0; k < length; ++k) {
    levels[k] = Nearest(kStateLevels, 8, 1.0f, shaped[k] * scale);
  }
}

} // namespace VkxIlbc
