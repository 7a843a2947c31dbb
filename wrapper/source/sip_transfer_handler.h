// The client-subscription handler of the implicit subscription that a REFER we sent opens:
// its NOTIFYs carry the progress of the transfer as message/sipfrag.
#pragma once

#include "dum_handlers.h"

#include <functional>
#include <utility>

class SipTransferHandler final : public resip::ClientSubscriptionHandler {
public:
  // `onProgress` takes each NOTIFY of the refer event and the message that ends the
  // subscription (the SIP manager's transfer report).
  using ProgressFn = std::function<void(const resip::SipMessage& notify)>;
  explicit SipTransferHandler(ProgressFn onProgress) : onProgress_(std::move(onProgress)) {}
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
  ProgressFn onProgress_;
};
