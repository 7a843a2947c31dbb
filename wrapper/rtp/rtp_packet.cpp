/*
 * Turns datagrams into RTPPacket objects and fields into datagrams. Parse allocates a packet and
 * lets Load do the work: it validates the header, CSRC list, extension and padding in that order,
 * then copies the whole datagram and records where the payload lies in the copy. BuildRtpPacket
 * writes only the fixed header and the payload.
 */
#include "rtp_packet.h"

#include <cstring>

namespace vkxrtp {

bool LooksLikeRtcp(const std::uint8_t* data, std::size_t length) {
  if (length < 2) {
    return false;
  }
  // Compares the whole second byte, marker bit included, so RTP with the marker set and payload
  // type 64 to 95 counts as RTCP.
  const int pt = data[1];
  return pt >= 192 && pt <= 223;
}

std::unique_ptr<RTPPacket> RTPPacket::Parse(const std::uint8_t* data, std::size_t length,
                                            const RTPTime& receiveTime) {
  std::unique_ptr<RTPPacket> p(new RTPPacket());
  if (!p->Load(data, length, receiveTime)) {
    return nullptr;
  }
  return p;
}

bool RTPPacket::Load(const std::uint8_t* data, std::size_t length, const RTPTime& receiveTime) {
  if (length < kRtpHeaderSize || (data[0] >> 6) != 2 || LooksLikeRtcp(data, length)) {
    return false;
  }
  const bool padding = (data[0] & 0x20) != 0;
  const bool extension = (data[0] & 0x10) != 0;
  const std::size_t csrcCount = data[0] & 0x0F;
  std::size_t offset = kRtpHeaderSize + 4 * csrcCount;
  if (offset > length) {
    return false;
  }
  if (extension) {
    if (offset + 4 > length) {
      return false;
    }
    // The extension length counts words after its own 4-byte header: a value of 2 skips 12 bytes.
    offset += 4 + 4 * static_cast<std::size_t>(ReadU16(data + offset + 2));
    if (offset > length) {
      return false;
    }
  }
  std::size_t end = length;
  if (padding) {
    const std::size_t pad = data[length - 1];
    // The padding count includes its own byte, so zero is invalid. Padding may consume the whole
    // payload but not the headers.
    if (pad == 0 || offset + pad > length) {
      return false;
    }
    end -= pad;
  }
  data_.assign(data, data + length); // within the capacity a recycled packet already has
  payloadOffset_ = offset;
  payloadLength_ = end - offset;
  marker_ = (data[1] & 0x80) != 0;
  payloadType_ = data[1] & 0x7F;
  // Only the low 16 bits are known here; SetExtendedSequenceNumber can supply the full value
  // later.
  extSeq_ = ReadU16(data + 2);
  timestamp_ = ReadU32(data + 4);
  ssrc_ = ReadU32(data + 8);
  receiveTime_ = receiveTime;
  return true;
}

std::size_t BuildRtpPacket(std::vector<std::uint8_t>& out, std::uint8_t payloadType, bool marker,
                           std::uint16_t sequence, std::uint32_t timestamp, std::uint32_t ssrc,
                           const void* payload, std::size_t payloadLength) {
  out.resize(kRtpHeaderSize + payloadLength);
  out[0] = 0x80;
  out[1] = static_cast<std::uint8_t>((marker ? 0x80 : 0) | (payloadType & 0x7F));
  WriteU16(&out[2], sequence);
  WriteU32(&out[4], timestamp);
  WriteU32(&out[8], ssrc);
  // With no payload, `payload` may be null and out[12] does not exist, so the copy is skipped.
  if (payloadLength > 0) {
    std::memcpy(&out[kRtpHeaderSize], payload, payloadLength);
  }
  return out.size();
}

} // namespace vkxrtp
