// Converts 16-bit blocks between 8000, 16000 and 32000 Hz by an integer factor; other rates
// and equal rates are copied unchanged.
#pragma once

#include "rate_filter.h"

#include <cstdint>

namespace VkxMedia {

class AudioResampler {
public:
  // The rate code for a rate in Hz (kRateOther outside the list).
  static RateCode CodeForRate(int rate);

  AudioResampler(RateCode target, RateCode source);
  // -2 for a null pointer; otherwise converts and stores the number of outputs in `produced`.
  int Process(const std::int16_t* in, int count, std::int16_t* out, int* produced);
  int factor() const { return factor_; }

private:
  RateCode sourceRate_;
  RateCode targetRate_;
  int factor_ = 0;
  bool decimate_ = false;
  RateFilter filter_;
};

} // namespace VkxMedia
