/*
 * Runs the sending side as two small state machines stepped by the sample count: tstate says what
 * is being sent and rstate whether the line is listened to. A received frame goes through
 * t30tx_on_frame to dispatch, which builds the next command or starts page data, while t38_iaf_tx
 * moves the current transmission on and lets command_sent or image_ended choose what follows. The
 * cmd field links the two, because it remembers what was sent last and so which answer to wait for
 * or what to repeat. t30tx_init must come first, then one t38_iaf_tx call per block of samples,
 * and t30tx_done at the end.
 */
#include "t30tx.h"

#include "t38_terminal.h"

#include <cstring>

namespace {

// Timers count samples at 8000 per second, so 8 samples make a millisecond and kRxTimeout is
// 360000.
constexpr int kSecond = 8000;
constexpr int kRxTimeout = 45 * kSecond;
constexpr int kImagePause = 800;       // 100 ms before training and after the data
constexpr int kTcfAnswerTime = 28000;  // 3.5 s
constexpr int kPageAnswerTime = 49600; // 6.2 s
// Caps the training checks sent and the DIS frames received over the whole exchange. kMaxRepeats
// is the tighter limit: it counts failed answers and timeouts together, and only an MCF sets that
// count back to 0.
constexpr int kMaxRetries = 16;
constexpr int kMaxRepeats = 3;
constexpr int kMaxFramesBeforeDis = 10;

// Minimum scan line time: the DIS's bits 21-23 (plus 8 at 7.7 l/mm) give the code for the DCS,
// the code gives the time in ms.
constexpr int kScanCode[16] = {0, 1, 2, 2, 4, 1, 0, 7, 0, 1, 2, 4, 4, 0, 2, 7};
constexpr int kScanMs[8] = {20, 40, 10, 0, 5, 0, 0, 0};

// The first failure decides how the exchange ended; a document confirmed to the last page
// stays a success.
void finish(t30tx_state* tx, int end) {
  t30_finish(tx, tx->allSent, end);
}

void build_command(t30tx_state* tx, uint8_t fcf) {
  t30_fill_flags(&tx->channel);
  t30_put_frame(&tx->channel, 1, &fcf, 1);
}

// The outcome is recorded before the DCN goes out, so a caller that has sent the whole document
// must set allSent first. rstate 6 stops listening, since no answer to a DCN is expected.
void send_dcn(t30tx_state* tx, int end) {
  finish(tx, end);
  build_command(tx, T30_FCF_DCN_X);
  fax_log_printf(tx->log, "DCN command constructed\n");
  t30_talk(&tx->channel, tx->log);
  tx->cmd = T30TX_DCN_SENT;
  tx->tstate = 5;
  tx->rstate = 6;
}

int image_bit(void* user);

void start_tcf(t30tx_state* tx) {
  ++tx->tcfCount;
  tx->imagePauseTimer = tx->clock + kImagePause;
  const t30_modem_row& row = tx->modems[tx->modemIndex];
  // 306/200 is 1.53 seconds' worth of bits: at 9600 bit/s this gives 14688. image_bit compares
  // with <=, so it sends one zero bit more, 14689.
  tx->tcfBits = row.bitRate * 306 / 200;
  tx->imageEndTimer = -1;
  tx->tcfSent = 0;
  fax_log_printf(tx->log, "tcf: modem %d - %s\n", tx->modemIndex, fax_modem_name(row.longKind));
  fax_modem_tx_init(image_bit, 1, &tx->dataModem, row.longKind);
  // image_bit casts its user pointer straight to t30tx_state, so the pointer must be set before
  // the modem asks for its first bit.
  fax_modem_set_tx_user(&tx->dataModem, tx);
  tx->longTraining = 1;
  tx->cmd = T30TX_TCF;
  tx->tstate = 6;
  tx->clearToSend = 1;
  fax_log_printf(tx->log, "TCF\n");
}

// Rewinds to the start of whatever the encoder's buffer holds and codes nothing itself. This is
// what lets a page be sent again after RTN.
void start_page(t30tx_state* tx) {
  tx->imagePauseTimer = tx->clock + kImagePause;
  tx->imageEndTimer = -1;
  tx->pageIndex = 0;
  tx->pageMask = 0;
  tx->pageData = tx->encoder.buffer;
  tx->pageLength = tx->encoder.length;
  const t30_modem_row& row = tx->modems[tx->modemIndex];
  int kind = tx->longTraining ? row.longKind : row.shortKind;
  fax_log_printf(tx->log, "doc: modem %d - %s\n", tx->modemIndex, fax_modem_name(kind));
  if (tx->longTraining) {
    fax_modem_tx_init(image_bit, 1, &tx->dataModem, kind);
  } else {
    fax_modem_tx_retrain(&tx->dataModem, kind);
  }
  fax_modem_set_tx_user(&tx->dataModem, tx);
}

// Codes the next page of the list; false when none is left or it cannot be coded.
bool next_page(t30tx_state* tx) {
  if (!t4_next_page(&tx->encoder)) {
    return false;
  }
  // Looks ahead: an empty list after taking this page means nothing follows it. image_ended relies
  // on this to choose between MPS and EOP.
  tx->lastPage = tx->encoder.pages == nullptr;
  return true;
}

// Entered on each CFR, so it serves the first page as well as the page after a retraining.
// nextPage decides which: 1 takes a new page from the list, 0 (set by RTN) sends the buffer again,
// provided it holds data.
void start_pages(t30tx_state* tx) {
  tx->longTraining = 0;
  // Bits per second times milliseconds counts thousandths of a bit: 9600 bit/s and 10 ms give
  // 96000, which stands for 96 bits. It is set before next_page so that the page is coded with the
  // rate of the latest DCS.
  tx->encoder.minRowBits = tx->bitRate * tx->minScanMs;
  fax_log_printf(tx->log, "pages_init\n");
  fax_log_printf(tx->log, "fill0 = %d\n", tx->encoder.minRowBits);
  fax_log_printf(tx->log, "end of pages_init\n");
  bool havePage = tx->encoder.length > 0;
  if (tx->nextPage == 1) {
    havePage = next_page(tx);
  }
  if (!havePage) {
    send_dcn(tx, T30_END_PAGE_FAILED);
    return;
  }
  start_page(tx);
  tx->tstate = 7;
  tx->rstate = 6;
  tx->cmd = T30TX_FIRST_PAGE;
  fax_log_printf(tx->log, "DOC\n");
}

// A page was confirmed: the next one follows at once, or the exchange ends.
void page_confirmed(t30tx_state* tx) {
  ++tx->pagesConfirmed;
  if (tx->lastPage) {
    // Must be set before send_dcn, whose finish call passes allSent on when the outcome is
    // recorded.
    tx->allSent = 1;
    send_dcn(tx, T30_END_OK);
    return;
  }
  if (!next_page(tx)) {
    send_dcn(tx, T30_END_PAGE_FAILED);
    return;
  }
  start_page(tx);
  tx->tstate = 7;
  tx->rstate = 6;
  tx->cmd = T30TX_NEXT_PAGE;
  fax_log_printf(tx->log, "DOC\n");
}

void on_mcf(t30tx_state* tx) {
  tx->longTraining = 0;
  tx->retries = 0;
  page_confirmed(tx);
}

// Handles FTT, RTN and RTP alike by sending a new DCS. t30tx_build_dcs searches from the row after
// modemIndex, so each retraining also moves on to a later modem row. Two such answers in a row are
// followed; the third ends the exchange. An FTT leaves nextPage alone, so a choice made by an
// earlier RTN or RTP survives further failed training.
void retrain(t30tx_state* tx, uint8_t fcf) {
  ++tx->retries;
  tx->longTraining = 1;
  if (tx->retries >= kMaxRepeats) {
    send_dcn(tx, T30_END_RETRIES);
    return;
  }
  if (fcf == T30_FCF_RTP) {
    // The page arrived; only the training is to be repeated. After the last page nothing is
    // left to send, so the document is complete.
    ++tx->pagesConfirmed;
    if (tx->lastPage) {
      tx->allSent = 1;
      send_dcn(tx, T30_END_OK);
      return;
    }
    tx->nextPage = 1;
  } else if (fcf == T30_FCF_RTN) {
    tx->nextPage = 0;
  }
  if (tx->modemIndex >= T30_MODEM_ROWS) {
    fax_log_printf(tx->log, "no modems left to try...\n");
    send_dcn(tx, T30_END_NO_MODEM);
    return;
  }
  if (!t30tx_build_dcs(tx, tx->disCopy, tx->disLength, 0)) {
    fax_log_printf(tx->log, "bad DIS\n");
    send_dcn(tx, T30_END_NO_MODEM);
    return;
  }
  t30_talk(&tx->channel, tx->log);
  tx->tstate = 5;
  tx->rstate = 6;
  tx->cmd = T30TX_DCS_SENT;
}

// A repeated DIS is answered afresh and takes the next modem row, just as a failed training does.
// The frame is kept because retrain and repeat_command build later DCS frames from it without
// hearing another DIS.
int on_dis(int length, t30tx_state* tx, const uint8_t* frame) {
  int kept = length < HDLC_MAX_FRAME ? length : HDLC_MAX_FRAME;
  std::memcpy(tx->disCopy, frame, static_cast<size_t>(kept));
  ++tx->disCount;
  tx->disLength = kept;
  fax_log_bits(kept, tx->log, frame);
  if (tx->modemIndex >= T30_MODEM_ROWS) {
    fax_log_printf(tx->log, "no modems left to try...\n");
    send_dcn(tx, T30_END_NO_MODEM);
    return 0;
  }
  if (!t30tx_build_dcs(tx, frame, kept, 1)) {
    fax_log_printf(tx->log, "bad DIS\n");
    // Forgetting the DIS keeps repeat_command from building a DCS out of it; on a timeout it just
    // listens again.
    tx->validDis = 0;
    tx->disLength = 0;
    return -1;
  }
  t30_talk(&tx->channel, tx->log);
  tx->tstate = 5;
  tx->rstate = 6;
  tx->cmd = T30TX_DCS_SENT;
  tx->validDis = 1;
  return 0;
}

// How the log names the answers a transmitter retrains or gives up on.
const char* frame_log_name(uint8_t fcf) {
  static constexpr struct {
    uint8_t fcf;
    const char* name;
  } kNames[] = {{T30_FCF_FTT, "a FTT"}, {T30_FCF_RTN, "a RTN"}, {T30_FCF_RTP, "a RTP"},
                {T30_FCF_CTR, "a CTR"}, {T30_FCF_RNR, "a RNR"}, {T30_FCF_ERR, "an ERR"},
                {T30_FCF_PPR, "a PPR"}, {T30_FCF_FNV, "a FNV"}};
  for (const auto& n : kNames) {
    if (n.fcf == fcf) {
      return n.name;
    }
  }
  return "an unknown";
}

int dispatch(t30tx_state* tx, const uint8_t* frame, int length) {
  // A frame with a good checksum stops the repeat timer, even one that is then ignored.
  tx->responseTimer = -1;
  // Ten good frames are let through without a usable DIS. The eleventh ends the exchange, even if
  // it is itself a DIS.
  if (!tx->validDis && ++tx->framesBeforeDis > kMaxFramesBeforeDis) {
    send_dcn(tx, T30_END_BAD_DIS);
    return 0;
  }
  // The top bit of the control octet tells the two directions apart in T.30, so it is masked off
  // and one case matches both forms.
  uint8_t fcf = frame[0] & 0x7F;
  switch (fcf) {
  case T30_FCF_DIS:
    fax_log_printf(tx->log, "got a DIS frame\n");
    return on_dis(length, tx, frame);
  case T30_FCF_CSI:
    fax_log_printf(tx->log, "got a CSI frame\n");
    return 0;
  case T30_FCF_NSF:
  case T30_FCF_NSS:
    fax_log_printf(tx->log, "got a NSF/NSS frame. ignoring...\n");
    return 0;
  case T30_FCF_CFR:
    fax_log_printf(tx->log, "got a CFR frame\n");
    start_pages(tx);
    return 0;
  case T30_FCF_FTT:
  case T30_FCF_RTN:
  case T30_FCF_RTP:
    fax_log_printf(tx->log, "got %s frame\n", frame_log_name(fcf));
    retrain(tx, fcf);
    return 0;
  case T30_FCF_MCF:
    fax_log_printf(tx->log, "got a MCF frame\n");
    on_mcf(tx);
    return 0;
  case T30_FCF_CTR:
  case T30_FCF_RNR:
  case T30_FCF_ERR:
  case T30_FCF_PPR:
  case T30_FCF_FNV:
    // Error correction or a refusal: this machine cannot go on.
    fax_log_printf(tx->log, "got %s frame\n", frame_log_name(fcf));
    send_dcn(tx, T30_END_REFUSED);
    return 0;
  case T30_FCF_CRP:
    t30_on_crp(tx);
    return 0;
  case T30_FCF_DCN:
    t30_on_dcn(tx, tx->allSent);
    return 0;
  default:
    return 0;
  }
}

// The data modem pulls its bits here, one per call, and -1 means there are no more. Running out
// changes cmd to T30TX_TCF_ENDED or T30TX_POST_PAGE, so further calls keep returning -1 until
// image_ended has acted on it.
int image_bit(void* user) {
  auto* tx = static_cast<t30tx_state*>(user);
  if (tx->cmd == T30TX_TCF || tx->cmd == T30TX_TCF_BITS) {
    tx->cmd = T30TX_TCF_BITS;
    if (tx->tcfSent <= tx->tcfBits) {
      ++tx->tcfSent;
      return 0;
    }
    // Listening resumes as soon as the data runs out, before the closing pause is over.
    tx->rstate = 2;
    tx->cmd = T30TX_TCF_ENDED;
    return -1;
  }
  if (tx->cmd == T30TX_TCF_ENDED || tx->cmd == T30TX_POST_PAGE) {
    return -1;
  }
  tx->cmd = T30TX_PAGE_BITS;
  if (tx->pageMask == 0) {
    if (!tx->pageData || tx->pageIndex >= tx->pageLength) {
      tx->rstate = 2;
      tx->cmd = T30TX_POST_PAGE;
      return -1;
    }
    tx->pageOctet = tx->pageData[tx->pageIndex++];
    tx->pageMask = 1;
  }
  // Octets go out lowest bit first: 0x05 is sent as 1, 0, 1 and five zeros. Shifting the mask past
  // 0x80 leaves 0, which makes the next call fetch a new octet.
  int bit = (tx->pageOctet & tx->pageMask) ? 1 : 0;
  tx->pageMask = (tx->pageMask << 1) & 0xFF;
  return bit;
}

// Runs once the pause after the data is over. A training check is followed by silence and a wait
// for CFR or FTT, while a page needs a command of its own before an answer can come.
void image_ended(t30tx_state* tx) {
  if (tx->cmd == T30TX_TCF_ENDED) {
    fax_log_printf(tx->log, "end of TCF\n");
    t30_listen(&tx->channel, tx->log, tx, t30tx_on_frame);
    tx->tstate = 8;
    tx->rstate = 2;
    tx->responseTimer = tx->clock + kTcfAnswerTime;
    return;
  }
  fax_log_printf(tx->log, "end of DOC\n");
  if (!tx->lastPage) {
    build_command(tx, T30_FCF_MPS);
    fax_log_printf(tx->log, "MPS command constructed\n");
  } else {
    build_command(tx, T30_FCF_EOP);
    fax_log_printf(tx->log, "EOP command constructed\n");
  }
  t30_talk(&tx->channel, tx->log);
  tx->cmd = T30TX_POST_PAGE;
  tx->tstate = 5;
  tx->rstate = 6;
  tx->v21Timer = tx->clock + T30_RESPONSE_DELAY;
}

// Works through its timers in a fixed order over many steps: pause, training, data, closing pause.
// Each stage returns until its timer has run out and then sets it to -1, so the next step falls
// through to the following stage.
void image_step(t30tx_state* tx, int samples) {
  if (tx->t38 && !tx->clearToSend && tx->imageEndTimer < 0) {
    fax_log_printf(tx->log, "HStx: Not clear to send\n");
    return;
  }
  if (tx->imagePauseTimer >= 0) {
    if (!t30_expired(tx->imagePauseTimer, tx->clock)) {
      return;
    }
    tx->imagePauseTimer = -1;
    if (tx->channel.v21Modem.terminal) {
      t38_modem_send_training(tx->channel.v21Modem.terminal, tx->dataModem.kind);
    }
    // The training time is in milliseconds; times 8 turns it into samples.
    tx->trainingTimer = tx->clock + fax_modem_training_ms(tx->dataModem.kind) * 8;
    return;
  }
  if (tx->imageEndTimer >= 0) {
    if (!t30_expired(tx->imageEndTimer, tx->clock)) {
      return;
    }
    tx->imageEndTimer = -1;
    image_ended(tx);
    return;
  }
  if (tx->trainingTimer >= 0) {
    if (!t30_expired(tx->trainingTimer, tx->clock)) {
      return;
    }
    tx->trainingTimer = -1;
  }
  // Taking fewer samples than offered is the sign that image_bit has run out. image_ended is put
  // off by 800 samples so the data is followed by 100 ms of silence.
  if (fax_modem_tx(&tx->dataModem, samples) < samples) {
    tx->imageEndTimer = tx->clock + kImagePause;
    t30_send_silence(&tx->channel);
    tx->clearToSend = 0;
  }
}

void command_sent(t30tx_state* tx) {
  fax_log_printf(tx->log, "command transmitted\n");
  t30_send_silence(&tx->channel);
  // A DCS leads directly into the training check without waiting for an answer. MPS and EOP start
  // the 6.2 s wait, and after DCN both states are idle.
  switch (tx->cmd) {
  case T30TX_DCS_SENT:
    start_tcf(tx);
    break;
  case T30TX_POST_PAGE:
    t30_listen(&tx->channel, tx->log, tx, t30tx_on_frame);
    tx->rstate = 2;
    tx->tstate = 8;
    tx->responseTimer = tx->clock + kPageAnswerTime;
    break;
  case T30TX_DCN_SENT:
    tx->tstate = 8;
    tx->rstate = 6;
    break;
  default:
    break;
  }
}

// Runs when an answer is overdue and also right after a bad frame, which sets the response timer
// to 0. Clearing badFrameFlag here lets t30tx_on_frame take frames again.
void repeat_command(t30tx_state* tx) {
  fax_log_printf(tx->log, "response timer expired... resending last command\n");
  tx->badFrameFlag = 0;
  tx->responseTimer = -1;
  if (!tx->validDis) {
    // Nothing was sent yet (a bad frame while waiting for the DIS): listen again.
    t30_listen(&tx->channel, tx->log, tx, t30tx_on_frame);
    return;
  }
  ++tx->retries;
  // Two repeats are made, and the third expiry gives up. The count is shared with retrain, so an
  // FTT followed by a timeout already makes two.
  if (tx->retries < kMaxRepeats) {
    if (tx->cmd == T30TX_TCF_ENDED || tx->cmd == T30TX_DCS_SENT) {
      // An unanswered training check is treated like a failed one: the DCS is rebuilt for the next
      // modem row, and T30TX_DCS_SENT makes command_sent send a new training check after it.
      if (tx->modemIndex >= T30_MODEM_ROWS || !t30tx_build_dcs(tx, tx->disCopy, tx->disLength, 1)) {
        fax_log_printf(tx->log, "no modems left to try...\n");
        send_dcn(tx, T30_END_NO_MODEM);
      } else {
        tx->cmd = T30TX_DCS_SENT;
      }
    } else if (tx->cmd != T30TX_DCN_SENT) {
      // No frame is built on this path, so the repeat depends on the channel still holding the
      // last command.
      tx->cmd = T30TX_POST_PAGE;
    }
    t30_talk(&tx->channel, tx->log);
    tx->rstate = 6;
    tx->tstate = 5;
  } else {
    send_dcn(tx, T30_END_RX_TIMER);
  }
  tx->v21Timer = tx->clock + T30_RESPONSE_DELAY;
  tx->responseTimer = -1;
}

} // namespace

void t30tx_init(t30tx_state* tx, fax_list_node* pages, intptr_t value, const char* localId) {
  // Clears the whole state, so it has to precede the calls that open the log and the encoder.
  std::memset(tx, 0, sizeof *tx);
  t30_side_open(tx, "t30tx", localId);
  t4_encoder_init(&tx->encoder, pages, value);
  tx->nextPage = 1;
  tx->tstate = 2;
  tx->rstate = 2;
  t30_listen(&tx->channel, tx->log, tx, t30tx_on_frame);
  tx->modemIndex = 0;
  // Off is -1, not 0: after the memset these timers would count as long expired. A bad frame uses
  // exactly that, setting responseTimer to 0 to force a repeat at the next step.
  tx->imagePauseTimer = tx->trainingTimer = tx->imageEndTimer = tx->responseTimer = -1;
  t30_side_ready(tx, "t30tx");
}

// Picks page size, scan time and modem from the DIS and queues the DCS, returning 0 if the DIS is
// unusable or no modem row is left. The flags and the TSI may already be in the channel by then,
// so callers must not transmit after a 0 without building another command.
int t30tx_build_dcs(t30tx_state* tx, const uint8_t* dis, int length, int withTsi) {
  // The DCS is as long as the DIS it answers and is built in a 16-octet array, which sets the
  // upper bound. The lower one guarantees three information octets, enough for bits up to 24.
  if (length < 4 || length > 16) {
    return 0;
  }
  t30_fill_flags(&tx->channel);
  if (withTsi) {
    t30_put_identity(tx, T30_FCF_TSI, "TSI");
  }
  const uint8_t* info = dis + 1;
  int infoLength = length - 1;
  if (!t30_frame_bit(info, infoLength, 10)) {
    return 0;
  }
  tx->fine = t30_frame_bit(info, infoLength, 15);
  tx->encoder.width = T4_WIDTH_A4;
  if (tx->fine) {
    tx->encoder.maxRows = T4_ROWS_FINE;
    tx->encoder.rowsPerLine = 1;
    fax_log_printf(tx->log, "sizes: Width R8 Height 297mm * 7.7l/mm\n");
  } else {
    // Pages are made at 7.7 l/mm; a peer without it gets them at 3.85 l/mm, two rows in one,
    // so that no page loses its lower half.
    tx->encoder.maxRows = T4_ROWS_STANDARD;
    tx->encoder.rowsPerLine = 2;
    fax_log_printf(tx->log, "sizes: Width R8 Height 297mm * 3.85l/mm\n");
  }
  int scanIndex = t30_frame_bit(info, infoLength, 21) << 2 |
                  t30_frame_bit(info, infoLength, 22) << 1 | t30_frame_bit(info, infoLength, 23);
  // For example, bits 21 to 23 as 0, 1, 1 give index 3, code 2 and 10 ms. With fine resolution the
  // index is 11, giving code 4 and 5 ms.
  int scanCode = kScanCode[scanIndex + (tx->fine ? 8 : 0)];
  tx->minScanMs = kScanMs[scanCode];

  int offered = t30_modem_bits(info, infoLength);
  // The search starts after the current row, so a row is not tried twice and row 0, the starting
  // value, is never chosen.
  int row = tx->modemIndex + 1;
  for (; row < T30_MODEM_ROWS; ++row) {
    if (tx->modems[row].enabled && (tx->modems[row].disMask & offered) != 0) {
      break;
    }
  }
  if (row >= T30_MODEM_ROWS) {
    // An index past the table marks the modems as used up; on_dis, retrain and repeat_command
    // check for it before building again.
    tx->modemIndex = T30_MODEM_ROWS;
    return 0;
  }
  fax_log_printf(tx->log, "selected mode %d - %s\n", row, fax_modem_name(tx->modems[row].longKind));
  tx->modemIndex = row;
  tx->bitRate = tx->modems[row].bitRate;

  uint8_t dcs[16] = {};
  dcs[0] = T30_FCF_DCS;
  dcs[1] = tx->t38 ? 0x20 : 0x00;
  // The lowest-numbered bit of an octet sits at the top, so this one holds bits 9 to 16: 0x40 is
  // bit 10, the modem code starts at bit 14 and 0x02 is bit 15. Fine resolution with modem code 1
  // gives 0x46.
  dcs[2] = static_cast<uint8_t>(0x40 | (tx->fine ? 0x02 : 0x00) | tx->modems[row].dcsCode << 2);
  if (infoLength >= 3) {
    dcs[3] = static_cast<uint8_t>(0x10 | scanCode << 1 | (infoLength > 3 ? 0x01 : 0x00));
  }
  // The low bit of an octet announces that another follows, so the last one must have it clear. An
  // 8-octet DIS gives infoLength 7: octets 4 to 6 become 0x01 and octet 7 becomes 0x00.
  for (int i = 4; i < infoLength; ++i) {
    dcs[i] = 0x01;
  }
  if (infoLength >= 4) {
    dcs[infoLength] = 0x00;
  }
  if (t30_put_frame(&tx->channel, 1, dcs, length)) {
    fax_log_printf(tx->log, "DCS command constructed, total = %d\n", tx->channel.txLength);
  }
  return 1;
}

// Returns 1 after a final frame, 0 when more are to come and -1 for a bad frame or an unusable
// DIS.
int t30tx_on_frame(void* user, int length) {
  auto* tx = static_cast<t30tx_state*>(user);
  uint8_t frame[HDLC_MAX_FRAME];
  int final = 0;
  int n = t30_take_frame(tx, length, frame, &final);
  // After a bad frame the rest of that answer is ignored until repeat_command has run, so half an
  // answer is not acted on.
  if (tx->badFrameFlag) {
    return final ? 1 : 0;
  }
  if (n > 0) {
    fax_log_printf(tx->log, "good crc\n");
    tx->channel.frameSeen = 1;
    int refused = dispatch(tx, frame, n);
    tx->badFcsCount = 0;
    tx->rxTimer = tx->clock + kRxTimeout;
    if (refused < 0) {
      return -1;
    }
    return final ? 1 : 0;
  }
  ++tx->badFcsCount;
  tx->badFrameFlag = 1;
  fax_log_printf(tx->log, "bad crc\n");
  tx->responseTimer = 0;
  return -1;
}

int t38_iaf_tx(t30tx_state* tx, int samples, int* out) {
  int opened = t30_step_open(tx, tx->allSent, samples, out);
  if (opened != 1) {
    return opened;
  }
  if (t30_both_quiet(tx, tx->allSent, "transmission end\n", out)) {
    return 0;
  }
  if (tx->tcfCount >= kMaxRetries || tx->disCount >= kMaxRetries) {
    return t30_give_up(tx, tx->allSent, T30_END_RETRIES, "retries exhausted\n", out);
  }
  // Done before the two switches, so a repeated command already sets the states used in this same
  // step.
  if (t30_expired(tx->responseTimer, tx->clock)) {
    repeat_command(tx);
  }

  switch (tx->rstate) {
  case 2:
    t30_hear_step(tx, samples, 2, tx, t30tx_on_frame);
    break;
  case 6:
    break;
  default:
    return -1;
  }

  switch (tx->tstate) {
  case 2:
    tx->rxTimer = tx->clock + kRxTimeout;
    if (!tx->cngSent) {
      tx->cngSent = 1;
      if (tx->channel.v21Modem.terminal) {
        t38_modem_send_cng(tx->channel.v21Modem.terminal);
      }
    }
    break;
  case 5:
    tx->rxTimer = tx->clock + kRxTimeout;
    // The order matters: && keeps t30_speak from sending anything until the pause before the
    // answer is over.
    if (t30_answer_pause_over(&tx->v21Timer, tx->clock, tx->log) &&
        t30_speak(&tx->channel, samples)) {
      command_sent(tx);
    }
    break;
  case 6:
  case 7:
    tx->rxTimer = tx->clock + kRxTimeout;
    image_step(tx, samples);
    break;
  // The other sending states push rxTimer forward on each step, so its 45 s can run down only in
  // this one.
  case 8:
    break;
  default:
    return -1;
  }
  return 0;
}

void t30tx_done(t30tx_state* tx, int* result, int* pages) {
  // Counts only if no outcome was recorded earlier, and must come before the log line that reads
  // tx->end.
  finish(tx, T30_END_NOT_FINISHED);
  fax_log_printf(tx->log, "transmission result: %s, %d page(s) confirmed\n", t30_end_text(tx->end),
                 tx->pagesConfirmed);
  t4_encoder_free(&tx->encoder);
  if (tx->sampleLog) {
    std::fclose(tx->sampleLog);
    tx->sampleLog = nullptr;
  }
  t30_side_close(tx, tx->pagesConfirmed, result, pages);
}
