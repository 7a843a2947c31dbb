#include "sip_account_entries.h"

#include "call_manager.h"
#include "core_library.h"
#include "sip_call_manager.h"

namespace entries {
namespace {

CoreLibrary& Core() {
  return CoreLibrary::Instance();
}

SipCallManager* Sip() {
  return Core().initialised() ? Core().sipManager() : nullptr;
}

// The call manager's user when it owns the id (slot `call`), otherwise the SIP account.
template <typename UserFn, typename SipFn> int ByUserId(int userId, UserFn onUser, SipFn onSip) {
  if (!Core().initialised()) {
    return -2;
  }
  std::shared_ptr<vkx::User2> user;
  if (Core().callManager() && Core().callManager()->FindUser(userId, user)) {
    return onUser(*user);
  }
  return onSip(*Core().sipManager());
}

} // namespace

int AddUser(int family, const char* userName, const char* password, const char* proxy,
            const char* domain, const char* displayName, int option) {
  if (!Core().initialised()) {
    return -1;
  }
  if (family == 0) {
    return Sip()->AddUser(displayName, userName, password, proxy, domain);
  }
  if (family == 1 || family == 3) {
    int id = -1;
    const int r = Core().callManager()->AddUser(family, userName, password, proxy, domain,
                                                displayName, option, &id);
    return r == 0 && id != -1 ? id : -1;
  }
  return -1;
}

int RemoveUser(int userId) {
  if (!Core().initialised()) {
    return -2;
  }
  const int r = Core().callManager()->RemoveUser(userId);
  return r == vkx::kNotOwned ? Sip()->RemoveUser(userId) : r;
}

int RegisterUser(int userId) {
  return ByUserId(
      userId, [](vkx::User2& u) { return u.Register(); },
      [userId](SipCallManager& sip) { return sip.RegisterUser(userId); });
}

int UnregisterUser(int userId) {
  return ByUserId(
      userId, [](vkx::User2& u) { return u.Unregister(); },
      [userId](SipCallManager& sip) { return sip.UnregisterUser(userId); });
}

int SetUserTransport(int userId, int transport) {
  return Sip() ? Sip()->SetUserTransport(userId, transport) : -2;
}

int SetUserAuthUsername(int userId, const char* name) {
  return Sip() ? Sip()->SetUserAuthUsername(userId, name) : -2;
}

int SetUserRegistrationExpiry(int userId, int seconds) {
  return ByUserId(
      userId, [seconds](vkx::User2& u) { return u.SetRegInterval(seconds); },
      [userId, seconds](SipCallManager& sip) {
        return sip.SetUserRegistrationExpiry(userId, seconds);
      });
}

int SetUserRport(int userId, int flag) {
  return Sip() ? Sip()->SetUserRport(userId, flag) : -2;
}

int SetUserKeepAlive(int userId, int seconds) {
  return Sip() ? Sip()->SetUserKeepAlive(userId, seconds) : -2;
}

int SetUserCiscoDevice(int userId, int model, const char* deviceName) {
  return Sip() ? Sip()->SetUserCiscoDevice(userId, model, deviceName) : -2;
}

int SetUserRegistrationOption(int userId, int flag) {
  return Sip() ? Sip()->SetUserRegistrationOption(userId, flag) : -2;
}

int GetSipPort() {
  return Sip() ? Sip()->sipPort() : 0;
}

int SetSipTcpPort(int rule) {
  if (Core().initialised()) {
    return -2;
  }
  Core().sipTcpPortRule = rule;
  return 0;
}

int SetSipTlsPort(int rule) {
  if (!Core().initialised()) {
    return -2;
  }
  Core().sipTlsPortRule = rule;
  return 0;
}

int GetTcpPort(int* out) {
  if (!Sip()) {
    return -2;
  }
  if (!out) {
    return -1;
  }
  *out = Sip()->tcpPort();
  return 0;
}

int GetTlsPort(int* out) {
  if (!Sip()) {
    return -2;
  }
  if (!out) {
    return -1;
  }
  *out = Sip()->tlsPort();
  return 0;
}

int ResetDns() {
  return Sip() ? Sip()->ResetDns() : -2;
}

int ParseSipUri(const char* uri, char* scheme, int schemeSize, char* user, int userSize) {
  if (!Core().initialised()) {
    return -2;
  }
  return SipCallManager::ParseSipUri(uri, scheme, schemeSize, user, userSize);
}

} // namespace entries
