// One configured STUN server (classic RFC 3489 over UDP): the NAT-type discovery with its
// retransmission schedule and periodic refresh, and the mappings of local media ports.
//
// Discovery runs from a socket of its own, not from the SIP socket: the SIP stack reads
// every datagram on its socket and drops STUN answers. The discovered mapping therefore
// stands for the SIP socket only behind an endpoint-independent NAT; the SIP port's own
// mapping comes from received/rport of the registration answer.
#pragma once

#include "appl_event_queue.h"
#include "peer_transport_param.h"
#include "stun_message.h"

#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <string>

namespace vkx {
class IEvent;
}
namespace VkxAudio {
class RtpPortManager;
}

// One port mapping. The caller fields are the SIP manager's.
struct StunPort {
  StunPort() = default;
  ~StunPort();
  StunPort(const StunPort&) = delete;
  StunPort& operator=(const StunPort&) = delete;

  std::uint16_t localPort = 0;
  int socket = -1;
  StunMessage::TransactionId transactionId{};
  std::uint32_t mappedAddress = 0; // host order
  std::uint16_t mappedPort = 0;
  bool resolved = false;
  int retransmitIndex = 0;
  int lastTime = 0;
  int owner = -1;
  int cookie = 0;
  int mode = 0; // 0 asked by the main program, 1 hold refresh, 2 incoming call waiting
  int callId = -1;
  int codec = 255;
  bool notified = false;
  sMessageData_tag* preparedMessage = nullptr;
  std::list<vkx::IEvent*> preparedEvents;
};

class StunServer {
public:
  enum NetworkType {
    kUdpBlocked = 0,
    kSymmetricFirewall = 1,
    kOpenInternet = 2,
    kFullCone = 3,
    kSymmetricNat = 4,
    kPortRestrictedCone = 5,
    kRestrictedCone = 6,
    kUnknown = 255,
  };
  static constexpr int kScheduleSize = 9;
  static constexpr int kSchedule[kScheduleSize] = {100,  300,  700,  1500, 3100,
                                                   4700, 6300, 7900, 9500};

  StunServer(int id, int sipPort);
  ~StunServer();
  StunServer(const StunServer&) = delete;
  StunServer& operator=(const StunServer&) = delete;

  int StartUsingStun(int now);
  int StopUsingStun();
  // 1 when a discovery completed in this call.
  int PollStun(int now);
  // Milliseconds from `now` until PollStun/PollStunPort have work: a refresh or a
  // retransmission, or `lookMs` while an answer is awaited (answers are read when polled);
  // -1 when nothing is due.
  int NextPollMs(int now, int lookMs) const;

  int AddStunPort(std::uint16_t localPort, int owner, int cookie, int now, int mode, int callId,
                  sMessageData_tag* preparedMessage, std::list<vkx::IEvent*> preparedEvents);
  // 1 nothing new, 0 resolved now, -1 socket error, -2 given up or send failed.
  int PollStunPort(StunPort& port, int now);
  // returnPort gives a mode-0 port back to the RTP port manager; a port of a call stays
  // with the call.
  void RemoveStunPort(std::uint16_t localPort, bool returnPort);
  // Takes a port out without closing it or returning its local port (a call now owns it).
  void DetachStunPort(std::uint16_t localPort);
  StunPort* FindStunPort(std::uint16_t localPort, bool onlyResolved);
  StunPort* FindFreeStunPort();
  bool HasUsableMapping() const;
  bool Discovered() const { return state > 2; }

  std::map<std::uint16_t, StunPort>& ports() { return ports_; }

  int id;
  int sipPort;
  std::string host;
  std::uint32_t serverAddress = 0; // host order
  // The host lookup under way while `state` is 1 (owned by the SIP manager); null otherwise.
  const void* dnsLookup = nullptr;
  std::uint16_t serverPort = 0;
  std::uint32_t requestAddress = 0;
  std::uint16_t requestPort = 0;
  std::uint32_t changedAddress = 0;
  std::uint16_t changedPort = 0;
  StunAddress mappedTuple;
  PeerTransportParam mappedRecord;
  StunAddress changedTuple;
  int lastTime = 0;
  int refreshPeriod = 30000;
  int state = 0; // 0 stopped, 1 resolving, 2 discovering, 3 discovered, 4 refreshing
  int step = 0;
  int networkType = kUnknown;
  int retransmitIndex = 0;
  VkxAudio::RtpPortManager* portManager = nullptr;
  bool discoveryDone = false;

private:
  // A retransmission keeps the transaction id of the request it repeats.
  int SendDiscoveryRequest(bool retransmit = false);
  bool OpenDiscoverySocket();
  void CloseDiscoverySocket();
  // Reads every waiting datagram; true when one answered the current request.
  bool ReceiveDiscoveryReply(StunMessage& reply);
  int SendPortRequest(StunPort& port, bool retransmit = false);
  void Finish(int type, int now);
  std::string Where() const { return host + ":" + std::to_string(serverPort); }

  mutable std::recursive_mutex mutex_;
  int discoverySocket_ = -1;
  StunMessage::TransactionId discoveryId_{};
  // Where the answer to the discovery request under way comes from (host order): the address
  // and port it went to, or those the server named for a changed address or port. Anyone who
  // sees the request learns its transaction id; only an answer from here is taken.
  StunAddress discoveryReplyFrom_;
  std::map<std::uint16_t, StunPort> ports_;
};
