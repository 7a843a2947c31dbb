#include "video_stream.h"

#include "codec_table.h"
#include "core_clock.h"
#include "core_events.h"
#include "log.h"
#include "rtp_udpv4_transmitter.h"

#include <chrono>
#include <thread>

namespace VkxMedia {
namespace {

constexpr const char* kLog = "video";
constexpr double kVideoClockUnit = 1.0 / 90000.0;
// RTP units (90 kHz) per picture at MPI 1: 1001/30000 s.
constexpr std::uint32_t kUnitsPerMpi = 3003;
constexpr float kReportedFrameRate = 15.0f;
constexpr int kReadyFrameWaitMs = 10;
constexpr int kVideoSocketBuffer = 256 * 1024;

bool IsVideoCodec(int codecId) {
  return codecId == 18 || codecId == 30 || codecId == 31 || codecId == 32;
}

} // namespace

bool VideoStream::Rate::Add(std::int32_t amount, int nowMs) {
  if (firstMs < 0) {
    firstMs = nowMs;
  }
  return counter.Add(amount, nowMs);
}

double VideoStream::Rate::LifetimeAverage(int nowMs) const {
  const int seconds = firstMs < 0 ? 0 : vkx::TickDiff(nowMs, firstMs) / 1000;
  return seconds > 0 ? static_cast<double>(counter.total()) / seconds : 0.0;
}

VideoStream::VideoStream(ApplEventQueue* owner, int callId, std::uint16_t localPort,
                         std::uint32_t remoteAddress, std::uint16_t remotePort,
                         std::int32_t userValue, std::uint8_t payloadType, std::int32_t bitrate,
                         VideoFrameCallback frameCallback, const CIFResolution& resolution,
                         std::shared_ptr<VideoCodecFactory> factory)
    : callId_(callId), localPort_(localPort), remoteAddress_(remoteAddress),
      remotePort_(remotePort), payloadType_(payloadType & 0x7F), userValue_(userValue),
      resolution_(resolution), bitrate_(bitrate), session_(std::make_unique<SmartRtpSession>()),
      remote_(remoteAddress, remotePort), owner_(owner), frameCallback_(std::move(frameCallback)),
      factory_(std::move(factory)) {}

VideoStream::~VideoStream() {
  // The threads end before the send lock is taken: the send thread takes it for each frame.
  Stop();
  {
    std::lock_guard state(stateLock_);
    std::lock_guard send(sendLock_);
    if (active_) {
      VKX_DEBUG(kLog, "Stopping and destroying video stream");
      if (sessionCreated_) {
        session_->BYEDestroy(vkxrtp::RTPTime(0.0), "");
        sessionCreated_ = false;
      }
      sendThread_.reset();
      frameBuffer_.reset();
      active_ = false;
    }
    encoder_.reset();
  }
  for (auto& decoder : decoders_) {
    decoder.reset();
  }
}

int VideoStream::Activate() {
  std::lock_guard state(stateLock_);
  if (active_) {
    return -2;
  }
  auto transmitter = std::make_unique<vkx::RTPUDPv4Transmitter>();
  vkx::RTPUDPv4TransmissionParams transmission;
  transmission.portBase = localPort_;
  // A picture leaves as a burst of packets: room for a few of them on both sides.
  transmission.rtpReceiveBuffer = kVideoSocketBuffer;
  transmission.rtpSendBuffer = kVideoSocketBuffer;
  int result = transmitter->Create(transmission);
  if (result != 0) {
    VKX_DEBUG(kLog, "Activate: cannot open port " << localPort_ << ": " << result);
    return -2;
  }
  vkxrtp::RTPSessionParams params;
  params.SetOwnTimestampUnit(kVideoClockUnit);
  result = session_->Create(params, std::move(transmitter));
  if (result != 0) {
    VKX_DEBUG(kLog, "Activate: session not created: " << result);
    return -2;
  }
  sessionCreated_ = true;
  session_->AddDestination(remote_);
  session_->SetNegotiatedPeer(remote_);
  session_->SetLockState(SmartRtpSession::kPeerKnown);
  session_->SetDefaultTimestampIncrement(kUnitsPerMpi *
                                         static_cast<std::uint32_t>(resolution_.mpi));

  std::vector<VideoFrame*> frames;
  for (int i = 0; i < kPoolFrames; ++i) {
    frames.push_back(new VideoFrame);
  }
  {
    std::lock_guard send(sendLock_);
    frameBuffer_ = std::make_unique<FrameBuffer>(std::move(frames));
    if (factory_) {
      encoder_ = factory_->CreateEncoder(resolution_, bitrate_, *this);
    }
    if (!encoder_) {
      VKX_DEBUG(kLog, "Activate: no encoder for " << resolution_.name << "; sending disabled");
    }
    ++encoderGeneration_;
  }
  {
    std::lock_guard threads(threadLock_);
    sendThread_ = std::make_unique<SendThread>(*this);
    sendThread_->run();
    run();
    threadRunning_ = true;
  }
  active_ = true;
  return 0;
}

int VideoStream::AddDecoder(int codecId, int payloadType) {
  if (!IsVideoCodec(codecId)) {
    VKX_DEBUG(kLog, "Can't add codec " << codecId << ": unsupported or not a video codec");
    return -2;
  }
  if (payloadType < 0 || payloadType >= kPayloadTypes) {
    VKX_DEBUG(kLog,
              "Decoder payload " << payloadType << ": out of range [0.." << kPayloadTypes << "]");
    return -2;
  }
  std::lock_guard lock(decoderMutex_);
  decoderEnabled_.set(static_cast<std::size_t>(payloadType));
  payloadCodec_[payloadType] = codecId;
  return 0;
}

int VideoStream::AddDecoders(const std::vector<int>& codecIds) {
  bool added = false;
  for (int id : codecIds) {
    if (id == kNoCodec) {
      break;
    }
    if (!IsVideoCodec(id)) {
      continue;
    }
    const int result = AddDecoder(id, CodecTable[id].payloadType);
    if (result != 0) {
      return result;
    }
    added = true;
  }
  return added ? 0 : -2;
}

bool VideoStream::decoderEnabled(int payloadType) const {
  if (payloadType < 0 || payloadType >= kPayloadTypes) {
    return false;
  }
  std::lock_guard lock(decoderMutex_);
  return decoderEnabled_.test(static_cast<std::size_t>(payloadType));
}

CIFResolution VideoStream::resolution() const {
  std::lock_guard lock(stateLock_);
  return resolution_;
}

std::int32_t VideoStream::bitrate() const {
  std::lock_guard lock(stateLock_);
  return bitrate_;
}

VideoStreamStatistics VideoStream::Statistics() const {
  VideoStreamStatistics out;
  {
    std::lock_guard lock(statsMutex_);
    out.receivedBytes = receivedBytes_.counter.total();
    out.sentBytes = sentBytes_.counter.total();
    out.sentPictures = sentPictures_.counter.total() / 100;
  }
  out.framesDelivered = framesDelivered_;
  std::lock_guard state(stateLock_);
  std::lock_guard send(sendLock_);
  out.frameDrops = frameBuffer_ ? frameBuffer_->drops() : 0;
  return out;
}

// --- sending ---------------------------------------------------------------------------------

int VideoStream::SendFrame(VideoStream* stream, const void* picture, int size) {
  if (!stream) {
    return -2;
  }
  if (!picture || size == 0) {
    VKX_DEBUG(kLog, "SendFrame: delete");
    delete stream;
    return 0;
  }
  return stream->DoSendFrame(picture, size);
}

int VideoStream::DoSendFrame(const void* picture, int size) {
  if (!active_) {
    return 0;
  }
  if (size < 0) {
    return -1;
  }
  std::lock_guard send(sendLock_);
  if (!active_) {
    return 0;
  }
  const int now = vkx::GetTickMs();
  {
    std::lock_guard lock(statsMutex_);
    if (sentPictures_.Add(100, now)) {
      VKX_DEBUG(kLog, "SendFrame: FPS: Cur: " << sentPictures_.counter.Average() / 100.0 << " Avg: "
                                              << sentPictures_.LifetimeAverage(now) / 100.0);
    }
  }
  if (!encoder_ || !encoder_->IsReady()) {
    return 0;
  }
  VideoFrame* frame = nullptr;
  try {
    frame = frameBuffer_->GetEmptyFrame();
  } catch (const FrameBuffer::Exception&) {
    VKX_DEBUG(kLog, "DisplayThread::SendFrame: FATAL pool underflow");
    return -2;
  }
  if (encoder_->Fill(picture, static_cast<std::size_t>(size), *frame) != 0) {
    VKX_DEBUG(kLog, "DisplayThread::SendFrame: dropping incompatible frame");
    frameBuffer_->ReturnEmptyFrame(frame);
  } else {
    frame->generation = encoderGeneration_;
    frameBuffer_->PutReadyFrame(frame);
  }
  return 0;
}

VideoStream::SendThread::~SendThread() {
  shutdown();
  join();
}

void VideoStream::SendThread::thread() {
  while (!isShutdown()) {
    stream_.SendQueuedFrames();
  }
}

void VideoStream::SendQueuedFrames() {
  VideoFrame* frame = frameBuffer_->GetReadyFrame(kReadyFrameWaitMs);
  if (!frame) {
    return;
  }
  std::shared_ptr<VideoEncoder> encoder;
  std::uint32_t generation = 0;
  {
    std::lock_guard send(sendLock_);
    encoder = encoder_;
    generation = encoderGeneration_;
  }
  // A frame filled for an encoder that a format change replaced is not encoded.
  if (encoder && frame->generation == generation) {
    encoder->Encode(*frame);
    session_->IncrementTimestampDefault();
  }
  frameBuffer_->ReturnReadyFrame(frame);
}

int VideoStream::SendPacket(const void* data, std::size_t length, bool marker) {
  const int now = vkx::GetTickMs();
  {
    std::lock_guard lock(statsMutex_);
    if (sentBytes_.Add(static_cast<std::int32_t>(length), now)) {
      VKX_DEBUG(kLog, "SendPacket: bandwidth cur= " << sentBytes_.counter.Average()
                                                    << " avg= " << sentBytes_.LifetimeAverage(now));
    }
  }
  return session_->SendPacket(data, length, payloadType_, marker, 0);
}

void VideoStream::SetTimestampIncrement(std::uint32_t samples) {
  if (samples != 0) {
    session_->SetDefaultTimestampIncrement(samples);
  }
}

// --- format changes --------------------------------------------------------------------------

int VideoStream::ChangeFormat(VideoStream* stream, std::int32_t width, std::int32_t height,
                              float fps, std::int32_t bitrate) {
  if (!stream) {
    return -2;
  }
  return stream->DoChangeFormat(width, height, fps, bitrate);
}

int VideoStream::DoChangeFormat(std::int32_t width, std::int32_t height, float fps,
                                std::int32_t bitrate) {
  std::lock_guard state(stateLock_);
  if (!active_) {
    VKX_DEBUG(kLog, "Not initialized");
    return -2;
  }
  const float currentFps = resolution_.FrameRate();
  VKX_DEBUG(kLog, "Old= " << resolution_.width << "x" << resolution_.height << " " << currentFps
                          << " fps " << bitrate_ << " bps");
  VKX_DEBUG(kLog, "New= " << width << "x" << height << " " << fps << " fps " << bitrate << " bps");
  if (width == resolution_.width && height == resolution_.height && bitrate == bitrate_ &&
      fps == currentFps) {
    VKX_DEBUG(kLog, "Video formats equivalent (ignoring)");
    return 0;
  }
  const CIFResolution format(width, height, fps);
  std::unique_ptr<VideoEncoder> encoder =
      factory_ ? factory_->CreateEncoder(format, bitrate, *this) : nullptr;
  if (!encoder) {
    VKX_DEBUG(kLog, "Could not create the new codec");
    return -2;
  }
  {
    std::lock_guard send(sendLock_);
    encoder_ = std::move(encoder);
    ++encoderGeneration_;
  }
  resolution_ = format;
  bitrate_ = bitrate;
  return 0;
}

// --- receiving -------------------------------------------------------------------------------

int VideoStream::ProcessFrame(std::int32_t width, std::int32_t height, const PictureView& picture) {
  if (width != lastWidth_ || height != lastHeight_) {
    VKX_DEBUG(kLog, "ProcessFrame: dimension change notification");
    lastWidth_ = width;
    lastHeight_ = height;
    if (owner_) {
      owner_->PostEvent(
          new vkx::CVideoFormatSelected(callId_, 0, width, height, kReportedFrameRate));
    }
  }
  if (!frameCallback_) {
    return 0;
  }
  ++framesDelivered_;
  return frameCallback_(callId_, this, width, height, picture);
}

void VideoStream::thread() {
  ProcessInput();
}

void VideoStream::ProcessInput() {
  VKX_DEBUG(kLog, "Video thread started");
  if (!session_->IsActive()) {
    VKX_DEBUG(kLog, "VideoStream::thread: session not active");
    return;
  }
  const std::uint8_t fake = 0;
  const int fakeResult = session_->SendPacket(&fake, 1, kFakePayloadType, true, 0);
  VKX_DEBUG(kLog, "Sending a fake packet: " << fakeResult);
  while (!isShutdown()) {
    session_->BeginDataAccess();
    for (bool more = session_->GotoFirstSourceWithData(); more;
         more = session_->GotoNextSourceWithData()) {
      while (vkxrtp::RTPPacketPtr packet = session_->GetNextPacket()) {
        HandlePacket(*packet);
      }
    }
    session_->EndDataAccess();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void VideoStream::HandlePacket(const vkxrtp::RTPPacket& packet) {
  const std::uint16_t sequence = packet.GetSequenceNumber();
  if (lastSequence_ != 0 && sequence != static_cast<std::uint16_t>(lastSequence_ + 1)) {
    VKX_DEBUG(kLog, "ProcessInput: out of sequence packet " << lastSequence_ << " -> " << sequence);
  }
  lastSequence_ = sequence;

  const int pt = packet.GetPayloadType() & 0x7F;
  int codecId = kNoCodec;
  {
    std::lock_guard lock(decoderMutex_);
    if (!decoderEnabled_.test(static_cast<std::size_t>(pt))) {
      VKX_DEBUG(kLog, "Payload " << pt << " is not configured");
      return;
    }
    codecId = payloadCodec_[pt];
  }
  std::unique_ptr<VideoDecoder>& decoder = decoders_[static_cast<std::size_t>(pt)];
  if (!decoder) {
    if (factory_) {
      decoder = factory_->CreateDecoder(codecId, *this);
    }
    if (!decoder) {
      VKX_DEBUG(kLog, "Could not spawn codec " << codecId << ", disabling");
      std::lock_guard lock(decoderMutex_);
      decoderEnabled_.reset(static_cast<std::size_t>(pt));
      return;
    }
  }
  const int now = vkx::GetTickMs();
  {
    std::lock_guard lock(statsMutex_);
    if (receivedBytes_.Add(static_cast<std::int32_t>(packet.GetPayloadLength()), now)) {
      VKX_DEBUG(kLog,
                "ProcessInput: bandwidth cur= " << receivedBytes_.counter.Average()
                                                << " avg= " << receivedBytes_.LifetimeAverage(now));
    }
  }
  decoder->Decode(packet.HasMarker(), sequence, packet.GetTimestamp(), packet.GetPayloadData(),
                  packet.GetPayloadLength());
}

// --- lifecycle -------------------------------------------------------------------------------

void VideoStream::Stop() {
  std::lock_guard state(stateLock_);
  if (!active_) {
    return;
  }
  std::lock_guard threads(threadLock_);
  if (!threadRunning_) {
    return;
  }
  VKX_DEBUG(kLog, "Stopping video thread");
  shutdown();
  if (sendThread_) {
    sendThread_->shutdown();
  }
  join();
  if (sendThread_) {
    sendThread_->join();
  }
  threadRunning_ = false;
}

void VideoStream::EndSession() {
  if (sessionCreated_) {
    VKX_DEBUG(kLog, "Destroying RTP session (freeing the port)");
    session_->BYEDestroy(vkxrtp::RTPTime(0.0), "");
    sessionCreated_ = false;
  } else {
    VKX_DEBUG(kLog, "Destroying RTP session: already destroyed");
  }
}

void VideoStream::Destroy() {
  Stop();
  std::lock_guard state(stateLock_);
  std::lock_guard send(sendLock_);
  if (active_) {
    EndSession();
  }
}

} // namespace VkxMedia
