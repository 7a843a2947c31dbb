// Entries for the STUN servers of the SIP user agent (58 to 73; 57 lives with the RTP
// settings because its first calls hand over the converter tables).
#pragma once

namespace entries {

int DestroyStunServer(int id);
int SetUserStunServer(int id, int userId);
int SetDefaultStunServer(int id);
int SetStunServerHost(int id, const char* host);
int SetStunServerPort(int id, int port);
int SetStunRefreshPeriod(int id, int seconds);
int StartStunServer(int id);
int StopStunServer(int id);
const char* GetStunServerHost(int id);
unsigned short GetStunServerPort(int id);
int GetStunMappedAddress(int id);
unsigned short GetStunMappedPort(int id);
int GetStunServerState(int id);
int GetStunServerBusy(int id);
int GetStunServerFlags(int id);
int ResolvePort(int userId, int cookie);

} // namespace entries
