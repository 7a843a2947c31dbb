#include "rtp_port_manager.h"

#include "log.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace VkxAudio {
namespace {

constexpr const char* kLog = "RTP";

enum class Probe { Free, SocketError, Busy };

Probe ProbePort(std::uint32_t port) {
  if (port > 65535) {
    return Probe::Busy;
  }
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return Probe::SocketError;
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_ANY);
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool ok = bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0;
  close(fd);
  return ok ? Probe::Free : Probe::Busy;
}

} // namespace

RtpPortManager* RtpPortManager::Instance() {
  static RtpPortManager* instance = new RtpPortManager(); // lives until the process ends
  return instance;
}

std::uint16_t RtpPortManager::GetAvailablePort() {
  std::lock_guard lock(mutex_);
  for (std::uint16_t s = 0; s < slotCount_; ++s) {
    if (busy_[s]) {
      continue;
    }
    const std::uint32_t port = basePort_ + 2u * s;
    Probe probe = ProbePort(port);
    if (probe == Probe::Free) {
      probe = ProbePort(port + 1); // the RTCP port must be free as well
    }
    if (probe == Probe::SocketError) {
      VKX_DEBUG(kLog, "GetAvailablePort: socket error");
      continue;
    }
    if (probe == Probe::Busy) {
      VKX_DEBUG(kLog, "GetAvailablePort: port " << port << " busy");
      continue;
    }
    busy_[s] = 1;
    VKX_DEBUG(kLog, "Available port: " << port);
    return static_cast<std::uint16_t>(port);
  }
  VKX_DEBUG(kLog, "GetAvailablePort: no free port from " << basePort_);
  return 0;
}

void RtpPortManager::ReleasePort(std::uint16_t port) {
  std::lock_guard lock(mutex_);
  if (port < basePort_ || port >= basePort_ + 2u * slotCount_) {
    return;
  }
  busy_[(port - basePort_) / 2] = 0;
}

void RtpPortManager::SetBasePort(std::uint16_t newBase) {
  std::lock_guard lock(mutex_);
  if (newBase == basePort_ && slotCount_ == kSlotCount) {
    return;
  }
  std::vector<std::uint8_t> table(kSlotCount, 0);
  for (std::uint16_t s = 0; s < slotCount_; ++s) {
    const std::uint32_t port = basePort_ + 2u * s;
    if (busy_[s] && port >= newBase && port < newBase + 2u * kSlotCount) {
      table[(port - newBase) / 2] = 1;
    }
  }
  busy_.swap(table);
  basePort_ = newBase;
  slotCount_ = kSlotCount;
}

std::uint16_t RtpPortManager::GetBasePort() const {
  std::lock_guard lock(mutex_);
  return basePort_;
}

bool RtpPortManager::IsBusy(std::uint16_t port) const {
  std::lock_guard lock(mutex_);
  if (port < basePort_ || port >= basePort_ + 2u * slotCount_) {
    return false;
  }
  return busy_[(port - basePort_) / 2] != 0;
}

} // namespace VkxAudio
