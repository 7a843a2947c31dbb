// Dialog-state ("dialog") subscriptions to contacts.
#pragma once

#include "sip_client_sub_helper.h"
#include "uri.h"

#include <memory>

namespace resip {
class UserProfile;
}

class SipDialogHandler : public SipClientSubHelper {
public:
  explicit SipDialogHandler(ApplEventQueue& queue) : SipClientSubHelper(queue, "dialog") {}
  int Add(int userId, int contactId, const resip::NameAddr& contact, int expiry,
          const std::shared_ptr<resip::UserProfile>& profile);
  int RemoveByContact(int contactId);
  void RemoveAll();
};
