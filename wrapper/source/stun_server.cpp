/*
 * Finds out what kind of NAT lies before a STUN server, then keeps the mappings of local UDP ports
 * fresh. Nothing runs by itself: a caller starts discovery and polls with the current tick, and
 * NextPollMs tells how long it may wait. Discovery goes through numbered steps on one socket,
 * where an answer or a timeout picks the next test or the final type. state is 0 when off, 2
 * during discovery, 3 when settled and 4 while a refresh awaits its answer. Methods holding mutex_
 * call others that lock it again, so it must allow re-entry by the same thread.
 */
#include "stun_server.h"

#include "core_clock.h"
#include "core_events.h"
#include "log.h"
#include "rtp_port_manager.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr const char* kLog = "stun";
// A longer datagram is cut to this size by recvfrom; Parse then rejects it, because its length
// field no longer matches.
constexpr std::size_t kMaxDatagram = 2048;

int OpenUdpSocket(std::uint16_t localPort) {
  // A media port the port manager handed out is still bound by it: that socket is ours.
  if (int kept =
          localPort != 0 ? VkxAudio::RtpPortManager::Instance()->TakeReservedSocket(localPort) : -1;
      kept >= 0) {
    // The kept socket must be non-blocking too: the receive loops read until nothing is left and
    // would otherwise hang with mutex_ held.
    const int flags = fcntl(kept, F_GETFL);
    if (flags < 0 || fcntl(kept, F_SETFL, flags | O_NONBLOCK) != 0) {
      close(kept);
      return -1;
    }
    return kept;
  }
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    return -1;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Port 0 lets the system choose a free port; discovery does this and reads the number back with
  // getsockname.
  addr.sin_port = htons(localPort);
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Address and port are in host order. True only when the system took the whole datagram.
bool SendTo(int fd, const std::vector<std::uint8_t>& data, std::uint32_t address,
            std::uint16_t port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(address);
  const ssize_t n =
      sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  return n == static_cast<ssize_t>(data.size());
}

std::string FromText(const sockaddr_in& from) {
  return StunAddress{ntohl(from.sin_addr.s_addr), ntohs(from.sin_port)}.ToString();
}

bool From(const sockaddr_in& from, std::uint32_t address, std::uint16_t port) {
  return from.sin_family == AF_INET && ntohl(from.sin_addr.s_addr) == address &&
         ntohs(from.sin_port) == port;
}

bool Due(int now, int since, int delay) {
  return vkx::TickDiff(now, since) >= delay;
}

} // namespace

// An entry owns its socket, prepared message and events, so erasing it from ports_ releases all
// three.
StunPort::~StunPort() {
  if (socket >= 0) {
    close(socket);
  }
  FreeMessage(preparedMessage);
  for (vkx::IEvent* event : preparedEvents) {
    delete event;
  }
}

StunServer::StunServer(int serverId, int sipUdpPort) : id(serverId), sipPort(sipUdpPort) {}

StunServer::~StunServer() {
  // RemoveStunPort takes the number by value, so it stays valid while the entry it came from is
  // erased.
  while (!ports_.empty()) {
    RemoveStunPort(ports_.begin()->first, true);
  }
  CloseDiscoverySocket();
}

bool StunServer::OpenDiscoverySocket() {
  if (discoverySocket_ < 0) {
    discoverySocket_ = OpenUdpSocket(0);
  }
  return discoverySocket_ >= 0;
}

void StunServer::CloseDiscoverySocket() {
  if (discoverySocket_ >= 0) {
    close(discoverySocket_);
    discoverySocket_ = -1;
  }
}

// Begins discovery, or returns 0 at once when it has already settled (state 3). The request goes
// out while state is still 0, because that makes SendDiscoveryRequest take over the server's
// address. State 2 is set only after that succeeds, so a failure leaves the server off and the
// start can be tried again.
int StunServer::StartUsingStun(int now) {
  std::lock_guard lock(mutex_);
  discoveryDone = false;
  if (state == 3) {
    return 0;
  }
  if (host.empty() || serverPort == 0) {
    return -2;
  }
  VKX_INFO(kLog, "StunServer::StartUsingStun: " << host << ":" << serverPort);
  step = 0;
  state = 0;
  const int sent = SendDiscoveryRequest();
  if (sent != 0) {
    return sent;
  }
  state = 2;
  step = 1;
  lastTime = now;
  retransmitIndex = 0;
  return 0;
}

// Returns -2 when STUN is already off. Dropping the ports also frees the messages and events
// prepared for them.
int StunServer::StopUsingStun() {
  std::lock_guard lock(mutex_);
  if (state == 0) {
    return -2;
  }
  VKX_INFO(kLog, "StunServer::StopUsingStun: " << host << ":" << serverPort << " disabled");
  state = 0;
  step = 0;
  while (!ports_.empty()) {
    RemoveStunPort(ports_.begin()->first, true);
  }
  CloseDiscoverySocket();
  return 0;
}

// Sends the request that belongs to the current step. The target is copied only in state 0, so a
// changed server address does not redirect a discovery or refresh under way. A retransmission
// keeps the transaction id, so an answer to an earlier copy still counts.
int StunServer::SendDiscoveryRequest(bool retransmit) {
  if (state == 0) {
    requestAddress = serverAddress;
    requestPort = serverPort;
  }
  std::uint32_t address = requestAddress;
  std::uint16_t port = requestPort;
  bool changeIp = false;
  bool changePort = false;
  // A server answers a request that asks it to change its address or port from the address
  // or port it named in CHANGED-ADDRESS; any other request from where it went.
  StunAddress replyFrom{requestAddress, requestPort};
  switch (step) {
  // Steps 2 and 3 send the same test; they differ in what an answer or a timeout means, which
  // PollStun decides.
  case 2:
  case 3:
    changeIp = changePort = true;
    replyFrom = {changedAddress, changedPort};
    break;
  case 4:
    address = changedAddress;
    port = changedPort;
    replyFrom = {changedAddress, changedPort};
    break;
  case 5:
    changePort = true;
    replyFrom = {requestAddress, changedPort};
    break;
  default:
    break;
  }
  if (address == 0 || port == 0) {
    VKX_DEBUG(kLog, "Not sending STUN request to zero address or port");
    return -1;
  }
  if (!OpenDiscoverySocket()) {
    VKX_WARN(kLog, "StunServer: no socket for discovery, errno " << errno);
    return -1;
  }
  if (!retransmit) {
    discoveryId_ = StunMessage::NewTransactionId();
  }
  discoveryReplyFrom_ = replyFrom;
  // A failed send still returns 0: the step goes on as if the datagram were lost, and the
  // retransmissions try again.
  if (!SendTo(discoverySocket_,
              StunMessage::BuildBindingRequest(discoveryId_, changeIp, changePort), address,
              port)) {
    const StunAddress to{address, port};
    VKX_DEBUG(kLog, "StunServer: sending to " << to.ToString() << " failed, errno " << errno);
  }
  return 0;
}

// Takes the first datagram that answers the current request and drops those before it. Each
// attempt overwrites `reply`, so its content counts only when the result is true.
bool StunServer::ReceiveDiscoveryReply(StunMessage& reply) {
  if (discoverySocket_ < 0) {
    return false;
  }
  std::uint8_t buffer[kMaxDatagram];
  // At most 64 datagrams are read in one poll, so a stream of unrelated ones cannot keep the
  // caller here with mutex_ held.
  for (int guard = 0; guard < 64; ++guard) {
    sockaddr_in from{};
    socklen_t fromLen = sizeof from;
    const ssize_t n = recvfrom(discoverySocket_, buffer, sizeof buffer, 0,
                               reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n < 0) {
      return false;
    }
    if (!StunMessage::Parse(buffer, static_cast<std::size_t>(n), reply)) {
      VKX_DEBUG(kLog, "PollStun: ignoring a malformed STUN datagram from " << FromText(from));
      continue;
    }
    if (reply.transactionId != discoveryId_) {
      VKX_DEBUG(kLog, "PollStun: ignoring a STUN message from " << FromText(from)
                                                                << " for another transaction");
      continue;
    }
    if (!From(from, discoveryReplyFrom_.address, discoveryReplyFrom_.port)) {
      VKX_DEBUG(kLog, "PollStun: ignoring an answer from " << FromText(from) << ", not from "
                                                           << discoveryReplyFrom_.ToString());
      continue;
    }
    // An error answer does not end the step: it is logged and skipped, and the retransmissions go
    // on until the timeout.
    if (reply.type == StunMessage::kBindingErrorResponse) {
      VKX_INFO(kLog, "STUN error: class= " << reply.errorClass << ", number= " << reply.errorNumber
                                           << ", reason= " << reply.errorReason);
      continue;
    }
    if (reply.type != StunMessage::kBindingResponse || !reply.hasMappedAddress) {
      VKX_DEBUG(kLog, "PollStun: ignoring a STUN message without a mapped address from "
                          << FromText(from));
      continue;
    }
    return true;
  }
  return false;
}

void StunServer::Finish(int type, int now) {
  networkType = type;
  discoveryDone = true;
  lastTime = now;
  state = 3;
}

// Moves discovery or refresh on by one look. Returns 1 only from the call that completes a
// discovery, otherwise 0. Replies are read before the timers are checked, so an answer already
// waiting in the socket beats a timeout due in the same poll.
int StunServer::PollStun(int now) {
  std::lock_guard lock(mutex_);
  if (state == 3) {
    if (Due(now, lastTime, refreshPeriod)) {
      step = 6; // a refresh is test I to the server
      SendDiscoveryRequest();
      state = 4;
      lastTime = now;
      retransmitIndex = 0;
    }
    return 0;
  }
  if (state != 2 && state != 4) {
    return 0;
  }
  StunMessage reply;
  if (ReceiveDiscoveryReply(reply)) {
    VKX_DEBUG(kLog, "PollStun: received reply, mapped address: "
                        << reply.mappedAddress.ToString()
                        << ", changed address: " << reply.changedAddress.ToString());
    changedTuple = reply.changedAddress;
    int result = 0;
    // In state 4 the reply only renews the mapping; the network type stays as discovery found it.
    if (state == 2) {
      int type = -1;
      int next = 0;
      switch (step) {
      case 1: {
        changedAddress = reply.changedAddress.address;
        changedPort = reply.changedAddress.port;
        sockaddr_in local{};
        socklen_t len = sizeof local;
        getsockname(discoverySocket_, reinterpret_cast<sockaddr*>(&local), &len);
        // The socket is bound to no particular address, so getsockname supplies only the port, and
        // the local address used toward the server is looked up separately.
        const StunAddress self{
            ntohl(GetLocalAddressFor(htonl(requestAddress), requestPort, ntohs(local.sin_port))),
            ntohs(local.sin_port)};
        // Equal addresses mean no NAT on the way, which leaves step 2 to tell open internet from a
        // firewall. Otherwise the mapping is saved for step 4 to compare.
        if (reply.mappedAddress == self) {
          next = 2;
        } else {
          mappedTuple = reply.mappedAddress;
          next = 3;
        }
        break;
      }
      case 2:
        type = kOpenInternet;
        break;
      case 3:
        type = kFullCone;
        break;
      case 4:
        // The same mapping seen from a second address means the NAT does not map by destination,
        // and step 5 finds out how it filters.
        if (reply.mappedAddress == mappedTuple) {
          next = 5;
        } else {
          type = kSymmetricNat;
        }
        break;
      case 5:
        type = kRestrictedCone;
        break;
      default:
        type = kUnknown;
        break;
      }
      // A type still negative means another test is needed. Behind a NAT, step 1 gives next = 3,
      // so step 3 is sent here with its schedule starting from 0.
      if (type < 0) {
        step = next;
        SendDiscoveryRequest();
        lastTime = now;
        retransmitIndex = 0;
        VKX_DEBUG(kLog, "PollStun: discovery state changed to code " << step);
        return 0;
      }
      networkType = type;
      discoveryDone = true;
      step = 6;
      result = 1;
      VKX_INFO(kLog, "PollStun: discovery done, code " << type << ", address "
                                                       << reply.mappedAddress.ToString());
    }
    mappedTuple = reply.mappedAddress;
    mappedRecord.SetAddressNumeric(mappedTuple.address);
    mappedRecord.SetPort(mappedTuple.port);
    lastTime = now;
    state = 3;
    return result;
  }

  int result = 0;
  // Retransmitting does not move lastTime, so kSchedule holds delays from the first send, not from
  // the previous copy. Index 8 sends the last copy; with the index at 9, a poll without a reply
  // falls through to the timeout.
  if (retransmitIndex <= 8) {
    if (Due(now, lastTime, kSchedule[retransmitIndex])) {
      SendDiscoveryRequest(true);
      ++retransmitIndex;
    }
    return 0;
  }
  if (state == 2) {
    VKX_DEBUG(kLog, "PollStun: request timed out");
    int type = kUnknown;
    switch (step) {
    case 1:
      type = kUdpBlocked;
      break;
    case 2:
      type = kSymmetricFirewall;
      break;
    // Silence here is taken to mean that the NAT is not a full cone. Step 4 sends to the changed
    // address, so without one the type stays unknown.
    case 3:
      if (changedAddress != 0 && changedPort != 0) {
        step = 4;
        SendDiscoveryRequest();
        lastTime = now;
        retransmitIndex = 0;
        return 0;
      }
      VKX_INFO(kLog, "PollStun: server address 2 (changed address) is invalid, can't do "
                     "PROBE #2");
      break;
    case 5:
      type = kPortRestrictedCone;
      break;
    default:
      break;
    }
    VKX_INFO(kLog, "PollStun: discovery done: code " << type);
    step = 0;
    // Finish sets lastTime to now, so with a positive refresh period the check below does not fire
    // in this same poll.
    Finish(type, now);
    result = 1;
  }
  // Reached in state 4 when a refresh got no answer: state stays 4 and the request goes out again
  // once the refresh period has passed since lastTime.
  if (Due(now, lastTime, refreshPeriod)) {
    VKX_DEBUG(kLog, "PollStun: restarting discovery");
    SendDiscoveryRequest();
    lastTime = now;
    retransmitIndex = 0;
  }
  return result;
}

namespace {

// Milliseconds from `now` until `delay` has passed since `since` (as Due counts).
int Left(int now, int since, int delay) {
  return std::max(0, delay - vkx::TickDiff(now, since));
}

// A negative value means nothing is waiting yet, so the first delay is taken whatever it is: -1
// offered 500 and then 20 ends at 20.
void Earlier(int* soonest, int ms) {
  if (*soonest < 0 || ms < *soonest) {
    *soonest = ms;
  }
}

} // namespace

// Tells in how many milliseconds the next poll is worthwhile, or -1 when state is 0 and no port is
// kept. While an answer is awaited the wait is mostly lookMs, because replies are noticed only by
// polling.
int StunServer::NextPollMs(int now, int lookMs) const {
  std::lock_guard lock(mutex_);
  int soonest = -1;
  if (state == 3) {
    Earlier(&soonest, Left(now, lastTime, refreshPeriod));
  } else if (state == 2 || state == 4) {
    if (retransmitIndex <= 8 || state == 2) {
      Earlier(&soonest, lookMs);
    } else {
      // A refresh nobody answered: it is sent again after the refresh period; a late answer
      // is still taken when it comes, within a second.
      Earlier(&soonest, std::min(Left(now, lastTime, refreshPeriod), 1000));
    }
  } else if (state == 1) {
    Earlier(&soonest, lookMs);
  }
  for (const auto& [localPort, port] : ports_) {
    if (port.resolved) {
      Earlier(&soonest, Left(now, port.lastTime, refreshPeriod));
    } else {
      Earlier(&soonest, lookMs);
    }
  }
  return soonest;
}

// Takes ownership of the message and events whatever it returns. They are freed here when
// discovery is not done; otherwise they belong to the entry, which stays in ports_ even when the
// bind or the send fails. The caller must not free them after a negative result.
int StunServer::AddStunPort(std::uint16_t localPort, int owner, int cookie, int now, int mode,
                            int callId, sMessageData_tag* preparedMessage,
                            std::list<vkx::IEvent*> preparedEvents) {
  std::lock_guard lock(mutex_);
  if (!Discovered()) {
    FreeMessage(preparedMessage);
    for (vkx::IEvent* event : preparedEvents) {
      delete event;
    }
    return -2;
  }
  // An older entry for this port must go first: its destructor closes the socket, which would
  // otherwise still hold the port when the new one is bound.
  RemoveStunPort(localPort, false);
  auto [it, inserted] = ports_.try_emplace(localPort);
  StunPort& port = it->second;
  port.localPort = localPort;
  port.owner = owner;
  port.cookie = cookie;
  port.lastTime = now;
  port.mode = mode;
  port.callId = callId;
  port.preparedMessage = preparedMessage;
  port.preparedEvents = std::move(preparedEvents);
  port.socket = OpenUdpSocket(localPort);
  if (port.socket < 0) {
    VKX_WARN(kLog, "AddStunPort: cannot bind port " << localPort << ", errno " << errno);
    return -1;
  }
  VKX_DEBUG(kLog, "AddStunPort: added port " << localPort << " for server " << Where());
  return SendPortRequest(port);
}

// Asks from the port's own socket, since the mapping to learn is that of this port, and asks the
// address that discovery used. Returns 0 when sent or already resolved, otherwise -2.
int StunServer::SendPortRequest(StunPort& port, bool retransmit) {
  if (!Discovered()) {
    return -2;
  }
  if (port.resolved) {
    return 0;
  }
  if (!retransmit) {
    port.transactionId = StunMessage::NewTransactionId();
  }
  if (port.socket < 0 || requestAddress == 0 || requestPort == 0 ||
      !SendTo(port.socket, StunMessage::BuildBindingRequest(port.transactionId, false, false),
              requestAddress, requestPort)) {
    return -2;
  }
  return 0;
}

// Returns 1 while there is nothing new, 0 when the mapping has just arrived or a refresh was sent,
// -2 when resolving or sending failed and -1 on a read error. After 0, port.resolved tells the
// first two apart.
int StunServer::PollStunPort(StunPort& port, int now) {
  std::lock_guard lock(mutex_);
  if (port.resolved) {
    if (!Due(now, port.lastTime, refreshPeriod)) {
      return 1;
    }
    port.lastTime = now;
    port.retransmitIndex = 0;
    // The old mapped address and port stay in the entry during a refresh, but searches for
    // resolved ports pass over it meanwhile.
    port.resolved = false;
    return SendPortRequest(port);
  }
  std::uint8_t buffer[kMaxDatagram];
  for (int guard = 0; guard < 64 && port.socket >= 0; ++guard) {
    sockaddr_in from{};
    socklen_t fromLen = sizeof from;
    const ssize_t n = recvfrom(port.socket, buffer, sizeof buffer, 0,
                               reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
        break;
      }
      VKX_DEBUG(kLog, "PollStunPort: read error on port " << port.localPort << ", errno " << errno);
      return -1;
    }
    StunMessage reply;
    // Bytes 1 and 1 are the type 0x0101 of a Binding Response, tested before the full parse. The
    // test of n comes first, so no byte that was not received is looked at.
    if (n < 2 || buffer[0] != 1 || buffer[1] != 1 ||
        !StunMessage::Parse(buffer, static_cast<std::size_t>(n), reply) ||
        reply.transactionId != port.transactionId || !reply.hasMappedAddress ||
        !From(from, requestAddress, requestPort)) {
      VKX_DEBUG(kLog, "PollStunPort: ignoring a datagram from " << FromText(from) << " on port "
                                                                << port.localPort);
      continue;
    }
    port.mappedAddress = reply.mappedAddress.address;
    port.mappedPort = reply.mappedAddress.port;
    port.resolved = true;
    port.lastTime = now;
    VKX_DEBUG(kLog, "PollStunPort: successfully resolved port " << port.localPort << " on server "
                                                                << Where() << " to "
                                                                << reply.mappedAddress.ToString());
    return 0;
  }
  if (port.retransmitIndex > 8) {
    port.resolved = true;
    return -2;
  }
  if (Due(now, port.lastTime, kSchedule[port.retransmitIndex])) {
    ++port.retransmitIndex;
    if (port.retransmitIndex < kScheduleSize) {
      port.resolved = false;
      const int sent = SendPortRequest(port, true);
      return sent == 0 ? 1 : sent;
    }
    // Here resolved means only that the query is over, and mapped port 0 marks it as failed. Being
    // resolved, the port gets a new attempt once the refresh period has passed.
    port.resolved = true;
    port.mappedAddress = 0;
    port.mappedPort = 0;
    VKX_DEBUG(kLog, "PollStunPort: resolving of port " << port.localPort << " failed");
    return -2;
  }
  return 1;
}

// Does nothing for an unknown port. With returnPort false the port manager is not told; the socket
// is closed either way when the entry is erased.
void StunServer::RemoveStunPort(std::uint16_t localPort, bool returnPort) {
  std::lock_guard lock(mutex_);
  auto it = ports_.find(localPort);
  if (it == ports_.end()) {
    return;
  }
  // Ports of calls (hold refresh, incoming call waiting) belong to their call: it releases
  // them when it ends.
  if (returnPort && portManager && it->second.mode == 0) {
    portManager->ReleasePort(localPort);
  }
  ports_.erase(it);
}

void StunServer::DetachStunPort(std::uint16_t localPort) {
  RemoveStunPort(localPort, false);
}

// The pointer leads into ports_ and mutex_ is released on return, so it must not be used once the
// entry is removed or replaced by AddStunPort.
StunPort* StunServer::FindStunPort(std::uint16_t localPort, bool onlyResolved) {
  std::lock_guard lock(mutex_);
  auto it = ports_.find(localPort);
  if (it == ports_.end()) {
    return nullptr;
  }
  if (onlyResolved && (!it->second.resolved || it->second.mappedPort == 0)) {
    return nullptr;
  }
  return &it->second;
}

// Nothing is marked as taken, so a second call can return the same port until it is detached.
StunPort* StunServer::FindFreeStunPort() {
  std::lock_guard lock(mutex_);
  for (auto& [localPort, port] : ports_) {
    if (port.resolved && port.mappedPort != 0 && port.mode == 0) {
      return &port;
    }
  }
  return nullptr;
}

// States 3 and 4 both count, since the last mapping is still known during a refresh. Only cone
// types qualify: they keep one mapping for all destinations, while a symmetric NAT gives each
// destination its own, which the server cannot see.
bool StunServer::HasUsableMapping() const {
  std::lock_guard lock(mutex_);
  return state > 2 && (networkType == kFullCone || networkType == kPortRestrictedCone ||
                       networkType == kRestrictedCone);
}
