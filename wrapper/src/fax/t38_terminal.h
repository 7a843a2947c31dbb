// The T.38 fax terminal ("t38_iaf") and its pseudo-modem. The terminal joins one T.30 machine
// (the transmitter when the call sends, the receiver when it receives) to the IFP layer: what
// the machine sends to its modems becomes IFP indicators, HDLC data fields and T.4 image data;
// what arrives in IFP packets is buffered and played back to the machine as bits.
// Single-threaded: the owning stream's thread runs everything; nothing is locked.
#pragma once

#include "fax_list.h"
#include "fax_log.h"
#include "fax_modem.h"
#include "hdlc.h"
#include "t30rx.h"
#include "t30tx.h"
#include "t38_ifp.h"

#include <cstdint>

enum t38_iaf_mode { T38_IAF_SEND = 0, T38_IAF_RECEIVE = 1 };

// The T.30 machine embedded in the terminal: the transmitter in mode 0, the receiver in mode 1.
union t38_iaf_machine {
  t30tx_state tx;
  t30rx_state rx;
};

constexpr int T38_IAF_SYMBOLS = 512;
constexpr int T38_IAF_TX_CHUNK = 80; // image octets sent in one data field at most

struct t38_iaf_context {
  int mode;
  t38_iaf_machine t30;
  hdlc_rx frameParser; // re-reads the transmitter's V.21 bit stream (send side)
  hdlc_tx frameSender; // plays buffered frames to the receiver
  int hdlcTxActive;
  int deliveryStarted;
  t38_ifp_context* ifp;
  uint8_t parsedFrame[HDLC_MAX_FRAME];
  uint16_t frameSymbols[T38_IAF_SYMBOLS];
  int framePosition;
  uint8_t rxOctets[HDLC_MAX_FRAME];
  int rxOctetCount;
  fax_list_node* imageQueue;
  fax_chunk* currentChunk;
  int chunkIndex;
  int txOctet; // send side: image bits gathered from the least significant bit up
  int txBitCount;
  uint8_t txOctets[T38_IAF_TX_CHUNK + 16];
  int txOctetCount;
  int flushPending;
  double bitFraction;
  int imageActive;
  int finalSeen;
  int frameReady;
  int imageData;
  int imageEnd;
  int newFrame;
  int v21Active;
  int flagsIndicated;
  int highSpeedActive;
  int imageCalls;
  fax_log* log; // "t38_iaf"
};

// Sets up the terminal for one fax call. Mode 0 sends `pages` (the transmitter owns them from
// here on), mode 1 receives. The embedded machine's modems become pseudo-modems.
void t38_iaf_init(fax_list_node* pages, int mode, t38_iaf_context* terminal, t38_ifp_context* ifp,
                  const char* localId);
// Makes the terminal's callbacks the IFP layer's receive callbacks; the owner sets the layer's
// rxUser to the terminal.
void t38_iaf_attach_ifp(t38_ifp_context* ifp);
// Ends the embedded machine: result 1 when the document went through completely, else 0, and
// the pages confirmed; frees what the terminal holds.
void t38_iaf_done(int* pages, int* result, t38_iaf_context* terminal);
// How the exchange ended (t30_end), also after t38_iaf_done.
int t38_iaf_end(const t38_iaf_context* terminal);

// The embedded machine's modems and sample counter, whichever side it is.
fax_modem* t38_iaf_v21_modem(t38_iaf_context* terminal);
fax_modem* t38_iaf_data_modem(t38_iaf_context* terminal);
int* t38_iaf_clock(t38_iaf_context* terminal);

int t38_iaf_on_missing(void* terminal, uint16_t seq);
int t38_iaf_on_indicator(void* terminal, uint16_t seq, int indicator);
int t38_iaf_on_data(void* terminal, uint16_t seq, int dataType, int fieldType,
                    const uint8_t* octets, int length);

// The pseudo-modem behind fax_modem_tx and fax_modem_rx.
int t38_modem_tx(fax_modem* modem, int samples);
int t38_modem_rx(fax_modem* modem, int samples);
// The same as the terminal hands it to its modems.
extern const fax_pseudo_modem t38_pseudo_modem;

int t38_modem_send_silence(t38_iaf_context* terminal);
int t38_modem_send_cng(t38_iaf_context* terminal);
int t38_modem_send_ced(t38_iaf_context* terminal);
int t38_modem_send_training(t38_iaf_context* terminal, int kind);
