// Records the microphone into a memory buffer of fixed length and announces the full buffer
// with a recording-finished event.
#pragma once

#include "media_stream_source.h"

#include <cstdint>
#include <memory>
#include <mutex>

class ApplEventQueue;

namespace VkxMedia {

class RecordMediaStreamSource : public MediaStreamSource {
public:
  RecordMediaStreamSource(ApplEventQueue* queue, std::int32_t capacitySamples);
  ~RecordMediaStreamSource() override;

  int Start() override;
  int ReadDecoded(void*, std::uint16_t*) override { return -2; }
  int WriteCaptured(const void* buffer, std::uint16_t bytes) override;

  // The device layer hands the recording out or turns it into a sound under this lock.
  std::mutex& mutex() { return mutex_; }
  const std::int16_t* buffer() const { return buffer_.get(); }
  std::int32_t filled() const { return filled_; }
  std::int32_t capacity() const { return capacity_; }

private:
  ApplEventQueue* queue_;
  std::int32_t capacity_;
  std::unique_ptr<std::int16_t[]> buffer_;
  std::int32_t filled_ = 0;
  std::mutex mutex_;
};

} // namespace VkxMedia
