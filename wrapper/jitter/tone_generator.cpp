/*
 * Synthesises a sum of two sines, sample by sample. Start selects the pair and the level and
 * zeroes both phases; Generate advances the phases and leaves them in the object, so consecutive
 * blocks join smoothly.
 */
#include "tone_generator.h"

#include <algorithm>
#include <cmath>

namespace vkxjb {
namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kLow[16] = {941, 697, 697, 697, 770, 770, 770, 852,
                             852, 852, 941, 941, 697, 770, 852, 941};
// Paired with kLow by index: code 5 gives 770 and 1336 Hz.
constexpr double kHigh[16] = {1336, 1209, 1336, 1477, 1209, 1336, 1477, 1209,
                              1336, 1477, 1209, 1477, 1633, 1633, 1633, 1633};

} // namespace

void ToneGenerator::Reset(int sampleRate) {
  fs_ = sampleRate;
  Start(0, 10);
}

void ToneGenerator::Start(std::uint8_t code, std::uint8_t volume) {
  code_ = code;
  // Each 20 steps of volume divide the amplitude by ten: 0 gives 25280, 20 gives 2528.
  amplitude_ = 8000.0 * std::pow(10.0, -volume / 20.0) * 3.16;
  phase1_ = 0;
  phase2_ = 0;
}

void ToneGenerator::Generate(std::int16_t* out, int samples) {
  for (int i = 0; i < samples; ++i) {
    double v = 0;
    if (code_ < 16) {
      v = amplitude_ * (std::sin(phase1_) + std::sin(phase2_)) / 2;
      // Wrapping at a full turn keeps the phase small, so precision holds on long tones.
      phase1_ = std::fmod(phase1_ + 2 * kPi * kLow[code_] / fs_, 2 * kPi);
      phase2_ = std::fmod(phase2_ + 2 * kPi * kHigh[code_] / fs_, 2 * kPi);
    }
    out[i] = static_cast<std::int16_t>(std::clamp(std::lround(v), -32768L, 32767L));
  }
}

} // namespace vkxjb
