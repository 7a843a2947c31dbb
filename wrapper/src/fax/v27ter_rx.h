// The V.27ter line-audio receiver (1800 Hz carrier; 2400 bit/s: 1200 baud, four phases;
// 4800 bit/s: 1600 baud, eight phases; differential phase coding, 1 + x^-6 + x^-7 scrambler with
// its guard against repeating patterns). It finds the 180-degree reversals, trains its equaliser
// on the known scrambled reversal segment, checks the scrambled ones and then hands the data bits
// to the modem's bit sink.
#pragma once

#include "fax_modem.h"

// Stages; 7 is the parked state (reception ended or training failed).
enum v27ter_rx_stage {
  V27_RX_IDLE = 0,
  V27_RX_SETTLE = 1,
  V27_RX_FIND_REVERSALS = 2,
  V27_RX_REVERSALS = 3,
  V27_RX_TRAIN = 4,
  V27_RX_ONES = 5,
  V27_RX_DATA = 6,
  V27_RX_PARKED = 7,
};

// The phase state (eighths of a turn from the real axis) nearest a received point, as the
// rounded arctangent gives it: of all eight at 4800 bit/s (bitsPerSymbol 3), of the even ones at
// 2400 bit/s (2).
int v27ter_nearest_state(int bitsPerSymbol, float zr, float zi);

void v27ter_rx_init(fax_modem* modem);
// Samples done; -1 once the signal has ended after data (the sink got -1), -2 after a failed
// training (until set up again).
int v27ter_rx(fax_modem* modem, const int16_t* audio, int samples);
