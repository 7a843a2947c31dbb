/*
 * Supplies the default behaviour of an audio source: a state that Start and Stop flip between 0
 * and 1, data calls that transfer nothing and return 0, and conversions between bytes and
 * milliseconds. Derived sources override what they need, and Destroy reaches their Stop through
 * the virtual call.
 */
#include "media_stream_source.h"

#include "object_id.h"

namespace VkxMedia {

MediaStreamSource::MediaStreamSource(std::uint8_t bytesPerSample, std::uint16_t sampleRate,
                                     StreamDirection direction)
    : bytesPerSample_(bytesPerSample), sampleRate_(sampleRate), direction_(direction),
      id_(vkx::NextObjectId()) {}

MediaStreamSource::MediaStreamSource(const MediaStreamSource& other)
    : bytesPerSample_(other.bytesPerSample_), sampleRate_(other.sampleRate_),
      state_(other.state_.load()), direction_(other.direction_.load()), id_(vkx::NextObjectId()),
      muted_(other.muted_.load()) {}

int MediaStreamSource::Destroy() {
  if (state_ != 0) {
    Stop();
  }
  return 0;
}

// Acts on state 0 only, as Stop acts on 1 only; another value put in by setState stays untouched.
int MediaStreamSource::Start() {
  if (state_ == 0) {
    state_ = 1;
  }
  return 0;
}

int MediaStreamSource::Stop() {
  if (state_ == 1) {
    state_ = 0;
  }
  return 0;
}

int MediaStreamSource::Read(void*, std::uint16_t*) {
  return 0;
}
int MediaStreamSource::Write(const void*, std::uint16_t) {
  return 0;
}
int MediaStreamSource::ReadDecoded(void*, std::uint16_t*) {
  return 0;
}
int MediaStreamSource::WriteCaptured(const void*, std::uint16_t) {
  return 0;
}

std::int32_t MediaStreamSource::BytesForMs(std::int32_t ms) const {
  return ms * (sampleRate_ / 1000) * bytesPerSample_;
}

// At 8000 Hz and 2 bytes, 320 bytes are 320000 / 16000 = 20 ms; a zero rate or size gives 0.
std::int32_t MediaStreamSource::MsForBytes(std::uint16_t bytes) const {
  const std::int32_t divisor = bytesPerSample_ * sampleRate_;
  return divisor == 0 ? 0 : static_cast<std::int32_t>(bytes) * 1000 / divisor;
}

} // namespace VkxMedia
