// The transmitters of the high-speed line-audio fax modems (V.27ter 2400/4800, V.29 4800-9600,
// V.17 7200-14,400 trellis coded): the training sequence, scrambling, differential and trellis
// mapping onto the constellation, root-raised-cosine pulse shaping at 24 kHz (every third value
// is a line sample at 8000 samples a second) and the carrier. The symbol generators of the three
// modems live in v27ter_tx.cpp, v29_tx.cpp and v17_tx.cpp; this part runs them.
#pragma once

#include "fax_modem_tables.h"

#include <cstdint>

// Reports from a transmitter, through the status hook.
enum fax_tx_status {
  FAX_TX_TRAINING_DONE = 1, // the training has been sent; the next symbol carries data
  FAX_TX_DATA_END,          // the bit source ended; scrambled ones follow
  FAX_TX_SHUTDOWN_DONE,     // the trailer has been sent; the transmission is over
};
using fax_tx_status_fn = void (*)(void* user, int status);

// The next bit to send (0 or 1), or negative at the end (same as the modem interface).
using fax_line_bit_fn = int (*)(void* user);

enum fax_line_segment {
  FAX_SEG_ECHO_CARRIER = 0,
  FAX_SEG_ECHO_SILENCE,
  FAX_SEG_SILENCE,
  FAX_SEG_ALTERNATIONS,
  FAX_SEG_SCRAMBLED,
  FAX_SEG_BRIDGE,
  FAX_SEG_ONES,
  FAX_SEG_DATA,
  FAX_SEG_TAIL_ONES,
  FAX_SEG_TAIL_SILENCE,
  FAX_SEG_DONE,
};

constexpr int FAX_LINE_TX_HISTORY = 6; // symbols inside the longest shaping filter
constexpr int FAX_LINE_TX_PHASES = 20; // 24 kHz steps a symbol at the slowest rate

struct fax_line_tx {
  int family; // fax_modem_family; FAX_FAMILY_NONE when the kind has no line modem
  int bitRate;
  int longTraining;  // echo-protection carrier and silence first
  int shortTraining; // V.17 short kinds
  // where the sequence is
  int segment;
  int segmentLeft;  // symbols still to send in the segment (not used for data)
  int segmentIndex; // symbols sent in the segment
  int sourceEnded;
  int finished;
  // bit source and status hook
  fax_line_bit_fn source;
  void* sourceUser;
  fax_tx_status_fn status;
  void* statusUser;
  // scramblers and mapping state
  v27_scrambler v27;
  fax_scrambler23 scrambler;
  v29_training_pattern v29Training;
  int phase;                    // V.27ter/V.29 absolute phase in steps of 45 degrees
  int abcd;                     // V.17 training point
  int diff;                     // V.17 differential state Y1 Y2
  int trellis;                  // V.17 trellis encoder state
  const v17_constellation* v17; // V.17 data points at the bit rate
  // shaping and carrier
  fax_point history[FAX_LINE_TX_HISTORY]; // the symbols inside the filter, newest first
  int stepsPerSymbol;                     // 24 kHz steps a symbol
  int tick;                               // 24 kHz steps since the newest symbol started
  const float* filter;
  int filterTaps;
  // The filter's values by the step of the newest symbol: row `tick` holds
  // filter[tick + age * stepsPerSymbol] twice (for the real and the imaginary part) for each
  // symbol age, 0 past the filter's end, so that every line sample weighs the whole history.
  const float (*polyphase)[2 * FAX_LINE_TX_HISTORY];
  uint16_t carrierPhase;
  uint16_t carrierStep;
  float scale; // line units per constellation unit
  // kept across set-ups
  int powerSet;
  float powerDbm0;
};

// The family of a modem kind (FAX_FAMILY_NONE for V.21 and unknown kinds).
int fax_line_family(int kind);

// Sets up the transmitter for a kind. `longTraining` puts the echo-protection carrier and
// silence in front of the training. A kind without a line modem leaves family NONE.
void fax_line_tx_init(fax_line_tx* t, int kind, int longTraining);
void fax_line_tx_set_status(fax_line_tx* t, fax_tx_status_fn fn, void* user);
// Line power in dBm0 (a full-scale sine is +3.14 dBm0), kept for later set-ups; without it each
// modem sends at its usual level.
void fax_line_tx_set_power(fax_line_tx* t, float dbm0);
// Writes up to `samples` line samples; fewer once the trailer is over (0 afterwards and for a
// transmitter without a modem, or without a source or buffer).
int fax_line_tx_run(fax_line_tx* t, fax_line_bit_fn source, void* user, int16_t* audio,
                    int samples);

// For the symbol generators: the next `count` (up to 16) data bits of a symbol, the first in
// the most significant place (1 in the ones segments and once the source has ended; reports
// the end).
int fax_line_tx_source_ended(fax_line_tx* t);
inline int fax_line_tx_data_bits(fax_line_tx* t, int count) {
  if (t->segment != FAX_SEG_DATA || t->sourceEnded || !t->source) {
    return (1 << count) - 1;
  }
  const fax_line_bit_fn source = t->source;
  void* const user = t->sourceUser;
  int bits = 0;
  for (int i = 0; i < count; ++i) {
    const int bit = source(user);
    if (bit < 0) {
      fax_line_tx_source_ended(t);
      const int left = count - i;
      return (bits << left) | ((1 << left) - 1);
    }
    bits = (bits << 1) | (bit & 1);
  }
  return bits;
}

// The symbol generators of each modem: the next symbol of the current segment.
fax_point v27ter_tx_symbol(fax_line_tx* t);
fax_point v29_tx_symbol(fax_line_tx* t);
fax_point v17_tx_symbol(fax_line_tx* t);
