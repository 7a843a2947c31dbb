#include "file_media_stream_source.h"

#include <algorithm>
#include <cstring>

namespace VkxMedia {

namespace {
void Put16(std::uint8_t* at, std::uint16_t value) {
  at[0] = static_cast<std::uint8_t>(value);
  at[1] = static_cast<std::uint8_t>(value >> 8);
}
void Put32(std::uint8_t* at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) {
    at[i] = static_cast<std::uint8_t>(value >> (8 * i));
  }
}
std::uint16_t Get16(const std::uint8_t* at) {
  return static_cast<std::uint16_t>(at[0] | (at[1] << 8));
}
std::uint32_t Get32(const std::uint8_t* at) {
  return static_cast<std::uint32_t>(at[0]) | (static_cast<std::uint32_t>(at[1]) << 8) |
         (static_cast<std::uint32_t>(at[2]) << 16) | (static_cast<std::uint32_t>(at[3]) << 24);
}
} // namespace

FileMediaStreamSource::FileMediaStreamSource(const char* path)
    : MediaStreamSource(2, 8000, StreamDirection::Consumes),
      staging_(std::make_unique<std::int16_t[]>(kStagingSamples)) {
  if (path) {
    path_ = std::make_unique<std::string>(path);
    FillHeader(0);
  }
}

FileMediaStreamSource::~FileMediaStreamSource() {
  std::lock_guard lock(mutex_);
  if (file_) {
    DestroyLocked();
  }
}

void FileMediaStreamSource::FillHeader(std::uint32_t dataBytes) {
  std::uint8_t* h = header_.data();
  std::memcpy(h, "RIFF", 4);
  Put32(h + 4, 36 + dataBytes);
  std::memcpy(h + 8, "WAVE", 4);
  std::memcpy(h + 12, "fmt ", 4);
  Put32(h + 16, 16);
  Put16(h + 20, 1);
  Put16(h + 22, 1);
  Put32(h + 24, 8000);
  Put32(h + 28, 16000);
  Put16(h + 32, 2);
  Put16(h + 34, 16);
  std::memcpy(h + 36, "data", 4);
  Put32(h + 40, dataBytes);
}

int FileMediaStreamSource::Create() {
  std::lock_guard lock(mutex_);
  if (file_ || !path_) {
    return -2;
  }
  if (direction() == StreamDirection::Produces) {
    return OpenForReading();
  }
  file_ = std::fopen(path_->c_str(), "wb");
  if (!file_) {
    return -2;
  }
  samplesWritten_ = 0;
  FillHeader(0);
  if (std::fwrite(header_.data(), 1, kHeaderBytes, file_) != kHeaderBytes) {
    DestroyLocked();
    return -2;
  }
  return 0;
}

int FileMediaStreamSource::OpenForReading() {
  std::lock_guard lock(mutex_);
  if (file_ || !path_) {
    return -2;
  }
  setDirection(StreamDirection::Produces);
  std::FILE* f = std::fopen(path_->c_str(), "rb");
  if (!f) {
    return -2;
  }
  std::fseek(f, 0, SEEK_END);
  const long fileSize = std::ftell(f);
  std::fseek(f, 0, SEEK_SET);
  std::uint8_t h[kHeaderBytes];
  const bool valid =
      fileSize >= static_cast<long>(kHeaderBytes) &&
      std::fread(h, 1, kHeaderBytes, f) == kHeaderBytes && std::memcmp(h, "RIFF", 4) == 0 &&
      std::memcmp(h + 8, "WAVE", 4) == 0 && std::memcmp(h + 12, "fmt ", 4) == 0 &&
      Get32(h + 16) == 16 && Get16(h + 20) == 1 && Get16(h + 22) == 1 && Get32(h + 24) == 8000 &&
      Get16(h + 32) == 2 && Get16(h + 34) == 16 && std::memcmp(h + 36, "data", 4) == 0;
  if (!valid) {
    std::fclose(f);
    return -2;
  }
  // Never read past the end of the file, whatever the header claims.
  const std::uint32_t available = static_cast<std::uint32_t>(fileSize) - kHeaderBytes;
  dataBytes_ = std::min(Get32(h + 40), available) & ~1u;
  dataLeft_ = dataBytes_;
  dataStart_ = kHeaderBytes;
  file_ = f;
  return 0;
}

int FileMediaStreamSource::Write(const void* buffer, std::uint16_t bytes) {
  setDirection(StreamDirection::Consumes);
  if (!IsStarted() || !buffer || bytes == 0) {
    return -2;
  }
  std::lock_guard lock(mutex_);
  if (!file_) {
    return -2;
  }
  const auto* samples = static_cast<const std::int16_t*>(buffer);
  std::size_t left = bytes / 2;
  std::size_t written = 0;
  while (left > 0) {
    const std::size_t chunk = std::min(left, kStagingSamples);
    // The file is little-endian like the samples on this platform.
    std::memcpy(staging_.get(), samples + written, chunk * 2);
    const std::size_t done = std::fwrite(staging_.get(), 2, chunk, file_);
    written += done;
    left -= chunk;
    if (done != chunk) {
      break;
    }
  }
  if (written == bytes / 2u) {
    samplesWritten_ += static_cast<std::uint32_t>(written);
    return 0;
  }
  samplesWritten_ += static_cast<std::uint32_t>(written);
  DestroyLocked();
  return -2;
}

int FileMediaStreamSource::Read(void* buffer, std::uint16_t* bytes) {
  if (direction() != StreamDirection::Produces || !IsStarted() || !buffer || !bytes ||
      *bytes == 0) {
    return -2;
  }
  std::lock_guard lock(mutex_);
  if (!file_) {
    return -2;
  }
  const std::size_t wanted = std::min<std::size_t>(*bytes, dataLeft_);
  const std::size_t got = std::fread(buffer, 1, wanted, file_);
  dataLeft_ -= static_cast<std::uint32_t>(got);
  if (got == *bytes) {
    return 0;
  }
  *bytes = static_cast<std::uint16_t>(got);
  if (std::ferror(file_)) {
    return -2;
  }
  if (loop_) {
    std::fseek(file_, static_cast<long>(dataStart_), SEEK_SET);
    dataLeft_ = dataBytes_;
    return 0;
  }
  return DestroyLocked();
}

int FileMediaStreamSource::Destroy() {
  std::lock_guard lock(mutex_);
  return DestroyLocked();
}

int FileMediaStreamSource::DestroyLocked() {
  if (IsStarted()) {
    MediaStreamSource::Stop();
  }
  if (!file_) {
    return -2;
  }
  const int closed = std::fclose(file_);
  file_ = nullptr;
  if (closed != 0) {
    return -2;
  }
  if (direction() == StreamDirection::Consumes && path_) {
    std::FILE* f = std::fopen(path_->c_str(), "rb+");
    if (f) {
      std::fseek(f, 0, SEEK_SET);
      FillHeader(samplesWritten_ * 2);
      std::fwrite(header_.data(), 1, kHeaderBytes, f);
      std::fflush(f);
      std::fclose(f);
    }
  }
  return 0;
}

} // namespace VkxMedia
