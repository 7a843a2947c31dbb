// The SIP manager as the INVITE-session handler: incoming calls, the events of a call's INVITE
// session, offer/answer with codec and SDES negotiation, and the outcome of our transfers.
// Everything here runs on the SIP thread with the calls mutex held.
#include "sip_call_manager.h"

#include "codec_table.h"
#include "core_clock.h"
#include "core_events.h"
#include "error_registry.h"
#include "log.h"
#include "object_id.h"
#include "rtp_port_manager.h"
#include "sdp_negotiation.h"
#include "sip_request_source.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <optional>

namespace {
constexpr const char* kLog = "sip_call_manager";
// An ended call's transfer outcome is awaited no longer than its subscription's handle stays.
constexpr double kEndedTransferSeconds = 40.0;

bool SendRecv(const resip::SdpContents& sdp) {
  return !sdp.media.empty() && sdp.media.front().exists("sendrecv");
}

std::uint32_t LocalAddressTowards(std::uint32_t hostOrderDestination) {
  const std::uint32_t local = GetLocalAddressFor(htonl(hostOrderDestination), 8000, 0);
  return local != 0 ? ntohl(local) : 0x7F000001;
}
} // namespace

// ---------------------------------------------------------------------------------------
// Incoming INVITE

namespace {
// True when the request's SDP offers a video stream with a port (a rejected one has port 0).
bool OfferHasVideo(const resip::SipMessage& msg) {
  const std::string& body = msg.body();
  std::size_t pos = 0;
  while ((pos = body.find("m=video ", pos)) != std::string::npos) {
    if (pos == 0 || body[pos - 1] == '\n') {
      return body.compare(pos + 8, 2, "0 ") != 0;
    }
    pos += 8;
  }
  return false;
}
} // namespace

void SipCallManager::onNewSession(resip::ServerInviteSessionHandle handle, int offerAnswerState,
                                  const resip::SipMessage& msg) {
  auto session = handle.lock();
  if (!session) {
    return;
  }
  std::lock_guard lock(callsMutex_);
  SipCall* replaced = nullptr;
  const auto replaces = msg.header("Replaces");
  if (!replaces.empty()) {
    // "call-id;to-tag=x;from-tag=y": our local tag is the to-tag.
    resip::NameAddr parsed;
    std::string callId = replaces.front();
    std::string toTag, fromTag;
    const std::size_t semi = callId.find(';');
    if (semi != std::string::npos) {
      resip::ParameterList params;
      std::string rest = callId.substr(semi + 1);
      callId = callId.substr(0, semi);
      std::size_t pos = 0;
      while (pos <= rest.size()) {
        const std::size_t next = rest.find(';', pos);
        const std::string item =
            rest.substr(pos, next == std::string::npos ? std::string::npos : next - pos);
        const std::size_t eq = item.find('=');
        const std::string name = resip::toLower(item.substr(0, eq));
        const std::string value = eq == std::string::npos ? "" : item.substr(eq + 1);
        if (name == "to-tag") {
          toTag = value;
        } else if (name == "from-tag") {
          fromTag = value;
        }
        if (next == std::string::npos) {
          break;
        }
        pos = next + 1;
      }
    }
    auto other = dum_->findInviteSession(callId, toTag, fromTag);
    if (other.isValid()) {
      VKX_DEBUG(kLog, "INVITE with Replaces for a valid session (Attended transfer to us)");
      replaced = FindCallBySession(other);
      if (replaced) {
        VKX_DEBUG(kLog, "Call replace request for " << replaced->GetPeer() << " from "
                                                    << msg.from().uri().getAor());
      }
    }
  }
  std::unique_ptr<SipCall> call;
  sMessageData_tag* incoming = nullptr;
  std::list<vkx::IEvent*> held; // events posted after the incoming-call message
  // The media ports come first: a call refused for want of ports leaves nothing behind (no
  // temporary account either). A second port only for an offer that carries video. A call for
  // none of the accounts leaves the last slots to the accounts' own calls: strangers' INVITEs,
  // each holding its ports until the program refuses it, cannot take the ports a call through
  // the registrar needs.
  std::uint16_t audioPort = 0;
  std::uint16_t videoPort = 0;
  if (!replaced) {
    bool forAccount = false;
    {
      std::lock_guard usersLock(usersMutex_);
      const SipUser* user = FindAccountForRequest(msg);
      forAccount = user && CallThroughAccountServer(*user, msg.getSource());
    }
    const std::uint16_t keepFree = forAccount ? 0 : kPortSlotsKeptForAccounts;
    VkxAudio::RtpPortManager* ports = VkxAudio::RtpPortManager::Instance();
    audioPort = ports->GetAvailablePort(keepFree);
    if (audioPort != 0 && OfferHasVideo(msg)) {
      videoPort = ports->GetAvailablePort(keepFree);
    }
    if (audioPort == 0) {
      VKX_DEBUG(kLog, "onNewSession: no RTP port left");
      session->reject(503);
      return;
    }
  }
  auto releaseUnused = [&] {
    VkxAudio::RtpPortManager* ports = VkxAudio::RtpPortManager::Instance();
    for (std::uint16_t port : {std::exchange(audioPort, 0), std::exchange(videoPort, 0)}) {
      if (port != 0) {
        ports->ReleasePort(port);
      }
    }
  };
  try {
    std::lock_guard usersLock(usersMutex_);
    ApplMessageType type = ApplMessageType::MsgIncomingUserCall;
    SipUser* user = FindAccountForRequest(msg);
    // A call for the account that did not come through its registrar or proxy is a stranger's
    // to the program (which lets it ring but gives its line to the account's own calls, and
    // never answers it by itself); it still takes the account's settings.
    if (user && !replaced && !CallThroughAccountServer(*user, msg.getSource())) {
      VKX_DEBUG(kLog, "onNewSession: call for " << user->aor.toString() << " from "
                                                << msg.getSource().toString()
                                                << ", not through the account's server");
      type = ApplMessageType::MsgIncomingCall;
    }
    bool temporary = false;
    if (!user) {
      temporary = true;
      const std::string host = msg.to().uri().host();
      const int id =
          InternalAddUser(msg.to().uri().user().c_str(), "", "", host.c_str(), "UNREAL", false);
      user = id >= 0 ? FindUser(id) : nullptr;
      if (user) {
        std::lock_guard stunLock(stunMutex_);
        user->stunServer = defaultStunServer_;
      }
      type = ApplMessageType::MsgIncomingCall;
    }
    if (!user) {
      VKX_DEBUG(kLog, "onNewSession: no account for " << msg.brief());
      releaseUnused();
      session->reject(404);
      return;
    }
    int answerAfter = -1;
    call = std::make_unique<SipCall>(vkx::NextObjectId(), user, &queue_, handle);
    if (replaced) {
      call->localAudioPort = replaced->localAudioPort;
      call->localVideoPort = replaced->localVideoPort;
      call->localAddress = LocalAddressTowards(0);
    } else {
      call->localAudioPort = std::exchange(audioPort, 0);
      call->localVideoPort = std::exchange(videoPort, 0);
      const std::uint32_t local = GetLocalAddressFor(
          static_cast<std::uint32_t>(user->GetResolvedAddress()), 8000, call->localAudioPort);
      call->localAddress = local != 0 ? ntohl(local) : 0x7F000001;
      const auto callInfo = msg.header("Call-Info");
      if (!callInfo.empty()) {
        const std::string& v = callInfo.front();
        const std::size_t at = v.find("answer-after=");
        if (at != std::string::npos) {
          char* end = nullptr;
          const long n = std::strtol(v.c_str() + at + 13, &end, 10);
          if (end != v.c_str() + at + 13 && n >= 0 && n < 100000) {
            answerAfter = static_cast<int>(n);
          } else {
            VKX_DEBUG(kLog, "Ignoring invalid Call-Info header");
          }
        }
      }
    }
    // A call refused here takes its temporary account with it.
    auto dropTemporary = [&] {
      if (temporary) {
        call.reset();
        EraseUserLocked(*user);
      }
    };
    if (call->localAudioPort == 0) {
      VKX_DEBUG(kLog, "onNewSession: no RTP port left");
      ReleasePorts(*call);
      dropTemporary();
      session->reject(503);
      return;
    }
    call->callIdText = msg.callId();
    call->SetDtmfMode(user->GetDtmfMode());
    call->infoDtmfForm = user->callOption1;
    call->kpmlEnabled = user->useKpml;
    call->holdByDirectionOnly = user->forceRfc3264;
    call->omitStaticRtpmap = user->callOption2;
    call->srtpMode = user->srtp;
    if (call->srtpMode == 1 && !call->MakeLocalSrtpKey()) {
      ReleasePorts(*call);
      dropTemporary();
      session->reject(500);
      return;
    }
    call->setDscp(signalingDscp_, mediaDscp_);
    call->headerEventsEnabled = user->registrationOption;
    call->faxStationId = user->faxStationId;
    call->BuildLocalSdp(rtpSessionName_, rtpUserName_, CodecsFor(user));
    const resip::Uri& from = msg.from().uri();
    std::string peer = msg.from().displayName();
    if (peer.empty()) {
      peer = from.user();
    }
    if (peer.empty()) {
      peer = from.getAor();
    }
    call->SetIncoming(peer.c_str());
    if (!from.user().empty()) {
      call->SetPeerText2(from.user());
    }
    std::string aor = from.getAor();
    if (aor.empty()) {
      aor = msg.vias().empty() ? std::string() : msg.vias().front().host;
    }
    call->SetPeerText3(aor.empty() ? "localhost" : aor);
    call->SetPeerText4(msg.to().uri().user());
    if (user->registrationOption) {
      held.push_back(MakeHeadersEvent(call->GetCallId(), true, msg));
    }
    if (replaced) {
      call->publicAddress = replaced->publicAddress;
      call->publicAudioPort = replaced->publicAudioPort;
    } else {
      incoming = BuildCallMessage(*call, type, answerAfter);
      UpdatePeerInfo(msg, *call, &held);
      // Behind a NAT the call is announced once its media port's public mapping is known.
      std::lock_guard stunLock(stunMutex_);
      StunServer* server = user->stunServer;
      if (incoming && server && server->HasUsableMapping()) {
        const std::uint16_t port = call->localAudioPort;
        const int added = server->AddStunPort(port, user->GetId(), 0, vkx::GetTickMs(), 2,
                                              call->GetCallId(), incoming, std::move(held));
        held.clear();
        if (added == 0) {
          incoming = nullptr; // the STUN polling posts it with the held events
        } else if (StunPort* record = server->FindStunPort(port, false)) {
          // No mapping request went out: the call is announced now, without a mapping.
          VKX_DEBUG(kLog, "onNewSession: no STUN mapping for port " << port);
          incoming = std::exchange(record->preparedMessage, nullptr);
          held = std::move(record->preparedEvents);
          record->preparedEvents.clear();
          server->RemoveStunPort(port, false);
        } else {
          incoming = nullptr;
        }
      }
    }
  } catch (const resip::BaseException& e) {
    VKX_DEBUG(kLog, "Exception: " << e.what() << " @ " << e.getFile() << ":" << e.getLine());
    releaseUnused();
    for (vkx::IEvent* event : held) {
      delete event;
    }
    held.clear();
    FreeMessage(std::exchange(incoming, nullptr));
    if (!call) {
      return;
    }
  }
  SipCall& placed = *call;
  placed.offerPending = offerAnswerState == 1;
  if (replaced) {
    placed.replacedCall = replaced;
    placed.SetState(kCallReplacing);
    for (vkx::IEvent* event : held) {
      delete event;
    }
    held.clear();
  }
  InsertCall(std::move(call));
  UpdateKpmlDialog(placed);
  if (incoming) {
    queue_.PostMessage(incoming);
  }
  for (vkx::IEvent* event : held) {
    queue_.PostEvent(event);
  }
}

// ---------------------------------------------------------------------------------------
// Our INVITE

void SipCallManager::onNewSession(resip::ClientInviteSessionHandle handle, int,
                                  const resip::SipMessage& msg) {
  std::lock_guard lock(callsMutex_);
  SipCall* call = FindCallByCallIdText(msg.callId());
  if (!call) {
    return;
  }
  if (auto s = handle.lock()) {
    call->inviteSession = s->getSessionHandle();
    sessionCalls_[call->inviteSession.id()] = call->GetCallId();
  }
  UpdatePeerInfo(msg, *call);
  UpdateKpmlDialog(*call);
}

void SipCallManager::onFailure(resip::ClientInviteSessionHandle handle,
                               const resip::SipMessage& msg) {
  std::lock_guard lock(callsMutex_);
  SipCall* call = FindCallByCallIdText(msg.callId());
  if (!call) {
    if (auto s = handle.lock()) {
      call = FindCallBySession(s->getSessionHandle());
    }
  }
  if (!call) {
    return;
  }
  if (call->Hangup() == 0) {
    const int cause = ReportCallResponse("SipCallManager::onFailure", msg, *call);
    SendNotification(ApplMessageType::MsgCallRejected, *call, cause);
  }
  ReleasePorts(*call);
  RemoveCall(call->GetCallId());
}

int SipCallManager::HandleEarlyMedia(SipCall& call, const resip::SipMessage& msg,
                                     const resip::SdpContents& sdp) {
  if (!msg.isResponse() || !call.localSdp) {
    return -2;
  }
  std::uint8_t pt = 255, eventPt = 255;
  SdpMedium localMedium, remoteMedium;
  const int codec =
      NegotiateCodec(sdp, *call.localSdp, &pt, &eventPt, localMedium, remoteMedium, "audio");
  PeerTransportParam remote;
  const int address = GetRemoteMediaAddress(sdp, remote, "audio");
  SdpCryptoAttr local, theirs;
  bool cryptoOk = true;
  if (codec != kNoCodec && call.srtpMode == 1) {
    cryptoOk =
        ParseSdesNegotiation(localMedium, remoteMedium, local, theirs, call.localSdp.get(), &sdp);
    if (!cryptoOk) {
      VKX_DEBUG(kLog, "HandleEarlyMedia: crypto negotiation failed");
    }
  }
  if (codec == kNoCodec || !cryptoOk) {
    const int code =
        ReportCallError(codec == kNoCodec ? 2 : 3, call, "SipCallManager::HandleEarlyMedia");
    SendNotification(ApplMessageType::MsgCallRejected, call, code);
    CallHangup(call.GetCallId());
    return -2;
  }
  if (address != 0 || remote.address == 0xFFFFFFFF) {
    const int code = ReportCallError(1, call, "SipCallManager::HandleEarlyMedia");
    SendNotification(ApplMessageType::MsgCallRejected, call, code);
    CallHangup(call.GetCallId());
    return address != 0 ? address : -2;
  }
  ApplyNegotiation(call, codec, pt, eventPt, remote, theirs, sdp);
  const int early = call.EarlyMedia();
  if (SendRecv(sdp)) {
    call.holdByDirectionOnly = true;
  }
  if (early != 0 && call.GetState() == kCallEarlyMedia) {
    // The media path could not be opened: the call cannot carry early audio.
    const int code = ReportCallError(1, call, "SipCallManager::HandleEarlyMedia");
    SendNotification(ApplMessageType::MsgCallFailure, call, code);
    CallHangup(call.GetCallId());
    return -2;
  }
  SendNotification(ApplMessageType::MsgCallCodecNegotiated, call, codec);
  SendNotification(ApplMessageType::MsgEarlyMedia, call, codec);
  return 0;
}

void SipCallManager::onEarlyMedia(resip::ClientInviteSessionHandle, const resip::SipMessage& msg,
                                  const resip::SdpContents& sdp) {
  std::lock_guard lock(callsMutex_);
  SipCall* call = FindCallByCallIdText(msg.callId());
  if (!call) {
    return;
  }
  const int id = call->GetCallId();
  UpdateKpmlDialog(*call);
  HandleEarlyMedia(*call, msg, sdp);
  if (SipCall* still = FindCall(id)) {
    UpdatePeerInfo(msg, *still);
  }
}

void SipCallManager::onProvisional(resip::ClientInviteSessionHandle, const resip::SipMessage& msg) {
  std::lock_guard lock(callsMutex_);
  SipCall* call = FindCallByCallIdText(msg.callId());
  if (!call) {
    return;
  }
  UpdateKpmlDialog(*call);
  if (call->RemoteRinging() == 0) {
    SendNotification(ApplMessageType::MsgCallRinging, *call);
  }
  UpdatePeerInfo(msg, *call);
}

void SipCallManager::onNonDialogCreatingProvisional(resip::AppDialogSet* set,
                                                    const resip::SipMessage& msg) {
  VKX_DEBUG(kLog, "onNonDialogCreatingProvisional for " << msg.brief());
  if (!msg.isResponse() || msg.statusCode() == 100) {
    return;
  }
  std::lock_guard lock(callsMutex_);
  SipCall* call = nullptr;
  for (auto& [id, c] : calls_) {
    if (c->dialogSet == set) {
      call = c.get();
    }
  }
  if (!call) {
    return;
  }
  if (const auto* sdp = dynamic_cast<const resip::SdpContents*>(msg.getContents())) {
    VKX_DEBUG(kLog, "Got SDP, treating as OOD early media");
    HandleEarlyMedia(*call, msg, *sdp);
  } else {
    VKX_DEBUG(kLog, "No SDP, treating as OOD ringing");
    if (call->RemoteRinging() == 0) {
      SendNotification(ApplMessageType::MsgCallRinging, *call);
    }
  }
}

void SipCallManager::onConnected(resip::ClientInviteSessionHandle, const resip::SipMessage& msg) {
  std::lock_guard lock(callsMutex_);
  SipCall* call = FindCallByCallIdText(msg.callId());
  if (!call) {
    return;
  }
  const int id = call->GetCallId();
  const int audio = call->RemoteAccepted();
  if (call->GetState() != kCallConnected) {
    return; // the answer could not be taken (the call was ended)
  }
  SendNotification(ApplMessageType::MsgCallAccept, *call, 1);
  call->answered = true;
  UpdateKpmlDialog(*call);
  if (audio != 0) {
    // A call whose media cannot flow is not left up in silence: it ends with a cause the
    // program shows ("failed to accept media"), and a fax call also with its fax error.
    const int code = ReportCallError(kMediaFailedError, *call, "SipCallManager::onConnected");
    SendNotification(ApplMessageType::MsgCallFailure, *call, code);
    CallHangup(id);
    return;
  }
  if (call->isFaxCall) {
    // A fax call switches to T.38 by re-INVITE as soon as it is answered.
    auto voice = std::make_unique<resip::SdpContents>(*call->localSdp);
    FaxCap cap;
    auto session = call->inviteSession.lock();
    if (!session || call->BuildT38Sdp(cap, rtpSessionName_, rtpUserName_) != 0) {
      VKX_DEBUG(kLog, "onConnected: no T.38 offer could be made");
      PostFaxError(id);
      return;
    }
    call->voiceSdpBeforeFax = std::move(voice);
    call->SetState(kCallT38ReinviteSent);
    session->provideOffer(*call->localSdp);
    return;
  }
  if (call->GetHoldPending()) {
    CallHold(id);
  }
}

void SipCallManager::onConnected(resip::InviteSessionHandle handle, const resip::SipMessage&) {
  std::lock_guard lock(callsMutex_);
  SipCall* call = FindCallBySession(handle);
  if (!call) {
    return;
  }
  call->Accept();
  SendNotification(ApplMessageType::MsgCallAccept, *call, 0);
  call->answered = true;
  UpdateKpmlDialog(*call);
}

void SipCallManager::onConnectedConfirmed(resip::InviteSessionHandle handle,
                                          const resip::SipMessage&) {
  std::lock_guard lock(callsMutex_);
  SipCall* call = FindCallBySession(handle);
  if (!call || call->answered) {
    return;
  }
  SendNotification(ApplMessageType::MsgCallAccept, *call, 0);
  call->answered = true;
  UpdateKpmlDialog(*call);
}

void SipCallManager::onAckReceived(resip::InviteSessionHandle handle, const resip::SipMessage&) {
  std::lock_guard lock(callsMutex_);
  SipCall* call = FindCallBySession(handle);
  if (call && !call->isFaxCall && call->GetHoldPending() && call->GetState() == kCallConnected) {
    CallHold(call->GetCallId());
  }
}

void SipCallManager::onTerminated(resip::InviteSessionHandle handle, TerminatedReason reason,
                                  const resip::SipMessage* related) {
  std::lock_guard lock(callsMutex_);
  SipCall* call = FindCallBySession(handle);
  if (!call && related) {
    call = FindCallByCallIdText(related->callId());
  }
  if (!call) {
    return;
  }
  if (call->kpmlEnabled) {
    kpmlHandler_.RemoveCall(call->GetCallId());
  }
  // A mapping still in the works for the audio port is dropped; the port is released with
  // the call's other ports below.
  DropStunPort(*call);
  if (reason == RemoteBye && call->GetState() == kCallTransferring) {
    // Our blind transfer still awaits its outcome: it is reported on this call's id.
    const double now = vkx::GetCoreTime();
    std::erase_if(endedTransfers_, [now](const auto& entry) {
      return now - entry.second.endedAt > kEndedTransferSeconds;
    });
    endedTransfers_[call->callIdText] = {call->GetCallId(), now};
  }
  if (call->Hangup() != 0 && call->GetPreviousState() == kCallReceivingFax) {
    VKX_DEBUG(kLog, "Postponing call hangup event");
  } else {
    const char* context = "SipCallManager::onTerminated";
    switch (reason) {
    case Error:
      if (related && related->isResponse()) {
        SendNotification(ApplMessageType::MsgCallFailure, *call,
                         ReportCallResponse(context, *related, *call));
      } else {
        SendNotification(ApplMessageType::MsgCallFailure, *call,
                         ReportCallError(0, *call, context));
      }
      break;
    case LocalBye:
    case LocalCancel:
    case Referred:
      SendNotification(ApplMessageType::MsgCallHangup, *call, ReportCallError(22, *call, context));
      break;
    case RemoteBye:
    case RemoteCancel:
    case Rejected:
      SendNotification(ApplMessageType::MsgCallHangup, *call, ReportCallError(25, *call, context));
      break;
    case Timeout:
    case Replaced:
      SendNotification(ApplMessageType::MsgCallFailure, *call, ReportCallError(0, *call, context));
      break;
    }
  }
  ReleasePorts(*call);
  RemoveCall(call->GetCallId());
}

void SipCallManager::onRedirected(resip::ClientInviteSessionHandle, const resip::SipMessage& msg) {
  if (msg.statusCode() != 302 || msg.contacts().empty()) {
    return;
  }
  std::lock_guard lock(callsMutex_);
  SipCall* call = FindCallByCallIdText(msg.callId());
  if (!call) {
    return;
  }
  const resip::NameAddr& contact = msg.contacts().front();
  const std::string user = contact.uri().user();
  std::string display = contact.displayName();
  if (display.empty()) {
    display = user;
  }
  const std::string target = contact.uri().getAor();
  sMessageData_tag* m = NewMessage(ApplMessageType::MsgCallRedirect);
  if (!m) {
    return;
  }
  m->w[2] = call->GetCallId();
  m->setText(5, display.c_str());
  m->setText(6, user.c_str());
  m->setText(7, target.c_str());
  queue_.PostMessage(m);
  VKX_DEBUG(kLog, "Redirected to " << display << " (" << user << "), " << target);
}

// ---------------------------------------------------------------------------------------
// Offer and answer

bool SipCallManager::TakeCodec(SipCall& call, int codec, std::uint8_t pt, std::uint8_t eventPt) {
  const auto before =
      std::tuple(call.GetCodec(), call.localPayloadType, call.localTelephoneEventPayloadType,
                 call.remotePayloadType, call.remoteTelephoneEventPayloadType);
  call.SetCodec(codec);
  // We receive under the numbers of our own SDP (an offer's, once we answer it), and send
  // under the peer's.
  call.localPayloadType = call.LocalPayloadNumber(codec);
  call.localTelephoneEventPayloadType = call.LocalPayloadNumber(kCodecTelephoneEvent);
  call.remotePayloadType = pt;
  call.remoteTelephoneEventPayloadType = eventPt;
  return before != std::tuple(call.GetCodec(), call.localPayloadType,
                              call.localTelephoneEventPayloadType, call.remotePayloadType,
                              call.remoteTelephoneEventPayloadType);
}

void SipCallManager::ApplyNegotiation(SipCall& call, int codec, std::uint8_t pt,
                                      std::uint8_t eventPt, const PeerTransportParam& remote,
                                      const SdpCryptoAttr& crypto, const resip::SdpContents& sdp) {
  TakeCodec(call, codec, pt, eventPt);
  call.remoteAudio = remote;
  call.SetRemoteCryptoAttr(crypto);
  if (SendRecv(sdp)) {
    call.holdByDirectionOnly = true;
  }
}

void SipCallManager::onAnswer(resip::InviteSessionHandle handle, const resip::SipMessage& msg,
                              const resip::SdpContents& sdp) {
  std::lock_guard lock(callsMutex_);
  SipCall* call = FindCallBySession(handle);
  if (!call) {
    call = FindCallByCallIdText(msg.callId());
  }
  if (!call || !call->localSdp) {
    return;
  }
  const int id = call->GetCallId();
  if (call->headerEventsEnabled) {
    queue_.PostEvent(MakeHeadersEvent(id, true, msg));
  }
  if (call->GetState() == kCallT38ReinviteSent) {
    // The answer to our T.38 re-INVITE: the fax goes to the image port it names.
    PeerTransportParam image;
    try {
      FaxCap cap;
      cap.ParseSdp(sdp);
      if (GetRemoteMediaAddress(sdp, image, "image") != 0 || image.address == 0xFFFFFFFF) {
        throw FaxCap::Exception("no usable image address");
      }
    } catch (const std::exception& e) {
      VKX_DEBUG(kLog, "onAnswer: the T.38 answer is unusable: " << e.what());
      PostFaxError(id);
      return;
    }
    call->remoteAudio = image;
    call->voiceSdpBeforeFax.reset();
    if (call->StartFaxSend() != 0) {
      VKX_DEBUG(kLog, "onAnswer: the fax could not start");
      PostFaxError(id);
    }
    return;
  }
  UpdatePeerInfo(msg, *call);
  PeerTransportParam remote;
  const int address = GetRemoteMediaAddress(sdp, remote, "audio");
  std::list<int> remoteCodecs;
  if (ReadRemoteCodecList(sdp, remoteCodecs) == 0) {
    queue_.PostEvent(new vkx::CCallRemoteCodecList(
        id, std::vector<int>(remoteCodecs.begin(), remoteCodecs.end())));
  }
  std::uint8_t pt = 255, eventPt = 255;
  SdpMedium localMedium, remoteMedium;
  const int codec =
      NegotiateCodec(sdp, *call->localSdp, &pt, &eventPt, localMedium, remoteMedium, "audio");
  SdpCryptoAttr local, theirs;
  bool cryptoOk = true;
  if (codec != kNoCodec && call->srtpMode == 1) {
    cryptoOk =
        ParseSdesNegotiation(localMedium, remoteMedium, local, theirs, call->localSdp.get(), &sdp);
    if (!cryptoOk) {
      VKX_DEBUG(kLog, "onAnswer: crypto negotiation failed");
    }
  }
  const int state = call->GetState();
  if (address != 0 || remote.address == 0xFFFFFFFF || codec == kNoCodec || !cryptoOk) {
    if (state == kCallHeld || state == kCallConnected || state == kCallTransferring) {
      VKX_DEBUG(kLog, "onAnswer: unusable answer to a re-offer; ending the call");
    }
    const int index =
        (address != 0 || remote.address == 0xFFFFFFFF) ? 1 : (codec == kNoCodec ? 2 : 3);
    const int code = ReportCallError(index, *call, "SipCallManager::onAnswer");
    SendNotification(ApplMessageType::MsgCallRejected, *call, code);
    if (auto s = handle.lock()) {
      s->end();
    }
    call->Hangup();
    ReleasePorts(*call);
    RemoveCall(id);
    return;
  }
  switch (state) {
  case kCallDialling:
  case kCallRemoteRinging:
  case kCallAcceptedWithoutOffer:
    ApplyNegotiation(*call, codec, pt, eventPt, remote, theirs, sdp);
    SendNotification(ApplMessageType::MsgCallCodecNegotiated, *call, codec);
    if (state == kCallAcceptedWithoutOffer) {
      if (call->Accept() != 0) {
        VKX_DEBUG(kLog, "INCOMING_NOOFFER: Failed to IncomingAccept() in onAnswer");
        const int code = ReportCallError(9, *call, "SipCallManager::onAnswer");
        SendNotification(ApplMessageType::MsgCallFailure, *call, code);
        CallHangup(id);
      } else if (!call->answered) {
        SendNotification(ApplMessageType::MsgCallAccept, *call, 0);
        call->answered = true;
      }
    }
    break;
  case kCallEarlyMedia:
  case kCallConnected:
  case kCallHeld:
  case kCallTransferring: {
    bool changed = false;
    if (remote.address != call->remoteAudio.address || remote.port != call->remoteAudio.port) {
      call->remoteAudio = remote;
      changed = true;
    }
    const bool newCodec = codec != call->GetCodec();
    if (TakeCodec(*call, codec, pt, eventPt)) {
      changed = true;
    }
    if (newCodec) {
      SendNotification(ApplMessageType::MsgCallCodecNegotiated, *call, codec);
    }
    if ((state == kCallEarlyMedia || state == kCallConnected) &&
        ((call->srtpMode == 1 && theirs.valid) || changed)) {
      if (theirs.valid) {
        call->SetRemoteCryptoAttr(theirs);
      }
      VKX_DEBUG(kLog, "onAnswer: stream modified; updating");
      call->RestartMedia();
    }
    if (state == kCallHeld) {
      if (call->pendingTransfer == SipCall::kPendingAttended && FindCall(call->attendedPartner)) {
        const int partner = call->attendedPartner;
        call->ClearPendingTransfer();
        CallAttendedTransfer(id, partner);
      } else if (call->pendingTransfer == SipCall::kPendingBlind &&
                 !call->transferTargetText.empty()) {
        const resip::NameAddr target = call->transferTarget;
        call->ClearPendingTransfer();
        if (call->TransferStart(1) == 0) {
          if (auto s = handle.lock()) {
            s->refer(target, true);
          }
        }
      }
      call->ClearPendingTransfer();
    }
    break;
  }
  case kCallReplacing:
    VKX_DEBUG(kLog, "onAnswer: incoming nooffer call replace");
    ApplyNegotiation(*call, codec, pt, eventPt, remote, theirs, sdp);
    CompleteReplacement(*call);
    break;
  default:
    VKX_DEBUG(kLog, "onAnswer: call state unknown");
    break;
  }
}

void SipCallManager::CompleteReplacement(SipCall& call) {
  SipCall* replaced = call.replacedCall;
  if (!replaced) {
    return;
  }
  const int replacedId = replaced->GetCallId();
  replaced->localAudioPort = 0;
  replaced->localVideoPort = 0;
  replaced->publicAddress = 0;
  replaced->publicAudioPort = 0;
  RefreshLocalSdp(call, true);
  replaced->Hangup();
  call.Accept();
  sMessageData_tag* m = BuildCallMessage(call, ApplMessageType::MsgCallReplace, -1);
  if (m) {
    m->w[9] = replacedId;
    m->w[10] = call.GetCallId();
    queue_.PostMessage(m);
    SendNotification(ApplMessageType::MsgCallCodecNegotiated, call, call.GetCodec());
    queue_.PostEvent(new vkx::CCallUnhold(call.GetCallId()));
  }
  if (auto s = replaced->inviteSession.lock()) {
    s->end();
  }
  call.replacedCall = nullptr;
  RemoveCall(replacedId);
}

int SipCallManager::RejectOfferPending(SipCall& call, resip::InviteSessionHandle session,
                                       int errorIndex, int status, int warning) {
  const int state = call.GetState();
  if (state == kCallIncomingOffered || state == kCallIncomingRinging) {
    ReleaseHeldIncomingCall(call);
    const int code = ReportCallError(errorIndex, call, "SipCallManager::RejectOfferPending");
    SendNotification(ApplMessageType::MsgCallRejected, call, code);
  }
  // A 484 to a request inside a dialog ends the whole dialog (RFC 5057), so a re-offer that
  // cannot be used is refused with 488 and the call goes on as it was.
  if (status == 484 && state != kCallIncomingOffered && state != kCallIncomingRinging &&
      state != kCallReplacing) {
    status = 488;
  }
  if (auto s = session.lock()) {
    s->reject(status, warning);
  }
  return 0;
}

void SipCallManager::onOffer(resip::InviteSessionHandle handle, const resip::SipMessage& msg,
                             const resip::SdpContents& sdp) {
  std::function<void()> hook;
  {
    std::lock_guard hookLock(beforeOfferHookMutex_);
    hook = beforeOfferHook_;
  }
  if (hook) {
    hook();
  }
  std::lock_guard lock(callsMutex_);
  SipCall* call = FindCallBySession(handle);
  if (!call) {
    if (auto s = handle.lock()) {
      s->reject(404);
    }
    return;
  }
  UpdatePeerInfo(msg, *call);
  const int id = call->GetCallId();
  // The program may have accepted the call between its announcement and now.
  call->offerPending = false;
  const bool acceptNow = std::exchange(call->acceptWhenOffered, false);
  if (sipFaxEnabled_) {
    FaxCap cap;
    try {
      cap.ParseSdp(sdp);
      PeerTransportParam image;
      if (GetRemoteMediaAddress(sdp, image, "image") != 0 || image.address == 0xFFFFFFFF) {
        const int code = ReportCallError(8, *call, "SipCallManager::onOffer");
        SendNotification(ApplMessageType::MsgCallFailure, *call, code);
        if (auto s = handle.lock()) {
          s->reject(484);
        }
        CallHangup(id);
        return;
      }
      call->remoteAudio = image;
      call->SetState(kCallT38Offered);
      if (acceptNow) {
        VKX_DEBUG(kLog, "onOffer: the early accept of call " << id << " waits for the fax offer");
      }
      SendNotification(ApplMessageType::MsgFaxIncomingOffer, *call);
      return;
    } catch (const FaxCap::Exception& e) {
      VKX_DEBUG(kLog, "FaxCap: " << e.what());
    }
  }
  PeerTransportParam remote;
  const int address = GetRemoteMediaAddress(sdp, remote, "audio");
  std::list<int> remoteCodecs;
  if (ReadRemoteCodecList(sdp, remoteCodecs) == 0) {
    queue_.PostEvent(new vkx::CCallRemoteCodecList(
        id, std::vector<int>(remoteCodecs.begin(), remoteCodecs.end())));
  }
  std::uint8_t pt = 255, eventPt = 255;
  SdpMedium localMedium, remoteMedium;
  const int codec = call->localSdp ? NegotiateCodec(sdp, *call->localSdp, &pt, &eventPt,
                                                    localMedium, remoteMedium, "audio")
                                   : kNoCodec;
  SdpCryptoAttr theirs, local;
  bool cryptoOk = true;
  if (codec != kNoCodec && call->srtpMode == 1) {
    cryptoOk = ParseSdesOffer(remoteMedium, localMedium, theirs, local, &sdp, call->localSdp.get());
    if (!cryptoOk) {
      VKX_DEBUG(kLog, "onOffer: crypto negotiation failed");
    }
  }
  if (address != 0 || remote.address == 0xFFFFFFFF) {
    RejectOfferPending(*call, handle, 1, 484);
    return;
  }
  if (codec == kNoCodec) {
    // An SDP we read but cannot use (RFC 3261 21.4.26): 488 with the reason as a Warning, so
    // that the peer may offer other codecs; 415 is kept for bodies we cannot read at all.
    RejectOfferPending(*call, handle, 2, 488, 305);
    return;
  }
  if (!cryptoOk) {
    RejectOfferPending(*call, handle, 3, 484);
    return;
  }
  const int state = call->GetState();
  bool sendWithoutRebuild = false;
  if (state == kCallIncomingOffered || state == kCallIncomingRinging) {
    call->localAddress = LocalAddressTowards(remote.address);
    bool waitForMapping = false;
    std::unique_lock usersLock(usersMutex_);
    std::unique_lock stunLock(stunMutex_);
    if (StunServer* server = CallStunServer(*call)) {
      if (StunPort* record = server->FindStunPort(call->localAudioPort, false)) {
        if (record->resolved && record->mappedPort != 0) {
          call->publicAddress = record->mappedAddress;
          call->publicAudioPort = record->mappedPort;
        }
        // The call is still held back: the STUN polling posts the codec with it.
        waitForMapping = record->mode == 2 && !record->notified;
        record->codec = codec;
      }
    }
    stunLock.unlock();
    usersLock.unlock();
    call->TakeOfferPayloadNumbers(remoteMedium);
    ApplyNegotiation(*call, codec, pt, eventPt, remote, theirs, sdp);
    RefreshLocalSdp(*call, true);
    if (!waitForMapping) {
      SendNotification(ApplMessageType::MsgCallCodecNegotiated, *call, codec);
    }
    if (acceptNow) {
      VKX_DEBUG(kLog, "onOffer: carrying out the early accept of call " << id);
      CallAccept(id);
    }
    return; // the answer goes out when the call is accepted
  }
  if (state == kCallReplacing) {
    if (!call->replacedCall) {
      RejectOfferPending(*call, handle, 5, 500);
      return;
    }
    call->localAddress = LocalAddressTowards(remote.address);
    call->TakeOfferPayloadNumbers(remoteMedium);
    ApplyNegotiation(*call, codec, pt, eventPt, remote, theirs, sdp);
    SipCall* replaced = call->replacedCall;
    const int replacedId = replaced->GetCallId();
    replaced->localAudioPort = 0;
    replaced->localVideoPort = 0;
    replaced->publicAddress = 0;
    replaced->publicAudioPort = 0;
    RefreshLocalSdp(*call, true);
    replaced->Hangup();
    call->Accept();
    if (auto s = handle.lock()) {
      s->provideAnswer(*call->localSdp);
      if (s->isServer()) {
        static_cast<resip::ServerInviteSession*>(s.get())->accept(200);
      }
    }
    sMessageData_tag* m = BuildCallMessage(*call, ApplMessageType::MsgCallReplace, -1);
    if (m) {
      m->w[9] = replacedId;
      m->w[10] = id;
      queue_.PostMessage(m);
      SendNotification(ApplMessageType::MsgCallCodecNegotiated, *call, codec);
      queue_.PostEvent(new vkx::CCallUnhold(id));
    }
    if (auto s = replaced->inviteSession.lock()) {
      s->end();
    }
    call->replacedCall = nullptr;
    RemoveCall(replacedId);
    return;
  }
  // A re-INVITE or UPDATE: our answer takes its numbers too; a codec or a number that
  // changed restarts the stream.
  call->TakeOfferPayloadNumbers(remoteMedium);
  const bool newCodec = codec != call->GetCodec();
  bool changed = TakeCodec(*call, codec, pt, eventPt);
  if (newCodec) {
    SendNotification(ApplMessageType::MsgCallCodecNegotiated, *call, codec);
  }
  const bool hold = remote.addressText == "0.0.0.0" ||
                    (!sdp.media.empty() && (sdp.media.front().exists("sendonly") ||
                                            sdp.media.front().exists("inactive")));
  // 0.0.0.0 does not parse as an address of ours: it is read from the text.
  if (!hold && remote.address != call->remoteAudio.address) {
    const std::uint32_t local = LocalAddressTowards(remote.address);
    if (local != call->localAddress) {
      VKX_DEBUG(kLog, "onOffer: local interface changed");
      call->localAddress = local;
    }
    call->remoteAudio.SetAddressNumeric(remote.address);
    changed = true;
  }
  if (remote.port != call->remoteAudio.port) {
    call->remoteAudio.SetPort(remote.port);
    changed = true;
  }
  if (call->srtpMode == 1 && theirs.valid) {
    call->SetRemoteCryptoAttr(theirs);
    changed = true;
  }
  if (hold && state == kCallConnected) {
    if (call->IncomingHold() == 0) {
      HandPortToStunForHold(*call);
      SendNotification(ApplMessageType::MsgCallHold, *call);
      if (changed) {
        VKX_DEBUG(kLog, "Updating codec with IncomingHold");
        call->RestartMedia();
      }
    } else {
      VKX_DEBUG(kLog, "IncomingHold failed");
    }
  } else if (hold && state == kCallHeld) {
    call->SetMediaDirection(0);
    sendWithoutRebuild = true;
  } else if (!hold && (state == kCallHeldByPeer || (state == kCallMediaReleased &&
                                                    call->GetPreviousState() == kCallHeldByPeer))) {
    TakePortBackFromStun(*call, true);
    if (changed) {
      VKX_DEBUG(kLog, "Updating stream with IncomingUnhold");
    }
    if (call->IncomingUnhold() == 0) {
      // The old source sends to and accepts from the old address only: a resume from another
      // address, port or codec needs a new one.
      if (changed) {
        call->RestartMedia();
      }
      SendNotification(ApplMessageType::MsgCallUnhold, *call);
    } else {
      VKX_DEBUG(kLog, "IncomingUnhold failed");
    }
  } else if (!hold && state == kCallConnected) {
    if (changed) {
      VKX_DEBUG(kLog, "Updating stream on reinvite");
      call->RestartMedia();
    }
  } else if (!hold && state == kCallHeld) {
    sendWithoutRebuild = true;
  } else if (!hold) {
    VKX_DEBUG(kLog, "Invalid call state for reinvite");
  }
  if (!sendWithoutRebuild) {
    // The held-by-peer direction survives the rebuild.
    const int direction = call->GetState() == kCallHeldByPeer ? 0 : call->mediaDirection;
    call->mediaDirection = direction;
    RefreshLocalSdp(*call, true);
  }
  if (auto s = handle.lock(); s && call->localSdp) {
    s->provideAnswer(*call->localSdp);
    if (s->isServer() && !s->isAccepted() && !s->isConnected()) {
      static_cast<resip::ServerInviteSession*>(s.get())->accept(200);
    }
  }
}

void SipCallManager::onOfferRequired(resip::InviteSessionHandle handle, const resip::SipMessage&) {
  std::lock_guard lock(callsMutex_);
  SipCall* call = FindCallBySession(handle);
  auto session = handle.lock();
  if (!call) {
    VKX_DEBUG(kLog, "onOfferRequired: unhandled session");
    return;
  }
  const int state = call->GetState();
  switch (state) {
  case kCallHeldByPeer:
    VKX_DEBUG(kLog, "onOfferRequired: retrieve without offer");
    if (call->IncomingUnhold() == 0) {
      RefreshLocalSdp(*call, true);
      if (session) {
        session->provideOffer(*call->localSdp);
      }
      SendNotification(ApplMessageType::MsgCallUnhold, *call);
    }
    return;
  case kCallConnected:
  case kCallHeld:
  case kCallTransferring:
    VKX_DEBUG(kLog, "onOfferRequired: refresh for connected/held state");
    if (session && call->localSdp) {
      session->provideOffer(*call->localSdp);
    }
    return;
  case kCallIncomingOffered:
  case kCallDialling:
  case kCallIncomingRinging:
  case kCallRemoteRinging:
  case kCallEarlyMedia:
  case kCallAcceptedWithoutOffer:
    VKX_DEBUG(kLog, "onOfferRequired: postponing offer");
    return;
  case kCallReplacing:
    VKX_DEBUG(kLog, "onOfferRequired: incoming replace");
    RefreshLocalSdp(*call, false);
    if (session && session->isServer()) {
      session->provideOffer(*call->localSdp);
      static_cast<resip::ServerInviteSession*>(session.get())->accept(200);
    } else {
      VKX_DEBUG(kLog, "onOfferRequired: invalid server session");
      if (session) {
        session->reject(488);
      }
    }
    return;
  default:
    VKX_DEBUG(kLog, "onOfferRequired: call in invalid state " << state);
    if (session) {
      session->reject(488);
    }
    return;
  }
}

void SipCallManager::PostFaxError(int callId) {
  if (SipCall* call = FindCall(callId)) {
    call->faxReported = true;
  }
  if (sMessageData_tag* m = NewMessage(ApplMessageType::MsgFaxError)) {
    m->w[2] = callId;
    m->w[3] = 0;
    m->w[4] = -2;
    queue_.PostMessage(m);
  }
}

void SipCallManager::onOfferRejected(resip::InviteSessionHandle handle,
                                     const resip::SipMessage* msg) {
  std::lock_guard lock(callsMutex_);
  SipCall* call = FindCallBySession(handle);
  if (call && call->GetState() == kCallT38ReinviteSent) {
    // The peer refuses T.38 (488): the call stays a voice call with its voice description,
    // and the fax is reported as failed.
    if (call->voiceSdpBeforeFax) {
      call->localSdp = std::move(call->voiceSdpBeforeFax);
    }
    call->SetState(kCallConnected);
    VKX_DEBUG(kLog, "onOfferRejected: T.38 refused, the call stays voice");
    PostFaxError(call->GetCallId());
    return;
  }
  if (!call || call->RemoteRejected() != 0) {
    return;
  }
  const int code = msg ? ReportCallResponse("SipCallManager::onOfferRejected", *msg, *call)
                       : ReportCallError(0, *call, "SipCallManager::onOfferRejected");
  SendNotification(ApplMessageType::MsgCallRejected, *call, code);
  ReleasePorts(*call);
  CallHangup(call->GetCallId());
}

// ---------------------------------------------------------------------------------------
// Transfers

void SipCallManager::onRefer(resip::InviteSessionHandle handle, resip::ServerSubscriptionHandle,
                             const resip::SipMessage& msg) {
  std::lock_guard lock(callsMutex_);
  SipCall* call = FindCallBySession(handle);
  if (!call) {
    return; // a session without a call: the REFER is refused when the session ends
  }
  const int state = call->GetState();
  const auto referTo = msg.header("Refer-To");
  std::optional<resip::NameAddr> target;
  if (!referTo.empty()) {
    try {
      target = resip::NameAddr(referTo.front());
    } catch (const resip::BaseException& e) {
      VKX_DEBUG(kLog, "onRefer: bad Refer-To, " << e.what());
    }
  }
  if ((state != kCallConnected && state != kCallHeldByPeer) || !target) {
    VKX_DEBUG(kLog, "Rejecting REFER while in incompatible state");
    if (auto s = handle.lock()) {
      s->rejectRefer(488);
    }
    return;
  }
  const std::string user = target->uri().user();
  std::string display = target->displayName();
  if (display.empty()) {
    display = user;
  }
  const std::string aor = target->uri().getAor();
  call->transferSession = handle;
  call->transferRequest = std::make_unique<resip::SipMessage>(msg);
  sMessageData_tag* m = NewMessage(ApplMessageType::MsgCallTransfer);
  if (!m) {
    return;
  }
  m->w[2] = call->GetCallId();
  m->setText(5, display.c_str());
  m->setText(6, user.c_str());
  m->setText(7, aor.c_str());
  queue_.PostMessage(m);
}

void SipCallManager::onReferAccepted(resip::InviteSessionHandle handle,
                                     resip::ClientSubscriptionHandle,
                                     const resip::SipMessage& msg) {
  VKX_DEBUG(kLog, "onReferAccepted: " << msg.brief());
  std::lock_guard lock(callsMutex_);
  const auto state = msg.header("Subscription-State");
  if (!state.empty() && FindCallBySession(handle)) {
    VKX_DEBUG(kLog, "onReferAccepted: SubscriptionState: " << state.front());
  }
}

void SipCallManager::onReferRejected(resip::InviteSessionHandle handle,
                                     const resip::SipMessage& msg) {
  std::lock_guard lock(callsMutex_);
  SipCall* call = FindCallBySession(handle);
  if (!call || call->GetState() != kCallTransferring) {
    return;
  }
  const int code = ReportCallResponse("SipCallManager::onReferRejected", msg, *call);
  SendNotification(ApplMessageType::MsgCallTransferFailure, *call, code);
  call->SetState(kCallHeld);
  CallUnhold(call->GetCallId());
}

void SipCallManager::ProcessTransferNotify(const resip::SipMessage& notify) {
  std::lock_guard lock(callsMutex_);
  SipCall* call = FindCallByCallIdText(notify.callId());
  const auto ended = call ? endedTransfers_.end() : endedTransfers_.find(notify.callId());
  if (call ? call->GetState() != kCallTransferring : ended == endedTransfers_.end()) {
    return;
  }
  const int callId = call ? call->GetCallId() : ended->second.callId;
  if (resip::toLower(notify.contentType()).rfind("message/sipfrag", 0) != 0) {
    return;
  }
  // "SIP/2.0 200 OK" on the first line of the fragment.
  const std::string& body = notify.body();
  const std::size_t eol = body.find_first_of("\r\n");
  const std::string line = body.substr(0, eol);
  int status = 0;
  std::string reason;
  if (line.rfind("SIP/2.0 ", 0) != 0) {
    if (line.find(' ') == std::string::npos || line.find("SIP/2.0") == std::string::npos) {
      VKX_DEBUG(kLog,
                "ProcessTransferNotify: failed to parse sip fragment, " << line.substr(0, 60));
    }
    return;
  }
  char* end = nullptr;
  const long n = std::strtol(line.c_str() + 8, &end, 10);
  if (end == line.c_str() + 8 || n < 100 || n > 699) {
    VKX_DEBUG(kLog, "ProcessTransferNotify: failed to parse sip fragment, bad status");
    return;
  }
  status = static_cast<int>(n);
  reason = *end == ' ' ? std::string(end + 1) : std::string();
  if (status < 200) {
    VKX_DEBUG(kLog, "ProcessTransferNotify: transfer is proceeding, " << status << " " << reason);
    return;
  }
  if (!call) {
    // The call has ended already: only the outcome is left to tell.
    endedTransfers_.erase(ended);
  }
  if (status < 300) {
    VKX_DEBUG(kLog, "ProcessTransferNotify: transfer succeeded, " << status << " " << reason);
    SendNotification(ApplMessageType::MsgCallTransferSucceeded, callId, 0);
    if (!call) {
      return;
    }
    call->SetState(kCallHeld);
    // The call stays until the BYE has ended the session: its end then reaches the program
    // like any other hang-up. Hanging up through the entry would drop the call at once and
    // silently, as for a hang-up the program asked for, and the line would keep showing it.
    if (auto session = call->inviteSession.lock()) {
      DropStunPort(*call);
      session->end();
    } else {
      CallHangup(call->GetCallId());
    }
    return;
  }
  VKX_DEBUG(kLog, "ProcessTransferNotify: transfer failed, " << status << " " << reason);
  const resip::SipMessage fragment = resip::SipMessage::makeResponse(status, reason, "INVITE");
  resip::SipMessage fromWire = fragment;
  vkx::SipFailure failure;
  failure.isResponse = true;
  failure.fromNetwork = true;
  failure.status = status;
  failure.reason = reason;
  const int code = vkx::ReportSipResponseError("SipCallManager::ProcessTransferNotify", failure,
                                               vkx::kScopeCall, callId, __FILE__, __LINE__);
  SendNotification(ApplMessageType::MsgCallTransferFailure, callId, code);
  if (!call) {
    return;
  }
  call->SetState(kCallHeld);
  CallUnhold(call->GetCallId());
}

int SipCallManager::CallTransferAccept(int callId, int* outNewCallId) {
  if (!started_) {
    return -2;
  }
  std::lock_guard lock(callsMutex_);
  SipCall* call = FindCall(callId);
  if (!call) {
    return -2;
  }
  auto referSession = call->transferSession.lock();
  if (!call->transferRequest || !referSession) {
    // Nothing asked for a transfer: no call is made that no INVITE would ever carry.
    VKX_DEBUG(kLog, "CallTransferAccept: no transfer request on call " << callId);
    return -2;
  }
  const std::unique_ptr<resip::SipMessage> refer = std::move(call->transferRequest);
  call->transferSession = resip::InviteSessionHandle();
  const int stateBefore = call->GetState();
  const int released = call->ReleaseMedia();
  if (released != 0) {
    referSession->rejectRefer(488);
    return released;
  }
  const int newId = vkx::NextObjectId();
  std::unique_ptr<SipCall> fresh;
  VkxAppDialogSet* set = nullptr;
  std::string failure = "500 Server Internal Error";
  bool accepted = false;
  try {
    std::lock_guard usersLock(usersMutex_);
    SipUser* user = FindUser(call->GetUserId());
    if (!user) {
      throw resip::UsageUseException("the call's account is gone", __FILE__, __LINE__);
    }
    fresh = std::make_unique<SipCall>(newId, user, &queue_);
    fresh->SetDtmfMode(user->GetDtmfMode());
    fresh->infoDtmfForm = user->callOption1;
    fresh->srtpMode = user->srtp;
    if (fresh->srtpMode == 1 && !fresh->MakeLocalSrtpKey()) {
      throw resip::UsageUseException("no random key for SRTP", __FILE__, __LINE__);
    }
    fresh->setDscp(signalingDscp_, mediaDscp_);
    // The new call speaks from the transferred call's media address, which that call no
    // longer uses; the port stays the transferred call's too, so that the transferring party
    // can take the call back when the transfer fails.
    fresh->localAddress = call->localAddress;
    fresh->localAudioPort = call->localAudioPort;
    fresh->publicAddress = call->publicAddress;
    fresh->publicAudioPort = call->publicAudioPort;
    RefreshLocalSdp(*fresh, false);
    referSession->acceptRefer();
    accepted = true;
    user->UpdateProfile();
    set = new VkxAppDialogSet(*dum_, user->profile);
    const resip::SdpContents offer = *fresh->localSdp;
    failure = "400 Bad Request";
    resip::SipMessage invite = dum_->makeInviteSessionFromRefer(
        *refer, referSession->getSessionHandle(), user->profile, &offer, set);
    fresh->dialogSet = set;
    set = nullptr; // the dialog usage manager owns it from here
    fresh->callIdText = invite.callId();
    const resip::NameAddr& to = invite.to();
    const std::string text = to.displayName().empty() ? to.uri().user() : to.displayName();
    fresh->Dial(text.c_str());
    fresh->SetPeerText2(to.uri().user());
    fresh->SetPeerText3(to.uri().getAor());
    *fresh->GetFlagAAddress() = true;
    dum_->send(std::move(invite));
    if (outNewCallId) {
      *outNewCallId = newId;
    }
    InsertCall(std::move(fresh));
    return 0;
  } catch (const resip::BaseException& e) {
    VKX_DEBUG(kLog, "CallTransferAccept: sip error: " << e.what());
  } catch (const std::exception& e) {
    VKX_DEBUG(kLog, "CallTransferAccept: sip error: " << e.what());
  }
  // The INVITE could not be made: no call is left behind, the transferring party hears of
  // the failure and our call goes back to what it was.
  delete set;
  if (fresh) {
    fresh->localAudioPort = 0; // the transferred call's, which keeps it
  }
  const int status = std::atoi(failure.c_str());
  if (accepted) {
    referSession->notifyReferProgress(status, failure.substr(4));
  } else {
    referSession->rejectRefer(status);
  }
  if (stateBefore == kCallHeldByPeer) {
    call->SetState(kCallHeldByPeer);
  } else if (call->IncomingUnhold() != 0) {
    VKX_DEBUG(kLog, "CallTransferAccept: media of call " << callId << " not restored");
  }
  if (outNewCallId) {
    *outNewCallId = -1;
  }
  return -2;
}

int SipCallManager::CallTransferReject(int callId) {
  if (!started_) {
    return -2;
  }
  std::lock_guard lock(callsMutex_);
  SipCall* call = FindCall(callId);
  if (!call || !call->transferRequest) {
    return -2;
  }
  auto session = call->transferSession.lock();
  call->transferRequest.reset();
  call->transferSession = resip::InviteSessionHandle();
  if (!session) {
    return -2;
  }
  session->rejectRefer(488);
  return 0;
}
