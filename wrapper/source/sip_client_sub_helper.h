// The shared part of the core's client-subscription handlers (message waiting, watcher
// information, dialog state): the event package, the dialog usage manager, a timer queue and
// a mutex. The subscription work itself arrives with the presence and messaging services;
// until then every operation reports that it is not available.
#pragma once

#include "appl_event_queue.h"
#include "dum_handlers.h"
#include "timer_queue.h"

#include <mutex>
#include <string>

namespace resip {
class DialogUsageManager;
}

class SipClientSubHelper : public resip::ClientSubscriptionHandler {
public:
  SipClientSubHelper(ApplEventQueue& queue, std::string package)
      : queue_(queue), package_(std::move(package)) {}

  const std::string& GetPackage() const { return package_; }
  void SetDum(resip::DialogUsageManager* dum) {
    std::lock_guard lock(mutex_);
    dum_ = dum;
  }
  // Fires the handler's timers due at nowMs. SIP thread.
  void ProcessTimers(double nowMs);

  void onUpdatePending(resip::ClientSubscriptionHandle, const resip::SipMessage&, bool) override {}
  void onUpdateActive(resip::ClientSubscriptionHandle, const resip::SipMessage&, bool) override {}
  void onUpdateExtension(resip::ClientSubscriptionHandle, const resip::SipMessage&, bool) override {
  }
  void onTerminated(resip::ClientSubscriptionHandle, const resip::SipMessage*) override {}
  void onNewSubscription(resip::ClientSubscriptionHandle, const resip::SipMessage&) override {}
  int onRequestRetry(resip::ClientSubscriptionHandle, int, const resip::SipMessage&) override {
    return -1;
  }

protected:
  // Logs "<operation>: not available" and answers -2.
  int NotAvailable(const char* operation) const;

  ApplEventQueue& queue_;
  std::string package_;
  mutable std::recursive_mutex mutex_;
  resip::DialogUsageManager* dum_ = nullptr;
  vkx::TimerQueue timers_;
};
