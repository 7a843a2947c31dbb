// The V.29 line-audio receiver (1700 Hz carrier, 2400 baud; 9600 bit/s: sixteen points of two
// amplitudes on eight phases, 7200 bit/s: eight, 4800 bit/s: four; differential phase coding,
// 1 + x^-18 + x^-23 scrambler). It finds the A/B alternations, sets its gain and phase from
// them, trains its equaliser on the known C/D segment, checks the scrambled ones and then hands
// the data bits to the modem's bit sink.
#pragma once

#include "fax_modem.h"

// Stages; 7 is the parked state (reception ended or training failed).
enum v29_rx_stage {
  V29_RX_IDLE = 0,
  V29_RX_SETTLE = 1,
  V29_RX_FIND_ALTERNATIONS = 2,
  V29_RX_ALTERNATIONS = 3,
  V29_RX_TRAIN = 4,
  V29_RX_ONES = 5,
  V29_RX_DATA = 6,
  V29_RX_PARKED = 7,
};

void v29_rx_init(fax_modem* modem);
// Samples done; -1 once the signal has ended after data (the sink got -1), -2 after a failed
// training (until set up again).
int v29_rx(fax_modem* modem, const int16_t* audio, int samples);
