// What the T.30 receiver and transmitter share: the V.21 control channel they exchange frames
// over, the modem table they choose rates from, the facsimile control field values, reading bits
// of DIS and DCS frames, the station identity as it goes into CSI and TSI, and how a fax
// exchange ended.
#pragma once

#include "fax_log.h"
#include "fax_modem.h"
#include "hdlc.h"

#include <cstdint>

constexpr int T30_SYMBOLS = 512;

// The V.21 control channel of one side: the modem, the HDLC receiver with the frame it is
// collecting, and the HDLC transmitter with the symbols (flags and frames) it sends next.
struct t30_channel {
  fax_modem v21Modem;
  hdlc_rx frameReceiver;
  uint8_t rxFrame[HDLC_MAX_FRAME];
  int frameSeen; // a frame with a good check sequence arrived since the receiver was set up
  hdlc_tx frameSource;
  uint16_t txSymbols[T30_SYMBOLS];
  int txLength;
};

// Whether a timer (a value of a side's sample clock, -1 = off) has run out.
bool t30_expired(int timer, int clock);
// Sends silence on the T.38 terminal the channel's modem belongs to, if any.
void t30_send_silence(t30_channel* channel);
// Empties the symbols to send: flags only.
void t30_fill_flags(t30_channel* channel);
// Writes one frame after the frames already in the symbols; false when it does not fit.
bool t30_put_frame(t30_channel* channel, int final, const uint8_t* octets, int count);
// Sets the channel up to receive frames, each handed to `onFrame` with `user`.
void t30_listen(t30_channel* channel, fax_log* log, void* user, hdlc_frame_fn onFrame);
// Sets the channel up to send its symbols after the preamble flags.
void t30_talk(t30_channel* channel, fax_log* log);
// Takes `samples` of the control channel's signal; true once the burst being received has
// ended (the HDLC receiver stopped, possibly through the frame handler it called).
bool t30_hear(t30_channel* channel, int samples);
// Sends `samples` of the channel's symbols; true once they have all gone out.
bool t30_speak(t30_channel* channel, int samples);
// The pause before a side answers: `*timer` (a value of the side's sample clock, -1 = none)
// holds the answer back until it runs out, and is then switched off. False while it runs.
bool t30_answer_pause_over(int* timer, int clock, fax_log* log);

// One row of the modem table: the kinds used for a rate with long and short training, the bits
// 11-14 a DIS sets to offer it, the code a DCS puts there to choose it, and the bit rate.
struct t30_modem_row {
  int longKind;
  int shortKind;
  int disMask;
  int dcsCode;
  int bitRate;
  int enabled;
};

constexpr int T30_MODEM_ROWS = 8; // the row after the last stands for "no modem left"

// Fills a machine's own copy of the table, every row enabled.
void t30_modem_table_init(t30_modem_row* rows);

// Facsimile control fields as they appear in frames (first transmitted bit most significant).
enum t30_fcf : uint8_t {
  T30_FCF_DIS = 0x01,
  T30_FCF_CSI = 0x02,
  T30_FCF_NSF = 0x04,
  T30_FCF_CFR = 0x21,
  T30_FCF_FTT = 0x22,
  T30_FCF_CTR = 0x23,
  T30_FCF_MCF = 0x31,
  T30_FCF_RTN = 0x32,
  T30_FCF_RTP = 0x33,
  T30_FCF_RNR = 0x34,
  T30_FCF_ERR = 0x38,
  T30_FCF_PPR = 0x3D,
  T30_FCF_NSS = 0x44,
  T30_FCF_FNV = 0x53,
  T30_FCF_CRP = 0x58,
  T30_FCF_DCN = 0x5F,
  T30_FCF_DCS = 0xC1,
  T30_FCF_TSI = 0xC2,
  T30_FCF_NSS_X = 0xC4,
  T30_FCF_FNV_X = 0xD3,
  T30_FCF_CRP_X = 0xD8,
  T30_FCF_DCN_X = 0xDF,
  T30_FCF_MPS = 0xF2,
  T30_FCF_EOP = 0xF4,
};

// Bit n (from 1) of the information octets that follow the FCF; 0 past their end.
int t30_frame_bit(const uint8_t* info, int infoLength, int bit);
// Bits 11-14 as a number with bit 11 the most significant.
int t30_modem_bits(const uint8_t* info, int infoLength);

constexpr int T30_ID_LENGTH = 20;
// The identity as CSI and TSI carry it: at most 20 characters, the last one first, each
// character's bits reversed, padded with reversed blanks.
void t30_build_local_id(const char* text, uint8_t* out);

// How a fax exchange ended. Only T30_END_OK counts as success.
enum t30_end {
  T30_END_RUNNING = 0,
  T30_END_OK,
  T30_END_RX_TIMER,     // no answer or data from the peer for too long
  T30_END_DCS_TIMER,    // the calling side never chose a mode
  T30_END_RETRIES,      // training or commands repeated without success
  T30_END_BAD_FRAMES,   // three frames in a row with a bad check sequence
  T30_END_NO_MODEM,     // no rate left that both sides support
  T30_END_BAD_DIS,      // the called side's capabilities could not be answered
  T30_END_DISCONNECTED, // the peer disconnected before the document was complete
  T30_END_REFUSED,      // the peer refused the exchange (FNV or error correction only)
  T30_END_PAGE_FAILED,  // a page could not be coded
  T30_END_NOT_FINISHED, // the call was stopped before the exchange ended
};

const char* t30_end_text(int end);

constexpr int T30_RESPONSE_DELAY = 2000; // 250 ms before a side answers what it heard
constexpr int T30_END_DELAY = 16000;     // 2 s with both directions quiet ends the exchange

// What both sides of an exchange keep alike: the log, the sample clock with the timers every
// side runs (-1 = off), the receive and transmit states, the control channel, the data modem
// with the table it chooses from, and how the exchange ended. The receiver and the transmitter
// extend it with what only they keep.
struct t30_side {
  int t38;
  uint8_t localId[T30_ID_LENGTH];
  fax_log* log;
  int clock;
  int rxTimer;     // nothing heard from the peer for too long
  int v21Timer;    // the pause before an answer
  int endTimer;    // both directions quiet
  int badFcsCount; // frames with a bad check sequence in a row
  int tstate;
  int rstate;
  int end; // t30_end
  fax_modem dataModem;
  t30_channel channel; // V.21 frames
  t30_modem_row modems[T30_MODEM_ROWS];
  int modemIndex;
};

// Opens the log of a side cleared to zero under `name` ("t30rx", "t30tx"), takes its identity
// and switches the shared timers off.
void t30_side_open(t30_side* side, const char* name, const char* localId);
// Ends a side's set-up: every modem enabled and flags ready to send.
void t30_side_ready(t30_side* side, const char* name);
// Frees the log and reports how the exchange ended. result: 1 for T30_END_OK, else 0; pages:
// `count`.
void t30_side_close(t30_side* side, int count, int* result, int* pages);

// Records how the exchange ended, the first time only: T30_END_OK when the side holds a
// complete document (`complete`), else `end`.
void t30_finish(t30_side* side, int complete, int end);
// Ends the exchange for the reason `line` logs: no more samples are taken (`out` 0). Returns 0,
// what the step returns then.
int t30_give_up(t30_side* side, int complete, int end, const char* line, int* out);
// The checks that open every step, in order: the samples that passed go onto the clock (none is
// a fault), three bad frames in a row end the exchange with a fault, and a peer silent for too
// long ends it. Returns 1 when the step goes on, else what the step returns.
int t30_step_open(t30_side* side, int complete, int samples, int* out);
// Whether both directions are quiet: the end delay starts, and once it has run out the
// exchange ends as disconnected with `line` logged. While they are quiet the step does no more.
bool t30_both_quiet(t30_side* side, int complete, const char* line, int* out);
// The listening part of a step: the control channel takes the samples, and once a burst has
// ended an answer that is due waits out the response delay, while a burst that asked for
// nothing, heard while the side waits in `waitState` or is silent, is followed by listening for
// the next one (each frame handed to `onFrame` with `user`).
void t30_hear_step(t30_side* side, int samples, int waitState, void* user, hdlc_frame_fn onFrame);

// Takes a frame the control channel collected (`length` octets): logs it and checks it into
// `frame`. Returns its length without the check sequence, 0 or less when the check failed.
int t30_take_frame(t30_side* side, int length, uint8_t* frame, int* final);
// Writes the identity frame (CSI or TSI, named `name` in the log) after the symbols so far.
void t30_put_identity(t30_side* side, uint8_t fcf, const char* name);
// The peer asked for the last command again (CRP): it is sent once more.
void t30_on_crp(t30_side* side);
// The peer disconnected (DCN): both directions go quiet and the exchange ends.
void t30_on_dcn(t30_side* side, int complete);
