// Presence publication (PUBLISH of a PIDF document) of the accounts.
#pragma once

#include "appl_event_queue.h"
#include "dum_handlers.h"

#include <memory>
#include <mutex>
#include <string>

namespace resip {
class DialogUsageManager;
class UserProfile;
} // namespace resip

class SipPublisher : public resip::ClientPublicationHandler {
public:
  explicit SipPublisher(ApplEventQueue& queue) : queue_(queue) {}
  void SetDum(resip::DialogUsageManager* dum) {
    std::lock_guard lock(mutex_);
    dum_ = dum;
  }
  void ProcessTimers(double nowMs);
  int Add(int userId, int status, const std::string& note, int expiry,
          const std::shared_ptr<resip::UserProfile>& profile);
  // The removal's result; -2 when the account has no publication.
  int Remove(int userId);
  void RemoveAll();

  void onSuccess(resip::ClientPublicationHandle, const resip::SipMessage&) override {}
  void onRemove(resip::ClientPublicationHandle, const resip::SipMessage&) override {}
  void onFailure(resip::ClientPublicationHandle, const resip::SipMessage&) override {}
  int onRequestRetry(resip::ClientPublicationHandle, int, const resip::SipMessage&) override {
    return -1;
  }

private:
  ApplEventQueue& queue_;
  mutable std::recursive_mutex mutex_;
  resip::DialogUsageManager* dum_ = nullptr;
};
