// The T.30 receiving side ("t30rx"): the called fax terminal of phases B to E. It announces
// itself with CED, CSI and DIS (repeated until a DCS arrives), judges the training check and
// answers CFR or FTT, receives pages and hands their T.4 data octet by octet to page callbacks,
// answers MPS and EOP with MCF (or RTP, RTN) and ends after DCN. It works over the modem
// interface of fax_modem.h and is driven by t38_iaf_rx with the samples that have passed; all
// its timers are values of its own sample counter (-1 = off).
#pragma once

#include "fax_log.h"
#include "fax_modem.h"
#include "hdlc.h"
#include "t30_common.h"

#include <cstdint>
#include <cstdio>

using t30rx_page_open_fn = int (*)(void* user, int twoD, int resolution, int pageNumber);
using t30rx_page_octet_fn = int (*)(void* user, int octet);
using t30rx_page_close_fn = int (*)(void* user);

enum t30rx_cmd {
  T30RX_WAIT_DCS = 0,
  T30RX_GOT_DCS = 2,
  T30RX_TCF_ENDED = 3,
  T30RX_CFR_SENT = 4,
  T30RX_FTT_SENT = 5,
  T30RX_MCF_SENT = 6,
  T30RX_RTP_SENT = 8,
  T30RX_RTN_SENT = 9,
  T30RX_EOP_ANSWERED = 10,
  T30RX_RX_TCF = 11,
  T30RX_RX_PAGE = 12,
  T30RX_PAGE_ENDED = 15,
  T30RX_DCN_SENT = 16,
};

// What the receiver keeps beyond what both sides keep alike.
struct t30rx_state : t30_side {
  int fttCount;
  int tcfAttempts;
  int cmd;
  int doneCount;
  int tcfRate;
  int tcfZeros;
  int tcfOnes;
  int pageOctet;
  int pageBitCount;
  int twoD;
  int resolution;
  int pageNumber;
  int quality;
  const char* filePrefix;
  FILE* pageFile;
  int retxFlag;
  void* user;
  t30rx_page_open_fn onPageOpen;
  t30rx_page_octet_fn onPageOctet;
  t30rx_page_close_fn onPageClose;
  int cedPauseTimer;
  int pauseTimer;
  int pauseMs;
  int dcsTimer;
  int nextRstate;
  // The pages confirmed with MCF, whether a page is open, and whether the last page was
  // confirmed (the document is complete even if DCN never comes).
  int pagesReceived;
  int pageOpen;
  int pagePending; // a page reception started; the page opens with its first data
  int eopConfirmed;
};

void t30rx_init(t30rx_state* rx, const char* localId);
// One processing step: 0, or -1 when the exchange cannot go on. `out` is the samples taken, or
// 0 once the exchange has ended.
int t38_iaf_rx(t30rx_state* rx, int samples, int* out);
// Closes an open page and frees the log channel. result: 1 when the document was received
// completely, else 0; pages: pages confirmed to the peer.
void t30rx_done(t30rx_state* rx, int* result, int* pages);

// Parts of a step, open for tests.
int t30rx_on_frame(void* rx, int length);
int t30rx_on_dcs(int length, t30rx_state* rx, const uint8_t* frame);
void t30rx_build_dis(t30rx_state* rx);
