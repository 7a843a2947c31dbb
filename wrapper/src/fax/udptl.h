// UDPTL packets (T.38 over UDP) with redundancy error recovery: every packet carries a 16-bit
// sequence number, one new IFP packet and copies of up to three earlier ones, so that the
// receiver can recover IFP packets whose own datagram was lost. Owns no socket.
#pragma once

#include "fax_log.h"

#include <cstdint>

constexpr int UDPTL_HISTORY = 16;
constexpr int UDPTL_MAX_SECONDARIES = 15;
constexpr int UDPTL_MAX_IFP = 16384;

// Sends one finished datagram: 0 = it went out whole.
using udptl_send_fn = int (*)(void* txUser, const uint8_t* octets, int length);
// Receives one IFP packet in sequence order: 0 = accepted.
using udptl_receive_fn = int (*)(void* rxUser, uint16_t seq, const uint8_t* ifp, int length);

struct udptl_history_entry {
  uint8_t* octets;
  int capacity;
  int length;
  int valid;
  int spare;
};

struct udptl_rx_ifp {
  const uint8_t* octets; // points into the datagram being decoded
  int spare1;
  int length;
  int spare2;
  uint16_t seq;
};

struct udptl_context {
  fax_log* log;                               // no name: lines are written without prefix
  uint16_t redundancy;                        // earlier IFP packets repeated in every packet: 3
  uint16_t txSeq;                             // sequence number of the next packet sent
  uint16_t rxExpected;                        // sequence number expected next
  udptl_history_entry history[UDPTL_HISTORY]; // the last IFP packets sent, by txIndex
  udptl_rx_ifp rxPrimary;
  udptl_rx_ifp rxSecondary[UDPTL_MAX_SECONDARIES]; // entry k holds seq - (k + 1)
  uint16_t txIndex;
  uint8_t* packet; // buffer in which an outgoing packet is built
  int packetCapacity;
  int packetPosition;
  void* txUser;
  void* rxUser;
  udptl_send_fn send;
  udptl_receive_fn receive;
};

// Zeroes the context and allocates its buffers: 1, or 0 when out of memory (nothing is kept).
int udptl_init(udptl_context* ctx, void* txUser, void* rxUser, udptl_send_fn send,
               udptl_receive_fn receive);
// Builds and sends one packet carrying `ifp`: 1 sent, 0 failed.
int udptl_tx(udptl_context* ctx, const uint8_t* ifp, int length);
// Decodes one datagram and delivers the IFP packets not seen yet: 1 accepted, 0 malformed.
int udptl_rx(udptl_context* ctx, const uint8_t* datagram, int length);
void udptl_free(udptl_context* ctx);
