#include "pager_message.h"

#include "client_auth.h"
#include "dialog_usage_manager.h"
#include "log.h"

#include <sofia-sip/nua.h>
#include <sofia-sip/nua_tag.h>
#include <sofia-sip/sip.h>
#include <sofia-sip/sip_header.h>
#include <sofia-sip/sip_tag.h>
#include <sofia-sip/su_alloc.h>

namespace resip {

namespace {
constexpr const char* kLog = "pager";

std::string ForStack(Uri uri) {
  if (uri.exists("transport")) {
    uri.setParam("transport", toLower(uri.param("transport")));
  }
  return uri.toString();
}
} // namespace

ClientPagerMessage::ClientPagerMessage(DialogUsageManager& dum, NameAddr target,
                                       std::shared_ptr<UserProfile> profile,
                                       ClientPagerMessageHandler* handler)
    : dum_(dum), target_(std::move(target)), profile_(std::move(profile)), handler_(handler) {}

ClientPagerMessage::~ClientPagerMessage() {
  release();
}

void ClientPagerMessage::release() {
  if (nh_) {
    nua_handle_bind(nh_, nullptr);
    nua_handle_destroy(nh_);
    nh_ = nullptr;
  }
}

void ClientPagerMessage::page(std::unique_ptr<Contents> body) {
  if (ended_ || !body) {
    return;
  }
  queue_.push_back(std::move(body));
  if (!inFlight_) {
    sendNext();
  }
}

void ClientPagerMessage::end() {
  if (ended_) {
    return;
  }
  ended_ = true;
  queue_.clear();
  release();
  dum_.clientPagerEnded(this);
}

void ClientPagerMessage::sendNext() {
  if (ended_ || queue_.empty()) {
    inFlight_ = false;
    return;
  }
  nua_t* nua = dum_.getSipStack().nua();
  if (!nua) {
    return;
  }
  if (!nh_ && !hopJudged_) {
    inFlight_ = true; // later bodies wait behind the judgement
    std::weak_ptr<ClientPagerMessage> weak = weak_from_this();
    dum_.whenTlsHopJudged(profile_, target_.uri(), [weak](bool usable) {
      auto self = weak.lock();
      if (!self || self->ended_) {
        return;
      }
      self->inFlight_ = false;
      if (usable) {
        self->hopJudged_ = true;
        self->sendNext();
      } else {
        self->refuseQueued();
      }
    });
    return;
  }
  if (!nh_) {
    NameAddr from = profile_ ? profile_->getDefaultFrom() : NameAddr();
    from.params().clear();
    NameAddr to = target_;
    to.params().clear();
    to.uri() = Uri(ForStack(to.uri()));
    const std::string fromText = from.toString();
    const std::string toText = to.toString();
    const std::string url = ForStack(target_.uri());
    nh_ = nua_handle(nua, reinterpret_cast<nua_hmagic_t*>(this), SIPTAG_FROM_STR(fromText.c_str()),
                     SIPTAG_TO_STR(toText.c_str()), NUTAG_URL(URL_STRING_MAKE(url.c_str())),
                     TAG_END());
    if (!nh_) {
      return;
    }
    SipMessage request = SipMessage::makeRequest("MESSAGE", target_.uri());
    dum_.outboundProxySend(profile_, nh_, request, false);
  }
  const Contents& body = *queue_.front();
  std::string type = body.getType().toString();
  if (isEqualNoCase(type, "text/plain")) {
    type += ";charset=UTF-8";
  }
  const std::string data = body.getBodyData();
  su_home_t home[1] = {SU_HOME_INIT(home)};
  sip_payload_t* payload = sip_payload_create(home, data.data(), data.size());
  inFlight_ = true;
  authAttempts_ = 0;
  VKX_DEBUG(kLog, "Send: MESSAGE " << target_.uri().getAor() << " " << type << " (" << data.size()
                                   << " bytes)");
  nua_message(nh_, SIPTAG_CONTENT_TYPE_STR(type.c_str()), SIPTAG_PAYLOAD(payload), TAG_END());
  su_home_deinit(home);
}

void ClientPagerMessage::refuseQueued() {
  VKX_DEBUG(kLog, "MESSAGE " << target_.uri().getAor() << " not sent: its TLS server was refused");
  std::shared_ptr<ClientPagerMessage> self = shared_from_this();
  std::deque<std::unique_ptr<Contents>> refused;
  refused.swap(queue_);
  const SipMessage refusal = DialogUsageManager::makeTlsRefusal("MESSAGE", {});
  for (std::unique_ptr<Contents>& body : refused) {
    if (handler_ && !ended_) {
      handler_->onFailure(getHandle(), refusal, std::move(body));
    }
  }
}

void ClientPagerMessage::onStackEvent(int event, int status, const sip_s* sip,
                                      const SipMessage& message) {
  if (ended_ || event != nua_r_message || status < 200 || !inFlight_) {
    return;
  }
  if ((status == 401 || status == 407) &&
      AnswerChallenge(profile_, nh_, sip, status, authAttempts_)) {
    return;
  }
  std::shared_ptr<ClientPagerMessage> self = shared_from_this();
  std::unique_ptr<Contents> body = std::move(queue_.front());
  queue_.pop_front();
  inFlight_ = false;
  if (handler_) {
    if (status < 300) {
      handler_->onSuccess(getHandle(), message);
    } else {
      handler_->onFailure(getHandle(), message, std::move(body));
    }
  }
  if (!ended_ && !inFlight_) {
    sendNext();
  }
}

} // namespace resip
