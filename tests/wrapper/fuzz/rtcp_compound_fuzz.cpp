// libFuzzer target for the RTCP compound reader: any datagram as an RTCP compound packet.
#include "rtcp_compound.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) {
    return 0;
  }
  if (const auto compound = vkxrtp::ParseRtcpCompound(data, size)) {
    std::size_t blocks = 0;
    for (const auto& report : compound->reports) {
      blocks += report.blocks.size();
    }
    // Every report block takes 24 octets of the packet.
    if (blocks * 24 > size) {
      __builtin_trap();
    }
  }
  return 0;
}
