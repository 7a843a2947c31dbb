// A PCM sound (ring tone, call-progress tone, prompt or a microphone recording) played once or
// in a loop with a silent gap. The mixer slot that reads it advances its play position.
#pragma once

#include "media_stream_source.h"

#include <cstdint>
#include <memory>
#include <mutex>

namespace VkxMedia {

class SoundMediaStreamSource : public MediaStreamSource {
public:
  enum PlayState : std::int32_t { kIdle = 0, kPlaying = 1, kStopped = 2, kHeld = 3 };

  // `rate` must be at least 1000 Hz.
  SoundMediaStreamSource(std::uint16_t rate, std::int32_t lengthBytes, const void* data,
                         std::uint8_t bytesPerSample, bool loop, std::uint16_t gapMs);
  SoundMediaStreamSource(const SoundMediaStreamSource& other);
  ~SoundMediaStreamSource() override = default;

  int Destroy() override;
  int Start() override;
  int Stop() override;
  int ReadDecoded(void* buffer, std::uint16_t* bytes) override;
  int WriteCaptured(const void*, std::uint16_t) override { return -2; }
  virtual int SetPaused(int flag);

  int playState() const;
  // Advances the position by the milliseconds a mixer slot just delivered.
  void AdvancePosition(std::int32_t ms);
  std::int32_t positionMs() const;
  void ResetPosition();
  std::int32_t lengthMs() const { return lengthMs_; }

private:
  std::int32_t playState_ = kIdle;
  std::int32_t lengthBytes_;
  std::unique_ptr<std::uint8_t[]> buffer_;
  mutable std::recursive_mutex mutex_;
  bool loop_;
  std::uint16_t gapMs_;
  std::int32_t bufferBytes_;
  std::int32_t samplesPerMs_;
  std::int32_t lengthMs_;
  std::int32_t positionMs_ = 0;
};

} // namespace VkxMedia
