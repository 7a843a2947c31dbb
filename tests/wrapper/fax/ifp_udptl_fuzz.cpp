// libFuzzer target for the UDPTL and IFP decoders: every input is one datagram, handed to the
// UDPTL layer, whose IFP packets go to an IFP layer; the first octet also feeds the IFP layer
// directly, with old and new field types.
#include "t38_ifp.h"
#include "udptl.h"

#include <cstddef>
#include <cstdint>

namespace {

int deliver(void* user, uint16_t seq, const uint8_t* ifp, int length) {
  return t38_ifp_rx(static_cast<t38_ifp_context*>(user), seq, ifp, length);
}

int quiet_data(void*, uint16_t, int, int, const uint8_t* octets, int length) {
  // Touch every octet handed out, so that a field pointing outside the packet is caught.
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
  ifp.onData = quiet_data;
  ifp.oldFieldTypes = size > 0 ? data[0] & 1 : 1;
  udptl_context udptl;
  if (udptl_init(
          &udptl, nullptr, &ifp, [](void*, const uint8_t*, int) { return 0; }, deliver)) {
    udptl_rx(&udptl, data, static_cast<int>(size));
    udptl_free(&udptl);
  }
  t38_ifp_rx(&ifp, 7, data, static_cast<int>(size));
  t38_ifp_done(&ifp);
  return 0;
}
