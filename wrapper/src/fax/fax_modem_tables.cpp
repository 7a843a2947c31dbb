/*
 * Holds the constant tables and small generators that turn bits into signal points and lay out a
 * training. The lookups by bit rate return null for a rate they do not know, while the lookup by
 * family falls back to an all-zero plan; the results refer to constant tables and stay valid for
 * the whole run. The scramblers and the pattern generator keep their state in the caller's struct,
 * which must be initialised first.
 */
#include "fax_modem_tables.h"

#include "fax_phase_table.h"

// ---------------------------------------------------------------------------------------------
// Scramblers

void v27_scrambler_init(v27_scrambler* s) {
  s->reg = V27_SCRAMBLER_SEED;
  s->runCount = 0;
}

void fax_scrambler23_init(fax_scrambler23* s, uint32_t seed) {
  // The taps read no higher than bit 22, so any higher seed bits have no effect.
  s->reg = seed;
}

void v29_training_pattern_init(v29_training_pattern* p) {
  p->history = 0x2A; // 0101010, the first bit sent in bit 0
}

int v29_training_bit(v29_training_pattern* p) {
  int bit = p->history & 1;
  // Bit n + 7 of the pattern is bit n xor bit n + 1 (the x^-7 and x^-6 taps).
  int next = bit ^ ((p->history >> 1) & 1);
  // Drops the oldest bit and puts the new one in bit 6: 0x2A sends 0, computes 0 xor 1 = 1 and
  // becomes 0x55. An all-zero history would stay zero and send only zeros.
  p->history = static_cast<uint8_t>((p->history >> 1) | (next << 6));
  return bit;
}

// ---------------------------------------------------------------------------------------------
// Constellations

namespace {
constexpr float kRoot2 = 1.41421356f;
}

const fax_point V27_POINTS[8] = {
    {kRoot2, 0.0f},  {1.0f, 1.0f},   {0.0f, kRoot2},  {-1.0f, 1.0f},
    {-kRoot2, 0.0f}, {-1.0f, -1.0f}, {0.0f, -kRoot2}, {1.0f, -1.0f},
};
// Tribits whose phase changes are 45 degrees apart differ in one bit, so mistaking a change for
// its neighbour costs a single bit: 110 is step 5 (225 degrees), 111 is step 4 and 100 is step 6.
const uint8_t V27_TRIBIT_STEP[8] = {1, 0, 2, 3, 6, 7, 5, 4};
const uint8_t V27_DIBIT_STEP[4] = {0, 2, 6, 4};

// Index 9 is amplitude bit 1 with phase 1, hence (3, 3); index 1 is the same direction at low
// amplitude, (1, 1).
const fax_point V29_POINTS[16] = {
    {3, 0}, {1, 1}, {0, 3}, {-1, 1}, {-3, 0}, {-1, -1}, {0, -3}, {1, -1},
    {5, 0}, {3, 3}, {0, 5}, {-3, 3}, {-5, 0}, {-3, -3}, {0, -5}, {3, -3},
};
const uint8_t V29_TRIBIT_STEP[8] = {1, 0, 2, 3, 6, 7, 5, 4};
const uint8_t V29_DIBIT_STEP[4] = {0, 2, 6, 4};

namespace {
// These are entries 4, 15, 0 and 11 of V29_POINTS. In all three sets C lies opposite A and D
// opposite B.
constexpr v29_training_points kV29Training9600 = {{-3, 0}, {3, -3}, {3, 0}, {-3, 3}};
constexpr v29_training_points kV29Training7200 = {{-3, 0}, {1, -1}, {3, 0}, {-1, 1}};
constexpr v29_training_points kV29Training4800 = {{-3, 0}, {0, -3}, {3, 0}, {0, 3}};
} // namespace

const v29_training_points* v29_training_for(int bitRate) {
  switch (bitRate) {
  case 9600:
    return &kV29Training9600;
  case 7200:
    return &kV29Training7200;
  case 4800:
    return &kV29Training4800;
  default:
    return nullptr;
  }
}

namespace {

// The signal-space diagrams of V.17 (shared with V.32bis), one row per eight symbol numbers.
constexpr int8_t kV17Points14400[128][2] = {
    {-8, -3}, {9, 2},   {2, -9},  {-3, 8},  {8, 3},   {-9, -2}, {-2, 9},  {3, -8},  {-8, 1},
    {9, -2},  {-2, -9}, {1, 8},   {8, -1},  {-9, 2},  {2, 9},   {-1, -8}, {-4, -3}, {5, 2},
    {2, -5},  {-3, 4},  {4, 3},   {-5, -2}, {-2, 5},  {3, -4},  {-4, 1},  {5, -2},  {-2, -5},
    {1, 4},   {4, -1},  {-5, 2},  {2, 5},   {-1, -4}, {4, -3},  {-3, 2},  {2, 3},   {-3, -4},
    {-4, 3},  {3, -2},  {-2, -3}, {3, 4},   {4, 1},   {-3, -2}, {-2, 3},  {1, -4},  {-4, -1},
    {3, 2},   {2, -3},  {-1, 4},  {0, -3},  {1, 2},   {2, -1},  {-3, 0},  {0, 3},   {-1, -2},
    {-2, 1},  {3, 0},   {0, 1},   {1, -2},  {-2, -1}, {1, 0},   {0, -1},  {-1, 2},  {2, 1},
    {-1, 0},  {8, -3},  {-7, 2},  {2, 7},   {-3, -8}, {-8, 3},  {7, -2},  {-2, -7}, {3, 8},
    {8, 1},   {-7, -2}, {-2, 7},  {1, -8},  {-8, -1}, {7, 2},   {2, -7},  {-1, 8},  {-4, -7},
    {5, 6},   {6, -5},  {-7, 4},  {4, 7},   {-5, -6}, {-6, 5},  {7, -4},  {-4, 5},  {5, -6},
    {-6, -5}, {5, 4},   {4, -5},  {-5, 6},  {6, 5},   {-5, -4}, {4, -7},  {-3, 6},  {6, 3},
    {-7, -4}, {-4, 7},  {3, -6},  {-6, -3}, {7, 4},   {4, 5},   {-3, -6}, {-6, 3},  {5, -4},
    {-4, -5}, {3, 6},   {6, -3},  {-5, 4},  {0, -7},  {1, 6},   {6, -1},  {-7, 0},  {0, 7},
    {-1, -6}, {-6, 1},  {7, 0},   {0, 5},   {1, -6},  {-6, -1}, {5, 0},   {0, -5},  {-1, 6},
    {6, 1},   {-5, 0},
};
constexpr int8_t kV17Points12000[64][2] = {
    {7, 1},   {-5, -1}, {-1, 5},  {1, -7},  {-7, -1}, {5, 1},   {1, -5},  {-1, 7},
    {3, -3},  {-1, 3},  {3, 1},   {-3, -3}, {-3, 3},  {1, -3},  {-3, -1}, {3, 3},
    {7, -7},  {-5, 7},  {7, 5},   {-7, -7}, {-7, 7},  {5, -7},  {-7, -5}, {7, 7},
    {-1, -7}, {3, 7},   {7, -3},  {-7, 1},  {1, 7},   {-3, -7}, {-7, 3},  {7, -1},
    {3, 5},   {-1, -5}, {-5, 1},  {5, -3},  {-3, -5}, {1, 5},   {5, -1},  {-5, 3},
    {-1, 1},  {3, -1},  {-1, -3}, {1, 1},   {1, -1},  {-3, 1},  {1, 3},   {-1, -1},
    {-5, 5},  {7, -5},  {-5, -7}, {5, 5},   {5, -5},  {-7, 5},  {5, 7},   {-5, -5},
    {-5, -3}, {7, 3},   {3, -7},  {-3, 5},  {5, 3},   {-7, -3}, {-3, 7},  {3, -5},
};
constexpr int8_t kV17Points9600[32][2] = {
    {-8, 2}, {-6, -4}, {-4, 6},  {2, 8},  {8, -2},  {6, 4},   {4, -6},  {-2, -8},
    {0, 2},  {-6, 4},  {4, 6},   {2, 0},  {0, -2},  {6, -4},  {-4, -6}, {-2, 0},
    {0, -6}, {2, -4},  {-4, -2}, {-6, 0}, {0, 6},   {-2, 4},  {4, 2},   {6, 0},
    {8, 2},  {2, 4},   {4, -2},  {2, -8}, {-8, -2}, {-2, -4}, {-4, 2},  {-2, 8},
};
// Numbers that differ only in bit 2 hold opposite points: 2 is (6, 2) and 6 is (-6, -2). A signal
// turned by 180 degrees therefore changes just that bit of the number.
constexpr int8_t kV17Points7200[16][2] = {
    {6, -6}, {-2, 6}, {6, 2},   {-6, -6}, {-6, 6}, {2, -6}, {-6, -2}, {6, 6},
    {-2, 2}, {6, -2}, {-2, -6}, {2, 2},   {2, -2}, {-6, 2}, {2, 6},   {-2, -2},
};

// dataBits is the bit rate divided by 2400 symbols a second: 14400 / 2400 = 6, and with the
// redundant bit 2^7 = 128 points.
constexpr v17_constellation kV17Constellations[] = {
    {7200, 3, 16, kV17Points7200},
    {9600, 4, 32, kV17Points9600},
    {12000, 5, 64, kV17Points12000},
    {14400, 6, 128, kV17Points14400},
};

} // namespace

const v17_constellation* v17_constellation_for(int bitRate) {
  for (const v17_constellation& c : kV17Constellations) {
    if (c.bitRate == bitRate) {
      return &c;
    }
  }
  return nullptr;
}

const fax_point V17_ABCD[4] = {{-6, -2}, {2, -6}, {6, 2}, {-2, 6}};
const uint8_t V17_DIBIT_TO_ABCD[4] = {2, 3, 1, 0};
// From A (index 0), dibit 10 gives 2 quarters and lands on C.
const uint8_t V17_BRIDGE_DIBIT_STEP[4] = {1, 0, 2, 3};

// ---------------------------------------------------------------------------------------------
// Training plans

namespace {

// Rows are indexed by fax_modem_family and must keep its order. The lengths also have to agree
// with the training times in the table of modem kinds: V.29 sends 48 + 128 + 384 + 48 = 608
// symbols, 253 ms at 2400 Bd, and short V.17 sends 256 + 38 + 48 = 342, 142 ms.
constexpr fax_training_plan kPlans[] = {
    // none
    {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    // V.27ter 2400 bit/s: 1200 Bd
    {1200, fax_phase_step(1800), 234, 30, 0, 50, 1074, 1074, 0, 8, 127, 0},
    // V.27ter 4800 bit/s: 1600 Bd
    {1600, fax_phase_step(1800), 312, 40, 0, 50, 1074, 1074, 0, 8, 127, 0},
    // V.29
    {2400, fax_phase_step(1700), 468, 0, 48, 128, 384, 384, 0, 48, 127, 0},
    // V.17
    {2400, fax_phase_step(1800), 468, 60, 0, 256, 2976, 38, 64, 48, 32, 48},
};

} // namespace

const fax_training_plan& fax_training_plan_of(int family) {
  // An unknown family still yields a valid reference, but to a plan whose symbolRate is 0, which a
  // caller must not divide by.
  if (family < FAX_FAMILY_NONE || family > FAX_FAMILY_V17) {
    return kPlans[0];
  }
  return kPlans[family];
}
