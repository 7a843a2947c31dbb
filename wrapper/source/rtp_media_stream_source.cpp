#include "rtp_media_stream_source.h"

#include "appl_event_queue.h"
#include "codec_table.h"
#include "core_clock.h"
#include "core_events.h"
#include "log.h"

#include <algorithm>
#include <new>

namespace VkxMedia {
namespace {

constexpr const char* kLog = "RTP";
constexpr std::uint32_t kTickMask = 0x7FFFFFFF;
constexpr std::uint32_t kEventMs = 120;
constexpr std::uint8_t kEventEnd = 0x80;
constexpr std::uint8_t kEventVolume = 0x0A;
constexpr int kEndPackets = 3;
constexpr std::uint32_t kIdlePollMs = 1000;

std::uint32_t NowMs() {
  return static_cast<std::uint32_t>(vkx::GetTickMs()) & kTickMask;
}

// Milliseconds from `earlier` to `later` on the 31-bit clock.
std::uint32_t Elapsed(std::uint32_t later, std::uint32_t earlier) {
  return static_cast<std::uint32_t>(
      vkx::TickDiff(static_cast<int>(later), static_cast<int>(earlier)));
}

} // namespace

RtpMediaStreamSource::RtpMediaStreamSource(
    ApplEventQueue* eventQueue, int callId, StreamDirection direction, int codecIndex,
    int sampleRate, std::uint16_t localPort, int localPayloadType, std::uint8_t eventReceivePt,
    std::uint8_t sendPt, std::uint8_t eventSendPt, std::uint32_t remoteIp, std::uint16_t remotePort,
    int srtpOn, int srtpTagLength, const std::uint8_t* receiveKey, const std::uint8_t* sendKey,
    int rtpDscp, int rtcpDscp)
    : NetEqMediaStreamSource(direction, callId, eventQueue, sampleRate),
      remoteAddress_(remoteIp, remotePort), eventReceivePt_(eventReceivePt), sendPt_(sendPt),
      eventSendPt_(eventSendPt), codecIndex_(codecIndex),
      localPayloadType_(
          localPayloadType >= 0 && localPayloadType < 128
              ? localPayloadType
              : CodecTable[codecIndex >= 0 && codecIndex < kCodecCount ? codecIndex : 0]
                    .payloadType),
      timestampIncrement_(static_cast<std::uint32_t>(
          CodecTable[codecIndex >= 0 && codecIndex < kCodecCount ? codecIndex : 0].ptimeMs *
          (sampleRate / 1000))),
      srtpOn_(srtpOn), srtpTagLength_(srtpTagLength), rtpDscp_(rtpDscp), rtcpDscp_(rtcpDscp) {
  VKX_DEBUG(kLog, "RtpMediaStreamSource::RtpMediaStreamSource");
  transmissionParams_.portBase = localPort;
  // The thread that waits on the sockets (the session's poll thread) takes what it queued
  // into the jitter buffer at once, while the stream is started; the media thread only sends.
  session_.SetPacketListener([this] {
    if (receiving_) {
      ProcessReceived(0); // its next due time is the media thread's business: no clock read
    }
  });
  // A frame leaves from the thread that captured its audio (the sound device's or the
  // conference's), as soon as it is due: sending takes only the session's own locks.
  SendFromCapture(true);
  if (receiveKey) {
    std::copy_n(receiveKey, kKeyBytes, receiveKey_.begin());
  }
  if (sendKey) {
    std::copy_n(sendKey, kKeyBytes, sendKey_.begin());
  }
}

RtpMediaStreamSource::~RtpMediaStreamSource() {
  VKX_DEBUG(kLog, "RtpMediaStreamSource::~RtpMediaStreamSource");
  setState(0);
  receiving_ = false;
  StopMediaThread();
  RtpMediaStreamSource::Destroy();
  // The keys are secrets: leave no copy in freed memory.
  receiveKey_.fill(0);
  sendKey_.fill(0);
}

int RtpMediaStreamSource::Create() {
  VKX_DEBUG(kLog, "RtpMediaStreamSource::Create");
  if (created_) {
    VKX_DEBUG(kLog, "Already initialized");
    return -2;
  }
  if (codecIndex_ < 0 || codecIndex_ >= kCodecCount) {
    VKX_DEBUG(kLog, "Codec id " << codecIndex_ << " out of range");
    return -2;
  }
  for (std::size_t i = 0; i < codecList_.size(); ++i) {
    const int codec = codecList_[i];
    if (codec < 0 || codec >= kCodecCount) {
      continue;
    }
    const int payloadType =
        i < codecPayloadTypes_.size() ? codecPayloadTypes_[i] : CodecTable[codec].payloadType;
    if (payloadType != kNoPayloadType) {
      AddDecoder(codec, payloadType);
    }
  }
  AddDecoder(codecIndex_, localPayloadType_);
  if (eventReceivePt_ != kNoPayloadType) {
    AddDecoder(kCodecTelephoneEvent, eventReceivePt_);
  }
  SetEncoder(codecIndex_);
  if (const int rc = NetEqMediaStreamSource::Create(); rc != 0) {
    VKX_DEBUG(kLog, "Network initialization failed");
    return rc;
  }
  sessionParams_.SetOwnTimestampUnit(1.0 / GetSampleRate());

  auto transmitter = std::make_unique<vkx::RTPUDPv4Transmitter>();
  vkx::RTPUDPv4Transmitter* tx = transmitter.get();
  if (transmitter->Create(transmissionParams_) != 0) {
    VKX_DEBUG(kLog, "Failed to create RTP session at port " << transmissionParams_.portBase);
    return -2;
  }
  // SRTP is switched on before the session's poll thread starts to receive, so not one
  // datagram in the clear is taken for the peer's. The sessions cover any SSRC of ours, so
  // the own SSRC (not chosen yet) is not needed for them.
  if (srtpOn_) {
    tx->CreateSrtpSessions(0, receiveKey_.data(), sendKey_.data(), srtpTagLength_);
  }
  if (session_.Create(sessionParams_, std::move(transmitter)) != 0) {
    VKX_DEBUG(kLog, "Failed to create RTP session at port " << transmissionParams_.portBase);
    return -2;
  }
  transmitter_ = tx;
  if (rtpDscp_ >= 0) {
    transmitter_->SetRtpTos(rtpDscp_ * 4);
  }
  if (rtcpDscp_ >= 0) {
    transmitter_->SetRtcpTos(rtcpDscp_ * 4);
  }
  if (Sends()) {
    session_.AddDestination(remoteAddress_);
    session_.SetDefaultPayloadType(sendPt_);
    session_.SetDefaultMark(false);
    session_.SetDefaultTimestampIncrement(timestampIncrement_);
  }
  session_.SetNegotiatedPeer(remoteAddress_);
  session_.SetLockState(SmartRtpSession::kPeerKnown);
  created_ = true;
  return 0;
}

int RtpMediaStreamSource::Destroy() {
  if (NetEqMediaStreamSource::Destroy() == 0 && session_.IsActive()) {
    session_.BYEDestroy(vkxrtp::RTPTime(0.0), {});
    transmitter_ = nullptr;
  }
  created_ = false;
  return 0;
}

int RtpMediaStreamSource::Start() {
  if (NetEqMediaStreamSource::Start() == 0) {
    receiving_ = true;
    SchedulePoll(NowMs()); // what arrived while stopped
  }
  return 0;
}

int RtpMediaStreamSource::Stop() {
  // The session keeps running: its poll thread still receives and answers RTCP, and packets
  // wait in the session until the next Start.
  receiving_ = false;
  session_.ReleaseOwnerReads();
  return NetEqMediaStreamSource::Stop();
}

int RtpMediaStreamSource::ReadDecoded(void* buffer, std::uint16_t* bytes) {
  if (receiving_ && created_) {
    session_.PollAsOwner();
  }
  return NetEqMediaStreamSource::ReadDecoded(buffer, bytes);
}

int RtpMediaStreamSource::SendDtmf(std::uint8_t key) {
  if (!Sends() || !IsStarted()) {
    return -2;
  }
  std::unique_ptr<RTPMessageStruct_tag> command(new (std::nothrow) RTPMessageStruct_tag);
  if (!command) {
    return -2;
  }
  command->type = kCommandSendDtmf;
  command->key = key;
  command->durationMs = kEventMs;
  std::lock_guard lock(commandsLock_);
  commands_.push_back(std::move(command));
  commandsWaiting_.store(true, std::memory_order_release);
  return 0;
}

void RtpMediaStreamSource::SendEventPacket(bool marker, bool end) {
  if (!IsStarted() || eventSendPt_ == kNoPayloadType) {
    return;
  }
  const std::uint8_t payload[4] = {
      eventKey_, static_cast<std::uint8_t>((end ? kEventEnd : 0) | kEventVolume),
      static_cast<std::uint8_t>(eventDuration_ >> 8), static_cast<std::uint8_t>(eventDuration_)};
  // Every packet of an event carries the timestamp at which it began.
  session_.SendPacket(payload, sizeof payload, eventSendPt_, marker, 0);
}

int RtpMediaStreamSource::SendFrame(std::uint32_t nowMs, std::uint32_t /*timestamp*/,
                                    const std::uint8_t* bytes, int length) {
  if (eventStep_ == 0) {
    session_.SendPacket(bytes, static_cast<std::size_t>(length), sendPt_, markNext_,
                        timestampIncrement_);
    markNext_ = false;
    std::unique_ptr<RTPMessageStruct_tag> command;
    if (commandsWaiting_.load(std::memory_order_acquire)) {
      std::lock_guard lock(commandsLock_);
      if (!commands_.empty()) {
        command = std::move(commands_.front());
        commands_.pop_front();
      }
      commandsWaiting_.store(!commands_.empty(), std::memory_order_relaxed);
    }
    if (command && command->type == kCommandSendDtmf) {
      const int rate = GetSampleRate();
      eventLastMs_ = nowMs;
      eventStep_ = 1;
      eventPacketMs_ = static_cast<std::uint16_t>(CodecTable[codecIndex_].ptimeMs);
      eventStepSamples_ = static_cast<std::uint16_t>(rate * eventPacketMs_ / 1000);
      eventDuration_ = eventStepSamples_;
      eventPackets_ =
          eventStepSamples_ == 0 ? 1 : static_cast<int>(rate * kEventMs / 1000) / eventStepSamples_;
      eventKey_ = command->key;
      SendEventPacket(true, false);
    }
    return 0;
  }
  // An event is under way: the audio frame is dropped.
  const std::uint32_t sinceLast = Elapsed(nowMs, eventLastMs_);
  if (sinceLast < eventPacketMs_ || sinceLast >= 0x40000000) {
    return 0;
  }
  // Steps follow the frame rhythm: a loop pass a little late does not push the next step a
  // whole frame back (which would stretch the event and drop more audio).
  eventLastMs_ =
      sinceLast < 2u * eventPacketMs_ ? (eventLastMs_ + eventPacketMs_) & kTickMask : nowMs;
  eventDuration_ = static_cast<std::uint16_t>(eventDuration_ + eventStepSamples_);
  ++eventStep_;
  if (eventStep_ < eventPackets_) {
    SendEventPacket(false, false);
    return 0;
  }
  for (int i = 0; i < kEndPackets; ++i) {
    SendEventPacket(false, true);
  }
  session_.IncrementTimestamp(eventDuration_);
  eventStep_ = 0;
  return 0;
}

void RtpMediaStreamSource::HandleEvent(const vkxrtp::RTPPacket& packet) {
  const std::uint8_t* payload = packet.GetPayloadData();
  const int event = payload[0];
  const bool end = (payload[1] & kEventEnd) != 0;
  const std::uint32_t timestamp = packet.GetTimestamp();
  VKX_DEBUG(kLog, "RTP: DTMF " << event << " end= " << (end ? 1 : 0) << " TS=" << timestamp);
  if (!end) {
    return;
  }
  const std::uint32_t ssrc = packet.GetSSRC();
  const bool known =
      std::any_of(reportedEvents_.begin(), reportedEvents_.end(), [&](const ReportedEvent& e) {
        return e.ssrc == ssrc && e.timestamp == timestamp;
      });
  if (known) {
    return; // a repeated end packet of an event already reported
  }
  reportedEvents_.push_back({ssrc, timestamp});
  if (reportedEvents_.size() > kReportedEvents) {
    reportedEvents_.pop_front();
  }
  if (eventQueue()) {
    eventQueue()->PostEvent(new vkx::CCallDtmfReceived(callId(), event));
  }
}

std::uint32_t RtpMediaStreamSource::ProcessReceived(std::uint32_t nowMs) {
  if (!created_) {
    return nowMs + kIdlePollMs;
  }
  // Lock order: the session's data lock, then (inside InsertRtpPacket) the jitter-buffer lock.
  session_.BeginDataAccess();
  for (bool more = session_.GotoFirstSourceWithData(); more;
       more = session_.GotoNextSourceWithData()) {
    while (vkxrtp::RTPPacketPtr packet = session_.GetNextPacket()) {
      if (packet->GetPayloadType() == eventReceivePt_ && packet->GetPayloadLength() >= 4) {
        HandleEvent(*packet);
      }
      InsertRtpPacket(*packet);
    }
  }
  session_.EndDataAccess();
  // Later packets are taken by the poll thread as they are queued; the long due time only
  // keeps a look-out on the media thread.
  return nowMs + kIdlePollMs;
}

} // namespace VkxMedia
