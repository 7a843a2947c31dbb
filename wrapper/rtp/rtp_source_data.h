// What the session knows of one synchronisation source: its addresses, its reception
// statistics (RFC 3550 appendix A.1, A.3, A.8), its last sender report and its waiting packets.
#pragma once

#include "rtcp_compound.h"
#include "rtp_address.h"
#include "rtp_packet.h"
#include "rtp_packet_queue.h"
#include "rtp_time.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace vkxrtp {

class RTPSourceData {
public:
  explicit RTPSourceData(std::uint32_t ssrc) : ssrc_(ssrc) {}

  std::uint32_t GetSSRC() const { return ssrc_; }
  // A source is validated once it has sent packets in sequence (probation passed) or an
  // RTCP packet identified it.
  bool IsValidated() const { return validated_; }
  bool ReceivedBYE() const { return byeReceived_; }
  // Null until a packet arrived from that address.
  const RTPIPv4Address* GetRTPDataAddress() const { return rtpAddress_ ? &*rtpAddress_ : nullptr; }
  const RTPIPv4Address* GetRTCPDataAddress() const {
    return rtcpAddress_ ? &*rtcpAddress_ : nullptr;
  }
  const std::string& GetCNAME() const { return cname_; }
  bool HasSenderReport() const { return senderInfo_.has_value(); }
  const std::optional<RTCPSenderInfo>& GetSenderInfo() const { return senderInfo_; }
  std::uint32_t GetReceivedPackets() const { return received_; }
  std::uint32_t GetExtendedHighestSequenceNumber() const { return cycles_ + maxSeq_; }
  double GetJitter() const { return jitter_; } // in timestamp units
  bool HasData() const { return validated_ && !packets_.empty(); }

private:
  friend class RTPSession;

  void InitSequence(std::uint16_t seq);
  // RFC 3550 A.1; false while the packet must not count (probation, or a jump to wait out).
  bool UpdateSequence(std::uint16_t seq);
  void UpdateJitter(std::uint32_t rtpTimestamp, double arrivalInTimestampUnits);
  RTCPReportBlock MakeReportBlock(const RTPTime& now);

  std::uint32_t ssrc_;
  bool validated_ = false;
  bool byeReceived_ = false;
  bool isSender_ = false; // RTP seen since the last report
  std::optional<RTPIPv4Address> rtpAddress_;
  std::optional<RTPIPv4Address> rtcpAddress_;
  std::string cname_;
  std::optional<RTCPSenderInfo> senderInfo_;
  RTPTime senderInfoTime_;
  RTPTime lastHeard_;
  RTPTime byeTime_;

  std::uint16_t maxSeq_ = 0;
  std::uint32_t cycles_ = 0;
  std::uint32_t baseSeq_ = 0;
  std::uint32_t badSeq_ = 0x10001;
  int probation_ = 0;
  std::uint32_t received_ = 0;
  std::uint32_t expectedPrior_ = 0;
  std::uint32_t receivedPrior_ = 0;
  double transit_ = 0;
  bool haveTransit_ = false;
  double jitter_ = 0;

  RTPPacketQueue packets_;
};

} // namespace vkxrtp
