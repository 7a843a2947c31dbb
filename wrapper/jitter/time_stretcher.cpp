/*
 * Shortens or lengthens the end of a 16-bit sample buffer by one repetition period. Accelerate and
 * Expand both ask Period for a length p; it takes the best match from BestPeriod and turns it into
 * 0 when the audio is neither periodic nor quiet. On 0 the buffer and its length stay untouched.
 * Otherwise the blend works in place on the last 2p samples, and *length is adjusted last.
 */
#include "time_stretcher.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace vkxjb {
namespace {

constexpr double kMinScore = 0.3;              // periodic enough to stretch
// Compared with a mean square, so the limit corresponds to an RMS of 100.
constexpr double kQuietEnergy = 100.0 * 100.0; // quiet enough to stretch anyway

} // namespace

int TimeStretcher::BestPeriod(const std::int16_t* x, int maxPeriod, double* score,
                              double* energy) const {
  const int minPeriod = fs_ / 400; // 2.5 ms
  int best = 0;
  *score = -1;
  *energy = 0;
  for (int p = minPeriod; p <= maxPeriod; ++p) {
    // Starting the energies at 1 avoids a division by zero: digital silence scores 0, which beats
    // the initial -1, so the shortest period wins there.
    double c = 0, e1 = 1, e2 = 1;
    for (int i = 0; i < p; ++i) {
      c += static_cast<double>(x[i]) * x[i + p];
      e1 += static_cast<double>(x[i]) * x[i];
      e2 += static_cast<double>(x[i + p]) * x[i + p];
    }
    const double s = c / std::sqrt(e1 * e2);
    if (s > *score) {
      *score = s;
      best = p;
      *energy = (e1 + e2) / (2.0 * p);
    }
  }
  return best;
}

int TimeStretcher::Period(const std::int16_t* buffer, int length, bool force) const {
  // Two periods must fit in the buffer. At 8000 Hz the range is 20 to 120 samples, so fewer than
  // 40 buffered samples give 0.
  const int maxPeriod = std::min(fs_ * 15 / 1000, length / 2);
  if (maxPeriod < fs_ / 400) {
    return 0;
  }
  double score = 0, energy = 0;
  const int p = BestPeriod(buffer + length - 2 * maxPeriod, maxPeriod, &score, &energy);
  if (p == 0 || (!force && energy >= kQuietEnergy && score < kMinScore)) {
    return 0;
  }
  return p;
}

int TimeStretcher::Accelerate(std::int16_t* buffer, int* length, bool force) const {
  const int p = Period(buffer, *length, force);
  if (p == 0) {
    return 0;
  }
  std::int16_t* x = buffer + *length - 2 * p;
  for (int i = 0; i < p; ++i) {
    const float w = static_cast<float>(i + 1) / static_cast<float>(p + 1);
    // The weight rises from 1/(p+1) to p/(p+1), fading the first period into the second, which the
    // shorter length then cuts off.
    x[i] = static_cast<std::int16_t>(std::lround(x[i] * (1 - w) + x[i + p] * w));
  }
  *length -= p;
  return p;
}

int TimeStretcher::Expand(std::int16_t* buffer, int* length, int capacity) const {
  const int p = Period(buffer, *length, false);
  if (p == 0 || *length + p > capacity || p > kMaxPeriodAt48k) {
    return 0;
  }
  std::int16_t* x = buffer + *length - 2 * p;
  // x[0..p) stays, then a blend from x[p..2p) back into x[0..p), then x[p..2p) again.
  std::int16_t tail[kMaxPeriodAt48k];
  // The blend overwrites x[p..2p), yet that period is needed again afterwards, hence the copy.
  std::memcpy(tail, x + p, sizeof(std::int16_t) * p);
  for (int i = 0; i < p; ++i) {
    const float w = static_cast<float>(i + 1) / static_cast<float>(p + 1);
    x[p + i] = static_cast<std::int16_t>(std::lround(tail[i] * (1 - w) + x[i] * w));
  }
  std::memcpy(x + 2 * p, tail, sizeof(std::int16_t) * p);
  *length += p;
  return p;
}

} // namespace vkxjb
