// V.29 symbols: 1700 Hz carrier, 2400 Bd; 9600 bit/s sends an amplitude bit and a tribit phase
// change, 7200 bit/s the tribit alone, 4800 bit/s a dibit on the axis points. Data is scrambled
// by 1 + x^-18 + x^-23; the training segment has its own 1 + x^-6 + x^-7 pattern.
#include "fax_line_tx.h"

namespace {

int data_bit(fax_line_tx* t) {
  return fax_scramble23(&t->scrambler, fax_line_tx_data_bit(t));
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
      int value = data_bit(t);
      value = (value << 1) | data_bit(t);
      t->phase = (t->phase + V29_DIBIT_STEP[value]) & 7;
      return V29_POINTS[t->phase];
    }
    int amplitude = t->bitRate == 9600 ? data_bit(t) : 0;
    int value = data_bit(t);
    value = (value << 1) | data_bit(t);
    value = (value << 1) | data_bit(t);
    t->phase = (t->phase + V29_TRIBIT_STEP[value]) & 7;
    return V29_POINTS[amplitude * 8 + t->phase];
  }
  default:
    return {0.0f, 0.0f}; // silence
  }
}
