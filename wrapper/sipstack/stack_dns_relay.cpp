#include "stack_dns_relay.h"

#include "log.h"

#include <ares.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <vector>

namespace resip {

namespace {
constexpr const char* kLog = "dns";
constexpr std::size_t kHeader = 12;
constexpr std::size_t kMaxDatagram = 4096;

// One query of the stack's resolver on its way through c-ares.
struct Pending {
  int socket;
  sockaddr_in from;
  unsigned char id[2];
  std::vector<unsigned char> query;
};

// A "server failure" answer to `query`: its header and question, flagged as a response.
std::vector<unsigned char> ServerFailure(const std::vector<unsigned char>& query) {
  std::vector<unsigned char> answer(query.begin(), query.end());
  answer[2] = static_cast<unsigned char>(0x80 | (answer[2] & 0x79)); // QR, opcode, RD kept
  answer[3] = 0x82;                                                  // RA, SERVFAIL
  for (std::size_t i = 6; i < kHeader; ++i) {
    answer[i] = 0; // no answer, authority or additional records
  }
  // Keep the question only: drop any additional record (EDNS) the query carried.
  std::size_t at = kHeader;
  while (at < answer.size() && answer[at] != 0) {
    if ((answer[at] & 0xC0) != 0) {
      at += 1;
      break;
    }
    at += answer[at] + 1u;
  }
  at = std::min(answer.size(), at + 1 + 4);
  answer.resize(at);
  return answer;
}

void Reply(int status, int, unsigned char* abuf, int alen, Pending* pending) {
  std::vector<unsigned char> answer;
  if (status == ARES_SUCCESS && abuf && alen >= static_cast<int>(kHeader)) {
    answer.assign(abuf, abuf + alen);
  } else if (status != ARES_EDESTRUCTION && pending->query.size() >= kHeader) {
    answer = ServerFailure(pending->query);
  }
  if (!answer.empty()) {
    answer[0] = pending->id[0];
    answer[1] = pending->id[1];
    sendto(pending->socket, answer.data(), answer.size(), 0,
           reinterpret_cast<const sockaddr*>(&pending->from), sizeof pending->from);
  }
  delete pending;
}

// The owner (user id) of the UDP socket that sends from `from`, as the kernel's socket tables
// name it: a socket bound to that address and port, to every address, or (IPv6) to the mapped
// address or every address. -1 when no such socket is found (it may have closed meanwhile).
long OwnerOfUdpSender(const sockaddr_in& from) {
  char v4[9];
  std::snprintf(v4, sizeof v4, "%08X", static_cast<unsigned>(from.sin_addr.s_addr));
  const std::string own4 = v4;
  const unsigned port = ntohs(from.sin_port);
  for (const bool six : {false, true}) {
    std::ifstream in(six ? "/proc/net/udp6" : "/proc/net/udp");
    std::string line;
    std::getline(in, line); // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits;
      long uid = -1;
      if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid)) {
        continue;
      }
      const auto colon = local.rfind(':');
      if (colon == std::string::npos ||
          std::strtoul(local.c_str() + colon + 1, nullptr, 16) != port) {
        continue;
      }
      const std::string address = local.substr(0, colon);
      const bool matches =
          six ? address == std::string(32, '0') || address == "0000000000000000FFFF0000" + own4
              : address == own4 || address == std::string(8, '0');
      if (matches) {
        return uid;
      }
    }
  }
  return -1;
}

// Tells whether a query comes from a socket of this system user. The relay's port is open to
// every user of the machine: another user must not make the phone look names up for them, nor
// hold lookups (and memory) in it. Each port's verdict is kept for a while, so that the stack's
// resolver, which keeps its sockets, costs one look at the kernel's tables now and then, and a
// flood from another user's socket costs one look, not one per datagram (the relay then keeps
// up with it and the stack's own queries are not lost behind it).
class OwnSenders {
public:
  bool Own(const sockaddr_in& from) {
    const auto now = std::chrono::steady_clock::now();
    if (const auto known = verdicts_.find(from.sin_port);
        known != verdicts_.end() && now < known->second.until) {
      return known->second.own;
    }
    const bool own = OwnerOfUdpSender(from) == static_cast<long>(geteuid());
    if (!own && !refusedLogged_) {
      refusedLogged_ = true;
      VKX_WARN(kLog, "StackDnsRelay: a query from a socket of another user (port "
                         << ntohs(from.sin_port) << ") was not answered; later ones neither");
    }
    if (verdicts_.size() >= kMaxKept) {
      verdicts_.clear(); // ports of a flood from many sockets: looked at again when they come
    }
    verdicts_[from.sin_port] = {own, now + (own ? kOwnKept : kOtherKept)};
    return own;
  }

private:
  struct Verdict {
    bool own;
    std::chrono::steady_clock::time_point until;
  };
  // Another user's port is refused for a shorter while: the port may be the stack's next.
  static constexpr auto kOwnKept = std::chrono::seconds(10);
  static constexpr auto kOtherKept = std::chrono::seconds(2);
  static constexpr std::size_t kMaxKept = 4096;
  std::map<in_port_t, Verdict> verdicts_;
  bool refusedLogged_ = false;
};

// The system's search domains, kept for the stack's resolver.
std::string SearchLines() {
  std::ifstream in("/etc/resolv.conf");
  std::string line;
  std::string out;
  while (std::getline(in, line)) {
    if (line.rfind("search", 0) == 0 || line.rfind("domain", 0) == 0) {
      out += line + "\n";
    }
  }
  return out;
}

} // namespace

StackDnsRelay::StackDnsRelay() {
  static std::once_flag once;
  std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
  socket_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (socket_ < 0 || bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    VKX_WARN(kLog, "StackDnsRelay: no local socket; the stack resolves names itself");
    if (socket_ >= 0) {
      close(socket_);
      socket_ = -1;
    }
    return;
  }
  char pattern[] = "/tmp/vkx-dns-XXXXXX";
  if (!mkdtemp(pattern)) {
    close(socket_);
    socket_ = -1;
    return;
  }
  folder_ = pattern;
  resolverFile_ = folder_ + "/resolv.conf";
  std::ofstream(resolverFile_) << "nameserver 127.0.0.1\nport " << ntohs(address.sin_port) << "\n"
                               << SearchLines() << "options timeout:2 attempts:2\n";
  running_ = true;
  thread_ = std::thread([this] { run(); });
}

StackDnsRelay::~StackDnsRelay() {
  running_ = false;
  if (thread_.joinable() && socket_ >= 0) {
    // A datagram too short to be a query wakes the relay at once; it then sees it must end.
    sockaddr_in self{};
    socklen_t length = sizeof self;
    if (getsockname(socket_, reinterpret_cast<sockaddr*>(&self), &length) == 0) {
      const char wake = 0;
      sendto(socket_, &wake, 1, 0, reinterpret_cast<const sockaddr*>(&self), sizeof self);
    }
  }
  if (thread_.joinable()) {
    thread_.join();
  }
  if (socket_ >= 0) {
    close(socket_);
  }
  if (!folder_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
}

void StackDnsRelay::run() {
  pthread_setname_np(pthread_self(), "vkx-dns-relay");
  // The channel (the system's resolver configuration and c-ares' query tables, some 75 kB) is
  // made with the first query: most programs never send one.
  ares_channel channel = nullptr;
  const auto makeChannel = [&channel] {
    ares_options options{};
    // Bounded: a server that cannot be reached fails a lookup within a few seconds.
    options.timeout = 1500;
    options.tries = 2;
    if (ares_init_options(&channel, &options, ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES) !=
        ARES_SUCCESS) {
      channel = nullptr;
      VKX_WARN(kLog, "StackDnsRelay: resolver initialisation failed; the lookup fails");
    }
  };
  std::vector<unsigned char> buffer(kMaxDatagram);
  OwnSenders senders;
  while (running_) {
    fd_set readers;
    fd_set writers;
    FD_ZERO(&readers);
    FD_ZERO(&writers);
    int nfds = channel ? ares_fds(channel, &readers, &writers) : 0;
    FD_SET(socket_, &readers);
    nfds = std::max(nfds, socket_ + 1);
    // Asleep until a query comes in or a pending lookup's time-out is due: with nothing
    // pending there is nothing to look at (the destructor wakes the relay with a datagram).
    timeval wait{};
    timeval* timeout = channel ? ares_timeout(channel, nullptr, &wait) : nullptr;
    const int ready = select(nfds, &readers, &writers, nullptr, timeout);
    if (ready < 0) {
      continue;
    }
    if (FD_ISSET(socket_, &readers)) {
      sockaddr_in from{};
      socklen_t fromLength = sizeof from;
      const ssize_t n = recvfrom(socket_, buffer.data(), buffer.size(), 0,
                                 reinterpret_cast<sockaddr*>(&from), &fromLength);
      // Only the stack's resolver in this process talks to the relay.
      if (n >= static_cast<ssize_t>(kHeader) && from.sin_addr.s_addr == htonl(INADDR_LOOPBACK) &&
          senders.Own(from)) {
        auto* pending = new Pending{socket_,
                                    from,
                                    {buffer[0], buffer[1]},
                                    std::vector<unsigned char>(buffer.begin(), buffer.begin() + n)};
        if (!channel) {
          makeChannel();
        }
        if (channel) {
          ares_send(
              channel, pending->query.data(), static_cast<int>(pending->query.size()),
              [](void* arg, int status, int timeouts, unsigned char* abuf, int alen) {
                Reply(status, timeouts, abuf, alen, static_cast<Pending*>(arg));
              },
              pending);
        } else {
          Reply(ARES_ESERVFAIL, 0, nullptr, 0, pending);
        }
      }
    }
    if (channel) {
      ares_process(channel, &readers, &writers);
    }
  }
  if (channel) {
    ares_destroy(channel); // the pending queries end with ARES_EDESTRUCTION
  }
}

} // namespace resip
