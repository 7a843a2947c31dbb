// The modem interface that the T.30 machines are written against: they hand a modem a bit source
// to send or a bit sink to receive, and drive it with blocks of 8 kHz samples. Behind it the
// T.38 terminal puts its pseudo-modem (pseudo flag 1), which turns the bits into IFP packets and
// back.
#pragma once

#include "fax_line_tx.h"
#include "fax_modem_kind.h"
#include "qam_rx.h"

#include <cstdint>

// The next bit to send (0 or 1), or negative at the end.
using fax_bit_source_fn = int (*)(void* user);
// One received bit; a negative bit ends the signal.
using fax_bit_sink_fn = void (*)(void* user, int bit);

struct t38_iaf_context;
struct fax_modem;

// The pseudo-modem behind a modem in pseudo mode: its transmit and receive runs (samples done,
// as fax_modem_tx and fax_modem_rx answer), and `restart`, told of every new transmission or
// reception set up on the modem.
struct fax_pseudo_modem {
  int (*tx)(fax_modem* modem, int samples);
  int (*rx)(fax_modem* modem, int samples);
  void (*restart)(fax_modem* modem);
};

// Line-audio state of the software V.21 modem (channel 2, 300 bit/s FSK).
constexpr int V21_WINDOW = 26;
struct v21_state {
  // transmit
  uint16_t phase;
  int bitClock;
  int bit;
  int ended;
  // receive
  int16_t history[V21_WINDOW];
  int historyPosition;
  float power;
  int carrier;
  int rxBitClock;
  int decided;
};

struct fax_modem {
  int pseudo; // 1: the T.38 pseudo-modem
  int kind;
  fax_bit_source_fn source;
  fax_bit_sink_fn sink;
  void* sourceUser;
  void* sinkUser;
  t38_iaf_context* terminal;
  const fax_pseudo_modem* pseudoModem; // set with `terminal`
  int longTraining;
  // Software modems (pseudo 0): where transmit runs write their samples, and their state.
  int16_t* txAudio;
  v21_state v21;
  fax_line_tx lineTx; // V.27ter, V.29 and V.17 transmitters
  qam_rx_state qam;   // receive state of the V.27ter, V.29 and V.17 line modems
};

// Where a software modem's transmit runs put their samples (`samples` of them per run).
void fax_modem_set_tx_audio(fax_modem* modem, int16_t* audio);
// The high-speed software transmitters: a hook told when the training is over, when the bit
// source has ended and when the trailer is out (kept across set-ups), and the line power in
// dBm0 (kept across set-ups; each modem has its usual level without it).
void fax_modem_set_tx_status(fax_modem* modem, fax_tx_status_fn fn, void* user);
void fax_modem_set_tx_power(fax_modem* modem, float dbm0);

void fax_modem_tx_init(fax_bit_source_fn source, int longTraining, fax_modem* modem, int kind);
void fax_modem_rx_init(fax_bit_sink_fn sink, int kind, fax_modem* modem);
// Switches to another kind of the same rate (short V.17 training for later pages).
void fax_modem_tx_retrain(fax_modem* modem, int kind);
void fax_modem_set_tx_user(fax_modem* modem, void* user);
void fax_modem_set_rx_user(fax_modem* modem, void* user);
// Samples done; a smaller number or -1 once the transmission has ended.
int fax_modem_tx(fax_modem* modem, int samples);
// Samples done, or -1 once the received signal has ended.
int fax_modem_rx(int samples, const int16_t* audio, fax_modem* modem);
int fax_modem_rx_parked(fax_modem* modem);
