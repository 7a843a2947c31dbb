// The T.30 transmitting side ("t30tx"): the calling fax terminal of phases B to E. It sends CNG,
// waits for the called side's DIS, answers with TSI and DCS choosing a modem both sides support,
// sends the training check, falls back to slower modems on FTT, sends the pages the T.4 encoder
// prepares, follows each with MPS or EOP, repeats commands that get no answer and ends with DCN.
// Error correction mode is never requested. Driven by t38_iaf_tx with the samples that have
// passed; timers are values of its own sample counter (-1 = off).
#pragma once

#include "fax_list.h"
#include "fax_log.h"
#include "fax_modem.h"
#include "hdlc.h"
#include "t30_common.h"
#include "t4_encode.h"

#include <cstdint>
#include <cstdio>

enum t30tx_cmd {
  T30TX_DCS_SENT = 0,
  T30TX_TCF = 2,
  T30TX_TCF_ENDED = 3,
  T30TX_FIRST_PAGE = 4,
  T30TX_NEXT_PAGE = 6,
  T30TX_TCF_BITS = 13,
  T30TX_PAGE_BITS = 14,
  T30TX_POST_PAGE = 15,
  T30TX_DCN_SENT = 16,
};

// What the transmitter keeps beyond what both sides keep alike.
struct t30tx_state : t30_side {
  int badFrameFlag;
  uint8_t disCopy[HDLC_MAX_FRAME];
  int disLength;
  int validDis;
  int framesBeforeDis;
  int disCount;
  int retries;
  int cmd;
  int clearToSend;
  FILE* sampleLog;
  int allSent;
  t4_encoder encoder;
  int minScanMs;
  int tcfBits;
  int tcfSent;
  int tcfCount;
  int pageLength;
  int pageIndex;
  int pageOctet;
  int pageMask;
  const uint8_t* pageData;
  int nextPage;
  int pagesConfirmed;
  int imagePauseTimer;
  int trainingTimer;
  int imageEndTimer;
  int responseTimer;
  int longTraining;
  int cngSent;
  // The bit rate and row count chosen by the last DCS, and whether the page in the buffer is
  // the last one.
  int bitRate;
  int fine;
  int lastPage;
};

void t30tx_init(t30tx_state* tx, fax_list_node* pages, intptr_t value, const char* localId);
// One processing step: 0, or -1 when the exchange cannot go on. `out` is the samples taken, or
// 0 once the exchange has ended.
int t38_iaf_tx(t30tx_state* tx, int samples, int* out);
// Frees the encoder and the pages left. result: 1 when every page was confirmed, else 0;
// pages: pages confirmed.
void t30tx_done(t30tx_state* tx, int* result, int* pages);

// Parts of a step, open for tests.
int t30tx_on_frame(void* tx, int length);
int t30tx_build_dcs(t30tx_state* tx, const uint8_t* dis, int length, int withTsi);
