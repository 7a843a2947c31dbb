#include "sip_kpml_handler.h"

#include "base_exception.h"
#include "core_clock.h"
#include "dialog_usage_manager.h"
#include "kpml_response_contents.h"
#include "log.h"
#include "vkx_app_dialogs.h"

#include <sstream>

namespace {
constexpr const char* kLog = "sip_kpml";

using TerminateReason = resip::ServerSubscription::TerminateReason;

double NowMs() {
  return vkx::GetCoreTime() * 1000.0;
}

std::string HandleText(const resip::ServerSubscriptionHandle& h) {
  std::ostringstream out;
  out << h.id();
  return out.str();
}

std::string Unquote(std::string value) {
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
    value = value.substr(1, value.size() - 2);
  }
  return value;
}

// A tag parameter given as a URI ("sip:x;tag=y") stands for its tag.
std::string TagOf(const std::string& value, const char* what) {
  if (value.find(':') == std::string::npos) {
    return value;
  }
  try {
    resip::Uri uri(value);
    const std::string tag = uri.param("tag");
    return tag.empty() ? value : tag;
  } catch (const resip::BaseException&) {
    VKX_DEBUG(kLog, what << " not an uri (using it as is)");
    return value;
  }
}

std::string DialogKey(const std::string& callId, const std::string& localTag,
                      const std::string& remoteTag) {
  return callId + ";" + localTag + ";" + remoteTag;
}
} // namespace

// ---- one subscription ----

SipKpmlHandler::KpmlReq::KpmlReq(resip::DialogUsageManager* dum,
                                 resip::ServerSubscriptionHandle handle,
                                 const resip::KpmlRequestContents& request)
    : dum(dum), handle(std::move(handle)), request(request) {}

SipKpmlHandler::KpmlReq::~KpmlReq() {
  for (resip::DumCommand* command : queue) {
    delete command;
  }
}

void SipKpmlHandler::KpmlReq::OnMatch(const char* digits, const char* tag, int) {
  VKX_DEBUG(kLog, "Got match for subscription " << HandleText(handle) << " tag=" << tag
                                                << " match=" << digits);
  auto body = std::make_shared<resip::KpmlResponseContents>(
      resip::KpmlResponseContents::success(digits, tag ? tag : ""));
  Post(new vkx::ServerSubscriptionUpdateCommand(handle, std::move(body)));
}

void SipKpmlHandler::KpmlReq::OnTimerExpired(const char* tag) {
  VKX_DEBUG(kLog, "Got timer expired for subscription " << HandleText(handle)
                                                        << " tag=" << (tag ? tag : ""));
  auto body = std::make_shared<resip::KpmlResponseContents>(
      resip::KpmlResponseContents::timerExpired(tag ? tag : ""));
  Post(new vkx::ServerSubscriptionUpdateCommand(handle, std::move(body)));
}

void SipKpmlHandler::KpmlReq::Post(resip::DumCommand* command) {
  VKX_DEBUG(kLog, "KpmlReq::Post");
  if (inFlight || !dum) {
    VKX_DEBUG(kLog, "KpmlReq::Post: enqueue message");
    queue.push_back(command);
    return;
  }
  VKX_DEBUG(kLog, "KpmlReq::Post: direct post, state -> active");
  inFlight = true;
  dum->post(command);
}

void SipKpmlHandler::KpmlReq::onUpdateAccepted() {
  VKX_DEBUG(kLog, "KpmlReq::onUpdateAccepted");
  if (!inFlight) {
    return;
  }
  if (!queue.empty() && dum) {
    VKX_DEBUG(kLog, "KpmlReq::onUpdateAccepted: posting next update");
    resip::DumCommand* next = queue.front();
    queue.pop_front();
    dum->post(next);
    return;
  }
  VKX_DEBUG(kLog, "KpmlReq::onUpdateAccepted: no more updates, state -> inactive");
  inFlight = false;
}

void SipKpmlHandler::KpmlReq::onUpdateRejected() {
  VKX_DEBUG(kLog, "KpmlReq::onUpdateRejected, resetting");
  VKX_DEBUG(kLog, "dropping " << queue.size() << " message(s) in the queue");
  for (resip::DumCommand* command : queue) {
    delete command;
  }
  queue.clear();
  inFlight = false;
}

// ---- the handler ----

void SipKpmlHandler::ProcessTimers(double nowMs) {
  std::lock_guard lock(mutex_);
  for (const auto& [callId, call] : calls_) {
    for (const auto& [handle, request] : call->requests) {
      request->process->Process(nowMs);
    }
  }
}

bool SipKpmlHandler::HasRequests() {
  std::lock_guard lock(mutex_);
  for (const auto& [callId, call] : calls_) {
    if (!call->requests.empty()) {
      return true;
    }
  }
  return false;
}

char SipKpmlHandler::KeyOf(int code) {
  if (code >= 0 && code <= 9) {
    return static_cast<char>('0' + code);
  }
  switch (code) {
  case 10:
    return '*';
  case 11:
    return '#';
  case 12:
  case 13:
  case 14:
  case 15:
    return static_cast<char>('A' + code - 12);
  case 16:
    return kBackspace;
  default:
    return 0;
  }
}

void SipKpmlHandler::AddCall(int callId, const std::string& dialogId) {
  VKX_DEBUG(kLog, "Adding call " << callId << ", " << dialogId);
  std::lock_guard lock(mutex_);
  auto it = calls_.find(callId);
  if (it == calls_.end()) {
    if (dialogs_.count(dialogId)) {
      VKX_DEBUG(kLog, "Adding call failed (dialog exists): " << dialogId);
      return;
    }
    auto call = std::make_shared<KpmlCall>(callId, dialogId);
    dialogs_[dialogId] = call;
    calls_[callId] = call;
    return;
  }
  KpmlCall& call = *it->second;
  if (call.dialogId == dialogId) {
    VKX_DEBUG(kLog, "Adding call failed (id/dlg are the same): " << callId << ", " << dialogId);
    return;
  }
  VKX_DEBUG(kLog, "Adding call " << callId << ": updating dialog " << call.dialogId << " -> "
                                 << dialogId);
  dialogs_.erase(call.dialogId);
  call.dialogId = dialogId;
  dialogs_[dialogId] = it->second;
}

void SipKpmlHandler::RemoveCall(int callId) {
  VKX_DEBUG(kLog, "Removing call " << callId);
  std::lock_guard lock(mutex_);
  auto it = calls_.find(callId);
  if (it == calls_.end()) {
    VKX_DEBUG(kLog, "Removing call failed (call not found) " << callId);
    return;
  }
  std::shared_ptr<KpmlCall> call = it->second;
  dialogs_.erase(call->dialogId);
  calls_.erase(it);
  if (!dum_) {
    return;
  }
  const resip::KpmlResponseContents gone("Dialog Not Found", 481);
  for (const auto& [handle, request] : call->requests) {
    VKX_DEBUG(kLog, "Posting subscription end message for " << HandleText(handle));
    dum_->post(new vkx::ServerSubscriptionEndCommand(
        handle, static_cast<int>(TerminateReason::Deactivated), &gone));
  }
}

void SipKpmlHandler::KeyPress(int callId, char key) {
  VKX_DEBUG(kLog, "Key press for " << callId << ", " << (key == kBackspace ? '<' : key));
  std::lock_guard lock(mutex_);
  auto it = calls_.find(callId);
  if (it == calls_.end()) {
    VKX_DEBUG(kLog, "Key press failed (call not found): " << callId);
    return;
  }
  KpmlCall& call = *it->second;
  std::lock_guard keyLock(call.keyMutex);
  if (!call.requests.empty()) {
    const double now = NowMs();
    for (const auto& [handle, request] : call.requests) {
      request->process->KeyPress(key, now);
    }
    return;
  }
  // No subscription is bound yet: the key waits for one (within the process's own cap).
  if (key == kBackspace && !call.bufferedKeys.empty()) {
    call.bufferedKeys.pop_back();
  } else if (call.bufferedKeys.size() < KpmlProcess::kMaxCollectedKeys) {
    call.bufferedKeys.push_back(key);
  }
}

std::string SipKpmlHandler::BufferedKeys(int callId) {
  std::lock_guard lock(mutex_);
  auto it = calls_.find(callId);
  if (it == calls_.end()) {
    return {};
  }
  std::lock_guard keyLock(it->second->keyMutex);
  return it->second->bufferedKeys;
}

std::shared_ptr<SipKpmlHandler::KpmlCall> SipKpmlHandler::FindDialog(const std::string& callId,
                                                                     const std::string& localTag,
                                                                     const std::string& remoteTag) {
  VKX_DEBUG(kLog, "FindDialog call-id= " << callId << " local-tag= " << localTag
                                         << " remote-tag= " << remoteTag);
  std::lock_guard lock(mutex_);
  // Only the whole dialog identifies a call: a tag left out would let anyone who learnt the
  // Call-ID (every proxy, a log) subscribe to the user's keys.
  if (callId.empty() || localTag.empty() || remoteTag.empty()) {
    VKX_DEBUG(kLog, "FindDialog failure");
    return nullptr;
  }
  for (const std::string& key :
       {DialogKey(callId, localTag, remoteTag), DialogKey(callId, remoteTag, localTag)}) {
    auto it = dialogs_.find(key);
    if (it != dialogs_.end()) {
      return it->second;
    }
    VKX_DEBUG(kLog, "FindDialog failed with " << key);
  }
  VKX_DEBUG(kLog, "FindDialog failure");
  return nullptr;
}

bool SipKpmlHandler::KnowsCallId(const std::string& callId) const {
  const std::string prefix = callId + ";";
  auto it = dialogs_.lower_bound(prefix);
  return it != dialogs_.end() && it->first.compare(0, prefix.size(), prefix) == 0;
}

void SipKpmlHandler::onNewSubscription(resip::ServerSubscriptionHandle h,
                                       const resip::SipMessage& sub) {
  resip::ServerSubscription* subscription = h.get();
  if (!subscription) {
    return;
  }
  std::lock_guard lock(mutex_);
  std::shared_ptr<KpmlCall> call;
  std::string namedCallId;
  const std::vector<std::string> events = sub.header("Event");
  const std::string event = events.empty() ? std::string() : events.front();
  const std::size_t semi = event.find(';');
  resip::ParameterList params;
  if (event.empty()) {
    VKX_DEBUG(kLog, "Empty Event header field");
  } else if (semi != std::string::npos) {
    try {
      params.parse(event.substr(semi), "Event");
    } catch (const resip::BaseException&) {
      params.clear();
    }
  }
  if (params.exists("call-id")) {
    namedCallId = Unquote(params.get("call-id"));
    std::string peerLocal =
        Unquote(params.exists("local-tag") ? params.get("local-tag") : params.get("from-tag"));
    std::string peerRemote =
        Unquote(params.exists("remote-tag") ? params.get("remote-tag") : params.get("to-tag"));
    if (params.exists("local-tag")) {
      peerLocal = TagOf(peerLocal, "local-tag");
    }
    if (params.exists("remote-tag")) {
      peerRemote = TagOf(peerRemote, "remote-tag");
    }
    VKX_DEBUG(kLog, "kpml request for dialog id " << namedCallId << "-" << peerRemote << "-"
                                                  << peerLocal);
    call = FindDialog(namedCallId, peerRemote, peerLocal);
    if (!call) {
      VKX_DEBUG(kLog, "No dialog found matching the requested id "
                          << namedCallId << "-" << peerRemote << "-" << peerLocal);
    }
  } else if (!event.empty()) {
    VKX_DEBUG(kLog, "Dialog identification missing");
  }
  if (!call) {
    // A SUBSCRIBE sent inside the call's own dialog carries its identifiers itself.
    const std::string toTag = sub.to().params().get("tag");
    const std::string fromTag = sub.from().params().get("tag");
    VKX_DEBUG(kLog, "Matching against subscription's dialog id failed -- trying with message: "
                        << DialogKey(sub.callId(), toTag, fromTag));
    call = FindDialog(sub.callId(), toTag, fromTag);
  }
  if (!call) {
    // Refused before anything is accepted: a subscriber that names a call of ours without its
    // dialog's tags is not the call's far end.
    const bool knownCall =
        namedCallId.empty() ? KnowsCallId(sub.callId()) : KnowsCallId(namedCallId);
    VKX_DEBUG(kLog, "Dialog not found" << (knownCall ? " (tags do not match: 403)" : " (481)"));
    subscription->reject(knownCall ? 403 : 481);
    return;
  }
  subscription->accept(202);
  const auto* body = dynamic_cast<const resip::KpmlRequestContents*>(sub.getContents());
  bool usable = false;
  if (body) {
    try {
      usable = !body->regexes().empty();
    } catch (const resip::BaseException& e) {
      VKX_DEBUG(kLog, "kpml request does not read: " << e.what());
    }
  }
  if (!usable) {
    VKX_DEBUG(kLog, "Empty or invalid kpml request");
    const resip::KpmlResponseContents bad("Bad Document", 501);
    subscription->end(TerminateReason::Deactivated, &bad);
    return;
  }
  subscriptions_[h] = call;
  subscription->setSubscriptionState(resip::ServerSubscription::State::Active);
  subscription->neutralNotify();

  auto request = std::make_shared<KpmlReq>(dum_, h, *body);
  // The NOTIFY just sent is on its way: reports wait for its answer.
  request->inFlight = true;
  const resip::KpmlRequestContents& kpml = request->request;
  request->process = std::make_unique<KpmlProcess>(
      static_cast<int>(kpml.persist()), kpml.enterKey(), kpml.interDigitTimer(),
      kpml.extraDigitTimer(), kpml.criticalDigitTimer());
  for (const auto& regex : kpml.regexes()) {
    bool preValid = false;
    bool valueValid = false;
    if (request->process->AddPattern(regex.value, regex.pre, regex.tag, &preValid, &valueValid)) {
      VKX_DEBUG(kLog, "Added dregex " << regex.value << " tag= " << regex.tag);
    } else {
      VKX_DEBUG(kLog, "Adding dregex " << regex.value << " failed, pre=" << preValid
                                       << " reg=" << valueValid);
    }
  }
  const double now = NowMs();
  request->process->SetTarget(request.get());
  request->process->SetLastKeyTime(now);
  std::lock_guard keyLock(call->keyMutex);
  call->requests[h] = request;
  const std::string buffered = std::move(call->bufferedKeys);
  call->bufferedKeys.clear();
  if (!kpml.flush()) {
    for (char key : buffered) {
      request->process->KeyPress(key, now);
    }
  }
}

std::shared_ptr<SipKpmlHandler::KpmlReq>
SipKpmlHandler::FindRequest(const resip::ServerSubscriptionHandle& h, const char* what) {
  auto it = subscriptions_.find(h);
  if (it == subscriptions_.end()) {
    VKX_DEBUG(kLog, what << " (unknown subscription)");
    return nullptr;
  }
  auto request = it->second->requests.find(h);
  if (request == it->second->requests.end()) {
    VKX_DEBUG(kLog, "Request not found");
    return nullptr;
  }
  return request->second;
}

void SipKpmlHandler::onNotifyAccepted(resip::ServerSubscriptionHandle h, const resip::SipMessage&) {
  std::lock_guard lock(mutex_);
  if (auto request = FindRequest(h, "Notification accepted")) {
    request->onUpdateAccepted();
  }
}

void SipKpmlHandler::onNotifyRejected(resip::ServerSubscriptionHandle h, const resip::SipMessage&) {
  std::lock_guard lock(mutex_);
  if (auto request = FindRequest(h, "Notification rejected")) {
    request->onUpdateRejected();
  }
}

void SipKpmlHandler::onTerminated(resip::ServerSubscriptionHandle h) {
  std::lock_guard lock(mutex_);
  auto it = subscriptions_.find(h);
  if (it == subscriptions_.end()) {
    VKX_DEBUG(kLog, "Subscription terminated (unknown)");
    return;
  }
  std::shared_ptr<KpmlCall> call = it->second;
  VKX_DEBUG(kLog,
            "Subscription terminated for call " << call->callId << " dialog " << call->dialogId);
  {
    std::lock_guard keyLock(call->keyMutex);
    if (call->requests.erase(h) == 0) {
      VKX_DEBUG(kLog, "Subscription not found in the request map");
    }
  }
  subscriptions_.erase(it);
}
