#include "iax_media_stream_source.h"

#include "codec_table.h"
#include "iax2_client.h"
#include "iax2_datum.h"
#include "log.h"

#include <algorithm>
#include <utility>

namespace VkxMedia {
namespace {

constexpr const char* kLog = "media";
constexpr int kFramePayloadType = 100;
constexpr std::uint32_t kOlderThanBase = 0x80000000u;

int ClockRateOf(int codecIndex) {
  return codecIndex >= 0 && codecIndex < kCodecCount ? CodecTable[codecIndex].clockRate : 8000;
}

} // namespace

IaxMediaStreamSource::IaxMediaStreamSource(int codecIndex, ApplEventQueue* eventQueue, int callId,
                                           int clientDescriptor, std::shared_ptr<Iax2Client> client)
    : NetEqMediaStreamSource(StreamDirection::Both, callId, eventQueue, ClockRateOf(codecIndex)),
      codecIndex_(codecIndex), samplesPerMs_(std::max<std::uint32_t>(
                                   1, static_cast<std::uint32_t>(ClockRateOf(codecIndex)) / 1000)),
      client_(std::move(client)), clientDescriptor_(clientDescriptor) {}

IaxMediaStreamSource::~IaxMediaStreamSource() {
  // The media thread calls SendFrame: it ends before this object starts to go.
  if (IsStarted() != 0) {
    setState(0);
  }
  StopMediaThread();
  NetEqMediaStreamSource::Destroy();
  client_.reset();
}

int IaxMediaStreamSource::Create() {
  if (created_) {
    VKX_DEBUG(kLog, "Already initialized");
    return -2;
  }
  AddDecoder(codecIndex_, kFramePayloadType);
  SetEncoder(codecIndex_);
  const int result = NetEqMediaStreamSource::Create();
  if (result != 0) {
    VKX_DEBUG(kLog, "Network initialization failed");
    return result;
  }
  created_ = true;
  return 0;
}

int IaxMediaStreamSource::Start() {
  if (IsStarted() == 0) {
    sequence_ = 1;
    synced_ = false;
    timestampBase_ = 0;
  }
  return NetEqMediaStreamSource::Start();
}

int IaxMediaStreamSource::PutVoiceFrame(std::uint32_t timestampMs, const std::uint8_t* payload,
                                        int length) {
  if (IsStarted() == 0 || length < 0 || (length > 0 && !payload)) {
    return -2;
  }
  if (!synced_) {
    timestampBase_ = timestampMs - kSyncLeadMs;
    synced_ = true;
    VKX_DEBUG(kLog, "Sync at " << timestampBase_);
  }
  std::uint32_t offset = timestampMs - timestampBase_;
  if (offset >= kOlderThanBase) {
    timestampBase_ = timestampMs;
    offset = 0;
    VKX_DEBUG(kLog, "Resync at " << timestampMs);
  }
  const int result = InsertFrame(offset * samplesPerMs_, sequence_, payload, length);
  ++sequence_;
  return result;
}

int IaxMediaStreamSource::SendFrame(std::uint32_t, std::uint32_t timestamp,
                                    const std::uint8_t* bytes, int length) {
  if (!client_ || clientDescriptor_ == 0) {
    return 0;
  }
  Iax2Datum* datum = iax2_datum_create(length, kIax2DatumVoice, 1, clientDescriptor_,
                                       timestamp / samplesPerMs_, bytes);
  if (!datum) {
    return 0;
  }
  if (!client_->QueueOutgoing(datum)) {
    iax2_datum_free(datum); // the frame is lost
  }
  return 0;
}

} // namespace VkxMedia
