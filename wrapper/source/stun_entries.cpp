/*
 * Forwards each STUN server call to the SIP call manager and gives a fixed answer when there is
 * none to ask. Every entry looks the manager up anew and keeps nothing between calls. Ids, hosts
 * and ports are passed on as they came, so the rules for them are the manager's. Without a manager
 * the entries that act return -2, while the getters use values of their own.
 */
#include "stun_entries.h"

#include "core_library.h"
#include "sip_call_manager.h"

namespace entries {
namespace {

// Null while the core is not initialised, so callers must test the pointer before using it.
SipCallManager* Sip() {
  CoreLibrary& core = CoreLibrary::Instance();
  return core.initialised() ? core.sipManager() : nullptr;
}

} // namespace

int DestroyStunServer(int id) {
  SipCallManager* sip = Sip();
  return sip ? sip->DestroyStunServer(id) : -2;
}
int SetUserStunServer(int id, int userId) {
  SipCallManager* sip = Sip();
  return sip ? sip->SetUserStunServer(id, userId) : -2;
}
int SetDefaultStunServer(int id) {
  SipCallManager* sip = Sip();
  return sip ? sip->SetDefaultStunServer(id) : -2;
}
int SetStunServerHost(int id, const char* host) {
  SipCallManager* sip = Sip();
  return sip ? sip->SetStunServerHost(id, host) : -2;
}
int SetStunServerPort(int id, int port) {
  SipCallManager* sip = Sip();
  return sip ? sip->SetStunServerPort(id, port) : -2;
}
int SetStunRefreshPeriod(int id, int seconds) {
  SipCallManager* sip = Sip();
  return sip ? sip->SetStunRefreshPeriod(id, seconds) : -2;
}
int StartStunServer(int id) {
  SipCallManager* sip = Sip();
  return sip ? sip->StartStunServer(id) : -2;
}
int StopStunServer(int id) {
  SipCallManager* sip = Sip();
  return sip ? sip->StopStunServer(id) : -2;
}
const char* GetStunServerHost(int id) {
  SipCallManager* sip = Sip();
  return sip ? sip->GetStunServerHost(id) : nullptr;
}
// The cast keeps the low 16 bits of the manager's answer; 0 is also the answer without a manager.
unsigned short GetStunServerPort(int id) {
  SipCallManager* sip = Sip();
  return sip ? static_cast<unsigned short>(sip->GetStunServerPort(id)) : 0;
}
int GetStunMappedAddress(int id) {
  SipCallManager* sip = Sip();
  return sip ? sip->GetStunMappedAddress(id) : -1;
}
unsigned short GetStunMappedPort(int id) {
  SipCallManager* sip = Sip();
  return sip ? static_cast<unsigned short>(sip->GetStunMappedPort(id)) : 0;
}
// 255 is the answer without a manager here, where the other int getters give -1.
int GetStunServerState(int id) {
  SipCallManager* sip = Sip();
  return sip ? sip->GetStunServerState(id) : 255;
}
int GetStunServerBusy(int id) {
  SipCallManager* sip = Sip();
  return sip ? sip->GetStunServerBusy(id) : -1;
}
int GetStunServerFlags(int id) {
  SipCallManager* sip = Sip();
  return sip ? sip->GetStunServerFlags(id) : -1;
}
int ResolvePort(int userId, int cookie) {
  SipCallManager* sip = Sip();
  return sip ? sip->ResolvePort(userId, cookie) : -2;
}

} // namespace entries
