// Message-waiting ("message-summary") subscriptions of the accounts.
#pragma once

#include "sip_client_sub_helper.h"

#include <memory>

namespace resip {
class UserProfile;
class SipMessage;
class Contents;
} // namespace resip

class SipMwiHandler : public SipClientSubHelper {
public:
  explicit SipMwiHandler(ApplEventQueue& queue) : SipClientSubHelper(queue, "message-summary") {}
  int Add(int userId, int value, const std::shared_ptr<resip::UserProfile>& profile);
  void Remove(int userId);
  void RemoveAll();
  // Reads an unsolicited message-summary body and posts the messages-waiting event.
  static int ParseMwiSendEvent(const resip::Contents* body, int userId, ApplEventQueue& queue);
};
