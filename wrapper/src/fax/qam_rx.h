// The shared sample-rate front end of the high-speed line-audio receivers (V.27ter, V.29, V.17):
// power meter and carrier detect, mixing to baseband, a root-raised-cosine matched filter that
// also interpolates at any sampling moment, symbol timing recovery from two samples a symbol, a
// fractionally spaced adaptive equaliser and a decision-directed carrier phase loop. The modem
// code above it sees one equalised, derotated point a symbol and names the point it should have
// been (a known training symbol or the nearest constellation point).
#pragma once

#include "fax_modem_tables.h"

#include <cstdint>

constexpr int QAM_RX_RING = 128;    // baseband samples kept for the matched filter
constexpr int QAM_RX_EQ_TAPS = 17;  // equaliser taps, half a symbol apart
constexpr int QAM_RX_EQ_SLOTS = 20; // room for them in whole vectors of four (the rest stay 0)
constexpr int QAM_RX_EQ_CENTRE = 8; // the tap that starts at 1 (a whole number of symbols back)
constexpr int QAM_RX_TRELLIS = 24;  // symbols the trellis decoder looks back before deciding
constexpr int QAM_RX_STATES = 8;    // states of the trellis code

// What a modem's symbol step asks of the front end after it named the reference point.
enum qam_rx_adapt {
  QAM_ADAPT_NONE = 0, // leave equaliser and carrier loop alone
  QAM_ADAPT_PHASE,    // carrier loop only
  QAM_ADAPT_TRAIN,    // carrier loop and equaliser, training step size
  QAM_ADAPT_TRACK,    // carrier loop and equaliser, small tracking step size
};

struct qam_rx_state {
  // set-up
  float symbolSamples; // samples a symbol at 8000 samples a second
  int filter;          // which process-wide matched filter table
  float carrierOn;     // power estimates that switch the carrier detector
  float carrierOff;
  uint32_t carrierStep; // 32-bit accumulator step of the carrier
  // line
  uint32_t carrierPhase;
  float power;
  int carrier;
  float inputScale;
  // Baseband samples as (re, im) pairs, each written twice (at slot and slot + QAM_RX_RING), so
  // that any QAM_RX_RING of them in a row stand side by side.
  float ring[2 * QAM_RX_RING][2];
  int64_t samplesIn;
  double nextTime; // moment (in samples) of the next half-symbol sample
  int half;        // 0: the next sample is a symbol centre, 1: a mid point
  float midRe, midIm, lastRe, lastIm;
  float timingPower;
  float timingGain;
  // equaliser (newest input first) and carrier loop
  float eqRe[QAM_RX_EQ_SLOTS];
  float eqIm[QAM_RX_EQ_SLOTS];
  float bufRe[QAM_RX_EQ_SLOTS];
  float bufIm[QAM_RX_EQ_SLOTS];
  float phase;
  float freq;
  // modem stage machine, shared by the three receivers
  int stage;
  int symbols;    // symbols seen in the stage
  int index;      // position inside a training segment
  int matches;    // consecutive pattern matches while searching
  int mismatches; // training symbols that did not slice to the expected point
  float errorSum;
  int zeros;
  int prevState;
  float accRe, accIm, prevRe, prevIm, prev2Re, prev2Im;
  uint32_t scramble;      // descrambler register (received bits)
  int guard;              // repeated-pattern counter of the V.27ter descrambler
  uint32_t trainScramble; // the transmitter's training scrambler, run alongside
  int trainGuard;
  int bridgeWord;
  int dataStarted; // training passed: a lost carrier now ends the reception
  int failed;      // training failed: stays failed until set up again
  // V.17: trellis decoder and the equaliser kept for short trainings
  float metric[QAM_RX_STATES];
  uint8_t fromState[QAM_RX_TRELLIS][QAM_RX_STATES];
  uint8_t label[QAM_RX_TRELLIS][QAM_RX_STATES];
  // Each state's survivor path as the trellis decoder would trace it back through fromState and
  // label: the label it passed at each position of the last QAM_RX_TRELLIS (the newest at
  // trellisPos - 1), the octets beyond them unused. Two sets, the current one named by
  // survivorSide, the next written from it.
  uint8_t survivor[2][QAM_RX_STATES][32];
  int survivorSide;
  int trellisPos;
  int trellisFill;
  int lastDiff;
  int haveSaved;
  float savedRe[QAM_RX_EQ_SLOTS];
  float savedIm[QAM_RX_EQ_SLOTS];
  float savedFreq;
  double savedTimingOffset;
};

struct fax_modem;

// The modem's step for one equalised, derotated point (zr, zi): it writes the reference point
// and returns a qam_rx_adapt value, or a negative number to stop the run (that number is
// returned by qam_rx_run).
using qam_symbol_fn = int (*)(fax_modem* modem, float zr, float zi, float* refRe, float* refIm);

// The matched filters the receivers use.
enum qam_rx_filter { QAM_FILTER_1200 = 0, QAM_FILTER_1600, QAM_FILTER_2400, QAM_FILTER_COUNT };

void qam_rx_setup(qam_rx_state* s, int carrierHz, int filter, float carrierOn, float carrierOff);
// Back to waiting for energy: line state, timing and equaliser (centre tap 1) reset.
void qam_rx_reset_line(qam_rx_state* s);
// Restarts the equaliser with only its centre tap set to gain (re, im) and the carrier loop at 0.
void qam_rx_set_centre(qam_rx_state* s, float re, float im);
// Multiplies every equaliser tap by (re, im) and restarts the carrier phase at 0: sets the line's
// gain and phase on top of what the equaliser already holds.
void qam_rx_scale_taps(qam_rx_state* s, float re, float im);
// Timing loop gain: large while acquiring, small once trained.
void qam_rx_set_timing_gain(qam_rx_state* s, float gain);

enum qam_rx_run_result {
  QAM_RUN_DONE = 0,       // all samples taken
  QAM_RUN_CARRIER_UP = 1, // stopped at the moment the carrier appeared (line state reset)
  QAM_RUN_CARRIER_DOWN = 2,
};
// Runs samples through the front end, calling fn for each symbol while the carrier is up.
// *taken receives how many samples were used; the result is a qam_rx_run_result or the
// negative number a symbol step returned.
int qam_rx_run(fax_modem* modem, qam_rx_state* s, const int16_t* audio, int samples,
               qam_symbol_fn fn, int* taken);

// Runs a whole block for a receiver whose symbol step is fn: a carrier that appears starts the
// receiver at stage 1, one lost before data restarts it (stage 0), one lost in data ends the
// reception (the sink gets -1, result -1, stage parkedStage); a failed training (fn returned a
// negative number) parks it with result -2. Otherwise the result is `samples`.
int qam_rx_drive(fax_modem* modem, qam_rx_state* s, const int16_t* audio, int samples,
                 qam_symbol_fn fn, int parkedStage);

// Keeps the last two points seen (prev and prev2).
void qam_rx_remember(qam_rx_state* s, float zr, float zi);

// Looks for a pair of points alternating (each equal to the one two symbols back, unlike the
// last); after `needed` of them scales the equaliser so that they land on a and b. Returns 1 on
// that symbol (prevState: 0 when the last point was a, 1 when b), else 0.
int qam_rx_find_alternations(qam_rx_state* s, float zr, float zi, float ar, float ai, float br,
                             float bi, int needed);

// The code (tribit or dibit) whose phase change in a table of n codes is `step`; 0 if none.
int qam_code_of_step(const uint8_t* steps, int n, int step);

// Index of the point nearest (zr, zi) among points[0], points[stride], ... below count.
int qam_nearest_point(const fax_point* points, int count, int stride, float zr, float zi);
