// The SIP manager's STUN servers: the registry behind the STUN entries, the port mappings
// asked by the main program, and the polling of every server from the SIP thread.
#include "sip_call_manager.h"

#include "codec_table.h"
#include "core_clock.h"
#include "core_events.h"
#include "log.h"
#include "object_id.h"
#include "rtp_port_manager.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <cstring>

namespace {

// Keeps the STUN servers in stunServers_ and gives accounts and calls the port mappings learned
// from them. A server is created, given a host and started; a host name is looked up in the
// background, and OnStunLookupDone begins the discovery once the address is known. PollStunServers
// then turns progress into messages on queue_, including incoming calls held back until their
// audio port is mapped. Where both locks are needed, usersMutex_ is taken before stunMutex_.
// CallStunServer takes both again while its callers hold them, so they have to be recursive.
constexpr const char* kLog = "sip_call_manager";

// The IPv4 address (host order) of a numeric text; 0 when the text is not one.
std::uint32_t NumericIpv4(const std::string& text) {
  in_addr a{};
  return inet_pton(AF_INET, text.c_str(), &a) == 1 ? ntohl(a.s_addr) : 0;
}

bool NumericIpv6(const std::string& text) {
  in6_addr a{};
  std::string bare = text;
  // inet_pton rejects brackets, so "[::1]" is cut to "::1" first. A bare "[]" is left as it is and
  // fails to parse.
  if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']') {
    bare = bare.substr(1, bare.size() - 2);
  }
  return inet_pton(AF_INET6, bare.c_str(), &a) == 1;
}

} // namespace

int SipCallManager::CreateStunServer(int* outId) {
  if (!started_ || !udpTransport_) {
    return -2;
  }
  std::lock_guard lock(stunMutex_);
  const int id = vkx::NextObjectId();
  // The first id is the map key, the second goes to the server's constructor. Users and
  // defaultStunServer_ keep raw pointers to the mapped value, which relies on std::map never
  // moving its elements.
  auto [it, inserted] = stunServers_.try_emplace(id, id, udpPort_);
  it->second.portManager = VkxAudio::RtpPortManager::Instance();
  if (outId) {
    *outId = id;
  }
  WakeSipThread(); // its servers are looked at while there are any
  return 0;
}

// Returns the shortest wait any server asks for, or -1 when none has a poll due. With answers of
// 400, -1 and 150 the result is 150.
long SipCallManager::StunWaitMs(int now, long lookMs) {
  std::lock_guard lock(stunMutex_);
  long wait = -1;
  for (const auto& [id, server] : stunServers_) {
    const long due = server.NextPollMs(now, static_cast<int>(lookMs));
    if (due >= 0 && (wait < 0 || due < wait)) {
      wait = due;
    }
  }
  return wait;
}

int SipCallManager::DestroyStunServer(int serverId) {
  if (!started_ || serverId == -1) {
    return -2;
  }
  // Both locks are needed because pointers to the server live in users_ as well as here; each must
  // be cleared before the erase.
  std::lock_guard users(usersMutex_);
  std::lock_guard lock(stunMutex_);
  auto it = stunServers_.find(serverId);
  if (it != stunServers_.end()) {
    for (auto& [userId, user] : users_) {
      if (user.stunServer == &it->second) {
        user.stunServer = nullptr;
      }
    }
    if (defaultStunServer_ == &it->second) {
      defaultStunServer_ = nullptr; // a dangling default would be read by the next account
    }
    // The held messages hang on the server's ports, so they have to be posted before the erase
    // takes the ports away.
    AnnounceHeldCalls(it->second);
    stunServers_.erase(it);
  }
  return -2;
}

// A serverId of -1 clears the default. An unknown id returns -2 and leaves the earlier default in
// place.
int SipCallManager::SetDefaultStunServer(int serverId) {
  std::lock_guard lock(stunMutex_);
  if (serverId == -1) {
    defaultStunServer_ = nullptr;
    return 0;
  }
  auto it = stunServers_.find(serverId);
  if (it == stunServers_.end()) {
    return -2;
  }
  defaultStunServer_ = &it->second;
  return 0;
}

int SipCallManager::SetUserStunServer(int serverId, int userId) {
  if (!started_) {
    return -2;
  }
  std::lock_guard users(usersMutex_);
  std::lock_guard lock(stunMutex_);
  SipUser* user = FindUser(userId);
  if (!user) {
    return -2;
  }
  if (serverId == -1) {
    user->stunServer = nullptr;
    return 0;
  }
  auto it = stunServers_.find(serverId);
  if (it == stunServers_.end()) {
    return -2;
  }
  user->stunServer = &it->second;
  return 0;
}

namespace {
// Shared lookup for the setters and for start and stop: -2 when not started or the id is unknown,
// otherwise whatever fn returns. It takes no lock, so the caller must hold stunMutex_ for as long
// as fn works on the server.
template <typename Fn>
int WithServer(bool started, std::map<int, StunServer>& servers, int id, Fn fn) {
  if (!started) {
    return -2;
  }
  auto it = servers.find(id);
  return it == servers.end() ? -2 : fn(it->second);
}
} // namespace

int SipCallManager::SetStunServerHost(int serverId, const char* host) {
  std::lock_guard lock(stunMutex_);
  if (!host) {
    return -2;
  }
  return WithServer(started_, stunServers_, serverId, [&](StunServer& s) {
    s.host = host;
    // Zero means not resolved yet. Without this reset the next StartStunServer would skip the
    // lookup and go on using the old host's address.
    s.serverAddress = 0;
    return 0;
  });
}

int SipCallManager::SetStunServerPort(int serverId, int port) {
  std::lock_guard lock(stunMutex_);
  return WithServer(started_, stunServers_, serverId, [&](StunServer& s) {
    s.serverPort = static_cast<std::uint16_t>(port);
    return 0;
  });
}

// Takes seconds and stores milliseconds: 30 becomes 30000, while 0 or a negative value becomes
// 1000. Waking the SIP thread before the change is fine, since StunWaitMs and PollStunServers need
// stunMutex_ and so see the new period.
int SipCallManager::SetStunRefreshPeriod(int serverId, int seconds) {
  std::lock_guard lock(stunMutex_);
  WakeSipThread(); // the SIP thread sleeps until the next refresh it knows
  return WithServer(started_, stunServers_, serverId, [&](StunServer& s) {
    // Clamped so that the period stays a positive 31-bit millisecond count.
    const long ms = std::clamp<long>(static_cast<long>(seconds) * 1000L, 1000L, 0x3FFFFFFFL);
    s.refreshPeriod = static_cast<int>(ms);
    return 0;
  });
}

// Returns 0 also when the server turns out unusable or the lookup is only begun; the outcome then
// comes as MsgNetworkTypeDiscovered. An address already known is reused until SetStunServerHost
// clears it.
int SipCallManager::StartStunServer(int serverId) {
  std::lock_guard lock(stunMutex_);
  WakeSipThread(); // the discovery's answers are read by the SIP thread's housekeeping
  return WithServer(started_, stunServers_, serverId, [&](StunServer& s) {
    if (s.serverAddress == 0) {
      const std::uint32_t numeric = NumericIpv4(s.host);
      if (numeric == 0 && NumericIpv6(s.host)) {
        // The STUN client speaks IPv4 only: an IPv6 server can never answer it.
        VKX_WARN(kLog, "STUN server " << s.host << " is an IPv6 address; it cannot be used");
        FailStunLookup(s);
        return 0;
      }
      if (numeric == 0) {
        // Looked up in the background; nobody waits for the resolver under this lock. The
        // outcome arrives on the SIP thread (onDnsResult / onDnsFailed).
        if (s.dnsLookup) {
          return 0;
        }
        // State 1 with a zero address marks a running lookup: PollStunServers skips the server and
        // GetStunServerBusy reports 1.
        s.state = 1;
        auto lookup = Resolve(s.host, this);
        s.dnsLookup = lookup.get();
        // The map owns the lookup, while the server keeps only a plain pointer to compare with.
        // std::move is just a cast here, so lookup.get() still yields the right key.
        // OnStunLookupDone cannot miss the entry, as it waits for stunMutex_.
        stunLookups_[lookup.get()] = std::move(lookup);
        return 0;
      }
      s.serverAddress = numeric;
      VKX_DEBUG(kLog, "Resolved stun server " << s.host << " as numeric IP address");
    }
    return s.StartUsingStun(vkx::GetTickMs());
  });
}

int SipCallManager::StopStunServer(int serverId) {
  std::lock_guard lock(stunMutex_);
  return WithServer(started_, stunServers_, serverId, [&](StunServer& s) {
    // Held calls are announced before the stop, so that they do not depend on a mapping from a
    // server no longer in use.
    AnnounceHeldCalls(s);
    return s.StopUsingStun();
  });
}

const char* SipCallManager::GetStunServerHost(int serverId) {
  std::lock_guard lock(stunMutex_);
  auto it = stunServers_.find(serverId);
  return (!started_ || it == stunServers_.end()) ? nullptr : it->second.host.c_str();
}

int SipCallManager::GetStunServerPort(int serverId) {
  std::lock_guard lock(stunMutex_);
  auto it = stunServers_.find(serverId);
  return (!started_ || it == stunServers_.end()) ? 0 : it->second.serverPort;
}

// The address bits are returned as a signed int, so 0x80000001 comes back as -2147483647. Callers
// must test for -1 exactly, not for any negative value.
int SipCallManager::GetStunMappedAddress(int serverId) {
  std::lock_guard lock(stunMutex_);
  auto it = stunServers_.find(serverId);
  if (!started_ || it == stunServers_.end() || it->second.mappedRecord.address == 0xFFFFFFFF) {
    return -1;
  }
  return static_cast<int>(it->second.mappedRecord.address);
}

int SipCallManager::GetStunMappedPort(int serverId) {
  std::lock_guard lock(stunMutex_);
  auto it = stunServers_.find(serverId);
  return (!started_ || it == stunServers_.end()) ? 0 : it->second.mappedRecord.port;
}

// Reports networkType, not the state field, which GetStunServerBusy reads. 255 stands for an
// unknown server or a manager not started.
int SipCallManager::GetStunServerState(int serverId) {
  std::lock_guard lock(stunMutex_);
  auto it = stunServers_.find(serverId);
  return (!started_ || it == stunServers_.end()) ? 255 : it->second.networkType;
}

int SipCallManager::GetStunServerBusy(int serverId) {
  std::lock_guard lock(stunMutex_);
  auto it = stunServers_.find(serverId);
  return (!started_ || it == stunServers_.end()) ? -1 : (it->second.state > 0 ? 1 : 0);
}

int SipCallManager::GetStunServerFlags(int serverId) {
  std::lock_guard lock(stunMutex_);
  auto it = stunServers_.find(serverId);
  return (!started_ || it == stunServers_.end()) ? -1 : (it->second.discoveryDone ? 1 : 0);
}

// Takes a free local port and asks the user's server for its mapping. The result only tells
// whether the request was accepted; the mapping is reported later by PollStunServers in
// MsgPortResolved, which carries the cookie back.
int SipCallManager::ResolvePort(int userId, int cookie) {
  if (!started_) {
    return -2;
  }
  std::lock_guard users(usersMutex_);
  SipUser* user = FindUser(userId);
  if (!user) {
    return -2;
  }
  std::lock_guard lock(stunMutex_);
  StunServer* server = user->stunServer;
  if (!server || !server->HasUsableMapping()) {
    return -2;
  }
  VkxAudio::RtpPortManager* ports = VkxAudio::RtpPortManager::Instance();
  const std::uint16_t localPort = ports->GetAvailablePort();
  if (localPort == 0) {
    return -2;
  }
  const int result =
      server->AddStunPort(localPort, userId, cookie, vkx::GetTickMs(), 0, -1, nullptr, {});
  WakeSipThread(); // the answer is read by the SIP thread's housekeeping
  if (result == -1 || result == -2) {
    // Removed with false, so that the entry leaves the port alone and ReleasePort gives it back
    // exactly once.
    server->RemoveStunPort(localPort, false);
    ports->ReleasePort(localPort);
  }
  return result;
}

void SipCallManager::PollStunServers() {
  if (!started_) {
    return;
  }
  std::lock_guard lock(stunMutex_);
  if (stunServers_.empty()) {
    return;
  }
  const int now = vkx::GetTickMs();
  for (auto& [id, server] : stunServers_) {
    if (server.state == 1 && server.serverAddress == 0) {
      continue; // its host lookup is under way
    }
    if (server.PollStun(now) == 1) {
      sMessageData_tag* m = NewMessage(ApplMessageType::MsgNetworkTypeDiscovered);
      m->w[2] = server.id;
      m->w[3] = server.networkType;
      queue_.PostMessage(m);
    }
    // Ports of calls (modes 1 and 2) hold a call's audio port: on removal the call keeps it.
    std::vector<std::pair<std::uint16_t, bool>> drop;
    for (auto& [localPort, port] : server.ports()) {
      // 1 means nothing to do this round, 0 means the port is kept, and any other value drops it
      // once the messages below are posted.
      const int m = server.PollStunPort(port, now);
      if (m == 1) {
        continue;
      }
      const bool keep = m == 0;
      const bool release = port.mode == 0;
      if (port.resolved && !port.notified && port.mode == 0) {
        sMessageData_tag* msg = NewMessage(ApplMessageType::MsgPortResolved);
        msg->w[2] = port.owner;
        msg->w[3] = port.callId;
        msg->w[4] = port.cookie;
        msg->w[5] = m;
        queue_.PostMessage(msg);
        // A kept port is polled again on later rounds; this flag stops a second message for it.
        port.notified = true;
      } else if (!port.notified && port.mode == 2 && (port.resolved || !keep)) {
        // Known or failed, the held-back incoming call is announced now.
        if (port.preparedMessage && port.callId != -1) {
          AnnounceHeldCall(port);
          // Posted after the announcement, so that the main program hears of the call before its
          // codec.
          if (port.codec != kNoCodec) {
            sMessageData_tag* msg = NewMessage(ApplMessageType::MsgCallCodecNegotiated);
            msg->w[2] = port.callId;
            msg->w[4] = port.codec;
            queue_.PostMessage(msg);
          }
        } else {
          VKX_DEBUG(kLog, "STUNPORT_INCOMING: No prepared message/no CallHandle and no "
                          "notification sent");
          drop.emplace_back(localPort, release);
          // Skips the check below, which could otherwise put the same port into drop twice.
          continue;
        }
      }
      if (!keep) {
        drop.emplace_back(localPort, release);
      }
    }
    for (auto [localPort, release] : drop) {
      server.RemoveStunPort(localPort, release);
    }
  }
}

void SipCallManager::DropStunPort(SipCall& call) {
  if (call.localAudioPort == 0) {
    return;
  }
  std::lock_guard usersLock(usersMutex_);
  std::lock_guard stunLock(stunMutex_);
  if (StunServer* server = CallStunServer(call, true)) {
    // False keeps the audio port reserved: it still belongs to the call.
    server->RemoveStunPort(call.localAudioPort, false);
  }
}

// Announces a held incoming call at once instead of waiting for its mapping. The port entry stays
// with the server, and its notified flag keeps PollStunServers from announcing the call again.
void SipCallManager::ReleaseHeldIncomingCall(SipCall& call) {
  if (call.localAudioPort == 0) {
    return;
  }
  std::lock_guard usersLock(usersMutex_);
  std::lock_guard stunLock(stunMutex_);
  StunServer* server = CallStunServer(call, true);
  StunPort* port = server ? server->FindStunPort(call.localAudioPort, false) : nullptr;
  if (port && port->mode == 2 && !port->notified && port->preparedMessage) {
    AnnounceHeldCall(*port);
  }
}

void SipCallManager::AnnounceHeldCalls(StunServer& server) {
  for (auto& [localPort, port] : server.ports()) {
    if (port.mode == 2 && !port.notified && port.preparedMessage) {
      AnnounceHeldCall(port);
    }
  }
}

// Callers hold stunMutex_ and have checked that preparedMessage is set. The exchange clears the
// pointer as it is posted, so the message cannot go out twice, and the events follow it in their
// stored order.
void SipCallManager::AnnounceHeldCall(StunPort& port) {
  queue_.PostMessage(std::exchange(port.preparedMessage, nullptr));
  for (vkx::IEvent* event : port.preparedEvents) {
    queue_.PostEvent(event);
  }
  port.preparedEvents.clear();
  port.notified = true;
}

// The pointer returned is into stunServers_, and the locks taken here end with the return. Callers
// must hold stunMutex_ themselves for as long as they use it.
StunServer* SipCallManager::CallStunServer(const SipCall& call, bool discoveredEnough) {
  std::lock_guard usersLock(usersMutex_);
  std::lock_guard stunLock(stunMutex_);
  SipUser* user = FindUser(call.GetUserId());
  StunServer* server = user ? user->stunServer : nullptr;
  if (!server) {
    return nullptr;
  }
  return (discoveredEnough ? server->Discovered() : server->HasUsableMapping()) ? server : nullptr;
}

// Gives a new call a port whose mapping is already at hand, so it need not wait for one. On false
// the call is unchanged.
bool SipCallManager::TakeMappedPortForCall(SipUser& user, SipCall& call) {
  std::lock_guard stunLock(stunMutex_);
  StunServer* server = user.stunServer;
  if (!server || !server->Discovered()) {
    return false;
  }
  StunPort* port = server->FindFreeStunPort();
  if (!port) {
    return false;
  }
  call.localAudioPort = port->localPort;
  call.publicAddress = port->mappedAddress;
  call.publicAudioPort = port->mappedPort;
  VKX_DEBUG(kLog, "CallCreate: using the STUN mapping of port " << port->localPort);
  // Done last, since port must not be relied on once the server has let go of it.
  server->DetachStunPort(port->localPort);
  return true;
}

// Ends the server's hold on the call's port and copies the mapping if there is one. False does not
// mean the port stayed behind: with resolved set but mappedPort 0 it is detached all the same, and
// the call keeps its earlier public address.
bool SipCallManager::TakePortBackFromStun(SipCall& call, bool requirePublic,
                                          bool discoveredEnough) {
  if (call.localAudioPort == 0 ||
      (requirePublic && (call.publicAddress == 0 || call.publicAudioPort == 0))) {
    return false;
  }
  std::lock_guard usersLock(usersMutex_);
  std::lock_guard stunLock(stunMutex_);
  StunServer* server = CallStunServer(call, discoveredEnough);
  StunPort* port = server ? server->FindStunPort(call.localAudioPort, false) : nullptr;
  if (!port) {
    return false;
  }
  const bool known = port->resolved && port->mappedPort != 0;
  if (known) {
    call.publicAddress = port->mappedAddress;
    call.publicAudioPort = port->mappedPort;
  }
  server->DetachStunPort(call.localAudioPort);
  return known;
}

// Lets the server keep the mapping of a held call's port fresh; TakePortBackFromStun is the way
// back. Calls without a known public address and port have nothing to refresh.
void SipCallManager::HandPortToStunForHold(SipCall& call) {
  if (call.localAudioPort == 0 || call.publicAddress == 0 || call.publicAudioPort == 0) {
    return;
  }
  if (call.audioSource) {
    // The held call's RTP session keeps its socket open (and its RTCP keeps the binding
    // alive): the port cannot be bound a second time for the refresh.
    VKX_DEBUG(kLog, "Held call " << call.GetCallId() << " keeps its RTP port "
                                 << call.localAudioPort << " open: no STUN refresh");
    return;
  }
  std::lock_guard usersLock(usersMutex_);
  std::lock_guard stunLock(stunMutex_);
  StunServer* server = CallStunServer(call);
  if (!server) {
    return;
  }
  const int result = server->AddStunPort(call.localAudioPort, call.GetUserId(), 0, vkx::GetTickMs(),
                                         1, -1, nullptr, {});
  WakeSipThread();
  if (result != 0) {
    VKX_DEBUG(kLog, "No STUN refresh for held port " << call.localAudioPort);
    // Clears any entry the failed request left, without releasing the port, which the call still
    // owns.
    server->RemoveStunPort(call.localAudioPort, false);
  }
}

// Called with stunMutex_ held. Clearing dnsLookup lets a later StartStunServer try again; the
// lookup object itself stays in stunLookups_ for OnStunLookupDone to erase.
void SipCallManager::FailStunLookup(StunServer& server) {
  server.state = 0;
  server.dnsLookup = nullptr;
  sMessageData_tag* m = NewMessage(ApplMessageType::MsgNetworkTypeDiscovered);
  if (m) {
    m->w[2] = server.id;
    m->w[3] = 0; // as if UDP were blocked: no mapping can come from this server
    queue_.PostMessage(m);
  }
}

// Returns false when the result is not a STUN lookup of this manager. The pointer is only compared
// until the map confirms it, and read after that.
bool SipCallManager::OnStunLookupDone(VkxDnsResult* result, bool resolved) {
  std::lock_guard lock(stunMutex_);
  auto owned = stunLookups_.find(result);
  if (owned == stunLookups_.end()) {
    return false;
  }
  for (auto& [id, server] : stunServers_) {
    if (server.dnsLookup != result) {
      continue;
    }
    // An answer of address 0 counts as a failure, because a zero serverAddress means unresolved.
    if (resolved && result->address() != 0) {
      server.dnsLookup = nullptr;
      server.serverAddress = ntohl(result->address());
      // Ends the lookup mark set by StartStunServer, now that the address is in place and the
      // discovery itself can start.
      server.state = 0;
      server.StartUsingStun(vkx::GetTickMs());
    } else {
      VKX_WARN(kLog, "STUN server " << server.host << " could not be resolved");
      FailStunLookup(server);
    }
  }
  // Erased only after the loop, which still reads result. This also cleans up when the server was
  // destroyed during the lookup and no entry matched.
  stunLookups_.erase(owned);
  return true;
}
