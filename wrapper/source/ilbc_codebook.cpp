#include "ilbc_codebook.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace VkxIlbc {
namespace {

constexpr int kRestrictedPlain = 44; // segments a first coded sub-block's later stages use
constexpr int kStandardPlain = kCodebookMemory - kSubBlock + 1; // 108
constexpr int kStandardHalf = kStandardPlain + kSubBlock / 2;   // 128
static_assert(kStandardHalf == kStandardBookHalf);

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
// samples: a circular convolution with the filter's impulse response. With `inOrder` the terms are
// added one after the other (the encoder's choices depend on that rounding); otherwise only the
// newest output waits for the one before it, the older terms summed beside it.
void CircularAllPass(const float* x, const float* a, int length, float* out, bool inOrder) {
  float b[kLpcOrder + 1];
  for (int k = 0; k <= kLpcOrder; ++k) {
    b[k] = a[kLpcOrder - k];
  }
  // Zeros before the input and after it, and before the output, so the filter needs no tests.
  float input[kLpcOrder + 2 * 80] = {};
  float output[kLpcOrder + 2 * 80] = {};
  std::memcpy(input + kLpcOrder, x, length * sizeof(float));
  const float* xin = input + kLpcOrder;
  float* y = output + kLpcOrder;
  for (int n = 0; n < 2 * length; ++n) {
    float acc = 0.0f;
    for (int k = 0; k <= kLpcOrder; ++k) {
      acc += b[k] * xin[n - k];
    }
    if (inOrder) {
      for (int k = 1; k <= kLpcOrder; ++k) {
        acc -= a[k] * y[n - k];
      }
    } else {
      static_assert(kLpcOrder == 10, "the filter's terms are written out for order 10");
      const float older =
          (a[2] * y[n - 2] + a[3] * y[n - 3]) + (a[4] * y[n - 4] + a[5] * y[n - 5]) +
          ((a[6] * y[n - 6] + a[7] * y[n - 7]) + (a[8] * y[n - 8] + a[9] * y[n - 9])) +
          a[10] * y[n - 10];
      acc = (acc - older) - a[1] * y[n - 1];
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
  // The three stretches one after the other (the lag is at least 20, so each is whole).
  const int lag = index - plain_ + kSubBlock / 2;
  const int blendStart = std::min(lag - 5, length_);
  const int blendEnd = std::min(lag, length_);
  std::memcpy(out, source + end - lag, std::max(blendStart, 0) * sizeof(float));
  for (int j = std::max(blendStart, 0); j < blendEnd; ++j) {
    const float alpha = 0.2f * static_cast<float>(j - (lag - 5));
    out[j] = (1.0f - alpha) * source[end - lag + j] + alpha * source[end - 2 * lag + j];
  }
  if (blendEnd < length_) {
    std::memcpy(out + blendEnd, source + end - 2 * lag + blendEnd,
                (length_ - blendEnd) * sizeof(float));
  }
}

// The smoothed copy: an 8-tap interpolating filter, zero outside the memory. Made when a
// vector of the second half is first asked for (a decoded target mostly needs none).
void Codebook::Smooth() const {
  float padded[3 + kCodebookMemory + 4 + 3] = {};
  std::memcpy(padded + 3, memory_, memoryLength_ * sizeof(float));
  int m = 0;
#if defined(__SSE2__)
  // Four outputs at a time, each summing its taps in the same order as alone.
  for (; m + 4 <= memoryLength_; m += 4) {
    __m128 acc = _mm_setzero_ps();
    for (int t = -3; t <= 4; ++t) {
      acc = _mm_add_ps(
          acc, _mm_mul_ps(_mm_loadu_ps(padded + 3 + m + t), _mm_set1_ps(kCodebookFilter[4 - t])));
    }
    _mm_storeu_ps(smoothed_ + m, acc);
  }
#endif
  for (; m < memoryLength_; ++m) {
    float acc = 0.0f;
    for (int t = -3; t <= 4; ++t) {
      acc += padded[3 + m + t] * kCodebookFilter[4 - t];
    }
    smoothed_[m] = acc;
  }
  smoothedReady_ = true;
}

void Codebook::Vector(int index, float* out) const {
  if (index < half_) {
    Segment(memory_, index, out);
  } else {
    if (!smoothedReady_) {
      Smooth();
    }
    Segment(smoothed_, index - half_, out);
  }
}

void Codebook::Reversed(int part, float* out) const {
  if (part == 1 && !smoothedReady_) {
    Smooth();
  }
  const float* source = part == 0 ? memory_ : smoothed_;
  int j = 0;
#if defined(__SSE2__)
  for (; j + 4 <= memoryLength_; j += 4) {
    const __m128 v = _mm_loadu_ps(source + memoryLength_ - 4 - j);
    _mm_storeu_ps(out + j, _mm_shuffle_ps(v, v, _MM_SHUFFLE(0, 1, 2, 3)));
  }
#endif
  for (; j < memoryLength_; ++j) {
    out[j] = source[memoryLength_ - 1 - j];
  }
}

void Codebook::RepeatedRows(const float* reversed, float* rows, int stride) const {
  // Read backwards, the first period of lag L at sample n is reversed[L - 1 - n + ...]: for the
  // lags side by side a run of `reversed`; the second period, reversed[2 L - 1 - n], steps two
  // samples per lag: a run of every other sample, taken from the even or the odd positions.
  constexpr int kShortestLag = kSubBlock / 2;
  float even[kCodebookMemory / 2 + 1], odd[kCodebookMemory / 2 + 1];
  for (int k = 0; 2 * k < memoryLength_; ++k) {
    even[k] = reversed[2 * k];
    odd[k] = 2 * k + 1 < memoryLength_ ? reversed[2 * k + 1] : 0.0f;
  }
  const int repeated = half_ - plain_;
  // At sample n the lags above n + 5 still read their first period, the five lags from n + 1
  // up blend the two (as Segment does), and the lags up to n read their second period.
  for (int n = 0; n < length_; ++n) {
    float* row = rows + n * stride;
    const int firstBlend = std::clamp(n + 1 - kShortestLag, 0, repeated); // lag n + 1
    const int firstPlain = std::clamp(n + 6 - kShortestLag, 0, repeated); // lag n + 6
    const int second = 2 * kShortestLag - 1 - n; // reversed index of lag 20's second period
    const float* secondRun = second % 2 == 0 ? even + second / 2 : odd + (second - 1) / 2;
    std::memcpy(row, secondRun, firstBlend * sizeof(float));
    for (int j = firstBlend; j < firstPlain; ++j) {
      const int lag = j + kShortestLag;
      const float alpha = 0.2f * static_cast<float>(n - (lag - 5));
      row[j] = (1.0f - alpha) * reversed[lag - 1 - n] + alpha * reversed[2 * lag - 1 - n];
    }
    std::memcpy(row + firstPlain, reversed + kShortestLag - 1 - n + firstPlain,
                (repeated - firstPlain) * sizeof(float));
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

GainLevels::GainLevels(int stage, float previousGain) {
  const float* table = GainTable(stage, &size_);
  const float scale = GainScale(stage, previousGain);
  for (int i = 0; i < size_; ++i) {
    scaled_[i] = scale * table[i];
  }
}

int GainLevels::Nearest(float gain) const {
  // The first level at or above the gain, then the nearer of it and the one below.
  int lo = 0, hi = size_;
  while (lo < hi) {
    const int mid = (lo + hi) / 2;
    if (scaled_[mid] < gain) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  if (lo == 0) {
    return 0;
  }
  if (lo == size_) {
    return size_ - 1;
  }
  return std::fabs(gain - scaled_[lo - 1]) <= std::fabs(gain - scaled_[lo]) ? lo - 1 : lo;
}

void ConstructState(int scaleIndex, const int* levels, const float* a, int length, float* out,
                    bool inOrder) {
  const float amplitude = std::pow(10.0f, kStateScaleLog[std::clamp(scaleIndex, 0, 63)]) / 4.5f;
  // Time-reversed filtering undoes the encoder's forward all-pass filtering.
  float reversed[80] = {};
  for (int k = 0; k < length; ++k) {
    reversed[k] = amplitude * kStateLevels[levels[length - 1 - k] & 7];
  }
  float filtered[80];
  CircularAllPass(reversed, a, length, filtered, inOrder);
  for (int k = 0; k < length; ++k) {
    out[k] = filtered[length - 1 - k];
  }
}

void QuantiseState(const float* residual, const float* a, int length, int* scaleIndex,
                   int* levels) {
  float shaped[80];
  CircularAllPass(residual, a, length, shaped, true);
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
