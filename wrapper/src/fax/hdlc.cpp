#include "hdlc.h"

#include <cstring>

namespace {

constexpr uint16_t kGenerator = 0x1021;

inline uint16_t fcs_step(uint16_t crc, uint8_t octet) {
  crc ^= static_cast<uint16_t>(octet << 8);
  for (int i = 0; i < 8; ++i) {
    crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ kGenerator)
                         : static_cast<uint16_t>(crc << 1);
  }
  return crc;
}

// Checks address, control and FCS of a frame of at least 5 octets and copies the octets
// between control and FCS. Returns their length, 0 for a malformed frame, the negative length
// for a bad FCS.
int check_and_copy(int length, int* final, const uint8_t* frame, uint8_t* out) {
  int inner = length - 4;
  std::memcpy(out, frame + 2, static_cast<size_t>(inner));
  if (frame[0] != 0xFF || (frame[1] != 0xC0 && frame[1] != 0xC8)) {
    return 0;
  }
  *final = frame[1] == 0xC8;
  if (hdlc_fcs(frame, length) != HDLC_FCS_GOOD) {
    return -inner;
  }
  return inner;
}

} // namespace

uint16_t hdlc_fcs(const uint8_t* octets, int count) {
  uint16_t crc = 0xFFFF;
  for (int i = 0; i < count; ++i) {
    crc = fcs_step(crc, octets[i]);
  }
  return static_cast<uint16_t>(~crc);
}

uint16_t hdlc_fcs_symbols(const uint16_t* symbols, int count) {
  uint16_t crc = 0xFFFF;
  for (int i = 0; i < count; ++i) {
    crc = fcs_step(crc, static_cast<uint8_t>(symbols[i] & 0xFF));
  }
  return static_cast<uint16_t>(~crc);
}

int hdlc_build_frame(int final, const uint8_t* octets, int count, uint16_t* out) {
  out[0] = 0xFF;
  out[1] = final ? 0xC8 : 0xC0;
  for (int i = 0; i < count; ++i) {
    out[2 + i] = octets[i];
  }
  uint16_t fcs = hdlc_fcs_symbols(out, count + 2);
  out[count + 2] = static_cast<uint16_t>(fcs >> 8);
  out[count + 3] = static_cast<uint16_t>(fcs & 0xFF);
  return count + 4;
}

int hdlc_check_frame(int length, int* final, const uint8_t* frame, uint8_t* out) {
  if (length <= 4 || length - 4 > HDLC_MAX_FRAME) {
    return 0;
  }
  int result = check_and_copy(length, final, frame, out);
  return result > 0 ? result : 0;
}

int hdlc_check_frame_signed(int* final, uint8_t* out, int length, const uint8_t* frame) {
  if (length < 5 || length > HDLC_MAX_FRAME + 2) {
    return 0;
  }
  return check_and_copy(length, final, frame, out);
}

void hdlc_tx_init(hdlc_tx* source, const uint16_t* symbols, int preambleFlags, int count) {
  std::memset(source, 0, sizeof *source);
  source->symbols = symbols;
  source->count = count;
  source->preambleFlags = preambleFlags;
  source->index = -1;
}

int hdlc_tx_bit(hdlc_tx* source) {
  if (source->index >= source->count) {
    return -1;
  }
  if (source->zeroPending) {
    source->zeroPending = 0;
    return 0;
  }
  if (source->mask == 0) {
    source->mask = 0x80;
    if (source->preambleFlags > 0) {
      source->current = HDLC_FLAG_SYMBOL;
      --source->preambleFlags;
    } else {
      if (++source->index >= source->count) {
        return -1;
      }
      source->current = source->symbols[source->index];
    }
  }
  int bit = (source->current & source->mask) ? 1 : 0;
  source->mask >>= 1;
  if (source->current == HDLC_FLAG_SYMBOL) {
    source->ones = 0;
    return bit;
  }
  if (bit) {
    if (++source->ones == 5) {
      source->ones = 0;
      source->zeroPending = 1;
    }
  } else {
    source->ones = 0;
  }
  return bit;
}

void hdlc_rx_init(hdlc_rx* receiver, uint8_t* buffer, void* user, hdlc_frame_fn onFrame) {
  std::memset(receiver, 0, sizeof *receiver);
  receiver->state = HDLC_RX_HUNTING;
  receiver->onFrame = onFrame;
  receiver->buffer = buffer;
  receiver->bufferSize = HDLC_MAX_FRAME;
  receiver->user = user;
  receiver->minPreambleFlags = 15;
  receiver->preambleReportFlags = 3;
}

namespace {

void start_frame(hdlc_rx* r) {
  r->state = HDLC_RX_FRAME;
  r->frameLength = 0;
}

void store_octet(hdlc_rx* r, uint8_t octet) {
  r->buffer[r->frameLength++] = octet;
  int n = r->frameLength;
  if (r->onOctets) {
    if (n == 3) {
      r->onOctets(r->user, r->buffer, 3);
    } else if (n >= 6) {
      r->onOctets(r->user, r->buffer + n - 3, 1);
    }
  }
  if (n >= r->bufferSize) {
    // Too long for any T.30 frame: drop it.
    r->frameLength = 0;
    r->state = HDLC_RX_HUNTING;
  }
}

void end_frame(hdlc_rx* r) {
  if (r->frameLength < 5) {
    return; // too short to be a frame: keep collecting
  }
  int result = r->onFrame(r->user, r->frameLength);
  if (result < 0) {
    r->state = HDLC_RX_HUNTING;
  } else if (result > 0) {
    r->state = HDLC_RX_STOPPED;
  } else {
    r->state = HDLC_RX_BETWEEN;
  }
  r->frameLength = 0;
}

} // namespace

void hdlc_rx_bit(hdlc_rx* r, int bit) {
  if (r->state == HDLC_RX_STOPPED) {
    return;
  }
  if (bit < 0) {
    r->state = HDLC_RX_STOPPED;
    return;
  }
  if (bit) {
    ++r->ones;
  } else {
    if (r->ones == 5) {
      // An inserted zero: remove it again.
      r->ones = 0;
      r->flagPattern = 0;
      return;
    }
    if (r->ones >= 6) {
      r->flagPattern = 1;
    }
    r->ones = 0;
  }
  r->shift = (r->shift << 1) | static_cast<unsigned>(bit ? 1 : 0);
  uint8_t octet = static_cast<uint8_t>(r->shift & 0xFF);
  bool flag = octet == 0x7E && r->flagPattern;

  if (r->state == HDLC_RX_HUNTING) {
    if (flag) {
      r->state = HDLC_RX_PREAMBLE;
      r->flagCount = 1;
      r->bitCount = 0;
    }
    return;
  }
  if (++r->bitCount < 8) {
    return;
  }
  r->bitCount = 0;
  switch (r->state) {
  case HDLC_RX_PREAMBLE:
    if (flag) {
      ++r->flagCount;
    } else if (r->flagCount > r->minPreambleFlags) {
      start_frame(r);
      store_octet(r, octet);
    } else {
      r->state = HDLC_RX_HUNTING;
    }
    break;
  case HDLC_RX_BETWEEN:
    if (!flag) {
      start_frame(r);
      store_octet(r, octet);
    }
    break;
  case HDLC_RX_FRAME:
    if (flag) {
      end_frame(r);
    } else {
      store_octet(r, octet);
    }
    break;
  default:
    break;
  }
}
