// The packets a source holds until they are taken, oldest first: a ring that grows to the
// largest backlog it has seen and then reuses its slots, so queueing and taking a packet
// allocate nothing in a running stream (a deque allocates and frees a block every few dozen).
#pragma once

#include "rtp_packet.h"

#include <cstddef>
#include <utility>
#include <vector>

namespace vkxrtp {

class RTPPacketQueue {
public:
  bool empty() const { return count_ == 0; }
  std::size_t size() const { return count_; }

  void push_back(RTPPacketPtr packet) {
    if (count_ == slots_.size()) {
      Grow();
    }
    slots_[(head_ + count_) % slots_.size()] = std::move(packet);
    ++count_;
  }
  // The oldest packet, taken out; null when empty.
  RTPPacketPtr pop_front() {
    if (count_ == 0) {
      return nullptr;
    }
    RTPPacketPtr p = std::move(slots_[head_]);
    head_ = (head_ + 1) % slots_.size();
    --count_;
    return p;
  }
  void clear() {
    while (count_ > 0) {
      pop_front();
    }
    head_ = 0;
  }

private:
  void Grow() {
    std::vector<RTPPacketPtr> bigger(slots_.empty() ? 8 : 2 * slots_.size());
    for (std::size_t i = 0; i < count_; ++i) {
      bigger[i] = std::move(slots_[(head_ + i) % slots_.size()]);
    }
    slots_ = std::move(bigger);
    head_ = 0;
  }

  std::vector<RTPPacketPtr> slots_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
};

} // namespace vkxrtp
