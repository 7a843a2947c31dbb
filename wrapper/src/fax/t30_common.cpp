/*
 * Gives both ends of a fax call their common steps: framing on the V.21 control channel,
 * sample-clock timers, rate table, identity and the record of the outcome. To send, t30_fill_flags
 * empties the symbol buffer, t30_put_frame appends frames, t30_talk attaches the transmitter and
 * t30_speak runs it; t30_listen and t30_hear are the receiving pair. Both directions use the one
 * v21Modem, so setting up either replaces the other. t30_step_open moves the clock on before the
 * timers are compared with it.
 */
#include "t30_common.h"

#include "t38_terminal.h"

#include <cstring>

namespace {

// V.29 and V.27ter have no separate short training here, so both kinds are the same. Several rows
// share a disMask because it names the modulation, while dcsCode tells the rates apart: 0x5 picks
// the 12000 row among the four with mask 0x1.
constexpr t30_modem_row kModemRows[T30_MODEM_ROWS] = {
    {FAX_MODEM_V17_14400_LONG, FAX_MODEM_V17_14400_SHORT, 0x1, 0x1, 14400, 1},
    {FAX_MODEM_V17_12000_LONG, FAX_MODEM_V17_12000_SHORT, 0x1, 0x5, 12000, 1},
    {FAX_MODEM_V17_9600_LONG, FAX_MODEM_V17_9600_SHORT, 0x1, 0x9, 9600, 1},
    {FAX_MODEM_V17_7200_LONG, FAX_MODEM_V17_7200_SHORT, 0x1, 0xD, 7200, 1},
    {FAX_MODEM_V29_9600, FAX_MODEM_V29_9600, 0x8, 0x8, 9600, 1},
    {FAX_MODEM_V29_7200, FAX_MODEM_V29_7200, 0x8, 0xC, 7200, 1},
    {FAX_MODEM_V27_4800, FAX_MODEM_V27_4800, 0x4, 0x4, 4800, 1},
    {FAX_MODEM_V27_2400, FAX_MODEM_V27_2400, 0x4, 0x0, 2400, 1},
};

// Forty 8-bit flags at V.21's 300 bit/s take about 1.07 s.
constexpr int kPreambleFlags = 40;

void sink_to_hdlc(void* user, int bit) {
  hdlc_rx_bit(static_cast<hdlc_rx*>(user), bit);
}

int source_from_hdlc(void* user) {
  return hdlc_tx_bit(static_cast<hdlc_tx*>(user));
}

// Swaps nibbles, then pairs, then single bits. A blank, 0x20, goes through 0x02 and 0x08 to 0x04.
uint8_t reverse_bits(uint8_t v) {
  v = static_cast<uint8_t>((v & 0xF0) >> 4 | (v & 0x0F) << 4);
  v = static_cast<uint8_t>((v & 0xCC) >> 2 | (v & 0x33) << 2);
  v = static_cast<uint8_t>((v & 0xAA) >> 1 | (v & 0x55) << 1);
  return v;
}

} // namespace

// A deadline equal to the clock has already run out. The test for negative values comes first,
// since -1 would otherwise count as long past.
bool t30_expired(int timer, int clock) {
  return timer >= 0 && clock >= timer;
}

void t30_send_silence(t30_channel* channel) {
  if (channel->v21Modem.terminal) {
    t38_modem_send_silence(channel->v21Modem.terminal);
  }
}

// The whole buffer holds flags, not just the first two, so the gaps t30_put_frame leaves between
// frames need no writing.
void t30_fill_flags(t30_channel* channel) {
  for (auto& symbol : channel->txSymbols) {
    symbol = HDLC_FLAG_SYMBOL;
  }
  channel->txLength = 2;
}

bool t30_put_frame(t30_channel* channel, int final, const uint8_t* octets, int count) {
  // Keeps four symbols for framing beyond the octets and two for the closing flags. An identity of
  // 21 octets after two flags needs 2 + 21 + 6 = 29 of the 512. A refusal leaves the buffer and
  // txLength as they were.
  if (channel->txLength + count + 4 + 2 > T30_SYMBOLS) {
    return false;
  }
  channel->txLength +=
      hdlc_build_frame(final, octets, count, channel->txSymbols + channel->txLength) + 2;
  return true;
}

// Also clears frameSeen, so whoever reads that flag must do so before listening is set up again.
void t30_listen(t30_channel* channel, fax_log* log, void* user, hdlc_frame_fn onFrame) {
  fax_log_printf(log, "init_rxpreamble\n");
  fax_modem_rx_init(sink_to_hdlc, FAX_MODEM_V21, &channel->v21Modem);
  fax_modem_set_rx_user(&channel->v21Modem, &channel->frameReceiver);
  hdlc_rx_init(&channel->frameReceiver, channel->rxFrame, user, onFrame);
  channel->frameSeen = 0;
}

void t30_talk(t30_channel* channel, fax_log* log) {
  fax_log_printf(log, "init_txpreamble\n");
  fax_modem_tx_init(source_from_hdlc, 0, &channel->v21Modem, FAX_MODEM_V21);
  fax_modem_set_tx_user(&channel->v21Modem, &channel->frameSource);
  // txLength is read here, so the frames must be in the buffer before this call. The symbols stay
  // there afterwards and can be sent again.
  hdlc_tx_init(&channel->frameSource, channel->txSymbols, kPreambleFlags, channel->txLength);
}

bool t30_hear(t30_channel* channel, int samples) {
  fax_modem_rx(samples, nullptr, &channel->v21Modem);
  return channel->frameReceiver.state == HDLC_RX_STOPPED;
}

bool t30_speak(t30_channel* channel, int samples) {
  // Fewer samples than asked for means the symbols ran out within this block.
  return fax_modem_tx(&channel->v21Modem, samples) < samples;
}

// Called at each step of a pending answer: the step that sees the timer run out sets it to -1, and
// later calls then return true at once without logging again.
bool t30_answer_pause_over(int* timer, int clock, fax_log* log) {
  if (*timer < 0) {
    return true;
  }
  if (!t30_expired(*timer, clock)) {
    return false;
  }
  fax_log_printf(log, "v21_timer expired...\n");
  *timer = -1;
  return true;
}

void t30_modem_table_init(t30_modem_row* rows) {
  std::memcpy(rows, kModemRows, sizeof kModemRows);
}

int t30_frame_bit(const uint8_t* info, int infoLength, int bit) {
  int index = (bit - 1) / 8;
  // The test for bit < 1 is needed because (0 - 1) / 8 rounds to 0 and would pass the length test.
  if (bit < 1 || index >= infoLength) {
    return 0;
  }
  return (info[index] >> (7 - (bit - 1) % 8)) & 1;
}

// With a second information octet of 0x14, bits 11 to 14 read 0, 1, 0, 1, which gives 5.
int t30_modem_bits(const uint8_t* info, int infoLength) {
  int value = 0;
  for (int bit = 11; bit <= 14; ++bit) {
    value = value << 1 | t30_frame_bit(info, infoLength, bit);
  }
  return value;
}

// "AB" becomes 0x42, 0x82 and eighteen times 0x04. A null text gives all blanks, a longer one
// loses what follows its 20th character, and no terminator is written.
void t30_build_local_id(const char* text, uint8_t* out) {
  size_t length = text ? std::strlen(text) : 0;
  if (length > T30_ID_LENGTH) {
    length = T30_ID_LENGTH;
  }
  int k = 0;
  for (size_t i = length; i > 0; --i) {
    out[k++] = reverse_bits(static_cast<uint8_t>(text[i - 1]));
  }
  while (k < T30_ID_LENGTH) {
    out[k++] = reverse_bits(' ');
  }
}

const char* t30_end_text(int end) {
  switch (end) {
  case T30_END_RUNNING:
    return "running";
  case T30_END_OK:
    return "success";
  case T30_END_RX_TIMER:
    return "no answer from the peer";
  case T30_END_DCS_TIMER:
    return "no mode chosen by the calling side";
  case T30_END_RETRIES:
    return "retries exhausted";
  case T30_END_BAD_FRAMES:
    return "too many bad frames";
  case T30_END_NO_MODEM:
    return "no common modem";
  case T30_END_BAD_DIS:
    return "unusable capabilities";
  case T30_END_DISCONNECTED:
    return "disconnected early";
  case T30_END_REFUSED:
    return "refused by the peer";
  case T30_END_PAGE_FAILED:
    return "page could not be coded";
  case T30_END_NOT_FINISHED:
    return "stopped before the end";
  default:
    return "unknown";
  }
}

void t30_side_open(t30_side* side, const char* name, const char* localId) {
  side->log = fax_log_create();
  fax_log_bind(name, side->log, &side->clock);
  fax_log_printf(side->log, "%s_init called...\n", name);
  t30_build_local_id(localId, side->localId);
  // The cleared side holds 0 in these, which t30_expired would take as a deadline already reached.
  side->rxTimer = side->v21Timer = side->endTimer = -1;
}

void t30_side_ready(t30_side* side, const char* name) {
  t30_modem_table_init(side->modems);
  t30_fill_flags(&side->channel);
  fax_log_printf(side->log, "%s_init done...\n", name);
}

void t30_side_close(t30_side* side, int count, int* result, int* pages) {
  fax_log_free(side->log);
  side->log = nullptr;
  if (result) {
    *result = side->end == T30_END_OK ? 1 : 0;
  }
  if (pages) {
    *pages = count;
  }
}

void t30_finish(t30_side* side, int complete, int end) {
  if (side->end == T30_END_RUNNING) {
    side->end = complete ? T30_END_OK : end;
  }
}

int t30_give_up(t30_side* side, int complete, int end, const char* line, int* out) {
  fax_log_printf(side->log, "%s", line);
  t30_finish(side, complete, end);
  *out = 0;
  return 0;
}

// A return of -1 marks a fault and 0 an orderly end; the receiver's step hands either one on to
// its caller unchanged.
int t30_step_open(t30_side* side, int complete, int samples, int* out) {
  side->clock += samples;
  *out = samples;
  if (samples == 0) {
    fax_log_printf(side->log, "invalid inlen\n");
    return -1;
  }
  if (side->badFcsCount >= 3) {
    t30_finish(side, complete, T30_END_BAD_FRAMES);
    return -1;
  }
  if (t30_expired(side->rxTimer, side->clock)) {
    return t30_give_up(side, complete, T30_END_RX_TIMER, "rx_timer expired\n", out);
  }
  return 1;
}

bool t30_both_quiet(t30_side* side, int complete, const char* line, int* out) {
  if (side->rstate != 6 || side->tstate != 8) {
    return false;
  }
  // The first quiet step sets the deadline and later ones test it: quiet from clock 80000, the
  // exchange ends at 96000.
  if (side->endTimer < 0) {
    side->endTimer = side->clock + T30_END_DELAY;
  } else if (t30_expired(side->endTimer, side->clock)) {
    t30_give_up(side, complete, T30_END_DISCONNECTED, line, out);
  }
  return true;
}

void t30_hear_step(t30_side* side, int samples, int waitState, void* user, hdlc_frame_fn onFrame) {
  if (!t30_hear(&side->channel, samples)) {
    return;
  }
  // State 5 means the frame handler has queued an answer. The pause is counted from the end of the
  // burst, not from the frame that asked for it.
  if (side->tstate == 5) {
    fax_log_printf(side->log, "scheduling V.21 timer\n");
    side->v21Timer = side->clock + T30_RESPONSE_DELAY;
  } else if (side->rstate == 2 && (side->tstate == waitState || side->tstate == 8)) {
    // The frame handler may have moved the side on; if it did not, listening again keeps the
    // side from waiting deaf until the peer gives up.
    t30_listen(&side->channel, side->log, user, onFrame);
  }
}

int t30_take_frame(t30_side* side, int length, uint8_t* frame, int* final) {
  fax_log_printf(side->log, "got frame:\n");
  fax_log_hex(side->log, side->channel.rxFrame, length);
  *final = 0;
  return hdlc_check_frame(length, final, side->channel.rxFrame, frame);
}

void t30_put_identity(t30_side* side, uint8_t fcf, const char* name) {
  uint8_t id[1 + T30_ID_LENGTH];
  id[0] = fcf;
  std::memcpy(id + 1, side->localId, T30_ID_LENGTH);
  t30_put_frame(&side->channel, 0, id, sizeof id);
  fax_log_printf(side->log, "%s command constructed\n", name);
}

// Nothing is rebuilt: the last command's symbols are still in the buffer, as listening does not
// touch them.
void t30_on_crp(t30_side* side) {
  fax_log_printf(side->log, "got a CRP frame\n");
  t30_talk(&side->channel, side->log);
  side->tstate = 5;
  side->rstate = 6;
}

void t30_on_dcn(t30_side* side, int complete) {
  fax_log_printf(side->log, "got a DCN frame; disconnecting...\n");
  t30_finish(side, complete, T30_END_DISCONNECTED);
  // These two values together are what t30_both_quiet waits for, so the end delay starts at the
  // next step.
  side->tstate = 8;
  side->rstate = 6;
}
