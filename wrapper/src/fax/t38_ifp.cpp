/*
 * Turns received IFP packets into callbacks and turns one indicator or one data field at a time
 * into a packet. On reception, t38_ifp_rx puts the packet in sequence, reports gaps through
 * onMissing and lets decode call onIndicator or onData as it parses. The send functions build the
 * packet in a stack buffer, so tx must copy what it wants to keep. t38_ifp_init has to run first;
 * the owner may then exchange callbacks, user pointers and oldFieldTypes, which changes the field
 * layout in both directions.
 */
#include "t38_ifp.h"

#include <cstring>

namespace {

// The cast holds because t38_ifp_init sets rxUser to the context itself; once rxUser points
// elsewhere, the default receive callbacks must be replaced too.
int default_data(void* user, uint16_t seq, int dataType, int fieldType, const uint8_t*,
                 int length) {
  auto* ctx = static_cast<t38_ifp_context*>(user);
  fax_log_printf(ctx->log, "default: got data - seq=%hu data=%d field=%d len=%d\n", seq, dataType,
                 fieldType, length);
  return 0;
}

int default_indicator(void* user, uint16_t seq, int indicator) {
  auto* ctx = static_cast<t38_ifp_context*>(user);
  fax_log_printf(ctx->log, "default: seq=%hu indicator=%d\n", seq, indicator);
  return 0;
}

int default_missing(void* user, uint16_t seq) {
  auto* ctx = static_cast<t38_ifp_context*>(user);
  return fax_log_printf(ctx->log, "default: seq=%hu missing sequence\n", seq);
}

int default_tx(void* user, const uint8_t*, int length) {
  auto* ctx = static_cast<t38_ifp_context*>(user);
  fax_log_printf(ctx->log, "default: got %d octets of data\n", length);
  return 0;
}

// The 6-bit extension value spread over octet 0 bits 3-0 and octet 1 bits 7-6.
inline int extension_value(const uint8_t* p) {
  // Both octets must lie inside the packet, which the callers check first. With 0xE1 and 0x40 the
  // value is 1 * 4 + 1 = 5.
  return (p[0] & 0x0F) * 4 + (p[1] >> 6);
}

// Decodes one packet into callbacks: 0 when every counted field was read, else non-zero.
int decode(t38_ifp_context* ctx, uint16_t seq, const uint8_t* p, int length) {
  if (length <= 0) {
    return -1;
  }
  // Bit 7 tells that data fields follow, bit 6 separates data from indicators, and bit 5 marks an
  // extension type. 0x06 is thus indicator 3, the V.21 preamble.
  bool dataPresent = (p[0] & 0x80) != 0;
  bool extended = (p[0] & 0x20) != 0;
  if ((p[0] & 0x40) == 0) {
    if (dataPresent) {
      return -1;
    }
    int indicator;
    if (!extended) {
      indicator = (p[0] >> 1) & 0x0F;
    } else {
      if (length < 2) {
        return -1;
      }
      int value = extension_value(p);
      if (value > T38_IFP_IND_V33_14400_TRAINING - T38_IFP_IND_V8_ANSAM) {
        return -1;
      }
      indicator = value + T38_IFP_IND_V8_ANSAM;
    }
    // A non-zero result from this callback makes t38_ifp_rx report a malformed packet, while the
    // result of onData is ignored.
    return ctx->onIndicator(ctx->rxUser, seq, indicator);
  }

  int dataType;
  int count;
  int pos;
  if (!extended) {
    if (length < 2) {
      return -1;
    }
    dataType = (p[0] >> 1) & 0x0F;
    if (dataType > T38_IFP_DATA_V17_14400) {
      return -1;
    }
    count = p[1];
    pos = 2;
  } else {
    if (length < 3) {
      return -1;
    }
    int value = extension_value(p);
    if (value > T38_IFP_DATA_V33_14400 - T38_IFP_DATA_V8) {
      return -1;
    }
    dataType = value + T38_IFP_DATA_V8;
    count = p[2];
    pos = 3;
  }
  if (!dataPresent) {
    return -1;
  }

  // Fields are delivered while parsing, so those ahead of a malformed one have already reached
  // onData when -1 is returned. Each break leaves fields below count, which is how the failure
  // shows.
  int fields = 0;
  while (fields < count && pos < length) {
    uint8_t f = p[pos];
    bool fieldData = (f & 0x80) != 0;
    int fieldType;
    if (ctx->oldFieldTypes) {
      fieldType = (f >> 4) & 0x07;
      pos += 1;
    } else if ((f & 0x40) == 0) {
      fieldType = (f >> 3) & 0x07;
      pos += 1;
    } else {
      if (pos + 2 > length) {
        break;
      }
      int value = extension_value(p + pos);
      if (value > T38_IFP_FIELD_V34RATE - T38_IFP_FIELD_CM_MESSAGE) {
        break;
      }
      fieldType = value + T38_IFP_FIELD_CM_MESSAGE;
      pos += 2;
    }
    const uint8_t* data = nullptr;
    int dataLength = 0;
    if (fieldData) {
      if (pos + 2 > length) {
        break;
      }
      // The packet stores the length minus one: 0x00 0x04 announces five octets.
      dataLength = ((p[pos] << 8) | p[pos + 1]) + 1;
      pos += 2;
      if (dataLength > length - pos) {
        break;
      }
      // This points into the caller's packet, so onData must copy what it keeps.
      data = p + pos;
      pos += dataLength;
    }
    ctx->onData(ctx->rxUser, seq, dataType, fieldType, data, dataLength);
    ++fields;
  }
  return fields == count ? 0 : -1;
}

} // namespace

void t38_ifp_init(t38_ifp_context* ctx) {
  std::memset(ctx, 0, sizeof *ctx);
  ctx->log = fax_log_create();
  fax_log_bind("t38_ifp", ctx->log, nullptr);
  ctx->oldFieldTypes = 1;
  ctx->rxUser = ctx;
  ctx->txUser = ctx;
  ctx->onData = default_data;
  ctx->onIndicator = default_indicator;
  ctx->onMissing = default_missing;
  ctx->tx = default_tx;
}

void t38_ifp_done(t38_ifp_context* ctx) {
  fax_log_free(ctx->log);
  ctx->log = nullptr;
}

int t38_ifp_rx(t38_ifp_context* ctx, uint16_t seq, const uint8_t* octets, int length) {
  if (!ctx->started) {
    ctx->started = 1;
    ctx->expected = static_cast<uint16_t>(seq + 1);
  } else {
    // Serial-number order, so that a loss just before the wrap at 65536 is not taken for a
    // stream of late packets.
    auto ahead = static_cast<int16_t>(static_cast<uint16_t>(seq - ctx->expected));
    // With 65535 expected, packet 1 is 2 ahead and reports 65535 and 0 as missing, whereas 65534
    // gives -1 and is dropped.
    if (ahead < 0) {
      return 0;
    }
    for (uint16_t missing = ctx->expected; missing != seq; ++missing) {
      ctx->onMissing(ctx->rxUser, missing);
    }
    // This moves on before decoding, so a malformed packet still uses up its number and is not
    // reported missing later.
    ctx->expected = static_cast<uint16_t>(seq + 1);
  }
  if (decode(ctx, seq, octets, length) != 0) {
    fax_log_printf(ctx->log, "t38_ifp_rx: got a bad PER frame\n");
    if (octets && length > 0) {
      fax_log_hex(ctx->log, octets, length);
    }
    return -1;
  }
  return 0;
}

// The field type precedes the data type here, the reverse of onData, and both are plain ints.
int t38_ifp_send_data(t38_ifp_context* ctx, int fieldType, int dataType, const uint8_t* octets,
                      int length) {
  if (dataType < 0 || dataType > T38_IFP_DATA_V33_14400 || fieldType < 0 ||
      fieldType > T38_IFP_FIELD_V34RATE || length < 0 || (length > 0 && !octets)) {
    return -1;
  }
  uint8_t buf[T38_IFP_MAX_PACKET];
  int pos = 0;
  if (dataType < T38_IFP_DATA_V8) {
    buf[pos++] = static_cast<uint8_t>(0xC0 + dataType * 2);
  } else {
    buf[pos++] = static_cast<uint8_t>(0xE0 + (dataType - T38_IFP_DATA_V8) / 4);
    buf[pos++] = static_cast<uint8_t>(((dataType - T38_IFP_DATA_V8) % 4) * 64);
  }
  buf[pos++] = 1; // one field
  uint8_t present = length != 0 ? 0x80 : 0x00;
  if (ctx->oldFieldTypes) {
    if (fieldType > T38_IFP_FIELD_T4_NON_ECM_SIG_END) {
      return -1;
    }
    buf[pos++] = static_cast<uint8_t>(present + fieldType * 16);
  } else if (fieldType < T38_IFP_FIELD_CM_MESSAGE) {
    buf[pos++] = static_cast<uint8_t>(present + fieldType * 8);
  } else {
    buf[pos++] = static_cast<uint8_t>(present + 0x40 + (fieldType - T38_IFP_FIELD_CM_MESSAGE) / 4);
    buf[pos++] = static_cast<uint8_t>(((fieldType - T38_IFP_FIELD_CM_MESSAGE) % 4) * 64);
  }
  if (length > 0) {
    // One octet each for type, count and field plus two for the length leave 203 octets of
    // payload; extension types take one octet more each.
    if (pos + 2 + length > T38_IFP_MAX_PACKET) {
      return -1;
    }
    buf[pos++] = static_cast<uint8_t>((length - 1) >> 8);
    buf[pos++] = static_cast<uint8_t>((length - 1) & 0xFF);
    std::memcpy(buf + pos, octets, static_cast<size_t>(length));
    pos += length;
  }
  return ctx->tx(ctx->txUser, buf, pos);
}

int t38_ifp_send_indicator(t38_ifp_context* ctx, int indicator) {
  if (indicator < 0 || indicator > T38_IFP_IND_V33_14400_TRAINING) {
    return -1;
  }
  uint8_t buf[2];
  if (indicator < T38_IFP_IND_V8_ANSAM) {
    buf[0] = static_cast<uint8_t>(indicator * 2);
    return ctx->tx(ctx->txUser, buf, 1);
  }
  // Indicator 22 gives 6, hence 0x21 and 0x80.
  buf[0] = static_cast<uint8_t>(0x20 + (indicator - T38_IFP_IND_V8_ANSAM) / 4);
  buf[1] = static_cast<uint8_t>(((indicator - T38_IFP_IND_V8_ANSAM) % 4) * 64);
  return ctx->tx(ctx->txUser, buf, 2);
}
