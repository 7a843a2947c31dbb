// The shared part of the core's outgoing subscriptions (message waiting, watcher information,
// dialog state of peers): one record per subscription with a six-state life cycle, the stack's
// client-subscription callbacks, and local retries on a back-off of 10, 20, 40, then 60
// seconds. Starting and stopping a subscription are carried out on the SIP thread, whatever
// thread asks for them.
#pragma once

#include "app_dialog_set.h"
#include "appl_event_queue.h"
#include "dum_handlers.h"
#include "log.h"
#include "timer_queue.h"
#include "uri.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace resip {
class DialogUsageManager;
class UserProfile;
} // namespace resip

class SipClientSubHelper : public resip::ClientSubscriptionHandler {
public:
  // One subscription. States: 0 subscribing, 1 awaiting notify, 2 subscribed, 3 stack
  // retrying, 4 local retry, 5 terminating.
  class ClientSub {
  public:
    ClientSub(int userId, std::shared_ptr<resip::UserProfile> profile)
        : userId(userId), profile(std::move(profile)) {}
    virtual ~ClientSub() = default;
    virtual resip::NameAddr GetTarget() const = 0;
    virtual int GetExpires() const = 0;
    // "user=<id> target=<uri> state=<n>" for the log.
    std::string Describe() const;

    int state = 0;
    const int userId;
    const std::shared_ptr<resip::UserProfile> profile;
    resip::ClientSubscriptionHandle handle;
    int retryDelay = 10;
  };

  // The dialog set of one SUBSCRIBE: requests arriving in it use the record's account.
  class DialogSet : public resip::AppDialogSet {
  public:
    DialogSet(resip::DialogUsageManager& dum, std::shared_ptr<ClientSub> sub)
        : resip::AppDialogSet(dum), sub_(std::move(sub)) {}
    std::shared_ptr<resip::UserProfile>
    selectUASUserProfile(const resip::SipMessage& request) override;
    std::shared_ptr<ClientSub> GetSub() const { return sub_; }

  private:
    std::shared_ptr<ClientSub> sub_;
  };

  class RetryTimer : public vkx::Timer {
  public:
    RetryTimer(double dueMs, SipClientSubHelper& owner, std::shared_ptr<ClientSub> sub)
        : vkx::Timer(nullptr, dueMs), owner_(owner), sub_(std::move(sub)) {}
    void Fire(double nowMs) override;

  private:
    SipClientSubHelper& owner_;
    std::shared_ptr<ClientSub> sub_;
  };

  explicit SipClientSubHelper(ApplEventQueue& queue) : queue_(queue) {}
  ~SipClientSubHelper() override = default;

  void SetDum(resip::DialogUsageManager* dum);
  // Fires the retry timers due at nowMs (core clock, ms). SIP thread.
  void ProcessTimers(double nowMs);
  // Core time (ms) the earliest retry is due; infinity when none waits.
  double NextTimerDueMs();
  virtual const char* GetEventPackage() const = 0;
  const std::string GetPackage() const { return GetEventPackage(); }

  // The stack's callbacks (SIP thread).
  void onUpdatePending(resip::ClientSubscriptionHandle h, const resip::SipMessage& notify,
                       bool outOfOrder) override;
  void onUpdateActive(resip::ClientSubscriptionHandle h, const resip::SipMessage& notify,
                      bool outOfOrder) override;
  void onUpdateExtension(resip::ClientSubscriptionHandle h, const resip::SipMessage& notify,
                         bool outOfOrder) override;
  int onRequestRetry(resip::ClientSubscriptionHandle h, int retrySeconds,
                     const resip::SipMessage& notify) override;
  void onTerminated(resip::ClientSubscriptionHandle h, const resip::SipMessage* msg) override;
  void onNewSubscription(resip::ClientSubscriptionHandle h,
                         const resip::SipMessage& notify) override;

protected:
  // Sends a new SUBSCRIBE for the record. Any thread; the work runs on the SIP thread.
  void StartSubscription(const std::shared_ptr<ClientSub>& sub);
  // Ends the record's subscription or its pending retry. Any thread; runs on the SIP thread.
  void StopSubscription(const std::shared_ptr<ClientSub>& sub);
  // The current retry delay; the next one doubles, at most 60 seconds.
  static int NextRetryDelay(ClientSub& sub);
  // Refreshes the record's subscription now when it is held, subscribes again when it waits
  // for a local retry; nothing while a retry or an end is in progress. Any thread; runs on
  // the SIP thread.
  void RefreshSubscription(const std::shared_ptr<ClientSub>& sub);
  // Ends a subscription of the stack through its handle. SIP thread.
  static void EndHandle(const resip::ClientSubscriptionHandle& handle);
  bool HasDum() const;

  // The records of a handler that holds at most one subscription per account, keyed by the
  // account id: a record starts its subscription as it enters and is stopped as it leaves; a
  // retry goes on, and a subscription that ended takes its record along, only while the record
  // is still the account's own (not removed, nor replaced by a newer one after Remove and Add).
  template <class Record> class AccountSubs {
  public:
    // `log`: the handler's log subsystem.
    AccountSubs(SipClientSubHelper& owner, const char* log) : owner_(owner), log_(log) {}

    // Held across a look-up and what follows from it; the operations below take it too.
    std::recursive_mutex& Mutex() { return mutex_; }
    bool Has(int userId) {
      std::lock_guard lock(mutex_);
      return records_.count(userId) != 0;
    }
    // Enters the record (its account has none) and starts its subscription.
    void Start(const std::shared_ptr<Record>& record) {
      std::lock_guard lock(mutex_);
      records_[record->userId] = record;
      owner_.StartSubscription(record);
    }
    // Takes the account's record out of the table; null when it has none.
    std::shared_ptr<Record> Take(int userId) {
      std::lock_guard lock(mutex_);
      auto it = records_.find(userId);
      if (it == records_.end()) {
        return nullptr;
      }
      std::shared_ptr<Record> record = it->second;
      records_.erase(it);
      return record;
    }
    // Stops every subscription and empties the table.
    void StopAll() {
      std::lock_guard lock(mutex_);
      VKX_DEBUG(log_, "RemoveAll: size= " << records_.size());
      for (auto& [userId, record] : records_) {
        owner_.StopSubscription(record);
      }
      records_.clear();
    }
    // A retry was arranged for `sub` (`what` names it in the log): a record that is no longer
    // the account's own is given up.
    void Retry(const std::shared_ptr<ClientSub>& sub, const char* what) {
      VKX_DEBUG(log_, "OnRealRetry: " << what << " for user " << sub->userId);
      std::lock_guard lock(mutex_);
      if (!IsCurrent(sub)) {
        VKX_DEBUG(log_, "OnRealRetry: unhandled subscription, giving up");
        owner_.StopSubscription(sub);
      }
    }
    // The subscription of `sub` is over: its record leaves the table, a newer record of the
    // same account stays.
    void Terminated(const std::shared_ptr<ClientSub>& sub) {
      VKX_DEBUG(log_, "OnRealTerminated: subscription terminated for user " << sub->userId);
      std::lock_guard lock(mutex_);
      if (!IsCurrent(sub)) {
        VKX_DEBUG(log_,
                  "OnRealTerminated: already given up on " << sub->GetTarget().uri().getAor());
        return;
      }
      records_.erase(sub->userId);
    }

  private:
    bool IsCurrent(const std::shared_ptr<ClientSub>& sub) const {
      auto it = records_.find(sub->userId);
      return it != records_.end() && it->second == sub;
    }

    SipClientSubHelper& owner_;
    const char* const log_;
    std::recursive_mutex mutex_;
    std::map<int, std::shared_ptr<Record>> records_;
  };

  // Every NOTIFY accepted while subscribed (state mutex held).
  virtual void OnRealUpdate(const std::shared_ptr<ClientSub>& sub, const resip::SipMessage& notify,
                            bool outOfOrder) = 0;
  // A NOTIFY with the state pending arrived while subscribing (state mutex held).
  virtual void OnRealPending(const std::shared_ptr<ClientSub>&) {}
  // StopSubscription found the record in `oldState` (state mutex held).
  virtual void OnRealStopped(const std::shared_ptr<ClientSub>&, int /*oldState*/) {}
  // A retry was arranged (timer and state mutexes held).
  virtual void OnRealRetry(const std::shared_ptr<ClientSub>& sub) = 0;
  // The subscription is over (timer and state mutexes held).
  virtual void OnRealTerminated(const std::shared_ptr<ClientSub>& sub, bool endedNormally) = 0;

  ApplEventQueue& queue_;
  std::vector<std::string> acceptTypes_;

private:
  enum class Callback { Pending, Active, Extension };
  void onUpdate(Callback which, resip::ClientSubscriptionHandle h, const resip::SipMessage& notify,
                bool outOfOrder);
  std::shared_ptr<ClientSub> FindSub(const resip::ClientSubscriptionHandle& h, const char* where,
                                     bool& unrecognized) const;
  void ArmLocalRetry(const std::shared_ptr<ClientSub>& sub);
  void DoStart(const std::shared_ptr<ClientSub>& sub);
  void DoStop(const std::shared_ptr<ClientSub>& sub);
  void DoRefresh(const std::shared_ptr<ClientSub>& sub);
  void onLocalRetry(const std::shared_ptr<ClientSub>& sub);

  mutable std::mutex dumMutex_;
  resip::DialogUsageManager* dum_ = nullptr;
  std::recursive_mutex stateMutex_;
  std::recursive_mutex timerMutex_;
  vkx::TimerQueue timers_;
};
