// The video of one call: an RTP session of its own, a receive thread that hands packets to one
// decoder per payload type, a send side on which captured pictures pass through a frame pool
// to an encoder and leave as RTP packets, and bit and frame rate statistics. The codecs come
// from a codec factory; decoded pictures go straight to the application's frame callback.
#pragma once

#include "appl_event_queue.h"
#include "cif_resolution.h"
#include "frame_buffer.h"
#include "rate_counter.h"
#include "smart_rtp_session.h"
#include "thread_if.h"
#include "video_codec.h"

#include <array>
#include <atomic>
#include <bitset>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace VkxMedia {

class VideoStream;

// The application's picture callback: (callId, stream, width, height, picture) -> its result.
using VideoFrameCallback = std::function<int(int callId, VideoStream* stream, std::int32_t width,
                                             std::int32_t height, const PictureView& picture)>;

struct VideoStreamStatistics {
  std::int32_t receivedBytes = 0;
  std::int32_t sentBytes = 0;
  std::int32_t sentPictures = 0;
  std::uint32_t framesDelivered = 0;
  std::int32_t frameDrops = 0; // pictures dropped for a dry pool
};

class VideoStream final : public resip::ThreadIf, public VideoHandler {
public:
  static constexpr int kPayloadTypes = 128;
  static constexpr std::uint8_t kFakePayloadType = 126;
  static constexpr int kPoolFrames = 4;

  // Nothing starts here: the session is built but not created. `owner` receives the format
  // events; `factory` supplies the codecs (none: receiving and sending are disabled).
  VideoStream(ApplEventQueue* owner, int callId, std::uint16_t localPort,
              std::uint32_t remoteAddress, std::uint16_t remotePort, std::int32_t userValue,
              std::uint8_t payloadType, std::int32_t bitrate, VideoFrameCallback frameCallback,
              const CIFResolution& resolution,
              std::shared_ptr<VideoCodecFactory> factory = nullptr);
  ~VideoStream() override;

  // Creates the session on the local port towards the remote address, the frame buffer, the
  // encoder and the threads. 0, or -2 when already active or the session cannot be created.
  int Activate();

  int AddDecoder(int codecId, int payloadType);
  int AddDecoders(const std::vector<int>& codecIds);

  // Entry 137: a null picture or size 0 deletes the stream.
  static int SendFrame(VideoStream* stream, const void* picture, int size);
  // Entry 225: a new encoder for the format; the old one stays when none can be made.
  static int ChangeFormat(VideoStream* stream, std::int32_t width, std::int32_t height, float fps,
                          std::int32_t bitrate);

  void Stop();
  void Destroy();

  // VideoHandler
  int SendPacket(const void* data, std::size_t length, bool marker) override;
  void SetTimestampIncrement(std::uint32_t samples) override;
  int ProcessFrame(std::int32_t width, std::int32_t height, const PictureView& picture) override;

  int callId() const { return callId_; }
  std::int32_t userValue() const { return userValue_; }
  std::uint16_t localPort() const { return localPort_; }
  bool active() const { return active_; }
  bool threadRunning() const { return threadRunning_; }
  CIFResolution resolution() const;
  std::int32_t bitrate() const;
  bool decoderEnabled(int payloadType) const;
  VideoStreamStatistics Statistics() const;

protected:
  void thread() override; // the receive thread

private:
  // A rate counter with its first sample's time, for the lifetime average.
  struct Rate {
    RateCounter counter{5};
    int firstMs = -1;
    // Adds the amount; true when a new second was entered.
    bool Add(std::int32_t amount, int nowMs);
    double LifetimeAverage(int nowMs) const;
  };

  class SendThread final : public resip::ThreadIf {
  public:
    explicit SendThread(VideoStream& stream) : stream_(stream) {}
    ~SendThread() override;

  protected:
    void thread() override;

  private:
    VideoStream& stream_;
  };

  int DoSendFrame(const void* picture, int size);
  int DoChangeFormat(std::int32_t width, std::int32_t height, float fps, std::int32_t bitrate);
  void ProcessInput();
  void HandlePacket(const vkxrtp::RTPPacket& packet);
  void SendQueuedFrames();
  void EndSession();

  const int callId_;
  const std::uint16_t localPort_;
  const std::uint32_t remoteAddress_;
  const std::uint16_t remotePort_;
  const std::uint8_t payloadType_;
  const std::int32_t userValue_;
  CIFResolution resolution_; // stateLock_
  std::int32_t bitrate_;     // stateLock_
  std::atomic<bool> active_{false};
  std::atomic<bool> threadRunning_{false};
  mutable std::recursive_mutex stateLock_;
  mutable std::recursive_mutex sendLock_;
  std::recursive_mutex threadLock_;
  std::unique_ptr<SmartRtpSession> session_;
  vkxrtp::RTPIPv4Address remote_;
  bool sessionCreated_ = false;
  // The send thread takes its own reference, so a format change never pulls the encoder from
  // under an encoding frame. sendLock_.
  std::shared_ptr<VideoEncoder> encoder_;
  std::uint32_t encoderGeneration_ = 0;
  std::array<std::unique_ptr<VideoDecoder>, kPayloadTypes> decoders_; // receive thread
  mutable std::mutex decoderMutex_;
  std::bitset<kPayloadTypes> decoderEnabled_; // decoderMutex_
  std::map<int, int> payloadCodec_;           // decoderMutex_
  ApplEventQueue* owner_;
  std::int32_t lastWidth_ = 0;  // receive thread
  std::int32_t lastHeight_ = 0; // receive thread
  VideoFrameCallback frameCallback_;
  std::atomic<std::uint32_t> framesDelivered_{0};
  mutable std::mutex statsMutex_;
  Rate receivedBytes_; // statsMutex_
  Rate sentBytes_;     // statsMutex_
  Rate sentPictures_;  // statsMutex_
  std::unique_ptr<FrameBuffer> frameBuffer_;
  std::unique_ptr<SendThread> sendThread_;
  std::shared_ptr<VideoCodecFactory> factory_;
  std::uint16_t lastSequence_ = 0; // receive thread
};

} // namespace VkxMedia
