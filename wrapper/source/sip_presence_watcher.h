// Watcher-information ("presence.winfo") subscriptions of the accounts.
#pragma once

#include "sip_client_sub_helper.h"

#include <memory>

namespace resip {
class UserProfile;
}

class SipPresenceWatcher : public SipClientSubHelper {
public:
  explicit SipPresenceWatcher(ApplEventQueue& queue)
      : SipClientSubHelper(queue, "presence.winfo") {}
  int AddPresence(int userId, const std::shared_ptr<resip::UserProfile>& profile);
  void RemovePresence(int userId);
  void RemoveAll();
};
