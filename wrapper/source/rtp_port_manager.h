// The process-wide allocator of local RTP ports: even ports from a window of 128 slots above a
// base port, each slot standing for an RTP port and the RTCP port above it. A port handed out
// stays bound (the probe's two sockets are kept) until its first user takes the sockets or the
// port is released: another program, or another core on this machine probing the same window,
// cannot take it while our offer that names it is on its way.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

namespace VkxAudio {

class RtpPortManager {
public:
  static constexpr std::uint16_t kDefaultBasePort = 33000;
  static constexpr std::uint16_t kSlotCount = 128;

  static RtpPortManager* Instance();

  RtpPortManager() = default;
  virtual ~RtpPortManager();
  RtpPortManager(const RtpPortManager&) = delete;
  RtpPortManager& operator=(const RtpPortManager&) = delete;

  // Marks and returns the first free slot whose RTP and RTCP ports can both be bound, keeping
  // both bound; 0 when none can (no port is ever handed to two callers), or when taking one
  // would leave fewer than `keepFree` slots unmarked.
  std::uint16_t GetAvailablePort(std::uint16_t keepFree = 0);
  // Frees the slot and closes the sockets still kept for it.
  void ReleasePort(std::uint16_t port);
  // The UDP socket kept bound to `port` (any local address) since it was handed out, for its
  // first user to receive and send on; the caller owns it. -1 when none is kept.
  int TakeReservedSocket(std::uint16_t port);
  void SetBasePort(std::uint16_t newBase);
  std::uint16_t GetBasePort() const;
  bool IsBusy(std::uint16_t port) const;

private:
  // Closes the sockets kept for the pair (the caller holds mutex_).
  void DropReservation(std::uint16_t rtpPort);

  mutable std::mutex mutex_;
  std::vector<std::uint8_t> busy_ = std::vector<std::uint8_t>(kSlotCount, 0);
  std::uint16_t basePort_ = kDefaultBasePort;
  std::uint16_t slotCount_ = kSlotCount;
  std::map<std::uint16_t, int> reserved_; // port -> bound socket not yet taken
};

} // namespace VkxAudio
