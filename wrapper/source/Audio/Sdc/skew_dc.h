// Clock-skew state of a producer/consumer pair of audio threads: a time-stretcher that
// lengthens a short block by repeating one pitch-like segment instead of padding with silence.
// Samples the stretch produced beyond the block wait in a small ring for the next block.
#pragma once

#include "vkx_ring_buffer.h"

#include <cstdint>
#include <memory>

class SkewDC {
public:
  static constexpr std::int32_t kRingBytes = 4096;

  // Allocates the ring with both positions at 0; null when it cannot be allocated.
  RingCore* Init();
  RingCore& ring() { return ring_; }

private:
  std::unique_ptr<std::uint8_t[]> storage_;
  RingCore ring_;
};

// Mean absolute difference of the 16 samples at `candidate` and at `base`.
double SegmentDistance(const std::int16_t* samples, int base, int candidate);

// Stretches a block of `count` samples by at least `minInsert` samples when a matching
// segment exists: the first `count` samples of the stretched signal replace the block, the
// surplus goes to the skew ring. Returns the samples inserted, 0 when nothing was done.
int SkewAdjust(SkewDC& state, std::int16_t* block, int count, int minInsert);
