// Makes the sound devices look like a stream source to a component that runs its own clock
// (a local conference): captured audio waits in one ring for the owner to read, and what the
// owner writes waits in another for the speaker, stretched over short underflows.
#pragma once

#include "Audio/Sdc/skew_dc.h"
#include "media_stream_source.h"
#include "vkx_ring_buffer.h"

#include <cstdint>
#include <memory>

namespace VkxMedia {

class AudioMediaStreamSource : public MediaStreamSource {
public:
  static constexpr std::int32_t kRingBytes = 2048;

  AudioMediaStreamSource(std::uint16_t rate, int inputDeviceIndex, int outputDeviceIndex);
  ~AudioMediaStreamSource() override;

  int Create() override;
  int Destroy() override;
  int Start() override;
  int Stop() override;
  int Read(void* buffer, std::uint16_t* bytes) override;
  int Write(const void* buffer, std::uint16_t bytes) override;
  int ReadDecoded(void* buffer, std::uint16_t* bytes) override;
  int WriteCaptured(const void* buffer, std::uint16_t bytes) override;

  int inputDeviceIndex() const { return inputDeviceIndex_; }
  int outputDeviceIndex() const { return outputDeviceIndex_; }

private:
  int inputDeviceIndex_;
  int outputDeviceIndex_;
  std::int32_t frameSamples_;
  std::unique_ptr<VkxRingBuffer> captureRing_;
  std::unique_ptr<VkxRingBuffer> playbackRing_;
  bool created_ = false;
  SkewDC skew_;
  RingCore* skewRing_ = nullptr;
};

} // namespace VkxMedia
