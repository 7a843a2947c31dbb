#include "server_out_of_dialog_req.h"

#include "dialog_usage_manager.h"
#include "log.h"

#include <sofia-sip/nua.h>
#include <sofia-sip/nua_tag.h>
#include <sofia-sip/sip_extra.h>
#include <sofia-sip/sip_tag.h>
#include <sofia-sip/su_alloc.h>

namespace resip {

namespace {
constexpr const char* kLog = "dum";

std::string ValueOf(const SipMessage& m, const char* name) {
  const auto values = m.header(name);
  return values.empty() ? std::string() : values.front();
}

// The user agent adds "application/sdp" to the Accept of every 200 to OPTIONS by itself; the
// list given here must not name it again.
std::string WithoutSdp(const std::string& accept) {
  std::string out;
  std::size_t start = 0;
  while (start <= accept.size()) {
    std::size_t end = accept.find(',', start);
    if (end == std::string::npos) {
      end = accept.size();
    }
    std::string item = accept.substr(start, end - start);
    item.erase(0, item.find_first_not_of(" \t"));
    item.erase(item.find_last_not_of(" \t") + 1);
    if (!item.empty() && !isEqualNoCase(item, "application/sdp")) {
      out += (out.empty() ? "" : ", ") + item;
    }
    start = end + 1;
  }
  return out;
}
} // namespace

ServerOutOfDialogReq::ServerOutOfDialogReq(DialogUsageManager& dum, nua_handle_s* nh,
                                           SipMessage request)
    : dum_(dum), nh_(nh), request_(std::move(request)) {}

ServerOutOfDialogReq::~ServerOutOfDialogReq() {
  if (nh_) {
    nua_handle_destroy(nh_);
  }
}

SipMessage& ServerOutOfDialogReq::answerOptions() {
  answer_ = SipMessage::makeResponse(200, "OK", request_.method());
  if (const auto& master = dum_.getMasterProfile()) {
    answer_.addHeader("Allow", master->getAllowedMethods());
    const std::string accept = master->getSupportedMimeTypes("INVITE");
    if (!accept.empty()) {
      answer_.addHeader("Accept", accept);
    }
    const std::string supported = master->getSupportedOptionTags();
    if (!supported.empty()) {
      answer_.addHeader("Supported", supported);
    }
    if (master->getAdvertiseAllowEvents()) {
      answer_.addHeader("Allow-Events", master->getAllowedEvents());
    }
  }
  return answer_;
}

SipMessage& ServerOutOfDialogReq::accept(int status) {
  answer_ = SipMessage::makeResponse(status, status == 202 ? "Accepted" : "OK", request_.method());
  return answer_;
}

SipMessage& ServerOutOfDialogReq::reject(int status) {
  answer_ = SipMessage::makeResponse(status, status == 405 ? "Method Not Allowed" : "Rejected",
                                     request_.method());
  return answer_;
}

void ServerOutOfDialogReq::send() {
  if (sent_ || !nh_ || answer_.statusCode() == 0) {
    return;
  }
  sent_ = true;
  nua_t* nua = dum_.getSipStack().nua();
  const std::string allow = ValueOf(answer_, "Allow");
  std::string accept = ValueOf(answer_, "Accept");
  if (request_.method() == "OPTIONS" && answer_.statusCode() / 100 == 2) {
    accept = WithoutSdp(accept);
  }
  // The reason phrase is read when the user agent carries out the answer, after this call
  // (and maybe this object) is gone: it is copied into the handle's memory.
  const char* phrase = su_strdup(nua_handle_home(nh_), answer_.reason().c_str());
  const std::string supported = ValueOf(answer_, "Supported");
  const std::string allowEvents = ValueOf(answer_, "Allow-Events");
  // A REFER outside any dialog reports no progress: accepting it opens no subscription, and
  // the stack does not keep a notifier that the end of this usage would have to shut down.
  const bool noReferSubscription = request_.method() == "REFER" && answer_.statusCode() / 100 == 2;
  VKX_DEBUG(kLog, "Send: SIP/2.0 " << answer_.statusCode() << " to " << request_.brief());
  nua_respond(nh_, answer_.statusCode(), phrase, NUTAG_WITH_THIS(nua),
              TAG_IF(noReferSubscription, SIPTAG_REFER_SUB_STR("false")),
              TAG_IF(!allow.empty(), SIPTAG_ALLOW_STR(allow.c_str())),
              TAG_IF(!accept.empty(), SIPTAG_ACCEPT_STR(accept.c_str())),
              TAG_IF(!supported.empty(), SIPTAG_SUPPORTED_STR(supported.c_str())),
              TAG_IF(!allowEvents.empty(), SIPTAG_ALLOW_EVENTS_STR(allowEvents.c_str())),
              TAG_END());
  if (request_.method() == "REFER" && answer_.statusCode() >= 300) {
    // The stack queued a "100 Trying" NOTIFY to the REFER's Contact right behind this event;
    // the refusal goes out first and ends the implied subscription, so that NOTIFY is never
    // sent to an address the refused sender named.
    dum_.getSipStack().runQueuedSignals();
  }
}

} // namespace resip
