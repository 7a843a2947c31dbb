// Custom header fields of the SIP manager's accounts.
#include "sip_call_manager.h"
#include "sip_custom_headers.h"

int SipCallManager::SetUserCustomHeader(int userId, const char* name, const char* value) {
  if (!started_ || !name || !value) {
    return -2;
  }
  std::lock_guard lock(usersMutex_);
  SipUser* user = FindUser(userId);
  return user ? AddCustomHeader(name, user->customHeaders, value) : -2;
}

int SipCallManager::ClearUserCustomHeader(int userId, const char* name) {
  if (!started_) {
    return -2;
  }
  std::lock_guard lock(usersMutex_);
  SipUser* user = FindUser(userId);
  return user ? ClearCustomHeader(name, user->customHeaders) : -2;
}
