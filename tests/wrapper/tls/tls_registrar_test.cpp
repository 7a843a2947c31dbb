// SIP over TLS against kamailio with its tls module: the core refuses a server whose
// certificate it cannot trust or whose name does not match, tells the main program why
// (slot 73 with the error bits) and never hands that server to the stack; trusted servers,
// accept-any and a PKCS#12 client certificate register; the account probe finds TLS.
// Certificates are made by the openssl command line for each test process.
#include "../common/core_polling.h"
#include "../common/test_name_server.h"
#include "appl_event_queue.h"
#include "core_entries.h"
#include "kamailio_registrar.h"
#include "sip_account_entries.h"
#include "sip_call_entries.h"
#include "sip_peer_harness.h"
#include "sip_probe_entries.h"
#include "tls_entries.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

using namespace sipharness;

namespace {

constexpr int kCorePort = 5060;
constexpr int kRegistrarPort = 5070;
constexpr int kSelfSignedPort = 5071; // self-signed certificate for 127.0.0.1
constexpr int kOtherNamePort = 5072;  // CA-signed certificate for other.example
constexpr int kClientCertPort = 5073; // CA-signed for 127.0.0.1, requires a client certificate
constexpr int kIpOnlyPort = 5074;     // CA-signed, named sip-server, the address only as IP name
constexpr int kRelayPort = 5075;      // first connection to kIpOnlyPort, later ones self-signed
constexpr int kSrvPort = 5076;        // CA-signed for example.test, named by its SRV record only
constexpr int kSecondPort = 5077;     // CA-signed for 127.0.0.2 (reached through kSecondRelayPort),
                                      // answers REGISTERs kSlowAnswerMs late
constexpr int kSecondRelayPort = 5078; // on 127.0.0.2
constexpr int kSlowAnswerMs = 3000;
// A second server: a proxy of its own whose calls go on to a SIPp peer.
constexpr int kFarProxyPort = 5090;
constexpr int kFarOtherNamePort = 5091; // CA-signed certificate for other.example
constexpr int kFarGoodPort = 5092;      // CA-signed certificate for 127.0.0.1
constexpr int kFarPeerPort = 5095;

struct Report {
  int bits;
  std::string subject, expected, actual, pem;
};
struct Outcome {
  int slot; // 1 registered, 3 failed, 76-79 probe; calls: 8 answered, 12 rejected, 15 ended
  int id;
  int a;
  int b;
};

std::mutex gMutex;
std::vector<Report> gReports;
std::vector<Outcome> gOutcomes;

void OnCertificate(int bits, const char* subject, const char*, const char*, const char*,
                   const char* expected, const char* actual, const void* pem, int length) {
  std::lock_guard lock(gMutex);
  gReports.push_back(
      {bits, subject, expected, actual,
       std::string(static_cast<const char*>(pem), static_cast<std::size_t>(length))});
}
void Add(int slot, int id, int a, int b) {
  std::lock_guard lock(gMutex);
  gOutcomes.push_back({slot, id, a, b});
}
void OnRegistered(int id, const char*, int a, int b) {
  Add(1, id, a, b);
}
void OnRegistrationFailed(int id, int state, int cause) {
  Add(3, id, state, cause);
}
void OnCallAnswered(int callId, int, int) {
  Add(8, callId, 0, 0);
}
void OnCallRejected(int callId, int cause) {
  Add(12, callId, cause, 0);
}
void OnCallEnded(int callId, int cause) {
  Add(15, callId, cause, 0);
}
void OnProbeError(int id, int state, int cause) {
  Add(76, id, state, cause);
}
void OnProbeState(int id, int state) {
  Add(77, id, state, 0);
}
void OnProbeSuccess(int id, int transport) {
  Add(78, id, transport, 0);
}
void OnProbeFailed(int id, int cause) {
  Add(79, id, cause, 0);
}

std::vector<Outcome> OutcomesOf(int id) {
  std::lock_guard lock(gMutex);
  std::vector<Outcome> out;
  for (const Outcome& o : gOutcomes) {
    if (o.id == id) {
      out.push_back(o);
    }
  }
  return out;
}
bool Has(int id, int slot) {
  for (const Outcome& o : OutcomesOf(id)) {
    if (o.slot == slot) {
      return true;
    }
  }
  return false;
}
std::vector<Report> Reports() {
  std::lock_guard lock(gMutex);
  return gReports;
}
std::string Describe(const std::vector<Outcome>& outcomes) {
  std::string out;
  for (const Outcome& o : outcomes) {
    out += std::to_string(o.slot) + "(" + std::to_string(o.a) + "," + std::to_string(o.b) + ") ";
  }
  return out;
}

// A TCP relay on `address` (127.0.0.1 unless given) to 127.0.0.1: its first connection goes
// to one port, every later one to another, as a server farm whose members present different
// certificates.
class SwitchingRelay {
public:
  SwitchingRelay(int port, int firstTarget, int laterTarget, const char* address = "127.0.0.1")
      : first_(firstTarget), later_(laterTarget) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in at = Loopback(port);
    inet_pton(AF_INET, address, &at.sin_addr);
    ok_ = bind(listener_, reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0 &&
          listen(listener_, 8) == 0;
    if (ok_) {
      thread_ = std::thread([this] { Run(); });
    }
  }
  ~SwitchingRelay() {
    stop_ = true;
    if (thread_.joinable()) {
      thread_.join();
    }
    for (std::thread& t : pipes_) {
      t.join();
    }
    close(listener_);
  }
  SwitchingRelay(const SwitchingRelay&) = delete;
  SwitchingRelay& operator=(const SwitchingRelay&) = delete;
  bool ok() const { return ok_; }

private:
  static sockaddr_in Loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
  }
  void Run() {
    int accepted = 0;
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) {
        continue;
      }
      const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) {
        continue;
      }
      const int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const sockaddr_in to = Loopback(accepted++ == 0 ? first_ : later_);
      if (connect(server, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        close(server);
        close(client);
        continue;
      }
      pipes_.emplace_back([this, client, server] { Pipe(client, server); });
    }
  }
  void Pipe(int a, int b) {
    char buffer[16384];
    bool open = true;
    while (open && !stop_) {
      pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
      if (poll(p, 2, 100) <= 0) {
        continue;
      }
      for (int i = 0; i < 2 && open; ++i) {
        if (p[i].revents & (POLLIN | POLLHUP | POLLERR)) {
          const ssize_t n = read(p[i].fd, buffer, sizeof buffer);
          open = n > 0 && write(p[1 - i].fd, buffer, static_cast<std::size_t>(n)) == n;
        }
      }
    }
    close(a);
    close(b);
  }

  int first_;
  int later_;
  int listener_ = -1;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<std::thread> pipes_; // the accepting thread's only
};

// SSL_CERT_FILE for the life of a scope, restored after.
class CertFileVariable {
public:
  explicit CertFileVariable(const std::string& path) {
    const char* old = std::getenv("SSL_CERT_FILE");
    had_ = old != nullptr;
    old_ = old ? old : "";
    setenv("SSL_CERT_FILE", path.c_str(), 1);
  }
  ~CertFileVariable() {
    had_ ? setenv("SSL_CERT_FILE", old_.c_str(), 1) : unsetenv("SSL_CERT_FILE");
  }
  CertFileVariable(const CertFileVariable&) = delete;
  CertFileVariable& operator=(const CertFileVariable&) = delete;

private:
  bool had_ = false;
  std::string old_;
};

bool RunQuiet(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// The core with TLS started and the slots above recorded.
class TlsCore {
public:
  TlsCore() {
    {
      std::lock_guard lock(gMutex);
      gReports.clear();
      gOutcomes.clear();
    }
    entries::CreateCallbacks(kCallbackVersion, &cb_);
    cb_->setSlot(1, reinterpret_cast<void*>(&OnRegistered));
    cb_->setSlot(3, reinterpret_cast<void*>(&OnRegistrationFailed));
    cb_->setSlot(8, reinterpret_cast<void*>(&OnCallAnswered));
    cb_->setSlot(12, reinterpret_cast<void*>(&OnCallRejected));
    cb_->setSlot(15, reinterpret_cast<void*>(&OnCallEnded));
    cb_->setSlot(73, reinterpret_cast<void*>(&OnCertificate));
    cb_->setSlot(76, reinterpret_cast<void*>(&OnProbeError));
    cb_->setSlot(77, reinterpret_cast<void*>(&OnProbeState));
    cb_->setSlot(78, reinterpret_cast<void*>(&OnProbeSuccess));
    cb_->setSlot(79, reinterpret_cast<void*>(&OnProbeFailed));
    initResult_ = entries::Init(cb_, kCorePort, 0);
    if (initResult_ == 0) {
      tlsResult_ = entries::InitTls(1, 0, "localhost", nullptr, nullptr);
    }
  }
  ~TlsCore() {
    entries::Shutdown();
    entries::FreeCallbacks(cb_);
  }
  TlsCore(const TlsCore&) = delete;
  TlsCore& operator=(const TlsCore&) = delete;
  bool ready() const { return initResult_ == 0 && tlsResult_ == 0; }

  // An account of alice on the registrar at port, over TLS.
  int TlsAccount(int port) {
    const std::string domain = "127.0.0.1:" + std::to_string(port);
    const int id = entries::AddUser(0, "alice", "alice-pw", "", domain.c_str(), "Alice", 0);
    EXPECT_GT(id, 0);
    EXPECT_EQ(entries::SetUserTransport(id, 2), 0);
    return id;
  }

  // Registers and waits for the new outcome: slot 1 or 3 (0 when none came).
  int Register(int id) {
    const std::size_t seen = OutcomesOf(id).size();
    EXPECT_EQ(entries::RegisterUser(id), 0);
    int slot = 0;
    PollUntil(
        [&] {
          const std::vector<Outcome> now = OutcomesOf(id);
          for (std::size_t i = seen; i < now.size() && slot == 0; ++i) {
            slot = now[i].slot == 1 || now[i].slot == 3 ? now[i].slot : 0;
          }
          return slot != 0;
        },
        30000);
    return slot;
  }

  bool PollUntil(const std::function<bool()>& pred, int timeoutMs) {
    return calltest::PollEventsUntil(pred, timeoutMs);
  }

private:
  CoreEventCallbacks* cb_ = nullptr;
  int initResult_ = -1;
  int tlsResult_ = -1;
};

class TlsRegistrarTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(InPrivateNetwork());
    dir_ = MakeTempDir();
    const std::string d = dir_ + "/";
    const std::string req = "openssl req -newkey rsa:2048 -nodes -subj ";
    const std::string sign = "openssl x509 -req -days 2 -CA " + d + "ca.pem -CAkey " + d +
                             "ca.key -CAcreateserial -copy_extensions copyall";
    std::vector<std::string> commands = {
        req + "/CN=Test-CA -x509 -days 2 -keyout " + d + "ca.key -out " + d + "ca.pem" +
            " -addext basicConstraints=critical,CA:TRUE",
        req + "/CN=127.0.0.1 -x509 -days 2 -keyout " + d + "self.key -out " + d +
            "self.pem -addext subjectAltName=IP:127.0.0.1",
    };
    // The servers' and the client's certificates, signed by the test CA: <name>.pem, <name>.key.
    const struct {
      const char* name;
      const char* subject;
      const char* altName; // none for the client
    } signedByCa[] = {
        {"other", "/CN=other.example", "DNS:other.example"},
        {"good", "/CN=127.0.0.1", "IP:127.0.0.1"},
        {"iponly", "/CN=sip-server", "IP:127.0.0.1"},
        {"domain", "/CN=example.test", "DNS:example.test"},
        {"second", "/CN=127.0.0.2", "IP:127.0.0.2"},
        {"client", "/CN=alice-client", nullptr},
    };
    for (const auto& c : signedByCa) {
      const std::string base = d + c.name;
      commands.push_back(req + c.subject + " -keyout " + base + ".key -out " + base + ".csr" +
                         (c.altName ? std::string(" -addext subjectAltName=") + c.altName : ""));
      commands.push_back(sign + " -in " + base + ".csr -out " + base + ".pem");
    }
    commands.push_back("openssl pkcs12 -export -inkey " + d + "client.key -in " + d +
                       "client.pem -out " + d + "client.p12 -passout pass:p12-secret");
    for (const std::string& command : commands) {
      ASSERT_TRUE(RunQuiet(command)) << command;
    }
    registrar_ = new KamailioRegistrar(
        dir_, kRegistrarPort, std::vector<KamailioRegistrar::Account>{{"alice", "alice-pw"}});
    registrar_->AddTlsListener({kSelfSignedPort, d + "self.pem", d + "self.key", "", false});
    registrar_->AddTlsListener({kOtherNamePort, d + "other.pem", d + "other.key", "", false});
    registrar_->AddTlsListener(
        {kClientCertPort, d + "good.pem", d + "good.key", d + "ca.pem", true});
    registrar_->AddTlsListener({kIpOnlyPort, d + "iponly.pem", d + "iponly.key", "", false});
    registrar_->AddTlsListener({kSrvPort, d + "domain.pem", d + "domain.key", "", false});
    registrar_->AddTlsListener({kSecondPort, d + "second.pem", d + "second.key", "", false});
    registrar_->SetSlowPort(kSecondPort, kSlowAnswerMs);
    ASSERT_TRUE(registrar_->Start()) << registrar_->Log();
    entries::StartDebugLog((dir_ + "/core.log").c_str());
  }
  static void TearDownTestSuite() {
    entries::StopDebugLog();
    delete registrar_;
    registrar_ = nullptr;
  }

  // The REGISTERs kamailio took on a TLS port.
  static int RegistersOn(int port) {
    int n = 0;
    for (const std::string& line : registrar_->Registrations()) {
      n += line.find("tls port=" + std::to_string(port)) != std::string::npos ? 1 : 0;
    }
    return n;
  }

  static std::string dir_;
  static KamailioRegistrar* registrar_;
};

std::string TlsRegistrarTest::dir_;
KamailioRegistrar* TlsRegistrarTest::registrar_ = nullptr;

// An untrusted self-signed server is refused and reported with bit 0x01; once its
// certificate is added, the account registers over TLS and the report is clean.
TEST_F(TlsRegistrarTest, UntrustedServerRefusedUntilItsCertificateIsAdded) {
  TlsCore core;
  ASSERT_TRUE(core.ready()) << dir_;
  const int id = core.TlsAccount(kSelfSignedPort);
  ASSERT_EQ(core.Register(id), 3) << Describe(OutcomesOf(id));
  ASSERT_TRUE(core.PollUntil([] { return !Reports().empty(); }, 5000));
  Report first = Reports().front();
  EXPECT_EQ(first.bits, 0x01);
  EXPECT_NE(first.subject.find("127.0.0.1"), std::string::npos) << first.subject;
  EXPECT_EQ(first.expected, "127.0.0.1");
  EXPECT_NE(first.pem.find("BEGIN CERTIFICATE"), std::string::npos);
  EXPECT_EQ(RegistersOn(kSelfSignedPort), 0) << registrar_->Log();

  ASSERT_EQ(entries::AddCertificatesFromFile((dir_ + "/self.pem").c_str()), 0);
  ASSERT_EQ(core.Register(id), 1) << Describe(OutcomesOf(id)) << " logs in " << dir_;
  const std::vector<Report> reports = Reports();
  ASSERT_GE(reports.size(), 2u);
  EXPECT_EQ(reports.back().bits, 0);
  EXPECT_EQ(RegistersOn(kSelfSignedPort), 1) << registrar_->Log();
}

// A trusted chain for another name: bit 0x20 alone, and the server never sees a REGISTER.
TEST_F(TlsRegistrarTest, NameMismatchIsReportedAndTheConnectionNotUsed) {
  TlsCore core;
  ASSERT_TRUE(core.ready()) << dir_;
  ASSERT_EQ(entries::AddCertificatesFromFile((dir_ + "/ca.pem").c_str()), 0);
  const int id = core.TlsAccount(kOtherNamePort);
  ASSERT_EQ(core.Register(id), 3) << Describe(OutcomesOf(id));
  ASSERT_TRUE(core.PollUntil([] { return !Reports().empty(); }, 5000));
  const Report report = Reports().front();
  EXPECT_EQ(report.bits, 0x20);
  EXPECT_EQ(report.expected, "127.0.0.1");
  EXPECT_NE(report.actual.find("other.example"), std::string::npos) << report.actual;
  EXPECT_EQ(RegistersOn(kOtherNamePort), 0) << registrar_->Log();
}

// Accept-any: an untrusted server and one for another name both register, with clean reports.
TEST_F(TlsRegistrarTest, AcceptAnyRegistersWhateverTheCertificate) {
  for (int port : {kSelfSignedPort, kOtherNamePort}) {
    SCOPED_TRACE("port " + std::to_string(port) + ", logs in " + dir_);
    TlsCore core;
    ASSERT_TRUE(core.ready());
    ASSERT_EQ(entries::SetTlsOption(1), 0);
    const int before = RegistersOn(port);
    const int id = core.TlsAccount(port);
    ASSERT_EQ(core.Register(id), 1) << Describe(OutcomesOf(id));
    ASSERT_FALSE(Reports().empty());
    EXPECT_EQ(Reports().front().bits, 0);
    EXPECT_EQ(RegistersOn(port), before + 1);
  }
}

// A server that requires a client certificate: refused without one; with the account's
// PKCS#12 certificate kamailio verifies it against its CA and takes the REGISTER.
TEST_F(TlsRegistrarTest, Pkcs12UserCertificatePassesTheClientCertificateCheck) {
  TlsCore core;
  ASSERT_TRUE(core.ready()) << dir_;
  ASSERT_EQ(entries::AddCertificatesFromFile((dir_ + "/ca.pem").c_str()), 0);
  const int id = core.TlsAccount(kClientCertPort);
  ASSERT_EQ(core.Register(id), 3) << Describe(OutcomesOf(id));
  EXPECT_EQ(RegistersOn(kClientCertPort), 0);

  EXPECT_EQ(entries::SetUserCertificate(id, (dir_ + "/client.p12").c_str(), "wrong"), -2);
  ASSERT_EQ(entries::SetUserCertificate(id, (dir_ + "/client.p12").c_str(), "p12-secret"), 0);
  ASSERT_EQ(core.Register(id), 1) << Describe(OutcomesOf(id)) << " logs in " << dir_;
  bool seen = false;
  for (const std::string& line : registrar_->Registrations()) {
    seen = seen || (line.find("tls port=" + std::to_string(kClientCertPort)) != std::string::npos &&
                    line.find("client=alice-client") != std::string::npos);
  }
  EXPECT_TRUE(seen) << registrar_->Log();
}

// The account probe's first step runs over the real TLS transport and succeeds with TLS.
TEST_F(TlsRegistrarTest, ProbeSucceedsWithTls) {
  TlsCore core;
  ASSERT_TRUE(core.ready()) << dir_;
  ASSERT_EQ(entries::AddCertificatesFromFile((dir_ + "/self.pem").c_str()), 0);
  const int before = RegistersOn(kSelfSignedPort);
  int id = -1;
  const std::string domain = "127.0.0.1:" + std::to_string(kSelfSignedPort);
  ASSERT_EQ(entries::StartProbe(domain.c_str(), "", "alice", "", "alice-pw", &id), 0);
  ASSERT_TRUE(core.PollUntil([&] { return Has(id, 78) || Has(id, 79); }, 30000))
      << Describe(OutcomesOf(id));
  std::vector<int> states;
  for (const Outcome& o : OutcomesOf(id)) {
    if (o.slot == 77) {
      states.push_back(o.a);
    }
    EXPECT_NE(o.slot, 76) << Describe(OutcomesOf(id));
    if (o.slot == 78) {
      EXPECT_EQ(o.a, 2); // TLS
    }
  }
  EXPECT_EQ(states, (std::vector<int>{1, 2}));
  // The binding is removed again, over the same transport.
  EXPECT_TRUE(core.PollUntil([&] { return RegistersOn(kSelfSignedPort) >= before + 2; }, 20000))
      << registrar_->Log();
}

} // namespace

namespace {

// An untrusted TLS server fails the probe's TLS step at once, with the report, and the
// probe goes on to TCP without having sent anything over TLS.
TEST_F(TlsRegistrarTest, ProbeMovesOnWhenTheTlsServerIsNotTrusted) {
  TlsCore core;
  ASSERT_TRUE(core.ready()) << dir_;
  const int before = RegistersOn(kSelfSignedPort);
  int id = -1;
  const std::string domain = "127.0.0.1:" + std::to_string(kSelfSignedPort);
  ASSERT_EQ(entries::StartProbe(domain.c_str(), "", "alice", "", "alice-pw", &id), 0);
  auto stateSeen = [&](int state) {
    for (const Outcome& o : OutcomesOf(id)) {
      if (o.slot == 77 && o.a == state) {
        return true;
      }
    }
    return false;
  };
  ASSERT_TRUE(core.PollUntil([&] { return stateSeen(3); }, 30000)) << Describe(OutcomesOf(id));
  std::vector<Outcome> errors;
  for (const Outcome& o : OutcomesOf(id)) {
    if (o.slot == 76) {
      errors.push_back(o);
    }
  }
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors.front().a, 2); // failed in the TLS step
  ASSERT_FALSE(Reports().empty());
  EXPECT_EQ(Reports().front().bits, 0x01);
  EXPECT_EQ(RegistersOn(kSelfSignedPort), before);
  // TCP and UDP fail too (a TLS listener and no UDP listener on that port): the probe ends
  // before the core shuts down.
  EXPECT_TRUE(core.PollUntil([&] { return Has(id, 79); }, 60000)) << Describe(OutcomesOf(id));
}

} // namespace

namespace {

// TLS starts once per initialisation, on a port of its own; a second start is refused. The
// transport opens with the first account that uses TLS, also while a plain account's
// registration holds the stack: that registration keeps going (its removal still reaches the
// registrar), the TLS account registers, and no second TLS listener ever opens.
TEST_F(TlsRegistrarTest, TlsStartsOncePerInitialisation) {
  TlsCore core;
  ASSERT_TRUE(core.ready()) << dir_;
  int port = 0;
  ASSERT_EQ(entries::GetTlsPort(&port), 0);
  EXPECT_GT(port, kCorePort); // TCP port + 1, or a later one when that was taken
  EXPECT_EQ(entries::InitTls(1, 0, "localhost", nullptr, nullptr), -2);
  // Nothing listens for TLS while no account uses it.
  const std::string domain = "127.0.0.1:" + std::to_string(kRegistrarPort);
  const int plain = entries::AddUser(0, "alice", "alice-pw", "", domain.c_str(), "Alice", 0);
  ASSERT_GE(plain, 0);
  EXPECT_EQ(entries::SetUserTransport(plain, 0), 0);
  EXPECT_FALSE(WaitForPort(SOCK_STREAM, port, 300));
  ASSERT_EQ(core.Register(plain), 1) << Describe(OutcomesOf(plain)) << " logs in " << dir_;

  ASSERT_EQ(entries::AddCertificatesFromFile((dir_ + "/self.pem").c_str()), 0);
  const int before = RegistersOn(kSelfSignedPort);
  const int secure = core.TlsAccount(kSelfSignedPort);
  EXPECT_TRUE(WaitForPort(SOCK_STREAM, port, 2000)); // the TLS transport listens
  ASSERT_EQ(core.Register(secure), 1) << Describe(OutcomesOf(secure)) << " logs in " << dir_;
  EXPECT_EQ(RegistersOn(kSelfSignedPort), before + 1) << registrar_->Log();
  EXPECT_EQ(entries::InitTls(1, 0, "localhost", nullptr, nullptr), -2);
  EXPECT_FALSE(WaitForPort(SOCK_STREAM, port + 1, 300)); // no second listener

  auto plainRemovals = [] {
    int n = 0;
    for (const std::string& line : registrar_->Registrations()) {
      n += line.find("REG alice udp ") == 0 && line.find("expires=0") != std::string::npos ? 1 : 0;
    }
    return n;
  };
  const int removals = plainRemovals();
  ASSERT_EQ(entries::UnregisterUser(plain), 0);
  EXPECT_TRUE(core.PollUntil([&] { return plainRemovals() > removals; }, 10000))
      << registrar_->Log();
}

} // namespace

namespace {

// A private CA named by SSL_CERT_FILE is trusted by our check and by the stack alike, and a
// server addressed by its IP address is known by its address name whatever its common name:
// the server named only by its address registers, the one for another name is refused.
TEST_F(TlsRegistrarTest, CheckAndStackTrustTheSameCaAndNames) {
  const CertFileVariable trust(dir_ + "/ca.pem");
  struct Case {
    int port;
    int slot;      // 1 registered, 3 failed
    int bits;      // of the first report
    int registers; // REGISTERs the server took
  } cases[] = {
      {kIpOnlyPort, 1, 0, 1},
      {kOtherNamePort, 3, 0x20, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("port " + std::to_string(c.port) + ", logs in " + dir_);
    TlsCore core;
    ASSERT_TRUE(core.ready());
    const int before = RegistersOn(c.port);
    const int id = core.TlsAccount(c.port);
    ASSERT_EQ(core.Register(id), c.slot) << Describe(OutcomesOf(id));
    ASSERT_TRUE(core.PollUntil([] { return !Reports().empty(); }, 5000));
    EXPECT_EQ(Reports().front().bits, c.bits);
    EXPECT_EQ(Reports().front().expected, "127.0.0.1");
    EXPECT_EQ(RegistersOn(c.port), before + c.registers) << registrar_->Log();
  }
}

// A server farm whose second member presents an untrusted certificate: our check sees the
// good one, the stack's connection the other. The stack's refusal ends the registration at
// once with the same certificate cause as a refusal of our check (not a time-out), and the
// refused certificate is reported with its bits.
TEST_F(TlsRegistrarTest, StackRefusalFailsTheRegistrationWithTheCertificateCause) {
  const CertFileVariable trust(dir_ + "/ca.pem");
  SwitchingRelay relay(kRelayPort, kIpOnlyPort, kSelfSignedPort);
  ASSERT_TRUE(relay.ok());
  TlsCore core;
  ASSERT_TRUE(core.ready()) << dir_;
  const int refused = core.TlsAccount(kOtherNamePort);
  ASSERT_EQ(core.Register(refused), 3);
  const int checkCause = OutcomesOf(refused).back().b;

  const int before = RegistersOn(kSelfSignedPort);
  const int id = core.TlsAccount(kRelayPort);
  ASSERT_EQ(core.Register(id), 3) << Describe(OutcomesOf(id)) << " logs in " << dir_;
  EXPECT_EQ(OutcomesOf(id).back().b, checkCause) << Describe(OutcomesOf(id));
  bool reported = false;
  for (const Report& r : Reports()) {
    reported = reported || (r.bits == 0x01 && r.subject.find("127.0.0.1") != std::string::npos);
  }
  EXPECT_TRUE(reported) << dir_;
  EXPECT_EQ(RegistersOn(kSelfSignedPort), before) << registrar_->Log();
}

// Two TLS accounts on two servers, one registration waiting for its (late) answer when the
// stack refuses the other server's certificate: only the refused server's registration
// fails, and no report blames the waiting one.
TEST_F(TlsRegistrarTest, StackRefusalFailsOnlyTheRefusedServersRegistration) {
  const CertFileVariable trust(dir_ + "/ca.pem");
  SwitchingRelay farm(kRelayPort, kIpOnlyPort, kSelfSignedPort);
  SwitchingRelay second(kSecondRelayPort, kSecondPort, kSecondPort, "127.0.0.2");
  ASSERT_TRUE(farm.ok());
  ASSERT_TRUE(second.ok());
  TlsCore core;
  ASSERT_TRUE(core.ready()) << dir_;
  const std::string secondDomain = "127.0.0.2:" + std::to_string(kSecondRelayPort);
  const int waiting =
      entries::AddUser(0, "alice", "alice-pw", "", secondDomain.c_str(), "Alice", 0);
  ASSERT_EQ(entries::SetUserTransport(waiting, 2), 0);
  const int before = RegistersOn(kSecondPort);
  ASSERT_EQ(entries::RegisterUser(waiting), 0);
  // Its REGISTER has reached the server, whose answer is late.
  ASSERT_TRUE(core.PollUntil([&] { return RegistersOn(kSecondPort) > before; }, 10000))
      << registrar_->Log();
  const int refused = core.TlsAccount(kRelayPort);
  ASSERT_EQ(core.Register(refused), 3) << Describe(OutcomesOf(refused)) << " logs in " << dir_;
  ASSERT_TRUE(core.PollUntil([&] { return Has(waiting, 1) || Has(waiting, 3); }, 15000));
  EXPECT_TRUE(Has(waiting, 1)) << Describe(OutcomesOf(waiting)) << " logs in " << dir_;
  EXPECT_FALSE(Has(waiting, 3)) << Describe(OutcomesOf(waiting));
  for (const Report& r : Reports()) {
    if (r.bits != 0) {
      EXPECT_EQ(r.expected.find("127.0.0.2"), std::string::npos) << r.subject;
    }
  }
}

// An account given its domain alone over TLS: the domain's "_sips._tcp" SRV record names
// the server and its port (RFC 3263 4.2). The check and the stack both go there, the
// certificate is judged against the domain, and the account registers; nothing tries the
// domain's port 5061 (this core's own TLS listener).
TEST_F(TlsRegistrarTest, DomainRegistersAtTheServerItsSipsSrvRecordNames) {
  ASSERT_TRUE(UseTestNameServer(MakeTempDir()));
  TestNameServer dns({{"_sips._tcp.example.test",
                       {{"0 10 " + std::to_string(kSrvPort) + " tls1.example.test"}, {}}},
                      {"example.test", {{}, {"127.0.0.1"}}},
                      {"tls1.example.test", {{}, {"127.0.0.1"}}}});
  ASSERT_TRUE(dns.ok());
  const CertFileVariable trust(dir_ + "/ca.pem");
  TlsCore core;
  ASSERT_TRUE(core.ready()) << dir_;
  const int id = entries::AddUser(0, "alice", "alice-pw", "", "example.test", "Alice", 0);
  ASSERT_GT(id, 0);
  ASSERT_EQ(entries::SetUserTransport(id, 2), 0);
  const int before = RegistersOn(kSrvPort);
  ASSERT_EQ(core.Register(id), 1) << Describe(OutcomesOf(id)) << " logs in " << dir_;
  EXPECT_GT(dns.Asked("_sips._tcp.example.test", 33), 0);
  EXPECT_TRUE(core.PollUntil([&] { return RegistersOn(kSrvPort) > before; }, 5000))
      << registrar_->Log();
  for (const Report& r : Reports()) {
    EXPECT_EQ(r.bits, 0) << r.subject << " expected " << r.expected << " actual " << r.actual;
  }
}

} // namespace

namespace {

// A call over TLS straight to a server other than the account's own: that server's name is
// judged by the same check before the INVITE goes out. A server named for another host fails
// the call with the certificate cause of a refused registration, is reported, and never sees
// the INVITE; a server named by its address takes the call, which is answered.
TEST_F(TlsRegistrarTest, CallToAnotherTlsServerIsSentOnlyWhenItsNameIsAccepted) {
  const CertFileVariable trust(dir_ + "/ca.pem");
  const std::string d = dir_ + "/";
  const std::string farDir = MakeTempDir();
  ChildProcess peer;
  ASSERT_TRUE(peer.Start(
      SippPeerArgs(std::string(VKX_TLS_SCENARIOS) + "/answer_relayed_call.xml", kFarPeerPort),
      farDir + "/sipp.out"));
  ASSERT_TRUE(WaitForPort(SOCK_DGRAM, kFarPeerPort, 10000));
  KamailioRegistrar far(farDir, kFarProxyPort, {});
  far.SetProxy(true);
  far.SetFallback(kFarPeerPort);
  far.AddTlsListener({kFarOtherNamePort, d + "other.pem", d + "other.key", "", false});
  far.AddTlsListener({kFarGoodPort, d + "good.pem", d + "good.key", "", false});
  ASSERT_TRUE(far.Start()) << far.Log();

  TlsCore core;
  ASSERT_TRUE(core.ready()) << dir_;
  const int refused = core.TlsAccount(kOtherNamePort);
  ASSERT_EQ(core.Register(refused), 3);
  const int certificateCause = OutcomesOf(refused).back().b;
  const int id = core.TlsAccount(kIpOnlyPort);
  ASSERT_EQ(core.Register(id), 1) << Describe(OutcomesOf(id));
  ASSERT_EQ(entries::UserAddCodec(id, 6), 0); // PCMA, the peer's

  struct Case {
    std::string target;
    int slot; // 8 answered, 12 rejected
    int bits; // of the server's report
  } cases[] = {
      {"sips:bob@127.0.0.1:" + std::to_string(kFarOtherNamePort), 12, 0x20},
      {"sip:bob@127.0.0.1:" + std::to_string(kFarGoodPort) + ";transport=tls", 8, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + ", logs in " + dir_ + " and " + farDir);
    const std::size_t reportsBefore = Reports().size();
    const std::size_t routedBefore = far.Routed().size();
    int callId = -1;
    ASSERT_EQ(entries::CallCreate(id, c.target.c_str(), &callId), 0);
    ASSERT_TRUE(core.PollUntil([&] { return Has(callId, 8) || Has(callId, 12) || Has(callId, 15); },
                               30000));
    ASSERT_TRUE(Has(callId, c.slot)) << Describe(OutcomesOf(callId));
    const std::vector<Report> reports = Reports();
    ASSERT_GT(reports.size(), reportsBefore);
    EXPECT_EQ(reports.back().bits, c.bits);
    EXPECT_EQ(reports.back().expected, "127.0.0.1");
    std::vector<std::string> routed = far.Routed();
    routed.erase(routed.begin(), routed.begin() + static_cast<std::ptrdiff_t>(routedBefore));
    if (c.slot == 12) {
      for (const Outcome& o : OutcomesOf(callId)) {
        if (o.slot == 12) {
          EXPECT_EQ(o.a, certificateCause);
        }
      }
      EXPECT_TRUE(routed.empty()) << far.Log();
      continue;
    }
    ASSERT_FALSE(routed.empty()) << far.Log();
    EXPECT_NE(routed.front().find("ROUTE INVITE"), std::string::npos) << routed.front();
    EXPECT_EQ(entries::CallHangup(callId), 0);
    EXPECT_EQ(peer.Wait(15000), 0) << ReadFile(farDir + "/sipp.out");
  }
}

} // namespace

namespace {

// The Contact header of the first request of `method` in SIPp's message log; empty when none.
std::string ContactOf(const std::string& messageLog, const std::string& method) {
  const std::size_t at = messageLog.find("\n" + method + " sip:");
  if (at == std::string::npos) {
    return {};
  }
  const std::size_t end = messageLog.find("\n\n", at);
  const std::string request = messageLog.substr(at, end == std::string::npos ? end : end - at);
  const std::size_t contact = request.find("\nContact: ");
  if (contact == std::string::npos) {
    return {};
  }
  return request.substr(contact + 10, request.find_first_of("\r\n", contact + 10) - contact - 10);
}

// A plain UDP account beside a registered TLS one: its REGISTER and its INVITE carry a sip:
// Contact of the UDP transport (the TLS account's sips: one would make its registrar and its
// peers answer on a transport they do not have).
TEST_F(TlsRegistrarTest, PlainAccountBesideATlsOneKeepsItsOwnContact) {
  constexpr int kPlainRegistrarPort = 5096;
  const std::string plainDir = MakeTempDir();
  std::vector<std::string> argv = SippPeerArgs(
      std::string(VKX_TLS_SCENARIOS) + "/plain_account_contact.xml", kPlainRegistrarPort);
  for (std::size_t i = 0; i + 1 < argv.size(); ++i) {
    if (argv[i] == "-m") {
      argv[i + 1] = "2"; // the REGISTER and the call
    }
  }
  argv.insert(argv.end(), {"-trace_msg", "-message_file", plainDir + "/messages.log"});
  ChildProcess peer;
  ASSERT_TRUE(peer.Start(argv, plainDir + "/sipp.out"));
  ASSERT_TRUE(WaitForPort(SOCK_DGRAM, kPlainRegistrarPort, 10000));

  TlsCore core;
  ASSERT_TRUE(core.ready()) << dir_;
  ASSERT_EQ(entries::SetTlsOption(1), 0); // accept the self-signed server
  const int secure = core.TlsAccount(kSelfSignedPort);
  ASSERT_EQ(core.Register(secure), 1) << Describe(OutcomesOf(secure));

  const std::string domain = "127.0.0.1:" + std::to_string(kPlainRegistrarPort);
  const int plain = entries::AddUser(0, "bob", "bob-pw", "", domain.c_str(), "Bob", 0);
  ASSERT_GT(plain, 0);
  ASSERT_EQ(entries::SetUserTransport(plain, 0), 0);
  ASSERT_EQ(core.Register(plain), 1) << Describe(OutcomesOf(plain));
  int callId = -1;
  ASSERT_EQ(entries::CallCreate(plain, "carol", &callId), 0);
  ASSERT_TRUE(core.PollUntil([&] { return Has(callId, 12) || Has(callId, 15); }, 15000));
  EXPECT_TRUE(Has(callId, 12)) << Describe(OutcomesOf(callId));
  EXPECT_EQ(peer.Wait(10000), 0) << ReadFile(plainDir + "/sipp.out");

  const int udpPort = entries::GetSipPort();
  ASSERT_GT(udpPort, 0);
  const std::regex ownContact("<sip:bob@[0-9.]+:" + std::to_string(udpPort) +
                              "(;transport=udp)?[;>].*");
  const std::string log = ReadFile(plainDir + "/messages.log");
  for (const char* method : {"REGISTER", "INVITE"}) {
    const std::string contact = ContactOf(log, method);
    EXPECT_TRUE(std::regex_match(contact, ownContact))
        << method << " Contact: " << contact << "\nlogs in " << plainDir << " and " << dir_;
  }
}

} // namespace

namespace {

// Leaving while a TLS server's check hangs (a listener that takes the connection and never
// answers the handshake, holding the check for its whole bound): the other account's
// un-REGISTER leaves and is answered at once, not after the check has run out; the check is
// still waited for before the core is gone.
TEST_F(TlsRegistrarTest, LeavingDoesNotWaitForAHangingTlsCheckBeforeUnregistering) {
  constexpr int kSilentPort = 5097;
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  struct Close {
    int fd;
    ~Close() { close(fd); }
  } closeListener{listener};
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(kSilentPort);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  const std::size_t logStart = ReadFile(dir_ + "/core.log").size();
  {
    TlsCore core;
    ASSERT_TRUE(core.ready());
    // The TLS account first: the TLS transport opens while nothing else uses the stack.
    const int secure = core.TlsAccount(kSilentPort);
    const int plain =
        entries::AddUser(0, "alice", "alice-pw", "",
                         ("127.0.0.1:" + std::to_string(kRegistrarPort)).c_str(), "Alice", 0);
    ASSERT_GT(plain, 0);
    ASSERT_EQ(entries::SetUserTransport(plain, 0), 0);
    ASSERT_EQ(core.Register(plain), 1);
    ASSERT_EQ(entries::RegisterUser(secure), 0);
    // The check has connected: its connection waits in the listener's queue.
    pollfd pending{listener, POLLIN, 0};
    ASSERT_EQ(poll(&pending, 1, 10000), 1) << "the TLS check did not connect; logs in " << dir_;
  } // the core shuts down
  const std::string log = ReadFile(dir_ + "/core.log").substr(logStart);
  const std::size_t answered = log.find("event r_unregister 200");
  const std::size_t checked =
      log.find("TLS check of 127.0.0.1 at 127.0.0.1:" + std::to_string(kSilentPort));
  ASSERT_NE(answered, std::string::npos) << "logs in " << dir_;
  ASSERT_NE(checked, std::string::npos) << "the check was not waited for; logs in " << dir_;
  EXPECT_LT(answered, checked) << "the un-REGISTER waited for the TLS check; logs in " << dir_;
}

} // namespace
