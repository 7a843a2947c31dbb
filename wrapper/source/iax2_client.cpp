/*
 * Runs one IAX2 engine session and turns method calls into command datums for it. A start prepares
 * the descriptor and lets StartContext run the session on its own thread, in the nursery or, for
 * destination 0, on a thread started on demand. Commands pass through PostCommand into ownQueue_,
 * while the session's events go to ownerQueue_, with QUITCMD from Finished as the last step. The
 * entry points that start, command or reset hold mutex_; the worker never takes it, so ResetLocked
 * can join the worker under the lock. An ended session stays allocated until ResetLocked frees it.
 */
#include "iax2_client.h"

#include "log.h"

#include <arpa/inet.h>
#include <pthread.h>

#include <cstring>

namespace vkx {
namespace {

constexpr const char* kLog = "iax2";

// `to` must hold kIax2Text bytes. Longer text is cut to kIax2Text - 1 bytes, so the terminator
// always fits.
void CopyField(char* to, const std::string& from) {
  const std::size_t n = from.size() < kIax2Text - 1 ? from.size() : kIax2Text - 1;
  std::memcpy(to, from.data(), n);
  to[n] = '\0';
}

// The user agent element goes out only when the host names one.
void CopyUserAgent(bool* has, char* to, const std::string& userAgent) {
  if (!userAgent.empty()) {
    *has = true;
    CopyField(to, userAgent);
  }
}

// The voice channel: voice datums of the media source go into the context's command queue.
class VoiceChannel final : public ::Iax2Client {
public:
  // Sharing the queue keeps its FIFO alive for a media source that outlives the client.
  explicit VoiceChannel(std::shared_ptr<Iax2Queue> queue) : queue_(std::move(queue)) {}
  bool QueueOutgoing(Iax2Datum* datum) override {
    return datum && iax2_queue_append(queue_->fifo(), datum) == 1;
  }

private:
  std::shared_ptr<Iax2Queue> queue_;
};

// The cause is stored as an information element: id, length 1, value. Code 58 gives {kIeCauseCode,
// 1, 58}; only the low 8 bits survive, so 300 would become 44.
Iax2Cause MakeCause(int code, const std::string& userAgent) {
  Iax2Cause cause{};
  cause.hasCauseCode = true;
  cause.causeCode[0] = kIeCauseCode;
  cause.causeCode[1] = 1;
  cause.causeCode[2] = static_cast<std::uint8_t>(code);
  CopyUserAgent(&cause.hasUserAgent, cause.userAgent, userAgent);
  return cause;
}

} // namespace

// ownQueue_ has no handler because the session empties it, not the dispatcher.
Iax2Client::Iax2Client(Iax2ClientHost& host, int mode, std::shared_ptr<Iax2Queue> ownerQueue)
    : host_(host), mode_(mode), ownClock_(iax2_clock_create(0)), ownerQueue_(std::move(ownerQueue)),
      ownQueue_(std::make_shared<Iax2Queue>(nullptr, nullptr)) {
  VKX_DEBUG(kLog, "Iax2Client::Iax2Client mode " << mode);
}

// The client owns `cdsc` and `clock` from here and frees them in its destructor. Only this
// constructor asks for the nursery, so registrations and outgoing calls always get a thread of
// their own.
Iax2Client::Iax2Client(Iax2ClientHost& host, Iax2Cdsc* cdsc, Iax2Clock* clock,
                       std::shared_ptr<Iax2Queue> ownerQueue)
    : host_(host), mode_(kModeTerm), ownClock_(iax2_clock_create(0)),
      ownerQueue_(std::move(ownerQueue)), ownQueue_(std::make_shared<Iax2Queue>(nullptr, nullptr)),
      cdsc_(cdsc), callClock_(clock), nursery_(host.Nursery()) {
  VKX_DEBUG(kLog, "Iax2Client::Iax2Client CLIENT_TERM");
}

Iax2Client::~Iax2Client() {
  VKX_DEBUG(kLog, "Iax2Client::~Iax2Client");
  std::lock_guard lock(mutex_);
  // The session goes first, since it was created with the descriptor, clock and queues released
  // after it. For an incoming call ResetLocked leaves cdsc_ in place, so it is freed here.
  ResetLocked();
  if (cdsc_) {
    iax2_cdsc_free(cdsc_);
    cdsc_ = nullptr;
  }
  iax2_clock_free(callClock_);
  callClock_ = nullptr;
  iax2_clock_free(ownClock_);
}

std::shared_ptr<::Iax2Client> Iax2Client::VoiceChannel() {
  // Inside the class the method's name hides the channel class, hence the vkx:: qualification.
  return std::make_shared<vkx::VoiceChannel>(ownQueue_);
}

void Iax2Client::Reset() {
  std::lock_guard lock(mutex_);
  ResetLocked();
}

// Called with mutex_ held. The order matters: block new starts, stop the session, join its thread,
// free the session, and only then detach and free the descriptor it was using.
void Iax2Client::ResetLocked() {
  if (dst0Start_) {
    // From here on no datum starts the worker, and `worker_` is only this thread's.
    dst0Start_->Close();
    dst0Start_.reset();
  }
  if (session_) {
    VKX_DEBUG(kLog, "Iax2Client::Reset: shutting down thread");
    if (member_) {
      // A nursery session is stopped through the nursery, which may be the one running it; a
      // session on worker_ is told to stop directly and then joined.
      nursery_->Stop(member_);
      member_.reset();
    } else {
      iax2_session_stop(session_);
    }
    if (worker_.joinable()) {
      worker_.join();
    }
    iax2_session_free(session_);
    session_ = nullptr;
  } else if (worker_.joinable()) {
    worker_.join();
  }
  if (cdsc_ && (mode_ != kModeTerm)) {
    // An incoming call's descriptor stays until the client goes: a terminating start uses it.
    if (mode_ == kModeDst0) {
      // DoDst0 gave the network this descriptor's queue, so it is withdrawn before the descriptor
      // is freed. Other descriptors were attached and need a detach instead.
      iax2_net_set_dst0(cdsc_->net, nullptr);
    } else {
      iax2_net_detach(cdsc_);
    }
    iax2_cdsc_free(cdsc_);
    cdsc_ = nullptr;
  }
}

// Called with mutex_ held and cdsc_ set. On failure it returns -2 with session_ null, but leaves
// cdsc_ to the caller or a later ResetLocked. A client without an owner queue cannot start, as its
// events would have nowhere to go.
int Iax2Client::StartContext(int kind, bool dst0, Iax2Clock* clock, const char* name) {
  Iax2DatumQueue* events = ownerQueue_ ? ownerQueue_->fifo() : nullptr;
  session_ = iax2_session_create(kind, dst0, true, cdsc_, clock, ownQueue_->fifo(), events);
  if (!session_ || !events) {
    VKX_DEBUG(kLog, "Iax2Client::" << name << ": failed to create client");
    iax2_session_free(session_);
    session_ = nullptr;
    return -2;
  }
  // Set before anything can run the session: a session that ends at once clears the flag in
  // Finished, and a later assignment here would mark it running forever.
  running_ = true;
  if (kind == kIax2Terminating && !dst0 && nursery_) {
    // A NEW is one datagram from an address anyone can forge: no thread for it until its
    // caller answers.
    VKX_DEBUG(kLog, "Iax2Client::thread: running");
    // The callback holds a bare `this`, which is why ResetLocked stops the member before the
    // client can go away.
    member_ = nursery_->Adopt(session_, [this] { Finished(); });
    return 0;
  }
  if (dst0) {
    // Destination 0 sleeps until a NEW (or a command) comes: an idle program that is never
    // called over IAX2 keeps no thread for it. The session's first pass moves its queues onto
    // its own wake-up; a datum queued before this wake-up was attached starts it at once.
    dst0Start_ =
        std::make_unique<OnDemandStart>([this] { worker_ = std::thread([this] { Body(); }); });
    auto wake = std::make_shared<Iax2Wake>();
    wake->onNotify = dst0Start_->Hook();
    iax2_queue_set_wake(cdsc_->queue, wake);
    iax2_queue_set_wake(ownQueue_->fifo(), wake);
    // Counted only after the wake-up is attached, so a datum arriving in between is not missed.
    // DoDst0 has already given the queue to the network, so a NEW may be waiting here.
    if (iax2_queue_count(cdsc_->queue) > 0 || iax2_queue_count(ownQueue_->fifo()) > 0) {
      dst0Start_->Start();
    }
    return 0;
  }
  worker_ = std::thread([this] { Body(); });
  return 0;
}

void Iax2Client::Body() {
  pthread_setname_np(pthread_self(), "vkx-iax2");
  VKX_DEBUG(kLog, "Iax2Client::thread: running");
  iax2_session_run(session_);
  Finished();
}

// Runs outside mutex_, because ResetLocked holds that lock while it waits for the thread. running_
// is cleared before QUITCMD is posted, so an owner that reacts to QUITCMD can start the client
// again.
void Iax2Client::Finished() {
  VKX_DEBUG(kLog, "Iax2Client::thread: finished");
  running_ = false;
  Iax2Datum* quit = iax2_datum_ctrl(QUITCMD, nullptr, 0, false, true);
  if (!ownerQueue_) {
    VKX_DEBUG(kLog, "Iax2Client::thread: rx queue went away");
    iax2_datum_free(quit);
  } else if (!quit || !iax2_queue_append(ownerQueue_->fifo(), quit)) {
    // A datum the queue did not take still belongs to this method.
    VKX_DEBUG(kLog, "Iax2Client::thread: TXCTRLDATA failed");
    iax2_datum_free(quit);
  }
}

int Iax2Client::Register(std::uint32_t address, std::uint16_t port, const std::string& username,
                         const std::string& secret, int refresh, bool allowPlaintext) {
  std::lock_guard lock(mutex_);
  SetPeer(address, port);
  username_ = username;
  secret_ = secret;
  refresh_ = refresh;
  allowPlaintext_ = allowPlaintext;
  return InternalRegister(REGINITCMD, "InternalRegister");
}

// There is no refresh parameter: the record carries the value of the last Register, or 0 if there
// was none.
int Iax2Client::Unregister(std::uint32_t address, std::uint16_t port, const std::string& username,
                           const std::string& secret, bool allowPlaintext) {
  std::lock_guard lock(mutex_);
  SetPeer(address, port);
  username_ = username;
  secret_ = secret;
  allowPlaintext_ = allowPlaintext;
  return InternalRegister(REGRELCMD, "InternalUnregister");
}

void Iax2Client::SetPeer(std::uint32_t address, std::uint16_t port) {
  peer_ = sockaddr_in{};
  peer_.sin_family = AF_INET;
  peer_.sin_addr.s_addr = address;
  // Only the port needs converting: 4569 is stored as the bytes 11 D9, while the address arrives
  // in network order already.
  peer_.sin_port = htons(port);
}

// A new session starts from empty queues and without the previous one; never while one runs.
bool Iax2Client::ClearForStart(const char* name) {
  if (running_) {
    VKX_DEBUG(kLog, "Iax2Client::" << name << ": already running");
    return false;
  }
  ownQueue_->Clear();
  if (ownerQueue_) {
    // Unread events of the previous session go too; the owner could otherwise take an old event
    // for one of the new session.
    ownerQueue_->Clear();
  }
  ResetLocked();
  return true;
}

// Registrations and outgoing calls: a fresh descriptor towards peer_, attached to the network.
int Iax2Client::StartTowardsPeer(int kind, const char* name) {
  VKX_DEBUG(kLog, "Iax2Client::" << name << " at " << inet_ntoa(peer_.sin_addr) << ":"
                                 << ntohs(peer_.sin_port));
  if (!ClearForStart(name)) {
    return -2;
  }
  cdsc_ = iax2_cdsc_create(host_.Network(), peer_, 0, 0);
  // A descriptor that fails to attach is freed right here, because ResetLocked would try to detach
  // it.
  if (!cdsc_ || iax2_net_attach(cdsc_) != 1) {
    VKX_DEBUG(kLog, "Iax2Client::" << name << ": can't register client");
    iax2_cdsc_free(cdsc_);
    cdsc_ = nullptr;
    return -2;
  }
  return StartContext(kind, false, ownClock_, name);
}

// Register and Unregister share this path and differ only in the command they send.
int Iax2Client::InternalRegister(int command, const char* name) {
  if (StartTowardsPeer(kIax2Registration, name) != 0) {
    return -2;
  }
  reg_ = Iax2RegRecord{};
  CopyField(reg_.username, username_);
  CopyField(reg_.secret, secret_);
  reg_.refresh = refresh_;
  reg_.allowPlaintext = allowPlaintext_;
  CopyUserAgent(&reg_.hasUserAgent, reg_.userAgent, host_.UserAgent());
  // Posted without a copy, so the datum refers to reg_ itself. That is why the record is a member,
  // and why it is rewritten only after ClearForStart has found no session running.
  if (PostCommand(command, &reg_, sizeof reg_, false, 0, name) != 0) {
    // The session is already running by now; without its first command it would have nothing to
    // do, so it is taken down again.
    ResetLocked();
    return -2;
  }
  return 0;
}

int Iax2Client::CallOrig(std::uint32_t address, std::uint16_t port, const std::string& username,
                         const std::string& secret, const std::string& callingName,
                         const std::string& callingNumber, const std::string& calledNumber,
                         const std::string& calledContext, std::uint32_t capability,
                         std::uint32_t format, bool allowPlaintext) {
  std::lock_guard lock(mutex_);
  SetPeer(address, port);
  username_ = username;
  secret_ = secret;
  callingName_ = callingName;
  callingNumber_ = callingNumber;
  calledNumber_ = calledNumber;
  calledContext_ = calledContext;
  capability_ = capability;
  format_ = format;
  allowPlaintext_ = allowPlaintext;
  return InternalCallOrig();
}

// Fills the NEW record from the fields that CallOrig stored. Like reg_, newCall_ is posted by
// reference and must stay unchanged while the session may read it.
int Iax2Client::InternalCallOrig() {
  if (StartTowardsPeer(kIax2Originating, "InternalCallOrig") != 0) {
    return -2;
  }
  newCall_ = Iax2NewCall{};
  newCall_.hasUsername = true;
  CopyField(newCall_.username, username_);
  CopyField(newCall_.secret, secret_);
  newCall_.hasCallingName = newCall_.hasCallingNumber = true;
  CopyField(newCall_.callingName, callingName_);
  CopyField(newCall_.callingNumber, callingNumber_);
  newCall_.hasCalledNumber = newCall_.hasDnid = true;
  CopyField(newCall_.calledNumber, calledNumber_);
  // The dialled number goes out twice, as the called number and as the DNID.
  CopyField(newCall_.dnid, calledNumber_);
  if (!calledContext_.empty()) {
    newCall_.hasCalledContext = true;
    CopyField(newCall_.calledContext, calledContext_);
  }
  newCall_.hasFormatOrCapability = newCall_.hasFormat = newCall_.hasCapability = true;
  newCall_.capability = capability_;
  newCall_.format = format_;
  newCall_.hasCallingPres = newCall_.hasCallingTon = newCall_.hasCallingTns = true;
  newCall_.callingPres = 1;
  newCall_.allowPlaintext = allowPlaintext_;
  CopyUserAgent(&newCall_.hasUserAgent, newCall_.userAgent, host_.UserAgent());
  if (PostCommand(CALLSTARTCMD, &newCall_, sizeof newCall_, false, 0, "InternalCallOrig") != 0) {
    ResetLocked();
    return -2;
  }
  return 0;
}

// Needs a client built with kModeDst0: ResetLocked goes by mode_ when it decides how to take the
// descriptor back from the network.
int Iax2Client::DoDst0(Iax2Net* net) {
  std::lock_guard lock(mutex_);
  VKX_DEBUG(kLog, "Iax2Client::DoDst0");
  if (!ClearForStart("DoDst0")) {
    return -2;
  }
  cdsc_ = iax2_dst0_cdsc_create(net);
  if (!cdsc_) {
    return -2;
  }
  iax2_net_set_dst0(net, cdsc_->queue);
  if (StartContext(kIax2Terminating, true, ownClock_, "DoDst0") != 0) {
    VKX_DEBUG(kLog, "Iax2Client::DoDst0: failed to create destination 0 client");
    return -2;
  }
  return 0;
}

// Works only on a client built from an incoming NEW, since the others have no callClock_. It skips
// ClearForStart, so the descriptor handed over and the events already in the owner's queue are
// kept.
int Iax2Client::DoCallTerm(std::uint32_t format) {
  std::lock_guard lock(mutex_);
  VKX_DEBUG(kLog, "Iax2Client::DoCallTerm");
  if (running_ || !cdsc_ || !callClock_) {
    VKX_DEBUG(kLog, "Iax2Client::DoCallTerm: already running");
    return -2;
  }
  // Commands queued before the start are dropped here, so DoCallRing or DoCallAnswer has to follow
  // this call.
  ownQueue_->Clear();
  if (StartContext(kIax2Terminating, false, callClock_, "DoCallTerm") != 0) {
    return -2;
  }
  Iax2Accept accept{};
  accept.hasFormat = true;
  accept.format = format;
  CopyUserAgent(&accept.hasUserAgent, accept.userAgent, host_.UserAgent());
  // `accept` is a local, so the datum must carry a copy; the session reads it after this method
  // has returned.
  return PostCommand(CALLACCEPTCMD, &accept, sizeof accept, true, 0, "DoCallTerm");
}

// Starts a session just to send the REJECT, so it is refused once DoCallTerm has one running;
// DoCallReject serves that case.
int Iax2Client::DoCallTermReject(int causeCode) {
  std::lock_guard lock(mutex_);
  VKX_DEBUG(kLog, "Iax2Client::DoCallTermReject");
  if (running_ || !cdsc_ || !callClock_) {
    VKX_DEBUG(kLog, "Iax2Client::DoCallTermReject: already running");
    return -2;
  }
  ownQueue_->Clear();
  if (StartContext(kIax2Terminating, false, callClock_, "DoCallTermReject") != 0) {
    return -2;
  }
  const Iax2Cause cause = MakeCause(causeCode, host_.UserAgent());
  return PostCommand(CALLREJECTCMD, &cause, sizeof cause, true, 0, "DoCallTermReject");
}

// Called with mutex_ held. A result of 0 means only that the command was queued, not that the
// session acted on it. With `copy` false the payload must outlive the datum.
int Iax2Client::PostCommand(int event, const void* payload, int length, bool copy, int value,
                            const char* name) {
  Iax2Datum* d = iax2_datum_ctrl(event, payload, length, copy, true);
  if (!d) {
    VKX_DEBUG(kLog, "Iax2Client::" << name << ": " << iax2_event_name(event) << ": ");
    return -2;
  }
  d->value = value;
  if (!iax2_queue_append(ownQueue_->fifo(), d)) {
    VKX_DEBUG(kLog, "Iax2Client::" << name << ": " << iax2_event_name(event) << ": ");
    iax2_datum_free(d);
    return -2;
  }
  return 0;
}

// A command without payload, logged by the name of the entry that sends it.
int Iax2Client::PostSignal(int event, const char* name) {
  // mutex_ is not recursive, so a method that already holds it must use PostCommand instead.
  std::lock_guard lock(mutex_);
  VKX_DEBUG(kLog, "Iax2Client::" << name);
  return PostCommand(event, nullptr, 0, false, 0, name);
}

int Iax2Client::DoCallRing() {
  return PostSignal(CALLSENDRINGCMD, "DoCallRing");
}

int Iax2Client::DoCallAnswer() {
  return PostSignal(CALLANSWERCMD, "DoCallAnswer");
}

int Iax2Client::DoCallReject() {
  std::lock_guard lock(mutex_);
  VKX_DEBUG(kLog, "Iax2Client::DoCallReject");
  const Iax2Cause cause = MakeCause(17, host_.UserAgent());
  return PostCommand(CALLREJECTCMD, &cause, sizeof cause, true, 0, "DoCallReject");
}

// Returns before the call is over; the owner learns of the session's end from QUITCMD.
int Iax2Client::DoCallHangup(int causeCode) {
  std::lock_guard lock(mutex_);
  const Iax2Cause cause = MakeCause(causeCode, host_.UserAgent());
  return PostCommand(CALLFINISHCMD, &cause, sizeof cause, true, 0, "DoCallHangup");
}

int Iax2Client::DoCallQuelch() {
  std::lock_guard lock(mutex_);
  Iax2Quelch quelch{};
  quelch.hasMusicOnHold = true;
  return PostCommand(CALLQUELCHCMD, &quelch, sizeof quelch, true, 0, "DoCallQuelch");
}

int Iax2Client::DoCallUnquelch() {
  std::lock_guard lock(mutex_);
  return PostCommand(CALLUNQUELCHCMD, nullptr, 0, false, 0, "DoCallUnquelch");
}

int Iax2Client::DoCallDtmf(int digit) {
  std::lock_guard lock(mutex_);
  // `digit` is an index into kKeys: 10 is '*', 11 is '#' and 12 to 15 are 'A' to 'D'. The key
  // travels in the datum's value, without a payload.
  if (digit < 0 || digit > 15) {
    VKX_DEBUG(kLog, "Iax2Client::DoCallDtmf: invalid DTMF code");
    return -2;
  }
  static const char kKeys[] = "0123456789*#ABCD";
  return PostCommand(FTDTMFCMD, nullptr, 0, false, kKeys[digit], "DoCallDtmf");
}

int Iax2Client::DoCallTransfer(const std::string& number, const std::string& context) {
  std::lock_guard lock(mutex_);
  VKX_DEBUG(kLog, "Iax2Client::DoCallTransfer");
  Iax2Transfer transfer{};
  transfer.hasCalledNumber = true;
  CopyField(transfer.calledNumber, number);
  // An empty context is left out of the request instead of being sent as an empty element.
  if (!context.empty()) {
    transfer.hasContext = true;
    CopyField(transfer.context, context);
  }
  return PostCommand(CALLTRANSFERCMD, &transfer, sizeof transfer, true, 0, "DoCallTransfer");
}

// Asks this call's peer to move its media path to `peer` and `callNo`. In IAX2 both legs of one
// transfer carry the same transfer id.
int Iax2Client::DoCallOptimize(const sockaddr_in& peer, int callNo,
                               const std::uint8_t transferId[4]) {
  std::lock_guard lock(mutex_);
  VKX_DEBUG(kLog, "Iax2Client::DoCallTransfer");
  Iax2TxReq request{};
  request.hasCallNo = true;
  request.callNo = callNo;
  request.hasApparentAddr = true;
  // The element carries the address as the engine holds it: family (x86 order), port, address.
  sockaddr_in wire{};
  wire.sin_family = AF_INET;
  wire.sin_port = peer.sin_port;
  wire.sin_addr = peer.sin_addr;
  // The 16 bytes are the whole sockaddr_in: family 2, port 2, address 4 and 8 of padding, which
  // stay zero whatever `peer` holds there. Port and address are in network order already.
  std::memcpy(request.apparentAddr, &wire, 16);
  request.hasTransferId = true;
  std::memcpy(request.transferId, transferId, 4);
  return PostCommand(TXREQCMD, &request, sizeof request, true, 0, "DoCallOptimize");
}

int Iax2Client::DoCallTxRelease() {
  return PostSignal(TXRELCMD, "DoCallTxRelease");
}

int Iax2Client::DoCallTxReject() {
  return PostSignal(TXREJCMD, "DoCallTxReject");
}

int Iax2Client::RemoveNew(const std::uint8_t* header, int length) {
  std::lock_guard lock(mutex_);
  // Only the full header is passed on, so a shorter buffer is refused and bytes beyond the header
  // are ignored.
  if (!header || length < kIax2FullHeader) {
    return -2;
  }
  return PostCommand(CALLRMNEWCMD, header, kIax2FullHeader, true, 0, "RemoveNew");
}

// Either pointer may be null. The result is false while there is no descriptor, as before the
// first start or after a Reset of an outgoing call.
bool Iax2Client::GetPeer(sockaddr_in* peer, int* remoteCallNo) {
  std::lock_guard lock(mutex_);
  if (!cdsc_) {
    return false;
  }
  if (peer) {
    *peer = cdsc_->addr;
  }
  if (remoteCallNo) {
    *remoteCallNo = cdsc_->remoteCallNo;
  }
  return true;
}

void Iax2Client::ReplaceDescriptor(Iax2Cdsc* next) {
  std::lock_guard lock(mutex_);
  // Passing the current descriptor again must change nothing, or it would be freed and then kept
  // in use.
  if (!next || next == cdsc_) {
    return;
  }
  VKX_DEBUG(kLog, "Iax2Client::ReplaceDescriptor");
  iax2_cdsc_free(cdsc_); // detached by the engine already
  cdsc_ = next;
}

void Iax2Client::CopyCauseRecord(const Iax2Datum& datum, Iax2Cause* record) {
  // Cleared first, so a datum of another type or with too short a payload reads as a record
  // without any cause.
  std::memset(record, 0, sizeof *record);
  if (datum.type != kIax2Ctrl || !datum.payload ||
      datum.length < static_cast<int>(sizeof *record)) {
    return;
  }
  std::memcpy(record, datum.payload, sizeof *record);
  // The text comes from a payload that may lack a terminator. It is blanked when its flag is off,
  // so a caller can print it without testing the flag.
  record->userAgent[kIax2Text - 1] = '\0';
  if (!record->hasUserAgent) {
    record->userAgent[0] = '\0';
  }
}

} // namespace vkx
