#include "udptl.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr int kHistoryCapacity = 1500;
constexpr int kPacketCapacity = 2048;

// Writes a length determinant: 1 or 2 octets, 0 when it does not fit or is out of range.
int put_length(uint8_t* out, int room, int value) {
  if (value < 0 || value > UDPTL_MAX_IFP) {
    return 0;
  }
  if (value < 128) {
    if (room < 1) {
      return 0;
    }
    out[0] = static_cast<uint8_t>(value);
    return 1;
  }
  if (room < 2) {
    return 0;
  }
  out[0] = static_cast<uint8_t>(0x80 + value / 256);
  out[1] = static_cast<uint8_t>(value % 256);
  return 2;
}

// Reads a length determinant at *pos; false when the datagram ends first.
bool get_length(const uint8_t* in, int length, int* pos, int* value) {
  if (*pos >= length) {
    return false;
  }
  uint8_t first = in[(*pos)++];
  if ((first & 0x80) == 0) {
    *value = first;
    return true;
  }
  if (*pos >= length) {
    return false;
  }
  *value = ((first << 8) | in[(*pos)++]) & 0x7FFF;
  return true;
}

// Reads one IFP (length determinant and octets) that must end at or before `end`.
bool get_ifp(const uint8_t* in, int end, int* pos, udptl_rx_ifp* ifp) {
  int len;
  if (!get_length(in, end, pos, &len) || len > end - *pos) {
    return false;
  }
  ifp->octets = len > 0 ? in + *pos : nullptr;
  ifp->length = len;
  *pos += len;
  return true;
}

// Serial-number order of 16-bit sequence numbers.
inline bool at_or_after(uint16_t seq, uint16_t reference) {
  return static_cast<int16_t>(static_cast<uint16_t>(seq - reference)) >= 0;
}

} // namespace

int udptl_init(udptl_context* ctx, void* txUser, void* rxUser, udptl_send_fn send,
               udptl_receive_fn receive) {
  std::memset(ctx, 0, sizeof *ctx);
  ctx->txUser = txUser;
  ctx->rxUser = rxUser;
  ctx->send = send;
  ctx->receive = receive;
  ctx->log = fax_log_create();
  ctx->packet = static_cast<uint8_t*>(std::malloc(kPacketCapacity));
  if (!ctx->packet) {
    fax_log_free(ctx->log);
    ctx->log = nullptr;
    return 0;
  }
  ctx->packetCapacity = kPacketCapacity;
  ctx->redundancy = 3;
  for (int i = 0; i < UDPTL_HISTORY; ++i) {
    ctx->history[i].octets = static_cast<uint8_t*>(std::malloc(kHistoryCapacity));
    if (!ctx->history[i].octets) {
      fax_log_printf(ctx->log, "malloc failed, len=%d\n", kHistoryCapacity);
      udptl_free(ctx);
      return 0;
    }
    ctx->history[i].capacity = kHistoryCapacity;
  }
  return 1;
}

void udptl_free(udptl_context* ctx) {
  for (auto& entry : ctx->history) {
    std::free(entry.octets);
    entry.octets = nullptr;
    entry.capacity = 0;
    entry.valid = 0;
  }
  std::free(ctx->packet);
  ctx->packet = nullptr;
  ctx->packetCapacity = 0;
  fax_log_free(ctx->log);
  ctx->log = nullptr;
}

int udptl_tx(udptl_context* ctx, const uint8_t* ifp, int length) {
  if (length <= 0 || length > UDPTL_MAX_IFP || !ifp) {
    fax_log_printf(ctx->log, "ifp encoding failed\n");
    return 0;
  }
  udptl_history_entry& kept = ctx->history[ctx->txIndex];
  if (kept.capacity < length) {
    auto* grown = static_cast<uint8_t*>(std::realloc(kept.octets, static_cast<size_t>(length)));
    if (!grown) {
      fax_log_printf(ctx->log, "realloc failed, oldalen=%d, newalen=%d\n", kept.capacity, length);
      return 0;
    }
    kept.octets = grown;
    kept.capacity = length;
  }
  std::memcpy(kept.octets, ifp, static_cast<size_t>(length));
  kept.length = length;
  kept.valid = 1;

  int copies = 0;
  int needed = length + 16;
  while (copies < ctx->redundancy) {
    const udptl_history_entry& e = ctx->history[(ctx->txIndex - copies - 1) & (UDPTL_HISTORY - 1)];
    if (!e.valid) {
      break;
    }
    needed += e.length + 16;
    ++copies;
  }
  if (needed > ctx->packetCapacity) {
    auto* grown = static_cast<uint8_t*>(std::realloc(ctx->packet, static_cast<size_t>(needed)));
    if (!grown) {
      fax_log_printf(ctx->log, "realloc failed, oldlen=%d, newlen=%d\n", ctx->packetCapacity,
                     needed);
      return 0;
    }
    ctx->packet = grown;
    ctx->packetCapacity = needed;
  }

  uint8_t* p = ctx->packet;
  int room = ctx->packetCapacity;
  int pos = 0;
  p[pos++] = static_cast<uint8_t>(ctx->txSeq >> 8);
  p[pos++] = static_cast<uint8_t>(ctx->txSeq & 0xFF);
  int n = put_length(p + pos, room - pos, length);
  if (n == 0 || length > room - pos - n) {
    fax_log_printf(ctx->log, "ifp encoding failed\n");
    return 0;
  }
  pos += n;
  std::memcpy(p + pos, ifp, static_cast<size_t>(length));
  pos += length;
  if (room - pos < 1) {
    fax_log_printf(ctx->log, "len encoding failed\n");
    return 0;
  }
  p[pos++] = 0; // error recovery: secondary IFP packets
  n = put_length(p + pos, room - pos, copies);
  if (n == 0) {
    fax_log_printf(ctx->log, "len encoding failed\n");
    return 0;
  }
  pos += n;
  for (int k = 1; k <= copies; ++k) {
    const udptl_history_entry& e = ctx->history[(ctx->txIndex - k) & (UDPTL_HISTORY - 1)];
    n = put_length(p + pos, room - pos, e.length);
    if (e.length == 0 || n == 0 || e.length > room - pos - n) {
      return 0;
    }
    pos += n;
    std::memcpy(p + pos, e.octets, static_cast<size_t>(e.length));
    pos += e.length;
  }
  ctx->packetPosition = pos;

  int result = 1;
  if (ctx->send(ctx->txUser, p, pos) != 0) {
    fax_log_printf(ctx->log, "txf (%p) returned non-zero, seq=%hu\n",
                   reinterpret_cast<void*>(ctx->send), ctx->txSeq);
    result = 0;
  }
  // The packet counts as sent either way: its IFP is repeated in the next packets.
  ctx->txSeq = static_cast<uint16_t>(ctx->txSeq + 1);
  ctx->txIndex = static_cast<uint16_t>((ctx->txIndex + 1) % UDPTL_HISTORY);
  return result;
}

int udptl_rx(udptl_context* ctx, const uint8_t* datagram, int length) {
  if (!datagram || length < 2) {
    return 0;
  }
  auto seq = static_cast<uint16_t>((datagram[0] << 8) | datagram[1]);
  int pos = 2;
  ctx->rxPrimary = {};
  if (!get_ifp(datagram, length - 2, &pos, &ctx->rxPrimary)) {
    return 0;
  }
  ctx->rxPrimary.seq = seq;
  if (datagram[pos] != 0 || pos + 1 >= length) {
    return 0; // only secondary IFP packets are spoken here, not forward error correction
  }
  ++pos;
  int count;
  if (!get_length(datagram, length, &pos, &count)) {
    return 0;
  }
  if (count > UDPTL_MAX_SECONDARIES) {
    count = UDPTL_MAX_SECONDARIES;
  }
  for (int k = 1; k <= count; ++k) {
    udptl_rx_ifp& secondary = ctx->rxSecondary[k - 1];
    secondary = {};
    if (!get_ifp(datagram, length, &pos, &secondary)) {
      fax_log_printf(ctx->log, "difp returned false, red=%d\n", k);
      return 0;
    }
    secondary.seq = static_cast<uint16_t>(seq - k);
  }

  if (at_or_after(seq, ctx->rxExpected)) {
    for (int k = count; k >= 1; --k) {
      const udptl_rx_ifp& secondary = ctx->rxSecondary[k - 1];
      if (!at_or_after(secondary.seq, ctx->rxExpected)) {
        continue;
      }
      fax_log_printf(ctx->log, "calling rxf (%p) for seq %hu",
                     reinterpret_cast<void*>(ctx->receive), secondary.seq);
      if (ctx->receive(ctx->rxUser, secondary.seq, secondary.octets, secondary.length) != 0) {
        fax_log_printf(ctx->log, "rxf (%p) returned non-zero, seq=%hu\n",
                       reinterpret_cast<void*>(ctx->receive), seq);
      }
    }
    fax_log_printf(ctx->log, "calling rxctx (%p) for seq %hu", ctx->rxUser, seq);
    if (ctx->receive(ctx->rxUser, seq, ctx->rxPrimary.octets, ctx->rxPrimary.length) != 0) {
      fax_log_printf(ctx->log, "rxf (%p) returned non-zero, seq=%hu\n",
                     reinterpret_cast<void*>(ctx->receive), seq);
    }
  }
  ctx->rxExpected = static_cast<uint16_t>(seq + 1);
  return 1;
}
