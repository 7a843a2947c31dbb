#include "sip_presence_entries.h"

#include "core_library.h"
#include "sip_call_manager.h"

namespace entries {
namespace {

SipCallManager* Sip() {
  CoreLibrary& core = CoreLibrary::Instance();
  return core.initialised() ? core.sipManager() : nullptr;
}

} // namespace

int SubscriptionReject(int subscriberId, int flag) {
  SipCallManager* sip = Sip();
  return sip ? sip->SubscriptionReject(subscriberId, flag) : -2;
}

int SubscriptionAccept(int subscriberId, int status, const char* note) {
  SipCallManager* sip = Sip();
  return sip ? sip->SubscriptionAccept(subscriberId, status, note) : -2;
}

int AddContact(int userId, const char* user, int* outContactId, int expires) {
  return AddContactWithFlags(userId, user, outContactId, expires, 0, 3);
}

int AddContactWithFlags(int userId, const char* user, int* outContactId, int expires, int,
                        int flags) {
  SipCallManager* sip = Sip();
  return sip ? sip->AddContact(userId, user, outContactId, expires, flags) : -2;
}

int RemoveContact(int contactId) {
  SipCallManager* sip = Sip();
  return sip ? sip->RemoveContact(contactId) : -2;
}

int RefreshContact(int contactId) {
  SipCallManager* sip = Sip();
  return sip ? sip->RefreshContact(contactId) : -2;
}

int PublishStatus(int userId, int status, const char* note, int expires) {
  SipCallManager* sip = Sip();
  return sip ? sip->PublishStatus(userId, status, note, expires) : -2;
}

int RemoveUserPresence(int userId) {
  SipCallManager* sip = Sip();
  return sip ? sip->RemoveUserPresence(userId) : -2;
}

int SendMessage(int contactId, const char* text, int length, int* outMessageId) {
  SipCallManager* sip = Sip();
  return sip ? sip->SendMessage(contactId, text, length, outMessageId) : -2;
}

int SetMessageComposingState(int contactId, int state) {
  SipCallManager* sip = Sip();
  return sip ? sip->SetMessageComposingState(contactId, state) : -2;
}

} // namespace entries
