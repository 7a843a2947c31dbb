// The RTP that reaches a range of loopback ports, captured on the wire by dumpcap and read
// back with tshark, so a test can hear what a far end was sent even where the far end's own
// recording cannot be trusted (baresip 1.0 stops recording what it hears at the first hold).
// Meant for the test process's private network namespace: dumpcap runs as its child.
#pragma once

#include "sip_peer_harness.h"

#include <cstdint>
#include <string>
#include <vector>

namespace sipharness {

// Seconds since the epoch on the clock the capture stamps its packets with.
double EpochNow();

// One captured packet read as RTP.
struct RtpPacket {
  double epoch = 0;
  int dstPort = 0;
  int payloadType = -1;
  std::vector<std::uint8_t> payload;
};

// Which packets to take: a time range [sinceEpoch, untilEpoch) (untilEpoch 0: to the end) and a
// range of destination ports.
struct RtpSlice {
  double sinceEpoch = 0;
  double untilEpoch = 0;
  int dstPortFirst = 0;
  int dstPortLast = 65535;
};

class RtpCapture {
public:
  // Captures the UDP packets sent to ports [portFirst, portLast] into `dir`/rtp.pcap.
  RtpCapture(std::string dir, int portFirst, int portLast);
  bool Start();
  // The capture has begun once its file holds its header.
  bool Started() const;
  void Stop();

  // Every captured packet, in capture order; empty when tshark cannot read the file.
  std::vector<RtpPacket> Packets() const;
  // The PCMU payloads captured from `sinceEpoch` on, decoded in capture order.
  std::vector<std::int16_t> Pcmu(double sinceEpoch) const;

private:
  std::string pcap() const { return dir_ + "/rtp.pcap"; }

  std::string dir_;
  int first_;
  int last_;
  ChildProcess process_;
};

// The PCMU payloads of the packets in `slice`, decoded in their order.
std::vector<std::int16_t> PcmuSamples(const std::vector<RtpPacket>& packets, const RtpSlice& slice);

} // namespace sipharness
