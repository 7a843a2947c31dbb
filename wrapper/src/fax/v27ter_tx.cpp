// V.27ter symbols: 1800 Hz carrier, eight phases, differential phase changes of a dibit
// (2400 bit/s, 1200 Bd) or a tribit (4800 bit/s, 1600 Bd), scrambled by 1 + x^-6 + x^-7 with
// its guard.
#include "fax_line_tx.h"

namespace {

int training_bit(fax_line_tx* t) {
  // Each training symbol takes three scrambler bits at either rate; only the first one turns
  // the phase (by 180 degrees), and the guard is held off.
  int bit = v27_scramble(&t->v27, 1, 0);
  v27_scramble(&t->v27, 1, 0);
  v27_scramble(&t->v27, 1, 0);
  return bit;
}

// The symbol's `count` data bits scrambled (guard applied), the first one the most significant.
int scrambled_bits(fax_line_tx* t, int count) {
  const int data = fax_line_tx_data_bits(t, count);
  v27_scrambler scrambler = t->v27;
  int value = 0;
  for (int i = count - 1; i >= 0; --i) {
    value = (value << 1) | v27_scramble(&scrambler, (data >> i) & 1, 1);
  }
  t->v27 = scrambler;
  return value;
}

} // namespace

fax_point v27ter_tx_symbol(fax_line_tx* t) {
  switch (t->segment) {
  case FAX_SEG_ECHO_CARRIER:
    return V27_POINTS[0];
  case FAX_SEG_ALTERNATIONS:
    t->phase = (t->phase + 4) & 7;
    return V27_POINTS[t->phase];
  case FAX_SEG_SCRAMBLED:
    t->phase = (t->phase + 4 * training_bit(t)) & 7;
    return V27_POINTS[t->phase];
  case FAX_SEG_ONES:
  case FAX_SEG_DATA:
  case FAX_SEG_TAIL_ONES: {
    // The first bit of a group is the most significant of the table index.
    if (t->family == FAX_FAMILY_V27_4800) {
      t->phase = (t->phase + V27_TRIBIT_STEP[scrambled_bits(t, 3)]) & 7;
    } else {
      t->phase = (t->phase + V27_DIBIT_STEP[scrambled_bits(t, 2)]) & 7;
    }
    return V27_POINTS[t->phase];
  }
  default:
    return {0.0f, 0.0f}; // silence
  }
}
