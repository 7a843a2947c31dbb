// What the jitter-buffer kit needs of a packet-loss concealer. The kit carries its own
// (PitchRepeatConcealer) and can be pointed at another implementation.
#pragma once

#include <cstdint>

namespace vkxjb {

class LossConcealer {
public:
  virtual ~LossConcealer() = default;
  virtual void Reset(int sampleRate) = 0;
  // A good frame about to be played. After an erasure the concealer blends its synthetic
  // continuation into the start of `pcm` (in place) so the join is smooth.
  virtual void AddGood(std::int16_t* pcm, int samples) = 0;
  // Synthesises `samples` of audio for a missing stretch, continuing the previous call.
  virtual void Conceal(std::int16_t* out, int samples) = 0;
};

} // namespace vkxjb
