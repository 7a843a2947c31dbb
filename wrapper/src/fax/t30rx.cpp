/*
 * Runs the answering side of a fax call, one block of samples at a time. In each step t38_iaf_rx
 * checks the timers, then acts on the receive state and then on the transmit state. The side
 * offers a DIS, takes the mode from a DCS, judges the training check by its zero bits, and packs
 * page bits into octets for callbacks or a file. Control frames enter through t30rx_on_frame,
 * whose handlers queue an answer and leave in nextRstate what reception does once it is sent.
 * t30rx_init comes first and t30rx_done last.
 */
#include "t30rx.h"

#include "t38_terminal.h"

#include <cstring>

namespace {

constexpr int kSecond = 8000;
constexpr int kActivityTimeout = 60 * kSecond; // rx, dcs timers
constexpr int kCedPause = 6400;                // 800 ms
constexpr int kMaxRetries = 16;

// The DIS information octets: reception, V.27ter and V.29 (V.17 added with T.38), 7.7 l/mm,
// two-dimensional coding, 215/255 mm, unlimited length, 0 ms scan line time, more resolutions.
constexpr uint8_t kDis[14] = {0x00, 0x73, 0x5F, 0x01, 0x01, 0xF9, 0x01,
                              0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0xF8};

// The first failure decides how the exchange ended; a complete document stays a success.
void finish(t30rx_state* rx, int end) {
  t30_finish(rx, rx->eopConfirmed, end);
}

// The answer is one final frame that replaces whatever was queued. Callers set tstate 5
// themselves; without it the symbols would not go out.
void build_response(t30rx_state* rx, uint8_t fcf) {
  t30_fill_flags(&rx->channel);
  t30_put_frame(&rx->channel, 1, &fcf, 1);
  t30_talk(&rx->channel, rx->log);
}

void send_cfr(t30rx_state* rx) {
  build_response(rx, T30_FCF_CFR);
  rx->cmd = T30RX_CFR_SENT;
  fax_log_printf(rx->log, "CFR command constructed\n");
  rx->rstate = 6;
  rx->tstate = 5;
  // command_sent moves this 3 into rstate and puts 5 in its place, so the next start_image
  // receives a page rather than another training check.
  rx->nextRstate = 3;
}

void send_ftt(t30rx_state* rx) {
  build_response(rx, T30_FCF_FTT);
  ++rx->fttCount;
  rx->cmd = T30RX_FTT_SENT;
  fax_log_printf(rx->log, "FTT command constructed\n");
  rx->rstate = 6;
  rx->tstate = 5;
  rx->nextRstate = 2;
}

void send_dcn(t30rx_state* rx) {
  build_response(rx, T30_FCF_DCN);
  fax_log_printf(rx->log, "DCN command constructed\n");
  rx->cmd = T30RX_DCN_SENT;
  rx->tstate = 5;
  rx->rstate = 6;
  // With tstate 8 after sending, both directions are quiet and the end delay runs.
  rx->nextRstate = 6;
}

// Answers a post-page command by the quality of the page just received.
void answer_page(t30rx_state* rx) {
  if (rx->quality == 1) {
    build_response(rx, T30_FCF_MCF);
    fax_log_printf(rx->log, "MCF command constructed\n");
    ++rx->pagesReceived;
  } else if (rx->quality == 0) {
    build_response(rx, T30_FCF_RTP);
    fax_log_printf(rx->log, "RTP command constructed\n");
  } else {
    build_response(rx, T30_FCF_RTN);
    fax_log_printf(rx->log, "RTN command constructed\n");
  }
}

void on_mps(t30rx_state* rx) {
  rx->tstate = 5;
  rx->rstate = 6;
  answer_page(rx);
  if (rx->quality == 1) {
    // A control frame heard during training or page reception set the flag, so this page number
    // was already given out. If page 1 is confirmed, pageNumber becomes 2; when the sender missed
    // the MCF and repeats its MPS, the number stays 2.
    if (rx->retxFlag) {
      rx->retxFlag = 0;
    } else {
      ++rx->pageNumber;
    }
    rx->nextRstate = 3;
    rx->cmd = T30RX_MCF_SENT;
  } else {
    rx->cmd = rx->quality == 0 ? T30RX_RTP_SENT : T30RX_RTN_SENT;
    rx->nextRstate = 2;
  }
}

void on_eop(t30rx_state* rx) {
  rx->cmd = T30RX_EOP_ANSWERED;
  rx->tstate = 5;
  rx->rstate = 6;
  // The cmd set above is not one that command_sent turns into page reception, so after the answer
  // the side listens for a DCN or further commands.
  rx->nextRstate = 2;
  answer_page(rx);
  if (rx->quality == 1) {
    ++rx->doneCount;
    rx->retxFlag = 0;
    // From here on t30_finish records success, whatever reason it is given, unless an outcome is
    // already recorded.
    rx->eopConfirmed = 1;
  }
}

int quality(t30rx_state* rx) {
  if (rx->cmd == T30RX_TCF_ENDED) {
    fax_log_printf(rx->log, "TFC: bits: { 0, 1 } = { %d, %d }\n", rx->tcfZeros, rx->tcfOnes);
    // tcfRate is the bit rate, so the check passes with one second's worth of zeros: 9600 of them
    // at 9600 bit/s. The ones are only logged.
    return rx->tcfZeros >= rx->tcfRate ? 1 : 0;
  }
  if (rx->cmd == T30RX_PAGE_ENDED) {
    return 1; // the pseudo-modem never reports a lost signal
  }
  return 0;
}

// The callback takes precedence over the file. With prefix "fax", two-dimensional coding and page
// 1, the file is fax_2D_page_0001.g3. If it cannot be opened, pageFile stays null and put_octet
// drops the data.
void open_page(t30rx_state* rx) {
  rx->pageOpen = 1;
  if (rx->onPageOpen) {
    rx->onPageOpen(rx->user, rx->twoD, rx->resolution, rx->pageNumber);
    return;
  }
  if (rx->filePrefix) {
    char name[512];
    std::snprintf(name, sizeof name, "%s_%s_page_%04d.g3", rx->filePrefix, rx->twoD ? "2D" : "1D",
                  rx->pageNumber);
    rx->pageFile = std::fopen(name, "w+b");
  }
}

void put_octet(t30rx_state* rx, int octet) {
  if (rx->onPageOctet) {
    rx->onPageOctet(rx->user, octet);
  } else if (rx->pageFile) {
    std::fputc(octet, rx->pageFile);
  }
}

// Ends the page being received: a partial octet goes out first with its missing high bits 0.
void close_page(t30rx_state* rx) {
  rx->pagePending = 0;
  // One page can be ended by a negative bit, by the modem's result and by t30rx_done; this test
  // keeps the close callback to one call for each opened page.
  if (!rx->pageOpen) {
    return;
  }
  fax_log_printf(rx->log, "end of DOC\n");
  if (rx->pageBitCount > 0) {
    put_octet(rx, rx->pageOctet);
    rx->pageOctet = 0;
    rx->pageBitCount = 0;
  }
  rx->pageOpen = 0;
  if (rx->onPageClose) {
    rx->onPageClose(rx->user);
  } else if (rx->pageFile) {
    std::fclose(rx->pageFile);
    rx->pageFile = nullptr;
  }
}

void on_data_bit(void* user, int bit) {
  auto* rx = static_cast<t30rx_state*>(user);
  rx->rxTimer = rx->clock + kActivityTimeout;
  if (rx->cmd == T30RX_RX_PAGE) {
    if (bit < 0) {
      close_page(rx);
      return;
    }
    if (rx->pagePending) {
      // The page is opened with its first data, so that a sender that goes back to control
      // frames instead (a new DCS) leaves no empty page in the document.
      rx->pagePending = 0;
      open_page(rx);
    }
    // The first bit received becomes the lowest: seven zeros and then a one give 0x80.
    rx->pageOctet |= (bit & 1) << rx->pageBitCount;
    if (++rx->pageBitCount == 8) {
      put_octet(rx, rx->pageOctet);
      rx->pageOctet = 0;
      rx->pageBitCount = 0;
    }
  } else if (rx->cmd == T30RX_RX_TCF && bit >= 0) {
    ++(bit ? rx->tcfOnes : rx->tcfZeros);
  }
}

// Training uses the long kind of the chosen row and pages the short one. The control channel is
// set up as well, so that a sender returning to V.21 frames is heard while the data modem runs.
void start_image(t30rx_state* rx) {
  rx->rstate = rx->nextRstate;
  rx->cmd = rx->rstate == 4 ? T30RX_RX_TCF : T30RX_RX_PAGE;
  t30_listen(&rx->channel, rx->log, rx, t30rx_on_frame);
  const t30_modem_row& row = rx->modems[rx->modemIndex];
  if (rx->cmd == T30RX_RX_PAGE) {
    fax_log_printf(rx->log, "rxdoc\n");
    rx->pageOctet = 0;
    rx->pageBitCount = 0;
    fax_log_printf(rx->log, "doc: modem %d - %s\n", rx->modemIndex, fax_modem_name(row.shortKind));
    fax_modem_rx_init(on_data_bit, row.shortKind, &rx->dataModem);
    fax_modem_set_rx_user(&rx->dataModem, rx);
    rx->pagePending = 1;
  } else {
    fax_log_printf(rx->log, "rxtcf\n");
    rx->tcfZeros = 0;
    rx->tcfOnes = 0;
    fax_log_printf(rx->log, "tcf: modem %d - %s\n", rx->modemIndex, fax_modem_name(row.longKind));
    fax_modem_rx_init(on_data_bit, row.longKind, &rx->dataModem);
    fax_modem_set_rx_user(&rx->dataModem, rx);
    // Counted over the whole exchange and not reset on success; once it reaches kMaxRetries the
    // next step gives up.
    ++rx->tcfAttempts;
  }
}

void image_step(t30rx_state* rx, int samples) {
  fax_modem_rx(samples, nullptr, &rx->channel.v21Modem);
  // frameSeen stays set until t30_listen clears it, so after the first good frame the data modem
  // gets no more samples.
  if (rx->channel.frameSeen) {
    // The sender went on with control frames: what they ask for decides what follows.
    fax_log_printf(rx->log, "remote end retx\n");
    rx->rxTimer = rx->clock + kActivityTimeout;
    if (rx->cmd == T30RX_RX_TCF) {
      ++rx->tcfOnes;
    } else {
      close_page(rx);
    }
    return;
  }
  if (fax_modem_rx(samples, nullptr, &rx->dataModem) >= 0) {
    return;
  }
  fax_log_printf(rx->log, "modem returned negative\n");
  if (rx->cmd == T30RX_RX_PAGE) {
    rx->rxTimer = rx->clock + kActivityTimeout;
    close_page(rx);
    // quality() chooses its test by cmd, so cmd must change before the call; the training branch
    // below relies on the same order.
    rx->cmd = T30RX_PAGE_ENDED;
    rx->quality = quality(rx);
    rx->rstate = 2;
    rx->tstate = 8;
    t30_listen(&rx->channel, rx->log, rx, t30rx_on_frame);
  } else {
    rx->cmd = T30RX_TCF_ENDED;
    // t30_hear_step sets this pause for answers to frames, but a training check ends in the data
    // modem, so it is set here.
    rx->v21Timer = rx->clock + T30_RESPONSE_DELAY;
    if (quality(rx) == 1) {
      send_cfr(rx);
    } else {
      send_ftt(rx);
    }
  }
}

void command_sent(t30rx_state* rx) {
  t30_send_silence(&rx->channel);
  if (rx->tstate == 3) {
    // The wait for a DCS doubles as the pause before the next DIS: 6000 ms is 48000 samples. If no
    // DCS moves tstate on by then, the same symbols are sent again.
    rx->pauseMs = 6000;
    rx->pauseTimer = -1;
    rx->tstate = 4;
    rx->rstate = 2;
    rx->cmd = T30RX_WAIT_DCS;
    t30_listen(&rx->channel, rx->log, rx, t30rx_on_frame);
    fax_log_printf(rx->log, "DIS command transmitted\n");
    return;
  }
  rx->rstate = rx->nextRstate;
  if (rx->rstate == 2) {
    t30_listen(&rx->channel, rx->log, rx, t30rx_on_frame);
  }
  rx->tstate = 8;
  if (rx->cmd == T30RX_CFR_SENT || rx->cmd == T30RX_MCF_SENT) {
    rx->nextRstate = 5;
  }
  fax_log_printf(rx->log, "command transmitted\n");
}

// Returns -1 only for a DCS that t30rx_on_dcs rejects; unknown control fields are ignored. The
// caller must pass at least one octet.
int dispatch(t30rx_state* rx, const uint8_t* frame, int length) {
  // The top bit of the control field only tells which side sent the DIS; it does not change
  // what the frame means.
  switch (frame[0] & 0x7F) {
  case T30_FCF_NSF:
  case T30_FCF_NSS:
    fax_log_printf(rx->log, "got a NSF/NSS frame. ignoring...\n");
    return 0;
  case T30_FCF_TSI & 0x7F:
    fax_log_printf(rx->log, "got a TSI frame\n");
    return 0;
  case T30_FCF_DCS & 0x7F:
    fax_log_printf(rx->log, "got a DCS frame\n");
    return t30rx_on_dcs(length, rx, frame) ? 0 : -1;
  case T30_FCF_FNV:
    fax_log_printf(rx->log, "got a FNV frame\n");
    // Recorded before the DCN goes out, so the quiet end that follows cannot replace the reason
    // with "disconnected".
    finish(rx, T30_END_REFUSED);
    send_dcn(rx);
    return 0;
  case T30_FCF_CRP:
    t30_on_crp(rx);
    return 0;
  case T30_FCF_DCN:
    ++rx->doneCount;
    t30_on_dcn(rx, rx->eopConfirmed);
    return 0;
  case T30_FCF_MPS & 0x7F:
    fax_log_printf(rx->log, "got a MPS frame\n");
    on_mps(rx);
    return 0;
  case T30_FCF_EOP & 0x7F:
    fax_log_printf(rx->log, "got an EOP frame\n");
    on_eop(rx);
    return 0;
  default:
    return 0;
  }
}

} // namespace

// Clears the whole state, so callbacks, user, filePrefix and t38 must be set after this call.
void t30rx_init(t30rx_state* rx, const char* localId) {
  std::memset(rx, 0, sizeof *rx);
  t30_side_open(rx, "t30rx", localId);
  rx->tstate = 1;
  rx->rstate = 6;
  rx->modemIndex = 0;
  rx->twoD = -1;
  rx->resolution = 0;
  rx->pageNumber = 1;
  rx->cedPauseTimer = rx->pauseTimer = rx->dcsTimer = -1;
  t30_side_ready(rx, "t30rx");
}

void t30rx_build_dis(t30rx_state* rx) {
  t30_fill_flags(&rx->channel);
  t30_put_identity(rx, T30_FCF_CSI, "CSI");
  uint8_t dis[1 + sizeof kDis];
  dis[0] = T30_FCF_DIS;
  std::memcpy(dis + 1, kDis, sizeof kDis);
  // The second octet goes from 0x73 to 0x77, which turns bits 11 to 14 from 1100 into 1101: the
  // added last bit is the disMask of the V.17 rows.
  if (rx->t38) {
    dis[1] = 0x20;
    dis[2] = 0x77;
  }
  if (t30_put_frame(&rx->channel, 1, dis, sizeof dis)) {
    fax_log_printf(rx->log, "DIS command constructed\n");
  }
}

int t30rx_on_dcs(int length, t30rx_state* rx, const uint8_t* frame) {
  // The control field and two information octets are the least that holds bits 11 to 14.
  if (length < 3) {
    return 0;
  }
  rx->dcsTimer = -1;
  fax_log_bits(length, rx->log, frame);
  const uint8_t* info = frame + 1;
  int infoLength = length - 1;
  rx->twoD = t30_frame_bit(info, infoLength, 16);
  // 7.7 lines/mm fixes the resolution: a fine page keeps its 7.7 l/mm geometry (and its full
  // height) even when the DCS also carries one of the higher resolution bits. Only without it
  // do those bits name the resolution.
  if (t30_frame_bit(info, infoLength, 15)) {
    rx->resolution = 2;
  } else {
    rx->resolution = 1;
    static constexpr int kHigher[] = {41, 42, 43};
    static constexpr int kHighest[] = {105, 106, 107, 108, 109};
    for (int i = 0; i < 3; ++i) {
      if (t30_frame_bit(info, infoLength, kHigher[i])) {
        rx->resolution = 3 + i;
        break;
      }
    }
    // Runs after the loop above, so a bit of this group overrides one of the other: with 42 and
    // 106 both set, resolution is first 4 and then 7.
    for (int i = 0; i < 5; ++i) {
      if (t30_frame_bit(info, infoLength, kHighest[i])) {
        rx->resolution = 6 + i;
        break;
      }
    }
  }
  int code = t30_modem_bits(info, infoLength);
  // Rows before modemIndex are not searched, so the choice only moves down the table. Code 0x5
  // from row 0 selects row 1 and sets tcfRate to 12000.
  for (int row = rx->modemIndex; row < T30_MODEM_ROWS; ++row) {
    if (rx->modems[row].enabled && rx->modems[row].dcsCode == code) {
      fax_log_printf(rx->log, "selected mode %d - %s\n", row,
                     fax_modem_name(rx->modems[row].longKind));
      rx->tcfRate = rx->modems[row].bitRate;
      rx->modemIndex = row;
      break;
    }
  }
  rx->tstate = 8;
  rx->rstate = 3;
  rx->nextRstate = 4;
  rx->cmd = T30RX_GOT_DCS;
  return 1;
}

// Returns 1 after a final frame, 0 when more are to follow, and -1 for a bad check sequence or a
// rejected DCS.
int t30rx_on_frame(void* user, int length) {
  auto* rx = static_cast<t30rx_state*>(user);
  uint8_t frame[HDLC_MAX_FRAME];
  int final = 0;
  int n = t30_take_frame(rx, length, frame, &final);
  if (n > 0) {
    fax_log_printf(rx->log, "good crc\n");
    rx->channel.frameSeen = 1;
    rx->badFcsCount = 0;
    // Must come before dispatch, which changes rstate and whose handlers read retxFlag.
    if (rx->rstate == 4 || rx->rstate == 5) {
      rx->retxFlag = 1;
    }
    int refused = dispatch(rx, frame, n);
    rx->rxTimer = rx->clock + kActivityTimeout;
    if (refused < 0) {
      return -1;
    }
    return final ? 1 : 0;
  }
  ++rx->badFcsCount;
  fax_log_printf(rx->log, "bad crc\n");
  // While a DCS is awaited, a damaged frame is answered by offering the DIS again after 80 ms (640
  // samples); otherwise the side just listens once more.
  if (rx->cmd != T30RX_WAIT_DCS) {
    t30_listen(&rx->channel, rx->log, rx, t30rx_on_frame);
  } else {
    t30rx_build_dis(rx);
    rx->tstate = 4;
    rx->rstate = 6;
    rx->pauseMs = 80;
    rx->pauseTimer = -1;
  }
  return -1;
}

// Reception is handled before transmission, so the pause t30_hear_step sets is in place when state
// 5 is looked at in the same step. An answer would otherwise start without its delay.
int t38_iaf_rx(t30rx_state* rx, int samples, int* out) {
  int opened = t30_step_open(rx, rx->eopConfirmed, samples, out);
  if (opened != 1) {
    return opened;
  }
  if (t30_expired(rx->dcsTimer, rx->clock)) {
    return t30_give_up(rx, rx->eopConfirmed, T30_END_DCS_TIMER, "dcs_timer expired\n", out);
  }
  if (t30_both_quiet(rx, rx->eopConfirmed, "reception end\n", out)) {
    return 0;
  }
  if (rx->tcfAttempts >= kMaxRetries || rx->fttCount >= kMaxRetries) {
    return t30_give_up(rx, rx->eopConfirmed, T30_END_RETRIES, "retries exhausted\n", out);
  }

  switch (rx->rstate) {
  case 2:
    t30_hear_step(rx, samples, 4, rx, t30rx_on_frame);
    break;
  case 3:
    rx->rxTimer = rx->clock + kActivityTimeout;
    start_image(rx);
    // The block that starts reception is also fed to the new modem, so its samples are not lost.
    image_step(rx, samples);
    break;
  case 4:
  case 5:
    // Image data and frames keep the timer going as they arrive; a sender that vanishes in the
    // middle of a page must not keep the receiver waiting for ever.
    image_step(rx, samples);
    break;
  case 6:
    break;
  default:
    return -1;
  }

  switch (rx->tstate) {
  case 1:
    // A negative timer means the pause has not begun: this step starts it and a later one finds it
    // expired.
    if (rx->cedPauseTimer < 0) {
      rx->cedPauseTimer = rx->clock + kCedPause;
      t30_send_silence(&rx->channel);
    } else if (t30_expired(rx->cedPauseTimer, rx->clock)) {
      rx->cedPauseTimer = -1;
      fax_log_printf(rx->log, "CED pause transmitted\n");
      rx->tstate = 0;
    }
    break;
  case 0:
    if (rx->channel.v21Modem.terminal) {
      t38_modem_send_ced(rx->channel.v21Modem.terminal);
    }
    t30rx_build_dis(rx);
    rx->tstate = 4;
    rx->pauseMs = 80;
    rx->pauseTimer = -1;
    break;
  case 4:
    if (rx->pauseTimer < 0) {
      rx->pauseTimer = rx->clock + rx->pauseMs * 8;
      t30_send_silence(&rx->channel);
    } else if (t30_expired(rx->pauseTimer, rx->clock)) {
      rx->pauseTimer = -1;
      t30_talk(&rx->channel, rx->log);
      rx->tstate = 3;
      rx->rstate = 6;
      fax_log_printf(rx->log, "DIS pause transmitted\n");
      // Repeated DIS frames leave a running timer alone, so the 60 seconds count from the first
      // one. t30rx_on_dcs switches it off.
      if (rx->dcsTimer < 0) {
        rx->dcsTimer = rx->clock + kActivityTimeout;
      }
    }
    break;
  case 5:
    // Time spent answering does not count as silence from the peer.
    rx->rxTimer = rx->clock + kActivityTimeout;
    if (!t30_answer_pause_over(&rx->v21Timer, rx->clock, rx->log)) {
      break;
    }
    [[fallthrough]];
  case 3:
    if (t30_speak(&rx->channel, samples)) {
      command_sent(rx);
    }
    break;
  case 8:
    break;
  default:
    return -1;
  }
  return 0;
}

void t30rx_done(t30rx_state* rx, int* result, int* pages) {
  // The order matters: closing the page writes its last partial octet and logs, finish settles the
  // outcome if none is recorded, and t30_side_close then reports it and frees the log.
  close_page(rx);
  finish(rx, T30_END_NOT_FINISHED);
  fax_log_printf(rx->log, "reception result: %s, %d page(s)\n", t30_end_text(rx->end),
                 rx->pagesReceived);
  t30_side_close(rx, rx->pagesReceived, result, pages);
}
