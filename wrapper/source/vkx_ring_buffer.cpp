#include "vkx_ring_buffer.h"

#include <algorithm>
#include <cstring>

bool RingCore::Init(std::uint8_t* memory, std::int32_t bytes) {
  writeIndex = readIndex = 0;
  if (!memory || bytes <= 0 || (bytes & (bytes - 1)) != 0) {
    size = bigMask = smallMask = 0;
    storage = nullptr;
    return false;
  }
  size = bytes;
  bigMask = 2 * bytes - 1;
  smallMask = bytes - 1;
  storage = memory;
  return true;
}

std::int32_t RingCore::Write(const void* source, std::int32_t bytes) {
  if (!storage || bytes <= 0) {
    return 0;
  }
  bytes = std::min(bytes, Writable());
  const std::int32_t at = writeIndex & smallMask;
  const std::int32_t first = std::min(bytes, size - at);
  const auto* src = static_cast<const std::uint8_t*>(source);
  if (src) {
    std::memcpy(storage + at, src, static_cast<std::size_t>(first));
    std::memcpy(storage, src + first, static_cast<std::size_t>(bytes - first));
  } else {
    std::memset(storage + at, 0, static_cast<std::size_t>(first));
    std::memset(storage, 0, static_cast<std::size_t>(bytes - first));
  }
  writeIndex = (writeIndex + bytes) & bigMask;
  return bytes;
}

std::int32_t RingCore::Read(void* destination, std::int32_t bytes) {
  if (!storage || bytes <= 0) {
    return 0;
  }
  bytes = std::min(bytes, Readable());
  const std::int32_t at = readIndex & smallMask;
  const std::int32_t first = std::min(bytes, size - at);
  auto* dst = static_cast<std::uint8_t*>(destination);
  std::memcpy(dst, storage + at, static_cast<std::size_t>(first));
  std::memcpy(dst + first, storage, static_cast<std::size_t>(bytes - first));
  readIndex = (readIndex + bytes) & bigMask;
  return bytes;
}

VkxRingBuffer::VkxRingBuffer(std::int32_t bytes) {
  if (bytes > 0 && (bytes & (bytes - 1)) == 0) {
    storage_ = std::make_unique<std::uint8_t[]>(static_cast<std::size_t>(bytes));
  }
  core_.Init(storage_.get(), bytes);
}

std::int32_t VkxRingBuffer::GetReadAvailable() const {
  std::lock_guard lock(mutex_);
  return core_.Readable();
}

int VkxRingBuffer::Read(void* destination, std::int32_t* bytes) {
  if (!destination || !bytes) {
    return -2;
  }
  std::lock_guard lock(mutex_);
  *bytes = core_.Read(destination, *bytes);
  return 0;
}

int VkxRingBuffer::Write(const void* source, std::int32_t bytes) {
  if (!source) {
    return -2;
  }
  std::lock_guard lock(mutex_);
  core_.Write(source, bytes);
  return 0;
}

int VkxRingBuffer::WriteSilence(std::int32_t bytes) {
  std::lock_guard lock(mutex_);
  core_.Write(nullptr, bytes);
  return 0;
}
