/*
 * Appends captured 16-bit samples to a fixed buffer and, given a queue, posts one finished event
 * when it fills; Start rewinds the fill count, so the same buffer can be recorded again.
 */
#include "record_media_stream_source.h"

#include "appl_event_queue.h"
#include "core_events.h"

#include <algorithm>
#include <cstring>

namespace VkxMedia {

RecordMediaStreamSource::RecordMediaStreamSource(ApplEventQueue* queue,
                                                 std::int32_t capacitySamples)
    : MediaStreamSource(2, 8000, StreamDirection::Produces), queue_(queue),
      capacity_(std::max<std::int32_t>(capacitySamples, 0)),
      buffer_(std::make_unique<std::int16_t[]>(static_cast<std::size_t>(capacity_) + 1)) {
  std::memset(buffer_.get(), 0, static_cast<std::size_t>(capacity_) * 2);
}

RecordMediaStreamSource::~RecordMediaStreamSource() {
  std::lock_guard lock(mutex_);
  buffer_.reset();
  filled_ = 0;
  capacity_ = 0;
}

int RecordMediaStreamSource::Start() {
  std::lock_guard lock(mutex_);
  filled_ = 0;
  return 0;
}

int RecordMediaStreamSource::WriteCaptured(const void* buffer, std::uint16_t bytes) {
  if (!buffer) {
    return -2;
  }
  std::lock_guard lock(mutex_);
  if (filled_ >= capacity_) {
    return -2;
  }
  // Only whole samples are copied and the excess is dropped: with room for 100 samples, 161 bytes
  // store 160 and 320 bytes store 200.
  const std::int32_t copy = std::min<std::int32_t>(bytes, (capacity_ - filled_) * 2) & ~1;
  std::memcpy(buffer_.get() + filled_, buffer, static_cast<std::size_t>(copy));
  filled_ += copy / 2;
  // Further writes fail the capacity check above, so the event goes out once per Start.
  if (filled_ >= capacity_ && queue_) {
    queue_->PostEvent(new vkx::CRecordingFinished(GetId()));
  }
  return 0;
}

} // namespace VkxMedia
