// The kit's packet store: fixed-size slots in memory the caller hands in, each a header and
// room for one payload. Lookups are linear: the store holds a few hundred packets at most.
#pragma once

#include <cstdint>

namespace vkxjb {

struct PacketHeader {
  std::uint8_t used = 0;
  std::uint8_t payloadType = 0;
  std::uint16_t sequence = 0;
  std::uint32_t timestamp = 0;
  std::uint32_t ssrc = 0;
  std::int32_t relativeDelay = 0; // arrival delay above the fastest recent packet (samples)
  std::uint16_t length = 0;
  std::uint16_t reserved = 0;
};

class PacketBuffer {
public:
  static constexpr int kMinPayload = 64;

  // Bytes of one slot that holds payloads of up to `maxPayload` bytes.
  static int SlotBytes(int maxPayload);

  // Takes `bytes` of 8-byte aligned memory for `maxPackets` slots; false when a slot would
  // not hold kMinPayload bytes (the store is then left unassigned).
  bool Assign(std::uint8_t* memory, int maxPackets, int bytes);
  bool assigned() const { return memory_ != nullptr; }
  int maxPayload() const { return slotPayload_; }
  int size() const { return count_; }
  bool full() const { return count_ >= maxPackets_; }

  void Flush();
  // True when a packet with this timestamp and sequence number is stored.
  bool Contains(std::uint32_t timestamp, std::uint16_t sequence) const;
  // Stores a packet (the store must not be full and length <= maxPayload()); its slot.
  int Insert(const PacketHeader& header, const std::uint8_t* payload);
  // The slot of the packet with this timestamp; -1 when none.
  int Find(std::uint32_t timestamp) const;
  // The slot of the packet with the earliest timestamp (wrap-aware); -1 when empty.
  int Earliest() const;
  const PacketHeader& Header(int slot) const { return *SlotHeader(slot); }
  const std::uint8_t* Payload(int slot) const;
  void Remove(int slot);
  // Removes every packet older than `timestamp`; answers how many went.
  int DropOlderThan(std::uint32_t timestamp);

private:
  PacketHeader* SlotHeader(int slot) const;

  std::uint8_t* memory_ = nullptr;
  int maxPackets_ = 0;
  int slotBytes_ = 0;
  int slotPayload_ = 0;
  int count_ = 0;
};

} // namespace vkxjb
