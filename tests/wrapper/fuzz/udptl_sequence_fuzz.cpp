// libFuzzer target for UDPTL fed with a sequence of datagrams: the input is cut into datagrams
// by a length octet in front of each, so that the sequence logic across datagrams (redundancy,
// recovery, reordering, duplicates) is reached. A set high bit in the length octet sends that
// piece through the send side instead, whose datagrams are then read back by a second UDPTL.
#include "t38_ifp.h"
#include "udptl.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace {

struct Loop {
  udptl_context* reader = nullptr;
};

int deliver(void* user, uint16_t seq, const uint8_t* ifp, int length) {
  return t38_ifp_rx(static_cast<t38_ifp_context*>(user), seq, ifp, length);
}

int touch(void*, uint16_t, int, int, const uint8_t* octets, int length) {
  volatile uint8_t sum = 0;
  for (int i = 0; i < length; ++i) {
    sum = static_cast<uint8_t>(sum + octets[i]);
  }
  return 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) {
    return 0;
  }
  t38_ifp_context ifp;
  t38_ifp_init(&ifp);
  ifp.onData = touch;
  udptl_context reader;
  udptl_context writer;
  Loop loop{&reader};
  if (!udptl_init(
          &reader, nullptr, &ifp, [](void*, const uint8_t*, int) { return 0; }, deliver)) {
    t38_ifp_done(&ifp);
    return 0;
  }
  if (!udptl_init(
          &writer, &loop, nullptr,
          [](void* user, const uint8_t* datagram, int length) {
            udptl_rx(static_cast<Loop*>(user)->reader, datagram, length);
            return 0;
          },
          [](void*, uint16_t, const uint8_t*, int) { return 0; })) {
    udptl_free(&reader);
    t38_ifp_done(&ifp);
    return 0;
  }
  size_t at = 0;
  while (at < size) {
    const uint8_t head = data[at++];
    const size_t length = std::min<size_t>(head & 0x7F, size - at);
    // A copy of exactly the piece: reading past it is caught by the address sanitizer.
    std::vector<uint8_t> piece(data + at, data + at + length);
    if (head & 0x80) {
      udptl_tx(&writer, piece.data(), static_cast<int>(piece.size()));
    } else {
      udptl_rx(&reader, piece.data(), static_cast<int>(piece.size()));
    }
    at += length;
  }
  udptl_free(&writer);
  udptl_free(&reader);
  t38_ifp_done(&ifp);
  return 0;
}
