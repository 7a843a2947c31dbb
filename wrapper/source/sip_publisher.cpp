#include "sip_publisher.h"

#include "core_clock.h"
#include "core_events.h"
#include "dialog_usage_manager.h"
#include "log.h"
#include "pidf.h"
#include "profile.h"

namespace {
constexpr const char* kLog = "sip_publisher";

std::string AorOf(const SipPublisher::Publication& p) {
  return p.profile ? p.profile->getDefaultFrom().uri().getAor() : std::string();
}
} // namespace

std::shared_ptr<resip::UserProfile>
SipPublisher::DialogSet::selectUASUserProfile(const resip::SipMessage&) {
  return publication_ ? publication_->profile : nullptr;
}

void SipPublisher::RetryTimer::Fire(double) {
  owner_.onLocalRetry(publication_);
}

void SipPublisher::SetDum(resip::DialogUsageManager* dum) {
  std::lock_guard lock(dumMutex_);
  dum_ = dum;
}

void SipPublisher::ProcessTimers(double nowMs) {
  std::lock_guard lock(timerMutex_);
  timers_.Process(nowMs);
}

double SipPublisher::NextTimerDueMs() {
  std::lock_guard lock(timerMutex_);
  return timers_.NextDue();
}

int SipPublisher::NextDelay(Publication& publication) {
  const int delay = publication.retryDelay;
  publication.retryDelay = delay * 2 > 30 ? 30 : delay * 2;
  return delay;
}

std::unique_ptr<resip::Pidf> SipPublisher::BuildPidf(const Publication& publication) {
  auto pidf = std::make_unique<resip::Pidf>();
  const resip::Uri aor =
      publication.profile ? publication.profile->getDefaultFrom().uri() : resip::Uri();
  pidf->setEntity(aor);
  pidf->setSimpleId(aor.user());
  pidf->setSimpleStatus(publication.status == 1, publication.note);
  return pidf;
}

int SipPublisher::Add(int userId, int status, const std::string& note, int expires,
                      const std::shared_ptr<resip::UserProfile>& profile) {
  VKX_DEBUG(kLog, "Add: userId= " << userId << " aor = "
                                  << (profile ? profile->getDefaultFrom().uri().getAor() : ""));
  std::lock_guard lock(tableMutex_);
  auto it = publications_.find(userId);
  if (it == publications_.end()) {
    VKX_DEBUG(kLog, "Add: creating new publication");
    auto publication = std::make_shared<Publication>(userId, profile, status, note, expires);
    publications_[userId] = publication;
    return Publish(publication);
  }
  VKX_DEBUG(kLog, "Add: updating user status");
  Publication& p = *it->second;
  if (p.status == status && p.note == note) {
    VKX_DEBUG(kLog, "Add: status has not changed; relying on internal refresh -- publish not sent");
    return 1;
  }
  p.status = status;
  p.note = note;
  p.expires = expires;
  switch (p.state) {
  case 2:
    VKX_DEBUG(kLog, "Add: updating now");
    if (!p.handle.isValid()) {
      VKX_DEBUG(kLog, "Add: publication in inconsistent state (published without a handle)");
      return -2;
    }
    p.state = 3;
    SendUpdate(it->second);
    return 1;
  case 5:
    VKX_DEBUG(kLog, "Add: updating status for the next local retry");
    return 1;
  case 0:
  case 1:
  case 3:
  case 4:
    VKX_DEBUG(kLog, "Add: scheduling update");
    p.updatePending = true;
    return 1;
  default:
    VKX_DEBUG(kLog, "Add: publication is in invalid state " << p.state);
    return -2;
  }
}

int SipPublisher::Publish(const std::shared_ptr<Publication>& publication) {
  resip::DialogUsageManager* dum = nullptr;
  {
    std::lock_guard lock(dumMutex_);
    dum = dum_;
  }
  publication->state = 1;
  if (!dum) {
    VKX_DEBUG(kLog, "Publish: missing initialization");
    return 0;
  }
  auto* set = new DialogSet(*dum, publication);
  const resip::NameAddr aor =
      publication->profile ? publication->profile->getDefaultFrom() : resip::NameAddr();
  const std::unique_ptr<resip::Pidf> pidf = BuildPidf(*publication);
  // Made and sent through the manager's queue: the stack itself runs on the SIP thread.
  resip::SipMessage request =
      dum->makePublication(aor, publication->profile, *pidf, "presence", publication->expires, set);
  const std::string transport = aor.uri().param("transport");
  if (!transport.empty()) {
    request.requestUri().setParam("transport", transport);
    if (!request.contacts().empty()) {
      request.contacts().front().uri().setParam("transport", transport);
    }
  }
  dum->send(std::move(request));
  return 0;
}

void SipPublisher::SendUpdate(const std::shared_ptr<Publication>& publication) {
  if (auto usage = publication->handle.lock()) {
    usage->update(BuildPidf(*publication)); // carried out on the SIP thread
  }
}

void SipPublisher::EndPublication(const std::shared_ptr<Publication>& publication) {
  if (auto usage = publication->handle.lock()) {
    usage->end(); // carried out on the SIP thread
  }
}

int SipPublisher::Remove(int userId) {
  VKX_DEBUG(kLog, "Remove: user= " << userId);
  std::lock_guard lock(tableMutex_);
  auto it = publications_.find(userId);
  if (it == publications_.end()) {
    VKX_DEBUG(kLog, "Remove: not found");
    return -2;
  }
  std::shared_ptr<Publication> publication = it->second;
  const int result = RemovePublication(publication);
  publications_.erase(userId);
  return result;
}

int SipPublisher::RemovePublication(const std::shared_ptr<Publication>& publication) {
  VKX_DEBUG(kLog, "Remove: aor= " << AorOf(*publication));
  switch (publication->state) {
  case 2:
    VKX_DEBUG(kLog, "Remove: expiring publication");
    publication->state = 8;
    EndPublication(publication);
    return 0;
  case 5:
    VKX_DEBUG(kLog, "Remove: marking local retry for removal");
    publication->state = 7;
    return 0;
  case 1:
  case 3:
  case 4:
    VKX_DEBUG(kLog, "Remove: marking publication-in-process for removal");
    publication->state = 7;
    return 0;
  default:
    VKX_DEBUG(kLog, "Remove: invalid state " << publication->state);
    return -2;
  }
}

void SipPublisher::RemoveAll() {
  std::lock_guard lock(tableMutex_);
  VKX_DEBUG(kLog, "RemoveAll: size= " << publications_.size());
  for (auto& [userId, publication] : publications_) {
    RemovePublication(publication);
  }
  publications_.clear();
}

std::shared_ptr<SipPublisher::Publication>
SipPublisher::FindPublication(const resip::ClientPublicationHandle& h) const {
  auto usage = h.lock();
  auto* set = usage ? dynamic_cast<DialogSet*>(usage->getAppDialogSet()) : nullptr;
  return set ? set->GetPublication() : nullptr;
}

void SipPublisher::onSuccess(resip::ClientPublicationHandle h, const resip::SipMessage&) {
  std::shared_ptr<Publication> publication = FindPublication(h);
  if (!publication) {
    VKX_DEBUG(kLog, "onSuccess: invalid dialog set; terminating");
    if (auto usage = h.lock()) {
      usage->end();
    }
    return;
  }
  VKX_DEBUG(kLog, "onSuccess: publication success for " << AorOf(*publication));
  std::lock_guard lock(tableMutex_);
  Publication& p = *publication;
  VKX_DEBUG(kLog, "onSuccess: Publication user= " << p.userId);
  switch (p.state) {
  case 1:
    VKX_DEBUG(kLog, "onSuccess: successful initial publish");
    p.handle = h;
    queue_.PostEvent(new vkx::CPublicationSucceeded(p.userId));
    break;
  case 2:
    VKX_DEBUG(kLog, "onSuccess: successful automatic refresh");
    break;
  case 3:
    VKX_DEBUG(kLog, "onSuccess: successful update");
    queue_.PostEvent(new vkx::CPublicationSucceeded(p.userId));
    break;
  case 4:
    VKX_DEBUG(kLog, "onSuccess: successful publication after timeout");
    p.handle = h;
    queue_.PostEvent(new vkx::CPublicationSucceeded(p.userId));
    break;
  case 7:
    VKX_DEBUG(kLog, "onSuccess: publication marked for removal");
    p.handle = h;
    p.state = 8;
    EndPublication(publication);
    return;
  default:
    VKX_DEBUG(kLog, "onSuccess: invalid state " << p.state);
    return;
  }
  p.retryDelay = 2;
  if (p.updatePending) {
    VKX_DEBUG(kLog, "onSuccess: executing scheduled update");
    p.updatePending = false;
    p.state = 3;
    SendUpdate(publication);
  } else {
    p.state = 2;
  }
}

void SipPublisher::onRemove(resip::ClientPublicationHandle h, const resip::SipMessage&) {
  std::shared_ptr<Publication> publication = FindPublication(h);
  if (!publication) {
    VKX_DEBUG(kLog, "onSuccess: invalid dialog set; terminating");
    if (auto usage = h.lock()) {
      usage->end();
    }
    return;
  }
  VKX_DEBUG(kLog, "onRemove: publication removed for " << AorOf(*publication));
  std::lock_guard lock(tableMutex_);
  VKX_DEBUG(kLog, "onRemoved: Publication user= " << publication->userId);
  const int state = publication->state;
  if (state == 6 || state == 7 || state == 8) {
    // Only this publication leaves the table: a newer one of the same account stays.
    auto it = publications_.find(publication->userId);
    if (it != publications_.end() && it->second == publication) {
      publications_.erase(it);
    }
  } else {
    VKX_DEBUG(kLog, "onRemoved: invalid state " << state);
  }
}

void SipPublisher::onFailure(resip::ClientPublicationHandle h, const resip::SipMessage& status) {
  std::shared_ptr<Publication> publication = FindPublication(h);
  if (!publication) {
    VKX_DEBUG(kLog, "onFailure: invalid dialog set; ignoring");
    return;
  }
  const int code = status.statusCode();
  VKX_DEBUG(kLog,
            "onFailure: publication failed for " << AorOf(*publication) << " status= " << code);
  std::lock_guard timers(timerMutex_);
  std::lock_guard lock(tableMutex_);
  Publication& p = *publication;
  p.handle = resip::ClientPublicationHandle();
  VKX_DEBUG(kLog, "onFailure: user= " << p.userId);
  switch (p.state) {
  case 5:
    VKX_DEBUG(kLog, "onFailure: already in RetryingLocal; ignoring");
    return;
  case 6:
  case 7:
  case 8:
    VKX_DEBUG(kLog, "onFailure: was removing; ignoring");
    return;
  case 1:
  case 2:
  case 3:
  case 4:
    break;
  default:
    VKX_DEBUG(kLog, "onFailure: invalid state " << p.state);
    return;
  }
  if (code == 401 || code == 403 || code == 405 || code == 407 || code == 489 || code == 501) {
    VKX_DEBUG(kLog, "onFailure: giving up");
    p.state = 7;
    queue_.PostEvent(new vkx::CPublicationFailed(p.userId));
    auto it = publications_.find(p.userId);
    if (it != publications_.end() && it->second == publication) {
      publications_.erase(it);
    }
    return;
  }
  const int delay = NextDelay(p);
  VKX_DEBUG(kLog, "onFailure: will retry publication in " << delay << " seconds");
  p.state = 5;
  timers_.Add(new RetryTimer(vkx::GetCoreTime() * 1000.0 + delay * 1000.0, *this, publication));
  queue_.PostEvent(new vkx::CPublicationRetrying(p.userId));
}

int SipPublisher::onRequestRetry(resip::ClientPublicationHandle h, int retrySeconds,
                                 const resip::SipMessage&) {
  std::shared_ptr<Publication> publication = FindPublication(h);
  if (!publication) {
    VKX_DEBUG(kLog, "onRequestRetry: invalid dialog set; giving up on this publication");
    return -1;
  }
  VKX_DEBUG(kLog, "onRequestRetry: timeout publishing status for "
                      << AorOf(*publication) << " retrySeconds= " << retrySeconds);
  std::lock_guard lock(tableMutex_);
  Publication& p = *publication;
  VKX_DEBUG(kLog, "onRequestRetry: user= " << p.userId);
  switch (p.state) {
  case 1:
  case 2:
  case 3:
  case 4:
    VKX_DEBUG(kLog, "onRequestRetry: timeout trying to publish status");
    p.state = 4;
    break;
  case 6:
  case 8:
    if (--p.removalRetries > 0) {
      VKX_DEBUG(kLog, "onRequestRetry: timeout trying to remove publication (retrying)");
      p.state = 6;
      break;
    }
    VKX_DEBUG(kLog, "onRequestRetry: too many expire retries; giving up");
    return -1;
  case 7:
    VKX_DEBUG(kLog, "onRequestRetry: retries cancelled by Remove");
    return -1;
  default:
    VKX_DEBUG(kLog, "onRequestRetry: invalid state " << p.state);
    return -1;
  }
  int result = NextDelay(p);
  if (retrySeconds > result) {
    result = retrySeconds;
  }
  VKX_DEBUG(kLog, "onRequestRetry: will retry in " << result << " seconds");
  queue_.PostEvent(new vkx::CPublicationRetrying(p.userId));
  return result;
}

void SipPublisher::onLocalRetry(const std::shared_ptr<Publication>& publication) {
  std::lock_guard lock(tableMutex_);
  VKX_DEBUG(kLog,
            "onLocalRetry for user= " << publication->userId << " aor= " << AorOf(*publication));
  auto it = publications_.find(publication->userId);
  if (it == publications_.end() || it->second != publication) {
    VKX_DEBUG(kLog, "onLocalRetry: dropping unlisted publication");
    return;
  }
  switch (publication->state) {
  case 5:
    publication->updatePending = false;
    Publish(publication);
    break;
  case 7:
    VKX_DEBUG(kLog, "onLocalRetry: publication removed");
    break;
  default:
    VKX_DEBUG(kLog, "onLocalRetry: invalid state " << publication->state);
    break;
  }
}
