// The base of every producer or consumer of 16-bit linear audio inside the core. The mixer
// of the sound-device layer reads sources through ReadDecoded and writes captured audio
// through WriteCaptured; Read and Write are the data paths of sources that hold or store data.
#pragma once

#include <atomic>
#include <cstdint>

namespace VkxMedia {

enum class StreamDirection : std::int32_t { Produces = 0, Consumes = 1, Both = 2 };

class MediaStreamSource {
public:
  MediaStreamSource(std::uint8_t bytesPerSample, std::uint16_t sampleRate,
                    StreamDirection direction);
  // A copy takes every field but the id, which is new.
  MediaStreamSource(const MediaStreamSource& other);
  MediaStreamSource& operator=(const MediaStreamSource&) = delete;

  virtual ~MediaStreamSource() = default;
  virtual int Create() { return 0; }
  virtual int Destroy();
  virtual int Start();
  virtual int Stop();
  virtual int Read(void* buffer, std::uint16_t* bytes);
  virtual int Write(const void* buffer, std::uint16_t bytes);
  virtual int ReadDecoded(void* buffer, std::uint16_t* bytes);
  virtual int WriteCaptured(const void* buffer, std::uint16_t bytes);
  virtual int IsStarted() const { return state_.load(); }
  virtual int GetId() const { return id_; }
  virtual std::int32_t BytesForMs(std::int32_t ms) const;
  virtual std::int32_t MsForBytes(std::uint16_t bytes) const;
  virtual int GetBytesPerSample() const { return bytesPerSample_; }
  virtual int GetSampleRate() const { return sampleRate_; }
  virtual void Mute() { muted_ = true; }
  virtual void Unmute() { muted_ = false; }

  bool muted() const { return muted_; }
  StreamDirection direction() const { return direction_.load(); }

protected:
  void setState(std::uint8_t state) { state_ = state; }
  void setDirection(StreamDirection direction) { direction_ = direction; }

private:
  std::uint8_t bytesPerSample_;
  std::uint16_t sampleRate_;
  // Written by the owning thread, read by the audio callback without a lock.
  std::atomic<std::uint8_t> state_{0};
  std::atomic<StreamDirection> direction_;
  std::int32_t id_;
  std::atomic<bool> muted_{false};
};

} // namespace VkxMedia
