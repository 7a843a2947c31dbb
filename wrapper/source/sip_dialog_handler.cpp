#include "sip_dialog_handler.h"

#include "log.h"

int SipDialogHandler::Add(int userId, int contactId, const resip::NameAddr& contact, int,
                          const std::shared_ptr<resip::UserProfile>&) {
  VKX_DEBUG("sip_subscriptions",
            "Add: user= " << userId << " contact= " << contactId << " to= " << contact.toString());
  return NotAvailable("Add");
}

int SipDialogHandler::RemoveByContact(int contactId) {
  VKX_DEBUG("sip_subscriptions", "RemoveByContact: id = " << contactId);
  return NotAvailable("RemoveByContact");
}

void SipDialogHandler::RemoveAll() {
  VKX_DEBUG("sip_subscriptions", "RemoveAll: 0 subscriptions");
}
