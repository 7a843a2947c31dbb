#include "ilbc_enhancer.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace VkxIlbc {
namespace {

constexpr int kMinLag = 20;
constexpr int kMaxLag = 120;
constexpr int kPeriods = 3;         // earlier pitch periods averaged
constexpr int kSlop = 2;            // search around each period's expected place
constexpr float kMaxChange = 0.05f; // largest change energy, relative to the block's energy
constexpr float kMinVoicing = 0.3f;

float Dot(const float* a, const float* b, int n) {
  float sum = 0.0f;
  for (int k = 0; k < n; ++k) {
    sum += a[k] * b[k];
  }
  return sum;
}

float Correlation(const float* a, const float* b, int n) {
  const float ab = Dot(a, b, n);
  const float aa = Dot(a, a, n);
  const float bb = Dot(b, b, n);
  return aa > 0.0f && bb > 0.0f ? ab / std::sqrt(aa * bb) : 0.0f;
}

} // namespace

void Enhancer::Process(float* residual) {
  const int block = mode_.block;
  float buffer[kHistory + kMaxBlock];
  std::memcpy(buffer, history_, sizeof history_);
  std::memcpy(buffer + kHistory, residual, block * sizeof(float));

  for (int start = 0; start + kBlock <= block; start += kBlock) {
    const float* x = buffer + kHistory + start;
    float bestCorr = 0.0f;
    int lag = 0;
    for (int l = kMinLag; l <= kMaxLag; ++l) {
      const float c = Correlation(x, x - l, kBlock);
      if (c > bestCorr) {
        bestCorr = c;
        lag = l;
      }
    }
    if (bestCorr < kMinVoicing) {
      continue;
    }
    // Average of the earlier periods, each aligned to the block by correlation; the nearer
    // periods weigh more.
    static constexpr float kWeights[kPeriods] = {0.854f, 0.5f, 0.146f};
    float average[kBlock] = {};
    float weightSum = 0.0f;
    int position = kHistory + start;
    for (int k = 0; k < kPeriods; ++k) {
      int best = -1;
      float bestSegment = -2.0f;
      for (int p = position - lag - kSlop; p <= position - lag + kSlop; ++p) {
        if (p < 0) {
          continue;
        }
        const float c = Correlation(x, buffer + p, kBlock);
        if (c > bestSegment) {
          bestSegment = c;
          best = p;
        }
      }
      if (best < 0) {
        break;
      }
      for (int n = 0; n < kBlock; ++n) {
        average[n] += kWeights[k] * buffer[best + n];
      }
      weightSum += kWeights[k];
      position = best;
    }
    if (weightSum <= 0.0f) {
      continue;
    }
    const float xx = Dot(x, x, kBlock);
    float yy = 0.0f;
    for (int n = 0; n < kBlock; ++n) {
      average[n] /= weightSum;
      yy += average[n] * average[n];
    }
    if (xx <= 0.0f || yy <= 0.0f) {
      continue;
    }
    // Same energy as the block, then as close to the average as the bound allows.
    const float gain = std::sqrt(xx / yy);
    float change = 0.0f;
    for (int n = 0; n < kBlock; ++n) {
      average[n] *= gain;
      const float d = average[n] - x[n];
      change += d * d;
    }
    const float mix = change > 0.0f ? std::min(1.0f, std::sqrt(kMaxChange * xx / change)) : 0.0f;
    for (int n = 0; n < kBlock; ++n) {
      residual[start + n] = x[n] + mix * (average[n] - x[n]);
    }
  }
  // The history keeps the unenhanced excitation, so one frame's changes never feed the next.
  std::memmove(history_, history_ + block, (kHistory - block) * sizeof(float));
  std::memcpy(history_ + kHistory - block, buffer + kHistory, block * sizeof(float));
}

} // namespace VkxIlbc
