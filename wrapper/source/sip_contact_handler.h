// Contacts with their presence subscriptions, and instant messages with is-composing notices
// (both pager roles). Every contact is watched with the identity of one account: a "presence"
// subscription (PIDF) when asked for, retried on the subscriptions' back-off; changes of its
// status, retries and the end reach the main program as events. Messages to a contact go
// through one pager per contact, in order, and each text message's delivery is reported by its
// id. Received messages are matched to a contact of the receiving account by the sender's
// whole address.
#pragma once

#include "appl_event_queue.h"
#include "dum_handlers.h"
#include "sip_client_sub_helper.h"
#include "timer_queue.h"
#include "uri.h"

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace resip {
class DialogUsageManager;
class UserProfile;
} // namespace resip

class SipContactHandler : public SipClientSubHelper,
                          public resip::ServerPagerMessageHandler,
                          public resip::ClientPagerMessageHandler {
public:
  // One watched contact.
  class SipContact : public ClientSub {
  public:
    SipContact(int userId, std::shared_ptr<resip::UserProfile> profile, int contactId,
               resip::NameAddr address, int expiry)
        : ClientSub(userId, std::move(profile)), contactId(contactId), address(std::move(address)),
          expiry(expiry) {}
    resip::NameAddr GetTarget() const override { return address; }
    int GetExpires() const override { return expiry; }

    const int contactId;
    const resip::NameAddr address;
    const int expiry; // -1: no presence subscription
    // Messaging (contact mutex).
    int pagerState = 0; // 0 none yet, 1 open, 2 closed
    resip::ClientPagerMessageHandle pager;
    // Every page handed to the pager and not yet answered, in sending order. The pager sends
    // one at a time, so each final answer belongs to the oldest entry.
    struct Page {
      bool notice = false; // an is-composing notice: its answer reports nothing
      int messageId = -1;
      std::string text;
    };
    std::deque<Page> pending;
    bool remoteComposing = false;
    vkx::Timer* receiveTimer = nullptr; // armed idle timer (timer mutex)
    bool localComposing = false;
    bool removing = false;
    std::string note;
  };

  class IsComposingRecvTimer : public vkx::Timer {
  public:
    IsComposingRecvTimer(double dueMs, SipContactHandler& owner, int contactId)
        : vkx::Timer(nullptr, dueMs), owner_(owner), contactId_(contactId) {}
    void Fire(double nowMs) override;

  private:
    SipContactHandler& owner_;
    int contactId_;
  };

  // The account (user id) that a received request is for, or -1.
  using AccountOfRequest = std::function<int(const resip::SipMessage&)>;

  explicit SipContactHandler(ApplEventQueue& queue);
  const char* GetEventPackage() const override { return "presence"; }
  void SetDum(resip::DialogUsageManager* dum);
  void SetAccountOfRequest(AccountOfRequest finder);
  void ProcessTimers(double nowMs);
  // Core time (ms) the earliest retry or is-composing idle timer is due; infinity when none.
  double NextTimerDueMs();
  void RemoveAll();
  int AddContact(int userId, int* contactId, int expiry,
                 const std::shared_ptr<resip::UserProfile>& profile,
                 const resip::NameAddr& contact);
  // 0 when the contact was found (it goes once nothing of it is pending), -2 otherwise.
  int RemoveContact(int contactId);
  int RefreshContact(int contactId);
  // Sends `length` bytes of text to the contact; the new message's id goes to outMessageId.
  int SendMessage(int contactId, const char* text, int length, int* outMessageId);
  // state 0 idle, anything else active.
  int SetMessageComposingState(int contactId, int state);
  void onIsComposingRecvTimeout(int contactId);
  // Whether `sender` is the contact's address: same user, same host (case aside), same port
  // (5060 when absent).
  static bool SameAddress(const resip::Uri& contact, const resip::Uri& sender);

  void onMessageArrived(resip::ServerPagerMessageHandle, const resip::SipMessage&) override;
  void onSuccess(resip::ClientPagerMessageHandle, const resip::SipMessage&) override;
  void onFailure(resip::ClientPagerMessageHandle, const resip::SipMessage&,
                 std::unique_ptr<resip::Contents>) override;

protected:
  void OnRealUpdate(const std::shared_ptr<ClientSub>& sub, const resip::SipMessage& notify,
                    bool outOfOrder) override;
  void OnRealPending(const std::shared_ptr<ClientSub>& sub) override;
  void OnRealStopped(const std::shared_ptr<ClientSub>& sub, int oldState) override;
  void OnRealRetry(const std::shared_ptr<ClientSub>& sub) override;
  void OnRealTerminated(const std::shared_ptr<ClientSub>& sub, bool endedNormally) override;

private:
  int SendPage(SipContact& contact, std::shared_ptr<resip::Contents> body);
  void ClosePager(SipContact& contact);
  void NotifyForMessage(const resip::ClientPagerMessageHandle& h, bool failed,
                        const resip::SipMessage& response);
  void Erase(int contactId);

  std::mutex dumMutex_;
  resip::DialogUsageManager* dum_ = nullptr;
  AccountOfRequest accountOf_;
  mutable std::recursive_mutex contactMutex_;
  std::map<int, std::shared_ptr<SipContact>> contacts_; // contactMutex_
  std::map<const void*, int> pagers_;                   // pager object -> contact id
  std::mutex timerMutex_;                               // before contactMutex_
  vkx::TimerQueue timers_;                              // idle timers of is-composing
};
