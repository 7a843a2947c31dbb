/*
 * Checks how the security class verifies TLS servers and stores certificates, using real
 * certificates made with the openssl command line. Most server tests create a certificate in a
 * temporary directory, start an openssl s_server process with it, call CheckServer, and then
 * compare both the returned code and what the error handler received. Trust is changed between
 * checks by adding roots, by forcing acceptance, or by environment variables. The name rules are
 * tested without a network on certificates built in memory. The remaining tests load key pairs
 * from files and read back the directory that WriteCertificateDirectory produces.
 */
#include "nimbalo_security.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// Handed to posix_spawnp so that the server process inherits the test's environment, including
// PATH, which is searched for the openssl program.
extern char** environ;

namespace {

// What the handler was told last. bits starts at -1 because 0 is a real report meaning nothing
// wrong, so a handler that was not called cannot be mistaken for a clean result.
struct Report {
  int calls = 0;
  int bits = -1;
  std::string subject, expected, actual, pem;
};

class Recorder : public NimbaloSecurity::CertErrorHandler {
public:
  // Overwrites the previous report and raises the call count, so a test that checks twice sees the
  // second report with calls at 2. The three unnamed strings are not kept because no test looks at
  // them.
  void onCertificateError(const std::string& subject, const std::string&, const std::string&,
                          const std::string&, const std::string& expected,
                          const std::string& actual, int bits, const std::string& pem) override {
    ++last.calls;
    last.bits = bits;
    last.subject = subject;
    last.expected = expected;
    last.actual = actual;
    last.pem = pem;
  }
  Report last;
};

// Returns the status of std::system, which is 0 when the command succeeded. The redirection is
// appended to the text, so in a list joined with && it applies to the last command.
int Shell(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str());
}

// Binding with port 0 lets the kernel choose an unused port, and getsockname reads it back. The
// socket is closed before returning so that another process can listen there; until then the port
// is not reserved, which is why TlsServer tries more than once.
int FreeTcpPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// Tells whether something accepts TCP connections on the loopback port. The connection is closed
// at once without any TLS data, so the server sees a client that leaves before its handshake.
bool Connectable(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// openssl s_server with one certificate on a free port, stopped with the fixture.
class TlsServer {
public:
  // Makes up to five attempts, each on a fresh port, and stops at the first one that leaves a
  // running child in pid_. A failed spawn leaves pid_ at 0, which also leads to the next attempt.
  TlsServer(const std::string& cert, const std::string& key) {
    for (int attempt = 0; attempt < 5 && pid_ <= 0; ++attempt) {
      port_ = FreeTcpPort();
      const std::string accept = "127.0.0.1:" + std::to_string(port_);
      // The array borrows the characters of accept, cert and key, so these strings must outlive
      // the spawn call. The closing nullptr marks the end of the arguments.
      const char* argv[] = {"openssl", "s_server",   "-quiet", "-accept",   accept.c_str(),
                            "-cert",   cert.c_str(), "-key",   key.c_str(), nullptr};
      posix_spawn_file_actions_t actions;
      posix_spawn_file_actions_init(&actions);
      // The child gets /dev/null for its three standard streams, so it neither reads the test's
      // input nor mixes its messages into the test output.
      posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
      posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
      posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
      pid_t pid = 0;
      // posix_spawnp returns 0 on success and an error number otherwise, so the test is against 0
      // and not for a negative value. The cast is needed because its parameter is an array of
      // non-const char pointers.
      if (posix_spawnp(&pid, "openssl", &actions, nullptr, const_cast<char**>(argv), environ) ==
          0) {
        pid_ = pid;
      }
      posix_spawn_file_actions_destroy(&actions);
      // Waits until the server listens, for up to 100 rounds of 50 ms, about 5 seconds. Without
      // this wait CheckServer could run before the port is open and report a failed handshake for
      // the wrong reason.
      for (int i = 0; i < 100 && pid_ > 0 && !Connectable(port_); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        int status = 0;
        // With WNOHANG the call returns the pid only if the child has already exited, and it also
        // reaps it. pid_ must then go back to 0, or the destructor would signal a process id that
        // no longer belongs to this object.
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
          pid_ = 0; // port taken meanwhile: try another
        }
      }
    }
  }
  // The waitpid after the signal blocks until the child is gone, so no zombie remains and the port
  // is released before the next test.
  ~TlsServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  int port() const { return port_; }
  bool ok() const { return pid_ > 0; }

private:
  pid_t pid_ = 0;
  int port_ = 0;
};

// Gives each test its own directory, security object and recorder, so roots trusted or acceptance
// forced in one test do not reach another.
class NimbaloSecurityTest : public ::testing::Test {
protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/vkx-tls-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    security_.setCertErrorHandler(&recorder_);
  }
  void TearDown() override { Shell("rm -rf " + dir_); }

  // A self-signed certificate for name (CN and DNS name) in dir/<file>.crt and .key.
  std::string MakeCert(const std::string& file, const std::string& name, int days = 30) {
    // The returned base has no extension; callers append .crt or .key. EXPECT is used below
    // because ASSERT cannot be used in a function that returns a value.
    const std::string base = dir_ + "/" + file;
    EXPECT_EQ(Shell("openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days " +
                    std::to_string(days) + " -subj /CN=" + name + " -addext subjectAltName=DNS:" +
                    name + " -keyout " + base + ".key -out " + base + ".crt"),
              0);
    return base;
  }
  // A file that cannot be opened gives an empty string and no failure here.
  std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // Adds the certificate of a base path as a root. The expected 1 is the number of certificates in
  // that file.
  void Trust(const std::string& base) {
    const std::string pem = Read(base + ".crt");
    EXPECT_EQ(AddRootCertificatesFromPem(security_, pem.data(), pem.size()), 1);
  }

  std::string dir_;
  NimbaloSecurity security_;
  Recorder recorder_;
};

// Several codes share a bit: 9, 10 and 16 all give 0x04, so the bits tell the kind of problem and
// not the exact code. Code 0 sets no bit.
TEST(NimbaloSecurityBits, VerificationCodesMapToTheirBits) {
  struct Case {
    int code;
    int bits;
  };
  for (auto [code, bits] : std::initializer_list<Case>{{0, 0},
                                                       {2, 0x01},
                                                       {18, 0x01},
                                                       {19, 0x01},
                                                       {20, 0x01},
                                                       {27, 0x01},
                                                       {4, 0x02},
                                                       {7, 0x02},
                                                       {32, 0x02},
                                                       {9, 0x04},
                                                       {10, 0x04},
                                                       {16, 0x04},
                                                       {23, 0x08},
                                                       {28, 0x08},
                                                       {31, 0x08},
                                                       {17, 0x10},
                                                       {62, 0x10}}) {
    EXPECT_EQ(NimbaloSecurity::ErrorBits(code), bits) << code;
  }
}

// The verification of our own TLS connections and the report the caller receives.
TEST_F(NimbaloSecurityTest, UntrustedSelfSignedServerFailsAndIsReported) {
  const std::string base = MakeCert("server", "sip.example.test");
  TlsServer server(base + ".crt", base + ".key");
  ASSERT_TRUE(server.ok());

  EXPECT_EQ(security_.CheckServer("127.0.0.1", server.port(), "sip.example.test", 5000),
            NimbaloSecurity::HandshakeFailed);
  EXPECT_EQ(recorder_.last.calls, 1);
  EXPECT_EQ(recorder_.last.bits, NimbaloSecurity::kUntrusted);
  EXPECT_NE(recorder_.last.subject.find("sip.example.test"), std::string::npos);
  EXPECT_EQ(recorder_.last.expected, "sip.example.test");
  // The presented name stays empty when the handshake fails, although subject and pem are already
  // filled in from the rejected certificate.
  EXPECT_EQ(recorder_.last.actual, "");
  EXPECT_EQ(recorder_.last.pem, Read(base + ".crt"));

  // Once the certificate is trusted the same server passes with nothing to report.
  Trust(base);
  EXPECT_EQ(security_.CheckServer("127.0.0.1", server.port(), "sip.example.test", 5000),
            NimbaloSecurity::NameOk);
  // The handler is called for a passed check too, with bits 0, so a call by itself does not mean
  // an error.
  EXPECT_EQ(recorder_.last.calls, 2);
  EXPECT_EQ(recorder_.last.bits, 0);
  EXPECT_EQ(recorder_.last.actual, "sip.example.test");
}

// The certificate is trusted before the check, so the name is the one thing wrong. The result is
// then NameMismatch and not HandshakeFailed, and the report carries both the expected and the
// actual name.
TEST_F(NimbaloSecurityTest, TrustedCertificateForAnotherNameIsAMismatch) {
  const std::string base = MakeCert("other", "other.example.test");
  Trust(base);
  TlsServer server(base + ".crt", base + ".key");
  ASSERT_TRUE(server.ok());
  EXPECT_EQ(security_.CheckServer("127.0.0.1", server.port(), "sip.example.test", 5000),
            NimbaloSecurity::NameMismatch);
  EXPECT_EQ(recorder_.last.bits, NimbaloSecurity::kNameMismatch);
  EXPECT_EQ(recorder_.last.actual, "other.example.test");
}

TEST_F(NimbaloSecurityTest, ExpiredCertificateOfATrustedIssuerFailsWithTheValidityBit) {
  const std::string ca = MakeCert("ca", "ca.example.test");
  Trust(ca);
  const std::string leaf = dir_ + "/leaf";
  ASSERT_EQ(Shell("openssl req -newkey rsa:2048 -nodes -subj /CN=sip.example.test -keyout " + leaf +
                  ".key -out " + leaf + ".csr"),
            0);
  // A lifetime of -1 days puts the end date one day in the past, so the leaf is expired as soon as
  // it is issued. Giving the serial directly avoids the need for a serial file beside the CA.
  ASSERT_EQ(Shell("openssl x509 -req -sha256 -days -1 -in " + leaf + ".csr -CA " + ca +
                  ".crt -CAkey " + ca + ".key -set_serial 7 -out " + leaf + ".crt"),
            0);
  TlsServer server(leaf + ".crt", leaf + ".key");
  ASSERT_TRUE(server.ok());
  EXPECT_EQ(security_.CheckServer("127.0.0.1", server.port(), "sip.example.test", 5000),
            NimbaloSecurity::HandshakeFailed);
  // Equality, not a mask test: since the issuer is trusted, the validity bit must stand alone.
  EXPECT_EQ(recorder_.last.bits, NimbaloSecurity::kValidity);
  EXPECT_NE(recorder_.last.subject.find("sip.example.test"), std::string::npos);

  // Accept-any lets the same server through and reports nothing wrong.
  security_.setForceCertOk(true);
  EXPECT_EQ(security_.CheckServer("127.0.0.1", server.port(), "sip.example.test", 5000),
            NimbaloSecurity::Forced);
  EXPECT_EQ(recorder_.last.bits, 0);
}

// Two problems are present together, an unknown issuer and another name. Forcing acceptance hides
// both from the bits, yet the subject of the real certificate is still reported.
TEST_F(NimbaloSecurityTest, AcceptAnyPassesUntrustedAndMismatchedWithZeroBits) {
  const std::string base = MakeCert("any", "other.example.test");
  TlsServer server(base + ".crt", base + ".key");
  ASSERT_TRUE(server.ok());
  security_.setForceCertOk(true);
  EXPECT_EQ(security_.CheckServer("127.0.0.1", server.port(), "sip.example.test", 5000),
            NimbaloSecurity::Forced);
  EXPECT_EQ(recorder_.last.bits, 0);
  EXPECT_NE(recorder_.last.subject.find("other.example.test"), std::string::npos);
}

// FreeTcpPort has closed its socket, so nothing listens on the port. The handler is still called
// once, with bits 0 and no subject; zero bits therefore mean success only together with the
// returned code.
TEST_F(NimbaloSecurityTest, NoServerIsAFailedHandshakeWithoutCertificate) {
  EXPECT_EQ(security_.CheckServer("127.0.0.1", FreeTcpPort(), "sip.example.test", 2000),
            NimbaloSecurity::HandshakeFailed);
  EXPECT_EQ(recorder_.last.calls, 1);
  EXPECT_EQ(recorder_.last.bits, 0);
  EXPECT_EQ(recorder_.last.subject, "");
}

// A certificate with the given common name and alternative names ("DNS:a,IP:b"; none when
// empty), for the name rule.
X509Ptr NamedCert(const std::string& commonName, const std::string& altNames) {
  // The certificate has no key, signature or validity dates. That is enough for NameMatches but
  // not for a handshake.
  X509Ptr cert(X509_new());
  // This pointer belongs to the certificate, so the entry added below changes the certificate
  // directly and the name must not be freed.
  X509_NAME* subject = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
  if (!altNames.empty()) {
    X509V3_CTX v3;
    // The extension text is parsed without a configuration database, and the certificate serves as
    // both issuer and subject in the context.
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, cert.get(), cert.get(), nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, altNames.c_str());
    EXPECT_NE(ext, nullptr) << altNames;
    // X509_add_ext stores a copy, so the extension made here must still be freed.
    X509_add_ext(cert.get(), ext, -1);
    X509_EXTENSION_free(ext);
  }
  return cert;
}

// One name rule for every server: addresses by address names, host names by RFC 6125.
TEST(NimbaloSecurityNames, HostsMatchByTheRulesOfTheirKind) {
  struct Case {
    const char* host;
    const char* commonName;
    const char* altNames;
    bool matches;
  } cases[] = {
      // Addresses: the address names, compared as addresses.
      {"127.0.0.1", "sip-server", "IP:127.0.0.1", true},
      {"127.0.0.1", "sip-server", "IP:127.0.0.2", false},
      {"127.0.0.1", "sip-server", "DNS:127.0.0.1", false},
      {"127.0.0.1", "127.0.0.1", "DNS:pbx.example.test", false},
      {"127.0.0.1", "127.0.0.1", "", true},
      {"::1", "sip-server", "IP:0:0:0:0:0:0:0:1", true},
      {"[::1]", "sip-server", "IP:::1", true},
      {"[::1]", "0::1", "", true},
      // Host names: DNS names, a wildcard for one whole left-most label only.
      {"sip.example.test", "x", "DNS:*.example.test", true},
      {"a.sip.example.test", "x", "DNS:*.example.test", false},
      {"sip.example.test", "x", "DNS:s*.example.test", false},
      {"SIP.Example.TEST.", "x", "DNS:sip.example.test", true},
      {"sip.example.test", "x", "IP:127.0.0.1", false},
      // The common name counts only without DNS names.
      {"sip.example.test", "sip.example.test", "", true},
      {"sip.example.test", "sip.example.test", "DNS:other.example.test", false},
      // A sip URI names its domain.
      {"sip.example.test", "x", "URI:sip:sip.example.test", true},
      {"sip.example.test", "x", "URI:sip:other.example.test", false},
  };
  for (const Case& c : cases) {
    const X509Ptr cert = NamedCert(c.commonName, c.altNames);
    EXPECT_EQ(NimbaloSecurity::NameMatches(cert.get(), c.host), c.matches)
        << c.host << " / CN=" << c.commonName << " / " << c.altNames;
  }
}

// The stack's trust file holds what OpenSSL's default verify paths give our own context: the
// file SSL_CERT_FILE names and the hashed certificates of the SSL_CERT_DIR directories.
TEST_F(NimbaloSecurityTest, StackTrustFollowsTheDefaultVerifyPathsVariables) {
  // Three separate self-signed roots, one for each way in: named by the file variable, found by
  // hash in a directory, and present in a directory under an ordinary name.
  const std::string fileRoot = MakeCert("file-root", "file-root.example.test");
  const std::string dirRoot = MakeCert("dir-root", "dir-root.example.test");
  const std::string stray = MakeCert("stray", "stray.example.test");
  const std::string hashed = dir_ + "/hashed";
  const std::string empty = dir_ + "/empty";
  ASSERT_EQ(Shell("mkdir -p " + hashed + " " + empty), 0);
  // OpenSSL finds certificates in a directory by file names made of the subject hash and a number,
  // so dir-root is copied as <hash>.0. The stray one is copied as stray.pem, which such a lookup
  // does not find, and must stay out of the bundle.
  ASSERT_EQ(Shell("cp " + dirRoot + ".crt " + hashed + "/$(openssl x509 -hash -noout -in " +
                  dirRoot + ".crt).0 && cp " + stray + ".crt " + hashed + "/stray.pem"),
            0);
  struct EnvCase {
    const char* what;
    std::string file;
    std::string dirs;
    bool fileRootTrusted;
    bool dirRootTrusted;
  } cases[] = {
      {"both variables", fileRoot + ".crt", empty + ":" + hashed, true, true},
      {"file only, an empty directory", fileRoot + ".crt", empty, true, false},
      {"a missing file", dir_ + "/missing.pem", hashed, false, true},
  };
  const char* savedFile = std::getenv("SSL_CERT_FILE");
  const char* savedDir = std::getenv("SSL_CERT_DIR");
  // Copied before the loop because setenv may invalidate what getenv returned. After that the two
  // pointers serve only to tell an unset variable from a set one.
  const std::string keepFile = savedFile ? savedFile : "";
  const std::string keepDir = savedDir ? savedDir : "";
  for (const EnvCase& c : cases) {
    setenv("SSL_CERT_FILE", c.file.c_str(), 1);
    setenv("SSL_CERT_DIR", c.dirs.c_str(), 1);
    // A new object for each case, created after the variables are set, so that no trust carries
    // over from the case before.
    NimbaloSecurity security;
    // The pointer difference is the row index, so the rows write to certs-0, certs-1 and certs-2
    // and no bundle is read from another case.
    const std::string certs = dir_ + "/certs-" + std::to_string(&c - cases);
    ASSERT_TRUE(security.WriteCertificateDirectory(certs, "none"));
    const std::string bundle = Read(certs + "/cafile.pem");
    // Looks for the whole PEM text of the root, so the bundle has to hold it byte for byte.
    EXPECT_EQ(bundle.find(Read(fileRoot + ".crt")) != std::string::npos, c.fileRootTrusted)
        << c.what;
    EXPECT_EQ(bundle.find(Read(dirRoot + ".crt")) != std::string::npos, c.dirRootTrusted) << c.what;
    EXPECT_EQ(bundle.find(Read(stray + ".crt")), std::string::npos) << c.what;
    // Our own check trusts the same: a server with the directory's root passes exactly when
    // the stack's file holds it.
    security.setCertErrorHandler(&recorder_);
    TlsServer server(dirRoot + ".crt", dirRoot + ".key");
    ASSERT_TRUE(server.ok());
    EXPECT_EQ(security.CheckServer("127.0.0.1", server.port(), "dir-root.example.test", 5000) ==
                  NimbaloSecurity::NameOk,
              c.dirRootTrusted)
        << c.what;
  }
  // A variable that was not set is removed again instead of being set to an empty string, so later
  // tests in this process see the same environment as before.
  savedFile ? setenv("SSL_CERT_FILE", keepFile.c_str(), 1) : unsetenv("SSL_CERT_FILE");
  savedDir ? setenv("SSL_CERT_DIR", keepDir.c_str(), 1) : unsetenv("SSL_CERT_DIR");
}

// Loading certificate and key pairs.
TEST_F(NimbaloSecurityTest, CertificateAndKeyFiles) {
  const std::string base = MakeCert("user", "alice.example.test");
  {
    // The braces close the stream, which flushes the file before the cases below read it.
    std::ofstream pair(dir_ + "/pair.pem", std::ios::binary);
    pair << Read(base + ".crt") << Read(base + ".key");
  }
  ASSERT_EQ(Shell("openssl pkcs12 -export -in " + base + ".crt -inkey " + base +
                  ".key -passout pass:s3cret -out " + dir_ + "/user.p12"),
            0);
  // The kind is passed as a plain number: 4 and 2 accept the same PEM pair, while 3 is refused
  // with -1. A missing file, a missing key or a wrong passphrase gives -2.
  struct Case {
    const char* what;
    std::string path;
    const char* passphrase;
    int kind;
    int expected;
  };
  const std::vector<Case> cases = {
      {"PEM pair", dir_ + "/pair.pem", nullptr, 4, 0},
      {"PEM cert without key", base + ".crt", nullptr, 4, -2},
      {"PKCS#12", dir_ + "/user.p12", "s3cret", 4, 0},
      {"PKCS#12 wrong passphrase", dir_ + "/user.p12", "wrong", 4, -2},
      {"domain kind", dir_ + "/pair.pem", nullptr, 2, 0},
      {"key kind", dir_ + "/pair.pem", nullptr, 3, -1},
      {"missing file", dir_ + "/none.pem", nullptr, 4, -2},
  };
  for (const Case& c : cases) {
    NimbaloSecurity security;
    EXPECT_EQ(addCertKeyPair(c.passphrase, c.path.c_str(), security, c.kind, "alice"), c.expected)
        << c.what;
    // Checks that a failed load leaves nothing stored under the name, besides the returned code.
    EXPECT_EQ(security.hasCert(static_cast<NimbaloSecurity::Kind>(c.kind), "alice"),
              c.expected == 0)
        << c.what;
  }
}

TEST_F(NimbaloSecurityTest, GeneratedDomainCertificate) {
  GenerateDomainCertificate(security_, "localhost");
  ASSERT_TRUE(security_.hasCert(NimbaloSecurity::DomainCert, "localhost"));
  ASSERT_TRUE(security_.WriteCertificateDirectory(dir_ + "/certs", "localhost"));
  struct stat st {};
  ASSERT_EQ(stat((dir_ + "/certs/agent.pem").c_str(), &st), 0);
  // The mask 077 covers the group and other permission bits; any of them set would let another
  // account reach the private key.
  EXPECT_EQ(st.st_mode & 077, 0u) << "the key file is private";

  FILE* f = fopen((dir_ + "/certs/agent.pem").c_str(), "r");
  ASSERT_NE(f, nullptr);
  // Both reads share one stream and continue where the last one stopped, so the certificate must
  // come before the key in agent.pem.
  X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
  EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  fclose(f);
  ASSERT_NE(cert, nullptr);
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(EVP_PKEY_get_bits(key), 2048);
  EXPECT_EQ(X509_get_signature_nid(cert), NID_sha256WithRSAEncryption);
  EXPECT_EQ(X509_check_host(cert, "localhost", 0, 0, nullptr), 1);
  EXPECT_EQ(X509_check_private_key(cert, key), 1);
  // X509_check_ca returns 0 for a certificate that may not issue others, so the generated one
  // cannot act as a CA.
  EXPECT_EQ(X509_check_ca(cert), 0);
  // A second certificate gets another serial.
  NimbaloSecurity other;
  GenerateDomainCertificate(other, "localhost");
  ASSERT_TRUE(other.WriteCertificateDirectory(dir_ + "/certs2", "localhost"));
  FILE* f2 = fopen((dir_ + "/certs2/agent.pem").c_str(), "r");
  X509* cert2 = PEM_read_X509(f2, nullptr, nullptr, nullptr);
  fclose(f2);
  ASSERT_NE(cert2, nullptr);
  // ASN1_INTEGER_cmp returns 0 for equal numbers. The serials are read from inside the
  // certificates, so both must stay allocated until after this line.
  EXPECT_NE(ASN1_INTEGER_cmp(X509_get0_serialNumber(cert), X509_get0_serialNumber(cert2)), 0);
  X509_free(cert2);
  X509_free(cert);
  EVP_PKEY_free(key);
  // cafile.pem carries the added roots after the system bundle.
  const std::string base = MakeCert("root", "root.example.test");
  Trust(base);
  // Writes into the same directory a second time, so existing files there have to be replaced with
  // the current set of roots.
  ASSERT_TRUE(security_.WriteCertificateDirectory(dir_ + "/certs", "localhost"));
  EXPECT_NE(Read(dir_ + "/certs/cafile.pem").find(Read(base + ".crt")), std::string::npos);
}

} // namespace
