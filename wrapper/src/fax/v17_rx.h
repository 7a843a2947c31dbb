// The V.17 line-audio receiver (1800 Hz carrier, 2400 baud, trellis-coded 16 to 128 points for
// 7200 to 14,400 bit/s, 1 + x^-18 + x^-23 scrambler). It finds the A/B alternations, sets gain
// and phase from them, trains its equaliser on the known scrambled segment (and the bridge after
// a long training), then decodes the data with an eight-state Viterbi decoder. A short training
// starts from the equaliser kept from the last long one.
#pragma once

#include "fax_modem.h"

// Stages; 8 is the parked state (reception ended or training failed).
enum v17_rx_stage {
  V17_RX_IDLE = 0,
  V17_RX_SETTLE = 1,
  V17_RX_FIND_ALTERNATIONS = 2,
  V17_RX_ALTERNATIONS = 3,
  V17_RX_TRAIN = 4,
  V17_RX_BRIDGE = 5,
  V17_RX_ONES = 6,
  V17_RX_DATA = 7,
  V17_RX_PARKED = 8,
};

void v17_rx_init(fax_modem* modem);
// Samples done; -1 once the signal has ended after data (the sink got -1), -2 after a failed
// training (until set up again).
int v17_rx(fax_modem* modem, const int16_t* audio, int samples);
