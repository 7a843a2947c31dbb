// Call recordings as WAV files (8000 Hz, 16-bit, mono, 44-byte header). The header's sizes are
// written when the file is closed. Also the recording behind a call's OpenRecording.
#pragma once

#include "call.h"
#include "media_stream_source.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

namespace VkxMedia {

class FileMediaStreamSource : public MediaStreamSource, public CallRecording {
public:
  static constexpr std::size_t kHeaderBytes = 44;
  static constexpr std::size_t kStagingSamples = 16384;

  // Without a path the source can never open a file.
  explicit FileMediaStreamSource(const char* path);
  ~FileMediaStreamSource() override;

  int Create() override;
  int Destroy() override;
  int Start() override { return MediaStreamSource::Start(); }
  int Stop() override { return MediaStreamSource::Stop(); }
  int Read(void* buffer, std::uint16_t* bytes) override;
  int Write(const void* buffer, std::uint16_t bytes) override;

  // Opens an existing WAV file for reading (direction 0). Refused with -2 unless the file is
  // 8000 Hz 16-bit mono PCM whose data chunk lies inside the file; reads stop at its end.
  int OpenForReading();

  std::uint32_t samplesWritten() const { return samplesWritten_; }
  const std::array<std::uint8_t, kHeaderBytes>& header() const { return header_; }

private:
  void FillHeader(std::uint32_t dataBytes);
  int DestroyLocked();

  std::unique_ptr<std::string> path_;
  std::FILE* file_ = nullptr;
  std::recursive_mutex mutex_;
  bool loop_ = false;
  std::array<std::uint8_t, kHeaderBytes> header_{};
  std::uint32_t samplesWritten_ = 0;
  // Bytes of sample data left to read in read mode.
  std::uint32_t dataLeft_ = 0;
  std::uint32_t dataStart_ = kHeaderBytes;
  std::uint32_t dataBytes_ = 0;
  std::unique_ptr<std::int16_t[]> staging_;
};

} // namespace VkxMedia
