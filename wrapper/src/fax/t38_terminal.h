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
#include "t38_ifp.h"

#include <cstdint>

enum t38_iaf_mode { T38_IAF_SEND = 0, T38_IAF_RECEIVE = 1 };

// What the terminal and its pseudo-modem share with the T.30 machine embedded in it: the
// machine's sample clock, the two flags the terminal sets for the transmitter, the machine's
// four modems and what it was created with.
struct t30_link {
  int t38;           // 1 = T.38 operation
  int samples;       // sample counter, 8000 a second; printed by the log channels
  int clearToSend;   // send side: the peer has stopped sending
  int responseTimer; // send side: samples until the response time-out, 0 = stopped
  fax_modem v21Tx;   // control frames
  fax_modem v21Rx;
  fax_modem dataTx; // TCF and pages
  fax_modem dataRx;
  fax_list_node* pages; // send side: the pages still to send
  char localId[21];
};

constexpr int T38_IAF_SYMBOLS = 512;
constexpr int T38_IAF_TX_CHUNK = 80; // image octets sent in one data field at most

struct t38_iaf_context {
  int mode;
  t30_link t30;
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

// Sets up the terminal for one fax call. Mode 0 sends `pages` (the terminal keeps them until
// t38_iaf_done), mode 1 receives. All four modems of the embedded machine become pseudo-modems.
void t38_iaf_init(fax_list_node* pages, int mode, t38_iaf_context* terminal, t38_ifp_context* ifp,
                  const char* localId);
// Makes the terminal's callbacks the IFP layer's receive callbacks; the owner sets the layer's
// rxUser to the terminal.
void t38_iaf_attach_ifp(t38_ifp_context* ifp);
// Hands back the pages not sent and the call's result, and frees what the terminal holds.
void t38_iaf_done(fax_list_node** pages, int* result, t38_iaf_context* terminal);

int t38_iaf_on_missing(void* terminal, uint16_t seq);
int t38_iaf_on_indicator(void* terminal, uint16_t seq, int indicator);
int t38_iaf_on_data(void* terminal, uint16_t seq, int dataType, int fieldType,
                    const uint8_t* octets, int length);

// The pseudo-modem behind fax_modem_tx and fax_modem_rx.
int t38_modem_tx(fax_modem* modem, int samples);
int t38_modem_rx(fax_modem* modem, int samples);

int t38_modem_send_silence(t38_iaf_context* terminal);
int t38_modem_send_cng(t38_iaf_context* terminal);
int t38_modem_send_ced(t38_iaf_context* terminal);
int t38_modem_send_training(t38_iaf_context* terminal, int kind);
