/*
 * Times SIP exchanges between clients and a proxy by reading the UDP datagrams that pass over the
 * loopback interface. The reader's callback takes one datagram at a time, gives it a steady-clock
 * arrival time and passes it to Take, which parses it and updates two tables under one mutex:
 * calls by Call-ID, and transactions by Call-ID plus CSeq. Other threads query copies of these
 * records, or block on a condition variable that is notified after each message recorded. Watch
 * arms a pair of callbacks for one client port and has to come before the traffic it should
 * observe.
 */
#include "sip_wire_capture.h"

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace vkxbench {
namespace {

using Clock = std::chrono::steady_clock;

double MsOf(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// The value of header `name` (or its compact form) in a SIP message, trimmed; empty if absent.
std::string Header(const std::string& text, const char* name, const char* compact) {
  // The search starts at the first CRLF, so the request or status line is never taken for a
  // header. A last line without CRLF is still examined, then ends the loop.
  std::size_t at = text.find("\r\n");
  while (at != std::string::npos && at + 2 < text.size()) {
    const std::size_t start = at + 2;
    const std::size_t end = text.find("\r\n", start);
    const std::string line = text.substr(start, end == std::string::npos ? end : end - start);
    if (line.empty()) {
      break; // the body begins
    }
    const std::size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string key = line.substr(0, colon);
      // Allows spaces before the colon, so "Call-ID : x" still matches.
      while (!key.empty() && key.back() == ' ') {
        key.pop_back();
      }
      if (strcasecmp(key.c_str(), name) == 0 || strcasecmp(key.c_str(), compact) == 0) {
        std::size_t v = colon + 1;
        while (v < line.size() && line[v] == ' ') {
          ++v;
        }
        return line.substr(v);
      }
    }
    at = end;
  }
  return {};
}

// The kernel's receive time of a datagram (wall clock), moved onto the steady clock.
Clock::time_point SteadyFromWall(const timespec& wall) {
  timespec nowWall{};
  clock_gettime(CLOCK_REALTIME, &nowWall);
  const auto steadyNow = Clock::now();
  // The nanosecond part may be negative and the sum still holds: 10.1 s now against 9.9 s then
  // gives 1 s - 800 ms = 200 ms ago.
  const auto ago = std::chrono::seconds(nowWall.tv_sec - wall.tv_sec) +
                   std::chrono::nanoseconds(nowWall.tv_nsec - wall.tv_nsec);
  return steadyNow - std::chrono::duration_cast<Clock::duration>(ago);
}

} // namespace

// A time point of zero means that message has not been seen yet. The durations below mean
// something only once their two ends are set.
bool SipWireCall::complete() const {
  return invite.time_since_epoch().count() != 0 && ok.time_since_epoch().count() != 0 &&
         ack.time_since_epoch().count() != 0;
}

double SipWireCall::SetupMs() const {
  return MsOf(ack - invite);
}

double SipWireCall::TurnaroundMs() const {
  return MsOf(ack - ok);
}

double SipWireTransaction::Ms() const {
  return MsOf(answered - sent);
}

SipWireCapture::SipWireCapture(int proxyPort) : proxyPort_(proxyPort) {}

// The reader's callback captures this object, so reading has to stop before the mutex and tables
// go away.
SipWireCapture::~SipWireCapture() {
  Stop();
}

bool SipWireCapture::Start() {
  // SOCK_DGRAM strips the link-layer header, so each packet read begins at its IP header, as Take
  // expects.
  const int fd = socket(AF_PACKET, SOCK_DGRAM, htons(ETH_P_IP));
  if (fd < 0) {
    return false;
  }
  sockaddr_ll where{};
  where.sll_family = AF_PACKET;
  where.sll_protocol = htons(ETH_P_IP);
  where.sll_ifindex = static_cast<int>(if_nametoindex("lo"));
  const int on = 1;
  // Index 0 means the lookup failed. Binding with it would match every interface instead of
  // loopback alone.
  if (where.sll_ifindex == 0 || bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0 ||
      setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0) {
    close(fd);
    return false;
  }
  const int buffer = 4 << 20;
  // The result is not checked: capture also works with a smaller buffer.
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  // Named so that the bench's wake-up counts leave it out.
  reader_.Start(fd, "bench-wire", [this] {
    ReadDatagram();
    return true;
  });
  return true;
}

void SipWireCapture::Stop() {
  reader_.Stop();
}

void SipWireCapture::ReadDatagram() {
  // An IPv4 packet is at most 65535 bytes, so none is cut short.
  unsigned char packet[65536];
  alignas(cmsghdr) char control[256];
  sockaddr_ll from{};
  iovec io{packet, sizeof packet};
  msghdr m{};
  m.msg_name = &from;
  m.msg_namelen = sizeof from;
  m.msg_iov = &io;
  m.msg_iovlen = 1;
  m.msg_control = control;
  m.msg_controllen = sizeof control;
  const ssize_t got = recvmsg(reader_.fd(), &m, 0);
  if (got <= 0) {
    return;
  }
  // Loopback shows each datagram twice, leaving and arriving: the arriving copy counts.
  if (from.sll_pkttype == PACKET_OUTGOING) {
    return;
  }
  // Fallback for a datagram without a kernel timestamp. The kernel's time is preferred because it
  // leaves out the delay before this thread ran.
  Clock::time_point at = Clock::now();
  for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
      timespec wall{};
      std::memcpy(&wall, CMSG_DATA(c), sizeof wall);
      at = SteadyFromWall(wall);
    }
  }
  Take(packet, static_cast<std::size_t>(got), at);
}

void SipWireCapture::Take(const unsigned char* ip, std::size_t size, Clock::time_point at) {
  if (size < 20 || (ip[0] >> 4) != 4 || ip[9] != IPPROTO_UDP) {
    return;
  }
  // The low four bits give the header length in 32-bit words: 0x45 means 5 * 4 = 20 bytes, more
  // when there are IP options. The check below guarantees a whole UDP header, so the payload size
  // cannot underflow.
  const std::size_t ipLength = static_cast<std::size_t>(ip[0] & 0x0F) * 4;
  if (size < ipLength + 8) {
    return;
  }
  const unsigned char* udp = ip + ipLength;
  // Ports are big-endian: bytes 0x13 0xC4 give 5060.
  const int src = (udp[0] << 8) | udp[1];
  const int dst = (udp[2] << 8) | udp[3];
  if (src != proxyPort_ && dst != proxyPort_) {
    return;
  }
  const std::string text(reinterpret_cast<const char*>(udp + 8), size - ipLength - 8);
  const bool response = text.rfind("SIP/2.0 ", 0) == 0;
  const bool fromCaller = dst == proxyPort_ && !response;
  const bool toCaller = src == proxyPort_ && response;
  if (!fromCaller && !toCaller) {
    return; // the proxy's own legs towards the answerer
  }
  const std::string callId = Header(text, "Call-ID", "i");
  // CSeq has no compact form, so the same name is passed twice. Its value looks like "1 INVITE",
  // and the method is what follows the space.
  const std::string cseq = Header(text, "CSeq", "CSeq");
  const std::size_t space = cseq.find(' ');
  if (callId.empty() || space == std::string::npos) {
    return;
  }
  const std::string method = cseq.substr(space + 1);
  const int clientPort = fromCaller ? src : dst;
  // The callback is moved out under the lock but run after its release, so it may call back into
  // this class without deadlock.
  std::function<void()> milestone;
  {
    std::lock_guard lock(mutex_);
    TakeTransaction(text, callId, cseq, method, clientPort, fromCaller, at, &milestone);
    // An ACK carries its own method in CSeq, hence the second test. A 200 to a BYE is kept out and
    // cannot pass for the call's answer.
    if (method == "INVITE" || (fromCaller && text.rfind("ACK ", 0) == 0)) {
      TakeCall(text, callId, clientPort, fromCaller, at);
    }
  }
  if (milestone) {
    milestone();
  }
  {
    // Set only after the callback has returned, so whoever wakes from WaitWatched finds its work
    // finished.
    std::lock_guard lock(mutex_);
    watched_.done = watched_.done || (watched_.oks > 0 && watched_.seenOks >= watched_.oks);
  }
  changed_.notify_all();
}

void SipWireCapture::TakeTransaction(const std::string& text, const std::string& callId,
                                     const std::string& cseq, const std::string& method,
                                     int clientPort, bool fromClient, Clock::time_point at,
                                     std::function<void()>* milestone) {
  if (method == "ACK") {
    return; // not a transaction of its own
  }
  const std::string key = callId + " " + cseq;
  const bool watched = watched_.port == clientPort && !watched_.done;
  if (fromClient) {
    // A retransmission has the same key: it raises the send count but leaves the first send time,
    // so the measured time includes the retries.
    auto [it, fresh] = transactions_.try_emplace(key);
    ++it->second.sends;
    if (fresh) {
      it->second.method = method;
      it->second.callId = callId;
      it->second.requestBytes = static_cast<int>(text.size());
      it->second.clientPort = clientPort;
      it->second.sent = at;
      transactionOrder_.push_back(key);
      if (watched && !watched_.started) {
        watched_.started = true;
        *milestone = std::move(watched_.atFirst);
      }
    }
    return;
  }
  // The status code follows the eight characters of "SIP/2.0 ".
  const int status = std::atoi(text.c_str() + 8);
  const auto it = transactions_.find(key);
  // Provisional answers are skipped and only the first final one counts, so a repeated 200 cannot
  // be counted twice.
  if (status < 200 || it == transactions_.end() || it->second.status != 0) {
    return;
  }
  it->second.status = status;
  it->second.answered = at;
  // Only 2xx answers advance the count. With oks at 2, the first 200 makes it 1, a 486 leaves it,
  // and the next 200 makes it 2 and releases the callback.
  if (watched && status < 300 && ++watched_.seenOks == watched_.oks) {
    *milestone = std::move(watched_.atLast);
  }
}

void SipWireCapture::TakeCall(const std::string& text, const std::string& callId, int callerPort,
                              bool fromCaller, Clock::time_point at) {
  if (fromCaller && text.rfind("INVITE ", 0) == 0) {
    // A later INVITE with the same Call-ID, such as one resent with credentials, keeps the
    // original start time.
    auto [it, fresh] = calls_.try_emplace(callId);
    if (fresh) {
      it->second.callId = callId;
      it->second.callerPort = callerPort;
      it->second.invite = at;
      order_.push_back(callId);
    }
    return;
  }
  const auto it = calls_.find(callId);
  if (it == calls_.end()) {
    return;
  }
  SipWireCall& call = it->second;
  // Only the first 2xx is kept, and an ACK counts only after it. The ACK for a 401 or 407
  // therefore does not end the setup.
  if (!fromCaller && text[8] == '2' && call.ok.time_since_epoch().count() == 0) {
    call.ok = at;
  } else if (fromCaller && text.rfind("ACK ", 0) == 0 && call.ok.time_since_epoch().count() != 0 &&
             call.ack.time_since_epoch().count() == 0) {
    call.ack = at;
  }
}

// Returns copies in the order the first INVITEs were seen, including calls that are not complete
// yet.
std::vector<SipWireCall> SipWireCapture::Calls(int callerPort) const {
  std::lock_guard lock(mutex_);
  std::vector<SipWireCall> out;
  for (const std::string& id : order_) {
    const SipWireCall& call = calls_.at(id);
    if (call.callerPort == callerPort) {
      out.push_back(call);
    }
  }
  return out;
}

bool SipWireCapture::WaitCount(int callerPort, std::size_t count, int timeoutMs) const {
  std::unique_lock lock(mutex_);
  // The predicate recounts the completed calls at each wake-up; false means the timeout passed
  // first.
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
    std::size_t n = 0;
    for (const auto& [id, call] : calls_) {
      n += call.callerPort == callerPort && call.complete() ? 1 : 0;
    }
    return n >= count;
  });
}

std::vector<SipWireTransaction> SipWireCapture::Transactions(int clientPort,
                                                             const std::string& method) const {
  std::lock_guard lock(mutex_);
  std::vector<SipWireTransaction> out;
  // Keys are added and cleared together with their map entries, so the lookup always succeeds.
  for (const std::string& key : transactionOrder_) {
    const SipWireTransaction& t = transactions_.at(key);
    if (t.clientPort == clientPort && t.method == method) {
      out.push_back(t);
    }
  }
  return out;
}

void SipWireCapture::Watch(int clientPort, int oks, std::function<void()> atFirst,
                           std::function<void()> atLast) {
  std::lock_guard lock(mutex_);
  // Transactions start afresh, while the recorded calls stay. An answer to a request sent before
  // this point finds no entry and is ignored.
  transactions_.clear();
  transactionOrder_.clear();
  // Replacing the whole state also resets the done flag, so WaitWatched cannot return on the
  // strength of an earlier watch.
  watched_ = Watched{clientPort, oks, 0, false, false, std::move(atFirst), std::move(atLast)};
}

bool SipWireCapture::WaitWatched(int timeoutMs) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                           [this] { return watched_.done; });
}

} // namespace vkxbench
