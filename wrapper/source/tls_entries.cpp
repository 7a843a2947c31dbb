#include "tls_entries.h"

#include "core_library.h"
#include "sip_call_manager.h"

namespace entries {
namespace {

SipCallManager* Sip() {
  CoreLibrary& core = CoreLibrary::Instance();
  return core.initialised() ? core.sipManager() : nullptr;
}

} // namespace

int AddCertificatesFromFile(const char* path) {
  return Sip() ? Sip()->AddCertificates(path) : -2;
}

int AddCertificatesFromMemory(const void* data, int length) {
  return Sip() ? Sip()->AddCertificates(data, length) : -2;
}

int InitTls(int strongCiphers, int tlsV1Only, const char* domain, const char* certificateFile,
            const char* passphrase) {
  return Sip() ? Sip()->InitTls(strongCiphers, tlsV1Only, domain, certificateFile, passphrase) : -2;
}

int SetUserCertificate(int userId, const char* path, const char* password) {
  return Sip() ? Sip()->SetUserCertificate(userId, path, password) : -2;
}

int SetTlsOption(int flag) {
  return Sip() ? Sip()->SetTlsOption(flag) : -2;
}

} // namespace entries
