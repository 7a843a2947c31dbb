// The client-subscription handler of the implicit subscription that a REFER we sent opens:
// its NOTIFYs carry the progress of the transfer as message/sipfrag.
#pragma once

#include "dum_handlers.h"

class SipCallManager;

class SipTransferHandler final : public resip::ClientSubscriptionHandler {
public:
  explicit SipTransferHandler(SipCallManager& manager) : manager_(manager) {}
  void onUpdatePending(resip::ClientSubscriptionHandle, const resip::SipMessage& notify,
                       bool outOfOrder) override;
  void onUpdateActive(resip::ClientSubscriptionHandle, const resip::SipMessage& notify,
                      bool outOfOrder) override;
  void onUpdateExtension(resip::ClientSubscriptionHandle, const resip::SipMessage& notify,
                         bool outOfOrder) override;
  void onTerminated(resip::ClientSubscriptionHandle, const resip::SipMessage* msg) override;
  void onNewSubscription(resip::ClientSubscriptionHandle, const resip::SipMessage& notify) override;
  int onRequestRetry(resip::ClientSubscriptionHandle, int retrySeconds,
                     const resip::SipMessage& notify) override;

private:
  SipCallManager& manager_;
};
