// Telephone-event playout: the two sine tones of a DTMF key (codes 0-15) at the event's
// volume (dBm0 below full level), phase-continuous across calls; other codes play silence.
#pragma once

#include <cstdint>

namespace vkxjb {

class ToneGenerator {
public:
  void Reset(int sampleRate);
  void Start(std::uint8_t code, std::uint8_t volume);
  void Generate(std::int16_t* out, int samples);

private:
  int fs_ = 8000;
  std::uint8_t code_ = 0;
  double amplitude_ = 0;
  double phase1_ = 0;
  double phase2_ = 0;
};

} // namespace vkxjb
