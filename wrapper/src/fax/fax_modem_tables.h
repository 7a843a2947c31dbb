// Tables shared by the transmitters and receivers of the high-speed line-audio fax modems
// (V.27ter, V.29, V.17): scramblers, signal constellations with their bit mappings, the
// trellis encoder of V.17 and the lengths of every training segment. Both directions use the
// same definitions so that what one side sends is exactly what the other expects.
#pragma once

#include <cstdint>

// ---------------------------------------------------------------------------------------------
// Scramblers. All are self-synchronising: the transmitter feeds its output bits back into the
// register, the receiver feeds the received (still scrambled) bits, so both hold the same line
// bits and the receiver recovers the data after the register length without any agreed start.
// Bit k of a register is the line bit sent k + 1 bits ago.

// V.27ter: 1 + x^-6 + x^-7, with a guard that breaks up repeating line patterns: when the line
// bit equals the one 8, 9 or 12 bits back for a run of 33 bits, the next line bit is inverted
// (the receiver inverts back at the same moment). During the training segment the guard is
// held off on both sides, so that the receiver can generate the training pattern itself.
constexpr uint32_t V27_SCRAMBLER_SEED = 0x3C;
struct v27_scrambler {
  uint32_t reg;
  int runCount; // bits in a row that matched one of the guard taps
};
void v27_scrambler_init(v27_scrambler* s);
// `guard` 0 holds the guard off (training), 1 applies it (data and the ones around it).
// Tracks the run of line bits that repeat one of the guard taps (8, 9 or 12 bits back); a bit
// that differs from all three ends the run. Without the guard the run stays at 0.
inline void v27_guard_track(v27_scrambler* s, int lineBit, int guard) {
  if (!guard) {
    s->runCount = 0;
    return;
  }
  int differsFromAll =
      ((s->reg >> 7) ^ lineBit) & ((s->reg >> 8) ^ lineBit) & ((s->reg >> 11) ^ lineBit) & 1;
  s->runCount = differsFromAll ? 0 : s->runCount + 1;
}
inline int v27_scramble(v27_scrambler* s, int bit, int guard) {
  int line = (bit ^ (s->reg >> 5) ^ (s->reg >> 6)) & 1;
  if (guard && s->runCount >= 33) {
    line ^= 1;
    s->runCount = 0;
  } else {
    v27_guard_track(s, line, guard);
  }
  s->reg = (s->reg << 1) | static_cast<uint32_t>(line);
  return line;
}
inline int v27_descramble(v27_scrambler* s, int lineBit, int guard) {
  lineBit &= 1;
  int bit = (lineBit ^ (s->reg >> 5) ^ (s->reg >> 6)) & 1;
  if (guard && s->runCount >= 33) {
    bit ^= 1;
    s->runCount = 0;
  } else {
    v27_guard_track(s, lineBit, guard);
  }
  s->reg = (s->reg << 1) | static_cast<uint32_t>(lineBit);
  return bit;
}

// V.29 and V.17 data: 1 + x^-18 + x^-23.
constexpr uint32_t V17_SCRAMBLER_SEED = 0x2ECDD5; // V.17 starts its training from this state
struct fax_scrambler23 {
  uint32_t reg;
};
void fax_scrambler23_init(fax_scrambler23* s, uint32_t seed);
inline int fax_scramble23(fax_scrambler23* s, int bit) {
  int line = (bit ^ (s->reg >> 17) ^ (s->reg >> 22)) & 1;
  s->reg = (s->reg << 1) | static_cast<uint32_t>(line);
  return line;
}
// Scrambles `count` bits (1 to 18) at once, the first in the most significant place, as
// fax_scramble23 bit by bit; the line bits come back in the same order. Up to 18 bits reach
// the taps only through bits already in the register.
inline int fax_scramble23_bits(fax_scrambler23* s, int bits, int count) {
  const uint32_t mask = (1u << count) - 1;
  const uint32_t line =
      (static_cast<uint32_t>(bits) ^ (s->reg >> (18 - count)) ^ (s->reg >> (23 - count))) & mask;
  s->reg = (s->reg << count) | line;
  return static_cast<int>(line);
}
// Descrambles `count` line bits (1 to 18) at once, the first in the most significant place, as
// fax_descramble23 bit by bit; the data bits come back in the same order.
inline int fax_descramble23_bits(fax_scrambler23* s, int lineBits, int count) {
  const uint32_t mask = (1u << count) - 1;
  const uint32_t line = static_cast<uint32_t>(lineBits) & mask;
  const uint32_t bits = (line ^ (s->reg >> (18 - count)) ^ (s->reg >> (23 - count))) & mask;
  s->reg = (s->reg << count) | line;
  return static_cast<int>(bits);
}
inline int fax_descramble23(fax_scrambler23* s, int lineBit) {
  lineBit &= 1;
  int bit = (lineBit ^ (s->reg >> 17) ^ (s->reg >> 22)) & 1;
  s->reg = (s->reg << 1) | static_cast<uint32_t>(lineBit);
  return bit;
}

// V.29 training segment pattern: a 1 + x^-6 + x^-7 generator started from 0101010 (first bit
// sent first); each bit picks one of the two training points of the segment.
struct v29_training_pattern {
  uint8_t history; // last seven bits, bit 0 the oldest
};
void v29_training_pattern_init(v29_training_pattern* p);
int v29_training_bit(v29_training_pattern* p);

// ---------------------------------------------------------------------------------------------
// Constellations. Points are given in the units the Recommendations draw them in; the
// transmitters scale them to line level.

struct fax_point {
  float re;
  float im;
};

// Eight-phase points of V.27ter, index = phase / 45 degrees (0 at 0 degrees, counter-clockwise).
extern const fax_point V27_POINTS[8];
// Phase change in steps of 45 degrees for a tribit (4800 bit/s) whose first bit is the most
// significant, and for a dibit (2400 bit/s; changes of 0, 90, 180 and 270 degrees).
extern const uint8_t V27_TRIBIT_STEP[8];
extern const uint8_t V27_DIBIT_STEP[4];

// V.29: sixteen points, index = amplitude bit * 8 + absolute phase / 45 degrees. 9600 bit/s sends
// the amplitude bit and a tribit phase change; 7200 bit/s only the tribit (amplitude bit 0);
// 4800 bit/s a dibit phase change of 0, 90, 180 or 270 degrees on the low-amplitude axis points.
extern const fax_point V29_POINTS[16];
extern const uint8_t V29_TRIBIT_STEP[8]; // as V27_TRIBIT_STEP
extern const uint8_t V29_DIBIT_STEP[4];  // in steps of 45 degrees (0, 2, 4, 6)
// Training points: segment 2 alternates A and B, segment 3 sends C for a 0 and D for a 1.
struct v29_training_points {
  fax_point a, b, c, d;
};
// For 4800, 7200 and 9600 bit/s; null for any other rate.
const v29_training_points* v29_training_for(int bitRate);

// V.17 data constellations, indexed by the symbol number whose bit 0 is the redundant trellis
// bit Y0, bits 1-2 the differentially coded Y1 Y2 and bits 3 up the uncoded data bits Q3, Q4...
struct v17_constellation {
  int bitRate;
  int dataBits; // per symbol, without the redundant bit
  int points;   // 2^(dataBits + 1)
  const int8_t (*xy)[2];
};
// For 7200, 9600, 12000 and 14400 bit/s; null for any other rate.
const v17_constellation* v17_constellation_for(int bitRate);
// The four training points A, B, C, D (index 0..3; each one 90 degrees further on).
extern const fax_point V17_ABCD[4];
// Training segment 2 sends two scrambled ones a symbol; the dibit (first bit most significant)
// picks the point: 00 C, 01 D, 10 B, 11 A.
extern const uint8_t V17_DIBIT_TO_ABCD[4];
// The bridge segment: the 16-bit word is scrambled two bits a symbol (least significant bits
// first); each dibit (first bit most significant) turns the point on by this many quarters.
constexpr uint16_t V17_BRIDGE_WORD = 0x8880;
extern const uint8_t V17_BRIDGE_DIBIT_STEP[4];
// Differential coding of Q1 Q2 (q = Q1 + 2 Q2) onto Y1 Y2: (previous + q) mod 4.
inline int v17_differential(int previous, int q) {
  return (previous + q) & 3;
}
// The eight-state trellis encoder: next state from the state and Y1 Y2 (y = Y1 + 2 Y2); the
// redundant bit Y0 of a symbol is bit 2 of the next state.
inline constexpr uint8_t V17_TRELLIS_NEXT[8][4] = {
    {0, 2, 3, 1}, {4, 7, 5, 6}, {1, 3, 2, 0}, {7, 4, 6, 5},
    {2, 0, 1, 3}, {6, 5, 7, 4}, {3, 1, 0, 2}, {5, 6, 4, 7},
};

// ---------------------------------------------------------------------------------------------
// Training sequences, in symbols. A segment of length 0 is not sent.
struct fax_training_plan {
  int symbolRate;
  int carrierPerSample; // carrier phase step per sample (16-bit accumulator)
  int echoCarrier;      // unmodulated carrier, only with the long/echo-protection flag
  int echoSilence;      // silence after it, same flag
  int silence;          // silence sent in every training (V.29 segment 1)
  int alternations;     // reversals (V.27ter) or A/B alternations (V.29, V.17)
  int scrambled;        // scrambled training symbols
  int scrambledShort;   // the same for the short V.17 training
  int bridge;           // V.17 bridge symbols (long training only)
  int ones;             // scrambled ones before the data
  int tailOnes;         // scrambled ones after the data
  int tailSilence;      // silence after those
};
enum fax_modem_family {
  FAX_FAMILY_NONE = 0,
  FAX_FAMILY_V27_2400,
  FAX_FAMILY_V27_4800,
  FAX_FAMILY_V29,
  FAX_FAMILY_V17,
};
// The plan of a family; the plan of FAX_FAMILY_NONE is all zeros.
const fax_training_plan& fax_training_plan_of(int family);
