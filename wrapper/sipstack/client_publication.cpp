/*
 * Drives one PUBLISH usage from first request to removal. Public calls post their work to the SIP
 * thread with a weak pointer, so a task that outlives the object does nothing. publish sends,
 * onStackEvent sorts the answers, and finish closes the usage once and tells the manager. A
 * non-empty etag_ is the sign that the server holds the publication; it decides how a retry or a
 * removal proceeds.
 */
#include "client_publication.h"

#include "app_dialog_set.h"
#include "client_auth.h"
#include "dialog_usage_manager.h"
#include "log.h"

#include <sofia-sip/nua.h>
#include <sofia-sip/nua_tag.h>
#include <sofia-sip/sip.h>
#include <sofia-sip/sip_tag.h>

namespace resip {

namespace {
constexpr const char* kLog = "client_publication";

// The core may write the transport name in upper case, while the stack expects lower case. The
// address is taken by value, so the caller's copy stays unchanged.
std::string AddressForStack(NameAddr address) {
  if (address.uri().exists("transport")) {
    address.uri().setParam("transport", toLower(address.uri().param("transport")));
  }
  return address.toString();
}
} // namespace

ClientPublication::ClientPublication(DialogUsageManager& dum, SipMessage request,
                                     std::shared_ptr<UserProfile> profile,
                                     AppDialogSet* appDialogSet, ClientPublicationHandler* handler,
                                     std::shared_ptr<Contents> document)
    : dum_(dum), request_(std::move(request)), profile_(std::move(profile)),
      appDialogSet_(appDialogSet), handler_(handler), document_(std::move(document)) {}

ClientPublication::~ClientPublication() {
  release();
}

void ClientPublication::release() {
  if (nh_) {
    // Unbinding first keeps late events of this handle from reaching an object that may be gone.
    nua_handle_bind(nh_, nullptr);
    nua_handle_destroy(nh_);
    nh_ = nullptr;
  }
}

void ClientPublication::start() {
  std::weak_ptr<ClientPublication> weak = weak_from_this();
  // The verdict may come later, so the publication can have ended or been destroyed by then; both
  // cases are checked before sending.
  dum_.whenTlsHopJudged(profile_, request_.requestUri(), [weak](bool usable) {
    auto self = weak.lock();
    if (!self || self->ended_) {
      return;
    }
    if (usable) {
      self->publish(true);
      return;
    }
    VKX_DEBUG(kLog, "PUBLISH " << self->request_.requestUri().toString()
                               << " not sent: its TLS server was refused");
    if (self->handler_) {
      self->handler_->onFailure(self->getHandle(),
                                DialogUsageManager::makeTlsRefusal("PUBLISH", {}));
    }
    self->finish();
  });
}

void ClientPublication::publish(bool fresh) {
  nua_t* nua = dum_.getSipStack().nua();
  // Nothing is sent without a handler, which is why onStackEvent can use handler_ unchecked.
  if (!nua || !handler_) {
    VKX_DEBUG(kLog, "cannot send " << request_.brief());
    finish();
    return;
  }
  if (fresh) {
    // A new publication: a handle without the ETag of an earlier one.
    release();
    etag_.clear();
    authAttempts_ = 0;
    Uri target = request_.requestUri();
    if (target.exists("transport")) {
      target.setParam("transport", toLower(target.param("transport")));
    }
    const std::string from = AddressForStack(request_.from());
    const std::string to = AddressForStack(request_.to());
    const std::string url = target.toString();
    nh_ = nua_handle(nua, reinterpret_cast<nua_hmagic_t*>(this), SIPTAG_FROM_STR(from.c_str()),
                     SIPTAG_TO_STR(to.c_str()), NUTAG_URL(URL_STRING_MAKE(url.c_str())), TAG_END());
    if (!nh_) {
      finish();
      return;
    }
    dum_.outboundProxySend(profile_, nh_, request_, false);
  }
  // A request without an expiry (negative) asks for 3600 seconds.
  const std::string expires = std::to_string(request_.expires() < 0 ? 3600 : request_.expires());
  const std::string type = document_ ? document_->getType().toString() : std::string();
  const std::string body = document_ ? document_->getBodyData() : std::string();
  VKX_DEBUG(kLog, "Send: PUBLISH " << request_.requestUri().toString()
                                   << (fresh ? " (initial)" : " (update)"));
  // Without a document, both the content type and the body are left out. The local strings back
  // the raw pointers in the tags, so they must live until this call returns.
  nua_publish(nh_, SIPTAG_EVENT_STR(request_.event().c_str()), SIPTAG_EXPIRES_STR(expires.c_str()),
              TAG_IF(!type.empty(), SIPTAG_CONTENT_TYPE_STR(type.c_str())),
              TAG_IF(!type.empty(), SIPTAG_PAYLOAD_STR(body.c_str())), TAG_END());
}

void ClientPublication::update(std::unique_ptr<Contents> document) {
  // Shared ownership keeps the task copyable, which a captured unique_ptr would not allow.
  std::shared_ptr<Contents> shared(std::move(document));
  std::weak_ptr<ClientPublication> weak = weak_from_this();
  dum_.post([weak, shared] {
    auto self = weak.lock();
    // An update is dropped, along with its document, when the publication is ending or has no
    // handle yet.
    if (!self || self->ended_ || self->removing_ || !self->nh_) {
      return;
    }
    self->document_ = shared;
    // The update is a request of its own and gets a full set of authentication attempts.
    self->authAttempts_ = 0;
    self->publish(false);
  });
}

void ClientPublication::end() {
  std::weak_ptr<ClientPublication> weak = weak_from_this();
  dum_.post([weak] {
    if (auto self = weak.lock()) {
      self->doEnd();
    }
  });
}

void ClientPublication::doEnd() {
  if (ended_ || removing_) {
    return;
  }
  if (!nh_ || etag_.empty()) {
    // Nothing is held by the server: the removal is done at once.
    removing_ = true;
    if (handler_) {
      handler_->onRemove(getHandle(), SipMessage::makeResponse(200, "OK", "PUBLISH"));
    }
    finish();
    return;
  }
  removing_ = true;
  authAttempts_ = 0;
  nua_unpublish(nh_, SIPTAG_EXPIRES_STR("0"), TAG_END());
}

void ClientPublication::onStackEvent(int event, int status, const sip_s* sip,
                                     const SipMessage& message) {
  // Provisional answers change nothing, and answers after the end are ignored.
  if (ended_ || status < 200) {
    return;
  }
  const ClientPublicationHandle handle = getHandle();
  // An answered challenge stops here, since the stack repeats the request. One that cannot be
  // answered falls through and ends as a failure.
  if ((status == 401 || status == 407) &&
      AnswerChallenge(profile_, nh_, sip, status, authAttempts_)) {
    return;
  }
  // Once removal has begun, an answer to a PUBLISH is also taken as the answer to the removal.
  const bool removal = event == nua_r_unpublish || (event == nua_r_publish && removing_);
  if (event != nua_r_publish && event != nua_r_unpublish) {
    return;
  }
  if (status < 300) {
    authAttempts_ = 0;
    if (removal) {
      handler_->onRemove(handle, message);
      finish();
      return;
    }
    // An answer without an entity tag leaves the earlier one in place.
    if (sip && sip->sip_etag && sip->sip_etag->g_string) {
      etag_ = sip->sip_etag->g_string;
    }
    handler_->onSuccess(handle, message);
    return;
  }
  const int retryAfter = message.retryAfter();
  // A 503 from the network needs a Retry-After to qualify, while one made locally does not. So a
  // 500 with Retry-After 20 offers the handler 20, a 408 without one offers 0, and a 412 goes
  // straight to onFailure.
  const bool retryable = status == 408 || (status == 503 && !message.isFromWire()) ||
                         ((status == 500 || status == 503) && retryAfter >= 0);
  if (retryable) {
    const int retry = handler_->onRequestRetry(handle, retryAfter < 0 ? 0 : retryAfter, message);
    // A negative value from the handler declines the retry.
    if (retry >= 0) {
      std::weak_ptr<ClientPublication> weak = weak_from_this();
      dum_.runLater(retry, [weak] {
        auto self = weak.lock();
        if (!self || self->ended_) {
          return;
        }
        if (!self->removing_) {
          // Without an entity tag the server holds nothing, so the retry starts over on a new
          // handle; otherwise it updates the existing publication.
          self->publish(self->etag_.empty());
        } else if (self->nh_) {
          // The removal failed, or began while the timer ran, so the removal is what gets
          // repeated.
          nua_unpublish(self->nh_, SIPTAG_EXPIRES_STR("0"), TAG_END());
        }
      });
      return;
    }
  }
  handler_->onFailure(handle, message);
  finish();
}

// Ends without calling the handler, unlike doEnd, which reports onRemove.
void ClientPublication::endIfUnanswered() {
  if (ended_ || !etag_.empty()) {
    return;
  }
  VKX_DEBUG(kLog, "PUBLISH " << request_.requestUri().toString() << " ended before its answer");
  finish();
}

void ClientPublication::finish() {
  if (ended_) {
    return;
  }
  // Set before the manager is told, so a call that comes back in finds the publication ended and
  // returns.
  ended_ = true;
  release();
  dum_.clientPublicationEnded(this);
}

} // namespace resip
