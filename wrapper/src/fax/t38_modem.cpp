// The pseudo-modem of the T.38 terminal: the T.30 machine's bit streams become IFP packets and
// received IFP data is played back to it as bits.
#include "t38_terminal.h"

#include <cmath>

namespace {

constexpr int kPlaybackPreambleFlags = 40;
constexpr int kFlagsBeforeIndication = 3;
// imageCalls counts from 0, so the first 13 calls of an image each pull 64 bits more than the rate
// asks for, 832 in all; later calls pull 4 more.
constexpr int kEarlyImageCalls = 13;
constexpr int kEarlyExtraBits = 64;
constexpr int kLaterExtraBits = 4;
constexpr int kExtraV21Bits = 8;

// Swaps nibbles, then pairs, then neighbouring bits: 0x01 becomes 0x10, 0x40 and at last 0x80.
inline uint8_t reverse_bits(uint8_t v) {
  v = static_cast<uint8_t>((v & 0xF0) >> 4 | (v & 0x0F) << 4);
  v = static_cast<uint8_t>((v & 0xCC) >> 2 | (v & 0x33) << 2);
  v = static_cast<uint8_t>((v & 0xAA) >> 1 | (v & 0x55) << 1);
  return v;
}

// Bits due in this call at the kind's rate, the fraction carried to the next call.
int bits_due(t38_iaf_context* t, int rate, int samples) {
  double exact = static_cast<double>(rate) * samples / 8000.0 + t->bitFraction;
  double whole = std::floor(exact);
  t->bitFraction = exact - whole;
  return static_cast<int>(whole);
}

void fill_flags(t38_iaf_context* t) {
  for (auto& symbol : t->frameSymbols) {
    symbol = HDLC_FLAG_SYMBOL;
  }
}

// Octets of the frame being re-read go out as V.21 hdlc-data as they arrive.
void send_hdlc_octets(void* user, const uint8_t* octets, int count) {
  auto* t = static_cast<t38_iaf_context*>(user);
  t38_ifp_send_data(t->ifp, T38_IFP_FIELD_HDLC_DATA, T38_IFP_DATA_V21, octets, count);
}

// A complete frame of the transmitter: its end is signalled with the state of its FCS.
int process_frame(void* user, int length) {
  auto* t = static_cast<t38_iaf_context*>(user);
  uint8_t inner[HDLC_MAX_FRAME];
  int final = 0;
  // The result has three cases: 0 for a frame that cannot be used, positive for a good FCS and
  // negative for a bad one. Testing it as a plain boolean would pass bad frames as good.
  int checked = hdlc_check_frame_signed(&final, inner, length, t->parsedFrame);
  if (checked == 0) {
    fax_log_printf(t->log, "process_frame: bad frame\n");
    t38_ifp_send_data(t->ifp, T38_IFP_FIELD_HDLC_FCS_BAD, T38_IFP_DATA_V21, nullptr, 0);
    return 0;
  }
  if (checked > 0) {
    fax_log_printf(t->log, "process_frame: good FCS\ndata:\n");
    t38_ifp_send_data(t->ifp, final ? T38_IFP_FIELD_HDLC_FCS_OK_SIG_END : T38_IFP_FIELD_HDLC_FCS_OK,
                      T38_IFP_DATA_V21, nullptr, 0);
  } else {
    fax_log_printf(t->log, "process_frame: bad FCS\ndata:\n");
    t38_ifp_send_data(t->ifp,
                      final ? T38_IFP_FIELD_HDLC_FCS_BAD_SIG_END : T38_IFP_FIELD_HDLC_FCS_BAD,
                      T38_IFP_DATA_V21, nullptr, 0);
  }
  fax_log_hex(t->log, t->parsedFrame, length);
  return final ? 1 : 0;
}

// Returns samples while the source still has bits and -1 once it answers with a negative bit.
// hdlcTxActive marks a transmission in progress, so the parser is set up on its first call only.
int tx_hdlc(fax_modem* modem, t38_iaf_context* t, int samples) {
  if (!t->hdlcTxActive) {
    fax_log_printf(t->log, "t38_modem: t38_modem_tx: HDLC data tx\n");
    hdlc_rx_init(&t->frameParser, t->parsedFrame, t, process_frame);
    t->frameParser.onOctets = send_hdlc_octets;
    t->bitFraction = 0;
    t->hdlcTxActive = 1;
    t->flagsIndicated = 0;
  }
  int bits = bits_due(t, fax_modem_bit_rate(modem->kind), samples) + kExtraV21Bits;
  for (int i = 0; i < bits; ++i) {
    int bit = modem->source(modem->sourceUser);
    if (bit < 0) {
      fax_log_printf(t->log, "t38_modem: t38_modem_tx: HDLC done\n");
      t->hdlcTxActive = 0;
      return -1;
    }
    hdlc_rx_bit(&t->frameParser, bit);
    // The indicator goes out once per transmission and has to precede the frames: t38_iaf_on_data
    // at a receiving terminal drops V.21 data until the preamble indicator has set v21Active.
    if (!t->flagsIndicated && t->frameParser.flagCount > kFlagsBeforeIndication) {
      fax_log_printf(t->log, "t38_modem: TX V.21 flags\n");
      t38_ifp_send_indicator(t->ifp, T38_IFP_IND_V21_PREAMBLE);
      t->flagsIndicated = 1;
    }
  }
  return samples;
}

void flush_image_octets(t38_iaf_context* t, int dataType) {
  if (t->txOctetCount > 0) {
    t38_ifp_send_data(t->ifp, T38_IFP_FIELD_T4_NON_ECM_DATA, dataType, t->txOctets,
                      t->txOctetCount);
    t->txOctetCount = 0;
  }
}

int tx_image(fax_modem* modem, t38_iaf_context* t, int samples) {
  int dataType = fax_modem_data_type(modem->kind);
  if (dataType < 0) {
    return -1;
  }
  if (!t->imageActive) {
    fax_log_printf(t->log, "t38_modem: t38_modem_tx: image start\n");
    t->bitFraction = 0;
    t->txOctet = 0;
    t->txBitCount = 0;
    t->txOctetCount = 0;
    t->imageActive = 1;
    t->imageCalls = -1;
  }
  ++t->imageCalls;
  int bits = bits_due(t, fax_modem_bit_rate(modem->kind), samples) +
             (t->imageCalls < kEarlyImageCalls ? kEarlyExtraBits : kLaterExtraBits);
  for (int i = 0; i < bits; ++i) {
    int bit = modem->source(modem->sourceUser);
    if (bit < 0) {
      // A last partial octet is padded with zeros: the bits 1, 0, 1 are gathered as 0x05 and sent
      // as 0xA0.
      if (t->txBitCount > 0) {
        t->txOctets[t->txOctetCount++] = reverse_bits(static_cast<uint8_t>(t->txOctet));
        t->txOctet = 0;
        t->txBitCount = 0;
      }
      flush_image_octets(t, dataType);
      t38_ifp_send_data(t->ifp, T38_IFP_FIELD_T4_NON_ECM_SIG_END, dataType, nullptr, 0);
      fax_log_printf(t->log, "t38_modem: t38_modem_tx: image end\n");
      t->imageActive = 0;
      return -1;
    }
    t->txOctet |= (bit & 1) << t->txBitCount;
    if (++t->txBitCount == 8) {
      t->txOctets[t->txOctetCount++] = reverse_bits(static_cast<uint8_t>(t->txOctet));
      t->txOctet = 0;
      t->txBitCount = 0;
      if (t->txOctetCount == T38_IAF_TX_CHUNK) {
        flush_image_octets(t, dataType);
      }
    }
  }
  // Whole octets do not wait for the next call; up to seven odd bits stay in txOctet.
  flush_image_octets(t, dataType);
  return samples;
}

// Waits, returning samples, until the final frame has released the buffer, then plays the whole
// sequence in one call and returns -1.
int rx_hdlc(fax_modem* modem, t38_iaf_context* t, int samples) {
  if (!t->v21Active) {
    return samples;
  }
  // Besides hdlc-sig-end, a training indicator or an overlong frame can leave the flags in this
  // state.
  if (t->frameReady && !t->finalSeen) {
    // The peer's V.21 signal ended without a final frame: nothing is delivered.
    t->frameReady = 0;
    t->v21Active = 0;
    t->imageEnd = 0;
    return -1;
  }
  if (!t->frameReady) {
    return samples;
  }
  if (!t->deliveryStarted) {
    // Playback starts at symbol 2 and runs for framePosition symbols. After one frame of 5 symbols
    // the position is 9, so symbols 2 to 10 are played: two flags, the frame in 4 to 8, and two
    // flags.
    hdlc_tx_init(&t->frameSender, t->frameSymbols + 2, kPlaybackPreambleFlags, t->framePosition);
    t->deliveryStarted = 1;
  }
  for (;;) {
    int bit = hdlc_tx_bit(&t->frameSender);
    modem->sink(modem->sinkUser, bit);
    if (bit < 0) {
      break;
    }
  }
  // The frame buffer returns to the layout t38_iaf_init gave it, and with v21Active cleared,
  // further V.21 data is dropped until the next preamble.
  t->frameReady = 0;
  t->finalSeen = 0;
  t->deliveryStarted = 0;
  t->v21Active = 0;
  t->framePosition = 2;
  fill_flags(t);
  fax_log_printf(t->log, "t38_modem: HDLC cleanup\n");
  return -1;
}

int rx_image(fax_modem* modem, t38_iaf_context* t, int samples) {
  if (!t->highSpeedActive) {
    return samples;
  }
  for (;;) {
    // fax_chunk_pop releases the chunk just played as it fetches the next, so no octet of the old
    // one may be used after it.
    if (!t->currentChunk || t->chunkIndex >= t->currentChunk->length) {
      t->chunkIndex = 0;
      if (!fax_chunk_pop(&t->imageQueue, &t->currentChunk)) {
        break;
      }
    }
    while (t->chunkIndex < t->currentChunk->length) {
      // Reversing and then sending from bit 0 delivers the most significant bit first, the mirror
      // of tx_image.
      uint8_t reversed = reverse_bits(t->currentChunk->octets[t->chunkIndex++]);
      for (int b = 0; b < 8; ++b) {
        modem->sink(modem->sinkUser, (reversed >> b) & 1);
      }
    }
  }
  // Tested after the queue is empty, so the last octets reach the machine before -1 ends the
  // reception.
  if (t->imageEnd) {
    t->highSpeedActive = 0;
    t->imageEnd = 0;
    return -1;
  }
  return samples;
}

} // namespace

int t38_modem_tx(fax_modem* modem, int samples) {
  t38_iaf_context* t = modem->terminal;
  if (modem->kind == FAX_MODEM_V21) {
    return tx_hdlc(modem, t, samples);
  }
  return tx_image(modem, t, samples);
}

int t38_modem_rx(fax_modem* modem, int samples) {
  t38_iaf_context* t = modem->terminal;
  if (modem->kind == FAX_MODEM_V21) {
    return rx_hdlc(modem, t, samples);
  }
  return rx_image(modem, t, samples);
}

namespace {
// A new transmission or reception starts the delivery of the buffered frame afresh.
void restart(fax_modem* modem) {
  modem->terminal->deliveryStarted = 0;
}
} // namespace

const fax_pseudo_modem t38_pseudo_modem = {t38_modem_tx, t38_modem_rx, restart};

int t38_modem_send_silence(t38_iaf_context* t) {
  fax_log_printf(t->log, "t38_modem: TX silence\n");
  return t38_ifp_send_indicator(t->ifp, T38_IFP_IND_NO_SIGNAL);
}

int t38_modem_send_cng(t38_iaf_context* t) {
  fax_log_printf(t->log, "t38_modem: TX CNG\n");
  return t38_ifp_send_indicator(t->ifp, T38_IFP_IND_CNG);
}

int t38_modem_send_ced(t38_iaf_context* t) {
  fax_log_printf(t->log, "t38_modem: TX CED\n");
  return t38_ifp_send_indicator(t->ifp, T38_IFP_IND_CED);
}

// Clearing both flags makes the next transmit call set itself up afresh. V.21 sends nothing here
// because tx_hdlc announces its own preamble when it sees the flags.
int t38_modem_send_training(t38_iaf_context* t, int kind) {
  t->hdlcTxActive = 0;
  t->imageActive = 0;
  int indicator = fax_modem_training_indicator(kind);
  if (kind == FAX_MODEM_V21 || indicator < 0) {
    return 0;
  }
  fax_log_printf(t->log, "TX training indicator\n");
  return t38_ifp_send_indicator(t->ifp, indicator);
}
