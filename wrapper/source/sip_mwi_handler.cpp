#include "sip_mwi_handler.h"

#include "log.h"

int SipMwiHandler::Add(int userId, int, const std::shared_ptr<resip::UserProfile>&) {
  VKX_DEBUG("sip_subscriptions", "Add: user " << userId);
  return NotAvailable("Add");
}

void SipMwiHandler::Remove(int userId) {
  VKX_DEBUG("sip_subscriptions", "Remove: user= " << userId);
}

void SipMwiHandler::RemoveAll() {
  VKX_DEBUG("sip_subscriptions", "RemoveAll: 0 subscriptions");
}

int SipMwiHandler::ParseMwiSendEvent(const resip::Contents*, int userId, ApplEventQueue&) {
  VKX_DEBUG("sip_subscriptions", "ParseMwiSendEvent: not available for user " << userId);
  return -2;
}
