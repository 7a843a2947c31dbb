#include "sip_presence_watcher.h"

#include "log.h"

int SipPresenceWatcher::AddPresence(int userId, const std::shared_ptr<resip::UserProfile>&) {
  VKX_DEBUG("sip_subscriptions", "AddPresence: user " << userId);
  return NotAvailable("AddPresence");
}

void SipPresenceWatcher::RemovePresence(int userId) {
  VKX_DEBUG("sip_subscriptions", "RemovePresence: userId= " << userId);
}

void SipPresenceWatcher::RemoveAll() {
  VKX_DEBUG("sip_subscriptions", "RemoveAll: 0 subscriptions");
}
