/*
 * Runs one IAX2 call as a state machine driven from two sides: methods the program calls, and
 * events that HandleIax2Event receives from the call's queue. Both take mutex_ first; the helpers
 * behind them expect it to be held. An outgoing call goes from Dial, perhaps through a DNS wait,
 * to DoDial, ACCEPT and ANSWER; an incoming one goes from Incoming through Ring or Accept. client_
 * sends the protocol commands and media_ carries the sound. Endings pass through DoTerminate,
 * which releases both, and the outcome reaches the program as posted events.
 */
#include "iax2_call.h"

#include "call_manager.h"
#include "codec_table.h"
#include "core_events.h"
#include "error_registry.h"
#include "file_media_stream_source.h"
#include "iax2_audio_media.h"
#include "iax2_client.h"
#include "iax2_manager.h"
#include "iax2_user.h"
#include "iax_media_stream_source.h"
#include "log.h"
#include "object_id.h"

#include <arpa/inet.h>

#include <cstring>
#include <vector>

namespace vkx {
namespace {

constexpr const char* kLog = "iax2";
constexpr const char* P = "Iax2Call::HandleIax2Event: ";
// Mixed into the object id to make the TRANSFERID of a bridged transfer.
constexpr std::uint32_t kTransferIdMask = 0x5A3C96E1u;

bool OneOf(int state, std::initializer_list<int> states) {
  for (int s : states) {
    if (s == state) {
      return true;
    }
  }
  return false;
}

// Digits map to 0-9, '*' to 10, '#' to 11 and 'A'-'D' to 12-15, so 'C' gives 14. Anything else,
// lower-case letters included, gives 17.
int DtmfCode(int c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c == '*') {
    return 10;
  }
  if (c == '#') {
    return 11;
  }
  if (c >= 'A' && c <= 'D') {
    return 12 + (c - 'A');
  }
  return 17;
}

} // namespace

Iax2Call::Iax2Call(Iax2Manager* manager) : Call2Base(kFamilyIax2), manager_(manager) {
  VKX_DEBUG(kLog, "Iax2Call::Iax2Call call= " << GetId());
}

Iax2Call::~Iax2Call() {
  VKX_DEBUG(kLog, "Iax2Call::~Iax2Call call= " << GetId());
}

int Iax2Call::state() {
  std::lock_guard lock(mutex_);
  return state_;
}

// Null when no user is assigned or the user is not an IAX2 one, so callers test the result.
std::shared_ptr<Iax2User> Iax2Call::account() const {
  return std::dynamic_pointer_cast<Iax2User>(user());
}

void Iax2Call::SetState(int state) {
  VKX_DEBUG(kLog, "Iax2Call::SetState " << state_ << " -> " << state);
  state_ = state;
}

void Iax2Call::Post(IEvent* event) {
  manager_->PostEvent(event);
}

// Callers pass their own __LINE__, so that the report names the place of the failure and not this
// helper. The returned code goes into the event that tells the program.
int Iax2Call::Report(int index, int line) {
  return ReportIax2Error(index, line, kScopeCall, GetId(), __FILE__, "Iax2Call");
}

// Without a datum the cause record stays zeroed and is reported like that.
int Iax2Call::ReportCause(const Iax2Datum* datum, int line) {
  Iax2Cause cause{};
  if (datum) {
    Iax2Client::CopyCauseRecord(*datum, &cause);
  }
  return ReportIax2CauseError(cause, kScopeCall, GetId(), __FILE__, line, "Iax2Call");
}

int Iax2Call::codec() const {
  return media_ ? media_->chosenCodec() : 255;
}

void Iax2Call::onUserAssigned() {
  VKX_DEBUG(kLog, "Iax2Call:onUserAssigned: configuring");
}

// Takes one audio medium per call; Run gives the media type, and 0 is audio. The medium may have
// been built under another call id, so it is given this one.
int Iax2Call::AddMedia(const std::shared_ptr<Media>& media) {
  std::lock_guard lock(mutex_);
  if (!media || media->Run() != 0) {
    VKX_DEBUG(kLog, "Iax2Call::AddMedia: unsupported media type");
    return -2;
  }
  auto audio = std::dynamic_pointer_cast<Iax2AudioMedia>(media);
  if (!audio) {
    VKX_DEBUG(kLog, "Iax2Call::AddMedia: unsupported media class");
    return -2;
  }
  if (media_) {
    VKX_DEBUG(kLog, "Iax2Call::AddMedia: protocol does not support multiple media");
    return -2;
  }
  media_ = std::move(audio);
  media_->SetCallId(GetId());
  return 0;
}

// Builds the medium from the user's codec list when Dial finds none. media_ is set only if at
// least one codec has an IAX2 format bit, since the new call must offer both a capability and a
// preferred format.
bool Iax2Call::AutoMedia() {
  VKX_DEBUG(kLog, "Iax2Call::AutoMedia: adding media");
  std::list<int> codecs;
  if (!user() || !user()->GetCodecs(codecs) || codecs.empty()) {
    VKX_DEBUG(kLog, "Iax2Call:AutoMedia: no codecs set");
    return false;
  }
  auto media = std::make_shared<Iax2AudioMedia>(GetId(), manager_->events(),
                                                std::vector<int>(codecs.begin(), codecs.end()));
  if (media->capability() == 0 || media->preferredFormat() == 0) {
    VKX_DEBUG(kLog, "Iax2Call:AutoMedia: no IAX-compatible codecs in the list");
    return false;
  }
  media_ = std::move(media);
  return true;
}

// Makes the queue once and reuses it. It calls shared_from_this, so the call must already be owned
// by a shared_ptr.
bool Iax2Call::EnsureQueue() {
  if (!queue_) {
    queue_ = manager_->CreateQueue(this, shared_from_this(), true);
  }
  return queue_ != nullptr;
}

// Works only on a new call. A return of 0 means the attempt was taken on, not that it succeeded: a
// failure in DoDial or in the name lookup arrives later as a CCallFailure event.
int Iax2Call::Dial(const char* target) {
  std::lock_guard lock(mutex_);
  const std::string destination = target ? target : "";
  VKX_DEBUG(kLog, "Iax2Call::Dial: call= " << GetId() << " dest= " << destination);
  if (state_ != kNew) {
    VKX_DEBUG(kLog, "Iax2Call::Dial: invalid state");
    return -2;
  }
  if (!media_ && !AutoMedia()) {
    return -2;
  }
  auto acct = account();
  if (!acct) {
    return -2;
  }
  std::shared_ptr<VkxDnsResult> query;
  std::uint32_t address = 0;
  std::uint16_t port = 0;
  // True means the address is known already; false means a DNS query was started, whose result
  // comes to onDnsResult or onDnsFailed.
  const bool numeric = acct->GetDestination(query, address, port, this);
  if (numeric && address == 0) {
    VKX_DEBUG(kLog, "Iax2Call:Dial: unable to parse server address");
    return -2;
  }
  if (!numeric && !query) {
    VKX_DEBUG(kLog, "Iax2Call:Dial: no DNS service for the server's name");
    return -2;
  }
  peerPort_ = port;
  number_ = destination;
  // Posted before dialling, so that the program knows the call before a failure event about it can
  // follow.
  Post(new CCallCreate(acct->GetId(), GetId(), destination.c_str()));
  if (numeric) {
    peerAddress_ = address;
    DoDial();
  } else {
    VKX_DEBUG(kLog, "Iax2Call:Dail: resolving destination");
    // State and query are both set while the lock is held, so a result arriving on another thread
    // waits and then finds kResolving.
    SetState(kResolving);
    query_ = std::move(query);
  }
  return 0;
}

void Iax2Call::onDnsResult(VkxDnsResult* result) {
  std::lock_guard lock(mutex_);
  // Keeps the query alive until this callback ends: a failing DoDial reaches DoTerminate, which
  // resets query_ halfway through.
  auto keep = query_;
  if (state_ == kResolving && result) {
    VKX_DEBUG(kLog, "Iax2Call::onDnsResult: resolved " << result->host());
    peerAddress_ = result->address();
    DoDial();
  } else {
    VKX_DEBUG(kLog, "Iax2Call::onDnsResult: invalid state (ignoring)");
  }
  query_.reset();
}

void Iax2Call::onDnsFailed(VkxDnsResult* result) {
  std::lock_guard lock(mutex_);
  auto keep = query_;
  if (state_ == kResolving) {
    VKX_DEBUG(kLog, "Iax2Call::onDnsFailed: failed to resolve " << (result ? result->host() : ""));
    DoFail(11, nullptr, __LINE__);
  } else {
    VKX_DEBUG(kLog, "Iax2Call::onDnsFailed: invalid state (ignoring)");
  }
  query_.reset();
}

// Shared by numeric and resolved destinations, with the lock held. peerAddress_ is in network byte
// order, as it goes into s_addr unchanged. The state becomes kCalling only once the client has
// taken the call; failures before that end the call through DoFail.
void Iax2Call::DoDial() {
  auto acct = account();
  char text[INET_ADDRSTRLEN] = {};
  in_addr a{};
  a.s_addr = peerAddress_;
  inet_ntop(AF_INET, &a, text, sizeof text);
  VKX_DEBUG(kLog, "Iax2Call::DoDial call= " << GetId() << " peer= " << number_ << " dest= " << text
                                            << ":" << peerPort_);
  if (!acct || !media_ || !EnsureQueue()) {
    DoFail(12, nullptr, __LINE__);
    return;
  }
  VKX_DEBUG(kLog, "Iax2Call::DoDial: creating client");
  client_ = std::make_shared<Iax2Client>(*manager_, Iax2Client::kModeOrig, queue_);
  if (client_->CallOrig(peerAddress_, peerPort_, acct->GetName(), acct->secret(),
                        acct->callingName(), acct->callingNumber(), number_, acct->calledContext(),
                        media_->capability(), media_->preferredFormat()) != 0) {
    VKX_DEBUG(kLog, "Iax2Call::DoDial: client failed to create call");
    client_.reset();
    DoFail(12, nullptr, __LINE__);
    return;
  }
  SetState(kCalling);
}

// The medium must have processed the peer's offer before this is called. With a codec chosen, the
// program is told of the call and it waits in kOffered. Without one, the offer is refused with
// cause 58 and no event is posted. A return of 0 therefore covers both a waiting call and a
// successful refusal.
int Iax2Call::Incoming(const std::string& callingNumber, const std::string& callingName,
                       const std::string& third, const std::string& dnid, int autoAnswer,
                       Iax2Cdsc* cdsc, Iax2Clock* clock) {
  std::lock_guard lock(mutex_);
  VKX_DEBUG(kLog, "Iax2Call::Incoming: id= " << GetId());
  if (state_ != kNew) {
    return -2;
  }
  number_ = callingNumber;
  callingName_ = callingName;
  third_ = third;
  dnid_ = dnid;
  const bool chosen = media_ && media_->codecChosen();
  if (chosen) {
    auto acct = account();
    const bool anonymous = !acct || acct->IsAnonymous();
    Post(new CCallCreated(acct ? acct->GetId() : -1, GetId(), callingName_.c_str(), number_.c_str(),
                          third_.c_str(), dnid_.c_str(), !anonymous, autoAnswer));
    Post(new CCallCodecInfo(GetId(), codec(), false));
  }
  if (!EnsureQueue()) {
    VKX_DEBUG(kLog, "Iax2Call::Incoming: can't spawn client");
    return -2;
  }
  client_ = std::make_shared<Iax2Client>(*manager_, cdsc, clock, queue_);
  SetState(kOffered);
  return chosen ? 0 : RunIncomingReject();
}

// Turns the peer's format bits into codec-table indices, in table order and at most 34 of them.
void Iax2Call::PostRemoteCodecs(std::uint32_t mask) {
  std::vector<int> ids;
  for (int i = 0; i < kCodecCount && ids.size() < 34; ++i) {
    if (CodecTable[i].iax2Format & mask) {
      ids.push_back(i);
    }
  }
  Post(new CCallRemoteCodecList(GetId(), ids));
}

// Accepts the offer with the chosen format, without answering the call yet. The state changes only
// on success, so a later Ring or Accept can try again.
int Iax2Call::RunIncoming() {
  VKX_DEBUG(kLog, "Iax2Call::RunIncoming id= " << GetId());
  if (state_ != kOffered || !client_) {
    VKX_DEBUG(kLog, "Iax2Call::RunIncoming: invalid state/client");
    return -2;
  }
  if (!media_ || !media_->codecChosen()) {
    VKX_DEBUG(kLog, "Iax2Call::RunIncoming: media not selected");
    return -2;
  }
  const int result = client_->DoCallTerm(media_->chosenFormat());
  if (result != 0) {
    return result;
  }
  SetState(kIncomingAccepted);
  return 0;
}

// Leaves the call in kRefused, which makes its ending silent: neither DoFail nor QUITCMD posts an
// event in that state.
int Iax2Call::RunIncomingReject() {
  VKX_DEBUG(kLog, "Iax2Call::RunIncomingReject id= " << GetId() << " causeCode= " << 58);
  if (state_ != kOffered || !client_) {
    VKX_DEBUG(kLog, "Iax2Call::RunIncomingReject: invalid state/client");
    return -2;
  }
  const int result = client_->DoCallTermReject(58);
  if (result != 0) {
    return result;
  }
  SetState(kRefused);
  return 0;
}

int Iax2Call::Ring() {
  std::lock_guard lock(mutex_);
  VKX_DEBUG(kLog, "Iax2Call::Ring: id= " << GetId());
  // The first Ring also accepts the offer; later ones find kIncomingAccepted and only signal
  // ringing again.
  if (state_ == kOffered) {
    const int result = RunIncoming();
    if (result != 0) {
      return result;
    }
  }
  if (state_ == kIncomingAccepted && client_) {
    return client_->DoCallRing();
  }
  VKX_DEBUG(kLog, "Iax2Call::Ring: invalid state");
  return -2;
}

int Iax2Call::Accept() {
  std::lock_guard lock(mutex_);
  VKX_DEBUG(kLog, "Iax2Call::Accept: id= " << GetId());
  // Accept works with or without an earlier Ring, because it accepts a still open offer itself.
  if (state_ == kOffered && RunIncoming() != 0) {
    VKX_DEBUG(kLog, "Iax2Call::Accept: can't run client thread");
    return -2;
  }
  if (state_ != kIncomingAccepted) {
    VKX_DEBUG(kLog, "Iax2Call::Accept: invalid state");
    return -2;
  }
  if (!media_ || !media_->codecChosen() || !client_) {
    VKX_DEBUG(kLog, "Iax2Call::Accept: media not selected");
    return -2;
  }
  if (client_->DoCallAnswer() != 0) {
    VKX_DEBUG(kLog, "Iax2Call::Accept: failed to answer call");
    return -2;
  }
  StartMedia();
  Post(new CCallAccepted(GetId(), codec(), 0));
  SetState(kConnected);
  return 0;
}

int Iax2Call::Reject() {
  std::lock_guard lock(mutex_);
  VKX_DEBUG(kLog, "Iax2Call::Reject: id= " << GetId());
  // The offer has been accepted already, so the client is asked to reject the call and the
  // CCallHangup event follows when QUITCMD arrives. In other states DoHangup picks the right way
  // to end.
  if (state_ == kIncomingAccepted && client_) {
    client_->DoCallReject();
    SetState(kClosing);
    return 0;
  }
  return DoHangup(17);
}

int Iax2Call::Hangup() {
  std::lock_guard lock(mutex_);
  VKX_DEBUG(kLog, "Iax2Call::Hangup: id= " << GetId());
  return DoHangup(16);
}

void Iax2Call::Shutdown() {
  std::lock_guard lock(mutex_);
  VKX_DEBUG(kLog, "Iax2Call::Shutdown: id= " << GetId());
  DoHangup(16);
}

// There are three ways out. A call that has sent nothing is closed at once, an open offer is
// rejected, and a running call asks the client to hang up and waits in kClosing for QUITCMD, which
// posts the final event. A repeated hang-up while closing does nothing and returns 0.
int Iax2Call::DoHangup(int cause) {
  switch (state_) {
  case kNew:
  case kResolving:
    VKX_DEBUG(kLog, "Iax2Call::DoHangup: terminating immediately");
    SetState(kClosed);
    break;
  case kOffered:
    // The peer's NEW is answered: a REJECT with the cause, whose end then closes the call
    // without a second event.
    if (client_ && client_->DoCallTermReject(cause) == 0) {
      VKX_DEBUG(kLog, "Iax2Call::DoHangup: rejecting the offered call, cause " << cause);
      Post(new CCallHangup(GetId(), Report(22, __LINE__)));
      SetState(kRefused);
      return 0;
    }
    VKX_DEBUG(kLog, "Iax2Call::DoHangup: client went away, terminating");
    SetState(kClosed);
    break;
  case kClosing:
    VKX_DEBUG(kLog, "Iax2Call::DoHangup: already closing");
    return 0;
  case kClosed:
    VKX_DEBUG(kLog, "Iax2Call::DoHangup: already closed");
    break;
  case kRefused:
    VKX_DEBUG(kLog, "Iax2Call::DoHangup: invalid state, terminating");
    SetState(kClosed);
    break;
  default:
    if (state_ > kClosed) {
      VKX_DEBUG(kLog, "Iax2Call::DoHangup: invalid state, terminating");
      SetState(kClosed);
      break;
    }
    if (!client_) {
      VKX_DEBUG(kLog, "Iax2Call::DoHangup: client went away, terminating");
      SetState(kClosed);
      break;
    }
    // Bridging is given up first, so that the other leg returns to kConnected instead of waiting
    // for this one. DoFailTransfer sets this call to kConnected as well, and the hang-up goes on
    // from there.
    if (state_ == kOptimizingFirst || state_ == kOptimizingSecond) {
      DoFailTransfer(22, nullptr, __LINE__);
    }
    VKX_DEBUG(kLog, "Iax2Call::DoHangup: finishing call");
    StopMedia();
    // Kept so that ResendAfterGlare can repeat the hang-up with the same cause.
    hangupCause_ = cause;
    client_->DoCallHangup(cause);
    SetState(kClosing);
    break;
  }
  // Only the branches that ended at once get here in kClosed; kClosing still waits for the client.
  if (state_ == kClosed) {
    Finish(Report(22, __LINE__));
  }
  return 0;
}

// Releases what the call holds, but posts no event and leaves the state to the caller. It can run
// more than once, as each member is tested or reset harmlessly.
void Iax2Call::DoTerminate() {
  query_.reset();
  if (queue_) {
    // The handler is detached before the queue is removed, so that no further event is delivered
    // to a call being taken apart.
    queue_->SetHandler(nullptr, nullptr);
    manager_->RemoveQueue(queue_, true);
    queue_.reset();
  }
  client_.reset();
  // The recording is detached while its source still exists. recording_ itself stays until
  // CloseRecording or Destroy.
  if (media_ && recording_ && media_->source()) {
    media_->source()->StopRecording();
  }
  media_.reset();
  optimizePeer_.reset();
  optimizeQueue_.reset();
  // Still set here only if this transfer call ended before its ANSWER, so the original call is
  // taken off hold again. The reference is moved out first, so a second pass finds nothing to do.
  if (transferMaster_) {
    VKX_DEBUG(kLog, "Iax2Call:DoTerminate: Unholding TRANSFER master");
    auto master = std::move(transferMaster_);
    master->Unhold();
  }
}

// Ends a call in the ordinary way: release, one CCallHangup event, then the mark for the call
// manager. It does not set kClosed; the callers do.
void Iax2Call::Finish(int code) {
  DoTerminate();
  Post(new CCallHangup(GetId(), code));
  if (CallManager* calls = manager_->callManager()) {
    calls->MarkCallDead(GetId());
  }
}

// Ends a call with CCallFailure instead of CCallHangup. A datum from the peer supplies the cause;
// without one, the index selects the error. A refused call gets no event, but is released and
// marked dead all the same.
void Iax2Call::DoFail(int index, const Iax2Datum* datum, int line) {
  DoTerminate();
  if (state_ != kRefused) {
    const int code = datum ? ReportCause(datum, line) : Report(index, line);
    Post(new CCallFailure(GetId(), code));
  }
  if (CallManager* calls = manager_->callManager()) {
    calls->MarkCallDead(GetId());
  }
  SetState(kClosed);
}

// Takes the call down without posting an event from here, and drops the recording too, which
// DoTerminate leaves alone.
void Iax2Call::Destroy() {
  std::lock_guard lock(mutex_);
  DoTerminate();
  SetState(kClosed);
  recording_.reset();
  Call2Base::Destroy();
}

void Iax2Call::StartMedia() {
  if (!media_ || !client_) {
    return;
  }
  media_->Start(client_->VoiceChannel());
  // A restart after a hold makes a new source, so a recording that is switched on has to be
  // attached to it again.
  if (recording_ && recordingOn_ && media_->source()) {
    media_->source()->StartRecording(recordingType_, recording_);
  }
}

void Iax2Call::StopMedia() {
  if (media_) {
    media_->Stop();
  }
}

int Iax2Call::Hold() {
  std::lock_guard lock(mutex_);
  return DoHold();
}

int Iax2Call::Unhold() {
  std::lock_guard lock(mutex_);
  return DoUnhold();
}

// Gives -2 where a hold makes no sense, 0 where the call is ending and nothing is left to do, and
// 1 where the caller should go on. DoHold and DoUnhold return the first two as they are.
int Iax2Call::HoldApplies(const char* name) const {
  VKX_DEBUG(kLog, "Iax2Call::" << name << ": call= " << GetId());
  if (state_ == kRefused || state_ > kClosed) {
    VKX_DEBUG(kLog, "Iax2Call::" << name << ": unhandled state " << state_);
    return -2;
  }
  return state_ == kClosing || state_ == kClosed ? 0 : 1;
}

// Local sound stops in any state that allows a hold, but QUELCH goes out only on an established
// call the peer is not holding itself. Otherwise quelchPending_ keeps the request for CheckQuelch,
// which runs after ACCEPT, after TRANSFERACK and when the peer ends its hold.
int Iax2Call::DoHold() {
  if (const int applies = HoldApplies("DoHold"); applies <= 0) {
    return applies;
  }
  localHold_ = true;
  StopMedia();
  if (OneOf(state_, {kAccepted, kEarlyMedia, kIncomingAccepted, kConnected}) && !remoteHold_ &&
      client_) {
    return client_->DoCallQuelch();
  }
  VKX_DEBUG(kLog, "Iax2Call:DoHold: postponing QUELCH");
  quelchPending_ = true;
  return 0;
}

int Iax2Call::DoUnhold() {
  if (const int applies = HoldApplies("DoUnhold"); applies <= 0) {
    return applies;
  }
  localHold_ = false;
  // While the peer still holds the call, only our own flags are cleared; the sound comes back
  // later through DoRemoteUnhold.
  if (!remoteHold_ && media_ && client_) {
    StartMedia();
    if (OneOf(state_, {kAccepted, kEarlyMedia, kIncomingAccepted, kConnected})) {
      return client_->DoCallUnquelch();
    }
  } else {
    VKX_DEBUG(kLog, "Iax2Call::DoUnhold: not sending UNQUELCH");
  }
  VKX_DEBUG(kLog, "Iax2Call:DoUnhold: clearing QUELCH flag");
  quelchPending_ = false;
  return 0;
}

int Iax2Call::DoRemoteUnhold() {
  VKX_DEBUG(kLog, "Iax2Call:DoRemoteUnhold id= " << GetId());
  // Read before the flag is cleared: an UNQUELCH on a call nobody held must not start the sound.
  const bool wasHeld = remoteHold_ || localHold_;
  remoteHold_ = false;
  Post(new CCallUnhold(GetId()));
  // Our own hold outlasts the peer's, so the sound stays off and a postponed QUELCH is sent now.
  if (localHold_) {
    CheckQuelch();
  } else if (wasHeld) {
    if (media_ && client_) {
      StartMedia();
    } else {
      VKX_DEBUG(kLog, "Iax2Call::DoRemoteUnhold: can't start media");
    }
  }
  return 0;
}

void Iax2Call::CheckQuelch() {
  VKX_DEBUG(kLog, "Iax2Call::CheckQuelch id= " << GetId());
  if (!OneOf(state_, {kAccepted, kEarlyMedia, kIncomingAccepted, kConnected})) {
    VKX_DEBUG(kLog, "Iax2Call::CheckQuelch: ignoring state " << state_);
    return;
  }
  if (!quelchPending_ || !client_) {
    return;
  }
  // Cleared before sending, so that one postponed request leads to one QUELCH. A failure to send
  // ends the call.
  quelchPending_ = false;
  VKX_DEBUG(kLog, "Iax2Call::CheckQuelch: sending postponed QUELCH");
  if (client_->DoCallQuelch() != 0) {
    VKX_DEBUG(kLog, "Iax2Call::CheckQuelch: DoCallQuelch failed");
    DoFail(12, nullptr, __LINE__);
  }
}

// A return of 0 says only that the key was tried: whether the client took it is told by the result
// in CCallDTMFResult, 0 or -2. A wrong state or a DTMF mode other than 1 or 2 returns -2 without
// an event.
int Iax2Call::SendDTMF(int key) {
  std::lock_guard lock(mutex_);
  VKX_DEBUG(kLog, "Iax2Call::SendDTMF: call= " << GetId() << " dtmf= " << key);
  if (!OneOf(state_, {kAccepted, kEarlyMedia, kConnected})) {
    VKX_DEBUG(kLog, "Iax2Call::SendDTMF: invalid state");
    return -2;
  }
  if (dtmfMode() != 1 && dtmfMode() != 2) {
    return -2;
  }
  int result = client_ ? client_->DoCallDtmf(key) : -2;
  if (result != 0) {
    VKX_DEBUG(kLog, "Iax2Call::SendDTMF: DoCallDtmf failed");
    result = -2;
  }
  Post(new CCallDTMFResult(GetId(), result));
  return 0;
}

int Iax2Call::OpenRecording(int a, int b) {
  return OpenRecordingFile(reinterpret_cast<const char*>(static_cast<std::intptr_t>(a)), b);
}

// Replaces an earlier recording, after detaching it from the running source. The new one is
// created but stays off until StartRecording; the type is kept for each later attachment.
int Iax2Call::OpenRecordingFile(const char* path, int b) {
  std::lock_guard lock(mutex_);
  VKX_DEBUG(kLog, "Iax2Call::OpenRecording: " << (path ? path : "") << " type= " << b);
  if (recording_ && media_ && media_->source()) {
    media_->source()->StopRecording();
  }
  recording_ = std::make_shared<VkxMedia::FileMediaStreamSource>(path);
  recordingType_ = b;
  recordingOn_ = false;
  recording_->Create();
  return 0;
}

int Iax2Call::StartRecording() {
  std::lock_guard lock(mutex_);
  if (recording_ && media_) {
    recording_->Start();
    // Set even when no sound is running yet, so that StartMedia attaches the recording as soon as
    // a source exists.
    recordingOn_ = true;
    if (media_->source()) {
      media_->source()->StartRecording(recordingType_, recording_);
    }
  }
  return 0;
}

int Iax2Call::StopRecording() {
  std::lock_guard lock(mutex_);
  if (recording_ && media_) {
    // The source is detached before the file is stopped, so that it no longer writes to it.
    // recording_ stays set, and StartRecording can resume it.
    if (media_->source()) {
      media_->source()->StopRecording();
    }
    recording_->Stop();
    recordingOn_ = false;
  }
  return 0;
}

int Iax2Call::CloseRecording() {
  std::lock_guard lock(mutex_);
  if (recording_ && media_ && media_->source()) {
    media_->source()->StopRecording();
  }
  recording_.reset();
  recordingOn_ = false;
  return 0;
}

// Voice frames and control events come in through here; a datum of another type ends the call with
// an error.
void Iax2Call::HandleIax2Event(Iax2Datum& datum) {
  std::lock_guard lock(mutex_);
  if (datum.type == kIax2Normal) {
    HandleVoice(datum);
    return;
  }
  if (datum.type != kIax2Ctrl) {
    VKX_DEBUG(kLog, P << "unhandled type " << datum.type);
    DoFail(21, nullptr, __LINE__);
    return;
  }
  HandleCtrl(datum);
}

void Iax2Call::HandleVoice(Iax2Datum& datum) {
  // Voice between ACCEPT and ANSWER is early media, such as a ringing tone, so the sound starts
  // before the call is connected. The first frame moves the state on, so this runs once.
  if (state_ == kAccepted) {
    VKX_DEBUG(kLog, P << "early media detected");
    if (!media_) {
      VKX_DEBUG(kLog, P << "media went away");
      DoFail(14, nullptr, __LINE__);
      return;
    }
    StartMedia();
    Post(new CCallEarlyMedia(GetId(), codec()));
    SetState(kEarlyMedia);
  }
  // Media state 2 means streaming, so voice that arrives during a hold is dropped, as are empty
  // frames.
  if (OneOf(state_, {kEarlyMedia, kConnected, kTransferring, kTransferRequested, kOptimizingFirst,
                     kOptimizingSecond}) &&
      media_ && media_->state() == 2 && media_->source() && datum.payload && datum.length > 0) {
    media_->source()->PutVoiceFrame(datum.time, datum.payload, datum.length);
  }
}

void Iax2Call::HandleCtrl(Iax2Datum& datum) {
  VKX_DEBUG(kLog, P << "CTRL " << iax2_event_name(datum.event));
  switch (datum.event) {
  case HANGUP:
    VKX_DEBUG(kLog, P << "HANGUP");
    // The other leg is released from the bridging before this one ends; otherwise it would keep
    // waiting for a transfer that can no longer happen.
    if (state_ == kOptimizingFirst || state_ == kOptimizingSecond) {
      DoFailTransfer(0, &datum, __LINE__);
    }
    // DoFail is used because it stays silent in kRefused, while Finish would post a hang-up event.
    if (state_ == kRefused) {
      DoFail(0, &datum, __LINE__);
      return;
    }
    Finish(ReportCause(&datum, __LINE__));
    SetState(kClosed);
    return;
  case REJECT:
    VKX_DEBUG(kLog, P << "rejected");
    DoFail(0, &datum, __LINE__);
    return;
  case BUSY:
    VKX_DEBUG(kLog, P << "BUSY");
    Finish(Report(23, __LINE__));
    SetState(kClosed);
    return;
  case ACCEPT: {
    if (state_ != kCalling) {
      VKX_DEBUG(kLog, P << "invalid state (ignore)");
      return;
    }
    if (!media_) {
      VKX_DEBUG(kLog, P << "media went away");
      DoFail(15, nullptr, __LINE__);
      return;
    }
    // The payload must have exactly the size of the record. It is copied with memcpy, which does
    // not depend on the payload's alignment.
    if (datum.payload && datum.length == static_cast<int>(sizeof(Iax2Accept))) {
      Iax2Accept accept;
      std::memcpy(&accept, datum.payload, sizeof accept);
      const std::uint32_t mask =
          (accept.hasCapability ? accept.capability : 0) | (accept.hasFormat ? accept.format : 0);
      if (mask != 0) {
        PostRemoteCodecs(mask);
      }
      if (accept.hasFormat) {
        VKX_DEBUG(kLog, P << "selected format " << accept.format);
        if (!media_->ProcessAnswer(accept.format)) {
          VKX_DEBUG(kLog, P << "format not present in our offer");
          DoFail(16, nullptr, __LINE__);
          return;
        }
      }
    }
    // An ACCEPT that named no format leaves no codec chosen, and the call stays in kCalling.
    // CheckQuelch must follow the state change, because it ignores kCalling and would not send a
    // hold asked for while dialling.
    if (media_->codecChosen()) {
      Post(new CCallCodecInfo(GetId(), codec(), false));
      SetState(kAccepted);
      CheckQuelch();
    }
    return;
  }
  case ANSWER:
    if (state_ != kAccepted && state_ != kEarlyMedia) {
      VKX_DEBUG(kLog, P << "invalid state (ignore)");
      return;
    }
    if (!media_) {
      VKX_DEBUG(kLog, P << "media went away");
      DoFail(15, nullptr, __LINE__);
      return;
    }
    Post(new CCallAccepted(GetId(), codec(), 1));
    // A call held by either side connects without sound, which starts when the hold ends.
    if (!localHold_ && !remoteHold_) {
      StartMedia();
    }
    SetState(kConnected);
    // This call was made to carry out a transfer, and its target has answered, so the original
    // call is no longer needed. Moving the reference out also keeps DoTerminate from taking that
    // call off hold later.
    if (transferMaster_) {
      VKX_DEBUG(kLog, P << "Hanging up TRANSFER master");
      auto master = std::move(transferMaster_);
      master->Hangup();
    }
    return;
  case PROCEEDING:
    VKX_DEBUG(kLog, P << "proceeding");
    return;
  case RINGING:
    if (OneOf(state_, {kCalling, kAccepted, kEarlyMedia})) {
      VKX_DEBUG(kLog, P << "ringing");
      Post(new CCallRinging(GetId()));
    } else {
      VKX_DEBUG(kLog, P << "invalid state");
    }
    return;
  case QUELCH:
    VKX_DEBUG(kLog, P << "remote QUELCH request");
    Post(new CCallHold(GetId()));
    remoteHold_ = true;
    // Both sides now hold. Marking ours as pending makes DoRemoteUnhold repeat our QUELCH once the
    // peer resumes.
    if (localHold_) {
      VKX_DEBUG(kLog, P << "scheduling QUELCH on remote UNQUELCH");
      quelchPending_ = true;
    }
    StopMedia();
    return;
  case UNQUELCH:
    DoRemoteUnhold();
    return;
  case TRANSFER: {
    VKX_DEBUG(kLog, P << "TRANSFER");
    if (!datum.payload || datum.length != static_cast<int>(sizeof(Iax2Transfer))) {
      return;
    }
    Iax2Transfer transfer;
    std::memcpy(&transfer, datum.payload, sizeof transfer);
    // Both texts are cut at the last byte, as the peer's data could fill the arrays without a
    // terminator.
    transfer.calledNumber[kIax2Text - 1] = transfer.context[kIax2Text - 1] = '\0';
    if (!transfer.hasCalledNumber || transfer.calledNumber[0] == '\0') {
      VKX_DEBUG(kLog, P << "TRANSFER: empty callnum");
      return;
    }
    transferNumber_ = transfer.calledNumber;
    transferContext_ = transfer.hasContext ? transfer.context : "";
    VKX_DEBUG(kLog, P << "TRANSFER: callnum: " << transferNumber_ << ", ctx: " << transferContext_);
    // Only a connected call can be transferred. It then waits in kTransferRequested until the
    // program calls TransferAccept, which dials the stored number, or TransferReject.
    if (state_ == kConnected) {
      Post(new CCallTransferStarted(GetId(), transferNumber_.c_str(), transferNumber_.c_str(),
                                    transferContext_.c_str()));
      SetState(kTransferRequested);
    } else {
      VKX_DEBUG(kLog, P << "TRANSFER: ignoring in state " << state_);
    }
    return;
  }
  case TRANSFERACK:
    // The peer has taken on our unattended transfer. The call goes back to kConnected, and a hold
    // asked for meanwhile is sent now, since DoHold only postpones it in kTransferring.
    if (state_ == kTransferring) {
      Post(new CCallTransferSucceeded(GetId()));
      SetState(kConnected);
      CheckQuelch();
    } else {
      VKX_DEBUG(kLog, P << "TRANSFERACK: invalid state= " << state_);
    }
    return;
  case TXREADY:
    HandleTxReady(datum);
    return;
  case TXREJ:
    VKX_DEBUG(kLog, P << "TXREJ");
    if (state_ == kConnected) {
      VKX_DEBUG(kLog, P << "TXREJ: ignoring late reject in state " << state_);
    } else if (state_ == kOptimizingFirst || state_ == kOptimizingSecond) {
      DoFailTransfer(24, nullptr, __LINE__);
    } else {
      VKX_DEBUG(kLog, P << "TXREJ: invalid state " << state_);
    }
    return;
  case TXREJCMD:
    VKX_DEBUG(kLog, P << "TXREJCMD");
    // This event is put into the first leg's queue by the second leg's DoFailTransfer, so unlike
    // TXREJ it counts only in kOptimizingFirst.
    if (state_ == kConnected) {
      VKX_DEBUG(kLog, P << "TXREJCMD: ignoring in state " << state_);
    } else if (state_ == kOptimizingFirst) {
      DoFailTransfer(24, nullptr, __LINE__);
    } else {
      VKX_DEBUG(kLog, P << "TXREJCMD: invalid state: " << state_);
    }
    return;
  case RELCDSCCMD:
    if (!client_) {
      VKX_DEBUG(kLog, P << "client went away");
      return;
    }
    VKX_DEBUG(kLog, P << "switching client descriptor");
    // The call now talks to another peer, so the new descriptor is installed first and a hold set
    // by the old peer is lifted after it.
    client_->ReplaceDescriptor(datum.cdsc);
    DoRemoteUnhold();
    return;
  case INVAL:
    VKX_DEBUG(kLog, P << "terminating on error");
    DoFail(20, nullptr, __LINE__);
    return;
  case FTDTMF: {
    VKX_DEBUG(kLog, P << "DTMF");
    VKX_DEBUG(kLog, P << "DTMF char: " << static_cast<char>(datum.value));
    const int code = DtmfCode(datum.value);
    VKX_DEBUG(kLog, P << "DTMF code: " << code);
    Post(new CCallDtmfReceived(GetId(), code));
    return;
  }
  case FTHTML: {
    VKX_DEBUG(kLog, P << "HTML");
    if (datum.payload && datum.length > 0) {
      // The text is built from its length, as the payload need not end in zero, and is cut at 4096
      // bytes: a payload of 5000 loses its last 904.
      const std::string text(reinterpret_cast<const char*>(datum.payload),
                             static_cast<std::size_t>(datum.length < 4096 ? datum.length : 4096));
      VKX_DEBUG(kLog, P << "URL: " << text);
      Post(new CCallRecvURL(GetId(), text.c_str()));
    }
    return;
  }
  case TIMEOUTCMD:
    VKX_DEBUG(kLog, P << "terminating on error");
    DoFail(13, nullptr, __LINE__);
    return;
  case GLARECMD:
    VKX_DEBUG(kLog, P << "GLARECMD(" << iax2_event_name(datum.value) << ")");
    // The value names the command that was withdrawn, for instance HANGUP.
    ResendAfterGlare(datum.value);
    return;
  case GLAREENDCMD:
    VKX_DEBUG(kLog, P << "GLAREENDCMD");
    return;
  case UNKNOWNERRORCMD:
    VKX_DEBUG(kLog, P << "terminating on unhandled internal state");
    DoFail(21, nullptr, __LINE__);
    return;
  case QUITCMD:
    VKX_DEBUG(kLog, P << "client thread finished");
    // The client has finished, and the state tells how to report it: nothing new for a call that
    // never started or is already closed, error 22 for a hang-up we were waiting for, and error 17
    // for a call that lost its client unexpectedly.
    if (state_ == kNew || state_ == kClosed) {
      DoTerminate();
    } else if (state_ == kRefused) {
      // A refused offer ends quietly: the main program was told already, or never heard of it.
      DoTerminate();
      if (CallManager* calls = manager_->callManager()) {
        calls->MarkCallDead(GetId());
      }
    } else if (state_ == kOptimizingFirst || state_ == kOptimizingSecond) {
      // Frees the other leg and reports the failed transfer; the call itself is then ended
      // separately.
      DoFailTransfer(17, nullptr, __LINE__);
      Finish(Report(17, __LINE__));
    } else if (state_ == kClosing) {
      Finish(Report(22, __LINE__));
    } else {
      Finish(Report(17, __LINE__));
    }
    SetState(kClosed);
    return;
  default:
    VKX_DEBUG(kLog, P << "unhandled CTRL event " << iax2_event_name(datum.event));
    return;
  }
}

// The engine withdrew a frame of ours that crossed one of the peer's: the commands whose loss
// would leave the call in a wrong state (a hang-up never sent, an answer or hold never seen, a
// released leg whose end waits for the acknowledgement of its TXREL) are given again.
void Iax2Call::ResendAfterGlare(int event) {
  if (!client_) {
    return;
  }
  // A command is repeated only while the state still calls for it: a QUELCH withdrawn after the
  // user has resumed the call, for example, is not sent again.
  switch (event) {
  case HANGUP:
    if (state_ == kClosing) {
      client_->DoCallHangup(hangupCause_);
    }
    break;
  case ANSWER:
    if (state_ == kConnected) {
      client_->DoCallAnswer();
    }
    break;
  case QUELCH:
    if (localHold_) {
      client_->DoCallQuelch();
    }
    break;
  case UNQUELCH:
    if (!localHold_ && !remoteHold_) {
      client_->DoCallUnquelch();
    }
    break;
  case TXREL:
    if (state_ == kClosing && transferReleased_) {
      client_->DoCallTxRelease();
    }
    break;
  default:
    break;
  }
}

// Hands an event from one leg to the other through its queue, without locking that call. The queue
// owns the datum once it is appended; if that fails, it is freed here.
void Iax2Call::AppendToQueue(const std::shared_ptr<Iax2Queue>& queue, int event) {
  Iax2Datum* d = iax2_datum_ctrl(event, nullptr, 0, false, true);
  if (d && !iax2_queue_append(queue->fifo(), d)) {
    iax2_datum_free(d);
  }
}

int Iax2Call::UnattendedTransfer(const char* target) {
  std::lock_guard lock(mutex_);
  VKX_DEBUG(kLog, "Iax2Call::UnattendedTransfer: id= " << GetId());
  auto acct = account();
  if (state_ != kConnected || !client_ || !acct) {
    VKX_DEBUG(kLog, "Iax2Call::UnattendedTransfer: invalid state");
    return -2;
  }
  // On success the call waits in kTransferring for TRANSFERACK; on failure it stays connected and
  // the client's result is returned.
  const int result = client_->DoCallTransfer(target ? target : "", acct->calledContext());
  if (result == 0) {
    SetState(kTransferring);
  }
  return result;
}

// Only returns the call to kConnected; no command is sent to the peer, and the argument is not
// used.
int Iax2Call::TransferReject(int) {
  std::lock_guard lock(mutex_);
  if (state_ != kTransferRequested) {
    VKX_DEBUG(kLog, "Iax2Call::TransferReject: invalid state " << state_);
    return -2;
  }
  SetState(kConnected);
  return 0;
}

// Carries out a transfer the peer asked for: holds this call, then dials the stored number in a
// new call that refers back to this one. The ANSWER of the new call hangs this one up; if the new
// call ends earlier, this one is taken off hold.
int Iax2Call::TransferAccept(int* newCallId) {
  std::lock_guard lock(mutex_);
  VKX_DEBUG(kLog, "Iax2Call::TransferAccept: id= " << GetId());
  if (state_ != kTransferRequested) {
    VKX_DEBUG(kLog, "Iax2Call::TransferAccept: invalid state " << state_);
    return -2;
  }
  // Must come before DoHold, which sends QUELCH in kConnected but only postpones it in
  // kTransferRequested.
  SetState(kConnected);
  VKX_DEBUG(kLog, "Iax2Call::TransferAccept: putting call on hold");
  if (DoHold() != 0) {
    VKX_DEBUG(kLog, "Iax2Call::TransferAccept: DoHold failed");
    return -2;
  }
  auto next = std::make_shared<Iax2Call>(manager_);
  next->AssignUser(user());
  // Set before dialling, so that every later outcome of the new call finds the call it stands in
  // for.
  next->transferMaster_ = shared_from_this();
  CallManager* calls = manager_->callManager();
  if (calls) {
    calls->AddCall(next);
  }
  std::list<int> codecs;
  if (user() && user()->GetCodecs(codecs) && !codecs.empty() &&
      next->AddMedia(std::make_shared<Iax2AudioMedia>(
          next->GetId(), manager_->events(), std::vector<int>(codecs.begin(), codecs.end()))) ==
          0) {
    if (next->Dial(transferNumber_.c_str()) == 0) {
      VKX_DEBUG(kLog, "Iax2Call::TransferAccept: transfer call dialled successfully");
      if (newCallId) {
        *newCallId = next->GetId();
      }
      return 0;
    }
    VKX_DEBUG(kLog, "Iax2Call::TransferAccept: Dial failed");
  } else {
    VKX_DEBUG(kLog, "Iax2Call::TransferAccept: Media failed");
  }
  VKX_DEBUG(kLog, "Iax2Call::TransferAccept: retrieving call on failure");
  {
    // The back reference is cut before Destroy, because DoTerminate would otherwise take this call
    // off hold a second time.
    std::lock_guard other(next->mutex_);
    next->transferMaster_.reset();
  }
  DoUnhold();
  if (calls) {
    calls->RemoveCall(next->GetId());
  }
  next->Destroy();
  return -2;
}

// Joins the peers of two connected calls directly. Each client is told the address and call number
// of the other call's peer; once both peers report TXREADY, both legs are released. This call
// becomes the first leg, which decides and reports, and the other one the second.
int Iax2Call::AttendedTransfer(const std::shared_ptr<Call2>& other) {
  std::lock_guard lock(mutex_);
  auto peer = std::dynamic_pointer_cast<Iax2Call>(other);
  VKX_DEBUG(kLog, "Iax2Call::AttendedTransfer: id= " << GetId()
                                                     << " to= " << (other ? other->GetId() : -1));
  if (!peer) {
    VKX_DEBUG(kLog, "Iax2Call::AttendedTransfer: not an IAX2 call");
    return -2;
  }
  // Checked before the peer's lock is taken, since the other call may be this very one.
  if (peer.get() == this) {
    VKX_DEBUG(kLog, "Iax2Call::AttendedTransfer: invalid state (b)");
    return -2;
  }
  std::lock_guard otherLock(peer->mutex_);
  if (state_ != kConnected || !client_) {
    VKX_DEBUG(kLog, "Iax2Call::AttendedTransfer: invalid state (a)");
    return -2;
  }
  if (peer->state_ != kConnected || !peer->client_) {
    VKX_DEBUG(kLog, "Iax2Call::AttendedTransfer: invalid state (b)");
    return -2;
  }
  sockaddr_in ours{}, theirs{};
  int ourCall = 0, theirCall = 0;
  if (!client_->GetPeer(&ours, &ourCall) || !peer->client_->GetPeer(&theirs, &theirCall)) {
    VKX_DEBUG(kLog, "Iax2Call::AttendedTransfer: invalid state (a)");
    return -2;
  }
  // Both legs carry the same four bytes, most significant first, so that the two requests can be
  // matched. Object id 1 gives 0x5A3C96E0, sent as 5A 3C 96 E0.
  const std::uint32_t id = static_cast<std::uint32_t>(NextObjectId()) ^ kTransferIdMask;
  const std::uint8_t transferId[4] = {
      static_cast<std::uint8_t>(id >> 24), static_cast<std::uint8_t>(id >> 16),
      static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id)};
  if (client_->DoCallOptimize(theirs, theirCall, transferId) != 0) {
    VKX_DEBUG(kLog, "Iax2Call::AttendedTransfer: local optimize failed");
    return -2;
  }
  if (peer->client_->DoCallOptimize(ours, ourCall, transferId) != 0) {
    VKX_DEBUG(kLog, "Iax2Call::AttendedTransfer: dest optimize failed");
    client_->DoCallTxReject(); // the first leg's request is withdrawn
    return -2;
  }
  // The first leg holds the second call itself, while the second holds only the first one's queue.
  // The two calls thus do not keep each other alive, and the second can report without locking the
  // first.
  SetState(kOptimizingFirst);
  optimizePeer_ = peer;
  transferReady_ = false;
  peer->SetState(kOptimizingSecond);
  peer->optimizePeer_.reset();
  peer->transferReady_ = false;
  peer->optimizeQueue_ = queue_;
  return 0;
}

void Iax2Call::HandleTxReady(const Iax2Datum& datum) {
  VKX_DEBUG(kLog, P << "TXREADY");
  if (state_ == kClosing || state_ == kClosed) {
    VKX_DEBUG(kLog, P << "TXREADY: ignoring in state " << state_);
    return;
  }
  // The second leg notes its own readiness and passes the event on, so that the decision is made
  // in the first leg's handler, which locks the first leg and then the second.
  if (state_ == kOptimizingSecond) {
    transferReady_ = true;
    if (optimizeQueue_) {
      AppendToQueue(optimizeQueue_, TXREADY);
    } else {
      VKX_DEBUG(kLog, P << "TXREADY: queue went away");
    }
    return;
  }
  if (state_ != kOptimizingFirst) {
    VKX_DEBUG(kLog, P << "TXREADY: invalid state: " << state_);
    return;
  }
  if (!client_) {
    VKX_DEBUG(kLog, P << "TXREADY: client went away");
    DoFail(17, nullptr, __LINE__);
    return;
  }
  if (!optimizePeer_) {
    VKX_DEBUG(kLog, P << "TXREADY: peer went away");
    DoFailTransfer(18, nullptr, __LINE__);
    return;
  }
  // Only this leg's own peer makes it ready; the second leg's forwarded TXREADY only runs the
  // test, so that neither leg is released before both peers are ready.
  if (!datum.fromClient) {
    transferReady_ = true;
  }
  auto peer = optimizePeer_;
  std::lock_guard peerLock(peer->mutex_);
  if (peer->state_ != kOptimizingSecond) {
    VKX_DEBUG(kLog, P << "TXREADY: peer invalid state: " << peer->state_);
    peer->DoFail(18, nullptr, __LINE__);
    DoFailTransfer(18, nullptr, __LINE__);
    return;
  }
  if (!peer->client_) {
    VKX_DEBUG(kLog, P << "TXREADY: peer client went away");
    peer->DoFail(17, nullptr, __LINE__);
    DoFailTransfer(17, nullptr, __LINE__);
    return;
  }
  // Whichever TXREADY comes last passes this test: after the first one, one of the two flags is
  // still false and the handler just waits.
  if (!peer->transferReady_ || !transferReady_) {
    VKX_DEBUG(kLog, P << "TXREADY: waiting for peer's TXREADY");
    return;
  }
  VKX_DEBUG(kLog, P << "TXREADY on both call legs, releasing");
  // The second release is tried only if the first succeeds. Both calls then wait in kClosing,
  // where QUITCMD reports an ordinary hang-up; the success of the transfer is posted for the first
  // leg alone.
  if (client_->DoCallTxRelease() == 0 && peer->client_->DoCallTxRelease() == 0) {
    VKX_DEBUG(kLog, P << "TXREADY: release success");
    Post(new CCallTransferSucceeded(GetId()));
    // Tells ResendAfterGlare that this closing leg was released by TXREL, so that a withdrawn
    // TXREL is given again.
    peer->transferReleased_ = true;
    transferReleased_ = true;
    peer->SetState(kClosing);
    SetState(kClosing);
    return;
  }
  VKX_DEBUG(kLog, P << "TXREADY: release failed");
  // DoFail leaves the peer in kClosed, so DoFailTransfer then finds it no longer bridging and only
  // restores this leg. It locks the peer a second time on the same thread, which needs mutex_ to
  // be recursive.
  peer->DoFail(19, nullptr, __LINE__);
  DoFailTransfer(19, nullptr, __LINE__);
}

// Gives up the bridging and returns this leg to kConnected, so both calls can go on as before. The
// first leg reports the failure and restores the second. The second leg reports nothing itself,
// but queues TXREJCMD for the first, which then comes through here in its turn.
void Iax2Call::DoFailTransfer(int index, const Iax2Datum* datum, int line) {
  if (client_) {
    client_->DoCallTxReject();
  }
  if (state_ == kOptimizingFirst) {
    const int code = datum ? ReportCause(datum, line) : Report(index, line);
    Post(new CCallTransferFailure(GetId(), code));
    if (optimizePeer_) {
      // Moved out so that the first leg no longer holds the other call once the bridging is over.
      auto peer = std::move(optimizePeer_);
      std::lock_guard peerLock(peer->mutex_);
      // The second leg may have failed on its own already, so it is touched only while it is still
      // waiting.
      if (peer->state_ == kOptimizingSecond) {
        VKX_DEBUG(kLog, "Iax2Call::DoFailTransfer: failing slave leg");
        if (peer->client_) {
          peer->client_->DoCallTxReject();
          peer->optimizeQueue_.reset();
          peer->SetState(kConnected);
        } else {
          VKX_DEBUG(kLog, "Iax2Call::DoFailTransfer: peer client went away");
        }
      } else {
        VKX_DEBUG(kLog,
                  "Iax2Call::DoFailTransfer: slave leg already failed, state= " << peer->state_);
      }
    } else {
      VKX_DEBUG(kLog, "Iax2Call::DoFailTransfer: optimize peer went away");
    }
  } else if (optimizeQueue_) {
    AppendToQueue(optimizeQueue_, TXREJCMD);
    optimizeQueue_.reset();
  } else {
    VKX_DEBUG(kLog, "Iax2Call::DoFailTransfer: optimize queue went away");
  }
  SetState(kConnected);
}

} // namespace vkx
