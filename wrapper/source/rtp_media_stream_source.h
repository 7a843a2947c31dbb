// A call's audio over RTP: the jitter-buffer source with an RTP session attached. Received
// packets go into the jitter buffer, telephone events (RFC 2833) are also reported as DTMF
// keys; encoded frames leave as RTP packets, and queued DTMF keys leave as event packets in
// place of the audio. SRTP and the type-of-service byte are the transmitter's.
#pragma once

#include "neteq_media_stream_source.h"
#include "rtp_udpv4_transmitter.h"
#include "smart_rtp_session.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

namespace VkxMedia {

struct RTPMessageStruct_tag {
  std::int32_t type = 0; // 1 = send a DTMF event
  std::uint8_t key = 0;  // RFC 2833 event code
  std::uint16_t durationMs = 120;
};

class RtpMediaStreamSource : public NetEqMediaStreamSource {
public:
  static constexpr std::uint8_t kNoPayloadType = 255;
  static constexpr int kKeyBytes = 30; // master key and master salt
  static constexpr int kCommandSendDtmf = 1;

  // Keys may be null when SRTP is off. remoteIp and the ports are in host order. The codec is
  // decoded under localPayloadType (the codec table's when it is outside 0..127), telephone
  // events under eventReceivePt: the numbers our SDP gave them.
  RtpMediaStreamSource(ApplEventQueue* eventQueue, int callId, StreamDirection direction,
                       int codecIndex, int sampleRate, std::uint16_t localPort,
                       int localPayloadType, std::uint8_t eventReceivePt, std::uint8_t sendPt,
                       std::uint8_t eventSendPt, std::uint32_t remoteIp, std::uint16_t remotePort,
                       int srtpOn, int srtpTagLength, const std::uint8_t* receiveKey,
                       const std::uint8_t* sendKey, int rtpDscp, int rtcpDscp);
  ~RtpMediaStreamSource() override;

  // Further codecs to decode, each under the payload number our SDP gave it (payloadTypes[i]
  // for codecs[i]; the codec table's where none is given, none where it is 255).
  void SetCodecList(const std::vector<int>& codecs,
                    const std::vector<std::uint8_t>& payloadTypes = {}) {
    codecList_ = codecs;
    codecPayloadTypes_ = payloadTypes;
  }
  int Create() override;
  int Destroy() override;
  int Start() override;
  int Stop() override;

  // Queues one RFC 2833 event (code 0..15 for 0-9, *, #, A-D); the media thread sends it.
  int SendDtmf(std::uint8_t key);

  int SendFrame(std::uint32_t nowMs, std::uint32_t timestamp, const std::uint8_t* bytes,
                int length) override;
  std::uint32_t ProcessReceived(std::uint32_t nowMs) override;
  // The audio clock's read (or a conference's mixing): the packets that arrived since its last
  // tick enter the jitter buffer first, on this thread, so that a packet wakes no poll thread;
  // the jitter buffer stamps their arrival in played samples either way, so what it plays
  // does not change.
  int ReadDecoded(void* buffer, std::uint16_t* bytes) override;

  bool created() const { return created_.load(); }
  SmartRtpSession& session() { return session_; }
  // The transmitter inside the session; null unless created.
  vkx::RTPUDPv4Transmitter* transmitter() { return created_ ? transmitter_ : nullptr; }

private:
  // Telephone events already reported, newest last: an end packet gives a key only when its
  // (SSRC, timestamp) is not among them, so repeated end packets count once while a new event
  // counts whatever its timestamp (after a wrap, or from a new peer that starts lower).
  struct ReportedEvent {
    std::uint32_t ssrc;
    std::uint32_t timestamp;
  };
  static constexpr std::size_t kReportedEvents = 16;

  void SendEventPacket(bool marker, bool end);
  void HandleEvent(const vkxrtp::RTPPacket& packet);

  SmartRtpSession session_;
  vkx::RTPUDPv4Transmitter* transmitter_ = nullptr; // owned by session_
  vkxrtp::RTPIPv4Address remoteAddress_;
  vkxrtp::RTPSessionParams sessionParams_;
  vkx::RTPUDPv4TransmissionParams transmissionParams_;
  std::uint8_t eventReceivePt_;
  std::uint8_t sendPt_;
  std::uint8_t eventSendPt_;
  std::atomic<bool> created_{false};
  // Started: the session's poll thread hands what it received to the jitter buffer itself.
  std::atomic<bool> receiving_{false};
  int codecIndex_;
  int localPayloadType_; // the negotiated codec's number in our SDP
  std::vector<int> codecList_;
  std::vector<std::uint8_t> codecPayloadTypes_;
  std::deque<ReportedEvent> reportedEvents_; // media thread only

  std::mutex commandsLock_;
  std::deque<std::unique_ptr<RTPMessageStruct_tag>> commands_;
  // True while commands_ holds any (set under commandsLock_): a frame sent with nothing
  // queued, as nearly every one is, takes no lock for them.
  std::atomic<bool> commandsWaiting_{false};

  bool markNext_ = true;
  std::uint32_t timestampIncrement_;
  int srtpOn_;
  int srtpTagLength_;
  std::array<std::uint8_t, kKeyBytes> receiveKey_{};
  std::array<std::uint8_t, kKeyBytes> sendKey_{};
  int rtpDscp_;
  int rtcpDscp_;

  // RFC 2833 sending: media thread only.
  int eventStep_ = 0;
  int eventPackets_ = 0;
  std::uint32_t eventLastMs_ = 0;
  std::uint8_t eventKey_ = 0;
  std::uint16_t eventPacketMs_ = 20;
  std::uint16_t eventStepSamples_ = 160;
  std::uint16_t eventDuration_ = 0;
};

} // namespace VkxMedia
