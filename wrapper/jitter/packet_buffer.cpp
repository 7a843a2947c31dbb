/*
 * Keeps packets in one block of caller memory, cut into equal slots that each hold a header
 * followed by the payload. Slots are in no time order: Insert takes the first free one, and
 * lookups scan the used ones by timestamp, stopping once count_ of them were seen. Assign has to
 * succeed before anything can be stored.
 */
#include "packet_buffer.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace vkxjb {

int PacketBuffer::SlotBytes(int maxPayload) {
  // Rounded up so that the next slot's header stays aligned: a sum of 1521 becomes 1528.
  return static_cast<int>((sizeof(PacketHeader) + static_cast<std::size_t>(maxPayload) + 7) / 8 *
                          8);
}

bool PacketBuffer::Assign(std::uint8_t* memory, int maxPackets, int bytes) {
  // The old memory is given up first, so a failed call leaves no storage behind.
  memory_ = nullptr;
  count_ = 0;
  if (!memory || maxPackets <= 0 || bytes <= 0) {
    return false;
  }
  // Rounded down to fit: 1000 bytes for 3 packets give 333, so slots of 328.
  const int slot = (bytes / maxPackets) / 8 * 8;
  if (slot < static_cast<int>(sizeof(PacketHeader)) + kMinPayload) {
    return false;
  }
  memory_ = memory;
  maxPackets_ = maxPackets;
  slotBytes_ = slot;
  slotPayload_ = std::min(65535, slot - static_cast<int>(sizeof(PacketHeader)));
  Flush();
  return true;
}

PacketHeader* PacketBuffer::SlotHeader(int slot) const {
  return reinterpret_cast<PacketHeader*>(memory_ + static_cast<std::size_t>(slot) * slotBytes_);
}

const std::uint8_t* PacketBuffer::Payload(int slot) const {
  return memory_ + static_cast<std::size_t>(slot) * slotBytes_ + sizeof(PacketHeader);
}

void PacketBuffer::Flush() {
  for (int i = 0; memory_ && i < maxPackets_; ++i) {
    SlotHeader(i)->used = 0;
  }
  count_ = 0;
}

bool PacketBuffer::Contains(std::uint32_t timestamp, std::uint16_t sequence) const {
  // Slots fill from the front, so the scan ends once every stored packet was seen.
  for (int i = 0, seen = 0; i < maxPackets_ && seen < count_; ++i) {
    const PacketHeader* h = SlotHeader(i);
    if (!h->used) {
      continue;
    }
    ++seen;
    if (h->timestamp == timestamp && h->sequence == sequence) {
      return true;
    }
  }
  return false;
}

int PacketBuffer::Insert(const PacketHeader& header, const std::uint8_t* payload) {
  if (!memory_ || full() || header.length > slotPayload_) {
    return -1;
  }
  int slot = 0;
  // Ends because the buffer is not full, so a free slot exists.
  while (SlotHeader(slot)->used) {
    ++slot;
  }
  PacketHeader* h = SlotHeader(slot);
  *h = header;
  h->used = 1;
  if (header.length > 0) {
    std::memcpy(memory_ + static_cast<std::size_t>(slot) * slotBytes_ + sizeof(PacketHeader),
                payload, header.length);
  }
  ++count_;
  return slot;
}

int PacketBuffer::Find(std::uint32_t timestamp) const {
  for (int i = 0, seen = 0; i < maxPackets_ && seen < count_; ++i) {
    if (!SlotHeader(i)->used) {
      continue;
    }
    ++seen;
    if (SlotHeader(i)->timestamp == timestamp) {
      return i;
    }
  }
  return -1;
}

int PacketBuffer::Earliest() const {
  int best = -1;
  for (int i = 0, seen = 0; i < maxPackets_ && seen < count_; ++i) {
    if (!SlotHeader(i)->used) {
      continue;
    }
    ++seen;
    // The signed difference orders timestamps across the 32-bit wrap: 0xFFFFFF60 against 0x40
    // gives -224 and counts as earlier.
    if (best < 0 ||
        static_cast<std::int32_t>(SlotHeader(i)->timestamp - SlotHeader(best)->timestamp) < 0) {
      best = i;
    }
  }
  return best;
}

void PacketBuffer::Remove(int slot) {
  // An empty slot is left alone, which keeps count_ equal to the number of used slots.
  if (slot >= 0 && slot < maxPackets_ && SlotHeader(slot)->used) {
    SlotHeader(slot)->used = 0;
    --count_;
  }
}

int PacketBuffer::DropOlderThan(std::uint32_t timestamp) {
  int dropped = 0;
  // Remove lowers count_, so the scan is bounded by the number at the start; otherwise it would
  // stop before the last packets.
  const int stored = count_;
  for (int i = 0, seen = 0; i < maxPackets_ && seen < stored; ++i) {
    if (!SlotHeader(i)->used) {
      continue;
    }
    ++seen;
    if (static_cast<std::int32_t>(SlotHeader(i)->timestamp - timestamp) < 0) {
      Remove(i);
      ++dropped;
    }
  }
  return dropped;
}

} // namespace vkxjb
