// The SIP manager's call operations for the main program: outgoing call creation and the
// control of existing calls (ring, accept, reject, hold, resume, transfers, hangup, recording),
// and the message builders they share with the INVITE-session handlers.
#include "sip_call_manager.h"

#include "codec_table.h"
#include "core_clock.h"
#include "core_events.h"
#include "error_registry.h"
#include "log.h"
#include "object_id.h"
#include "rtp_port_manager.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>

#include <optional>
#include <string_view>

namespace {
constexpr const char* kLog = "sip_call_manager";
// Pace, in milliseconds, at which UnansweredCallWaitMs has an overdue call looked at again.
constexpr long kUnansweredRecheckMs = 100;

// Gives the text for the SIP "transport" parameter that CallCreate writes; a value other than TLS
// or TCP falls back to "UDP".
std::string TransportName(int transport) {
  switch (transport) {
  case resip::TLS:
    return "TLS";
  case resip::TCP:
    return "TCP";
  default:
    return "UDP";
  }
}

// A dial or transfer text that is not a SIP address is a user part at the account's domain:
// characters a SIP URI's user part may not hold as they are ("@", ":", spaces, "#") go
// escaped, so "bob@host:5090" stays one user name.
resip::NameAddr UserAtAccountDomain(const SipUser& user, const std::string& text) {
  resip::Uri uri;
  uri.scheme() = user.scheme;
  uri.host() = user.aor.uri().host();
  uri.port() = user.aor.uri().port();
  uri.user() = resip::escapeUserPart(text);
  return resip::NameAddr(uri);
}
} // namespace

// ---------------------------------------------------------------------------------------
// Shared helpers

SipCall* SipCallManager::FindCall(int callId) {
  // Takes no lock: the caller must hold callsMutex_ for as long as it uses the pointer, because
  // calls_ owns the object and RemoveCall destroys it.
  auto it = calls_.find(callId);
  return it == calls_.end() ? nullptr : it->second.get();
}

// Tries the index first, then scans the calls. The scan finds calls whose session handle was set
// after InsertCall, such as outgoing calls, which are inserted before the peer has answered and so
// may have no index entry.
SipCall* SipCallManager::FindCallBySession(const resip::InviteSessionHandle& session) {
  auto it = sessionCalls_.find(session.id());
  if (it != sessionCalls_.end()) {
    if (SipCall* call = FindCall(it->second)) {
      return call;
    }
  }
  for (auto& [id, call] : calls_) {
    // A session id of 0 means no session. Without the second test, an empty handle would match the
    // first call that has no session yet.
    if (call->inviteSession.id() == session.id() && session.id()) {
      return call.get();
    }
  }
  return nullptr;
}

// Looks up by the SIP Call-ID text, not by the program's integer call id. CallCreate stores that
// text before sending, so an outgoing call can be matched while it still has no session handle.
SipCall* SipCallManager::FindCallByCallIdText(const std::string& callId) {
  for (auto& [id, call] : calls_) {
    if (call->callIdText == callId) {
      return call.get();
    }
  }
  return nullptr;
}

int SipCallManager::CallCount() {
  std::lock_guard lock(callsMutex_);
  return static_cast<int>(calls_.size());
}

int SipCallManager::UserCount() {
  std::lock_guard lock(usersMutex_);
  return static_cast<int>(users_.size());
}

// Hands ownership to calls_ without locking, so the caller must hold callsMutex_. The id is read
// first because the move at the end empties the pointer.
void SipCallManager::InsertCall(std::unique_ptr<SipCall> call) {
  const int id = call->GetCallId();
  if (call->inviteSession.id()) {
    sessionCalls_[call->inviteSession.id()] = id;
  }
  calls_[id] = std::move(call);
}

// Destroys the call and clears what refers to it; an unknown id gives -2. It neither ends the SIP
// session nor returns ports, so callers do both beforehand, and no SipCall pointer to this call
// may be used afterwards.
int SipCallManager::RemoveCall(int callId) {
  std::lock_guard lock(callsMutex_);
  auto it = calls_.find(callId);
  if (it == calls_.end()) {
    return -2;
  }
  for (auto s = sessionCalls_.begin(); s != sessionCalls_.end();) {
    // More than one session may map to the same call, so the walk goes through the whole index;
    // erase returns the next valid iterator.
    s = s->second == callId ? sessionCalls_.erase(s) : std::next(s);
  }
  // A fax call that ends before its fax starts (refused, failed, media that could not start)
  // still owes the program the fax's outcome.
  if (it->second->isFaxCall && !it->second->faxReported) {
    PostFaxError(callId);
  }
  const int userId = it->second->GetUserId();
  bool accountInUse = false;
  for (auto& [id, other] : calls_) {
    // Another call may point at this one as the call it replaces; clearing the pointer keeps it
    // from dangling after the erase.
    if (other->replacedCall == it->second.get()) {
      other->replacedCall = nullptr;
    }
    // The call being removed is still in the map here, so it is left out by id when looking for
    // other users of the account.
    accountInUse = accountInUse || (id != callId && other->GetUserId() == userId);
  }
  calls_.erase(it);
  // An account made for a call to an unknown user goes with its last call.
  if (!accountInUse) {
    // The users lock is taken inside the calls lock, the same order as in CallCreate. Taking them
    // the other way round elsewhere could deadlock.
    std::lock_guard usersLock(usersMutex_);
    SipUser* user = FindUser(userId);
    if (user && !user->IsEnabled()) {
      VKX_DEBUG(kLog, "RemoveCall: removing temporary account " << userId);
      EraseUserLocked(*user);
    }
  }
  return 0;
}

// Gives the call's ports back and sets them to 0, so a second release does nothing. It also works
// for a call not yet in calls_, as on CallCreate's failure paths. If two calls hold port 5004,
// releasing the first just clears its own field; releasing the second finds no other holder and
// returns the port.
void SipCallManager::ReleasePorts(SipCall& call) {
  VkxAudio::RtpPortManager* ports = VkxAudio::RtpPortManager::Instance();
  std::lock_guard lock(callsMutex_);
  // A call placed for a transfer speaks from the transferred call's audio port: the port goes
  // back only with the last call that holds it.
  bool shared = false;
  for (const auto& [id, other] : calls_) {
    shared = shared || (other.get() != &call && other->localAudioPort == call.localAudioPort);
  }
  if (call.localAudioPort != 0 && !shared) {
    ports->ReleasePort(call.localAudioPort);
  }
  call.localAudioPort = 0;
  if (call.localVideoPort != 0) {
    ports->ReleasePort(call.localVideoPort);
    call.localVideoPort = 0;
  }
}

void SipCallManager::HangupAllCalls() {
  // The ids are copied first because CallHangup erases from calls_, which would invalidate an
  // iterator over it. A call that ends in between is harmless: CallHangup returns 0 for an unknown
  // id. With started_ false, CallHangup refuses, so this must run before that flag is cleared.
  std::vector<int> ids;
  {
    std::lock_guard lock(callsMutex_);
    for (auto& [id, call] : calls_) {
      ids.push_back(id);
    }
  }
  for (int id : ids) {
    CallHangup(id);
  }
}

// Falls back to the manager's default codecs both for a null user and for an account with an empty
// list. codecsMutex_ is taken last, inside whatever locks the caller holds.
std::list<int> SipCallManager::CodecsFor(SipUser* user) {
  std::list<int> codecs;
  if (user) {
    user->GetCodecs(codecs);
  }
  if (codecs.empty()) {
    std::lock_guard lock(codecsMutex_);
    codecs.assign(defaultCodecs_.begin(), defaultCodecs_.end());
  }
  return codecs;
}

void SipCallManager::RefreshLocalSdp(SipCall& call, bool currentFirst) {
  std::lock_guard lock(usersMutex_);
  std::list<int> codecs = CodecsFor(static_cast<SipUser*>(FindUser(call.GetUserId())));
  // Moves the codec in use to the front so that the new description prefers it: with 8 in use, the
  // list 0, 8, 18 becomes 8, 0, 18. A codec missing from the list is not added.
  if (currentFirst && call.GetCodec() != kNoCodec) {
    auto it = std::find(codecs.begin(), codecs.end(), call.GetCodec());
    if (it != codecs.end() && it != codecs.begin()) {
      codecs.erase(it);
      codecs.push_front(call.GetCodec());
    }
  }
  call.BuildLocalSdp(rtpSessionName_, rtpUserName_, codecs);
}

void SipCallManager::SendNotification(ApplMessageType type, SipCall& call, int value) {
  // The creation message alone needs the account and peer text from the call, and it ignores
  // value; other types go to the overload that works from the id.
  if (type != ApplMessageType::MsgCallCreate) {
    SendNotification(type, call.GetCallId(), value);
    return;
  }
  sMessageData_tag* m = NewMessage(type);
  if (!m) {
    return;
  }
  m->w[2] = call.GetCallId();
  m->w[4] = call.GetUserId();
  m->setText(5, call.GetPeer().c_str());
  m->w[6] = m->w[7] = m->w[8] = 0;
  queue_.PostMessage(m);
}

void SipCallManager::SendNotification(ApplMessageType type, int callId, int value) {
  sMessageData_tag* m = NewMessage(type);
  if (!m) {
    return;
  }
  m->w[2] = callId;
  // The value is written just for the types listed here and is dropped for others. A new message
  // type that carries a result must be added to this list.
  switch (type) {
  case ApplMessageType::MsgCallAccept:
  case ApplMessageType::MsgCallRejected:
  case ApplMessageType::MsgCallTransferFailure:
  case ApplMessageType::MsgCallCodecNegotiated:
  case ApplMessageType::MsgCallFailure:
  case ApplMessageType::MsgEarlyMedia:
  case ApplMessageType::MsgCallHangup:
    m->w[4] = value;
    break;
  default:
    break;
  }
  queue_.PostMessage(m);
}

// Fills a message but does not post it, leaving that to the caller, who must expect null when no
// message could be made. The four peer texts start at slot 5, so the value sits in slot 12, unlike
// the slot 4 used by SendNotification.
sMessageData_tag* SipCallManager::BuildCallMessage(SipCall& call, ApplMessageType type, int value) {
  sMessageData_tag* m = NewMessage(type);
  if (!m) {
    return nullptr;
  }
  m->w[2] = call.GetCallId();
  m->w[4] = call.GetUserId();
  m->setText(5, call.GetPeer().c_str());
  m->setText(6, call.GetPeerText2().c_str());
  m->setText(7, call.GetPeerText3().c_str());
  m->setText(8, call.GetPeerText4().c_str());
  m->w[12] = value;
  return m;
}

// Takes the peer's identity from the first Remote-Party-ID value. A missing or malformed header
// leaves the call as it was, and so does an empty part of it. For "Bob" <sip:1001@pbx> the peer
// becomes Bob, the second text 1001 and the third the address itself. An event goes out just when
// something changed.
void SipCallManager::UpdatePeerInfo(const resip::SipMessage& msg, SipCall& call,
                                    std::list<vkx::IEvent*>* held) {
  const auto values = msg.header("Remote-Party-ID");
  if (values.empty()) {
    return;
  }
  resip::NameAddr rpid;
  try {
    rpid = resip::NameAddr(values.front());
  } catch (const resip::BaseException&) {
    return;
  }
  bool changed = false;
  const std::string& display = rpid.displayName();
  if (!display.empty() && display != call.GetPeer()) {
    call.SetPeer(display);
    changed = true;
  }
  const std::string& user = rpid.uri().user();
  if (!user.empty()) {
    if (user != call.GetPeerText2()) {
      call.SetPeerText2(user);
      changed = true;
    }
    // With no display name the user part stands in as the peer's name.
    if (display.empty() && user != call.GetPeer()) {
      call.SetPeer(user);
      changed = true;
    }
  }
  const std::string aor = rpid.uri().getAor();
  if (!aor.empty() && aor != call.GetPeerText3()) {
    call.SetPeerText3(aor);
    changed = true;
  }
  if (changed) {
    auto* event = new vkx::CCallPeerInfo(call.GetCallId(), call.GetPeer().c_str(),
                                         call.GetPeerText2().c_str(), call.GetPeerText3().c_str());
    // A caller that passes a list gets the event there and decides when to post it; otherwise it
    // is queued at once.
    if (held) {
      held->push_back(event);
    } else {
      queue_.PostEvent(event);
    }
  }
}

// Returns the code that callers pass on as the value of MsgCallFailure. The recorded line is this
// one for all callers, so the context text is what tells them apart.
int SipCallManager::ReportCallError(int index, SipCall& call, const char* context) {
  return vkx::ReportSipError(index, __LINE__, vkx::kScopeCall, call.GetCallId(), __FILE__, context);
}

int SipCallManager::ReportCallResponse(const char* context, const resip::SipMessage& response,
                                       SipCall& call) {
  vkx::SipFailure failure;
  // A status of 0 marks a message that is no response. The next field separates an answer received
  // from the network from one the stack produced itself.
  failure.isResponse = response.statusCode() != 0;
  failure.fromNetwork = response.isFromWire();
  failure.status = response.statusCode();
  failure.reason = response.reason();
  return vkx::ReportSipResponseError(context, failure, vkx::kScopeCall, call.GetCallId(), __FILE__,
                                     __LINE__);
}

// ---------------------------------------------------------------------------------------
// Outgoing calls

int SipCallManager::CallCreate(int userId, const char* target, int* outCallId, bool fax,
                               std::unique_ptr<FaxImagePages> faxDocument) {
  if (!target || !started_) {
    return -2;
  }
  VKX_DEBUG(kLog, "CallCreate: parsing " << target);
  // Filled when the target reads as a name-addr or, failing that, as a bare URI. If it stays
  // empty, the whole text is dialled as a user at the account's domain: "sip:1001@pbx" keeps its
  // own host, while "1001" takes the account's.
  std::optional<resip::NameAddr> parsed;
  try {
    parsed = resip::NameAddr(target);
  } catch (const resip::BaseException&) {
    VKX_DEBUG(kLog, "CallCreate: AOR parse failed");
    try {
      parsed = resip::NameAddr(resip::Uri(target));
    } catch (const resip::BaseException&) {
      VKX_DEBUG(kLog, "CallCreate: Uri parse failed");
    }
  }
  if (parsed && parsed->uri().host().empty()) {
    parsed.reset(); // "alice" parses as a scheme-less text; it is a user part
  }
  // Both locks are held until the call is in calls_, so a thread that takes callsMutex_ finds
  // either no call or a complete one, even if the peer answers at once.
  std::lock_guard callsLock(callsMutex_);
  std::lock_guard usersLock(usersMutex_);
  SipUser* user = FindUser(userId);
  if (!user) {
    VKX_DEBUG(kLog, "CallCreate: user " << userId << " not found");
    return -2;
  }
  VkxAudio::RtpPortManager* ports = VkxAudio::RtpPortManager::Instance();
  std::unique_ptr<SipCall> call;
  try {
    call = std::make_unique<SipCall>(vkx::NextObjectId(), user, &queue_);
    // A port already mapped for the account is preferred; a fresh one is taken when there is none.
    if (!TakeMappedPortForCall(*user, *call)) {
      call->localAudioPort = ports->GetAvailablePort();
    }
    call->localVideoPort = ports->GetAvailablePort();
    // Audio is required, so port 0 ends the attempt and gives back a video port that may have been
    // obtained. A video port of 0 is tolerated.
    if (call->localAudioPort == 0) {
      VKX_DEBUG(kLog, "CallCreate: no RTP port left");
      ReleasePorts(*call);
      return -2;
    }
    // The address the account was seen from is announced for media, unless the call already has a
    // public one. The public port is taken to equal the local port.
    if (user->useRportMedia && user->receivedAddressValue != 0 && call->publicAddress == 0) {
      VKX_DEBUG(kLog, "CallCreate: using rport received address for RTP");
      call->publicAddress = user->receivedAddressValue;
      call->publicAudioPort = call->localAudioPort;
    }
    const std::uint32_t local = GetLocalAddressFor(
        static_cast<std::uint32_t>(user->GetResolvedAddress()), 8000, call->localAudioPort);
    call->localAddress = local != 0 ? ntohl(local) : 0x7F000001;
    // With fax switched off in the manager, a fax request is placed as an ordinary call and the
    // document is discarded on return.
    if (sipFaxEnabled_ && fax) {
      call->isFaxCall = true;
      call->faxFileName.clear();
      call->faxImage = std::move(faxDocument);
    }
    call->SetDtmfMode(user->GetDtmfMode());
    call->kpmlEnabled = user->useKpml;
    call->holdByDirectionOnly = user->forceRfc3264;
    call->omitStaticRtpmap = user->callOption2;
    call->infoDtmfForm = user->callOption1;
    call->srtpMode = user->srtp;
    // With srtpMode 1 a call that cannot get a key is given up rather than placed without one;
    // other modes do not ask for a key here.
    if (call->srtpMode == 1 && !call->MakeLocalSrtpKey()) {
      VKX_DEBUG(kLog, "CallCreate: no random key for SRTP");
      ReleasePorts(*call);
      return -2;
    }
    call->setDscp(signalingDscp_, mediaDscp_);
    call->headerEventsEnabled = user->registrationOption;
    call->faxStationId = user->faxStationId;
    {
      std::list<int> codecs = CodecsFor(user);
      call->BuildLocalSdp(rtpSessionName_, rtpUserName_, codecs);
    }
    // Copied before Dial, so the INVITE carries the description as just built, whatever later
    // happens to the call's localSdp.
    const resip::SdpContents offer = *call->localSdp;
    call->Dial(target);

    resip::NameAddr to;
    to = parsed ? *parsed : UserAtAccountDomain(*user, target);
    // The account's transport replaces one given in the dialled text. It goes into the target, the
    // request URI and the Contact, the last so that the peer sends its later requests the same
    // way.
    to.uri().setParam("transport", TransportName(user->transport));
    // The user part is kept because CallAttendedTransfer later builds a transfer target from it.
    call->SetPeerText2(parsed ? to.uri().user() : std::string(target));
    user->UpdateProfile();
    // The dialog set is handed to the stack with the INVITE. The call keeps a plain pointer to it,
    // which CallHangup uses to cancel a call that has not been answered.
    auto* set = new VkxAppDialogSet(*dum_, user->profile);
    resip::SipMessage invite = dum_->makeInviteSession(to, user->profile, &offer, set);
    invite.requestUri().setParam("transport", TransportName(user->transport));
    for (auto& contact : invite.contacts()) {
      contact.uri().setParam("transport", TransportName(user->transport));
    }
    // Must be read before the send, which moves the message away.
    call->callIdText = invite.callId();
    call->dialogSet = set;
    // A header with several values is added once per value, after the stack has built the message
    // and before it goes out.
    for (const auto& [name, values] : user->customHeaders) {
      for (const std::string& value : values) {
        invite.addHeader(name, value);
      }
    }
    dum_->send(std::move(invite));
    const int id = call->GetCallId();
    if (outCallId) {
      *outCallId = id;
    }
    // The reference is taken before the pointer is moved. The object itself stays where it is, so
    // it remains valid for the notification.
    SipCall& placed = *call;
    InsertCall(std::move(call));
    SendNotification(ApplMessageType::MsgCallCreate, placed);
    return 0;
  } catch (const resip::BaseException& e) {
    VKX_DEBUG(kLog, "CallCreate: sip error: " << e.what());
  } catch (const std::exception& e) {
    VKX_DEBUG(kLog, "CallCreate: sip error: " << e.what());
  }
  // Nothing refers to the call any more: its ports go back with it.
  if (call) {
    // The pointer is null here if the call could not be constructed or if calls_ had already taken
    // it over; in the latter case the ports stay with the listed call.
    ReleasePorts(*call);
  }
  return -2;
}

// ---------------------------------------------------------------------------------------
// Call control

int SipCallManager::CallRing(int callId) {
  return WithStartedCall(callId, [&](SipCall* call) {
    // The call's own state decides first: 180 goes to the caller just when Ring succeeds, and the
    // server check makes the cast below valid.
    const int result = call->Ring();
    if (result == 0) {
      if (auto s = call->inviteSession.lock(); s && s->isServer()) {
        static_cast<resip::ServerInviteSession*>(s.get())->provisional(180);
      }
    }
    return result;
  });
}

int SipCallManager::CallAccept(int callId) {
  return WithStartedCall(callId, [&](SipCall* call) {
    VKX_DEBUG(kLog, "CallAccept: " << callId);
    const int state = call->GetState();
    if (call->offerPending && (state == kCallIncomingOffered || state == kCallIncomingRinging)) {
      // The SIP thread is still reading the peer's offer: accepting now would answer with our
      // offer-order description, and the call would never take the negotiated codec. The
      // SIP thread accepts the call once the answer is built.
      VKX_DEBUG(kLog, "CallAccept: " << callId << " waits for the peer's offer");
      call->acceptWhenOffered = true;
      // This 0 means the acceptance was noted, not that the call is connected.
      return 0;
    }
    {
      std::lock_guard usersLock(usersMutex_);
      SipUser* user = FindUser(call->GetUserId());
      if (user && user->useRportMedia && user->receivedAddressValue != 0) {
        VKX_DEBUG(kLog, "CallAccept: using rport received address for RTP");
        // Set before the STUN step below, so that a mapping known there can still replace this
        // address in the answer.
        call->publicAddress = user->receivedAddressValue;
        call->publicAudioPort = call->localAudioPort;
        // This locks usersMutex_ again while it is already held, so the mutex must be recursive.
        RefreshLocalSdp(*call, true);
      }
    }
    // The audio port leaves the STUN server before the media takes it; a known mapping
    // becomes the address in our answer.
    if (TakePortBackFromStun(*call, false, true)) {
      RefreshLocalSdp(*call, true);
    }
    // Ends the call after a failed accept. The state is read and the notification posted first,
    // because CallHangup destroys the call; nothing may touch it afterwards, and the result is
    // passed in as a plain number for that reason.
    auto fail = [&](int answer) {
      // Accepted, yet without media: the media could not start; otherwise the call could
      // not be accepted in its state.
      const int error = call->GetState() == kCallConnected ? kMediaFailedError : 6;
      const int code = ReportCallError(error, *call, "SipCallManager::CallAccept");
      SendNotification(ApplMessageType::MsgCallFailure, *call, code);
      CallHangup(callId);
      return answer;
    };
    try {
      auto session = call->inviteSession.lock();
      const int e = call->Accept();
      if (e != 0) {
        // The INVITE came without a description, so ours goes out as the offer in the 200 and the
        // peer answers it in its ACK. This case arrives as a non-zero result from Accept and is
        // not a failure.
        if (call->haveLocalSdp && call->GetState() == kCallAcceptedWithoutOffer && session) {
          session->provideOffer(*call->localSdp);
        } else {
          return fail(e);
        }
      } else if (call->haveLocalSdp) {
        if (!session || session->isTerminated()) {
          return fail(-2);
        }
        session->provideAnswer(*call->localSdp);
      }
      if (session && session->isServer()) {
        // The description has to be given to the session before this, since the 200 sent here
        // carries it.
        static_cast<resip::ServerInviteSession*>(session.get())->accept(200);
      }
      return 0;
    } catch (const std::exception&) {
      return fail(-2);
    }
  });
}

int SipCallManager::CallReject(int callId) {
  return WithStartedCall(callId, [&](SipCall* call) {
    const int result = call->Reject();
    // A call that cannot be rejected in its state is left untouched, ports included.
    if (result != 0) {
      return result;
    }
    if (auto s = call->inviteSession.lock()) {
      // 486 is Busy Here. The STUN side then lets go of the audio port before the port is
      // returned, and removal comes last because it destroys the call.
      s->reject(486);
    }
    DropStunPort(*call);
    ReleasePorts(*call);
    return RemoveCall(callId);
  });
}

int SipCallManager::CallHold(int callId) {
  // Returns 0 even if the call refuses the hold or the re-INVITE cannot be sent, so callers such
  // as CallTransfer cannot tell from the result whether the peer was asked. The port goes to STUN
  // just after a successful Hold, while no media needs it.
  return WithStartedCall(callId, [&](SipCall* call) {
    if (call->Hold() == 0) {
      HandPortToStunForHold(*call);
      try {
        if (auto s = call->inviteSession.lock(); s && call->localSdp) {
          s->provideOffer(*call->localSdp);
        }
      } catch (const std::exception&) {
        VKX_DEBUG(kLog, "CallHold: hold failed");
      }
    }
    return 0;
  });
}

int SipCallManager::CallUnhold(int callId) {
  return WithStartedCall(callId, [&](SipCall* call) {
    const int state = call->GetState();
    if (state == kCallHeld || state == kCallTransferring) {
      // The audio socket has to be back before Unhold restarts media on it. The new offer then
      // tells the peer that the call is resumed.
      TakePortBackFromStun(*call, true);
      const int result = call->Unhold();
      if (result == 0) {
        if (auto s = call->inviteSession.lock(); s && call->localSdp) {
          s->provideOffer(*call->localSdp);
        }
      }
      return result;
    }
    switch (state) {
    case kCallHeldByPeer:
    case kCallEarlyMedia:
    case kCallDialling:
    case kCallRemoteRinging:
    case kCallIncomingOffered:
    case kCallIncomingRinging:
    case kCallT38Offered:
    case kCallT38ReinviteSent:
      // In these states the call handles the request itself and no new offer is sent from here.
      return call->Unhold();
    default:
      return -2;
    }
  });
}

// Acts by state: an unanswered incoming call is redirected with 302, a held call gets a REFER, and
// a call in another state stores the target and is put on hold first. A 0 in that last case does
// not mean that the transfer has begun.
int SipCallManager::CallTransfer(int callId, const char* target) {
  if (!started_ || !target) {
    return -2;
  }
  std::lock_guard lock(callsMutex_);
  SipCall* call = FindCall(callId);
  if (!call) {
    return -2;
  }
  resip::NameAddr to;
  {
    std::lock_guard usersLock(usersMutex_);
    SipUser* user = FindUser(call->GetUserId());
    if (!user) {
      return -2;
    }
    const std::string_view text(target);
    const auto hasScheme = [text](std::string_view scheme) {
      // The scheme is matched without regard to case and needs text after it: "SIP:bob@pbx" counts
      // as an address, while a bare "sip:" is treated as a user part. The length test also keeps
      // the comparison inside the text.
      return text.size() > scheme.size() &&
             std::equal(scheme.begin(), scheme.end(), text.begin(), [](char a, char b) {
               return a == std::tolower(static_cast<unsigned char>(b));
             });
    };
    if (hasScheme("sip:") || hasScheme("sips:")) {
      // A whole SIP address is the target as it stands, not a number at the account's domain.
      try {
        to = resip::NameAddr(resip::Uri(target));
      } catch (const resip::BaseException&) {
        VKX_DEBUG(kLog, "CallTransfer: bad target URI " << target);
        return -2;
      }
      // Unlike in CallCreate, an address without a host is refused instead of being tried as a
      // user at the account's domain.
      if (to.uri().host().empty()) {
        return -2;
      }
    } else {
      to = UserAtAccountDomain(*user, target);
    }
  }
  auto session = call->inviteSession.lock();
  const int state = call->GetState();
  if (state == kCallIncomingOffered || state == kCallIncomingRinging) {
    if (!session || !session->isServer()) {
      return -2;
    }
    // Posted before the redirect, while the call is certain to exist; the redirect makes the stack
    // end the session.
    SendNotification(ApplMessageType::MsgCallTransferSucceeded, *call);
    static_cast<resip::ServerInviteSession*>(session.get())->redirect({to}, 302);
    return 0;
  }
  if (state == kCallHeld) {
    const int result = call->TransferStart(1);
    if (result == 0 && session) {
      // The second argument asks the peer to report the transfer's progress.
      session->refer(to, true);
    }
    return result;
  }
  call->SetTransferTarget(target, to);
  return CallHold(callId);
}

// Joins the peers of two calls by sending the first one a REFER that names the second. Just the
// first call has to be held; the second one's state is not checked.
int SipCallManager::CallAttendedTransfer(int callId, int otherCallId) {
  if (!started_) {
    return -2;
  }
  std::lock_guard lock(callsMutex_);
  SipCall* call = FindCall(callId);
  SipCall* other = FindCall(otherCallId);
  if (!call || !other || call == other) {
    return -2;
  }
  if (call->GetState() != kCallHeld) {
    // Partner and kind are stored before the hold is requested, so they are in place whenever the
    // hold completes.
    call->attendedPartner = otherCallId;
    call->pendingTransfer = SipCall::kPendingAttended;
    CallHold(callId);
    return 0;
  }
  resip::NameAddr to;
  {
    std::lock_guard usersLock(usersMutex_);
    SipUser* user = FindUser(call->GetUserId());
    SipUser* otherUser = FindUser(other->GetUserId());
    if (!user || !otherUser) {
      return -2;
    }
    // The target is the second call's peer at the domain of that call's own account: peer 1002 on
    // an account at pbx gives sip:1002@pbx.
    resip::Uri uri;
    uri.scheme() = otherUser->scheme;
    uri.host() = otherUser->aor.uri().host();
    uri.port() = otherUser->aor.uri().port();
    uri.user() = other->GetPeerText2();
    to = resip::NameAddr(uri);
    to.displayName() = other->GetPeer();
  }
  call->TransferStarted(otherCallId);
  if (auto s = call->inviteSession.lock()) {
    // Passing the second session makes the REFER carry a Replaces reference, so the new call takes
    // over that dialog instead of ringing the peer afresh.
    s->refer(to, other->inviteSession);
  }
  return 0;
}

int SipCallManager::CallHangup(int callId) {
  if (!started_) {
    return -2;
  }
  // ReleasePorts and RemoveCall lock callsMutex_ again below, so it must be recursive. An unknown
  // call counts as already hung up and gives 0.
  std::lock_guard lock(callsMutex_);
  SipCall* call = FindCall(callId);
  if (!call) {
    return 0;
  }
  auto session = call->inviteSession.lock();
  const int state = call->GetState();
  // A mapping in the works (or a hold refresh) still holds the audio port's socket.
  DropStunPort(*call);
  // Relies on the numeric order of the states: connected and later ones are ended as established
  // calls. This test comes before the dialog set because an outgoing call may still have its set
  // after the answer. Before an answer, an outgoing call is cancelled through the set and an
  // incoming one is refused with 486.
  if (state >= kCallConnected) {
    if (session) {
      session->end();
    }
  } else if (call->dialogSet) {
    dum_->endDialogSet(call->dialogSet);
  } else if (session && (state == kCallIncomingOffered || state == kCallIncomingRinging)) {
    session->reject(486);
  } else if (session) {
    session->end();
  }
  // Ending the session can lead the stack to call back into the manager and remove the call, so
  // the pointer is used again just if the call is still listed.
  if (!FindCall(callId)) {
    return 0;
  }
  const int result = call->Hangup();
  ReleasePorts(*call);
  RemoveCall(callId);
  return result;
}

int SipCallManager::CallOpenRecording(int callId, const char* file, int mode) {
  return WithStartedCall(callId, [&](SipCall* call) { return call->OpenRecording(file, mode); });
}

int SipCallManager::CallStartRecording(int callId) {
  return WithStartedCall(callId, [&](SipCall* call) { return call->StartRecording(); });
}

int SipCallManager::CallStopRecording(int callId) {
  return WithStartedCall(callId, [&](SipCall* call) { return call->StopRecording(); });
}

int SipCallManager::CallCloseRecording(int callId) {
  return WithStartedCall(callId, [&](SipCall* call) { return call->CloseRecording(); });
}

// ---------------------------------------------------------------------------------------
// INVITEs without a final answer

long SipCallManager::UnansweredCallWaitMs() {
  // Gives the milliseconds until the next unanswered call runs out, or -1 when there is none. The
  // span is the same for all calls, so the earliest start decides: with a span of 180000 and a
  // call begun 179400 ago, the result is 600.
  const auto span = std::chrono::milliseconds(unansweredCallSpanMs_.load());
  std::optional<std::chrono::steady_clock::time_point> first;
  {
    std::lock_guard lock(callsMutex_);
    for (const auto& [id, call] : calls_) {
      if (call->answered) {
        continue;
      }
      // These states must match those in ExpireUnansweredCalls; one listed just here would cause
      // wake-ups for a call that is not expired.
      switch (call->GetState()) {
      case kCallIncomingOffered:
      case kCallIncomingRinging:
      case kCallDialling:
      case kCallRemoteRinging:
      case kCallEarlyMedia:
        if (!first || call->inviteStarted < *first) {
          first = call->inviteStarted;
        }
        break;
      default:
        break;
      }
    }
  }
  if (!first) {
    return -1;
  }
  const auto left = *first + span - std::chrono::steady_clock::now();
  // Rounded up, so that 0.4 ms left gives 1 and the caller does not wake before the deadline.
  const long ms = static_cast<long>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
  if (ms > 0) {
    return ms;
  }
  // Overdue: the call was refused or cancelled and waits for the stack to end it; it is
  // looked at again at the housekeeping's pace, not in a tight loop.
  const long since = vkx::TickDiff(vkx::GetTickMs(), lastHousekeepingMs_);
  // With housekeeping 30 ms ago the result is 70, and with 250 ms ago it is 0. The lower bound
  // also keeps an overdue call from returning a negative number, which would read as no call
  // waiting.
  return std::max(0L, kUnansweredRecheckMs - since);
}

void SipCallManager::ExpireUnansweredCalls() {
  const auto now = std::chrono::steady_clock::now();
  const auto span = std::chrono::milliseconds(unansweredCallSpanMs_.load());
  // Ids are gathered first and handled afterwards, since handling a call erases it from calls_.
  // The lock is released in between, so each id is looked up again.
  std::vector<int> incoming;
  std::vector<int> outgoing;
  {
    std::lock_guard lock(callsMutex_);
    for (const auto& [id, call] : calls_) {
      // A call whose age equals the span exactly is already expired.
      if (call->answered || now - call->inviteStarted < span) {
        continue;
      }
      switch (call->GetState()) {
      case kCallIncomingOffered:
      case kCallIncomingRinging:
        incoming.push_back(id);
        break;
      case kCallDialling:
      case kCallRemoteRinging:
      case kCallEarlyMedia:
        outgoing.push_back(id);
        break;
      default:
        break;
      }
    }
  }
  for (const int id : incoming) {
    std::lock_guard lock(callsMutex_);
    SipCall* call = FindCall(id);
    if (!call) {
      continue;
    }
    // Nobody answered or refused it: the caller hears 480 and the ports go back.
    VKX_DEBUG(kLog, "ExpireUnansweredCalls: incoming call " << id << " not answered in time");
    const int code = ReportCallError(7, *call, "SipCallManager::ExpireUnansweredCalls");
    if (auto s = call->inviteSession.lock()) {
      // Done here rather than through CallHangup, which would answer an unanswered incoming call
      // with 486.
      s->reject(480);
    }
    call->Hangup();
    SendNotification(ApplMessageType::MsgCallFailure, *call, code);
    DropStunPort(*call);
    ReleasePorts(*call);
    RemoveCall(id);
  }
  for (const int id : outgoing) {
    {
      std::lock_guard lock(callsMutex_);
      SipCall* call = FindCall(id);
      if (!call) {
        continue;
      }
      VKX_DEBUG(kLog, "ExpireUnansweredCalls: outgoing call " << id << " got no final answer");
      const int code = ReportCallError(7, *call, "SipCallManager::onStaleCallTimeout");
      // The program is told before CallHangup destroys the call. CallHangup looks the id up again
      // and returns 0 if the call has gone meanwhile.
      SendNotification(ApplMessageType::MsgCallFailure, *call, code);
    }
    CallHangup(id);
  }
}
