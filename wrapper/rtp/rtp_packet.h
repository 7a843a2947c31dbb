// One RTP data packet (RFC 3550 section 5.1): parsing of received datagrams and building of
// packets to send.
#pragma once

#include "rtp_address.h"
#include "rtp_time.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace vkxrtp {

inline constexpr std::size_t kRtpHeaderSize = 12;

class RTPPacket;
class RTPPacketPool;

// Gives a packet back to the pool it came from (or deletes one that came from none).
struct RTPPacketDeleter {
  void operator()(RTPPacket* packet) const noexcept;
};
// A received packet as the session hands it out: dropping it recycles its memory.
using RTPPacketPtr = std::unique_ptr<RTPPacket, RTPPacketDeleter>;

class RTPPacket {
public:
  // Null when the datagram is not a well-formed version-2 RTP packet (or is RTCP).
  static std::unique_ptr<RTPPacket> Parse(const std::uint8_t* data, std::size_t length,
                                          const RTPTime& receiveTime);

  std::uint8_t GetPayloadType() const { return payloadType_; }
  bool HasMarker() const { return marker_; }
  std::uint16_t GetSequenceNumber() const { return static_cast<std::uint16_t>(extSeq_); }
  std::uint32_t GetExtendedSequenceNumber() const { return extSeq_; }
  void SetExtendedSequenceNumber(std::uint32_t seq) { extSeq_ = seq; }
  std::uint32_t GetTimestamp() const { return timestamp_; }
  std::uint32_t GetSSRC() const { return ssrc_; }
  const std::uint8_t* GetPayloadData() const { return data_.data() + payloadOffset_; }
  std::size_t GetPayloadLength() const { return payloadLength_; }
  const std::uint8_t* GetPacketData() const { return data_.data(); }
  std::size_t GetPacketLength() const { return data_.size(); }
  const RTPTime& GetReceiveTime() const { return receiveTime_; }

private:
  friend class RTPPacketPool;
  friend struct RTPPacketDeleter;

  RTPPacket() = default;
  // Parses a datagram into this packet, reusing its byte buffer; false when it is not a
  // well-formed RTP packet (the packet's contents are then unspecified).
  bool Load(const std::uint8_t* data, std::size_t length, const RTPTime& receiveTime);

  RTPPacketPool* pool_ = nullptr; // where the packet goes back to; null: deleted
  std::vector<std::uint8_t> data_;
  std::size_t payloadOffset_ = 0;
  std::size_t payloadLength_ = 0;
  std::uint32_t extSeq_ = 0;
  std::uint32_t timestamp_ = 0;
  std::uint32_t ssrc_ = 0;
  std::uint8_t payloadType_ = 0;
  bool marker_ = false;
  RTPTime receiveTime_;
};

// Writes a 12-byte header and the payload into `out`; returns the packet length.
std::size_t BuildRtpPacket(std::vector<std::uint8_t>& out, std::uint8_t payloadType, bool marker,
                           std::uint16_t sequence, std::uint32_t timestamp, std::uint32_t ssrc,
                           const void* payload, std::size_t payloadLength);

// True when the first bytes look like RTCP (payload types 192..223 per RFC 5761).
bool LooksLikeRtcp(const std::uint8_t* data, std::size_t length);

inline std::uint16_t ReadU16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
inline std::uint32_t ReadU32(const std::uint8_t* p) {
  return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
         (static_cast<std::uint32_t>(p[2]) << 8) | p[3];
}
inline void WriteU16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
inline void WriteU32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

} // namespace vkxrtp
