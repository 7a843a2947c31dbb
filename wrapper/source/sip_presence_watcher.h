// Watcher-information ("presence.winfo") subscriptions of the accounts that publish their
// presence: the watchers of each account's presence, and a subscription-request event for every
// watcher that waits for authorisation.
#pragma once

#include "sip_client_sub_helper.h"

#include <map>
#include <memory>

namespace resip {
class UserProfile;
class WatcherinfoContents;
} // namespace resip

class SipPresenceWatcher : public SipClientSubHelper {
public:
  class Presence : public ClientSub {
  public:
    struct Watcher {
      resip::Uri uri;
      int status = 0; // 0 pending, 1 active, 2 waiting, 3 terminated
      int event = 0;  // 0 subscribe ... 7 noresource
    };
    Presence(int userId, std::shared_ptr<resip::UserProfile> profile)
        : ClientSub(userId, std::move(profile)) {}
    resip::NameAddr GetTarget() const override;
    int GetExpires() const override { return expires; }
    const int expires = 600;
    // SIP thread only.
    std::map<std::string, std::shared_ptr<Watcher>> watchers;
    int lastVersion = -1;
  };

  explicit SipPresenceWatcher(ApplEventQueue& queue);
  const char* GetEventPackage() const override { return "presence.winfo"; }

  // 0, or -2 when the account has an entry already.
  int AddPresence(int userId, const std::shared_ptr<resip::UserProfile>& profile);
  // 0, or -2 when the account has no entry.
  int RemovePresence(int userId);
  void RemoveAll();
  // Applies one watcher-info document to the account's record (SIP thread); public for the
  // document tests.
  void ApplyDocument(Presence& presence, const resip::WatcherinfoContents& document);

protected:
  void OnRealUpdate(const std::shared_ptr<ClientSub>& sub, const resip::SipMessage& notify,
                    bool outOfOrder) override;
  void OnRealRetry(const std::shared_ptr<ClientSub>& sub) override;
  void OnRealTerminated(const std::shared_ptr<ClientSub>& sub, bool endedNormally) override;

private:
  void RaiseRequest(const Presence& presence, const Presence::Watcher& watcher);

  AccountSubs<Presence> presences_;
};
