// Entries of the entry record for SIP accounts, their settings, the SIP ports, DNS reset and
// URI parsing. Each checks the initialised flag and its arguments, then dispatches by id (the
// call manager's users first) or goes to the SIP user agent.
#pragma once

namespace entries {

int AddUser(int family, const char* userName, const char* password, const char* proxy,
            const char* domain, const char* displayName, int option);
int RemoveUser(int userId);
int RegisterUser(int userId);
int UnregisterUser(int userId);
int SetUserTransport(int userId, int transport);
int SetUserAuthUsername(int userId, const char* name);
int SetUserRegistrationExpiry(int userId, int seconds);
int SetUserRport(int userId, int flag);
int SetUserKeepAlive(int userId, int seconds);
int SetUserCiscoDevice(int userId, int model, const char* deviceName);
int SetUserRegistrationOption(int userId, int flag);
int AddDefaultCodec(int codecId);
int ClearDefaultCodecs();
int UserAddCodec(int userId, int codecId);
int UserClearCodecs(int userId);
int SetUserDtmfMode(int userId, int mode);
int SetUserSrtp(int userId, int mode);
int UserSubscribeMwi(int userId, int value);
int SetUserRportMedia(int userId, int flag);
int SetUserPublishOption(int userId, int flag);
int SetUserKpml(int userId, int flag);
int SetUserForceRfc3264(int userId, int flag);
int SetUserCallOption1(int userId, int flag);
int SetUserCustomHeader(int userId, const char* name, const char* value);
int ClearUserCustomHeader(int userId, const char* name);
int SetUserCallOption2(int userId, int flag);
int GetSipPort();
int SetSipTcpPort(int rule);
int SetSipTlsPort(int rule);
int GetTcpPort(int* out);
int GetTlsPort(int* out);
int ResetDns();
int ParseSipUri(const char* uri, char* scheme, int schemeSize, char* user, int userSize);

} // namespace entries
