// The UDP/IPv4 transmitter of every RTP session: an RTP socket on an even port and an RTCP
// socket on the next one, SRTP and SRTCP protection with the call's SDES keys, the IP
// type-of-service byte, and the receive filter that peer locking switches on.
#pragma once

#include "rtp_transmitter.h" // the RTP layer's transmitter interface
#include "srtp_session.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vkx {

struct RTPUDPv4TransmissionParams {
  std::uint16_t portBase = 5000; // even; RTCP uses portBase + 1
  std::uint32_t bindIp = 0;      // host order; 0 = every local address
  int rtpSendBuffer = 32768;
  int rtpReceiveBuffer = 32768;
  int rtcpSendBuffer = 32768;
  int rtcpReceiveBuffer = 32768;
  std::size_t maximumPacketSize = 1400;
};

class RTPUDPv4Transmitter final : public vkxrtp::RTPTransmitter {
public:
  RTPUDPv4Transmitter() = default;
  ~RTPUDPv4Transmitter() override;

  // 0, or a negative code: bad port base, socket, bind or option failure.
  int Create(const RTPUDPv4TransmissionParams& params);
  void Destroy();

  // From now on every RTP and RTCP packet is protected before it leaves and every datagram
  // received must authenticate. When either session cannot be made SRTP stays required, so
  // nothing is sent in the clear: sends fail and everything received is dropped.
  int CreateSrtpSessions(std::uint32_t ownSsrc, const std::uint8_t* receiveKey,
                         const std::uint8_t* sendKey, int tagLength);
  bool SrtpActive() const { return srtpRequired_; }
  int SetRtpTos(int value);
  int SetRtcpTos(int value);
  std::uint16_t GetRtpPort() const { return params_.portBase; }

  int SendRTPData(const void* data, std::size_t length) override;
  int SendRTCPData(const void* data, std::size_t length) override;
  int AddDestination(const vkxrtp::RTPIPv4Address& rtpAddress) override;
  void ClearDestinations() override;
  int Poll(vkxrtp::RTPRawPacketSink& sink) override;
  int WaitForIncomingData(const vkxrtp::RTPTime& delay) override;
  void WatchRtp(bool on) override;
  int PollRtp(vkxrtp::RTPRawPacketSink& sink) override;
  void AbortWait() override;
  int SetReceiveMode(vkxrtp::RTPReceiveMode mode) override;
  int AddToAcceptList(const vkxrtp::RTPIPv4Address& address) override;
  int AddToIgnoreList(const vkxrtp::RTPIPv4Address& address) override;
  void ClearAcceptList() override;
  void ClearIgnoreList() override;
  bool ComesFromThisTransmitter(const vkxrtp::RTPIPv4Address& address) const override;
  std::string GetLocalHostName() const override;
  std::size_t GetMaximumPacketSize() const override { return params_.maximumPacketSize; }

  // Counters for diagnostics and tests.
  std::uint64_t DroppedUnauthenticated() const { return droppedUnauthenticated_; }
  std::uint64_t DroppedUnprotectable() const { return droppedUnprotectable_; }
  // Receive system calls made so far (each takes every datagram waiting, up to a batch).
  std::uint64_t ReceiveCalls() const { return receiveCalls_.load(std::memory_order_relaxed); }

private:
  static constexpr int kReceiveBatch = 4;
  static constexpr std::size_t kDatagramMax = 65535;

  bool Admits(const vkxrtp::RTPIPv4Address& sender) const;
  // Reads one batch into the receive buffer and `batch_` (the caller holds both locks); the
  // datagrams read, or -1 when the transmitter is gone.
  int ReceiveBatch(bool isRtp, int* kept);
  // Reads every datagram waiting on one socket into `sink`, a batch at a time (the caller
  // holds readerMutex_).
  int Drain(bool isRtp, vkxrtp::RTPRawPacketSink& sink);
  int SendTo(int fd, const std::uint8_t* data, std::size_t length, bool rtcp);
  // Protects (with SRTP on) and sends one RTP or RTCP packet; the caller holds mutex_.
  int SendProtected(const void* data, std::size_t length, bool rtcp);

  // Held through a whole Poll, before mutex_: the receive buffer and the batch are the reader's.
  std::mutex readerMutex_;
  mutable std::mutex mutex_;
  RTPUDPv4TransmissionParams params_;
  bool created_ = false;
  int rtpFd_ = -1;
  int rtcpFd_ = -1;
  int abortFd_ = -1;
  int epollFd_ = -1;                              // waits on the three above
  bool rtpWatched_ = true;                        // the RTP socket is in the wait's set
  std::unique_ptr<std::uint8_t[]> receiveBuffer_; // kReceiveBatch datagrams of kDatagramMax
  vkxrtp::RTPRawPacket batch_[kReceiveBatch];     // what the last read handed to the sink
  // Which sockets the last wait found readable; Poll reads only those (both when no wait
  // came before it), so a packet costs no read of a socket that has nothing. Written and read
  // by the waiting thread, so they need no lock.
  std::atomic<bool> rtpReadable_{true};
  std::atomic<bool> rtcpReadable_{true};
  std::vector<std::uint32_t> localIps_;
  std::vector<vkxrtp::RTPIPv4Address> destinations_;
  vkxrtp::RTPReceiveMode mode_ = vkxrtp::RTPReceiveMode::AcceptAll;
  std::vector<vkxrtp::RTPIPv4Address> acceptList_;
  std::vector<vkxrtp::RTPIPv4Address> ignoreList_;
  std::atomic<bool> srtpRequired_{false};
  std::unique_ptr<SrtpSession> outboundSrtp_;
  std::unique_ptr<SrtpSession> inboundSrtp_;
  std::atomic<std::uint64_t> droppedUnauthenticated_{0};
  std::atomic<std::uint64_t> droppedUnprotectable_{0};
  std::atomic<std::uint64_t> receiveCalls_{0};
};

} // namespace vkx
