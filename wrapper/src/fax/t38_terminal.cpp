/*
 * Joins one T.30 machine to an IFP layer by collecting what the peer sends until the pseudo-modem
 * can replay it. The IFP callbacks set flags in t38_iaf_context that t38_modem_rx polls: v21Active
 * and highSpeedActive open the two kinds of reception, frameReady and finalSeen release buffered
 * frames, and imageEnd closes an image. An indicator must therefore come before the data it
 * announces, or that data is dropped. HDLC octets gather in rxOctets and are rebuilt as symbols in
 * frameSymbols, while image octets wait in imageQueue.
 */
#include "t38_terminal.h"

#include <cstdio>
#include <cstring>

namespace {

void fill_flags(t38_iaf_context* t) {
  for (auto& symbol : t->frameSymbols) {
    symbol = HDLC_FLAG_SYMBOL;
  }
}

// The machine has already set up its modems' callbacks; only the pseudo-modem is chosen here.
void init_modem(fax_modem* modem, t38_iaf_context* t) {
  modem->pseudo = 1;
  modem->terminal = t;
  modem->pseudoModem = &t38_pseudo_modem;
}

// The peer has stopped sending: the transmitter may answer.
void clear_to_send(t38_iaf_context* t) {
  if (t->mode == T38_IAF_SEND) {
    t->t30.tx.clearToSend = 1;
  }
}

// Covers indicators 4 to 15; the V.8, V.34 and V.33 ones from 16 up are logged as unknown.
bool is_training_indicator(int indicator) {
  return indicator >= T38_IFP_IND_V27_2400_TRAINING &&
         indicator <= T38_IFP_IND_V17_14400_LONG_TRAINING;
}

// A frame announced complete by hdlc-fcs-OK/BAD: rebuilt with a fresh FCS into the symbols
// that will be played to the receiving machine.
int take_frame(t38_iaf_context* t, int fieldType) {
  t->newFrame = 1;
  if (t->rxOctetCount <= 2) {
    fax_log_printf(t->log, "invalid frame len - %d!\n", t->rxOctetCount);
    return -1;
  }
  // The control octet can mark the frame as final too, so the sequence is released even if the
  // peer sends its hdlc-sig-end separately.
  int final = fieldType == T38_IFP_FIELD_HDLC_FCS_OK_SIG_END ||
              fieldType == T38_IFP_FIELD_HDLC_FCS_BAD_SIG_END || t->rxOctets[1] == 0xC8;
  int bad =
      fieldType == T38_IFP_FIELD_HDLC_FCS_BAD || fieldType == T38_IFP_FIELD_HDLC_FCS_BAD_SIG_END;
  fax_log_printf(t->log, "frame len = %d, final = %d, bad = %d\n", t->rxOctetCount, final, bad);
  fax_log_hex(t->log, t->rxOctets, t->rxOctetCount);

  // Three received octets make a frame of 5. From position 2 it fills symbols 4 to 8 and moves the
  // position to 9, so the next starts at 11, after two flags.
  int frameLength = t->rxOctetCount + 2; // new address, control and FCS around FCF and info
  int start = t->framePosition + 2;
  if (start + frameLength <= T38_IAF_SYMBOLS) {
    hdlc_build_frame(final, t->rxOctets + 2, t->rxOctetCount - 2, t->frameSymbols + start);
    if (bad) {
      // Spoil the FCS so that the frame cannot pass the receiving machine's check; the flags
      // around it stay, so the frames after it are still found.
      t->frameSymbols[start + frameLength - 2] ^= 0xFF;
      t->frameSymbols[start + frameLength - 1] ^= 0xFF;
    }
    t->framePosition += frameLength + 2;
  } else {
    fax_log_printf(t->log, "tx overflow!\n");
    // Keep two flags after the last frame inside the buffer.
    t->framePosition = T38_IAF_SYMBOLS - 2;
  }
  fax_log_printf(t->log, "hdlc frame buffer dump:\n");
  fax_log_hex16(t->log, t->frameSymbols, t->framePosition);

  // Earlier frames stay buffered until the final one releases them together to rx_hdlc.
  if (final) {
    t->finalSeen = 1;
    t->frameReady = 1;
    clear_to_send(t);
  } else {
    t->finalSeen = 0;
    t->frameReady = 0;
  }
  return 0;
}

int on_v21_data(t38_iaf_context* t, int fieldType, const uint8_t* octets, int length) {
  switch (fieldType) {
  case T38_IFP_FIELD_HDLC_DATA:
    if (t->newFrame) {
      t->rxOctetCount = 0;
      t->newFrame = 0;
    }
    t->finalSeen = 0;
    t->frameReady = 0;
    if (length > HDLC_MAX_FRAME - t->rxOctetCount) {
      // frameReady without finalSeen makes rx_hdlc give up the reception instead of playing a
      // truncated frame.
      t->frameReady = 1;
      t->finalSeen = 0;
      return -1;
    }
    if (length > 0) {
      std::memcpy(t->rxOctets + t->rxOctetCount, octets, static_cast<size_t>(length));
      t->rxOctetCount += length;
    }
    return 0;
  case T38_IFP_FIELD_HDLC_SIG_END:
    // If a final frame came just before, finalSeen is still set and rx_hdlc plays the buffer;
    // otherwise the reception ends without delivery.
    t->frameReady = 1;
    t->newFrame = 1;
    clear_to_send(t);
    fax_log_printf(t->log, "HDLC sig_end\n");
    return 0;
  case T38_IFP_FIELD_HDLC_FCS_OK:
  case T38_IFP_FIELD_HDLC_FCS_BAD:
  case T38_IFP_FIELD_HDLC_FCS_OK_SIG_END:
  case T38_IFP_FIELD_HDLC_FCS_BAD_SIG_END:
    return take_frame(t, fieldType);
  default:
    fax_log_printf(t->log, "got unexpected frame\n");
    return 0;
  }
}

int on_image_data(t38_iaf_context* t, int fieldType, const uint8_t* octets, int length) {
  switch (fieldType) {
  case T38_IFP_FIELD_T4_NON_ECM_DATA:
  case T38_IFP_FIELD_T4_NON_ECM_SIG_END:
    if (t->mode != T38_IAF_RECEIVE) {
      return 0;
    }
    if (octets && length > 0) {
      // Out of memory drops the chunk; the page then shows the gap.
      fax_chunk_append(length, &t->imageQueue, octets);
    }
    t->imageData = 1;
    // The end field may carry the last octets, so these are queued before the flag is set;
    // rx_image drains the queue before acting on it.
    t->imageEnd = fieldType == T38_IFP_FIELD_T4_NON_ECM_SIG_END;
    return 0;
  case T38_IFP_FIELD_HDLC_DATA:
  case T38_IFP_FIELD_HDLC_FCS_OK:
  case T38_IFP_FIELD_HDLC_FCS_BAD:
  case T38_IFP_FIELD_HDLC_FCS_OK_SIG_END:
  case T38_IFP_FIELD_HDLC_FCS_BAD_SIG_END:
    fax_log_printf(t->log, "ECM mode not active\n");
    return 0;
  default:
    fax_log_printf(t->log, "got unexpected frame\n");
    return 0;
  }
}

} // namespace

void t38_iaf_init(fax_list_node* pages, int mode, t38_iaf_context* t, t38_ifp_context* ifp,
                  const char* localId) {
  std::memset(t, 0, sizeof *t);
  t->log = fax_log_create();
  // The mode has to be set before t38_iaf_clock and the modem accessors are used, since they pick
  // the union member by it.
  t->mode = mode;
  if (mode == T38_IAF_SEND) {
    t30tx_init(&t->t30.tx, pages, 0, localId);
  } else {
    t30rx_init(&t->t30.rx, localId);
  }
  fax_log_bind("t38_iaf", t->log, t38_iaf_clock(t));
  if (mode == T38_IAF_SEND) {
    t->t30.tx.t38 = 1;
  } else {
    t->t30.rx.t38 = 1;
  }
  // The modems keep a pointer to this context, so it must stay at its address until t38_iaf_done.
  init_modem(t38_iaf_v21_modem(t), t);
  init_modem(t38_iaf_data_modem(t), t);
  t->ifp = ifp;
  t->newFrame = 1;
  t->framePosition = 2;
  fill_flags(t);
}

fax_modem* t38_iaf_v21_modem(t38_iaf_context* t) {
  return t->mode == T38_IAF_SEND ? &t->t30.tx.channel.v21Modem : &t->t30.rx.channel.v21Modem;
}

fax_modem* t38_iaf_data_modem(t38_iaf_context* t) {
  return t->mode == T38_IAF_SEND ? &t->t30.tx.dataModem : &t->t30.rx.dataModem;
}

int* t38_iaf_clock(t38_iaf_context* t) {
  return t->mode == T38_IAF_SEND ? &t->t30.tx.clock : &t->t30.rx.clock;
}

int t38_iaf_end(const t38_iaf_context* t) {
  return t->mode == T38_IAF_SEND ? t->t30.tx.end : t->t30.rx.end;
}

// The three are replaced together because the default ones read the user pointer as a
// t38_ifp_context, which it no longer is once it names the terminal.
void t38_iaf_attach_ifp(t38_ifp_context* ifp) {
  ifp->onData = t38_iaf_on_data;
  ifp->onIndicator = t38_iaf_on_indicator;
  ifp->onMissing = t38_iaf_on_missing;
}

void t38_iaf_done(int* pages, int* result, t38_iaf_context* t) {
  if (t->mode == T38_IAF_SEND) {
    t30tx_done(&t->t30.tx, result, pages);
  } else {
    t30rx_done(&t->t30.rx, result, pages);
  }
  // The queue is freed first so that the pop finds no further chunk and just releases the current
  // one; in reverse order it would load another that nobody frees.
  fax_chunk_list_free(&t->imageQueue);
  fax_chunk_pop(&t->imageQueue, &t->currentChunk); // frees the chunk being played
  fax_log_free(t->log);
  t->log = nullptr;
}

int t38_iaf_on_missing(void* terminal, uint16_t seq) {
  auto* t = static_cast<t38_iaf_context*>(terminal);
  fax_log_printf(t->log, "missing sequence number %hu\n", seq);
  return 0;
}

int t38_iaf_on_indicator(void* terminal, uint16_t /*seq*/, int indicator) {
  auto* t = static_cast<t38_iaf_context*>(terminal);
  switch (indicator) {
  case T38_IFP_IND_NO_SIGNAL:
    fax_log_printf(t->log, "indicator=%d - no_signal\n", indicator);
    clear_to_send(t);
    break;
  case T38_IFP_IND_CNG:
    fax_log_printf(t->log, "indicator=%d - cng\n", indicator);
    break;
  case T38_IFP_IND_CED:
    fax_log_printf(t->log, "indicator=%d - ced\n", indicator);
    break;
  case T38_IFP_IND_V21_PREAMBLE:
    fax_log_printf(t->log, "indicator=%d - V.21 flags\n", indicator);
    t->v21Active = 1;
    t->newFrame = 1;
    // An image whose end field was lost is closed here, after rx_image has played what is queued.
    t->imageEnd = 1;
    t->finalSeen = 0;
    t->frameReady = 0;
    t->framePosition = 2;
    fill_flags(t);
    if (t->mode == T38_IAF_SEND) {
      t->t30.tx.responseTimer = -1;
    }
    break;
  default:
    if (is_training_indicator(indicator)) {
      t->highSpeedActive = 1;
      // This also settles a V.21 reception still open: rx_hdlc plays the buffer if a final frame
      // was seen and gives up otherwise.
      t->frameReady = 1;
      t->imageData = 0;
      t->imageEnd = 0;
      fax_log_printf(t->log, "indicator=%d - high speed training\n", indicator);
    } else {
      fax_log_printf(t->log, "indicator=%d - unknown indicator\n", indicator);
    }
    break;
  }
  return 0;
}

int t38_iaf_on_data(void* terminal, uint16_t /*seq*/, int dataType, int fieldType,
                    const uint8_t* octets, int length) {
  auto* t = static_cast<t38_iaf_context*>(terminal);
  if (dataType == T38_IFP_DATA_V21) {
    if (!t->v21Active) {
      return 0;
    }
    return on_v21_data(t, fieldType, octets, length);
  }
  if (dataType >= T38_IFP_DATA_V27_2400 && dataType <= T38_IFP_DATA_V17_14400) {
    if (!t->highSpeedActive) {
      return 0;
    }
    return on_image_data(t, fieldType, octets, length);
  }
  fax_log_printf(t->log, "got unexpected frame\n");
  return 0;
}
