// Contacts with their presence subscriptions, and instant messages (both pager roles).
#pragma once

#include "appl_event_queue.h"
#include "dum_handlers.h"
#include "uri.h"

#include <memory>
#include <mutex>

namespace resip {
class DialogUsageManager;
class UserProfile;
} // namespace resip

class SipContactHandler : public resip::ClientSubscriptionHandler,
                          public resip::ServerPagerMessageHandler,
                          public resip::ClientPagerMessageHandler {
public:
  explicit SipContactHandler(ApplEventQueue& queue) : queue_(queue) {}
  void SetDum(resip::DialogUsageManager* dum) {
    std::lock_guard lock(mutex_);
    dum_ = dum;
  }
  void ProcessTimers(double nowMs);
  void RemoveAll();
  int AddContact(int userId, int* contactId, int expiry,
                 const std::shared_ptr<resip::UserProfile>& profile,
                 const resip::NameAddr& contact);
  int RemoveContact(int contactId);
  int RefreshContact(int contactId);
  // Sends `length` bytes of text to the contact; the new message's id goes to outMessageId.
  int SendMessage(int contactId, const char* text, int length, int* outMessageId);
  // state 0 idle, anything else active.
  int SetMessageComposingState(int contactId, int state);

  void onUpdatePending(resip::ClientSubscriptionHandle, const resip::SipMessage&, bool) override {}
  void onUpdateActive(resip::ClientSubscriptionHandle, const resip::SipMessage&, bool) override {}
  void onUpdateExtension(resip::ClientSubscriptionHandle, const resip::SipMessage&, bool) override {
  }
  void onTerminated(resip::ClientSubscriptionHandle, const resip::SipMessage*) override {}
  void onNewSubscription(resip::ClientSubscriptionHandle, const resip::SipMessage&) override {}
  int onRequestRetry(resip::ClientSubscriptionHandle, int, const resip::SipMessage&) override {
    return -1;
  }
  void onMessageArrived(resip::ServerPagerMessageHandle, const resip::SipMessage&) override {}
  void onSuccess(resip::ClientPagerMessageHandle, const resip::SipMessage&) override {}
  void onFailure(resip::ClientPagerMessageHandle, const resip::SipMessage&,
                 std::unique_ptr<resip::Contents>) override {}

private:
  int NotAvailable(const char* operation) const;

  ApplEventQueue& queue_;
  mutable std::recursive_mutex mutex_;
  resip::DialogUsageManager* dum_ = nullptr;
};
