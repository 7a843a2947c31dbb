// TLS security of the SIP user agent: the trusted roots (the system's default OpenSSL verify
// paths plus added certificates), the domain and user certificates with their keys, held in
// memory only, the verification policy (strict, or accept any peer certificate) and the report
// of every TLS connection we open: the peer certificate, its verification error bits and the
// name check.
//
// Sofia-sip verifies inside its own transport and exposes no verification callback, so the
// connection whose verification this class runs is its own: CheckServer opens a TLS
// connection to the target with the same trust store and policy, collects the exact error bits
// and the name check, reports them, and tells the caller whether the target may be used.
// WriteCertificateDirectory renders the same roots and own certificate into the directory
// layout sofia's TLS transport reads (agent.pem, cafile.pem).
#pragma once

#include "security.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

class NimbaloSecurity : public resip::Security {
public:
  // Kinds of stored certificates and keys.
  enum Kind { DomainCert = 2, DomainPrivateKey = 3, UserCert = 4, UserPrivateKey = 5 };

  class CertErrorHandler {
  public:
    virtual ~CertErrorHandler() = default;
    virtual void onCertificateError(const std::string& subject, const std::string& issuer,
                                    const std::string& notBefore, const std::string& notAfter,
                                    const std::string& expected, const std::string& actual,
                                    int errorBits, const std::string& pem) = 0;
  };

  // Error bits of the report.
  static constexpr int kUntrusted = 0x01;
  static constexpr int kSignature = 0x02;
  static constexpr int kValidity = 0x04;
  static constexpr int kRevoked = 0x08;
  static constexpr int kOther = 0x10;
  static constexpr int kNameMismatch = 0x20;
  // The bits one X509_V_ERR code adds.
  static int ErrorBits(int verifyCode);
  // Whether the certificate names host: an address literal (IPv4, or IPv6 with or without
  // brackets) by an address alternative name of the same address (by the common name read as
  // an address when the certificate has no DNS or address names); a host name by the DNS
  // names with the rules of RFC 6125 (a wildcard only as the whole left-most label, the common
  // name only without DNS names); either by a "sip:host" URI alternative name. The one rule
  // for every server we connect to over TLS.
  static bool NameMatches(X509* cert, const std::string& host);

  NimbaloSecurity();
  ~NimbaloSecurity() override;
  NimbaloSecurity(const NimbaloSecurity&) = delete;
  NimbaloSecurity& operator=(const NimbaloSecurity&) = delete;

  // Adds the system's trusted roots (OpenSSL's default verify paths).
  void preload();
  // The stack's PEM hooks: certificates live in memory only, so these only log.
  virtual bool onReadPEM(const std::string& name, int kind);
  virtual bool onWritePEM(const std::string& name, int kind);
  virtual bool onRemovePEM(const std::string& name, int kind);

  bool isForcingCertOk() const;
  void setForceCertOk(bool on);
  void setCertErrorHandler(CertErrorHandler* handler);

  // Trusted roots.
  bool addRootCert(X509* cert);
  std::size_t addedRootCount() const;
  // Own certificates and keys by name.
  void storeCertKey(Kind certKind, const std::string& name, X509Ptr cert, PkeyPtr key);
  void removeCertKey(Kind certKind, const std::string& name);
  bool hasCert(Kind certKind, const std::string& name) const;

  // Cipher list and lowest protocol version of our contexts. Returns false when OpenSSL
  // refuses the list; a list given before the context is made is applied when it is.
  bool setCipherList(const char* list);

  // Result of the end of a client handshake.
  enum CheckResult { Forced = 0, NameOk = 1, NameMismatch = 2, HandshakeFailed = 3 };
  // Opens a TLS connection to address:port (an IPv4 text), verifies the peer as the stack's
  // connection would for domain, reports it to the handler and answers how it ended. The
  // connection is usable for Forced and NameOk only.
  // errorBits, when given, receives the error bits of the report.
  CheckResult CheckServer(const std::string& address, int port, const std::string& domain,
                          int timeoutMs, const std::string& clientCertName = {},
                          int* errorBits = nullptr);
  // The verification and the end of the handshake on an SSL object whose handshake ran.
  CheckResult FinishClientHandshake(SSL* ssl, bool handshakeOk, const std::string& domain);

  // Writes agent.pem (the certificate and key stored under name, user kind first, else domain
  // kind; the key encrypted with passphrase when one is given), cafile.pem (the system roots
  // and the added ones) and every added root once more under its subject hash ("%08lx.N",
  // OpenSSL's directory lookup, which sees roots added after a context was made) into dir,
  // owner-only. False on a write failure.
  bool WriteCertificateDirectory(const std::string& dir, const std::string& name,
                                 const std::string& passphrase = {}) const;

  // OpenSSL's verify callback of our contexts.
  static int VerifyCallback(int preverifyOk, X509_STORE_CTX* store);
  // A certificate the stack's transport refused: reported like one of ours, with the bits of
  // its verification code.
  void onStackVerifyFailure(int code, int depth, const std::string& subject,
                            const std::string& issuer, const std::string& expected) override;
  void onCertNameCheck(SSL* ssl, int result, const std::string& expected,
                       const std::string& actual);

private:
  struct Connection; // per-SSL record: error bits and the depth-0 certificate

  static int ConnectionIndex();
  static Connection* ConnectionOf(SSL* ssl);

  // Our client context, made (and the TLS library set up) on first use.
  SSL_CTX* Context();
  // The system's trust, read when a peer is first verified.
  void EnsureTrust();

  SSL_CTX* ctx_ = nullptr; // set once, under storeMutex_, by Context
  std::once_flag contextOnce_;
  std::string cipherList_; // storeMutex_
  std::once_flag trustOnce_;
  std::atomic<bool> forceCertOk_{false};
  CertErrorHandler* certErrorHandler_ = nullptr;
  std::mutex handlerMutex_;
  mutable std::mutex storeMutex_;
  std::vector<X509Ptr> roots_;
  std::map<std::pair<int, std::string>, std::pair<X509Ptr, PkeyPtr>> certs_;
};

// The PEM text of the roots OpenSSL's default verify paths hold, read as our own contexts read
// them: the file SSL_CERT_FILE names, else OpenSSL's default file, and the hashed
// certificates of the directories SSL_CERT_DIR lists (':'-separated), else of OpenSSL's
// default directory.
std::string DefaultTrustedRootsPem();
// Reads a certificate and key pair from a PEM or PKCS#12 file and stores it under name as
// kind 2 (domain) or 4 (user). 0 stored, -1 another kind, -2 failure.
int addCertKeyPair(const char* passphrase, const char* path, NimbaloSecurity& security, int kind,
                   const std::string& name);
// Makes and stores a self-signed domain certificate and key for domain.
void GenerateDomainCertificate(NimbaloSecurity& security, const std::string& domain);
// Adds every PEM certificate of the bytes as a trusted root; the count added, -1 when the
// bytes hold no certificate at all.
int AddRootCertificatesFromPem(NimbaloSecurity& security, const void* data, std::size_t length);
