// TLS operations of the SIP manager: TLS start, certificates of the accounts, added trusted
// roots, the accept-any switch and the certificate reports to the main program.
//
// Sofia's TLS transport verifies by settings and reports nothing per connection, so the
// manager checks a TLS server itself before an account or a probe first uses it: the
// security object's own connection gives the exact error bits and name check for the report,
// and a server it refuses is never handed to the stack. The stack's transport verifies the
// chain and its dates again against the same roots (its file is written from the same default
// verify paths, SSL_CERT_FILE and SSL_CERT_DIR included), unless accept-any is on; the name is
// judged by the check alone, with the one rule of NimbaloSecurity::NameMatches. A certificate
// the transport refuses all the same (a farm whose members differ) fails the registrations
// waiting on it at once, as a refusal of the check does.
//
// Every other request the stack would send over TLS (a call, a message, a subscription to a
// host other than the account's checked server) waits for the same check of its next hop;
// a server the check refuses fails the request with the certificate cause and is never given
// the request. Servers the check accepted are remembered until the trust changes.
#include "core_events.h"
#include "error_registry.h"
#include "log.h"
#include "nimbalo_security.h"
#include "sip_call_manager.h"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netdb.h>
#include <openssl/rand.h>
#include <resolv.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iterator>

namespace {

constexpr const char* kLog = "sip_call_manager";
constexpr int kTlsAttempts = 10;
constexpr int kTlsCheckMs = 8000;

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

// From the kernel's generator, as OpenSSL's own is seeded: the passphrase is made with the SIP
// manager, and asking OpenSSL would set the whole TLS library up in a program that may never
// open a TLS transport.
std::string RandomHex(int bytes) {
  std::vector<unsigned char> raw(static_cast<std::size_t>(bytes));
  std::size_t filled = 0;
  while (filled < raw.size()) {
    const ssize_t n = getrandom(raw.data() + filled, raw.size() - filled, 0);
    if (n > 0) {
      filled += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      RAND_bytes(raw.data(), bytes); // no getrandom: OpenSSL's generator then
      break;
    }
  }
  static const char* const kHex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

// A private folder for the transport's certificate files (owner-only).
std::string MakePrivateDirectory() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/vkx-tls-XXXXXX";
  if (!mkdtemp(pattern.data())) {
    return {};
  }
  return pattern;
}

std::string Ipv4Of(const std::string& host) {
  in_addr addr{};
  if (inet_pton(AF_INET, host.c_str(), &addr) == 1) {
    return host;
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* result = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &result) != 0 || !result) {
    return {};
  }
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(result->ai_addr)->sin_addr, text, sizeof text);
  freeaddrinfo(result);
  return text;
}

// The server a TLS next hop without a port stands for (RFC 3263 4.2): the target of the
// domain's "_sips._tcp" SRV record of the lowest priority (of those, the heaviest), else
// the domain itself at 5061. A hop with a port, or given by its address, is taken as it is.
struct TlsServer {
  std::string host;
  int port = 0;
};

TlsServer ResolveTlsHop(const std::string& host, int port) {
  in_addr numeric{};
  if (port != 0 || inet_pton(AF_INET, host.c_str(), &numeric) == 1 || host.empty()) {
    return {host, port != 0 ? port : 5061};
  }
  const std::string name = "_sips._tcp." + host;
  unsigned char answer[4096];
  struct __res_state state {};
  if (res_ninit(&state) != 0) {
    return {host, 5061};
  }
  const int length = res_nquery(&state, name.c_str(), ns_c_in, ns_t_srv, answer, sizeof answer);
  res_nclose(&state);
  ns_msg message;
  if (length <= 0 || ns_initparse(answer, length, &message) != 0) {
    VKX_DEBUG(kLog, "TLS hop " << host << ": no " << name << " records, port 5061");
    return {host, 5061};
  }
  TlsServer best;
  int bestPriority = 65536;
  int bestWeight = -1;
  for (int i = 0; i < ns_msg_count(message, ns_s_an); ++i) {
    ns_rr record;
    if (ns_parserr(&message, ns_s_an, i, &record) != 0 || ns_rr_type(record) != ns_t_srv ||
        ns_rr_rdlen(record) < 7) {
      continue;
    }
    const unsigned char* data = ns_rr_rdata(record);
    const int priority = ns_get16(data);
    const int weight = ns_get16(data + 2);
    const int targetPort = ns_get16(data + 4);
    char target[NS_MAXDNAME] = {};
    if (dn_expand(ns_msg_base(message), ns_msg_end(message), data + 6, target, sizeof target) < 0 ||
        targetPort == 0 || std::string(target).empty() || std::string(target) == ".") {
      continue; // "." says the service is not offered there
    }
    if (priority < bestPriority || (priority == bestPriority && weight > bestWeight)) {
      best = {target, targetPort};
      bestPriority = priority;
      bestWeight = weight;
    }
  }
  if (best.port == 0) {
    VKX_DEBUG(kLog, "TLS hop " << host << ": no usable " << name << " record, port 5061");
    return {host, 5061};
  }
  VKX_DEBUG(kLog, "TLS hop " << host << ": " << name << " names " << best.host << ":" << best.port);
  return best;
}

// How a refused TLS server reaches the caller: as the local 503 the stack gives for a
// connection it could not make.
vkx::SipFailure TlsRefusal() {
  vkx::SipFailure failure;
  failure.isResponse = true;
  failure.fromNetwork = false;
  failure.status = 503;
  failure.reason = "TLS certificate not accepted";
  return failure;
}

} // namespace

int SipCallManager::InitTls(int strongCiphers, int tlsV1Only, const char* domain,
                            const char* certificateFile, const char* passphrase) {
  if (!started_ || !security_) {
    return -2;
  }
  std::lock_guard lock(tlsMutex_);
  if (tlsTransport_ || tlsPrepared_) {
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
    // A new RSA key takes from a tenth of a second to half a second: it is made when the
    // transport that presents it opens, so that a start without TLS accounts does not wait.
    VKX_DEBUG(kLog, "InitTls: the domain cert is generated when the TLS transport opens");
    tlsDomainCertToGenerate_ = name;
  }
  tlsDomain_ = name;
  {
    // An account's user certificate set before TLS start stays the one presented.
    std::lock_guard names(tlsChecksMutex_);
    if (tlsAgentName_.empty()) {
      tlsAgentName_ = name;
    }
  }
  if (tlsDirectory_.empty()) {
    tlsDirectory_ = MakePrivateDirectory();
  }
  if (tlsPassphrase_.empty()) {
    tlsPassphrase_ = RandomHex(24);
  }
  security_->setCertErrorHandler(this);
  if (tlsDirectory_.empty()) {
    VKX_DEBUG(kLog, "InitTls: cannot make a folder for the certificates");
    VKX_DEBUG(kLog, "InitTls: failed to create a TLS transport");
    return -2;
  }
  tlsPrepared_ = true;
  // Once a TLS transport is bound, sofia gives every request without an explicit Contact a
  // sips: Contact, plain UDP and TCP accounts included; so the transport opens only when an
  // account uses TLS.
  bool anyTlsUser = false;
  {
    std::lock_guard users(usersMutex_);
    for (const auto& [id, user] : users_) {
      anyTlsUser = anyTlsUser || user.transport == 1;
    }
  }
  if (!anyTlsUser) {
    VKX_DEBUG(kLog, "InitTls: the TLS transport opens when an account uses TLS");
    return 0;
  }
  return OpenTlsTransport();
}

void SipCallManager::PrepareTlsPassphrase() {
  if (tlsPort_ != 0 && tlsPassphrase_.empty()) {
    tlsPassphrase_ = RandomHex(24);
    stack_->prepareTls(tlsPassphrase_);
  }
}

int SipCallManager::OpenTlsTransport() {
  if (!tlsDomainCertToGenerate_.empty()) {
    VKX_DEBUG(kLog, "TLS: generating domain cert");
    GenerateDomainCertificate(*security_, tlsDomainCertToGenerate_);
    tlsDomainCertToGenerate_.clear();
  }
  if (!WriteTlsDirectory()) {
    return -2;
  }
  int result = -2;
  // Sofia binds transports when its user agent is made: an idle user agent is made again with
  // the TLS transport; one whose registrations, calls or subscriptions hold handles takes the
  // TLS transport beside its others (see DialogUsageManager::restartUserAgent).
  for (int attempt = 0; attempt < kTlsAttempts; ++attempt) {
    const int r = RestartWithTls(tlsPort_);
    if (r == 0) {
      result = 0;
      break;
    }
    if (r == -1) {
      VKX_DEBUG(kLog, "TLS: the SIP stack is in use (registrations or calls) and cannot take "
                      "these TLS settings now");
      break;
    }
    ++tlsPort_;
  }
  if (result == 0) {
    tlsTransport_ = true;
    VKX_DEBUG(kLog, "TLS: TLS transport on port " << tlsPort_);
  } else {
    VKX_DEBUG(kLog, "TLS: failed to create a TLS transport");
  }
  return result;
}

void SipCallManager::OpenTlsTransportWhenPrepared() {
  std::lock_guard lock(tlsMutex_);
  if (tlsPrepared_ && !tlsTransport_) {
    OpenTlsTransport();
  }
}

bool SipCallManager::WriteTlsDirectory() {
  std::string agent;
  {
    std::lock_guard names(tlsChecksMutex_);
    agent = tlsAgentName_;
  }
  if (!security_->WriteCertificateDirectory(tlsDirectory_, agent, tlsPassphrase_)) {
    VKX_DEBUG(kLog, "TLS: cannot write the certificate files");
    return false;
  }
  return true;
}

int SipCallManager::RestartWithTls(int port) {
  resip::TlsTransportSettings settings;
  settings.port = port;
  settings.certificateDir = tlsDirectory_;
  settings.passphrase = tlsPassphrase_;
  settings.verifyServer = !security_->isForcingCertOk();
  auto done = std::make_shared<std::promise<int>>();
  std::future<int> result = done->get_future();
  dum_->post([this, settings, done] { done->set_value(dum_->restartUserAgent(settings)); });
  if (result.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    VKX_DEBUG(kLog, "TLS: the SIP thread did not answer");
    return -2;
  }
  return result.get();
}

void SipCallManager::RefreshTls() {
  ForgetTlsHops();
  std::lock_guard lock(tlsMutex_);
  if (!tlsTransport_) {
    return;
  }
  // Roots reach running contexts through the hashed files; the presented certificate and
  // the verification policy need a new transport.
  const int r = WriteTlsDirectory() ? RestartWithTls(tlsPort_) : -2;
  if (r == -1) {
    VKX_DEBUG(kLog, "TLS: the stack is in use; the new certificates and policy apply when it "
                    "is idle again");
  } else if (r != 0) {
    VKX_DEBUG(kLog, "TLS: the TLS transport could not be made again");
    tlsTransport_ = false;
  }
}

void SipCallManager::RefreshTrustedRoots() {
  ForgetTlsHops();
  std::lock_guard lock(tlsMutex_);
  // The transport looks its trust anchors up in the hashed files at every handshake: a new
  // root needs only the files, and the user agent, its calls and registrations stay as they are.
  if (tlsTransport_) {
    WriteTlsDirectory();
  }
}

void SipCallManager::CheckTlsServer(const std::string& host, int port,
                                    const std::string& clientCertName,
                                    std::function<void(bool usable, int errorBits)> done) {
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(tlsChecksMutex_);
  for (auto it = tlsChecks_.begin(); it != tlsChecks_.end();) {
    if (*it->done) {
      it->thread.join();
      it = tlsChecks_.erase(it);
    } else {
      ++it;
    }
  }
  tlsChecks_.push_back(
      {std::thread([this, host, port, clientCertName, done = std::move(done), finished] {
         int bits = 0;
         // The server found through the domain's SRV record must hold a certificate for the
         // domain itself (RFC 5922 4.1).
         const TlsServer server = ResolveTlsHop(host, port);
         const NimbaloSecurity::CheckResult r = security_->CheckServer(
             Ipv4Of(server.host), server.port, host, kTlsCheckMs, clientCertName, &bits);
         const bool usable = r == NimbaloSecurity::Forced || r == NimbaloSecurity::NameOk;
         VKX_DEBUG(kLog, "TLS check of " << host << " at " << server.host << ":" << server.port
                                         << ": result " << r << " bits " << bits);
         dum_->post([done, usable, bits] { done(usable, bits); });
         *finished = true;
       }),
       finished});
}

void SipCallManager::JoinTlsChecks() {
  std::list<TlsCheck> checks;
  {
    std::lock_guard lock(tlsChecksMutex_);
    checks.swap(tlsChecks_);
  }
  for (TlsCheck& check : checks) {
    check.thread.join();
  }
}

bool SipCallManager::StartTlsCheck(SipUser& user) {
  if (user.transport != 1 || !tlsTransport_) {
    return false;
  }
  const int id = user.GetId();
  if (tlsCheckUsers_.count(id)) {
    return true; // the registration follows the check under way
  }
  std::string host;
  int port = 0;
  try {
    const std::string proxy = user.GetProxy();
    const resip::Uri hop = proxy.empty() ? user.aor.uri() : resip::Uri("sip:" + proxy);
    host = hop.host();
    port = hop.port(); // 0: the server is found by the domain's SRV record
  } catch (const resip::BaseException& e) {
    VKX_DEBUG(kLog, "TLS check: bad next hop: " << e.what());
    return false;
  }
  std::string agent;
  {
    std::lock_guard names(tlsChecksMutex_);
    agent = tlsAgentName_;
  }
  tlsCheckUsers_.insert(id);
  unsigned generation = 0;
  {
    std::lock_guard names(tlsChecksMutex_);
    generation = tlsTrustGeneration_;
  }
  CheckTlsServer(host, port, agent, [this, id, host, port, generation](bool usable, int bits) {
    if (usable) {
      RememberTlsHop(host, port, generation);
    }
    FinishTlsCheck(id, usable, bits);
  });
  return true;
}

void SipCallManager::JudgeTlsHop(const std::string& host, int port,
                                 std::function<void(bool)> done) {
  if (!security_ || !tlsTransport_ || security_->isForcingCertOk()) {
    done(true); // no TLS transport to send over, or any certificate is accepted
    return;
  }
  std::string agent;
  unsigned generation = 0;
  {
    std::lock_guard lock(tlsChecksMutex_);
    if (acceptedTlsHops_.count({host, port})) {
      done(true);
      return;
    }
    agent = tlsAgentName_;
    generation = tlsTrustGeneration_;
  }
  VKX_DEBUG(kLog, "TLS check of the next hop " << host << ":" << port);
  CheckTlsServer(host, port, agent,
                 [this, host, port, generation, done = std::move(done)](bool usable, int bits) {
                   if (usable) {
                     RememberTlsHop(host, port, generation);
                   } else {
                     VKX_DEBUG(kLog, "TLS server " << host << ":" << port << " refused (error bits "
                                                   << bits << "); the request is not sent");
                   }
                   done(usable);
                 });
}

void SipCallManager::RecheckTlsHop(const std::string& host, int port,
                                   std::function<void(bool)> done) {
  if (!security_ || !tlsTransport_ || security_->isForcingCertOk()) {
    done(true);
    return;
  }
  std::string agent;
  {
    std::lock_guard lock(tlsChecksMutex_);
    agent = tlsAgentName_;
  }
  CheckTlsServer(host, port, agent, [this, host, port, done = std::move(done)](bool usable, int) {
    if (!usable) {
      std::lock_guard lock(tlsChecksMutex_);
      acceptedTlsHops_.erase({host, port});
    }
    done(usable);
  });
}

void SipCallManager::RememberTlsHop(const std::string& host, int port, unsigned trustGeneration) {
  std::lock_guard lock(tlsChecksMutex_);
  if (trustGeneration == tlsTrustGeneration_) {
    acceptedTlsHops_.insert({host, port});
  }
}

void SipCallManager::ForgetTlsHops() {
  std::lock_guard lock(tlsChecksMutex_);
  acceptedTlsHops_.clear();
  ++tlsTrustGeneration_;
}

void SipCallManager::FinishTlsCheck(int userId, bool usable, int errorBits) {
  std::lock_guard lock(usersMutex_);
  if (tlsCheckUsers_.erase(userId) == 0) {
    return; // unregistered or removed meanwhile
  }
  SipUser* user = FindUser(userId);
  if (!user) {
    return;
  }
  if (usable) {
    user->Register();
    return;
  }
  VKX_DEBUG(kLog, "TLS server of user " << userId << " refused (error bits " << errorBits
                                        << "); no REGISTER sent");
  const int cause = vkx::ReportSipResponseError("SipCallManager::onFailure", TlsRefusal(),
                                                vkx::kScopeAccount, userId, __FILE__, __LINE__);
  user->SetState(Registering);
  PostRegistrationMessage(ApplMessageType::MsgUserRegistrationFailure, *user, nullptr, cause);
  user->SetState(RegistrationFailed);
}

int SipCallManager::SetUserCertificate(int userId, const char* file, const char* passphrase) {
  if (!started_ || !security_) {
    return -2;
  }
  std::string name;
  int result = 0;
  {
    std::lock_guard lock(usersMutex_);
    SipUser* user = FindUser(userId);
    if (!user) {
      return -2;
    }
    name = user->aor.uri().user() + "@" + user->aor.uri().host();
    security_->removeCertKey(NimbaloSecurity::UserCert, name);
    if (file) {
      result = addCertKeyPair(passphrase, file, *security_, NimbaloSecurity::UserCert, name);
    }
  }
  // The stack's TLS transport presents one certificate: the account's user certificate
  // while it has one, else the domain certificate.
  bool changed = false;
  {
    std::lock_guard names(tlsChecksMutex_);
    const std::string agent = file && result == 0 ? name : tlsDomain_;
    if (tlsAgentName_ != agent && (file || tlsAgentName_ == name)) {
      tlsAgentName_ = agent;
      changed = true;
    }
  }
  if (changed) {
    RefreshTls();
  }
  return result;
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
  if (AddRootCertificatesFromPem(*security_, bytes.data(), bytes.size()) > 0) {
    RefreshTrustedRoots();
  }
  return 0;
}

int SipCallManager::AddCertificates(const void* data, int length) {
  if (!started_ || !security_ || !data || length <= 0) {
    return -2;
  }
  const std::string bytes(static_cast<const char*>(data), static_cast<std::size_t>(length));
  if (AddRootCertificatesFromPem(*security_, bytes.data(), bytes.size()) > 0) {
    RefreshTrustedRoots();
  }
  return 0;
}

int SipCallManager::SetTlsOption(int flag) {
  if (!started_ || !security_) {
    return -2;
  }
  const bool on = flag != 0;
  if (security_->isForcingCertOk() != on) {
    security_->setForceCertOk(on);
    RefreshTls(); // the stack's transport verifies, or not, from now on
  }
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
