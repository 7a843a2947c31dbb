// Time stretching of the speech buffer's tail by whole pitch periods: accelerate removes one
// period (cross-fading the two it joins), expand inserts one. Both look for the period with
// the best normalised correlation between 2.5 and 15 ms and act only on periodic or quiet
// audio unless forced, so speech is not audibly broken.
#pragma once

#include <cstdint>

namespace vkxjb {

class TimeStretcher {
public:
  void Reset(int sampleRate) { fs_ = sampleRate; }
  // Shortens buffer[0, *length) by one period at its end; answers the samples removed.
  int Accelerate(std::int16_t* buffer, int* length, bool force) const;
  // Lengthens it by one period, within `capacity`; answers the samples added.
  int Expand(std::int16_t* buffer, int* length, int capacity) const;

private:
  // Best period of x[0, 2 * maxPeriod), with its correlation score and mean energy.
  int BestPeriod(const std::int16_t* x, int maxPeriod, double* score, double* energy) const;
  // The period to use at the end of buffer[0, length), 0 when none qualifies.
  int Period(const std::int16_t* buffer, int length, bool force) const;

  static constexpr int kMaxPeriodAt48k = 720;
  int fs_ = 8000;
};

} // namespace vkxjb
