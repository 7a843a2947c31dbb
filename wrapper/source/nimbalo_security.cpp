/*
 * Holds the client side of TLS trust: it loads roots and certificate/key pairs, verifies servers
 * and writes the same material out as PEM files. The context is made on first use and the system
 * roots are read before the first server check. During a handshake, VerifyCallback collects error
 * bits and the leaf certificate in a record tied to the SSL object; FinishClientHandshake then
 * compares names, and onCertNameCheck passes the outcome to the registered handler. storeMutex_
 * guards the certificate map, the added roots and the cipher list, while handlerMutex_ guards the
 * handler.
 */
#include "nimbalo_security.h"

#include "log.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace {

constexpr const char* kLog = "nimbalo_security";
// How long a server that asked for our certificate gets to refuse it.
constexpr int kClientCertVerdictMs = 1000;

struct BioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioDeleter>;

// The bytes belong to the BIO, so they are copied out before the caller's BioPtr frees it. An
// empty BIO gives an empty string.
std::string BioText(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  return n > 0 ? std::string(data, static_cast<std::size_t>(n)) : std::string();
}

std::string NameText(const X509_NAME* name) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_ONELINE);
  return BioText(bio.get());
}

std::string TimeText(const ASN1_TIME* t) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  ASN1_TIME_print(bio.get(), t);
  return BioText(bio.get());
}

// An empty result means the certificate could not be encoded; callers append it to bundles or test
// it with empty().
std::string PemText(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!PEM_write_bio_X509(bio.get(), cert)) {
    return {};
  }
  return BioText(bio.get());
}

// Built from pointer and length, because an ASN.1 string carries its own length and need not end
// in a zero byte.
std::string Asn1Text(const ASN1_STRING* s) {
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                     static_cast<std::size_t>(ASN1_STRING_length(s)));
}

// The certificate's names for the report: its DNS, IP and URI alternative names, else the
// common name.
std::string CertNames(X509* cert) {
  std::string names;
  auto add = [&names](const std::string& n) { names += names.empty() ? n : ", " + n; };
  if (auto* alt = static_cast<GENERAL_NAMES*>(
          X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr))) {
    for (int i = 0; i < sk_GENERAL_NAME_num(alt); ++i) {
      const GENERAL_NAME* g = sk_GENERAL_NAME_value(alt, i);
      if (g->type == GEN_DNS) {
        add(Asn1Text(g->d.dNSName));
      } else if (g->type == GEN_URI) {
        add(Asn1Text(g->d.uniformResourceIdentifier));
      } else if (g->type == GEN_IPADD) {
        const int length = ASN1_STRING_length(g->d.iPAddress);
        char text[INET6_ADDRSTRLEN] = {};
        // An address name holds raw network-order bytes, 4 for IPv4 and 16 for IPv6. Any other
        // length has no text form and is left out.
        if ((length == 4 || length == 16) &&
            inet_ntop(length == 4 ? AF_INET : AF_INET6, ASN1_STRING_get0_data(g->d.iPAddress), text,
                      sizeof text)) {
          add(text);
        }
      }
    }
    GENERAL_NAMES_free(alt);
  }
  if (names.empty()) {
    char cn[256] = {};
    // The call returns -1 when the subject has no common name, and the list then stays empty. A
    // longer name is cut to the 255 characters that fit before the terminator.
    if (X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn) > 0) {
      add(cn);
    }
  }
  return names;
}

// Whether the certificate has a DNS or an address alternative name.
bool HasHostNames(X509* cert) {
  bool found = false;
  if (auto* alt = static_cast<GENERAL_NAMES*>(
          X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr))) {
    for (int i = 0; i < sk_GENERAL_NAME_num(alt) && !found; ++i) {
      const int type = sk_GENERAL_NAME_value(alt, i)->type;
      found = type == GEN_DNS || type == GEN_IPADD;
    }
    GENERAL_NAMES_free(alt);
  }
  return found;
}

// The PEM text of every certificate in a PEM file (other blocks, such as keys or CRLs, and
// unreadable ones are left out); empty when the file cannot be read.
std::string CertificatesOfFile(const std::string& path) {
  BioPtr in(BIO_new_file(path.c_str(), "rb"));
  std::string out;
  if (!in) {
    ERR_clear_error();
    return out;
  }
  // Yields one entry per object group found in the file, and null when parsing fails; the loop
  // condition and the free call below both cope with null.
  STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(in.get(), nullptr, nullptr, nullptr);
  for (int i = 0; infos && i < sk_X509_INFO_num(infos); ++i) {
    // An entry may hold only a key or a CRL, in which case x509 is null. Certificates are encoded
    // again from their parsed form, so any text between the blocks of the file is dropped.
    if (X509* cert = sk_X509_INFO_value(infos, i)->x509) {
      out += PemText(cert);
    }
  }
  sk_X509_INFO_pop_free(infos, X509_INFO_free);
  ERR_clear_error();
  return out;
}

// A file name of OpenSSL's hashed directory layout ("%08lx.N"); CRLs (".rN") are not roots.
bool IsHashedCertificateName(const std::string& name) {
  // The first dot must follow exactly eight characters and have something after it: "0a1b2c3d.0"
  // passes, while "0a1b2c3d.", "ca.pem" and "0a1b2c3d.r0" do not.
  const std::size_t dot = name.find('.');
  if (dot != 8 || dot + 1 >= name.size()) {
    return false;
  }
  return std::all_of(name.begin(), name.begin() + 8, [](char c) { return std::isxdigit(c); }) &&
         std::all_of(name.begin() + 9, name.end(), [](char c) { return std::isdigit(c); });
}

} // namespace

// OpenSSL's default verify paths: the file named by SSL_CERT_FILE (its built-in file when the
// variable is unset) and the hashed certificates of the directories that SSL_CERT_DIR lists
// (its built-in directory when unset).
std::string DefaultTrustedRootsPem() {
  // The variable names come from OpenSSL itself, so this follows the same settings as
  // SSL_CTX_set_default_verify_paths in preload. The files are read anew on each call.
  const char* fileEnv = std::getenv(X509_get_default_cert_file_env());
  std::string out = CertificatesOfFile(fileEnv ? fileEnv : X509_get_default_cert_file());
  const char* dirEnv = std::getenv(X509_get_default_cert_dir_env());
  const std::string dirs = dirEnv ? dirEnv : X509_get_default_cert_dir();
  std::size_t start = 0;
  // Runs while start <= size because start moves one past each separator. For "/a:/b" (size 5) the
  // first pass takes "/a" and sets start to 3, the second takes "/b" and sets it to 6, which ends
  // the loop. Empty segments are skipped.
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) {
      end = dirs.size();
    }
    const std::string dir = dirs.substr(start, end - start);
    start = end + 1;
    if (dir.empty()) {
      continue;
    }
    std::vector<std::string> names;
    if (DIR* d = ::opendir(dir.c_str())) {
      while (const dirent* entry = ::readdir(d)) {
        if (IsHashedCertificateName(entry->d_name)) {
          names.emplace_back(entry->d_name);
        }
      }
      ::closedir(d);
    }
    // readdir gives names in no defined order; sorting makes the resulting bundle the same from
    // run to run.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      out += CertificatesOfFile(dir + "/" + name);
    }
  }
  return out;
}

// Tries the strict checks first, by address or by DNS name, and falls back to the sip URI names
// when they fail. A null certificate or an empty host never matches.
bool NimbaloSecurity::NameMatches(X509* cert, const std::string& host) {
  if (!cert || host.empty()) {
    return false;
  }
  std::string name = host;
  // Takes the brackets off an IPv6 literal: "[2001:db8::1]" becomes "2001:db8::1", which inet_pton
  // can parse. The size test keeps "[]" from turning into an empty name.
  if (name.size() > 2 && name.front() == '[' && name.back() == ']') {
    name = name.substr(1, name.size() - 2);
  }
  // An address is matched against the certificate's address names, as addresses: never as
  // text against DNS names or the common name.
  in6_addr scratch{};
  const bool isAddress = inet_pton(AF_INET, name.c_str(), &scratch) == 1 ||
                         inet_pton(AF_INET6, name.c_str(), &scratch) == 1;
  if (isAddress) {
    if (X509_check_ip_asc(cert, name.c_str(), 0) == 1) {
      return true;
    }
    // A certificate without DNS or address names may name its address in the common name,
    // compared as an address too.
    if (!HasHostNames(cert)) {
      char cn[256] = {};
      in6_addr ours{}, theirs{};
      // Both texts are parsed in the family of the requested host, so a common name of the other
      // family fails to parse and cannot match.
      const int family = name.find(':') == std::string::npos ? AF_INET : AF_INET6;
      // Comparing the binary forms makes different spellings of one address equal, such as
      // "2001:db8::1" and "2001:DB8:0::1". IPv4 fills only the first 4 bytes of the buffers, hence
      // the length chosen for memcmp.
      if (X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn) >
              0 &&
          inet_pton(family, name.c_str(), &ours) == 1 && inet_pton(family, cn, &theirs) == 1 &&
          std::memcmp(&ours, &theirs, family == AF_INET ? 4 : 16) == 0) {
        return true;
      }
    }
  } else {
    if (!name.empty() && name.back() == '.') {
      name.pop_back(); // the absolute form names the same host
    }
    // DNS names: a wildcard only as the whole left-most label, and the common name only
    // when the certificate has no DNS name at all.
    if (X509_check_host(cert, name.c_str(), name.size(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS,
                        nullptr) == 1) {
      return true;
    }
  }
  // Failed checks above may leave entries in OpenSSL's per-thread error queue; left there, they
  // could be taken for the failure of a later TLS call on this thread.
  ERR_clear_error();
  // A sip URI alternative name ("sip:domain") names the domain too.
  bool match = false;
  if (auto* alt = static_cast<GENERAL_NAMES*>(
          X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr))) {
    for (int i = 0; i < sk_GENERAL_NAME_num(alt) && !match; ++i) {
      const GENERAL_NAME* g = sk_GENERAL_NAME_value(alt, i);
      if (g->type == GEN_URI) {
        match = strcasecmp(Asn1Text(g->d.uniformResourceIdentifier).c_str(),
                           ("sip:" + name).c_str()) == 0;
      }
    }
    GENERAL_NAMES_free(alt);
  }
  return match;
}

namespace {

// Borrows the caller's string: it has to stay valid until the PEM reads that use it have returned.
struct PasswordCallbackData {
  const char* passphrase;
};

// Called by OpenSSL when a PEM block is encrypted. Without a callback or a passphrase argument
// OpenSSL would ask on the terminal; here a missing passphrase returns 0 instead, and the read
// fails.
int PasswordCallback(char* buf, int size, int, void* userdata) {
  const auto* data = static_cast<PasswordCallbackData*>(userdata);
  if (!data || !data->passphrase || size <= 0) {
    return 0;
  }
  // Cut to the prompt's buffer.
  const int n = std::min(static_cast<int>(std::strlen(data->passphrase)), size - 1);
  std::memcpy(buf, data->passphrase, static_cast<std::size_t>(n));
  buf[n] = '\0';
  return n;
}

} // namespace

// State of one handshake. errorBits gathers the kinds of error seen along the whole chain, and
// depthZero owns a reference to the peer's leaf certificate, kept so that a failed handshake can
// still be reported with its details.
struct NimbaloSecurity::Connection {
  int errorBits = 0;
  X509Ptr depthZero;
};

// Folds OpenSSL's X509_V_ERR codes into the few kinds that the handler is told about. For example
// 10, an expired certificate, gives kValidity and 23, a revoked one, gives kRevoked; a code not
// listed gives kOther. The results are flags, so callers may OR them together.
int NimbaloSecurity::ErrorBits(int code) {
  switch (code) {
  case 0:
    return 0;
  case 2:
  case 3:
  case 18:
  case 19:
  case 20:
  case 21:
  case 22:
  case 24:
  case 27:
    return kUntrusted;
  case 4:
  case 5:
  case 6:
  case 7:
  case 8:
  case 25:
  case 26:
  case 32:
    return kSignature;
  case 9:
  case 10:
  case 11:
  case 12:
  case 13:
  case 14:
  case 15:
  case 16:
    return kValidity;
  case 23:
  case 28:
  case 29:
  case 30:
  case 31:
    return kRevoked;
  default:
    return kOther;
  }
}

int NimbaloSecurity::ConnectionIndex() {
  // Registered once per process, as a static local whose initialisation is thread-safe. The lambda
  // is the free hook: OpenSSL runs it when an SSL is freed, also for one that never got a
  // Connection, where ptr is null and the delete does nothing.
  static const int index = SSL_get_ex_new_index(
      0, nullptr, nullptr, nullptr, [](void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
        delete static_cast<Connection*>(ptr);
      });
  return index;
}

// Creates the record on first use, so callers never get null. The SSL object owns it; the pointer
// must not be used after SSL_free.
NimbaloSecurity::Connection* NimbaloSecurity::ConnectionOf(SSL* ssl) {
  auto* c = static_cast<Connection*>(SSL_get_ex_data(ssl, ConnectionIndex()));
  if (!c) {
    c = new Connection;
    SSL_set_ex_data(ssl, ConnectionIndex(), c);
  }
  return c;
}

// The TLS library's one-time set-up (its configuration, providers and algorithm tables, some
// megabytes of its code and heap for the life of the process) runs with the first context: a
// program whose accounts do not use TLS never needs it, so the context is made when something
// first asks for it, not with the security object.
NimbaloSecurity::NimbaloSecurity() = default;

SSL_CTX* NimbaloSecurity::Context() {
  // Runs once even when creation fails: the early return counts as completed, so later calls do
  // not try again. Since the body takes storeMutex_, Context must not be called with that mutex
  // held.
  std::call_once(contextOnce_, [this] {
    SSL_CTX* const ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx) {
      return;
    }
    // The lowest version OpenSSL allows at its default security level; never SSL 3 or a
    // cipher list with RC4, DES or 3DES.
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    // VerifyCallback is static and finds its way back to this object through the app data, so the
    // object must outlive the connections made from the context.
    SSL_CTX_set_app_data(ctx, this);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_CLIENT_ONCE, &VerifyCallback);
    // The cipher list chosen before the context existed (setCipherList).
    std::lock_guard lock(storeMutex_);
    // An empty list keeps the library's default ciphers. A list that OpenSSL rejects also leaves
    // the default in place, and the context is still used.
    if (!cipherList_.empty() && SSL_CTX_set_cipher_list(ctx, cipherList_.c_str()) != 1) {
      ERR_clear_error();
    }
    // Published under storeMutex_, in the same critical section that read cipherList_. A
    // concurrent setCipherList therefore either stored its list before it was read here, or sees
    // ctx_ set and applies the list itself.
    ctx_ = ctx;
  });
  // The system's trusted roots are read when a peer is first verified (EnsureTrust): parsing
  // the CA bundle took tens of milliseconds of the program's start, before its window showed.
  return ctx_;
}

void NimbaloSecurity::EnsureTrust() {
  // preload calls Context, which has its own once flag, so the nested call_once does not wait on
  // itself. Calling preload directly does not mark this flag as done.
  std::call_once(trustOnce_, [this] { preload(); });
}

NimbaloSecurity::~NimbaloSecurity() {
  // SSL_CTX_free accepts null, which covers an object whose context was never asked for.
  SSL_CTX_free(ctx_);
}

void NimbaloSecurity::preload() {
  // The system's trust: OpenSSL's default file and directory, or those the environment names.
  const char* env = std::getenv(X509_get_default_cert_file_env());
  const char* file = env ? env : X509_get_default_cert_file();
  VKX_DEBUG(kLog, "Loading certificates from store " << file);
  // This may be the call that creates the context. When it or the default paths fail, the method
  // only logs and returns, and verification goes on with whatever the store already holds.
  SSL_CTX* const ctx = Context();
  if (!ctx || SSL_CTX_set_default_verify_paths(ctx) != 1) {
    VKX_DEBUG(kLog, "Error opening system " << file << " cert store");
    ERR_clear_error();
    return;
  }
  // Count the certificates the default file put into the store, for the log (the file is
  // read once: the directory is only looked at when a chain is verified).
  int count = 0;
  const STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(SSL_CTX_get_cert_store(ctx));
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    // The store can hold CRLs beside certificates, so only objects of the certificate type are
    // counted.
    count += X509_OBJECT_get_type(sk_X509_OBJECT_value(objects, i)) == X509_LU_X509 ? 1 : 0;
  }
  ERR_clear_error();
  VKX_DEBUG(kLog, "Loaded " << count << " certificates from store " << file);
}

// This hook and the two after it log the request and answer false; nothing is read, written or
// removed here.
bool NimbaloSecurity::onReadPEM(const std::string& name, int kind) {
  VKX_DEBUG(kLog, "onReadPEM for " << name << " type " << kind);
  return false;
}
bool NimbaloSecurity::onWritePEM(const std::string& name, int kind) {
  VKX_DEBUG(kLog, "onWritePEM for " << name << " type " << kind);
  return false;
}
bool NimbaloSecurity::onRemovePEM(const std::string& name, int kind) {
  VKX_DEBUG(kLog, "onRemovePEM for " << name << " type " << kind);
  return false;
}

bool NimbaloSecurity::isForcingCertOk() const {
  return forceCertOk_;
}
// The flag is read afresh in each verify callback and again after the handshake, so a change also
// reaches connections already under way.
void NimbaloSecurity::setForceCertOk(bool on) {
  forceCertOk_ = on;
}
void NimbaloSecurity::setCertErrorHandler(CertErrorHandler* handler) {
  // Handler calls are made with this mutex held, so once this returns the previous handler is no
  // longer running and may be destroyed. A handler must not call this method from inside its
  // callback, as that would lock the mutex a second time on the same thread.
  std::lock_guard lock(handlerMutex_);
  certErrorHandler_ = handler;
}

// The caller keeps its own reference and still has to free it: the store takes one for itself and
// roots_ takes another. Returns false only for a null certificate or when there is no context.
bool NimbaloSecurity::addRootCert(X509* cert) {
  SSL_CTX* const ctx = cert ? Context() : nullptr;
  if (!ctx) {
    return false;
  }
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  if (X509_STORE_add_cert(store, cert) != 1) {
    ERR_clear_error(); // already present
  }
  // The extra reference is the one that the X509Ptr in roots_ will release; without it the
  // certificate would be freed while the caller still uses it.
  X509_up_ref(cert);
  const std::string pem = PemText(cert);
  {
    // The lock covers only the insertion and is released before addRootCertPEM is called.
    std::lock_guard lock(storeMutex_);
    roots_.emplace_back(cert);
  }
  addRootCertPEM(pem);
  return true;
}

// Counts additions, not distinct certificates: adding the same root twice gives 2, since
// addRootCert appends whether or not the store accepted it.
std::size_t NimbaloSecurity::addedRootCount() const {
  std::lock_guard lock(storeMutex_);
  return roots_.size();
}

void NimbaloSecurity::storeCertKey(Kind kind, const std::string& name, X509Ptr cert, PkeyPtr key) {
  // A domain certificate is trusted too: a peer presenting our own certificate is known.
  SSL_CTX* const ctx = kind == DomainCert && cert ? Context() : nullptr;
  if (ctx) {
    if (X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), cert.get()) != 1) {
      ERR_clear_error();
    }
  }
  std::lock_guard lock(storeMutex_);
  // Replaces an earlier pair of the same kind and name. Both pointers are moved in, so the map
  // becomes their owner.
  certs_[{kind, name}] = {std::move(cert), std::move(key)};
}

void NimbaloSecurity::removeCertKey(Kind kind, const std::string& name) {
  std::lock_guard lock(storeMutex_);
  certs_.erase({kind, name});
}

bool NimbaloSecurity::hasCert(Kind kind, const std::string& name) const {
  std::lock_guard lock(storeMutex_);
  return certs_.count({kind, name}) != 0;
}

// Usable before or after the context exists. Before, the list is stored and true is returned
// without the list having been checked; after, the result tells whether OpenSSL accepted it. Null
// clears the stored list, and returns false if there is already a context, whose ciphers then stay
// as they were. The setting covers TLS 1.2 and below, as TLS 1.3 suites are configured separately.
bool NimbaloSecurity::setCipherList(const char* list) {
  SSL_CTX* ctx = nullptr;
  {
    std::lock_guard lock(storeMutex_);
    cipherList_ = list ? list : "";
    ctx = ctx_;
  }
  if (!ctx) {
    return true; // applied when the context is made
  }
  if (!list || SSL_CTX_set_cipher_list(ctx, list) != 1) {
    ERR_clear_error();
    return false;
  }
  return true;
}

// OpenSSL calls this for certificates of the chain and for errors it finds, so it can run several
// times per handshake, on the thread that drives SSL_connect. Returning 0 ends the handshake. When
// the SSL or this object cannot be found, OpenSSL's own verdict passes through.
int NimbaloSecurity::VerifyCallback(int preverifyOk, X509_STORE_CTX* store) {
  VKX_DEBUG(kLog, "verifyCallback: code " << preverifyOk);
  auto* ssl =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  SSL_CTX* ctx = ssl ? SSL_get_SSL_CTX(ssl) : nullptr;
  if (!ctx) {
    VKX_DEBUG(kLog, "verifyCallback: can't get SSL CTX");
    return preverifyOk;
  }
  auto* self = static_cast<NimbaloSecurity*>(SSL_CTX_get_app_data(ctx));
  if (!self) {
    VKX_DEBUG(kLog, "verifyCallback: invalid SSL CTX app data");
    return preverifyOk;
  }
  const int err = X509_STORE_CTX_get_error(store);
  const int depth = X509_STORE_CTX_get_error_depth(store);
  VKX_DEBUG(kLog, "verifyCallback: err= " << err << " depth= " << depth);
  VKX_DEBUG(kLog, "verifyCallback: err= " << X509_verify_cert_error_string(err));
  if (self->isForcingCertOk()) {
    VKX_DEBUG(kLog, "verifyCallback: forcing OK");
    // Both the chain's error and the result stored on the SSL are reset, so that a later
    // SSL_get_verify_result agrees with the forced acceptance. The leaf is kept for the report,
    // but no error bits are recorded on this path.
    X509_STORE_CTX_set_error(store, X509_V_OK);
    SSL_set_verify_result(ssl, X509_V_OK);
    if (depth == 0) {
      if (X509* cert = X509_STORE_CTX_get_current_cert(store)) {
        X509_up_ref(cert);
        ConnectionOf(ssl)->depthZero.reset(cert);
      }
    }
    return 1;
  }
  X509* cert = X509_STORE_CTX_get_current_cert(store);
  if (!cert) {
    VKX_DEBUG(kLog, "verifyCallback: no cert");
    return preverifyOk;
  }
  VKX_DEBUG(kLog, "verifyCallback: cert subject= " << NameText(X509_get_subject_name(cert)));
  VKX_DEBUG(kLog, "verifyCallback: cert issuer= " << NameText(X509_get_issuer_name(cert)));
  VKX_DEBUG(kLog, "verifyCallback: cert notBefore= " << TimeText(X509_get0_notBefore(cert)));
  VKX_DEBUG(kLog, "verifyCallback: cert notAfter= " << TimeText(X509_get0_notAfter(cert)));
  Connection* connection = ConnectionOf(ssl);
  // ORed, not assigned, because one chain can show several faults. An expired certificate in a
  // chain without a known root ends with both kValidity and kUntrusted set.
  connection->errorBits |= ErrorBits(err);
  // Above the leaf, the error is noted in errorBits and the walk goes on; the decision falls at
  // depth 0, on the error code that the context reports there.
  if (depth > 0) {
    return 1;
  }
  // The current certificate is only borrowed from the store context, so a reference is taken to
  // keep it past the callback.
  X509_up_ref(cert);
  connection->depthZero.reset(cert);
  if (err == X509_V_OK) {
    VKX_DEBUG(kLog, "verifyCallback: all OK");
    return preverifyOk;
  }
  VKX_DEBUG(kLog, "verifyCallback: cert not found in KnownCerts store; rejecting");
  return 0;
}

// Reports every outcome that FinishClientHandshake reaches, a match included, so the handler must
// look at the error bits rather than take the call itself as a failure.
void NimbaloSecurity::onCertNameCheck(SSL* ssl, int result, const std::string& expected,
                                      const std::string& actual) {
  Connection* connection = ConnectionOf(ssl);
  X509Ptr cert(SSL_get1_peer_certificate(ssl));
  // After a failed handshake the SSL may not give out a peer certificate; the leaf saved by
  // VerifyCallback then supplies the details. If that is missing as well, the text fields stay
  // empty and the handler is still called.
  if (!cert && connection->depthZero) {
    X509_up_ref(connection->depthZero.get());
    cert.reset(connection->depthZero.get());
  }
  std::string subject, issuer, notBefore, notAfter, pem;
  if (!cert) {
    VKX_DEBUG(kLog, "onCertNameCheck: no certificate info");
  } else {
    subject = NameText(X509_get_subject_name(cert.get()));
    issuer = NameText(X509_get_issuer_name(cert.get()));
    notBefore = TimeText(X509_get0_notBefore(cert.get()));
    notAfter = TimeText(X509_get0_notAfter(cert.get()));
    pem = PemText(cert.get());
    if (pem.empty()) {
      VKX_DEBUG(kLog, "onCertNameCheck: failed to convert X.509 to PEM");
    }
    VKX_DEBUG(kLog, "onCertNameCheck: subject= " << subject);
    VKX_DEBUG(kLog, "onCertNameCheck: issuer= " << issuer);
    VKX_DEBUG(kLog, "onCertNameCheck: notBefore= " << notBefore);
    VKX_DEBUG(kLog, "onCertNameCheck: notAfter= " << notAfter);
  }
  VKX_DEBUG(kLog, "onCertNameCheck: expected= " << expected);
  VKX_DEBUG(kLog, "onCertNameCheck: actual= " << actual);
  if (result == NameMismatch) {
    // Added to the connection's own bits, so CheckServer, which reads them after this call,
    // returns the mismatch to its caller too.
    connection->errorBits |= kNameMismatch;
  }
  std::lock_guard lock(handlerMutex_);
  if (certErrorHandler_) {
    certErrorHandler_->onCertificateError(subject, issuer, notBefore, notAfter, expected, actual,
                                          connection->errorBits, pem);
  }
}

// For a verification done elsewhere: there is no SSL or certificate at hand, so the dates, the
// actual names and the PEM text are passed empty and the bits come from the single code.
void NimbaloSecurity::onStackVerifyFailure(int code, int depth, const std::string& subject,
                                           const std::string& issuer, const std::string& expected) {
  VKX_DEBUG(kLog,
            "stack verification: err= " << code << " depth= " << depth << " subject= " << subject);
  std::lock_guard lock(handlerMutex_);
  if (certErrorHandler_) {
    certErrorHandler_->onCertificateError(subject, issuer, {}, {}, expected, {}, ErrorBits(code),
                                          {});
  }
}

// The order of the tests sets the result: a failed handshake comes first, then forced acceptance,
// and only then the name comparison. Each path reports once through onCertNameCheck. A finished
// handshake without a peer certificate counts as a name mismatch.
NimbaloSecurity::CheckResult NimbaloSecurity::FinishClientHandshake(SSL* ssl, bool handshakeOk,
                                                                    const std::string& domain) {
  if (!handshakeOk) {
    onCertNameCheck(ssl, HandshakeFailed, domain, {});
    return HandshakeFailed;
  }
  X509Ptr cert(SSL_get1_peer_certificate(ssl));
  const std::string names = cert ? CertNames(cert.get()) : std::string();
  if (isForcingCertOk()) {
    onCertNameCheck(ssl, Forced, domain, names);
    return Forced;
  }
  if (cert && NameMatches(cert.get(), domain)) {
    onCertNameCheck(ssl, NameOk, domain, names);
    return NameOk;
  }
  VKX_DEBUG(kLog, "Certificate name mismatch: trying to connect to <"
                      << domain << "> remote cert domain(s) are <" << names << ">");
  onCertNameCheck(ssl, NameMismatch, domain, names);
  return NameMismatch;
}

// Makes one blocking test connection. address is the numeric IPv4 address to dial, while domain is
// the name the certificate must carry. errorBits may be null. When no context or SSL can be made,
// the method returns HandshakeFailed without telling the handler and leaves errorBits untouched.
NimbaloSecurity::CheckResult NimbaloSecurity::CheckServer(const std::string& address, int port,
                                                          const std::string& domain, int timeoutMs,
                                                          const std::string& clientCertName,
                                                          int* errorBits) {
  SSL_CTX* const ctx = Context();
  if (!ctx) {
    return HandshakeFailed;
  }
  EnsureTrust();
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx), &SSL_free);
  if (!ssl) {
    return HandshakeFailed;
  }
  // Client certificate: the user certificate of the account, else none.
  if (!clientCertName.empty()) {
    std::lock_guard lock(storeMutex_);
    auto it = certs_.find({UserCert, clientCertName});
    // Both halves are needed to authenticate, so an incomplete pair is treated as none. The SSL
    // takes its own references, which lets the lock go before the handshake and allows the entry
    // to be removed meanwhile.
    if (it != certs_.end() && it->second.first && it->second.second) {
      SSL_use_certificate(ssl.get(), it->second.first.get());
      SSL_use_PrivateKey(ssl.get(), it->second.second.get());
    }
  }
  // Server name indication only for a host name, never for an address.
  in_addr numeric{};
  const bool isIp = inet_pton(AF_INET, domain.c_str(), &numeric) == 1;
  if (!domain.empty() && !isIp) {
    SSL_set_tlsext_host_name(ssl.get(), domain.c_str());
  }

  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return FinishClientHandshake(ssl.get(), false, domain);
  }
  // Closes the socket on every way out. SSL_set_fd does not hand over ownership, and because this
  // object is declared after ssl it is destroyed first.
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  bool ok = inet_pton(AF_INET, address.c_str(), &to.sin_addr) == 1;
  // Split into seconds and microseconds: 1500 ms gives 1 s and 500000 us. The limit holds for each
  // socket operation, not for the handshake as a whole, and 0 means no limit.
  timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  ok = ok && connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  if (ok) {
    SSL_set_fd(ssl.get(), fd);
    // Notes whether the server asks for a client certificate.
    bool certificateRequested = false;
    SSL_set_cert_cb(
        ssl.get(),
        [](SSL*, void* arg) {
          *static_cast<bool*>(arg) = true;
          // Returning 1 lets the handshake go on with the certificate set earlier, or with none.
          return 1;
        },
        &certificateRequested);
    const int r = SSL_connect(ssl.get());
    ok = r == 1;
    if (!ok) {
      VKX_DEBUG(kLog, "CheckServer: handshake with " << address << ":" << port
                                                     << " failed: " << SSL_get_error(ssl.get(), r));
    } else if (certificateRequested) {
      // With TLS 1.3 the server judges our certificate after our side of the handshake has
      // ended: its refusal arrives as an alert right after it.
      const timeval shortWait{0, kClientCertVerdictMs * 1000};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &shortWait, sizeof shortWait);
      char byte = 0;
      // Peeking processes a waiting alert but leaves any application data unread. Only a protocol
      // error counts as a refusal; received data, a timeout or a plain close leaves the result
      // alone.
      const int n = SSL_peek(ssl.get(), &byte, 1);
      if (n <= 0 && SSL_get_error(ssl.get(), n) == SSL_ERROR_SSL) {
        VKX_DEBUG(kLog,
                  "CheckServer: " << address << ":" << port << " refused our client certificate");
        ok = false;
      }
    }
    // Done after the SSL_get_error calls, which look at this thread's error queue to classify a
    // failure.
    ERR_clear_error();
  } else {
    VKX_DEBUG(kLog, "CheckServer: cannot connect to " << address << ":" << port);
  }
  const CheckResult result = FinishClientHandshake(ssl.get(), ok, domain);
  if (errorBits) {
    *errorBits = ConnectionOf(ssl.get())->errorBits;
  }
  // Sends the closing alert without waiting for the peer's answer. It is skipped after a failure,
  // because OpenSSL does not allow a shutdown on a connection that had a fatal error.
  if (ok) {
    SSL_shutdown(ssl.get());
  }
  return result;
}

// Fills the directory with agent.pem (certificate, then key), one file per added root and
// cafile.pem with the combined trust. Returns false when a write fails; having no pair under the
// name is not a failure, it just leaves agent.pem unwritten.
bool NimbaloSecurity::WriteCertificateDirectory(const std::string& dir, const std::string& name,
                                                const std::string& passphrase) const {
  ::mkdir(dir.c_str(), 0700);
  const mode_t old = ::umask(077); // the key never becomes readable by others
  bool ok = true;
  {
    std::lock_guard lock(storeMutex_);
    auto it = certs_.find({UserCert, name});
    // The account's user certificate is preferred; a domain certificate of the same name serves
    // when there is none.
    if (it == certs_.end()) {
      it = certs_.find({DomainCert, name});
    }
    if (it != certs_.end() && it->second.first && it->second.second) {
      BioPtr out(BIO_new_file((dir + "/agent.pem").c_str(), "w"));
      // An empty passphrase writes the key unencrypted, protected by the file mode alone;
      // otherwise it is encrypted with AES-256-CBC.
      const bool encrypt = !passphrase.empty();
      ok = out && PEM_write_bio_X509(out.get(), it->second.first.get()) &&
           PEM_write_bio_PrivateKey(
               out.get(), it->second.second.get(), encrypt ? EVP_aes_256_cbc() : nullptr,
               encrypt ? reinterpret_cast<const unsigned char*>(passphrase.data()) : nullptr,
               encrypt ? static_cast<int>(passphrase.size()) : 0, nullptr, nullptr);
    }
    // Added roots under their subject hash, for the directory lookup of running contexts.
    std::map<unsigned long, int> used;
    for (const X509Ptr& root : roots_) {
      const unsigned long hash = X509_subject_name_hash(root.get());
      char file[32];
      // OpenSSL looks for hash.0, hash.1 and so on until one is absent, so numbers must start at 0
      // without gaps. used[hash] starts at 0: two roots with subject hash 1a2b3c4d become
      // "1a2b3c4d.0" and "1a2b3c4d.1".
      std::snprintf(file, sizeof file, "/%08lx.%d", hash, used[hash]++);
      BioPtr out(BIO_new_file((dir + file).c_str(), "w"));
      ok = ok && out && PEM_write_bio_X509(out.get(), root.get());
    }
  }
  // The trust: the system bundle, then the added roots.
  // The trust: OpenSSL's default verify paths as our own context reads them (the variables
  // SSL_CERT_FILE and SSL_CERT_DIR included), then the added roots.
  std::string bundle = DefaultTrustedRootsPem();
  for (const std::string& pem : rootCertificates()) {
    bundle += pem;
  }
  {
    // Domain certificates are trusted as well, as in our own contexts.
    std::lock_guard lock(storeMutex_);
    for (const auto& [key, pair] : certs_) {
      if (key.first == DomainCert && pair.first) {
        bundle += PemText(pair.first.get());
      }
    }
  }
  {
    std::ofstream out(dir + "/cafile.pem", std::ios::binary | std::ios::trunc);
    out << bundle;
    ok = ok && out.good();
  }
  ::umask(old);
  return ok;
}

// Accepts a PEM file holding both certificate and key, or a PKCS#12 file. Returns 0 on success, -1
// for an unknown kind and -2 when the file cannot be read or does not hold a matching pair.
// Nothing is stored unless both parts are present and belong together.
int addCertKeyPair(const char* passphrase, const char* path, NimbaloSecurity& security, int kind,
                   const std::string& name) {
  if (kind != NimbaloSecurity::DomainCert && kind != NimbaloSecurity::UserCert) {
    return -1;
  }
  if (!path) {
    return -2;
  }
  BioPtr file(BIO_new_file(path, "rb"));
  if (!file) {
    VKX_DEBUG(kLog, "addCertKeyPair: opening file failed: " << ERR_get_error());
    ERR_clear_error();
    return -2;
  }
  PasswordCallbackData pw{passphrase};
  X509Ptr cert(PEM_read_bio_X509(file.get(), nullptr, &PasswordCallback, &pw));
  PkeyPtr key;
  if (cert) {
    // Rewinds because the key may stand before the certificate in the file, and the first read has
    // already passed over it.
    BIO_reset(file.get());
    key.reset(PEM_read_bio_PrivateKey(file.get(), nullptr, &PasswordCallback, &pw));
    if (!key) {
      VKX_DEBUG(kLog, "addCertKeyPair: loading as PEM PrivateKey failed: " << ERR_get_error());
    }
  } else {
    VKX_DEBUG(kLog, "addCertKeyPair: loading as PEM X.509 cert failed: " << ERR_get_error());
  }
  ERR_clear_error();
  STACK_OF(X509)* extra = nullptr;
  // PKCS#12 is tried only when no PEM certificate was found. A PEM file with a certificate but no
  // readable key goes straight to the -2 below.
  if (!cert && !key) {
    BIO_reset(file.get());
    PKCS12* p12 = d2i_PKCS12_bio(file.get(), nullptr);
    if (!p12) {
      VKX_DEBUG(kLog, "addCertKeyPair: loading as PKCS#12 failed: " << ERR_get_error());
    } else {
      EVP_PKEY* k = nullptr;
      X509* c = nullptr;
      // k and c are handed over as new references, which the resets below take into ownership;
      // after a failed parse both are null and the resets do nothing harmful. A null passphrase is
      // tried as an empty one.
      if (PKCS12_parse(p12, passphrase ? passphrase : "", &k, &c, &extra) != 1) {
        VKX_DEBUG(kLog,
                  "addCertKeyPair: parsing of the loaded PKCS#12 failed: " << ERR_get_error());
      }
      cert.reset(c);
      key.reset(k);
      PKCS12_free(p12);
    }
    ERR_clear_error();
  }
  if (!cert || !key) {
    sk_X509_pop_free(extra, X509_free);
    return -2;
  }
  // Catches a key that does not belong to the certificate before the pair is stored, where it
  // would otherwise show up only in a later handshake.
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    VKX_DEBUG(kLog, "addCertKeyPair: failed to add cert/key pair");
    ERR_clear_error();
    sk_X509_pop_free(extra, X509_free);
    return -2;
  }
  VKX_DEBUG(kLog, "addCertKeyPair: loaded certificate & key pair");
  VKX_DEBUG(kLog, "addCertKeyPair: cert subject: " << NameText(X509_get_subject_name(cert.get())));
  VKX_DEBUG(kLog, "addCertKeyPair: cert issuer: " << NameText(X509_get_issuer_name(cert.get())));
  // The cast holds because kind was checked at the top. cert and key are empty after the moves,
  // which is why the subject and issuer are logged first.
  security.storeCertKey(static_cast<NimbaloSecurity::Kind>(kind), name, std::move(cert),
                        std::move(key));
  const int count = extra ? sk_X509_num(extra) : 0;
  if (count > 0) {
    VKX_DEBUG(kLog, "addCertKeyPair: " << count << " additional certs found");
    for (int i = 0; i < count; ++i) {
      X509* c = sk_X509_value(extra, i);
      VKX_DEBUG(kLog, "addCertKeyPair: additional root cert, subject: "
                          << NameText(X509_get_subject_name(c)));
      VKX_DEBUG(kLog, "addCertKeyPair:                        issuer: "
                          << NameText(X509_get_issuer_name(c)));
      // The further certificates of a PKCS#12 file, usually its issuers, become trusted roots.
      // addRootCert takes its own references, so the stack can be freed afterwards.
      security.addRootCert(c);
    }
  }
  sk_X509_pop_free(extra, X509_free);
  return 0;
}

// Makes a self-signed certificate with a new 2048-bit RSA key and stores it as the domain's
// certificate, which also makes it trusted. If the key, the certificate object or the signature
// fails, it returns without storing anything, so a caller that needs to know asks hasCert.
void GenerateDomainCertificate(NimbaloSecurity& security, const std::string& domain) {
  PkeyPtr key(EVP_RSA_gen(2048));
  X509Ptr cert(X509_new());
  if (!key || !cert) {
    ERR_clear_error();
    return;
  }
  // The field counts from zero, so 2 means X.509 version 3, which the extensions added below
  // require.
  X509_set_version(cert.get(), 2);
  // A random 64-bit serial from OpenSSL's generator.
  if (BIGNUM* bn = BN_new()) {
    BN_rand(bn, 64, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
    BN_free(bn);
  }
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  // Offsets are in seconds from now: valid at once, and for 365 days, as 365 * 86400 = 31536000.
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 31536000L);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* subject = X509_get_subject_name(cert.get());
  const auto* text = reinterpret_cast<const unsigned char*>(domain.c_str());
  X509_NAME_add_entry_by_txt(subject, "O", MBSTRING_UTF8, text, -1, -1, 0);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8, text, -1, -1, 0);
  // Issuer equals subject, as a self-signed certificate needs. The name is copied, so the subject
  // has to be complete by now.
  X509_set_issuer_name(cert.get(), subject);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, cert.get(), cert.get(), nullptr, nullptr, 0);
  // For "example.com" this gives "URI:sip:example.com,DNS:example.com", so the certificate passes
  // NameMatches both as a host name and as a SIP domain.
  const std::string alt = "URI:sip:" + domain + ",DNS:" + domain;
  for (auto [nid, value] : {std::pair<int, const char*>{NID_subject_alt_name, alt.c_str()},
                            {NID_basic_constraints, "CA:FALSE"}}) {
    if (X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value)) {
      X509_add_ext(cert.get(), ext, -1);
      X509_EXTENSION_free(ext);
    }
  }
  // The signature covers every field and extension, so it must come last; a later change would
  // invalidate it. X509_sign returns the signature's size, hence 0 for failure.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) {
    ERR_clear_error();
    return;
  }
  security.storeCertKey(NimbaloSecurity::DomainCert, domain, std::move(cert), std::move(key));
}

// Adds the certificates of a PEM text held in memory and returns how many were read, duplicates
// included. The buffer is not copied, so it must stay valid during the call.
int AddRootCertificatesFromPem(NimbaloSecurity& security, const void* data, std::size_t length) {
  BioPtr bio(BIO_new_mem_buf(data, static_cast<int>(length)));
  int count = 0;
  // Ends at the first read that yields no certificate. That is also how the normal end of the data
  // shows, and it leaves an error in the queue, which is cleared after the loop.
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    VKX_DEBUG(kLog, "AddCertificates: adding " << NameText(X509_get_subject_name(cert)));
    security.addRootCert(cert);
    // Releases the reference from the read; addRootCert has taken its own.
    X509_free(cert);
    ++count;
  }
  ERR_clear_error();
  VKX_DEBUG(kLog, "AddCertificates: added " << count << " certs");
  return count;
}
