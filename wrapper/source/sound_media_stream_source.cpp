/*
 * Serves a PCM sound from memory in millisecond steps. Start makes it readable, ReadDecoded copies
 * the part at the current position, and the reader then calls AdvancePosition, because reading
 * alone does not move on. A sound that is not looped turns idle once its end is read, while a loop
 * runs over sound and gap until stopped. One mutex guards state and position.
 */
#include "sound_media_stream_source.h"

#include <algorithm>
#include <cstring>

namespace VkxMedia {

SoundMediaStreamSource::SoundMediaStreamSource(std::uint16_t rate, std::int32_t lengthBytes,
                                               const void* data, std::uint8_t bytesPerSample,
                                               bool loop, std::uint16_t gapMs)
    : MediaStreamSource(bytesPerSample, rate, StreamDirection::Produces),
      lengthBytes_(std::max<std::int32_t>(lengthBytes, 0)), loop_(loop), gapMs_(gapMs),
      samplesPerMs_(rate / 1000) {
  // At 8000 Hz with 2 bytes per sample, 16000 bytes are 1000 ms at 16 bytes per ms; a looped gap
  // of 500 ms adds 8000 bytes. The buffer is zeroed before the copy, which makes the gap silent.
  bufferBytes_ = loop_ ? lengthBytes_ + samplesPerMs_ * gapMs_ * bytesPerSample : lengthBytes_;
  const std::int32_t bytesPerMs = samplesPerMs_ * bytesPerSample;
  lengthMs_ = bytesPerMs > 0 ? lengthBytes_ / bytesPerMs : 0;
  buffer_ = std::make_unique<std::uint8_t[]>(static_cast<std::size_t>(bufferBytes_) + 1);
  std::memset(buffer_.get(), 0, static_cast<std::size_t>(bufferBytes_));
  if (data) {
    std::memcpy(buffer_.get(), data, static_cast<std::size_t>(lengthBytes_));
  }
}

// Copies the samples as well as state and position, so both objects can play on independently; the
// mutex is each one's own.
SoundMediaStreamSource::SoundMediaStreamSource(const SoundMediaStreamSource& other)
    : MediaStreamSource(other) {
  std::lock_guard lock(other.mutex_);
  playState_ = other.playState_;
  lengthBytes_ = other.lengthBytes_;
  loop_ = other.loop_;
  gapMs_ = other.gapMs_;
  bufferBytes_ = other.bufferBytes_;
  samplesPerMs_ = other.samplesPerMs_;
  lengthMs_ = other.lengthMs_;
  positionMs_ = other.positionMs_;
  buffer_ = std::make_unique<std::uint8_t[]>(static_cast<std::size_t>(bufferBytes_) + 1);
  std::memcpy(buffer_.get(), other.buffer_.get(), static_cast<std::size_t>(bufferBytes_));
}

int SoundMediaStreamSource::Destroy() {
  if (IsStarted()) {
    Stop();
  }
  return 0;
}

// Leaves the position where it was; playing from the beginning takes a ResetPosition.
int SoundMediaStreamSource::Start() {
  std::lock_guard lock(mutex_);
  playState_ = kPlaying;
  setState(1);
  return 0;
}

int SoundMediaStreamSource::Stop() {
  std::lock_guard lock(mutex_);
  if (playState_ == kPlaying || playState_ == kHeld) {
    playState_ = kStopped;
  }
  if (IsStarted() == 1) {
    setState(0);
  }
  return 0;
}

int SoundMediaStreamSource::SetPaused(int flag) {
  std::lock_guard lock(mutex_);
  if (playState_ != kPlaying && playState_ != kHeld) {
    return -2;
  }
  playState_ = flag ? kHeld : kPlaying;
  return 0;
}

int SoundMediaStreamSource::playState() const {
  std::lock_guard lock(mutex_);
  return playState_;
}

void SoundMediaStreamSource::AdvancePosition(std::int32_t ms) {
  std::lock_guard lock(mutex_);
  // A held or idle sound keeps its place, so a pause resumes where it began.
  if (playState_ == kPlaying || playState_ == kStopped) {
    positionMs_ += ms;
  }
}

std::int32_t SoundMediaStreamSource::positionMs() const {
  std::lock_guard lock(mutex_);
  return positionMs_;
}

void SoundMediaStreamSource::ResetPosition() {
  std::lock_guard lock(mutex_);
  positionMs_ = 0;
}

int SoundMediaStreamSource::ReadDecoded(void* buffer, std::uint16_t* bytes) {
  if (!buffer || !bytes) {
    return -2;
  }
  std::lock_guard lock(mutex_);
  auto* out = static_cast<std::uint8_t*>(buffer);
  // Silence first, so a held sound, a short tail or an odd remainder of bytes needs no further
  // filling.
  std::memset(out, 0, *bytes);
  if (playState_ == kHeld) {
    return 0;
  }
  if (playState_ == kIdle) {
    return -2;
  }
  const std::int32_t bytesPerMs = samplesPerMs_ * GetBytesPerSample();
  const std::int32_t total = loop_ ? lengthMs_ + gapMs_ : lengthMs_;
  // Nothing to play: a single sound is over, while a loop stays in its state and gives silence.
  if (bytesPerMs <= 0 || total <= 0) {
    if (!loop_) {
      playState_ = kIdle;
    }
    return 0;
  }
  const std::int32_t n = *bytes / bytesPerMs;
  // Wraps the ever-growing position into one period: with a total of 1500 ms, position 3100 reads
  // from 100.
  const std::int32_t start = positionMs_ % total;
  if (start + n <= total) {
    std::memcpy(out, buffer_.get() + start * bytesPerMs, static_cast<std::size_t>(n * bytesPerMs));
    // The end was reached exactly, so the next read returns -2.
    if (!loop_ && start + n == total) {
      playState_ = kIdle;
    }
    return 0;
  }
  // Example: total 1500, start 1490 and n 20 give a head of 10 ms; a loop takes the other 10 from
  // the start, a single sound leaves them silent.
  const std::int32_t head = total - start;
  std::memcpy(out, buffer_.get() + start * bytesPerMs, static_cast<std::size_t>(head * bytesPerMs));
  if (loop_) {
    // The rest continues from the start, as often as the period fits.
    std::int32_t done = head;
    while (done < n) {
      const std::int32_t chunk = std::min(n - done, total);
      std::memcpy(out + done * bytesPerMs, buffer_.get(),
                  static_cast<std::size_t>(chunk * bytesPerMs));
      done += chunk;
    }
  } else {
    playState_ = kIdle;
  }
  return 0;
}

} // namespace VkxMedia
