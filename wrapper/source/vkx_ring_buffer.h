// A thread-safe byte ring of a power-of-two size. Both indexes run modulo twice the size, so
// a full ring and an empty one differ.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

// The lock-free core of the ring, also embedded by the clock-skew state.
struct RingCore {
  std::int32_t size = 0;
  std::int32_t writeIndex = 0;
  std::int32_t readIndex = 0;
  std::int32_t bigMask = 0;
  std::int32_t smallMask = 0;
  std::uint8_t* storage = nullptr;

  // False (and an empty ring) for a size that is not a power of two.
  bool Init(std::uint8_t* memory, std::int32_t bytes);
  std::int32_t Readable() const { return (writeIndex - readIndex) & bigMask; }
  std::int32_t Writable() const { return size - Readable(); }
  // Returns the bytes written (the rest does not fit); a null source writes zeros.
  std::int32_t Write(const void* source, std::int32_t bytes);
  std::int32_t Read(void* destination, std::int32_t bytes);
};

class VkxRingBuffer {
public:
  explicit VkxRingBuffer(std::int32_t bytes);
  VkxRingBuffer(const VkxRingBuffer&) = delete;
  VkxRingBuffer& operator=(const VkxRingBuffer&) = delete;

  std::int32_t GetReadAvailable() const;
  // -2 for a null argument; else reads up to *bytes and stores the number read.
  int Read(void* destination, std::int32_t* bytes);
  // -2 for a null source; writes what fits.
  int Write(const void* source, std::int32_t bytes);
  int WriteSilence(std::int32_t bytes);
  std::int32_t size() const { return core_.size; }

private:
  std::unique_ptr<std::uint8_t[]> storage_;
  RingCore core_;
  mutable std::recursive_mutex mutex_;
};
