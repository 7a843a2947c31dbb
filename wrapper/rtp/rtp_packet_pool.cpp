/*
 * Hands out packets from an idle list and takes them back through RTPPacketDeleter. The mutex
 * guards the list, the count of packets out and the released flag. Once the owner has released the
 * pool, returning packets are deleted, and whichever call sees the count at zero deletes the pool.
 */
#include "rtp_packet_pool.h"

namespace vkxrtp {

void RTPPacketDeleter::operator()(RTPPacket* packet) const noexcept {
  if (packet->pool_) {
    packet->pool_->GiveBack(packet);
  } else {
    delete packet;
  }
}

RTPPacketPool::Handle RTPPacketPool::Create(std::size_t keep, std::size_t bytes) {
  return Handle(new RTPPacketPool(keep, bytes));
}

RTPPacketPool::RTPPacketPool(std::size_t keep, std::size_t bytes) : keep_(keep), bytes_(bytes) {
  idle_.reserve(keep_);
}

RTPPacketPool::~RTPPacketPool() {
  for (RTPPacket* p : idle_) {
    delete p;
  }
}

RTPPacketPtr RTPPacketPool::Parse(const std::uint8_t* data, std::size_t length,
                                  const RTPTime& receiveTime) {
  RTPPacket* packet = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      packet = idle_.back();
      idle_.pop_back();
      ++out_;
    }
  }
  if (!packet) {
    // Owned by a unique_ptr so that the packet is freed if reserving its buffer throws.
    std::unique_ptr<RTPPacket> fresh(new RTPPacket());
    fresh->data_.reserve(bytes_);
    fresh->pool_ = this;
    packet = fresh.release();
    std::lock_guard lock(mutex_);
    ++out_;
  }
  // Wrapped before Load, so a rejected datagram returns its packet through the deleter and the
  // count stays balanced.
  RTPPacketPtr out(packet);
  if (!out->Load(data, length, receiveTime)) {
    return nullptr; // the packet goes straight back
  }
  return out;
}

void RTPPacketPool::GiveBack(RTPPacket* packet) noexcept {
  bool keep = false;
  bool last = false;
  {
    std::lock_guard lock(mutex_);
    --out_;
    if (!released_ && idle_.size() < keep_) {
      idle_.push_back(packet);
      keep = true;
    }
    // Decided under the lock but acted on after it is released, since deleting the pool destroys
    // the mutex.
    last = released_ && out_ == 0;
  }
  if (!keep) {
    delete packet;
  }
  if (last) {
    delete this;
  }
}

void RTPPacketPool::Release() noexcept {
  std::vector<RTPPacket*> idle;
  bool last = false;
  {
    std::lock_guard lock(mutex_);
    released_ = true;
    // Taking the list out lets the packets be freed without holding the lock.
    idle.swap(idle_);
    last = out_ == 0;
  }
  for (RTPPacket* p : idle) {
    delete p;
  }
  if (last) {
    delete this;
  }
}

} // namespace vkxrtp
