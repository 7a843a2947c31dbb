// TLS operations of the SIP manager: TLS start, certificates of the accounts, added trusted
// roots, the accept-any switch and the certificate reports to the main program.
#include "core_events.h"
#include "log.h"
#include "nimbalo_security.h"
#include "sip_call_manager.h"

#include <unistd.h>

#include <fstream>
#include <iterator>

namespace {

constexpr const char* kLog = "sip_call_manager";

// Cipher lists without RC4, DES and 3DES: the weak list of older releases is no longer
// offered, so both settings get forward-secret AES and ChaCha suites; the strong one keeps
// AEAD suites only.
constexpr const char* kStrongCiphers = "ECDHE+AESGCM:ECDHE+CHACHA20:DHE+AESGCM:!aNULL:!eNULL";
constexpr const char* kDefaultCiphers =
    "ECDHE+AESGCM:ECDHE+CHACHA20:DHE+AESGCM:ECDHE+AES:DHE+AES:RSA+AESGCM:RSA+AES:!aNULL:!eNULL:"
    "!RC4:!DES:!3DES:!MD5";

std::string LocalDomain() {
  char name[256] = {};
  if (getdomainname(name, sizeof name - 1) != 0 || !*name) {
    return {};
  }
  return name;
}

} // namespace

int SipCallManager::InitTls(int strongCiphers, int tlsV1Only, const char* domain,
                            const char* certificateFile, const char* passphrase) {
  if (!started_ || !security_) {
    return -2;
  }
  std::lock_guard lock(tlsMutex_);
  if (tlsTransport_) {
    VKX_DEBUG(kLog, "InitTls: already initialized");
    return -2;
  }
  security_->setCipherList(strongCiphers ? kStrongCiphers : kDefaultCiphers);
  // A TLS 1.0-only mode is not offered: the option keeps the lowest version OpenSSL allows at
  // its default security level.
  (void)tlsV1Only;
  if (tlsPort_ == 0) {
    VKX_DEBUG(kLog, "InitTls: TLS port not set");
    return -2;
  }
  std::string name = domain && *domain ? domain : LocalDomain();
  if (name.empty()) {
    VKX_DEBUG(kLog, "InitTls: No local domain found, using localhost");
    name = "localhost";
  }
  if (name == "(none)") {
    VKX_DEBUG(kLog, "InitTls: replacing (none) with localhost");
    name = "localhost";
  }
  VKX_DEBUG(kLog, "InitTls: domain: " << name);
  if (certificateFile) {
    const int r =
        addCertKeyPair(passphrase, certificateFile, *security_, NimbaloSecurity::DomainCert, name);
    if (r != 0) {
      VKX_DEBUG(kLog, "InitTls: failed to load domain cert from " << certificateFile);
      return r;
    }
    VKX_DEBUG(kLog, "InitTls: loaded domain cert from " << certificateFile);
  } else {
    VKX_DEBUG(kLog, "InitTls: generating domain cert");
    GenerateDomainCertificate(*security_, name);
  }
  tlsDomain_ = name;
  security_->setCertErrorHandler(this);
  // Sofia binds its transports when the user agent is created; a TLS transport cannot be added
  // to the running user agent yet, so TLS start ends here.
  VKX_DEBUG(kLog, "InitTls: failed to create a TLS transport");
  return -2;
}

int SipCallManager::SetUserCertificate(int userId, const char* file, const char* passphrase) {
  if (!started_ || !security_) {
    return -2;
  }
  std::lock_guard lock(usersMutex_);
  SipUser* user = FindUser(userId);
  if (!user) {
    return -2;
  }
  const std::string name = user->aor.uri().user() + "@" + user->aor.uri().host();
  security_->removeCertKey(NimbaloSecurity::UserCert, name);
  if (!file) {
    return 0;
  }
  return addCertKeyPair(passphrase, file, *security_, NimbaloSecurity::UserCert, name);
}

int SipCallManager::AddCertificates(const char* path) {
  if (!started_ || !security_ || !path) {
    return -2;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    VKX_DEBUG(kLog, "AddCertificates: error opening " << path);
    return -2;
  }
  const std::string bytes{std::istreambuf_iterator<char>(in), {}};
  AddRootCertificatesFromPem(*security_, bytes.data(), bytes.size());
  return 0;
}

int SipCallManager::AddCertificates(const void* data, int length) {
  if (!started_ || !security_ || !data || length <= 0) {
    return -2;
  }
  const std::string bytes(static_cast<const char*>(data), static_cast<std::size_t>(length));
  AddRootCertificatesFromPem(*security_, bytes.data(), bytes.size());
  return 0;
}

int SipCallManager::SetTlsOption(int flag) {
  if (!started_ || !security_) {
    return -2;
  }
  security_->setForceCertOk(flag != 0);
  return 0;
}

void SipCallManager::onCertificateError(const std::string& subject, const std::string& issuer,
                                        const std::string& notBefore, const std::string& notAfter,
                                        const std::string& expected, const std::string& actual,
                                        int errorBits, const std::string& pem) {
  queue_.PostEvent(new vkx::CSecureCertificateError(
      errorBits, subject.c_str(), issuer.c_str(), notBefore.c_str(), notAfter.c_str(),
      expected.c_str(), actual.c_str(), pem.data(), static_cast<int>(pem.size())));
}
