#include "datagram_screen.h"

#include "log.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace resip {

namespace {
constexpr const char* kLog = "sofia";
// How often a flood's refusals are summed up in the log.
constexpr std::chrono::seconds kReportEvery{5};
// The request line and the Via headers are all a judgement needs.
constexpr std::size_t kPeekBytes = 4096;
} // namespace

std::vector<int> DatagramScreen::FindUdpSockets(int port) {
  std::vector<int> found;
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) {
    return found;
  }
  while (dirent* entry = readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || fd == dirfd(dir)) {
      continue;
    }
    int type = 0;
    socklen_t typeLength = sizeof type;
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_TYPE, &type, &typeLength) == 0 &&
        type == SOCK_DGRAM &&
        getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
        address.sin_family == AF_INET && ntohs(address.sin_port) == port) {
      found.push_back(static_cast<int>(fd));
    }
  }
  closedir(dir);
  return found;
}

void DatagramScreen::attach(int port) {
  fds_.clear();
  if (port > 0) {
    fds_ = FindUdpSockets(port);
  }
  if (port > 0 && fds_.empty()) {
    VKX_WARN(kLog, "SipStack: no UDP socket on port " << port << " to screen INVITEs on");
  }
}

int DatagramScreen::look(Clock::time_point now) {
  int refused = 0;
  if (!enabled_) {
    return refused;
  }
  for (const int fd : fds_) {
    refused += lookAt(fd, now);
  }
  return refused;
}

int DatagramScreen::lookAt(int fd, Clock::time_point now) {
  int refused = 0;
  char head[kPeekBytes];
  for (int tries = 0; refused < kMaxPerLook;) {
    sockaddr_in from{};
    socklen_t fromLength = sizeof from;
    const ssize_t n = recvfrom(fd, head, sizeof head, MSG_PEEK | MSG_DONTWAIT,
                               reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (n < 0) {
      // A send error reported by ICMP (the socket's pending error, which this read clears;
      // the stack reads the error itself from the socket's error queue) hides the datagram
      // once: look again.
      if (errno != EAGAIN && errno != EWOULDBLOCK && ++tries < 2) {
        continue;
      }
      break;
    }
    if (from.sin_family != AF_INET) {
      break;
    }
    const auto length =
        static_cast<std::size_t>(n) < sizeof head ? static_cast<std::size_t>(n) : sizeof head;
    if (admission_.judge(from.sin_addr.s_addr, ntohs(from.sin_port), std::string_view(head, length),
                         now) != InviteAdmission::Verdict::Refused) {
      break; // the stack reads it
    }
    // Taken off unread: a zero-length read ends a datagram's stay in the queue.
    if (recv(fd, head, 0, MSG_DONTWAIT) < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      break;
    }
    ++refused;
    report(from.sin_addr.s_addr, now);
  }
  return refused;
}

void DatagramScreen::report(std::uint32_t address, Clock::time_point now) {
  ++refusedUnreported_;
  if (now - lastReport_ < kReportEvery) {
    return;
  }
  char text[INET_ADDRSTRLEN] = {};
  in_addr a{};
  a.s_addr = address;
  inet_ntop(AF_INET, &a, text, sizeof text);
  VKX_WARN(kLog, "SipStack: left out " << refusedUnreported_
                                       << " INVITE(s) beyond their senders' budget, the last from "
                                       << text);
  refusedUnreported_ = 0;
  lastReport_ = now;
}

} // namespace resip
