// RTCP compound packets (RFC 3550 section 6): building SR/RR + SDES (+ BYE) and parsing what
// peers send, with the validity checks of appendix A.2.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vkxrtp {

struct RTCPReportBlock {
  std::uint32_t ssrc = 0;
  std::uint8_t fractionLost = 0;
  std::int32_t packetsLost = 0; // 24-bit signed on the wire
  std::uint32_t extendedHighestSeq = 0;
  std::uint32_t jitter = 0;
  std::uint32_t lastSR = 0;
  std::uint32_t delaySinceLastSR = 0;
};

struct RTCPSenderInfo {
  std::uint32_t ntpSeconds = 0;
  std::uint32_t ntpFraction = 0;
  std::uint32_t rtpTimestamp = 0;
  std::uint32_t packetCount = 0;
  std::uint32_t octetCount = 0;
};

// What one received compound packet says.
struct RTCPCompound {
  struct Report {
    std::uint32_t ssrc = 0;
    std::optional<RTCPSenderInfo> senderInfo; // set for an SR
    std::vector<RTCPReportBlock> blocks;
  };
  struct Sdes {
    std::uint32_t ssrc = 0;
    std::string cname;
  };
  std::vector<Report> reports;
  std::vector<Sdes> sdes;
  std::vector<std::uint32_t> bye;
};

// Null when the datagram fails the compound-packet checks.
std::optional<RTCPCompound> ParseRtcpCompound(const std::uint8_t* data, std::size_t length);

class RTCPCompoundBuilder {
public:
  // An SR when senderInfo is given, otherwise an RR. At most 31 blocks are written.
  void AddReport(std::uint32_t ssrc, const RTCPSenderInfo* senderInfo,
                 const std::vector<RTCPReportBlock>& blocks);
  void AddSdesCname(std::uint32_t ssrc, const std::string& cname);
  void AddBye(std::uint32_t ssrc, const std::string& reason);
  const std::vector<std::uint8_t>& Data() const { return data_; }

private:
  std::vector<std::uint8_t> data_;
};

} // namespace vkxrtp
