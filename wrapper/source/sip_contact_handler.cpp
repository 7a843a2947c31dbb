#include "sip_contact_handler.h"

#include "log.h"

namespace {
constexpr const char* kLog = "sip_contacts";
}

int SipContactHandler::NotAvailable(const char* operation) const {
  VKX_DEBUG(kLog, operation << ": contacts and messages are not available");
  return -2;
}

void SipContactHandler::ProcessTimers(double) {}

void SipContactHandler::RemoveAll() {
  VKX_DEBUG(kLog, "RemoveAll: 0 contacts");
}

int SipContactHandler::AddContact(int, int*, int, const std::shared_ptr<resip::UserProfile>&,
                                  const resip::NameAddr&) {
  return NotAvailable("AddContact");
}

int SipContactHandler::RemoveContact(int contactId) {
  VKX_DEBUG(kLog, "RemoveContact: id= " << contactId);
  return NotAvailable("RemoveContact");
}

int SipContactHandler::RefreshContact(int contactId) {
  VKX_DEBUG(kLog, "RefreshContact: id= " << contactId);
  return NotAvailable("RefreshContact");
}

int SipContactHandler::SendMessage(int, const char*, int, int*) {
  return NotAvailable("SendMessage");
}

int SipContactHandler::SetMessageComposingState(int, int) {
  return NotAvailable("SetMessageComposingState");
}
