/*
 * Passes transfer progress from the subscription callbacks to the function given at construction.
 * Two paths lead to it: an active-state update for the refer event, and a termination that comes
 * with a message. Pending and extension updates and the first NOTIFY are only logged.
 */
#include "sip_transfer_handler.h"

#include "log.h"

namespace {
constexpr const char* kLog = "sip_call_manager";
}

void SipTransferHandler::onUpdatePending(resip::ClientSubscriptionHandle,
                                         const resip::SipMessage& notify, bool) {
  VKX_DEBUG(kLog, "onUpdatePending from " << notify.from().toString());
}

void SipTransferHandler::onUpdateActive(resip::ClientSubscriptionHandle,
                                        const resip::SipMessage& notify, bool) {
  VKX_DEBUG(kLog, "onUpdateActive: event type " << notify.event());
  // An event with parameters counts as well: "refer;id=2" passes, "referred" does not.
  if (notify.event() == "refer" || notify.event().rfind("refer;", 0) == 0) {
    onProgress_(notify);
  }
}

void SipTransferHandler::onUpdateExtension(resip::ClientSubscriptionHandle,
                                           const resip::SipMessage& notify, bool) {
  VKX_DEBUG(kLog, "onUpdateExtension from " << notify.from().toString());
}

void SipTransferHandler::onTerminated(resip::ClientSubscriptionHandle,
                                      const resip::SipMessage* msg) {
  VKX_DEBUG(kLog, "onTerminated subscription " << (msg ? msg->event() : std::string()));
  // Without a message the end of the subscription is only logged and no progress is reported.
  if (msg) {
    onProgress_(*msg);
  }
}

void SipTransferHandler::onNewSubscription(resip::ClientSubscriptionHandle,
                                           const resip::SipMessage& notify) {
  VKX_DEBUG(kLog, "onNewSubscription, notify: " << notify.brief());
}

int SipTransferHandler::onRequestRetry(resip::ClientSubscriptionHandle, int,
                                       const resip::SipMessage&) {
  // The same answer every time; the retry delay passed in is not looked at.
  return 60;
}
