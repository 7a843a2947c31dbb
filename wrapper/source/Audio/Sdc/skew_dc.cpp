/*
 * Lengthens an audio block by repeating a stretch of it that joins smoothly. SkewDC::Init gives
 * the ring its storage and comes before the first SkewAdjust. SkewAdjust compares the block's last
 * 16 samples with earlier positions through SegmentDistance, repeats the samples from the best
 * match up to that last segment, and passes what no longer fits to the ring.
 */
#include "Audio/Sdc/skew_dc.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <new>
#include <vector>

namespace {
constexpr int kSegment = 16;
constexpr double kNoMatchDistance = 1600.0;
constexpr int kNormalisePeakLimit = 24574;
} // namespace

RingCore* SkewDC::Init() {
  storage_.reset(new (std::nothrow) std::uint8_t[kRingBytes]);
  if (!storage_) {
    return nullptr;
  }
  ring_.Init(storage_.get(), kRingBytes);
  return &ring_;
}

double SegmentDistance(const std::int16_t* samples, int base, int candidate) {
  int sum = 0;
  for (int t = 0; t < kSegment; ++t) {
    sum += std::abs(samples[candidate + t] - samples[base + t]);
  }
  return static_cast<double>(sum) / kSegment;
}

int SkewAdjust(SkewDC& state, std::int16_t* block, int count, int minInsert) {
  // With count 160 and minInsert 40 the candidates run from 0 to 104 and base is 144, so a match
  // inserts between 40 and 144 samples.
  const int lastCandidate = count - minInsert - kSegment;
  // Without room for a candidate before the block's last segment nothing can be repeated.
  if (count <= minInsert + kSegment || lastCandidate < 0) {
    return 0;
  }
  // Match on a peak-normalised copy so quiet passages are judged like loud ones.
  int peak = 0;
  for (int t = 0; t < count; ++t) {
    peak = std::max(peak, std::abs(static_cast<int>(block[t])));
  }
  std::vector<std::int16_t> search(block, block + count);
  // A silent block is left out because its peak of 0 would divide by zero. No sample exceeds the
  // peak, so the scaled value stays within 16 bits, and the product fits an int.
  if (peak >= 1 && peak <= kNormalisePeakLimit) {
    for (auto& v : search) {
      v = static_cast<std::int16_t>(v * 32767 / peak);
    }
  }
  const int base = count - kSegment;
  double best = std::numeric_limits<double>::max();
  int bestCandidate = -1;
  for (int j = 0; j <= lastCandidate; ++j) {
    const double distance = SegmentDistance(search.data(), base, j);
    // The strict comparison keeps the earliest of equally good matches, which is the longest
    // insertion.
    if (distance < best) {
      best = distance;
      bestCandidate = j;
    }
  }
  if (bestCandidate < 0 || best >= kNoMatchDistance) {
    return 0;
  }
  // With count 160 and a match at 64, 80 samples are inserted: 0 to 143, then 64 to 143 again,
  // then 144 to 159. The seam is smooth because the samples at 64 resemble those that followed
  // 143. The first 160 return to the block and 80 go to the ring. The unscaled block is used here,
  // so loudness is unchanged.
  const int inserted = base - bestCandidate;
  std::vector<std::int16_t> stretched;
  stretched.reserve(static_cast<std::size_t>(count + inserted));
  stretched.insert(stretched.end(), block, block + base);
  stretched.insert(stretched.end(), block + bestCandidate, block + base);
  stretched.insert(stretched.end(), block + base, block + count);
  std::copy(stretched.begin(), stretched.begin() + count, block);
  state.ring().Write(stretched.data() + count,
                     static_cast<std::int32_t>(inserted * sizeof(std::int16_t)));
  return inserted;
}
