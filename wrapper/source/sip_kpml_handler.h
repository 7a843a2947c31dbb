// Key-press ("kpml") subscriptions from peers on calls.
#pragma once

#include "appl_event_queue.h"
#include "dum_handlers.h"

#include <mutex>
#include <string>

namespace resip {
class DialogUsageManager;
}

class SipKpmlHandler : public resip::ServerSubscriptionHandler {
public:
  explicit SipKpmlHandler(ApplEventQueue& queue) : queue_(queue) {}
  void SetDum(resip::DialogUsageManager* dum) {
    std::lock_guard lock(mutex_);
    dum_ = dum;
  }
  void ProcessTimers(double nowMs);
  void AddCall(int callId, const std::string& dialogId);
  void RemoveCall(int callId);
  void KeyPress(int callId, int key);

  void onNewSubscription(resip::ServerSubscriptionHandle, const resip::SipMessage&) override {}
  void onTerminated(resip::ServerSubscriptionHandle) override {}

private:
  ApplEventQueue& queue_;
  mutable std::recursive_mutex mutex_;
  resip::DialogUsageManager* dum_ = nullptr;
};
