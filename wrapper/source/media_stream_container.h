// One slot of the device layer's mixer table: wraps a source (not owned) and converts between
// the source's rate and the mixer rate. Called only under the table lock of the device layer.
#pragma once

#include "audio_resampler.h"
#include "media_stream_source.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace VkxMedia {

class SoundMediaStreamSource;

class MediaStreamContainer {
public:
  MediaStreamContainer(MediaStreamSource* source, std::uint32_t mixerRate);
  virtual ~MediaStreamContainer() = default;
  MediaStreamContainer(const MediaStreamContainer&) = delete;
  MediaStreamContainer& operator=(const MediaStreamContainer&) = delete;

  // 0, or -2 when the ratio is not 2 or 4 (audio then passes through unchanged).
  int SetRate(std::uint32_t mixerRate);
  // Fills `count` mixer-rate samples; the source's ReadDecoded result, or -2.
  int Read(std::int16_t* buffer, std::int32_t count);
  // Hands `count` mixer-rate samples to the source; its WriteCaptured result, or -2.
  int Write(const std::int16_t* buffer, std::int32_t count);

  MediaStreamSource* source() const { return source_; }
  std::uint32_t rate() const { return rate_; }
  std::uint32_t ratio() const { return ratio_; }
  bool converting() const { return converting_; }

private:
  std::int32_t SourceSamples(std::int32_t count) const;

  MediaStreamSource* source_;
  // The source when it plays a sound (its position advances with every read); looked up once,
  // not on every block of the audio callback.
  SoundMediaStreamSource* sound_ = nullptr;
  std::unique_ptr<AudioResampler> upResampler_;
  std::unique_ptr<AudioResampler> downResampler_;
  bool converting_ = false;
  std::uint32_t rate_;
  std::uint32_t ratio_ = 0;
  // Converting path's buffer for the source side, kept across calls so that the callback does
  // not allocate once the slot has seen its largest block.
  std::vector<std::int16_t> scratch_;
};

} // namespace VkxMedia
