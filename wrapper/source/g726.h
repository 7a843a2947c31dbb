// G.726 ADPCM at 32 kbit/s (4-bit code words), one state per direction.
#pragma once

#include <cstdint>

namespace VkxMedia {

struct AdpcmState {
  std::int32_t yl;    // slow quantiser scale factor
  std::int16_t yu;    // fast quantiser scale factor
  std::int16_t dms;   // short-term average magnitude
  std::int16_t dml;   // long-term average magnitude
  std::int16_t ap;    // speed-control parameter
  std::int16_t a[2];  // pole predictor coefficients
  std::int16_t b[6];  // zero predictor coefficients
  std::int16_t pk[2]; // signs of previous partial reconstructed signals
  std::int16_t dq[6]; // previous quantised differences (floating-point form)
  std::int16_t sr[2]; // previous reconstructed signals (floating-point form)
  std::int8_t td;     // tone detector

  AdpcmState() { Reset(); }
  void Reset();
};

// One 16-bit sample in, one 4-bit code word out.
int G726Encode32(std::int16_t sample, AdpcmState& state);
// One 4-bit code word in, one 16-bit sample out.
std::int16_t G726Decode32(int code, AdpcmState& state);

} // namespace VkxMedia
