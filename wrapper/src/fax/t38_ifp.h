// T.38 Internet Facsimile Protocol packets (aligned PER, coded by hand): decoding of received
// packets into indicator and data-field callbacks, encoding of indicators and single data
// fields, and tracking of sequence numbers.
#pragma once

#include "fax_log.h"

#include <cstdint>

// Indicators, in the order of the T.38 enumeration; 16-22 are its extension values.
enum t38_indicator {
  T38_IFP_IND_NO_SIGNAL = 0,
  T38_IFP_IND_CNG,
  T38_IFP_IND_CED,
  T38_IFP_IND_V21_PREAMBLE,
  T38_IFP_IND_V27_2400_TRAINING,
  T38_IFP_IND_V27_4800_TRAINING,
  T38_IFP_IND_V29_7200_TRAINING,
  T38_IFP_IND_V29_9600_TRAINING,
  T38_IFP_IND_V17_7200_SHORT_TRAINING,
  T38_IFP_IND_V17_7200_LONG_TRAINING,
  T38_IFP_IND_V17_9600_SHORT_TRAINING,
  T38_IFP_IND_V17_9600_LONG_TRAINING,
  T38_IFP_IND_V17_12000_SHORT_TRAINING,
  T38_IFP_IND_V17_12000_LONG_TRAINING,
  T38_IFP_IND_V17_14400_SHORT_TRAINING,
  T38_IFP_IND_V17_14400_LONG_TRAINING,
  T38_IFP_IND_V8_ANSAM,
  T38_IFP_IND_V8_SIGNAL,
  T38_IFP_IND_V34_CNTL_CHANNEL_1200,
  T38_IFP_IND_V34_PRI_CHANNEL,
  T38_IFP_IND_V34_CC_RETRAIN,
  T38_IFP_IND_V33_12000_TRAINING,
  T38_IFP_IND_V33_14400_TRAINING,
};

// Data types; 9-14 are the extension values.
enum t38_data_type {
  T38_IFP_DATA_V21 = 0,
  T38_IFP_DATA_V27_2400,
  T38_IFP_DATA_V27_4800,
  T38_IFP_DATA_V29_7200,
  T38_IFP_DATA_V29_9600,
  T38_IFP_DATA_V17_7200,
  T38_IFP_DATA_V17_9600,
  T38_IFP_DATA_V17_12000,
  T38_IFP_DATA_V17_14400,
  T38_IFP_DATA_V8,
  T38_IFP_DATA_V34_PRI_RATE,
  T38_IFP_DATA_V34_CC_1200,
  T38_IFP_DATA_V34_PRI_CH,
  T38_IFP_DATA_V33_12000,
  T38_IFP_DATA_V33_14400,
};

// Field types; 8-11 only without oldFieldTypes.
enum t38_field_type {
  T38_IFP_FIELD_HDLC_DATA = 0,
  T38_IFP_FIELD_HDLC_SIG_END,
  T38_IFP_FIELD_HDLC_FCS_OK,
  T38_IFP_FIELD_HDLC_FCS_BAD,
  T38_IFP_FIELD_HDLC_FCS_OK_SIG_END,
  T38_IFP_FIELD_HDLC_FCS_BAD_SIG_END,
  T38_IFP_FIELD_T4_NON_ECM_DATA,
  T38_IFP_FIELD_T4_NON_ECM_SIG_END,
  T38_IFP_FIELD_CM_MESSAGE,
  T38_IFP_FIELD_JM_MESSAGE,
  T38_IFP_FIELD_CI_MESSAGE,
  T38_IFP_FIELD_V34RATE,
};

constexpr int T38_IFP_MAX_PACKET = 208;

using t38_ifp_tx_fn = int (*)(void* txUser, const uint8_t* octets, int length);
using t38_ifp_data_fn = int (*)(void* rxUser, uint16_t seq, int dataType, int fieldType,
                                const uint8_t* octets, int length);
using t38_ifp_indicator_fn = int (*)(void* rxUser, uint16_t seq, int indicator);
using t38_ifp_missing_fn = int (*)(void* rxUser, uint16_t seq);

struct t38_ifp_context {
  uint16_t expected; // sequence number expected next
  int started;       // 0 until the first packet was received
  void* rxUser;
  void* txUser;
  int oldFieldTypes; // 1: 3-bit field types without extension bit (T.38 version 0)
  t38_ifp_tx_fn tx;  // 0 = sent
  t38_ifp_data_fn onData;
  t38_ifp_indicator_fn onIndicator;
  t38_ifp_missing_fn onMissing;
  fax_log* log; // "t38_ifp"
};

// Zeroes the context, creates its log channel and installs callbacks that only log.
void t38_ifp_init(t38_ifp_context* ctx);
// Frees the log channel.
void t38_ifp_done(t38_ifp_context* ctx);
// One received IFP packet: 0, or -1 for a malformed packet. Late and duplicate packets are
// dropped with 0; sequence numbers skipped are reported to onMissing.
int t38_ifp_rx(t38_ifp_context* ctx, uint16_t seq, const uint8_t* octets, int length);
// Encodes one data packet with one field and passes it to tx: tx's result, or -1 when it cannot
// be encoded.
int t38_ifp_send_data(t38_ifp_context* ctx, int fieldType, int dataType, const uint8_t* octets,
                      int length);
int t38_ifp_send_indicator(t38_ifp_context* ctx, int indicator);
