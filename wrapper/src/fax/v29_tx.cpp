// V.29 symbols: 1700 Hz carrier, 2400 Bd; 9600 bit/s sends an amplitude bit and a tribit phase
// change, 7200 bit/s the tribit alone, 4800 bit/s a dibit on the axis points. Data is scrambled
// by 1 + x^-18 + x^-23; the training segment has its own 1 + x^-6 + x^-7 pattern.
#include "fax_line_tx.h"

namespace {

// The symbol's `count` data bits scrambled, the first one the most significant.
int scrambled_bits(fax_line_tx* t, int count) {
  return fax_scramble23_bits(&t->scrambler, fax_line_tx_data_bits(t, count), count);
}

} // namespace

fax_point v29_tx_symbol(fax_line_tx* t) {
  const v29_training_points* training = v29_training_for(t->bitRate);
  if (!training) {
    return {0.0f, 0.0f};
  }
  switch (t->segment) {
  case FAX_SEG_ECHO_CARRIER:
    return training->c;
  case FAX_SEG_ALTERNATIONS:
    return (t->segmentIndex & 1) ? training->b : training->a;
  case FAX_SEG_SCRAMBLED:
    return v29_training_bit(&t->v29Training) ? training->d : training->c;
  case FAX_SEG_ONES:
  case FAX_SEG_DATA:
  case FAX_SEG_TAIL_ONES: {
    if (t->segment == FAX_SEG_ONES && t->segmentIndex == 0) {
      t->phase = 0; // the first data symbol turns from point C
    }
    if (t->bitRate == 4800) {
      t->phase = (t->phase + V29_DIBIT_STEP[scrambled_bits(t, 2)]) & 7;
      return V29_POINTS[t->phase];
    }
    // 9600 bit/s: the amplitude bit, then the tribit; 7200 bit/s the tribit alone.
    int value = scrambled_bits(t, t->bitRate == 9600 ? 4 : 3);
    t->phase = (t->phase + V29_TRIBIT_STEP[value & 7]) & 7;
    return V29_POINTS[(value >> 3) * 8 + t->phase];
  }
  default:
    return {0.0f, 0.0f}; // silence
  }
}
