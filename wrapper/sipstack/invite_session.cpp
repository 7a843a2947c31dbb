#include "invite_session.h"

#include "app_dialog_set.h"
#include "client_auth.h"
#include "dialog_usage_manager.h"
#include "log.h"
#include "profile.h"
#include "sofia_message.h"

#include <algorithm>
#include <cstdlib>

#include <sofia-sip/msg_header.h>
#include <sofia-sip/nua.h>
#include <sofia-sip/nua_tag.h>
#include <sofia-sip/sip.h>
#include <sofia-sip/sip_status.h>
#include <sofia-sip/sip_tag.h>
#include <sofia-sip/url.h>

namespace resip {

namespace {
constexpr const char* kLog = "invite";

// The texts RFC 3261 (20.43) gives the Warning codes we send.
const char* WarningText(int code) {
  switch (code) {
  case 305:
    return "Incompatible media format";
  default:
    return "Miscellaneous warning";
  }
}

std::string ForStack(Uri uri) {
  if (uri.exists("transport")) {
    uri.setParam("transport", toLower(uri.param("transport")));
  }
  return uri.toString();
}

// Escapes a header value for the query part of a SIP URI (RFC 3261 hnv-unreserved and
// unreserved characters stay).
std::string EscapeHeaderValue(const std::string& text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) ||
        std::string_view("-_.!~*'()[]/?:+$").find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string OriginKey(const SdpContents& sdp) {
  return sdp.origin.user + " " + std::to_string(sdp.origin.sessionId) + " " +
         std::to_string(sdp.origin.version) + " " + sdp.origin.address;
}
} // namespace

InviteSession::InviteSession(DialogUsageManager& dum, AppDialogSet* appDialogSet,
                             std::shared_ptr<UserProfile> profile, bool server)
    : dum_(dum), appDialogSet_(appDialogSet), profile_(std::move(profile)), server_(server) {}

InviteSession::~InviteSession() {
  dropPendingRefer();
}

InviteSessionHandle InviteSession::getSessionHandle() {
  return InviteSessionHandle(shared_from_this());
}

std::string InviteSession::localTag() const {
  const sip_to_t* a = nh_ ? nua_handle_local(nh_) : nullptr;
  return a && a->a_tag && *a->a_tag ? a->a_tag : seenLocalTag_;
}

std::string InviteSession::remoteTag() const {
  const sip_to_t* a = nh_ ? nua_handle_remote(nh_) : nullptr;
  return a && a->a_tag && *a->a_tag ? a->a_tag : seenRemoteTag_;
}

void InviteSession::rememberTags(const sip_s* sip) {
  if (!sip || !sip->sip_from || !sip->sip_to) {
    return;
  }
  // The peer's requests come From it; responses to ours come From us.
  const bool fromPeer = sip->sip_request != nullptr;
  const char* local = fromPeer ? sip->sip_to->a_tag : sip->sip_from->a_tag;
  const char* remote = fromPeer ? sip->sip_from->a_tag : sip->sip_to->a_tag;
  if (local && *local) {
    seenLocalTag_ = local;
  }
  if (remote && *remote) {
    seenRemoteTag_ = remote;
  }
}

std::string InviteSession::dialogId() const {
  return callId_ + ";" + localTag() + ";" + remoteTag();
}

void InviteSession::post(std::function<void(InviteSession&)> work) {
  std::weak_ptr<InviteSession> weak = shared_from_this();
  dum_.post([weak, work = std::move(work)] {
    if (auto self = weak.lock(); self && self->nh_) {
      work(*self);
    }
  });
}

void InviteSession::release() {
  dropPendingRefer();
  if (nh_) {
    nua_handle_bind(nh_, nullptr);
    nua_handle_destroy(nh_);
    nh_ = nullptr;
  }
}

SipMessage InviteSession::messageOf(int status, const char* phrase, const sip_s* sip) {
  nua_t* nua = dum_.getSipStack().nua();
  SipMessage message;
  nua_saved_event_t saved[1];
  if (sip && nua && nua_save_event(nua, saved)) {
    const nua_event_data_t* data = nua_event_data(saved);
    message = FromSofia(sip, data ? data->e_msg : nullptr);
    nua_destroy_event(saved);
  } else if (sip) {
    message = FromSofia(sip, nullptr);
  } else {
    message = SipMessage::makeResponse(status, phrase ? phrase : "", "INVITE");
  }
  if (!message.hasCallId()) {
    message.setCallId(callId_);
  }
  return message;
}

void InviteSession::respond(int status, const SdpContents* sdp, const std::string& contact) {
  if (!nh_) {
    return;
  }
  const std::string body = sdp ? sdp->getBodyData() : std::string();
  nua_respond(nh_, status, sip_status_phrase(status) ? sip_status_phrase(status) : "",
              TAG_IF(sdp, SIPTAG_CONTENT_TYPE_STR("application/sdp")),
              TAG_IF(sdp, SIPTAG_PAYLOAD_STR(body.c_str())),
              TAG_IF(!contact.empty(), SIPTAG_CONTACT_STR(contact.c_str())), TAG_END());
}

void InviteSession::sendInvite(const SdpContents& sdp) {
  const std::string body = sdp.getBodyData();
  ourReinvite_ = true;
  nua_invite(nh_, SIPTAG_CONTENT_TYPE_STR("application/sdp"), SIPTAG_PAYLOAD_STR(body.c_str()),
             TAG_END());
}

void InviteSession::provideOffer(const SdpContents& offer) {
  provideSdp(offer, true);
}

void InviteSession::provideAnswer(const SdpContents& answer) {
  provideSdp(answer, false);
}

void InviteSession::provideSdp(const SdpContents& sdp, bool offer) {
  auto copy = std::make_shared<SdpContents>(sdp);
  post([copy, offer](InviteSession& s) {
    if (s.terminated_) {
      return;
    }
    if (s.initialPending_) {
      // The peer's INVITE came without an offer (ours), or its offer waits for the 2xx
      // (our answer): either goes out with the 2xx.
      s.answerForAccept_ = std::make_unique<SdpContents>(*copy);
      return;
    }
    if (s.reinvitePending_) {
      s.reinvitePending_ = false;
      // An offer in a 200 is answered in the peer's ACK.
      s.ackAnswerExpected_ = s.ackAnswerExpected_ || offer;
      s.respond(200, copy.get());
      return;
    }
    if (offer && s.connected_) {
      s.sendInvite(*copy);
    }
  });
}

void InviteSession::reject(int status, int warning) {
  post([status, warning](InviteSession& s) {
    if (!s.reinvitePending_ && !s.initialPending_) {
      return;
    }
    if (s.reinvitePending_) {
      s.reinvitePending_ = false;
    } else {
      s.initialPending_ = false;
      s.reason_ = Reason::Rejected;
    }
    if (warning == 0 || !s.nh_ || s.warnAgent_.empty()) {
      s.respond(status, nullptr);
      return;
    }
    const std::string text =
        std::to_string(warning) + " " + s.warnAgent_ + " \"" + WarningText(warning) + "\"";
    nua_respond(s.nh_, status, sip_status_phrase(status) ? sip_status_phrase(status) : "",
                SIPTAG_WARNING_STR(text.c_str()), TAG_END());
  });
}

void InviteSession::end() {
  std::weak_ptr<InviteSession> weak = shared_from_this();
  dum_.post([weak] {
    // Hung up while the TLS server of our INVITE is judged: nothing went out, nothing to
    // cancel.
    if (auto s = weak.lock(); s && !s->nh_ && s->waitingForHop_) {
      s->waitingForHop_ = false;
      s->reason_ = Reason::LocalCancel;
      s->terminate(nullptr);
    }
  });
  post([](InviteSession& s) {
    if (s.terminated_) {
      return;
    }
    if (s.server_ && s.initialPending_) {
      s.initialPending_ = false;
      s.reason_ = Reason::Rejected;
      s.respond(480, nullptr);
    } else if (!s.server_ && !s.connected_) {
      s.reason_ = Reason::LocalCancel;
      nua_cancel(s.nh_, TAG_END());
    } else {
      if (s.reason_ == Reason::None) {
        s.reason_ = Reason::LocalBye;
      }
      nua_bye(s.nh_, TAG_END());
    }
  });
}

std::string InviteSession::referredBy() const {
  // The referrer is the account (RFC 3892): its address of record, not the stack's contact.
  if (!profile_) {
    return {};
  }
  const std::string aor = profile_->getDefaultFrom().uri().getAor();
  if (aor.empty() || aor.find_first_of("<>\r\n") != std::string::npos) {
    return {};
  }
  return "<" + aor + ">";
}

void InviteSession::refer(const NameAddr& target, bool subscription) {
  const std::string referTo = "<" + ForStack(target.uri()) + ">";
  const std::string by = referredBy();
  post([referTo, by, subscription](InviteSession& s) {
    VKX_DEBUG(kLog, "REFER to " << referTo);
    s.ourReferPending_ = subscription;
    if (subscription) {
      s.watchReferNotifies();
    }
    nua_refer(s.nh_, SIPTAG_REFER_TO_STR(referTo.c_str()),
              TAG_IF(!by.empty(), SIPTAG_REFERRED_BY_STR(by.c_str())),
              TAG_IF(!subscription, SIPTAG_HEADER_STR("Refer-Sub: false")), TAG_END());
  });
}

void InviteSession::refer(const NameAddr& target, const InviteSessionHandle& replaces) {
  const NameAddr targetCopy = target;
  InviteSessionHandle other = replaces;
  const std::string by = referredBy();
  post([targetCopy, other, by](InviteSession& s) {
    auto o = other.lock();
    if (!o || !o->nh_) {
      VKX_DEBUG(kLog, "REFER: the replaced session has ended");
      return;
    }
    // The target of the transfer names its dialog with us: its local tag is our remote one.
    const std::string replacesValue =
        o->callId_ + ";to-tag=" + o->remoteTag() + ";from-tag=" + o->localTag();
    std::string uri = ForStack(targetCopy.uri());
    uri += (uri.find('?') == std::string::npos ? "?" : "&");
    uri += "Replaces=" + EscapeHeaderValue(replacesValue);
    std::string referTo = "<" + uri + ">";
    if (!targetCopy.displayName().empty()) {
      referTo = "\"" + targetCopy.displayName() + "\" " + referTo;
    }
    VKX_DEBUG(kLog, "REFER to " << referTo);
    s.ourReferPending_ = true;
    s.watchReferNotifies();
    nua_refer(s.nh_, SIPTAG_REFER_TO_STR(referTo.c_str()),
              TAG_IF(!by.empty(), SIPTAG_REFERRED_BY_STR(by.c_str())), TAG_END());
  });
}

std::unique_ptr<SdpContents> InviteSession::newRemoteSdp(const SipMessage& msg) {
  const auto* sdp = dynamic_cast<const SdpContents*>(msg.getContents());
  if (!sdp) {
    return nullptr;
  }
  const std::string key = OriginKey(*sdp);
  if (key == lastRemoteOrigin_) {
    return nullptr; // the stack reports the same SDP again (media engine off)
  }
  lastRemoteOrigin_ = key;
  return std::make_unique<SdpContents>(*sdp);
}

bool InviteSession::authenticate(const sip_s* sip, int status) {
  // A new challenge to the credentials just sent refuses them unless only the nonce was stale:
  // the request then ends with the challenge's status, as the other usages' requests do.
  return dum_.clientAuthEnabled() && AnswerChallenge(profile_, nh_, sip, status, authAttempts_);
}

void InviteSession::terminate(const SipMessage* related) {
  if (terminated_.exchange(true)) {
    return;
  }
  // The peer's BYE ends the call, not our REFER's subscription (RFC 5057): its NOTIFYs still
  // carry the transfer's outcome, so the stack's handle stays for them after the call's end.
  const bool keepReferSubscription = reason_ == Reason::RemoteBye && ourReferPending_ && nh_;
  if (!keepReferSubscription) {
    stopWatchingReferNotifies();
  }
  if (related && related->isResponse() && related->statusCode() >= 200) {
    reportToReferrer(related->statusCode(), related->reason());
  } else if (reason_ == Reason::LocalCancel) {
    reportToReferrer(487, "Request Terminated");
  } else {
    reportToReferrer(503, "Service Unavailable");
  }
  if (referEvent_[0]) {
    rejectRefer(481);
    dropPendingRefer();
  }
  InviteSessionHandler* handler = dum_.inviteHandler();
  using R = InviteSessionHandler::TerminatedReason;
  R reason = R::Error;
  switch (reason_) {
  case Reason::LocalBye:
    reason = R::LocalBye;
    break;
  case Reason::RemoteBye:
    reason = R::RemoteBye;
    break;
  case Reason::LocalCancel:
    reason = R::LocalCancel;
    break;
  case Reason::RemoteCancel:
    reason = R::RemoteCancel;
    break;
  case Reason::Rejected:
    reason = R::Rejected;
    break;
  case Reason::Timeout:
    reason = R::Timeout;
    break;
  case Reason::Replaced:
    reason = R::Replaced;
    break;
  case Reason::Referred:
    reason = R::Referred;
    break;
  case Reason::Error:
  case Reason::None:
    reason = R::Error;
    break;
  }
  if (handler) {
    handler->onTerminated(getSessionHandle(), reason, related);
  }
  if (keepReferSubscription) {
    lingerForReferOutcome();
    return;
  }
  dum_.inviteEnded(this);
}

void InviteSession::onStackEvent(int event, int status, const char* phrase, const sip_s* sip,
                                 const void* tags) {
  InviteSessionHandler* handler = dum_.inviteHandler();
  rememberTags(sip);
  switch (event) {
  case nua_r_invite: {
    const SipMessage msg = messageOf(status, phrase, sip);
    if (status >= 200 && status != 401 && status != 407) {
      authAttempts_ = 0; // the next INVITE of the dialog may be challenged afresh
    }
    if (ourReinvite_ && connected_) {
      if (status < 200) {
        return;
      }
      ourReinvite_ = false;
      if (status < 300) {
        // Every 2xx to our re-INVITE answers it, even with an unchanged SDP version.
        newRemoteSdp(msg);
        const auto* sdp = dynamic_cast<const SdpContents*>(msg.getContents());
        if (sdp && handler) {
          handler->onAnswer(getSessionHandle(), msg, *sdp);
        }
      } else if ((status == 401 || status == 407) && authenticate(sip, status)) {
        ourReinvite_ = true;
      } else if (handler) {
        handler->onOfferRejected(getSessionHandle(), &msg);
      }
      return;
    }
    onClientInviteResponse(status, sip, msg);
    return;
  }
  case nua_i_invite: {
    const SipMessage msg = messageOf(status, phrase, sip);
    onServerInvite(sip, msg, false);
    return;
  }
  case nua_i_ack:
    onAck(messageOf(status, phrase, sip));
    return;
  case nua_i_bye:
    reason_ = Reason::RemoteBye;
    return;
  case nua_i_cancel:
    reason_ = Reason::RemoteCancel;
    initialPending_ = false;
    return;
  case nua_r_refer:
    onReferResponse(status, messageOf(status, phrase, sip));
    return;
  case nua_i_info:
  case nua_i_message:
    onNonInviteRequest(event, sip);
    return;
  case nua_r_info:
  case nua_r_message:
    if (status >= 200) {
      onNonInviteResponse(event, status, messageOf(status, phrase, sip));
    }
    return;
  case nua_i_notify:
    onNotify(messageOf(status, phrase, sip), tags);
    return;
  case nua_i_refer: {
    nua_t* nua = dum_.getSipStack().nua();
    if (status >= 200) {
      VKX_DEBUG(kLog, "REFER answered by the stack with " << status);
      return;
    }
    if (referEvent_[0] || referSubscribed_ || !handler) {
      // One transfer request at a time, until the last one's outcome has been reported.
      nua_respond(nh_, 491, "Request Pending", NUTAG_WITH_THIS(nua), TAG_END());
      return;
    }
    // The answer may come later from another thread: the stack keeps the request for it.
    if (!nua_save_event(nua, referEvent_)) {
      nua_respond(nh_, 500, "Internal Server Error", NUTAG_WITH_THIS(nua), TAG_END());
      return;
    }
    const nua_event_data_t* data = nua_event_data(referEvent_);
    SipMessage msg = FromSofia(sip, data ? data->e_msg : nullptr);
    if (!msg.hasCallId()) {
      msg.setCallId(callId_);
    }
    onReferRequest(msg, data ? data->e_tags : tags);
    return;
  }
  case nua_i_state: {
    int callState = -1;
    tl_gets(static_cast<const tagi_t*>(tags), NUTAG_CALLSTATE_REF(callState), TAG_END());
    if (callState == nua_callstate_terminated) {
      if (reason_ == Reason::None && status == 408) {
        reason_ = Reason::Timeout;
      }
      const SipMessage msg = messageOf(status, phrase, sip);
      terminate(sip ? &msg : nullptr);
    }
    return;
  }
  case nua_i_terminated:
    terminate(nullptr);
    return;
  default:
    VKX_DEBUG(kLog,
              "session event " << nua_event_name(static_cast<nua_event_t>(event)) << " " << status);
    return;
  }
}

void InviteSession::onClientInviteResponse(int status, const sip_s* sip, const SipMessage& msg) {
  InviteSessionHandler* handler = dum_.inviteHandler();
  auto* self = static_cast<ClientInviteSession*>(this);
  if (status <= 100 || !handler) {
    return;
  }
  const bool hasTag = sip && sip->sip_to && sip->sip_to->a_tag;
  if (status < 200) {
    if (!hasTag) {
      if (DialogSetHandler* dsh = dum_.dialogSetHandler()) {
        dsh->onNonDialogCreatingProvisional(appDialogSet_, msg);
      }
      return;
    }
    if (!dialogCreated_) {
      dialogCreated_ = true;
      handler->onNewSession(self->getHandle(), 0, msg);
    }
    if (auto sdp = newRemoteSdp(msg)) {
      handler->onEarlyMedia(self->getHandle(), msg, *sdp);
    } else {
      handler->onProvisional(self->getHandle(), msg);
    }
    return;
  }
  if (status < 300) {
    if (connected_) {
      return; // a retransmitted or forked 2xx
    }
    if (!dialogCreated_) {
      dialogCreated_ = true;
      handler->onNewSession(self->getHandle(), 0, msg);
    }
    connected_ = true;
    reportToReferrer(status, msg.reason());
    if (auto sdp = newRemoteSdp(msg)) {
      handler->onAnswer(getSessionHandle(), msg, *sdp);
    } else if (lastRemoteOrigin_.empty() && !dynamic_cast<const SdpContents*>(msg.getContents())) {
      // Our INVITE carried the offer and no usable answer came, neither early nor now: an
      // answer without any medium, which the handler refuses and ends the call with.
      handler->onAnswer(getSessionHandle(), msg, SdpContents());
    }
    if (!terminated_) {
      handler->onConnected(self->getHandle(), msg);
    }
    return;
  }
  if ((status == 401 || status == 407) && authenticate(sip, status)) {
    return;
  }
  if (reason_ == Reason::LocalCancel) {
    return;
  }
  reason_ = status == 408 ? Reason::Timeout : Reason::Rejected;
  if (status >= 300 && status < 400 && !msg.contacts().empty()) {
    handler->onRedirected(self->getHandle(), msg);
    // 300 to 302 name new targets of the call; 305 and 380 do not.
    if (status <= 302 && self->followRedirect(msg)) {
      reason_ = Reason::None;
      return;
    }
  }
  reportToReferrer(status, msg.reason());
  handler->onFailure(self->getHandle(), msg);
  if (!nh_) {
    terminate(&msg); // the redirection gave up the stack's handle: nothing else ends it
  }
}

void InviteSession::onServerInvite(const sip_s* sip, const SipMessage& msg, bool initial) {
  (void)sip;
  if (msg.isRequest() && !msg.requestUri().host().empty()) {
    const Uri& uri = msg.requestUri();
    const bool v6 = uri.host().find(':') != std::string::npos && uri.host().front() != '[';
    warnAgent_ = v6 ? "[" + uri.host() + "]" : uri.host();
    if (uri.port() > 0) {
      warnAgent_ += ":" + std::to_string(uri.port());
    }
  }
  InviteSessionHandler* handler = dum_.inviteHandler();
  if (!handler) {
    respond(500, nullptr);
    return;
  }
  if (initial && msg.contacts().empty()) {
    // Without a Contact no request of the dialog (BYE among them) could reach the caller.
    reason_ = Reason::Rejected;
    nua_respond(nh_, 400, "Missing Contact", TAG_END());
    return;
  }
  if (!initial && (initialPending_ || reinvitePending_ || ourReinvite_)) {
    respond(491, nullptr); // glare: one offer at a time
    return;
  }
  if (!msg.body().empty() && !dynamic_cast<const SdpContents*>(msg.getContents())) {
    // A body that is not a usable SDP is refused before any call is made for it: 415 with the
    // type we take for another type, 488 for an SDP that does not parse.
    bool sdpType = false;
    try {
      sdpType = Mime::parse(msg.contentType()) == SdpContents::getStaticType();
    } catch (const BaseException&) {
    }
    if (initial) {
      reason_ = Reason::Rejected;
    }
    nua_respond(nh_, sdpType ? 488 : 415,
                sdpType ? "Not Acceptable Here" : "Unsupported Media Type",
                TAG_IF(!sdpType, SIPTAG_ACCEPT_STR("application/sdp")), TAG_END());
    return;
  }
  auto sdp = newRemoteSdp(msg);
  pendingHadOffer_ = sdp != nullptr;
  if (initial) {
    initialPending_ = true;
    handler->onNewSession(static_cast<ServerInviteSession*>(this)->getHandle(),
                          pendingHadOffer_ ? 1 : 0, msg);
  } else {
    reinvitePending_ = true;
  }
  if (terminated_ || !nh_) {
    return;
  }
  if (sdp) {
    handler->onOffer(getSessionHandle(), msg, *sdp);
  } else if (msg.getContents() && dynamic_cast<const SdpContents*>(msg.getContents())) {
    // The same SDP again in a re-INVITE (a session refresh): answer it as an offer.
    handler->onOffer(getSessionHandle(), msg, *dynamic_cast<const SdpContents*>(msg.getContents()));
  } else {
    handler->onOfferRequired(getSessionHandle(), msg);
  }
}

void InviteSession::onAck(const SipMessage& msg) {
  InviteSessionHandler* handler = dum_.inviteHandler();
  if (!handler) {
    return;
  }
  bool answered = false;
  if (ackAnswerExpected_) {
    ackAnswerExpected_ = false;
    if (auto sdp = newRemoteSdp(msg)) {
      handler->onAnswer(getSessionHandle(), msg, *sdp);
      answered = true;
    } else if (!dynamic_cast<const SdpContents*>(msg.getContents())) {
      // No usable answer to the offer of our 2xx: an answer without any medium, which the
      // handler refuses and ends the call with, instead of a call connected without media.
      handler->onAnswer(getSessionHandle(), msg, SdpContents());
      answered = true;
    }
  }
  if (server_ && !acked_) {
    acked_ = true;
    if (answered) {
      handler->onConnectedConfirmed(getSessionHandle(), msg);
    } else {
      handler->onConnected(getSessionHandle(), msg);
    }
  }
  if (!terminated_) {
    handler->onAckReceived(getSessionHandle(), msg);
  }
}

void InviteSession::onNotify(const SipMessage& msg, const void* tags) {
  int subState = -1;
  tl_gets(static_cast<const tagi_t*>(tags), NUTAG_SUBSTATE_REF(subState), TAG_END());
  onReferNotify(msg, subState);
}

void InviteSession::watchReferNotifies() {
  std::weak_ptr<InviteSession> weak = shared_from_this();
  DialogUsageManager* dum = &dum_;
  dum_.getSipStack().referNotifies().watch(
      {callId_, localTag(), remoteTag()}, [weak, dum](const SipMessage& notify, bool terminated) {
        // Handed over from inside the transport's read: handled once the read is done.
        dum->post([weak, notify, terminated] {
          if (auto s = weak.lock()) {
            s->onReferNotify(notify, terminated ? nua_substate_terminated : nua_substate_active);
          }
        });
      });
}

void InviteSession::stopWatchingReferNotifies() {
  dum_.getSipStack().referNotifies().forget({callId_, localTag(), remoteTag()},
                                            ReferNotifyScreen::Clock::now());
}

void InviteSession::onReferNotify(const SipMessage& msg, int subState) {
  // The subscription's end, or a final status in the fragment ("SIP/2.0 200 OK"), is the
  // transfer's outcome.
  const std::string& body = msg.body();
  const bool finalStatus = body.rfind("SIP/2.0 ", 0) == 0 && body.size() > 8 && body[8] >= '2';
  if (subState == nua_substate_terminated || finalStatus) {
    ourReferPending_ = false;
    stopWatchingReferNotifies();
  }
  if (ClientSubscriptionHandler* handler = dum_.getClientSubscriptionHandler("refer")) {
    if (subState == nua_substate_terminated) {
      handler->onTerminated(ClientSubscriptionHandle(), &msg);
    } else if (subState == nua_substate_pending) {
      handler->onUpdatePending(ClientSubscriptionHandle(), msg, false);
    } else {
      handler->onUpdateActive(ClientSubscriptionHandle(), msg, false);
    }
  }
  if (awaitingReferEnd_ && !ourReferPending_) {
    awaitingReferEnd_ = false;
    dum_.inviteEnded(this);
  }
}

void InviteSession::lingerForReferOutcome() {
  // Long enough for a transferee that notifies once the transfer target has answered.
  constexpr double kReferOutcomeWaitSeconds = 32.0;
  awaitingReferEnd_ = true;
  VKX_DEBUG(kLog, "BYE before the final NOTIFY of our REFER: the call has ended, the transfer's "
                  "subscription stays for its outcome");
  std::weak_ptr<InviteSession> weak = shared_from_this();
  dum_.runLater(kReferOutcomeWaitSeconds, [weak] {
    if (auto s = weak.lock(); s && s->awaitingReferEnd_) {
      VKX_DEBUG(kLog, "No final NOTIFY for our REFER: its subscription ends without it");
      s->awaitingReferEnd_ = false;
      s->stopWatchingReferNotifies();
      s->dum_.inviteEnded(s.get());
    }
  });
}

void InviteSession::onReferResponse(int status, const SipMessage& msg) {
  InviteSessionHandler* handler = dum_.inviteHandler();
  if (!handler || status < 200) {
    return;
  }
  if (status < 300) {
    handler->onReferAccepted(getSessionHandle(), ClientSubscriptionHandle(), msg);
  } else {
    ourReferPending_ = false;
    stopWatchingReferNotifies();
    handler->onReferRejected(getSessionHandle(), msg);
  }
}

void InviteSession::onReferRequest(const SipMessage& msg, const void* tags) {
  sip_event_t const* event = nullptr;
  tl_gets(static_cast<const tagi_t*>(tags), NUTAG_REFER_EVENT_REF(event), TAG_END());
  referEventHeader_ = event && event->o_type ? event->o_type : "refer";
  if (event && event->o_id) {
    referEventHeader_ += std::string(";id=") + event->o_id;
  }
  referSubscribed_ = false;
  if (InviteSessionHandler* handler = dum_.inviteHandler()) {
    handler->onRefer(getSessionHandle(), ServerSubscriptionHandle(), msg);
  }
}

void InviteSession::dropPendingRefer() {
  if (referEvent_[0]) {
    nua_destroy_event(referEvent_);
    referEvent_[0] = nullptr;
  }
}

void InviteSession::acceptRefer() {
  post([](InviteSession& s) {
    if (!s.referEvent_[0]) {
      return;
    }
    VKX_DEBUG(kLog, "REFER accepted, event " << s.referEventHeader_);
    nua_respond(s.nh_, 202, "Accepted", NUTAG_WITH_SAVED(s.referEvent_), TAG_END());
    s.dropPendingRefer();
    s.referSubscribed_ = true;
    s.sendReferNotify(100, "Trying", false);
  });
}

void InviteSession::rejectRefer(int status) {
  auto work = [status](InviteSession& s) {
    if (!s.referEvent_[0]) {
      return;
    }
    VKX_DEBUG(kLog, "REFER rejected with " << status);
    const char* phrase = sip_status_phrase(status);
    nua_respond(s.nh_, status, phrase ? phrase : "Rejected", NUTAG_WITH_SAVED(s.referEvent_),
                TAG_END());
    s.dropPendingRefer();
    s.referSubscribed_ = false;
  };
  if (dum_.isSipThread()) {
    if (nh_) {
      work(*this);
    }
  } else {
    post(work);
  }
}

void InviteSession::notifyReferProgress(int status, const std::string& reason) {
  post([status, reason](InviteSession& s) {
    if (s.referSubscribed_) {
      s.sendReferNotify(status, reason, status >= 200);
    }
  });
}

void InviteSession::info(const Contents& body) {
  const std::string type = body.getType().toString();
  const std::string data = body.getBodyData();
  post([type, data](InviteSession& s) {
    if (!s.terminated_) {
      nua_info(s.nh_, SIPTAG_CONTENT_TYPE_STR(type.c_str()), SIPTAG_PAYLOAD_STR(data.c_str()),
               TAG_END());
    }
  });
}

void InviteSession::sendReferNotify(int status, const std::string& reason, bool final) {
  std::string text = reason;
  text.erase(std::remove_if(text.begin(), text.end(),
                            [](char c) { return c == '\r' || c == '\n' || c == '\0'; }),
             text.end());
  const std::string fragment = "SIP/2.0 " + std::to_string(status) + " " + text + "\r\n";
  VKX_DEBUG(kLog, "NOTIFY " << referEventHeader_ << ": " << status << " " << text);
  nua_notify(nh_, SIPTAG_EVENT_STR(referEventHeader_.c_str()),
             SIPTAG_CONTENT_TYPE_STR("message/sipfrag"), SIPTAG_PAYLOAD_STR(fragment.c_str()),
             NUTAG_SUBSTATE(final ? nua_substate_terminated : nua_substate_active), TAG_END());
  if (final) {
    referSubscribed_ = false;
  }
}

void InviteSession::reportToReferrer(int status, const std::string& reason) {
  if (!hasReferrer_ || referReported_ || status < 200) {
    return;
  }
  referReported_ = true;
  if (auto referrer = referrer_.lock()) {
    referrer->notifyReferProgress(status, reason);
  }
}

void InviteSession::acceptNIT(int status) {
  rejectNIT(status);
}

void InviteSession::rejectNIT(int status) {
  if (!nitPending_ || !nh_ || !dum_.isSipThread()) {
    VKX_DEBUG(kLog, "answer " << status << " without a pending INFO or MESSAGE");
    return;
  }
  nitPending_ = false;
  const char* phrase = sip_status_phrase(status);
  nua_respond(nh_, status, phrase ? phrase : "", TAG_IF(nitSaved_, NUTAG_WITH_SAVED(&nitSaved_)),
              TAG_IF(!nitSaved_, NUTAG_WITH_THIS(dum_.getSipStack().nua())), TAG_END());
}

void InviteSession::onNonInviteRequest(int event, const sip_s* sip) {
  // The saved event keeps the request's transaction (and the message `sip` points into)
  // until it has been answered.
  nua_t* nua = dum_.getSipStack().nua();
  nitSaved_ = nullptr;
  const bool saved = nua && nua_save_event(nua, &nitSaved_);
  SipMessage msg;
  if (saved) {
    const nua_event_data_t* data = nua_event_data(&nitSaved_);
    msg = FromSofia(sip, data ? data->e_msg : nullptr);
  } else {
    nitSaved_ = nullptr;
    msg = sip ? FromSofia(sip, nullptr) : SipMessage::makeRequest("INFO", Uri());
  }
  if (!msg.hasCallId()) {
    msg.setCallId(callId_);
  }
  InviteSessionHandler* handler = dum_.inviteHandler();
  nitPending_ = true;
  if (handler) {
    if (event == nua_i_info) {
      handler->onInfo(getSessionHandle(), msg);
    } else {
      handler->onMessage(getSessionHandle(), msg);
    }
  }
  if (nitPending_) {
    rejectNIT(500); // nobody answered: the peer's transaction must not hang
  }
  if (nitSaved_) {
    nua_destroy_event(&nitSaved_);
    nitSaved_ = nullptr;
  }
}

void InviteSession::onNonInviteResponse(int event, int status, const SipMessage& msg) {
  InviteSessionHandler* handler = dum_.inviteHandler();
  if (!handler) {
    return;
  }
  const bool ok = status < 300;
  if (event == nua_r_info) {
    ok ? handler->onInfoSuccess(getSessionHandle(), msg)
       : handler->onInfoFailure(getSessionHandle(), msg);
  } else {
    ok ? handler->onMessageSuccess(getSessionHandle(), msg)
       : handler->onMessageFailure(getSessionHandle(), msg);
  }
}

// ---- client ----

ClientInviteSession::ClientInviteSession(DialogUsageManager& dum, AppDialogSet* set,
                                         std::shared_ptr<UserProfile> profile, SipMessage request,
                                         std::unique_ptr<SdpContents> offer)
    : InviteSession(dum, set, std::move(profile), false), request_(std::move(request)),
      offer_(std::move(offer)) {
  callId_ = request_.callId();
}

ClientInviteSessionHandle ClientInviteSession::getHandle() {
  return ClientInviteSessionHandle(
      std::static_pointer_cast<ClientInviteSession>(shared_from_this()));
}

bool ClientInviteSession::dial() {
  nua_t* nua = dum_.getSipStack().nua();
  if (!nua) {
    return false;
  }
  const std::string from = request_.from().toString();
  const std::string to = request_.to().toString();
  const std::string target = ForStack(request_.requestUri());
  std::string extra;
  for (const auto& [name, value] : request_.headers()) {
    extra += name + ": " + value + "\r\n";
  }
  const std::string userAgent = profile_ ? profile_->getUserAgent() : std::string();
  nh_ = nua_handle(nua, reinterpret_cast<nua_hmagic_t*>(static_cast<InviteSession*>(this)),
                   SIPTAG_FROM_STR(from.c_str()), SIPTAG_TO_STR(to.c_str()),
                   SIPTAG_CALL_ID_STR(callId_.c_str()), TAG_END());
  if (!nh_) {
    return false;
  }
  // The INVITE and every later request of the dialog go to the outbound proxy.
  dum_.outboundProxySend(profile_, nh_, request_, false);
  const std::string body = offer_ ? offer_->getBodyData() : std::string();
  const std::string contactUser = request_.from().uri().user();
  VKX_DEBUG(kLog, "Send: INVITE " << target << " cid=" << callId_);
  nua_invite(nh_, NUTAG_URL(URL_STRING_MAKE(target.c_str())),
             TAG_IF(!contactUser.empty(), NUTAG_M_USERNAME(contactUser.c_str())),
             TAG_IF(offer_, SIPTAG_CONTENT_TYPE_STR("application/sdp")),
             TAG_IF(offer_, SIPTAG_PAYLOAD_STR(body.c_str())),
             TAG_IF(!userAgent.empty(), SIPTAG_USER_AGENT_STR(userAgent.c_str())),
             TAG_IF(!extra.empty(), SIPTAG_HEADER_STR(extra.c_str())), TAG_END());
  return true;
}

void ClientInviteSession::start() {
  triedTargets_.push_back(ForStack(request_.requestUri()));
  dialJudged();
}

void ClientInviteSession::dialJudged() {
  waitingForHop_ = true;
  std::weak_ptr<InviteSession> weak = shared_from_this();
  dum_.whenTlsHopJudged(profile_, request_.requestUri(), [weak](bool usable) {
    auto self = std::static_pointer_cast<ClientInviteSession>(weak.lock());
    if (!self || !self->waitingForHop_ || self->terminated_) {
      return; // hung up meanwhile
    }
    self->waitingForHop_ = false;
    if (usable) {
      if (!self->dial()) {
        // The stack could not make a request of the target: the call ends at once, with
        // the reason, instead of waiting for an answer that never comes.
        VKX_WARN(kLog, "INVITE " << self->request_.requestUri().toString()
                                 << " not sent: the stack cannot make a request of it");
        SipMessage local =
            SipMessage::makeResponse(484, "Address cannot be turned into a request", "INVITE");
        local.setCallId(self->callId_);
        self->reason_ = Reason::Rejected;
        if (InviteSessionHandler* handler = self->dum_.inviteHandler()) {
          handler->onFailure(self->getHandle(), local);
        }
        self->terminate(&local);
      }
      return;
    }
    VKX_DEBUG(kLog, "INVITE " << self->request_.requestUri().toString()
                              << " not sent: its TLS server was refused");
    const SipMessage refusal = DialogUsageManager::makeTlsRefusal("INVITE", self->callId_);
    self->reason_ = Reason::Rejected;
    if (InviteSessionHandler* handler = self->dum_.inviteHandler()) {
      handler->onFailure(self->getHandle(), refusal);
    }
    self->terminate(&refusal);
  });
}

bool ClientInviteSession::followRedirect(const SipMessage& response) {
  constexpr std::size_t kMaxTargets = 5;
  // Higher q-values first; the order of the response among equals.
  std::vector<NameAddr> targets = response.contacts();
  auto q = [](const NameAddr& a) {
    const std::string v = a.params().get("q");
    return v.empty() ? 1.0 : std::atof(v.c_str());
  };
  std::stable_sort(targets.begin(), targets.end(),
                   [&](const NameAddr& a, const NameAddr& b) { return q(a) > q(b); });
  for (const NameAddr& contact : targets) {
    if (triedTargets_.size() >= kMaxTargets) {
      VKX_DEBUG(kLog, "redirection: too many targets");
      return false;
    }
    Uri uri = contact.uri();
    if ((uri.scheme() != "sip" && uri.scheme() != "sips") || uri.host().empty()) {
      continue;
    }
    // Header fields named in a target are not taken into our request.
    uri.clearHeaders();
    const std::string key = ForStack(uri);
    if (std::find(triedTargets_.begin(), triedTargets_.end(), key) != triedTargets_.end()) {
      continue;
    }
    triedTargets_.push_back(key);
    VKX_DEBUG(kLog, "Following redirection to " << key);
    // The INVITE transaction of the old target is over; its handle goes.
    release();
    dialogCreated_ = false;
    seenRemoteTag_.clear();
    lastRemoteOrigin_.clear();
    authAttempts_ = 0;
    request_.requestUri() = uri;
    dialJudged();
    return true;
  }
  return false;
}

// ---- server ----

ServerInviteSession::ServerInviteSession(DialogUsageManager& dum, AppDialogSet* set,
                                         std::shared_ptr<UserProfile> profile, nua_handle_s* nh,
                                         const SipMessage& request)
    : InviteSession(dum, set, std::move(profile), true), request_(request) {
  nh_ = nh;
  callId_ = request.callId();
}

ServerInviteSessionHandle ServerInviteSession::getHandle() {
  return ServerInviteSessionHandle(
      std::static_pointer_cast<ServerInviteSession>(shared_from_this()));
}

void ServerInviteSession::provisional(int status) {
  post([status](InviteSession& base) {
    auto& s = static_cast<ServerInviteSession&>(base);
    if (s.initialPending_) {
      s.respond(status, nullptr);
    }
  });
}

void ServerInviteSession::accept(int status) {
  accepted_ = true;
  post([status](InviteSession& base) {
    auto& s = static_cast<ServerInviteSession&>(base);
    if (!s.initialPending_) {
      return;
    }
    s.initialPending_ = false;
    s.connected_ = true;
    if (!s.pendingHadOffer_) {
      s.ackAnswerExpected_ = true; // our offer is in the 2xx
    }
    s.respond(status, s.answerForAccept_.get());
  });
}

void ServerInviteSession::redirect(const std::vector<NameAddr>& targets, int status) {
  std::string contacts;
  for (const NameAddr& t : targets) {
    contacts += (contacts.empty() ? "" : ", ") + std::string("<") + ForStack(t.uri()) + ">";
  }
  post([contacts, status](InviteSession& base) {
    auto& s = static_cast<ServerInviteSession&>(base);
    if (s.initialPending_) {
      s.initialPending_ = false;
      s.reason_ = Reason::Rejected;
      s.respond(status, nullptr, contacts);
    }
  });
}

} // namespace resip
