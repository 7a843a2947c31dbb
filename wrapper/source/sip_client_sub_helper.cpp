#include "sip_client_sub_helper.h"

#include "core_clock.h"
#include "dialog_usage_manager.h"
#include "log.h"

#include <sstream>

namespace {
constexpr const char* kLog = "sip_client_sub_helper";

std::string HandleId(const resip::ClientSubscriptionHandle& h) {
  std::ostringstream out;
  out << h.id();
  return out.str();
}

std::string AorOf(const resip::ClientSubscriptionHandle& h) {
  auto usage = h.lock();
  if (!usage || !usage->getUserProfile()) {
    return std::string();
  }
  return usage->getUserProfile()->getDefaultFrom().uri().getAor();
}
} // namespace

std::string SipClientSubHelper::ClientSub::Describe() const {
  std::ostringstream out;
  out << "user=" << userId << " target=" << GetTarget().uri().getAor() << " state=" << state;
  return out.str();
}

std::shared_ptr<resip::UserProfile>
SipClientSubHelper::DialogSet::selectUASUserProfile(const resip::SipMessage&) {
  return sub_ ? sub_->profile : nullptr;
}

void SipClientSubHelper::RetryTimer::Fire(double) {
  owner_.onLocalRetry(sub_);
}

void SipClientSubHelper::SetDum(resip::DialogUsageManager* dum) {
  std::lock_guard lock(dumMutex_);
  dum_ = dum;
}

bool SipClientSubHelper::HasDum() const {
  std::lock_guard lock(dumMutex_);
  return dum_ != nullptr;
}

void SipClientSubHelper::ProcessTimers(double nowMs) {
  std::lock_guard lock(timerMutex_);
  timers_.Process(nowMs);
}

double SipClientSubHelper::NextTimerDueMs() {
  std::lock_guard lock(timerMutex_);
  return timers_.NextDue();
}

int SipClientSubHelper::NextRetryDelay(ClientSub& sub) {
  const int delay = sub.retryDelay;
  sub.retryDelay = delay * 2 > 60 ? 60 : delay * 2;
  return delay;
}

void SipClientSubHelper::EndHandle(const resip::ClientSubscriptionHandle& handle) {
  if (auto usage = handle.lock()) {
    usage->end();
  }
}

void SipClientSubHelper::StartSubscription(const std::shared_ptr<ClientSub>& sub) {
  resip::DialogUsageManager* dum = nullptr;
  {
    std::lock_guard lock(dumMutex_);
    dum = dum_;
  }
  if (!sub || !dum) {
    VKX_DEBUG(kLog, "StartSubscription: missing initialization");
    return;
  }
  if (dum->isSipThread()) {
    DoStart(sub);
    return;
  }
  // The record's state and the stack belong to the SIP thread.
  dum->post([this, sub] { DoStart(sub); });
}

void SipClientSubHelper::DoStart(const std::shared_ptr<ClientSub>& sub) {
  std::lock_guard state(stateMutex_);
  resip::DialogUsageManager* dum = nullptr;
  {
    std::lock_guard lock(dumMutex_);
    dum = dum_;
  }
  if (!dum) {
    VKX_DEBUG(kLog, "StartSubscription: missing initialization");
    return;
  }
  VKX_DEBUG(kLog, "StartSubscription: sub= " << sub->Describe());
  sub->state = 0;
  const resip::NameAddr target = sub->GetTarget();
  auto* set = new DialogSet(*dum, sub);
  resip::SipMessage request =
      dum->makeSubscription(target, sub->profile, GetEventPackage(), sub->GetExpires(), set);
  if (!acceptTypes_.empty()) {
    std::string accept;
    for (const std::string& type : acceptTypes_) {
      accept += (accept.empty() ? "" : ", ") + type;
    }
    request.addHeader("Accept", accept);
  }
  const std::string transport = target.uri().param("transport");
  if (!transport.empty()) {
    request.requestUri().setParam("transport", transport);
    if (!request.contacts().empty()) {
      request.contacts().front().uri().setParam("transport", transport);
    }
  }
  dum->send(std::move(request));
}

void SipClientSubHelper::StopSubscription(const std::shared_ptr<ClientSub>& sub) {
  resip::DialogUsageManager* dum = nullptr;
  {
    std::lock_guard lock(dumMutex_);
    dum = dum_;
  }
  if (!sub || !dum) {
    VKX_DEBUG(kLog, "StopSubscription: missing initialization");
    return;
  }
  if (dum->isSipThread()) {
    DoStop(sub);
    return;
  }
  dum->post([this, sub] { DoStop(sub); });
}

void SipClientSubHelper::DoStop(const std::shared_ptr<ClientSub>& sub) {
  std::lock_guard state(stateMutex_);
  VKX_DEBUG(kLog, "StopSubscription: " << sub->Describe());
  OnRealStopped(sub, sub->state);
  switch (sub->state) {
  case 2:
    VKX_DEBUG(kLog, "StopSubscription: ending subscription " << HandleId(sub->handle));
    sub->state = 5;
    EndHandle(sub->handle);
    break;
  case 4:
    VKX_DEBUG(kLog, "StopSubscription: ending local retries immediately");
    sub->state = 5;
    break;
  case 5:
    VKX_DEBUG(kLog, "StopSubscription: already terminating");
    break;
  default:
    VKX_DEBUG(kLog, "StopSubscription: will cancel next retry/notify");
    sub->state = 5;
    break;
  }
}

void SipClientSubHelper::RefreshSubscription(const std::shared_ptr<ClientSub>& sub) {
  resip::DialogUsageManager* dum = nullptr;
  {
    std::lock_guard lock(dumMutex_);
    dum = dum_;
  }
  if (!sub || !dum) {
    return;
  }
  if (dum->isSipThread()) {
    DoRefresh(sub);
    return;
  }
  dum->post([this, sub] { DoRefresh(sub); });
}

void SipClientSubHelper::DoRefresh(const std::shared_ptr<ClientSub>& sub) {
  std::lock_guard state(stateMutex_);
  switch (sub->state) {
  case 2:
    VKX_DEBUG(kLog, "RefreshContact: forcing refresh");
    if (auto usage = sub->handle.lock()) {
      usage->requestRefresh();
    }
    break;
  case 4:
    VKX_DEBUG(kLog, "RefreshContact: local retry; forcing");
    DoStart(sub);
    break;
  case 5:
    VKX_DEBUG(kLog, "RefreshContact: already terminating");
    break;
  default:
    VKX_DEBUG(kLog, "RefreshContact: retry in progress");
    break;
  }
}

std::shared_ptr<SipClientSubHelper::ClientSub>
SipClientSubHelper::FindSub(const resip::ClientSubscriptionHandle& h, const char*,
                            bool& unrecognized) const {
  unrecognized = false;
  auto usage = h.lock();
  auto* set = usage ? dynamic_cast<DialogSet*>(usage->getAppDialogSet()) : nullptr;
  if (!set) {
    unrecognized = true;
    return nullptr;
  }
  return set->GetSub();
}

void SipClientSubHelper::onUpdatePending(resip::ClientSubscriptionHandle h,
                                         const resip::SipMessage& notify, bool outOfOrder) {
  VKX_DEBUG(kLog, "onUpdatePending for " << HandleId(h) << ", " << AorOf(h));
  onUpdate(Callback::Pending, h, notify, outOfOrder);
}

void SipClientSubHelper::onUpdateActive(resip::ClientSubscriptionHandle h,
                                        const resip::SipMessage& notify, bool outOfOrder) {
  VKX_DEBUG(kLog, "onUpdateActive for " << HandleId(h) << ", " << AorOf(h));
  onUpdate(Callback::Active, h, notify, outOfOrder);
}

void SipClientSubHelper::onUpdateExtension(resip::ClientSubscriptionHandle h,
                                           const resip::SipMessage& notify, bool outOfOrder) {
  VKX_DEBUG(kLog, "onUpdateExtension for " << HandleId(h) << ", " << AorOf(h));
  onUpdate(Callback::Extension, h, notify, outOfOrder);
}

void SipClientSubHelper::onUpdate(Callback which, resip::ClientSubscriptionHandle h,
                                  const resip::SipMessage& notify, bool outOfOrder) {
  const char* name = which == Callback::Pending  ? "onUpdatePending"
                     : which == Callback::Active ? "onUpdateActive"
                                                 : "onUpdateExtension";
  std::lock_guard state(stateMutex_);
  // The stack has accepted the NOTIFY with 200 already (acceptUpdate records nothing more).
  if (auto usage = h.lock()) {
    usage->acceptUpdate(200);
  }
  bool unrecognized = false;
  std::shared_ptr<ClientSub> sub = FindSub(h, name, unrecognized);
  if (!sub) {
    VKX_DEBUG(kLog, name << (unrecognized ? ": unrecognized dialog set (ending)"
                                          : ": lost the sub (ending)"));
    EndHandle(h);
    return;
  }
  VKX_DEBUG(kLog, name << ": sub= " << sub->Describe());
  if (which != Callback::Active) {
    sub->handle = h;
    if (sub->state == 5) {
      VKX_DEBUG(kLog, name << ": terminating now");
      EndHandle(h);
      return;
    }
    VKX_DEBUG(kLog, name << ": state -> subscribed (no notification)");
    sub->state = 2;
    if (which == Callback::Pending) {
      OnRealPending(sub);
    }
    return;
  }
  if (sub->state == 5) {
    VKX_DEBUG(kLog, "onUpdateActive: terminating now");
    EndHandle(h);
    return;
  }
  if (sub->state == 4) {
    VKX_DEBUG(kLog, "onUpdateActive: waking from local retry");
  }
  sub->state = 2;
  sub->handle = h;
  sub->retryDelay = 10;
  OnRealUpdate(sub, notify, outOfOrder);
}

void SipClientSubHelper::onNewSubscription(resip::ClientSubscriptionHandle h,
                                           const resip::SipMessage&) {
  VKX_DEBUG(kLog, "onNewSubscription for " << HandleId(h) << ", " << AorOf(h));
  std::lock_guard state(stateMutex_);
  bool unrecognized = false;
  std::shared_ptr<ClientSub> sub = FindSub(h, "onNewSubscription", unrecognized);
  if (!sub) {
    VKX_DEBUG(kLog, (unrecognized ? "onNewSubscription: unrecognized dialog (ending)"
                                  : "onNewSubscription: lost the sub (ending)"));
    EndHandle(h);
    return;
  }
  VKX_DEBUG(kLog, "onNewSubscription: sub= " << sub->Describe());
  if (sub->state == 0) {
    VKX_DEBUG(kLog, "onNewSubscription: waiting for the first notify");
    sub->state = 1;
    sub->handle = h;
  } else if (sub->state == 5) {
    VKX_DEBUG(kLog, "onNewSubscription: terminating now");
    sub->handle = h;
    EndHandle(h);
  } else {
    VKX_DEBUG(kLog, "onNewSubscription: subscription override " << HandleId(sub->handle) << " => "
                                                                << HandleId(h));
    sub->handle = h;
    sub->state = 1;
  }
}

void SipClientSubHelper::ArmLocalRetry(const std::shared_ptr<ClientSub>& sub) {
  sub->state = 4;
  const double due = vkx::GetCoreTime() * 1000.0 + NextRetryDelay(*sub) * 1000.0;
  timers_.Add(new RetryTimer(due, *this, sub));
}

int SipClientSubHelper::onRequestRetry(resip::ClientSubscriptionHandle h, int retrySeconds,
                                       const resip::SipMessage&) {
  VKX_DEBUG(kLog, "onRequestRetry for " << HandleId(h) << ", " << AorOf(h));
  auto usage = h.lock();
  if (!usage || !usage->getUserProfile()) {
    VKX_DEBUG(kLog, "onRequestRetry without UserProfile (ending)");
    return -1;
  }
  bool unrecognized = false;
  std::shared_ptr<ClientSub> sub = FindSub(h, "onRequestRetry", unrecognized);
  if (!sub) {
    VKX_DEBUG(kLog, (unrecognized ? "onRequestRetry: unrecognized dialog set (ending)"
                                  : "onRequestRetry: lost the sub (ending)"));
    return -1;
  }
  std::lock_guard timers(timerMutex_);
  std::lock_guard state(stateMutex_);
  VKX_DEBUG(kLog, "onRequestRetry: sub= " << sub->Describe());
  const std::string aor = sub->GetTarget().uri().getAor();
  int result = -1;
  switch (sub->state) {
  case 0:
    VKX_DEBUG(kLog, "onRequestRetry: will retry locally aor= " << aor);
    ArmLocalRetry(sub);
    break;
  case 4:
    VKX_DEBUG(kLog, "onRequestRetry: already in a local retry");
    return -1;
  case 5:
    VKX_DEBUG(kLog, "onRequestRetry: timeout unsubscribing, giving up on aor= " << aor);
    return -1;
  default:
    VKX_DEBUG(kLog, "onRequestRetry: (re-)subscription failed, retrying, aor= " << aor);
    sub->state = 3;
    sub->handle = resip::ClientSubscriptionHandle();
    result = NextRetryDelay(*sub);
    break;
  }
  OnRealRetry(sub);
  if (result > 0 && result < retrySeconds) {
    result = retrySeconds;
  }
  return result;
}

void SipClientSubHelper::onTerminated(resip::ClientSubscriptionHandle h,
                                      const resip::SipMessage* msg) {
  VKX_DEBUG(kLog, "onTerminated: for " << HandleId(h) << ", " << AorOf(h));
  bool unrecognized = false;
  std::shared_ptr<ClientSub> sub = FindSub(h, "onTerminated", unrecognized);
  if (!sub) {
    VKX_DEBUG(kLog,
              (unrecognized ? "onTerminated: unrecognized dialog" : "onTerminated: lost the sub"));
    return;
  }
  std::lock_guard timers(timerMutex_);
  std::lock_guard state(stateMutex_);
  VKX_DEBUG(kLog, "onTerminated: sub= " << sub->Describe());
  sub->handle = resip::ClientSubscriptionHandle();
  if (sub->state == 5) {
    VKX_DEBUG(kLog, "onTerminated: confirming termination");
    OnRealTerminated(sub, true);
    return;
  }
  if (sub->state == 4) {
    VKX_DEBUG(kLog, "onTerminated: will retry on local timer");
    return;
  }
  if (!msg) {
    VKX_DEBUG(kLog, "onTerminated: local timeout");
    ArmLocalRetry(sub);
    OnRealRetry(sub);
    return;
  }
  const int code = msg->isResponse() ? msg->statusCode() : 0;
  if (code >= 400 && code != 403 && code != 404 && code != 489) {
    VKX_DEBUG(kLog, "onTerminated: reason unclear (retrying)");
    ArmLocalRetry(sub);
    OnRealRetry(sub);
    return;
  }
  bool endedNormally = true;
  if (code == 403) {
    VKX_DEBUG(kLog, "onTerminated: contact rejected us with 403");
    endedNormally = false;
  }
  for (const std::string& value : msg->header("Subscription-State")) {
    resip::ParameterList params;
    const std::size_t semi = value.find(';');
    try {
      if (semi != std::string::npos) {
        params.parse(value.substr(semi), "Subscription-State");
      }
    } catch (const resip::BaseException&) {
      continue; // a malformed header says nothing about the reason
    }
    if (params.get("reason") == "rejected") {
      endedNormally = false;
    }
  }
  VKX_DEBUG(kLog, "onTerminated: normal rej= " << (endedNormally ? 1 : 0));
  sub->state = 0;
  OnRealTerminated(sub, endedNormally);
}

void SipClientSubHelper::onLocalRetry(const std::shared_ptr<ClientSub>& sub) {
  std::lock_guard state(stateMutex_);
  if (sub->state != 4) {
    return;
  }
  VKX_DEBUG(kLog, "onLocalRetry: retrying " << sub->Describe()
                                            << ", target aor= " << sub->GetTarget().uri().getAor());
  StartSubscription(sub);
}
