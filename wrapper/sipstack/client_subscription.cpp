/*
 * Runs an outgoing SUBSCRIBE dialog on a sofia-sip nua handle and turns the stack's events into
 * handler callbacks. start waits for the verdict on the TLS hop, then send creates the handle and
 * issues the request; answers and NOTIFYs come back through onStackEvent, which reports them,
 * schedules another attempt or finishes. The flags established_, unsubscribing_, endWanted_,
 * retryPending_ and ended_ hold the state between events and carry no lock, so public calls from
 * other threads are posted to the SIP thread. Every path to onTerminated goes through finish,
 * which acts once.
 */
#include "client_subscription.h"

#include "app_dialog_set.h"
#include "client_auth.h"
#include "dialog_usage_manager.h"
#include "log.h"

#include <sofia-sip/nua.h>
#include <sofia-sip/nua_tag.h>
#include <sofia-sip/sip.h>
#include <sofia-sip/sip_tag.h>

#include <random>

namespace resip {

namespace {
constexpr const char* kLog = "client_subscription";

// Returns 24 lower-case hex digits without a host part. The engine is one per thread, so
// concurrent callers need no lock.
std::string NewCallId() {
  static thread_local std::mt19937_64 engine{std::random_device{}()};
  static const char digits[] = "0123456789abcdef";
  std::uniform_int_distribution<int> pick(0, 15);
  std::string out;
  for (int i = 0; i < 24; ++i) {
    out += digits[pick(engine)];
  }
  return out;
}

// Works on a copy, so the caller's URI keeps its spelling: transport=TCP goes to the stack as
// transport=tcp, and a URI without the parameter gains none.
std::string ForStack(Uri uri) {
  if (uri.exists("transport")) {
    uri.setParam("transport", toLower(uri.param("transport")));
  }
  return uri.toString();
}

std::string AddressForStack(NameAddr address) {
  address.uri() = Uri(ForStack(address.uri()));
  return address.toString();
}
} // namespace

// callId_ reads the member request_, not the moved-from parameter; this relies on request_ being
// declared before callId_. An empty Call-ID is allowed, since send makes one.
ClientSubscription::ClientSubscription(DialogUsageManager& dum, SipMessage request,
                                       std::shared_ptr<UserProfile> profile,
                                       AppDialogSet* appDialogSet,
                                       ClientSubscriptionHandler* handler)
    : dum_(dum), request_(std::move(request)), profile_(std::move(profile)),
      appDialogSet_(appDialogSet), handler_(handler), callId_(request_.callId()) {}

ClientSubscription::~ClientSubscription() {
  release();
}

void ClientSubscription::release() {
  // The handle carries this object's raw pointer as its magic, so it is unbound before it is
  // destroyed; otherwise a late event could reach an object that is gone. Clearing nh_ makes a
  // second call harmless.
  if (nh_) {
    nua_handle_bind(nh_, nullptr);
    nua_handle_destroy(nh_);
    nh_ = nullptr;
  }
}

// Resets what belongs to one dialog. endWanted_, ended_ and newReported_ survive because they
// describe the subscription across attempts.
void ClientSubscription::dropHandle() {
  release();
  established_ = false;
  unsubscribing_ = false;
  authAttempts_ = 0;
}

void ClientSubscription::start() {
  std::weak_ptr<ClientSubscription> weak = weak_from_this();
  // The verdict may come after the object was destroyed or ended, hence the weak pointer and the
  // check of ended_.
  dum_.whenTlsHopJudged(profile_, request_.requestUri(), [weak](bool usable) {
    auto self = weak.lock();
    if (!self || self->ended_) {
      return;
    }
    if (usable) {
      self->send();
      return;
    }
    VKX_DEBUG(kLog, "SUBSCRIBE " << self->request_.requestUri().toString()
                                 << " not sent: its TLS server was refused");
    const SipMessage refusal = DialogUsageManager::makeTlsRefusal("SUBSCRIBE", self->callId_);
    self->finish(&refusal);
  });
}

void ClientSubscription::send() {
  dropHandle();
  retryPending_ = false;
  nua_t* nua = dum_.getSipStack().nua();
  // Without a handler nothing is sent, which is why onStackEvent can call handler_ unchecked.
  if (!nua || !handler_) {
    VKX_DEBUG(kLog, "cannot send " << request_.brief());
    finish(nullptr);
    return;
  }
  // Each attempt is a dialog of its own.
  if (!callId_.empty() && newReported_) {
    callId_ = NewCallId();
  }
  if (callId_.empty()) {
    callId_ = NewCallId();
  }
  newReported_ = false;
  const std::string from = AddressForStack(request_.from());
  const std::string to = AddressForStack(request_.to());
  const std::string target = ForStack(request_.requestUri());
  nh_ = nua_handle(nua, reinterpret_cast<nua_hmagic_t*>(this), SIPTAG_FROM_STR(from.c_str()),
                   SIPTAG_TO_STR(to.c_str()), SIPTAG_CALL_ID_STR(callId_.c_str()),
                   NUTAG_URL(URL_STRING_MAKE(target.c_str())), TAG_END());
  if (!nh_) {
    finish(nullptr);
    return;
  }
  dum_.outboundProxySend(profile_, nh_, request_, false);
  // A negative expiry means the request names none: -1 becomes "3600", while 0 and 600 are sent as
  // they are.
  const std::string expires = std::to_string(request_.expires() < 0 ? 3600 : request_.expires());
  const std::vector<std::string> accept = request_.header("Accept");
  std::string acceptText;
  for (const std::string& a : accept) {
    acceptText += (acceptText.empty() ? "" : ", ") + a;
  }
  std::string contact;
  if (!request_.contacts().empty()) {
    contact = AddressForStack(request_.contacts().front());
  }
  VKX_DEBUG(kLog,
            "Send: SUBSCRIBE " << target << " event=" << request_.event() << " cid=" << callId_);
  nua_subscribe(nh_, SIPTAG_EVENT_STR(request_.event().c_str()),
                SIPTAG_EXPIRES_STR(expires.c_str()),
                TAG_IF(!acceptText.empty(), SIPTAG_ACCEPT_STR(acceptText.c_str())),
                TAG_IF(!contact.empty(), SIPTAG_CONTACT_STR(contact.c_str())), TAG_END());
}

void ClientSubscription::end() {
  std::weak_ptr<ClientSubscription> weak = weak_from_this();
  dum_.post([weak] {
    if (auto self = weak.lock()) {
      self->doEnd();
    }
  });
}

void ClientSubscription::requestRefresh() {
  std::weak_ptr<ClientSubscription> weak = weak_from_this();
  dum_.post([weak] {
    if (auto self = weak.lock()) {
      self->doRefresh();
    }
  });
}

void ClientSubscription::doRefresh() {
  // A refresh needs a live, answered dialog. While a retry is pending nh_ is null, so the request
  // is dropped; the retry sends a SUBSCRIBE anyway.
  if (ended_ || unsubscribing_ || endWanted_ || !nh_ || !established_) {
    return;
  }
  const std::string expires = std::to_string(request_.expires() < 0 ? 3600 : request_.expires());
  VKX_DEBUG(kLog, "Send: SUBSCRIBE refresh event=" << request_.event() << " cid=" << callId_);
  nua_subscribe(nh_, SIPTAG_EVENT_STR(request_.event().c_str()),
                SIPTAG_EXPIRES_STR(expires.c_str()), TAG_END());
}

void ClientSubscription::doEnd() {
  if (ended_ || unsubscribing_) {
    return;
  }
  endWanted_ = true;
  // There is no dialog at the far end to take down, so the end is immediate. A pending retry timer
  // later finds ended_ set and does nothing.
  if (retryPending_ || !nh_) {
    finish(nullptr);
    return;
  }
  if (established_) {
    unsubscribing_ = true;
    nua_unsubscribe(nh_, SIPTAG_EXPIRES_STR("0"), TAG_END());
  }
  // A SUBSCRIBE still waiting for its answer is ended when the answer comes.
}

void ClientSubscription::endIfUnanswered() {
  // established_ is also false while a retry is pending, so a subscription waiting for its next
  // attempt ends here too.
  if (ended_ || established_) {
    return;
  }
  VKX_DEBUG(kLog, "SUBSCRIBE event=" << request_.event() << " cid=" << callId_
                                     << " ended before its answer");
  finish(nullptr);
}

void ClientSubscription::onStackEvent(int event, int status, const sip_s* sip,
                                      const SipMessage& message) {
  if (ended_) {
    return;
  }
  const ClientSubscriptionHandle handle = getHandle();
  switch (event) {
  case nua_r_subscribe:
    if (status < 200) {
      return;
    }
    // When the challenge is answered, the next response arrives as a new event. When it is not,
    // the 401 or 407 falls through to the failure branch below.
    if ((status == 401 || status == 407) &&
        AnswerChallenge(profile_, nh_, sip, status, authAttempts_)) {
      return;
    }
    if (status >= 300) {
      failed(status, message);
      return;
    }
    authAttempts_ = 0;
    established_ = true;
    // doEnd ran while the SUBSCRIBE was unanswered; now that a dialog exists it can be
    // unsubscribed, and the handler never hears of it as new from this answer.
    if (endWanted_) {
      unsubscribing_ = true;
      nua_unsubscribe(nh_, SIPTAG_EXPIRES_STR("0"), TAG_END());
      return;
    }
    // Refreshes are answered through this same event, so the flag keeps a later 200 from being
    // reported as another new subscription.
    if (!newReported_) {
      newReported_ = true;
      handler_->onNewSubscription(handle, message);
    }
    return;
  case nua_r_unsubscribe:
    if (status < 200) {
      return;
    }
    if ((status == 401 || status == 407) &&
        AnswerChallenge(profile_, nh_, sip, status, authAttempts_)) {
      return;
    }
    if (status >= 300) {
      finish(&message);
      return;
    }
    {
      // The final NOTIFY ends the subscription; the handle stays until it has been answered,
      // or until a notifier that sends none has had its time.
      std::weak_ptr<ClientSubscription> weak = weak_from_this();
      // The timer outlives this call, so it needs its own copy of the answer. If the final NOTIFY
      // comes first, finish has already set ended_ and the timer has no effect.
      const SipMessage answer = message;
      dum_.runLater(5, [weak, answer] {
        if (auto self = weak.lock()) {
          self->finish(&answer);
        }
      });
    }
    return;
  case nua_i_notify: {
    if (!sip) {
      // The stack's own notice that the subscription ran out.
      if (unsubscribing_ || endWanted_) {
        finish(nullptr);
      } else {
        const int retry = handler_->onRequestRetry(handle, 0, message);
        if (retry >= 0) {
          retryIn(retry);
        } else {
          finish(nullptr);
        }
      }
      return;
    }
    // A NOTIFY can overtake the answer to the SUBSCRIBE, so it establishes the subscription as
    // well.
    established_ = true;
    const sip_subscription_state_t* state = sip->sip_subscription_state;
    // A missing state header gives an empty string, which matches no known state and ends in
    // onUpdateExtension.
    const std::string substate = state && state->ss_substate ? state->ss_substate : "";
    if (isEqualNoCase(substate, "terminated")) {
      if (unsubscribing_ || endWanted_) {
        finish(&message);
      } else {
        terminatedByNotify(sip, message);
      }
      return;
    }
    if (unsubscribing_) {
      return;
    }
    if (!newReported_) {
      newReported_ = true;
      handler_->onNewSubscription(handle, message);
      if (ended_) {
        return;
      }
    }
    if (isEqualNoCase(substate, "active")) {
      handler_->onUpdateActive(handle, message, false);
    } else if (isEqualNoCase(substate, "pending")) {
      handler_->onUpdatePending(handle, message, false);
    } else {
      handler_->onUpdateExtension(handle, message, false);
    }
    return;
  }
  default:
    return;
  }
}

void ClientSubscription::failed(int status, const SipMessage& message) {
  if (unsubscribing_ || endWanted_) {
    finish(&message);
    return;
  }
  const int retryAfter = message.retryAfter();
  // A 408 may be retried even without a retry time, and the handler is then offered 0 seconds. A
  // 480 with a retry time of 30 offers 30; without one it ends the subscription.
  const bool retryable =
      status == 408 || (status == 503 && !message.isFromWire()) ||
      ((status == 413 || status == 480 || status == 500 || status == 503) && retryAfter >= 0);
  if (retryable) {
    const int retry =
        handler_->onRequestRetry(getHandle(), retryAfter < 0 ? 0 : retryAfter, message);
    if (retry >= 0) {
      retryIn(retry);
      return;
    }
  }
  finish(&message);
}

void ClientSubscription::terminatedByNotify(const sip_s* sip, const SipMessage& message) {
  const sip_subscription_state_t* state = sip->sip_subscription_state;
  const std::string reason = state && state->ss_reason ? state->ss_reason : "";
  // -1 stands for no retry time, so an explicit 0 still invites a retry. Both values are read
  // before dropHandle gives up the dialog.
  const int retryAfter = state && state->ss_retry_after ? std::atoi(state->ss_retry_after) : -1;
  // RFC 6665: these reasons, or a retry time, invite a new subscription.
  const bool retry = retryAfter >= 0 || isEqualNoCase(reason, "deactivated") ||
                     isEqualNoCase(reason, "timeout") || isEqualNoCase(reason, "probation");
  dropHandle();
  if (retry) {
    const int seconds =
        handler_->onRequestRetry(getHandle(), retryAfter < 0 ? 0 : retryAfter, message);
    if (seconds >= 0) {
      retryIn(seconds);
      return;
    }
  }
  finish(&message);
}

// A negative answer from the handler declines the retry, so callers pass zero or more. dropHandle
// comes first, leaving nothing of the old dialog to deliver events during the wait.
void ClientSubscription::retryIn(int seconds) {
  dropHandle();
  retryPending_ = true;
  std::weak_ptr<ClientSubscription> weak = weak_from_this();
  dum_.runLater(seconds, [weak] {
    auto self = weak.lock();
    if (self && !self->ended_ && self->retryPending_) {
      self->send();
    }
  });
}

void ClientSubscription::finish(const SipMessage* message) {
  if (ended_) {
    return;
  }
  // Set before the callback, so that a nested call to finish returns at once. The manager is told
  // last, after the handler has had its onTerminated.
  ended_ = true;
  retryPending_ = false;
  release();
  if (handler_) {
    handler_->onTerminated(getHandle(), message);
  }
  dum_.clientSubscriptionEnded(this);
}

} // namespace resip
