// Received packets recycled: the session takes a packet for every datagram it parses and the
// consumer's drop gives it back, so a running stream reuses a handful of packets and their
// byte buffers instead of allocating two blocks for every packet on one thread and freeing
// them on another. The pool outlives its session while packets handed out are still held.
#pragma once

#include "rtp_packet.h"
#include "rtp_time.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace vkxrtp {

class RTPPacketPool {
public:
  // Lets go of a pool on behalf of its owner (see Release).
  struct Releaser {
    void operator()(RTPPacketPool* pool) const noexcept { pool->Release(); }
  };
  using Handle = std::unique_ptr<RTPPacketPool, Releaser>;

  // A pool that keeps up to `keep` idle packets, each with room for `bytes` from the start.
  static Handle Create(std::size_t keep, std::size_t bytes);

  // The datagram parsed into a recycled packet (a new one when none is idle); null when it is
  // not a well-formed RTP packet.
  RTPPacketPtr Parse(const std::uint8_t* data, std::size_t length, const RTPTime& receiveTime);

private:
  friend struct RTPPacketDeleter;

  RTPPacketPool(std::size_t keep, std::size_t bytes);
  ~RTPPacketPool();
  RTPPacketPool(const RTPPacketPool&) = delete;
  RTPPacketPool& operator=(const RTPPacketPool&) = delete;

  // The owner lets go: idle packets are freed now, the pool itself as soon as no packet is
  // out any more (at once, or when the last one comes back).
  void Release() noexcept;
  void GiveBack(RTPPacket* packet) noexcept;

  std::mutex mutex_;
  std::vector<RTPPacket*> idle_; // reserved for `keep_`: giving back never allocates
  const std::size_t keep_;
  const std::size_t bytes_;
  std::size_t out_ = 0;
  bool released_ = false;
};

} // namespace vkxrtp
