// Message-waiting ("message-summary") subscriptions of the accounts at their own address of
// record, and the message-summary bodies that arrive with or without a subscription, turned
// into the messages-waiting event.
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
  class Mailbox : public ClientSub {
  public:
    Mailbox(int userId, int expires, std::shared_ptr<resip::UserProfile> profile)
        : ClientSub(userId, std::move(profile)), expires(expires) {}
    resip::NameAddr GetTarget() const override;
    int GetExpires() const override { return expires; }
    const int expires;
  };

  explicit SipMwiHandler(ApplEventQueue& queue);
  const char* GetEventPackage() const override { return "message-summary"; }

  // 0, or -2 without a dialog usage manager or when the account has a mailbox already.
  int Add(int userId, int expires, const std::shared_ptr<resip::UserProfile>& profile);
  // 0, or -2 when the account has no mailbox.
  int Remove(int userId);
  void RemoveAll();
  // Reads a message-summary body and posts the messages-waiting event; -2 when the body
  // cannot be read (nothing is posted then).
  static int ParseMwiSendEvent(const resip::Contents* body, int userId, ApplEventQueue& queue);

protected:
  void OnRealUpdate(const std::shared_ptr<ClientSub>& sub, const resip::SipMessage& notify,
                    bool outOfOrder) override;
  void OnRealRetry(const std::shared_ptr<ClientSub>& sub) override;
  void OnRealTerminated(const std::shared_ptr<ClientSub>& sub, bool endedNormally) override;

private:
  AccountSubs<Mailbox> mailboxes_;
};
