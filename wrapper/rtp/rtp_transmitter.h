// What the RTP session needs of the transport below it. The UDP/IPv4 transmitter with SRTP
// and type of service is the core's own implementation of this interface.
#pragma once

#include "rtp_address.h"
#include "rtp_time.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vkxrtp {

// A received datagram. Its bytes belong to the transmitter and stay valid only while the sink
// that is given it runs.
struct RTPRawPacket {
  const std::uint8_t* data = nullptr;
  std::size_t length = 0;
  RTPIPv4Address sender;
  bool isRtp = true; // arrived on the RTP socket (false: the RTCP socket)
  RTPTime receiveTime;
};

// Where Poll hands what it reads, a batch at a time, without the transmitter's lock held (so
// the sink may send and ask the transmitter about addresses).
class RTPRawPacketSink {
public:
  virtual void OnRawPackets(const RTPRawPacket* packets, std::size_t count) = 0;

protected:
  ~RTPRawPacketSink() = default;
};

enum class RTPReceiveMode { AcceptAll, AcceptSome, IgnoreSome };

class RTPTransmitter {
public:
  virtual ~RTPTransmitter() = default;

  virtual int SendRTPData(const void* data, std::size_t length) = 0;
  virtual int SendRTCPData(const void* data, std::size_t length) = 0;
  // RTP goes to the address, RTCP to its port + 1.
  virtual int AddDestination(const RTPIPv4Address& rtpAddress) = 0;
  virtual void ClearDestinations() = 0;

  // Takes every datagram waiting on both sockets (RTP first), filtered by the receive mode,
  // into buffers the transmitter owns and reuses, and hands them to the sink. One caller at a
  // time reads; the buffers are overwritten by the next batch.
  virtual int Poll(RTPRawPacketSink& sink) = 0;
  // The same for the RTP socket alone (RTCP stays with the poll thread).
  virtual int PollRtp(RTPRawPacketSink& sink) { return Poll(sink); }
  // Blocks until a datagram waits, AbortWait is called or the delay passes.
  virtual int WaitForIncomingData(const RTPTime& delay) = 0;
  // Whether that wait counts RTP datagrams (on by default). Off while another thread reads the
  // RTP socket on its own clock: then only RTCP and AbortWait end the wait early.
  virtual void WatchRtp(bool /*on*/) {}
  virtual void AbortWait() = 0;

  virtual int SetReceiveMode(RTPReceiveMode mode) = 0;
  virtual int AddToAcceptList(const RTPIPv4Address& address) = 0;
  virtual int AddToIgnoreList(const RTPIPv4Address& address) = 0;
  virtual void ClearAcceptList() = 0;
  virtual void ClearIgnoreList() = 0;

  // True when the address is one of this transmitter's own sockets (a packet looped back).
  virtual bool ComesFromThisTransmitter(const RTPIPv4Address& address) const = 0;
  virtual std::string GetLocalHostName() const = 0;
  virtual std::size_t GetMaximumPacketSize() const = 0;
};

} // namespace vkxrtp
