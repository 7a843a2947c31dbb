#include "datagram_screen.h"

#include "log.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <sofia-sip/msg_addr.h>
#include <sofia-sip/sip.h>
#include <sofia-sip/sip_protos.h>
#include <sofia-sip/su.h>

namespace resip {

namespace {
constexpr const char* kLog = "sofia";
// How often a flood's refusals are summed up in the log.
constexpr std::chrono::seconds kReportEvery{5};
} // namespace

DatagramScreen::Active::Active(DatagramScreen* screen) : previous_(*vkx_active_datagram_screen()) {
  *vkx_active_datagram_screen() = screen;
}

DatagramScreen::Active::~Active() {
  *vkx_active_datagram_screen() = previous_;
}

DatagramScreen::Head DatagramScreen::LookBeforeRead(int fd, long* size) {
  DatagramScreen* active = *vkx_active_datagram_screen();
  return active ? active->look(fd, Clock::now(), size) : Head::Readable;
}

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
  connections_.clear();
  if (port > 0) {
    fds_ = FindUdpSockets(port);
  }
  if (port > 0 && fds_.empty()) {
    VKX_WARN(kLog, "SipStack: no UDP socket on port " << port << " to screen INVITEs on");
  }
}

DatagramScreen::Head DatagramScreen::look(int fd, Clock::time_point now, long* size) {
  if (!enabled_ || std::find(fds_.begin(), fds_.end(), fd) == fds_.end()) {
    return Head::Readable;
  }
  char* head = peek_.data();
  for (int looked = 0; looked < kMaxPerLook; ++looked) {
    sockaddr_in from{};
    socklen_t fromLength = sizeof from;
    // MSG_TRUNC: the whole datagram's length, however much of it the peek copied.
    const ssize_t n = recvfrom(fd, head, peek_.size(), MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT,
                               reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        return Head::Empty;
      }
      // A send error reported by ICMP (the socket's pending error, which this read clears;
      // the stack reads the error itself from the socket's error queue) hides the datagram
      // once; while answers to closed ports bounce, it may do so again and again.
      continue;
    }
    if (from.sin_family != AF_INET) {
      return Head::Readable;
    }
    const auto length = std::min(static_cast<std::size_t>(n), peek_.size());
    const std::string_view datagram(head, length);
    const std::uint32_t address = from.sin_addr.s_addr;
    // The bounds first: a request too large is not charged to a budget.
    const RequestAdmission::Verdict request = requests_.judge(
        address, admission_.isServer(address), datagram, static_cast<std::size_t>(n), now);
    const bool requestRefused = request == RequestAdmission::Verdict::OverBudget ||
                                request == RequestAdmission::Verdict::TooLarge;
    if (!requestRefused && admission_.judge(address, ntohs(from.sin_port), datagram, now) !=
                               InviteAdmission::Verdict::Refused) {
      if (size) {
        *size = static_cast<long>(n);
      }
      return Head::Readable;
    }
    // Taken off unread: a zero-length read ends a datagram's stay in the queue. A read that
    // fails leaves the refused head in place, for the next look.
    if (recv(fd, head, 0, MSG_DONTWAIT) < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      continue;
    }
    if (requestRefused) {
      reportRequest(address, now);
    } else {
      report(address, now);
    }
  }
  return Head::Unjudged;
}

bool DatagramScreen::admitStreamMessage(msg_s* msg, Clock::time_point now) {
  if (!enabled_) {
    return true;
  }
  const sip_t* sip = sip_object(msg);
  if (!sip || !sip->sip_request || !sip->sip_request->rq_method_name || msg_is_streaming(msg)) {
    return true;
  }
  const su_sockaddr_t* from = msg_addr(msg);
  if (!from || from->su_family != AF_INET) {
    return true;
  }
  const std::uint32_t address = from->su_sin.sin_addr.s_addr;
  // The header fields as the stack parsed them (every value of a list apart), the request line
  // not counted.
  std::size_t headers = 0;
  if (msg_header_t** chain = msg_chain_head(msg)) {
    for (const msg_header_t* h = *chain; h && headers <= RequestAdmission::kMaxHeaderLines + 1;
         h = h->sh_succ) {
      const int kind = h->sh_class ? h->sh_class->hc_hash : sip_request_hash;
      headers += kind != sip_request_hash && kind != sip_separator_hash && kind != sip_payload_hash
                     ? 1
                     : 0;
    }
  }
  const RequestAdmission::Verdict request =
      requests_.judgeParsed(address, admission_.isServer(address), sip->sip_request->rq_method_name,
                            msg_size(msg), headers, now);
  if (request == RequestAdmission::Verdict::OverBudget ||
      request == RequestAdmission::Verdict::TooLarge) {
    reportRequest(address, now);
    return false;
  }
  if (sip->sip_request->rq_method != sip_method_invite ||
      admission_.judgeStream(address, now) != InviteAdmission::Verdict::Refused) {
    return true;
  }
  report(address, now);
  return false;
}

void DatagramScreen::report(std::uint32_t address, Clock::time_point now) {
  Report(refusedInvites_, address, now, "INVITE(s) beyond their senders' budget");
}

void DatagramScreen::reportRequest(std::uint32_t address, Clock::time_point now) {
  Report(refusedRequests_, address, now,
         "request(s) beyond their senders' budget or the size bounds");
}

void DatagramScreen::Report(Refusals& refusals, std::uint32_t address, Clock::time_point now,
                            const char* what) {
  ++refusals.unreported;
  if (now - refusals.lastReport < kReportEvery) {
    return;
  }
  char text[INET_ADDRSTRLEN] = {};
  in_addr a{};
  a.s_addr = address;
  inet_ntop(AF_INET, &a, text, sizeof text);
  VKX_WARN(kLog, "SipStack: left out " << refusals.unreported << " " << what << ", the last from "
                                       << text);
  refusals.unreported = 0;
  refusals.lastReport = now;
}

} // namespace resip

// The screen of the SIP loop running on the calling thread. A test program that links the
// core's parts and also loads libwrapper.so holds two copies of the screen, and the library
// reaches the size query of only one of them: both copies keep the screen in the slot of the
// first definition (exported from the program and from libwrapper.so, never bound inside it).
extern "C" __attribute__((visibility("default"))) resip::DatagramScreen**
vkx_active_datagram_screen() {
  static thread_local resip::DatagramScreen* active = nullptr;
  return &active;
}

// The library's query of the size of the datagram at the head of a socket's queue, which its
// transport makes just before each read. Here it takes the screen's look first; with nothing
// for the stack to read it answers as the library does for a socket that would block, and the
// transport reads nothing this time.
extern "C" __attribute__((visibility("default"))) issize_t su_getmsgsize(su_socket_t s) {
  long peeked = -1;
  if (resip::DatagramScreen::LookBeforeRead(s, &peeked) != resip::DatagramScreen::Head::Readable) {
    errno = EAGAIN;
    return -1;
  }
  if (peeked >= 0) {
    // The look has just peeked at this datagram: its length is known without asking the kernel
    // again (one system call less for every datagram the stack reads).
    return static_cast<issize_t>(peeked);
  }
  int n = -1;
  if (ioctl(s, FIONREAD, &n) == -1) {
    return -1;
  }
  // A connection's transport reads all that this answers at once (see ConnectionScreen).
  if (n > resip::ConnectionScreen::kMaxStreamRead) {
    int type = 0;
    socklen_t length = sizeof type;
    if (getsockopt(s, SOL_SOCKET, SO_TYPE, &type, &length) == 0 && type == SOCK_STREAM) {
      n = resip::ConnectionScreen::kMaxStreamRead;
    }
  }
  return n;
}
