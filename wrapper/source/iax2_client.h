// One IAX2 engine context seen as an object: a worker thread that runs the context's loop, and
// the commands that build the engine's command records and put them into the context's command
// queue. Events come back through the owner's Iax2Queue, followed by QUITCMD once the context
// has ended.
#pragma once

#include "iax2_dispatcher.h"
#include "iax2_frame.h"
#include "iax2_net.h"
#include "iax2_nursery.h"
#include "iax2_session.h"
#include "on_demand_start.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

struct Iax2Datum;

// What the IAX2 audio source needs of the worker over one IAX2 engine client: its outgoing
// datum queue. The client's own thread takes queued datums off and hands them to the engine.
class Iax2Client {
public:
  virtual ~Iax2Client() = default;
  // Appends `datum` to the outgoing FIFO under the queue's own lock and takes ownership of it.
  // False when the queue cannot take it; the datum then stays with the caller.
  virtual bool QueueOutgoing(Iax2Datum* datum) = 0;
};

namespace vkx {

// What a client needs of the protocol manager.
class Iax2ClientHost {
public:
  virtual ~Iax2ClientHost() = default;
  virtual Iax2Net* Network() = 0;
  virtual std::string UserAgent() = 0;
  // Where the contexts of incoming calls run until their peer is heard; none runs each on a
  // thread of its own from the start.
  virtual std::shared_ptr<Iax2Nursery> Nursery() { return nullptr; }
};

class Iax2Client {
public:
  enum Mode { kModeTerm = 0, kModeOrig = 1, kModeRegistration = 2, kModeDst0 = 3 };

  Iax2Client(Iax2ClientHost& host, int mode, std::shared_ptr<Iax2Queue> ownerQueue);
  // An incoming call: the descriptor and clock of destination 0's NEW event (taken over).
  Iax2Client(Iax2ClientHost& host, Iax2Cdsc* cdsc, Iax2Clock* clock,
             std::shared_ptr<Iax2Queue> ownerQueue);
  ~Iax2Client();
  Iax2Client(const Iax2Client&) = delete;
  Iax2Client& operator=(const Iax2Client&) = delete;

  // Starts: 0, or -2 (already running, no descriptor, no context, first command refused).
  // `address` is IPv4 in network order, `port` in host order. Plaintext authentication is
  // used only when `allowPlaintext` is set and the server offers nothing else.
  int Register(std::uint32_t address, std::uint16_t port, const std::string& username,
               const std::string& secret, int refresh, bool allowPlaintext = false);
  int Unregister(std::uint32_t address, std::uint16_t port, const std::string& username,
                 const std::string& secret, bool allowPlaintext = false);
  int CallOrig(std::uint32_t address, std::uint16_t port, const std::string& username,
               const std::string& secret, const std::string& callingName,
               const std::string& callingNumber, const std::string& calledNumber,
               const std::string& calledContext, std::uint32_t capability, std::uint32_t format,
               bool allowPlaintext = false);
  int DoDst0(Iax2Net* net);
  int DoCallTerm(std::uint32_t format);
  // Answers the offered NEW with REJECT carrying `causeCode` (58: no common codec).
  int DoCallTermReject(int causeCode = 58);

  int DoCallRing();
  int DoCallAnswer();
  int DoCallReject();
  int DoCallHangup(int causeCode);
  int DoCallQuelch();
  int DoCallUnquelch();
  int DoCallDtmf(int digit);
  int DoCallTransfer(const std::string& number, const std::string& context);
  int DoCallOptimize(const sockaddr_in& peer, int callNo, const std::uint8_t transferId[4]);
  int DoCallTxRelease();
  int DoCallTxReject();
  int RemoveNew(const std::uint8_t* header, int length);

  bool GetPeer(sockaddr_in* peer, int* remoteCallNo);
  // A RELCDSCCMD event moved the call onto the transfer path: the client takes the new
  // descriptor and frees the one the engine left.
  void ReplaceDescriptor(Iax2Cdsc* next);
  static void CopyCauseRecord(const Iax2Datum& datum, Iax2Cause* record);
  void Reset();
  bool Running() const { return running_; }
  int mode() const { return mode_; }
  // The voice channel for the IAX2 audio source: appends to the context's command queue.
  std::shared_ptr<::Iax2Client> VoiceChannel();

private:
  int InternalRegister(int command, const char* name);
  int InternalCallOrig();
  void SetPeer(std::uint32_t address, std::uint16_t port);
  bool ClearForStart(const char* name);
  int StartTowardsPeer(int kind, const char* name);
  int PostSignal(int event, const char* name);
  int StartContext(int kind, bool dst0, Iax2Clock* clock, const char* name);
  int PostCommand(int event, const void* payload, int length, bool copy, int value,
                  const char* name);
  void ResetLocked();
  void Body();
  // The context ended (or was stopped): QUITCMD to the owner.
  void Finished();

  std::mutex mutex_;
  Iax2ClientHost& host_;
  int mode_;
  Iax2Clock* ownClock_;
  std::atomic<bool> running_{false};
  std::shared_ptr<Iax2Queue> ownerQueue_;
  std::shared_ptr<Iax2Queue> ownQueue_;
  Iax2Session* session_ = nullptr;
  Iax2Cdsc* cdsc_ = nullptr;
  Iax2Clock* callClock_ = nullptr;
  std::thread worker_;
  // Destination 0 hears only NEWs: its worker starts with the first datum or command for it.
  std::unique_ptr<OnDemandStart> dst0Start_;
  // An incoming call's context runs in the nursery until its peer is heard.
  std::shared_ptr<Iax2Nursery> nursery_;
  std::shared_ptr<Iax2Nursery::Member> member_;
  sockaddr_in peer_{};
  std::string username_, secret_, callingName_, callingNumber_, calledNumber_, calledContext_;
  std::uint32_t capability_ = 0, format_ = 0;
  int refresh_ = 0;
  bool allowPlaintext_ = false;
  Iax2RegRecord reg_{};
  Iax2NewCall newCall_{};
};

} // namespace vkx
