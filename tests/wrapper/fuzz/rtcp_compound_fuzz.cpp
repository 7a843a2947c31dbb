// libFuzzer target for the readers of what arrives on a call's media ports: any datagram as an
// RTCP compound packet, and as an RTP packet (CSRC list, header extension, padding).
#include "rtcp_compound.h"
#include "rtp_packet.h"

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
  if (const auto packet = vkxrtp::RTPPacket::Parse(data, size, vkxrtp::RTPTime())) {
    // The payload lies after the header and inside the datagram, padding taken off.
    const std::size_t offset =
        static_cast<std::size_t>(packet->GetPayloadData() - packet->GetPacketData());
    if (packet->GetPacketLength() != size || offset < 12 ||
        offset + packet->GetPayloadLength() > size) {
      __builtin_trap();
    }
  }
  return 0;
}
