// The process-wide allocator of local RTP ports: even ports from a window of 128 slots above a
// base port, each slot standing for an RTP port and the RTCP port above it.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

namespace VkxAudio {

class RtpPortManager {
public:
  static constexpr std::uint16_t kDefaultBasePort = 33000;
  static constexpr std::uint16_t kSlotCount = 128;

  static RtpPortManager* Instance();

  RtpPortManager() = default;
  virtual ~RtpPortManager() = default;

  // Marks and returns the first free slot whose RTP and RTCP ports can both be bound; 0 when
  // none can (no port is ever handed to two callers).
  std::uint16_t GetAvailablePort();
  void ReleasePort(std::uint16_t port);
  void SetBasePort(std::uint16_t newBase);
  std::uint16_t GetBasePort() const;
  bool IsBusy(std::uint16_t port) const;

private:
  mutable std::mutex mutex_;
  std::vector<std::uint8_t> busy_ = std::vector<std::uint8_t>(kSlotCount, 0);
  std::uint16_t basePort_ = kDefaultBasePort;
  std::uint16_t slotCount_ = kSlotCount;
};

} // namespace VkxAudio
