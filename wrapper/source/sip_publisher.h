// Presence publication of the accounts: one PUBLISH of a PIDF document per account, updated
// only when status or note change, refreshed by the stack with its entity tag, retried on a
// back-off of 2, 4, 8, 16, then 30 seconds, and removed by expiring it. Calls that reach the
// stack are carried out on the SIP thread, whatever thread asks for them.
#pragma once

#include "app_dialog_set.h"
#include "appl_event_queue.h"
#include "dum_handlers.h"
#include "timer_queue.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace resip {
class DialogUsageManager;
class UserProfile;
class Pidf;
} // namespace resip

class SipPublisher : public resip::ClientPublicationHandler {
public:
  // States: 0 new, 1 publishing, 2 published, 3 updating, 4 stack retrying, 5 local retry,
  // 6 removal retrying, 7 marked for removal, 8 removing.
  struct Publication {
    Publication(int userId, std::shared_ptr<resip::UserProfile> profile, int status,
                std::string note, int expires)
        : userId(userId), profile(std::move(profile)), status(status), note(std::move(note)),
          expires(expires) {}
    virtual ~Publication() = default;
    const int userId;
    const std::shared_ptr<resip::UserProfile> profile;
    int state = 0;
    int status;
    std::string note;
    int expires;
    bool updatePending = false;
    resip::ClientPublicationHandle handle;
    int retryDelay = 2;
    int removalRetries = 2;
  };

  class DialogSet : public resip::AppDialogSet {
  public:
    DialogSet(resip::DialogUsageManager& dum, std::shared_ptr<Publication> publication)
        : resip::AppDialogSet(dum), publication_(std::move(publication)) {}
    std::shared_ptr<resip::UserProfile>
    selectUASUserProfile(const resip::SipMessage& request) override;
    std::shared_ptr<Publication> GetPublication() const { return publication_; }

  private:
    std::shared_ptr<Publication> publication_;
  };

  class RetryTimer : public vkx::Timer {
  public:
    RetryTimer(double dueMs, SipPublisher& owner, std::shared_ptr<Publication> publication)
        : vkx::Timer(nullptr, dueMs), owner_(owner), publication_(std::move(publication)) {}
    void Fire(double nowMs) override;

  private:
    SipPublisher& owner_;
    std::shared_ptr<Publication> publication_;
  };

  explicit SipPublisher(ApplEventQueue& queue) : queue_(queue) {}
  void SetDum(resip::DialogUsageManager* dum);
  void ProcessTimers(double nowMs);
  // Core time (ms) the earliest retry is due; infinity when none waits.
  double NextTimerDueMs();
  // 0 a new publication was sent; 1 the existing one was updated, scheduled or unchanged; -2
  // the existing one is in a state that takes no update.
  int Add(int userId, int status, const std::string& note, int expires,
          const std::shared_ptr<resip::UserProfile>& profile);
  // The removal's result (0, or -2 for a state that cannot be removed); -2 when the account
  // has no publication.
  int Remove(int userId);
  void RemoveAll();
  // The document of a publication: entity = address of record, one tuple whose id is its user
  // part, basic status open for status 1 and closed otherwise, the note.
  static std::unique_ptr<resip::Pidf> BuildPidf(const Publication& publication);

  void onSuccess(resip::ClientPublicationHandle h, const resip::SipMessage& status) override;
  void onRemove(resip::ClientPublicationHandle h, const resip::SipMessage& status) override;
  void onFailure(resip::ClientPublicationHandle h, const resip::SipMessage& status) override;
  int onRequestRetry(resip::ClientPublicationHandle h, int retrySeconds,
                     const resip::SipMessage& status) override;

private:
  int Publish(const std::shared_ptr<Publication>& publication);
  int RemovePublication(const std::shared_ptr<Publication>& publication);
  void SendUpdate(const std::shared_ptr<Publication>& publication);
  void EndPublication(const std::shared_ptr<Publication>& publication);
  static int NextDelay(Publication& publication);
  std::shared_ptr<Publication> FindPublication(const resip::ClientPublicationHandle& h) const;
  void onLocalRetry(const std::shared_ptr<Publication>& publication);

  ApplEventQueue& queue_;
  mutable std::mutex dumMutex_;
  resip::DialogUsageManager* dum_ = nullptr;
  std::recursive_mutex tableMutex_;
  std::map<int, std::shared_ptr<Publication>> publications_;
  std::recursive_mutex timerMutex_;
  vkx::TimerQueue timers_;
};
