// The audio of one IAX2 call. IAX2 voice frames carry no RTP header, so every received frame
// is dressed as a payload-type-100 packet with a sequence number of our own and a timestamp
// taken from the frame's millisecond timestamp, and goes into the jitter buffer; every encoded
// frame of the send task becomes a voice datum on the call's IAX2 client queue.
#pragma once

#include "neteq_media_stream_source.h"

#include <cstdint>
#include <memory>

class ApplEventQueue;
class Iax2Client;

namespace VkxMedia {

class IaxMediaStreamSource : public NetEqMediaStreamSource {
public:
  // A received frame lands this far into the jitter buffer's time line, so that frames up to
  // that much older still get a positive offset.
  static constexpr std::uint32_t kSyncLeadMs = 10000;

  // `clientDescriptor` 0: decode what arrives but send nothing.
  IaxMediaStreamSource(int codecIndex, ApplEventQueue* eventQueue, int callId, int clientDescriptor,
                       std::shared_ptr<Iax2Client> client);
  ~IaxMediaStreamSource() override;

  int Create() override;
  int Start() override;
  // One received IAX2 voice frame; 0, or -2 when the source is stopped or the jitter buffer
  // refuses the frame. Called on the IAX2 event thread.
  int PutVoiceFrame(std::uint32_t timestampMs, const std::uint8_t* payload, int length);
  int SendFrame(std::uint32_t nowMs, std::uint32_t timestamp, const std::uint8_t* bytes,
                int length) override;

private:
  bool created_ = false;
  int codecIndex_;
  std::uint32_t samplesPerMs_;
  std::uint32_t timestampBase_ = 0;
  bool synced_ = false;
  std::uint16_t sequence_ = 1;
  std::shared_ptr<Iax2Client> client_;
  int clientDescriptor_;
};

} // namespace VkxMedia
