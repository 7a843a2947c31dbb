/*
 * Hands out RTP/RTCP port pairs by testing each unmarked slot with real binds and keeping the two
 * sockets open. Two records share one mutex: busy_ marks slots relative to the current base, while
 * reserved_ holds descriptors by absolute port. Taking a socket empties only reserved_, so the
 * slot stays marked until ReleasePort. Moving the base rebuilds busy_ but leaves reserved_ alone.
 */
#include "rtp_port_manager.h"

#include "log.h"

#include <algorithm>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace VkxAudio {
namespace {

constexpr const char* kLog = "RTP";

enum class Probe { Free, SocketError, Busy };

// Binds a UDP socket to the port on every local address; on success `fd` keeps it.
Probe ProbePort(std::uint32_t port, int* fd) {
  *fd = -1;
  // With base 65500, slot 18 gives 65536, which the cast below would turn into 0; binding port 0
  // succeeds on a port the kernel picks, so the slot would look free.
  if (port > 65535) {
    return Probe::Busy;
  }
  const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) {
    return Probe::SocketError;
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_ANY);
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  if (bind(s, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    close(s);
    return Probe::Busy;
  }
  *fd = s;
  return Probe::Free;
}

} // namespace

RtpPortManager::~RtpPortManager() {
  for (const auto& [port, fd] : reserved_) {
    close(fd);
  }
}

RtpPortManager* RtpPortManager::Instance() {
  static RtpPortManager* instance = new RtpPortManager(); // lives until the process ends
  return instance;
}

std::uint16_t RtpPortManager::GetAvailablePort(std::uint16_t keepFree) {
  std::lock_guard lock(mutex_);
  const auto unmarked = std::count(busy_.begin(), busy_.begin() + slotCount_, 0);
  // Only marks are counted, not ports held by other programs: with keepFree 4, a call finding 5
  // unmarked slots may take one, a call finding 4 returns 0.
  if (unmarked <= keepFree) {
    VKX_DEBUG(kLog, "GetAvailablePort: the last " << unmarked << " slots are kept");
    return 0;
  }
  for (std::uint16_t s = 0; s < slotCount_; ++s) {
    if (busy_[s]) {
      continue;
    }
    const std::uint32_t port = basePort_ + 2u * s;
    int rtpFd = -1, rtcpFd = -1;
    Probe probe = ProbePort(port, &rtpFd);
    if (probe == Probe::Free) {
      probe = ProbePort(port + 1, &rtcpFd); // the RTCP port must be free as well
      if (probe != Probe::Free) {
        close(rtpFd);
      }
    }
    if (probe == Probe::SocketError) {
      VKX_DEBUG(kLog, "GetAvailablePort: socket error");
      // The slot stays unmarked after a failed probe, so a later call tries it again.
      continue;
    }
    if (probe == Probe::Busy) {
      VKX_DEBUG(kLog, "GetAvailablePort: port " << port << " busy");
      continue;
    }
    busy_[s] = 1;
    // Storing over an existing entry would lose its descriptor without closing it.
    DropReservation(static_cast<std::uint16_t>(port));
    reserved_[static_cast<std::uint16_t>(port)] = rtpFd;
    reserved_[static_cast<std::uint16_t>(port + 1)] = rtcpFd;
    VKX_DEBUG(kLog, "Available port: " << port);
    return static_cast<std::uint16_t>(port);
  }
  VKX_DEBUG(kLog, "GetAvailablePort: no free port from " << basePort_);
  return 0;
}

void RtpPortManager::ReleasePort(std::uint16_t port) {
  std::lock_guard lock(mutex_);
  // Done before the range check, because a port from an earlier window may still have sockets here
  // though it has no slot now.
  DropReservation(static_cast<std::uint16_t>(port & ~1u));
  if (port < basePort_ || port >= basePort_ + 2u * slotCount_) {
    return;
  }
  busy_[(port - basePort_) / 2] = 0;
}

void RtpPortManager::DropReservation(std::uint16_t rtpPort) {
  for (const std::uint16_t p : {rtpPort, static_cast<std::uint16_t>(rtpPort + 1)}) {
    if (auto it = reserved_.find(p); it != reserved_.end()) {
      close(it->second);
      reserved_.erase(it);
    }
  }
}

// Erasing the entry passes ownership on: a later ReleasePort frees the slot but does not close
// this descriptor.
int RtpPortManager::TakeReservedSocket(std::uint16_t port) {
  std::lock_guard lock(mutex_);
  auto it = reserved_.find(port);
  if (it == reserved_.end()) {
    return -1;
  }
  const int fd = it->second;
  reserved_.erase(it);
  return fd;
}

void RtpPortManager::SetBasePort(std::uint16_t newBase) {
  std::lock_guard lock(mutex_);
  if (newBase == basePort_ && slotCount_ == kSlotCount) {
    return;
  }
  std::vector<std::uint8_t> table(kSlotCount, 0);
  for (std::uint16_t s = 0; s < slotCount_; ++s) {
    const std::uint32_t port = basePort_ + 2u * s;
    // Marks follow the port, not the slot number: moving from 33000 to 33100 carries 33120 from
    // slot 60 to slot 10, while 33020 falls outside and loses its mark.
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
