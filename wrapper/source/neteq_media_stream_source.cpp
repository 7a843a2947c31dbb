#include "neteq_media_stream_source.h"

#include "appl_event_queue.h"
#include "codec_table.h"
#include "core_clock.h"
#include "core_events.h"
#include "g711_kit_concealer.h"
#include "log.h"
#include "rtp_packet.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <sched.h>

namespace VkxMedia {
namespace {

constexpr const char* kLog = "media";
constexpr std::uint32_t kTickMask = 0x7FFFFFFF;
constexpr std::uint32_t kHalfRange = 0x40000000;
constexpr std::uint32_t kFramePayloadType = 100;
constexpr std::uint32_t kFrameSsrc = 305419896;

std::uint32_t NowMs() {
  return static_cast<std::uint32_t>(vkx::GetTickMs()) & kTickMask;
}

// A due time on the 31-bit clock. The value that marks "not scheduled" is moved one tick on
// so that a task can never unschedule itself by landing on it.
std::uint32_t DueTime(std::uint32_t ms) {
  ms &= kTickMask;
  return ms == NetEqMediaStreamSource::kUnscheduled ? 0 : ms;
}

// True when `now` is at or after `due`; a wrap of the 31-bit clock between the two is harmless.
bool IsDue(std::uint32_t now, std::uint32_t due) {
  return due != NetEqMediaStreamSource::kUnscheduled &&
         static_cast<std::uint32_t>(vkx::TickDiff(static_cast<int>(now), static_cast<int>(due))) <
             kHalfRange;
}

const char* CodecName(int codecId) {
  return codecId >= 0 && codecId < kCodecCount ? CodecTable[codecId].name.c_str() : "?";
}

std::int16_t MixSample(std::int32_t r, std::int32_t l) {
  const std::int32_t ar = std::abs(r);
  const std::int32_t al = std::abs(l);
  if (ar + al == 0) {
    return 0;
  }
  return static_cast<std::int16_t>((r * ar + l * al) / (ar + al));
}

} // namespace

NetEqMediaStreamSource::NetEqMediaStreamSource(StreamDirection direction, int callId,
                                               ApplEventQueue* eventQueue, int sampleRate)
    : MediaStreamSource(2, static_cast<std::uint16_t>(sampleRate), direction), callId_(callId),
      eventQueue_(eventQueue), fsMult_(sampleRate / 8000), samplesPer10Ms_(fsMult_ * 80),
      maxDecodeSamples_(vkxjb::kMaxDecodedSamples),
      spareBlock_(static_cast<std::size_t>(samplesPer10Ms_)) {
  VKX_DEBUG(kLog, "Ctor; call= " << callId << " rateHz= " << sampleRate << " fsMult= " << fsMult_);
}

NetEqMediaStreamSource::~NetEqMediaStreamSource() {
  VKX_DEBUG(kLog, "Dtor");
  setState(0);
  StopMediaThread();
  NetEqMediaStreamSource::Destroy();
  std::lock_guard lock(recordLock_);
  remoteRing_.reset();
  localRing_.reset();
  recordSink_.reset();
}

int NetEqMediaStreamSource::KitDecoderFor(int codecId) {
  switch (codecId) {
  case 0:
    return vkxjb::kDecoderPcmu;
  case 1:
    return vkxjb::kDecoderGsm;
  case 6:
    return vkxjb::kDecoderPcma;
  case 16:
    return vkxjb::kDecoderG729;
  case 24:
    return vkxjb::kDecoderSpeex8;
  case 27:
  case 28:
    return vkxjb::kDecoderIlbc;
  case kCodecTelephoneEvent:
    return vkxjb::kDecoderTelephoneEvent;
  default:
    return -1;
  }
}

int NetEqMediaStreamSource::AddDecoder(int codecId, int payloadType) {
  const int kitCodec = KitDecoderFor(codecId);
  if (kitCodec < 0) {
    VKX_DEBUG(kLog, "Codec " << codecId << " is not recognized");
    return -2;
  }
  if (decoders_.count(payloadType) != 0) {
    VKX_DEBUG(kLog, "Payload type " << payloadType << " already added");
    return -2;
  }
  DecoderEntry& entry = decoders_[payloadType];
  entry.kitCodec = kitCodec;
  entry.codecIndex = codecId;
  entry.maxDecodeSamples = maxDecodeSamples_;
  entry.definition.decoder = kitCodec;
  entry.definition.payloadType = payloadType;
  entry.definition.decode = &DecodeCallback;
  entry.definition.init = &InitCallback;
  entry.definition.state = &entry; // map nodes never move
  entry.definition.sampleRate = CodecTable[codecId].clockRate;
  return 0;
}

int NetEqMediaStreamSource::SetEncoder(int codecId) {
  VKX_DEBUG(kLog, "Set encoder: " << codecId << ", " << CodecName(codecId));
  switch (codecId) {
  case 0:
  case 1:
  case 6:
  case 16:
  case 24:
  case 27:
  case 28:
    encoderIndex_ = codecId;
    return 0;
  default:
    VKX_DEBUG(kLog, "Codec id " << codecId << " not recognized (encoder) ");
    return -2;
  }
}

// Runs inside the kit's calls, so under jbLock.
int NetEqMediaStreamSource::DecodeCallback(void* state, const std::uint8_t* payload, int length,
                                           std::int16_t* out, std::int16_t* speechType) {
  auto* entry = static_cast<DecoderEntry*>(state);
  if (!entry || !entry->decoder || length < 0) {
    return -1;
  }
  std::int32_t bytes = length;
  std::int32_t room = entry->maxDecodeSamples;
  if (entry->decoder->Decode(&bytes, payload, &room, out) < 0) {
    return -1;
  }
  if (speechType) {
    *speechType = 1;
  }
  return entry->maxDecodeSamples - room;
}

int NetEqMediaStreamSource::InitCallback(void* state) {
  auto* entry = static_cast<DecoderEntry*>(state);
  VKX_DEBUG(kLog, "Initializing codec " << CodecName(entry->codecIndex));
  std::shared_ptr<AudioCodec> fresh = AudioCodec::Create(entry->codecIndex);
  if (!fresh) {
    VKX_DEBUG(kLog, "Codec " << entry->codecIndex << " not recognized");
    return -1;
  }
  entry->decoder = std::move(fresh);
  return 0;
}

void NetEqMediaStreamSource::LogKitError() {
  const int code = jitterBuffer_ ? vkxjb::GetErrorCode(jitterBuffer_) : 0;
  if (code != 0) {
    char name[41] = {};
    std::strncpy(name, vkxjb::GetErrorName(code), sizeof name - 1);
    VKX_DEBUG(kLog, "Error: code= " << code << ", " << name);
  }
}

// Runs under jbLock, right after the kit refused a packet.
void NetEqMediaStreamSource::ReportUnplayable(int payloadType, std::size_t length) {
  if (unplayableReported_ || !jitterBuffer_ ||
      vkxjb::GetErrorCode(jitterBuffer_) != vkxjb::kErrPayloadTooLarge) {
    return;
  }
  // Said once per stream: every later packet of the sender is as large.
  unplayableReported_ = true;
  const auto entry = decoders_.find(payloadType);
  const int codec = entry != decoders_.end() ? entry->second.codecIndex : kNoCodec;
  VKX_WARN(kLog, "Call " << callId_ << ": received " << CodecName(codec) << " packets of " << length
                         << " bytes are larger than can be played (" << vkxjb::kMaxAudioPayloadBytes
                         << " bytes at most): the call is silent");
  if (eventQueue_) {
    eventQueue_->PostEvent(new vkx::CCallCodecInfo(callId_, codec, true));
  }
}

void NetEqMediaStreamSource::FreeKit() {
  jitterBuffer_ = nullptr;
  packetMemory_.reset();
  jbMemory_.reset();
  kitConcealer_.reset();
}

int NetEqMediaStreamSource::Create() {
  std::lock_guard lock(jbLock_);
  if (jitterBuffer_) {
    VKX_DEBUG(kLog, "Already created");
    return -2;
  }
  int instanceBytes = 0;
  vkxjb::AssignSize(&instanceBytes);
  const std::size_t words =
      (static_cast<std::size_t>(instanceBytes) + sizeof(std::max_align_t) - 1) /
      sizeof(std::max_align_t);
  jbMemory_.reset(new (std::nothrow) std::max_align_t[words]);
  void* instance = nullptr;
  if (!jbMemory_ || vkxjb::Assign(&instance, jbMemory_.get(), instanceBytes) != 0) {
    VKX_DEBUG(kLog, "Failed to assign instance");
    FreeKit();
    return -2;
  }
  // Errors of the steps below are read from the instance before it is freed.
  jitterBuffer_ = instance;
  auto fail = [&](const char* what) {
    VKX_DEBUG(kLog, what);
    LogKitError();
    FreeKit();
    return -2;
  };
  if (vkxjb::Init(instance, GetSampleRate()) != 0) {
    return fail("Init() failed");
  }
  std::vector<int> kitCodecs;
  for (const auto& [pt, entry] : decoders_) {
    kitCodecs.push_back(entry.kitCodec);
  }
  int maxPackets = 0;
  int bufferBytes = 0;
  if (vkxjb::GetRecommendedBufferSize(instance, kitCodecs.data(),
                                      static_cast<int>(kitCodecs.size()), networkType_, &maxPackets,
                                      &bufferBytes) != 0) {
    return fail("Failed to get recommended buffer size");
  }
  VKX_DEBUG(kLog, "Recommended buffer size: " << bufferBytes << ", max packets: " << maxPackets);
  const std::size_t bufferWords =
      (static_cast<std::size_t>(bufferBytes) + sizeof(std::max_align_t) - 1) /
      sizeof(std::max_align_t);
  packetMemory_.reset(new (std::nothrow) std::max_align_t[bufferWords]);
  if (!packetMemory_ || vkxjb::AssignBuffer(instance, maxPackets,
                                            reinterpret_cast<std::int16_t*>(packetMemory_.get()),
                                            bufferBytes / 2) != 0) {
    return fail("Failed to assign buffer");
  }
  for (auto& [pt, entry] : decoders_) {
    VKX_DEBUG(kLog, "Adding decoder " << CodecName(entry.codecIndex) << " id " << entry.codecIndex
                                      << " payload " << pt);
    if (vkxjb::CodecDbAdd(instance, entry.definition) != 0) {
      VKX_DEBUG(kLog, "Failed to add decoder " << CodecName(entry.codecIndex));
      LogKitError();
      decoders_.clear();
      FreeKit();
      return -2;
    }
  }
  vkxjb::SetAvtPlayout(instance, eventPlayout_);
  vkxjb::SetPlayoutMode(instance, 0);
  // At 8000 Hz lost packets are concealed with the codecs' G.711 Appendix I concealer; the
  // kit's own pitch repetition covers the wide-band rates it was not made for.
  if (GetSampleRate() == G711KitConcealer::kSampleRate) {
    kitConcealer_ = std::make_unique<G711KitConcealer>();
    vkxjb::SetConcealer(instance, kitConcealer_.get());
  }

  if (Sends()) {
    encoder_ = encoderIndex_ == kNoCodec ? nullptr : AudioCodec::Create(encoderIndex_);
    if (!encoder_) {
      VKX_DEBUG(kLog, "Codec not recognized (encoder): " << encoderIndex_);
      decoders_.clear();
      FreeKit();
      return -2;
    }
    const CodecTableEntry& row = CodecTable[encoderIndex_];
    packetMs_ = row.ptimeMs;
    packetBytes_ = row.ptimeMs * row.clockRate * 2 / 1000;
    pcmBuffer_.assign(static_cast<std::size_t>(packetBytes_), 0);
    encodedBuffer_.assign(static_cast<std::size_t>(packetBytes_), 0);
    VKX_DEBUG(kLog, "Using encoder " << row.name << ", id " << encoderIndex_ << ", schedule "
                                     << packetMs_ << "ms, raw " << packetBytes_);
  } else {
    VKX_DEBUG(kLog, "Output disabled");
  }
  VKX_DEBUG(kLog, "Initialization complete");
  return 0;
}

int NetEqMediaStreamSource::Destroy() {
  NetEqMediaStreamSource::Stop();
  VKX_DEBUG(kLog, "Destroy()");
  {
    std::lock_guard lock(jbLock_);
    FreeKit();
    decoders_.clear();
  }
  encoder_.reset();
  pcmBuffer_.clear();
  encodedBuffer_.clear();
  std::lock_guard lock(recordLock_);
  remoteBlock_.clear();
  localBlock_.clear();
  mixBlock_.clear();
  return 0;
}

int NetEqMediaStreamSource::Start() {
  MediaStreamSource::Start();
  if (mediaThread_.joinable()) {
    return 0; // already running
  }
  playedSamples_ = 0;
  sendTimestamp_ = 0;
  capturing_ = false;
  {
    std::int32_t waiting = sendRing_.GetReadAvailable();
    std::vector<std::uint8_t> drain(static_cast<std::size_t>(waiting));
    sendRing_.Read(drain.data(), &waiting);
  }
  nextPollMs_ = kUnscheduled;
  nextSendMs_ = kUnscheduled;
  if (nextRecordMs_ != kUnscheduled) {
    nextRecordMs_ = DueTime(NowMs());
  }
  stopRequested_ = false;
  sendStalled_ = false;
  mediaWakeups_ = 0;
  {
    std::lock_guard wake(wakeMutex_);
    wakePending_ = false;
  }
  {
    std::lock_guard send(sendLock_);
    sendOpen_ = true;
  }
  mediaThread_ = std::thread(&NetEqMediaStreamSource::MediaLoop, this);
  return 0;
}

int NetEqMediaStreamSource::Stop() {
  MediaStreamSource::Stop();
  StopMediaThread();
  return 0;
}

void NetEqMediaStreamSource::StopMediaThread() {
  {
    // Waits for a send a capture may be running; none starts after this.
    std::lock_guard send(sendLock_);
    sendOpen_ = false;
  }
  stopRequested_ = true;
  WakeMediaThread();
  if (mediaThread_.joinable() && mediaThread_.get_id() != std::this_thread::get_id()) {
    mediaThread_.join();
  }
}

int NetEqMediaStreamSource::Read(void* buffer, std::uint16_t* bytes) {
  return ReadDecoded(buffer, bytes);
}

int NetEqMediaStreamSource::Write(const void* buffer, std::uint16_t bytes) {
  return WriteCaptured(buffer, bytes);
}

int NetEqMediaStreamSource::ReadDecoded(void* buffer, std::uint16_t* bytes) {
  if (!buffer || !bytes) {
    return 0;
  }
  std::lock_guard lock(jbLock_);
  auto* out = static_cast<std::int16_t*>(buffer);
  const int wanted = *bytes / 2;
  if (jitterBuffer_) {
    int filled = 0;
    while (filled < wanted) {
      // The kit always delivers a whole 10 ms block; a read that ends inside one takes its
      // start and drops the rest rather than write past the caller's buffer.
      const bool partial = wanted - filled < samplesPer10Ms_;
      std::int16_t* target = partial ? spareBlock_.data() : out + filled;
      int got = 0;
      if (vkxjb::RecOut(jitterBuffer_, target, &got) != 0 || got <= 0) {
        VKX_DEBUG(kLog, "Error in buffer output");
        LogKitError();
        std::fill(out + filled, out + wanted, 0);
        playedSamples_ += static_cast<std::uint32_t>(wanted - filled);
        break;
      }
      got = std::min(got, wanted - filled);
      if (partial) {
        std::memcpy(out + filled, target, sizeof(std::int16_t) * static_cast<std::size_t>(got));
      }
      playedSamples_ += static_cast<std::uint32_t>(got);
      filled += got;
    }
  }
  if (!jitterBuffer_ || muted()) {
    std::memset(buffer, 0, *bytes);
  }
  std::lock_guard recordGuard(recordLock_);
  if (remoteRing_) {
    remoteRing_->Write(buffer, *bytes);
  }
  return 0;
}

int NetEqMediaStreamSource::WriteCaptured(const void* buffer, std::uint16_t bytes) {
  if (!Sends() || !buffer) {
    return 0;
  }
  if (muted()) {
    sendRing_.WriteSilence(bytes);
  } else {
    sendRing_.Write(buffer, bytes);
  }
  if (!capturing_.exchange(true)) {
    // The first audio sets the rhythm: its frame is due now.
    nextSendMs_ = DueTime(NowMs());
    sendStalled_ = true;
  }
  if (sendStalled_.load() && sendRing_.GetReadAvailable() >= packetBytes_ && !SendCaptured()) {
    sendStalled_ = false;
    WakeMediaThread();
  }
  std::lock_guard lock(recordLock_);
  if (localRing_) {
    if (muted()) {
      localRing_->WriteSilence(bytes);
    } else {
      localRing_->Write(buffer, bytes);
    }
  }
  return 0;
}

int NetEqMediaStreamSource::InsertRtpPacket(const vkxrtp::RTPPacket& packet) {
  std::lock_guard lock(jbLock_);
  if (!jitterBuffer_) {
    return -2;
  }
  if (packet.HasMarker()) {
    vkxjb::FlushBuffers(jitterBuffer_);
  }
  vkxjb::RtpInfo info;
  info.payloadType = packet.GetPayloadType();
  info.sequence = packet.GetSequenceNumber();
  info.timestamp = packet.GetTimestamp();
  info.ssrc = packet.GetSSRC();
  if (vkxjb::RecIn(jitterBuffer_, info, packet.GetPayloadData(),
                   static_cast<int>(packet.GetPayloadLength()), playedSamples_.load()) != 0) {
    VKX_DEBUG(kLog, "Error processing network frame (RTP)");
    LogKitError();
    ReportUnplayable(info.payloadType, packet.GetPayloadLength());
    return -2;
  }
  return 0;
}

int NetEqMediaStreamSource::InsertFrame(std::uint32_t timestamp, std::uint16_t sequence,
                                        const std::uint8_t* payload, int length) {
  std::lock_guard lock(jbLock_);
  if (!jitterBuffer_) {
    return -2;
  }
  vkxjb::RtpInfo info;
  info.payloadType = kFramePayloadType;
  info.sequence = sequence;
  info.timestamp = timestamp;
  info.ssrc = kFrameSsrc;
  if (vkxjb::RecIn(jitterBuffer_, info, payload, length, playedSamples_.load()) != 0) {
    VKX_DEBUG(kLog, "Error processing network frame (Generic)");
    LogKitError();
    ReportUnplayable(info.payloadType, static_cast<std::size_t>(length));
    return -2;
  }
  return 0;
}

vkxjb::NetworkStatistics NetEqMediaStreamSource::JitterStatistics() {
  vkxjb::NetworkStatistics stats;
  std::lock_guard lock(jbLock_);
  if (jitterBuffer_) {
    vkxjb::GetNetworkStatistics(jitterBuffer_, &stats);
  }
  return stats;
}

void NetEqMediaStreamSource::StartRecording(int mode, std::shared_ptr<MediaStreamSource> sink) {
  std::lock_guard lock(recordLock_);
  // Fresh rings: whatever an earlier recording left behind is gone.
  remoteRing_ = std::make_shared<VkxRingBuffer>(kRingBytes);
  localRing_ = std::make_shared<VkxRingBuffer>(kRingBytes);
  const auto blockSize = static_cast<std::size_t>(samplesPer10Ms_);
  remoteBlock_.assign(blockSize, 0);
  localBlock_.assign(blockSize, 0);
  mixBlock_.assign(blockSize, 0);
  recordSink_ = std::move(sink);
  recordMode_ = mode;
  nextRecordMs_ = DueTime(NowMs());
  WakeMediaThread();
}

void NetEqMediaStreamSource::StopRecording() {
  std::lock_guard lock(recordLock_);
  remoteRing_.reset();
  localRing_.reset();
  recordSink_.reset();
  nextRecordMs_ = kUnscheduled;
  remoteBlock_.clear();
  localBlock_.clear();
  mixBlock_.clear();
}

int NetEqMediaStreamSource::SendFrame(std::uint32_t, std::uint32_t, const std::uint8_t*, int) {
  return 0;
}

std::uint32_t NetEqMediaStreamSource::ProcessReceived(std::uint32_t nowMs) {
  return nowMs + 3600000;
}

void NetEqMediaStreamSource::WakeMediaThread() {
  {
    std::lock_guard lock(wakeMutex_);
    wakePending_ = true;
  }
  wakeCv_.notify_one();
}

void NetEqMediaStreamSource::MediaLoop() {
  pthread_setname_np(pthread_self(), "vkx-media");
  sched_param param{};
  param.sched_priority = sched_get_priority_max(SCHED_FIFO);
  // Time-critical where permitted; otherwise the thread keeps normal priority.
  pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
  while (!stopRequested_) {
    ++mediaWakeups_;
    {
      std::lock_guard lock(wakeMutex_);
      wakePending_ = false; // what woke us is handled by the pass below
    }
    const std::uint32_t nowMs = NowMs();
    const std::uint32_t recordBefore = nextRecordMs_;
    RunMediaTasks(nowMs);
    const std::uint32_t sleepMs = SleepAfterPass(nowMs, recordBefore);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(sleepMs);
    std::unique_lock lock(wakeMutex_);
    wakeCv_.wait_until(lock, until, [this] { return wakePending_ || stopRequested_; });
  }
}

std::uint32_t NetEqMediaStreamSource::SleepAfterPass(std::uint32_t nowMs,
                                                     std::uint32_t recordBefore) const {
  // Bounded so that a lost wake-up can never stall a stream for long.
  constexpr std::uint32_t kLongestSleep = 1000;
  std::uint32_t sleep = kLongestSleep;
  const auto consider = [&](std::uint32_t due) {
    if (due == kUnscheduled) {
      return;
    }
    // A task still due after its pass is catching up: one step per millisecond.
    const std::uint32_t wait =
        IsDue(nowMs, due) ? 1
                          : static_cast<std::uint32_t>(
                                vkx::TickDiff(static_cast<int>(due), static_cast<int>(nowMs)));
    sleep = std::min(sleep, std::max<std::uint32_t>(wait, 1));
  };
  consider(nextPollMs_);
  if (!sendStalled_) {
    consider(nextSendMs_);
  }
  const std::uint32_t record = nextRecordMs_;
  if (record != kUnscheduled && record == recordBefore && IsDue(nowMs, record)) {
    // The recording waits for audio that arrives in 10 ms blocks: look again a block later.
    sleep = std::min<std::uint32_t>(sleep, 10);
  } else {
    consider(record);
  }
  return sleep;
}

void NetEqMediaStreamSource::RunMediaTasks(std::uint32_t nowMs) {
  if (pollRequested_.exchange(false) || IsDue(nowMs, nextPollMs_)) {
    nextPollMs_ = DueTime(ProcessReceived(nowMs));
  }
  if (IsDue(nowMs, nextSendMs_)) {
    std::lock_guard send(sendLock_);
    // A capture may have sent the frame meanwhile.
    if (IsDue(nowMs, nextSendMs_)) {
      nextSendMs_ = SendTask(nowMs);
    }
  }
  if (IsDue(nowMs, nextRecordMs_)) {
    nextRecordMs_ = RecordTask();
  }
}

std::uint32_t NetEqMediaStreamSource::SendTask(std::uint32_t nowMs) {
  const std::uint32_t due = nextSendMs_;
  // Marked before the ring is looked at, so a WriteCaptured that fills it meanwhile sees the
  // mark and wakes the thread.
  sendStalled_ = true;
  if (!encoder_ || sendRing_.GetReadAvailable() < packetBytes_) {
    return due;
  }
  sendStalled_ = false;
  std::int32_t got = packetBytes_;
  sendRing_.Read(pcmBuffer_.data(), &got);
  if (got < packetBytes_) {
    return due;
  }
  std::int32_t samples = packetBytes_ / 2;
  std::int32_t room = packetBytes_;
  encoder_->Encode(&samples, reinterpret_cast<const std::int16_t*>(pcmBuffer_.data()), &room,
                   encodedBuffer_.data());
  const int length = packetBytes_ - room;
  if (length > 0) {
    SendFrame(nowMs, sendTimestamp_, encodedBuffer_.data(), length);
  }
  sendTimestamp_ += static_cast<std::uint32_t>(packetBytes_ / 2);
  const std::uint32_t next = DueTime(due + static_cast<std::uint32_t>(packetMs_));
  if (sendFromCapture_ || IsDue(nowMs, next)) {
    // Waiting for audio: the capture that completes the next packet sends it (or wakes the
    // thread). Behind the rhythm, the next packet goes as soon as its audio is there; with its
    // audio already there, the thread sends it when it is due.
    sendStalled_ = true;
    if (sendRing_.GetReadAvailable() >= packetBytes_) {
      sendStalled_ = false;
    }
  }
  return next;
}

bool NetEqMediaStreamSource::SendCaptured() {
  if (!sendFromCapture_) {
    return false;
  }
  // Never waits: while the media thread sends (catching up), it takes this audio too.
  std::unique_lock send(sendLock_, std::try_to_lock);
  if (!send.owns_lock() || !sendOpen_) {
    return false;
  }
  const std::uint32_t nowMs = NowMs();
  const std::uint32_t due = nextSendMs_;
  if (due == kUnscheduled) {
    return false;
  }
  // The capture's clock and the millisecond clock tick apart: a frame whose audio is complete
  // less than a millisecond before its due time keeps the rhythm.
  if (!IsDue(DueTime(nowMs + 1), due)) {
    // Complete ahead of its time. Less than a frame early, with no more audio waiting, the
    // capture's clock runs a little ahead of the rhythm (it was set by a capture that came
    // late): the rhythm moves to the capture's, one frame per frame of audio as before, so
    // later frames leave here too. Further ahead, the media thread paces the backlog.
    const int early = vkx::TickDiff(static_cast<int>(due), static_cast<int>(nowMs));
    if (early >= packetMs_ || sendRing_.GetReadAvailable() >= 2 * packetBytes_) {
      return false;
    }
    nextSendMs_ = DueTime(nowMs);
  }
  nextSendMs_ = SendTask(nowMs);
  if (!sendStalled_) {
    WakeMediaThread(); // the next frame's audio is there too: the thread sends it on time
  }
  return true;
}

std::uint32_t NetEqMediaStreamSource::RecordTask() {
  std::lock_guard lock(recordLock_);
  if (!recordSink_ || !remoteRing_ || !localRing_ ||
      mixBlock_.size() != static_cast<std::size_t>(samplesPer10Ms_)) {
    return kUnscheduled; // not recording, or Destroy freed the work blocks
  }
  const std::int32_t b = 2 * samplesPer10Ms_;
  const auto evenCount = [](const VkxRingBuffer& ring) { return ring.GetReadAvailable() & ~1; };
  std::uint32_t due = nextRecordMs_;
  switch (recordMode_) {
  case kRecordMixed:
    while (evenCount(*remoteRing_) >= b && evenCount(*localRing_) >= b) {
      std::int32_t r = b;
      std::int32_t l = b;
      remoteRing_->Read(remoteBlock_.data(), &r);
      localRing_->Read(localBlock_.data(), &l);
      if (r == b && l == b) {
        for (int i = 0; i < samplesPer10Ms_; ++i) {
          mixBlock_[i] = MixSample(remoteBlock_[i], localBlock_[i]);
        }
        recordSink_->Write(mixBlock_.data(), static_cast<std::uint16_t>(b));
      }
      due = DueTime(due + 10);
    }
    return due;
  case kRecordLocal:
  case kRecordRemote: {
    VkxRingBuffer& ring = recordMode_ == kRecordLocal ? *localRing_ : *remoteRing_;
    std::vector<std::int16_t>& block = recordMode_ == kRecordLocal ? localBlock_ : remoteBlock_;
    while (ring.GetReadAvailable() >= b) {
      std::int32_t got = b;
      ring.Read(block.data(), &got);
      if (got > 0) {
        recordSink_->Write(block.data(), static_cast<std::uint16_t>(got));
      }
      due = DueTime(due + 10);
    }
    return due;
  }
  default:
    return kUnscheduled;
  }
}

} // namespace VkxMedia
