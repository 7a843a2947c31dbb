// Process-wide sine and cosine of 2 pi i / 65,536 for the 16-bit phase accumulators of the
// software modems and tone generators, filled once on first use (safe when two calls start at
// the same time).
#pragma once

#include <cstdint>

constexpr int FAX_PHASE_STEPS = 65536;

struct fax_phase_table {
  float cosine[FAX_PHASE_STEPS];
  float sine[FAX_PHASE_STEPS];
};

const fax_phase_table& fax_phases();
// The accumulator step of a frequency at 8000 samples a second.
constexpr uint16_t fax_phase_step(int hz) {
  return static_cast<uint16_t>(hz * 65536 / 8000);
}

// The same cosine and sine for loops that take one every sample: the phase split into a coarse
// and a fine step of 256 each, cos(a + b) and sin(a + b) from the angles' own values in double
// precision, rounded to float. For every phase that gives exactly the value of fax_phases()
// (a test checks all of them), from 8 KiB that stay in the first-level cache where the two
// 256 KiB tables miss it at nearly every sample.
struct fax_phase_parts {
  struct Angle {
    double cosine;
    double sine;
  };
  Angle coarse[256]; // 2 pi (256 i) / 65,536
  Angle fine[256];   // 2 pi i / 65,536
};

const fax_phase_parts& fax_phase_parts_table();

inline void fax_phase_at(const fax_phase_parts& parts, uint16_t phase, float* cosine, float* sine) {
  const fax_phase_parts::Angle& a = parts.coarse[phase >> 8];
  const fax_phase_parts::Angle& b = parts.fine[phase & 0xFF];
  *cosine = static_cast<float>(a.cosine * b.cosine - a.sine * b.sine);
  *sine = static_cast<float>(a.sine * b.cosine + a.cosine * b.sine);
}
