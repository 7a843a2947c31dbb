// HDLC framing of T.30 control frames: frame check sequence, frame building and checking, a bit
// source that sends symbols with flags and zero insertion, and a bit receiver that finds flags,
// removes inserted zeros and hands complete frames to its owner.
//
// Frames are held as octets in transmission order with the first transmitted bit as the most
// significant bit: address 0xFF, control 0xC0 (more follow) or 0xC8 (final), FCF, information,
// then the FCS, high octet first.
#pragma once

#include <cstdint>

// A symbol is an octet value 0-255 or the flag symbol.
constexpr uint16_t HDLC_FLAG_SYMBOL = 0x807E;
constexpr int HDLC_MAX_FRAME = 512;
// Frame check over a whole received frame, FCS included, of a good frame.
constexpr uint16_t HDLC_FCS_GOOD = 0xE2F0;

uint16_t hdlc_fcs(const uint8_t* octets, int count);
// Only the low 8 bits of each symbol enter.
uint16_t hdlc_fcs_symbols(const uint16_t* symbols, int count);
// Writes address, control (0xC8 when final, else 0xC0), the octets and the FCS as symbols.
// Returns count + 4; `out` must hold that many symbols.
int hdlc_build_frame(int final, const uint8_t* octets, int count, uint16_t* out);
// Checks a received frame and copies FCF and information to `out` (room for 512 octets).
// Returns their length, or 0 for a frame that is too short or too long, has a wrong address or
// control, or a bad FCS. Sets `final` from the control octet.
int hdlc_check_frame(int length, int* final, const uint8_t* frame, uint8_t* out);
// As hdlc_check_frame for frames of 5 to 514 octets, but returns the negative length when only
// the FCS is bad.
int hdlc_check_frame_signed(int* final, uint8_t* out, int length, const uint8_t* frame);

struct hdlc_tx {
  const uint16_t* symbols;
  int count;
  int preambleFlags; // flags still to send before the symbols
  int current;       // symbol being sent
  int mask;          // next bit of it; 0 = take a new symbol
  int zeroPending;   // an inserted zero is due
  int ones;          // consecutive ones sent
  int index;         // index of the current symbol, -1 before the first
};

void hdlc_tx_init(hdlc_tx* source, const uint16_t* symbols, int preambleFlags, int count);
// The next bit to send: 0, 1, or -1 at the end.
int hdlc_tx_bit(hdlc_tx* source);

enum hdlc_rx_state {
  HDLC_RX_HUNTING = 0,
  HDLC_RX_PREAMBLE,
  HDLC_RX_BETWEEN,
  HDLC_RX_FRAME,
  HDLC_RX_STOPPED
};

// onFrame: < 0 hunt again, > 0 stop (the final frame was handled), 0 wait for the next frame.
using hdlc_frame_fn = int (*)(void* user, int length);
using hdlc_octets_fn = void (*)(void* user, const uint8_t* octets, int count);

struct hdlc_rx {
  int state;
  hdlc_frame_fn onFrame;
  hdlc_octets_fn onOctets; // sees each frame's octets as they arrive, never its FCS
  uint8_t* buffer;
  int bufferSize; // 512
  void* user;
  int flagCount;
  unsigned shift;
  int bitCount;
  int ones;
  int frameLength;
  int flagPattern;         // the last zero followed six or more ones
  int minPreambleFlags;    // a frame needs more flags than this before it: 15
  int preambleReportFlags; // flags after which a preamble counts as seen: 3
};

// `buffer` must hold 512 octets.
void hdlc_rx_init(hdlc_rx* receiver, uint8_t* buffer, void* user, hdlc_frame_fn onFrame);
// One received bit; a negative bit ends the signal and stops the receiver.
void hdlc_rx_bit(hdlc_rx* receiver, int bit);
