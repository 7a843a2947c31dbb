#include "sip_account_entries.h"

#include "call_manager.h"
#include "codec_table.h"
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

int AddDefaultCodec(int codecId) {
  if (!Core().initialised() || !IsSupportedAudioCodec(codecId)) {
    return -2;
  }
  if (Core().callManager() && Core().callManager()->defaultUser()) {
    Core().callManager()->defaultUser()->AddCodec(codecId);
  }
  if (Sip()) {
    Sip()->AddDefaultCodec(codecId);
  }
  return 0;
}

int ClearDefaultCodecs() {
  if (!Core().initialised()) {
    return -2;
  }
  if (Core().callManager() && Core().callManager()->defaultUser()) {
    Core().callManager()->defaultUser()->ClearCodecs();
  }
  if (Sip()) {
    Sip()->ClearDefaultCodecs();
  }
  return 0;
}

int UserAddCodec(int userId, int codecId) {
  return ByUserId(
      userId, [codecId](vkx::User2& u) { return u.AddCodec(codecId); },
      [userId, codecId](SipCallManager& sip) { return sip.UserAddCodec(userId, codecId); });
}

int UserClearCodecs(int userId) {
  return ByUserId(
      userId, [](vkx::User2& u) { return u.ClearCodecs(); },
      [userId](SipCallManager& sip) { return sip.UserClearCodecs(userId); });
}

int SetUserDtmfMode(int userId, int mode) {
  return ByUserId(
      userId, [mode](vkx::User2& u) { return u.SetDtmfMode(mode); },
      [userId, mode](SipCallManager& sip) { return sip.SetUserDtmfMode(userId, mode); });
}

int SetUserSrtp(int userId, int mode) {
  return Sip() ? Sip()->SetUserSrtp(userId, mode) : -2;
}

int UserSubscribeMwi(int userId, int value) {
  return Sip() ? Sip()->UserSubscribeMwi(userId, value) : -2;
}

int SetUserRportMedia(int userId, int flag) {
  return Sip() ? Sip()->SetUserRportMedia(userId, flag) : -2;
}

int SetUserPublishOption(int userId, int flag) {
  return Sip() ? Sip()->SetUserPublishOption(userId, flag) : -2;
}

int SetUserKpml(int userId, int flag) {
  return Sip() ? Sip()->SetUserKpml(userId, flag) : -2;
}

int SetUserForceRfc3264(int userId, int flag) {
  return Sip() ? Sip()->SetUserForceRfc3264(userId, flag) : -2;
}

int SetUserCallOption1(int userId, int flag) {
  return Sip() ? Sip()->SetUserCallOption1(userId, flag) : -2;
}

int SetUserCustomHeader(int userId, const char* name, const char* value) {
  return Sip() ? Sip()->SetUserCustomHeader(userId, name, value) : -2;
}

int ClearUserCustomHeader(int userId, const char* name) {
  return Sip() ? Sip()->ClearUserCustomHeader(userId, name) : -2;
}

int SetUserCallOption2(int userId, int flag) {
  return Sip() ? Sip()->SetUserCallOption2(userId, flag) : -2;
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
