// Broken SIP from the network: a table of malformed requests and responses, sent raw over UDP
// and TCP to the core's SIP port. The core must not crash, no handler may see any of them, and
// registration must still work afterwards.
#include "core_entries.h"
#include "sip_account_entries.h"
#include "sip_peer_harness.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>
#include <sstream>
#include <string>
#include <thread>

using namespace sipharness;

namespace {

constexpr int kCorePort = 5060;
constexpr int kPeerPort = 5070;

std::string Options(bool stream, const std::string& omit, const std::string& extra = "",
                    const std::string& contentLength = "0", const std::string& body = "") {
  static int serial = 0;
  ++serial;
  std::ostringstream m;
  m << "OPTIONS sip:alice@127.0.0.1:5060 SIP/2.0\r\n";
  if (omit != "Via") {
    m << "Via: SIP/2.0/" << (stream ? "TCP" : "UDP") << " 127.0.0.1:5070;branch=z9hG4bK-bad-"
      << serial << "\r\n";
  }
  m << "From: <sip:probe@127.0.0.1:5070>;tag=p" << serial << "\r\n"
    << "To: <sip:alice@127.0.0.1:5060>\r\n";
  if (omit != "Call-ID") {
    m << "Call-ID: malformed-" << serial << "@127.0.0.1\r\n";
  }
  if (omit != "CSeq") {
    m << "CSeq: 1 OPTIONS\r\n";
  }
  m << "Max-Forwards: 70\r\n" << extra;
  if (omit != "Content-Length") {
    m << "Content-Length: " << contentLength << "\r\n";
  }
  m << "\r\n" << body;
  return m.str();
}

std::string Garbage(std::size_t n, unsigned seed) {
  std::mt19937 engine(seed);
  std::string out(n, '\0');
  for (char& c : out) {
    c = static_cast<char>(engine() & 0xff);
  }
  return out;
}

struct BrokenMessage {
  const char* name;
  std::string text;
  // Well-formed and within the bounds on a message's size and header count: the handler
  // sees it, whole.
  bool wellFormed = false;
};

std::vector<BrokenMessage> BrokenMessages(bool stream) {
  // UDP datagrams stop near 64 KB; a stream can carry a header far over any sane limit.
  const std::size_t huge = stream ? 300000 : 60000;
  return {
      {"bad start line", "FOO BAR BAZ\r\nVia: SIP/2.0/UDP 127.0.0.1\r\n\r\n"},
      {"bad version", "OPTIONS sip:alice@127.0.0.1 SIP/7.1\r\n\r\n"},
      {"no request URI", "OPTIONS  SIP/2.0\r\nCall-ID: x\r\n\r\n"},
      {"missing Via", Options(stream, "Via")},
      {"missing CSeq", Options(stream, "CSeq")},
      {"missing Call-ID", Options(stream, "Call-ID")},
      {"bad CSeq", Options(stream, "CSeq", "CSeq: x OPTIONS\r\n")},
      // Well-formed but beyond the size bound (a stranger's request) or the header count:
      // dropped before the stack parses it.
      {"huge header", Options(stream, "", "X-Huge: " + std::string(huge, 'a') + "\r\n")},
      {"many headers", Options(stream, "",
                               [] {
                                 std::string h;
                                 for (int i = 0; i < 3000; ++i) {
                                   h += "X-H" + std::to_string(i) + ": v\r\n";
                                 }
                                 return h;
                               }())},
      {"negative Content-Length", Options(stream, "", "", "-5", "abc")},
      {"text Content-Length", Options(stream, "", "", "abc", "abc")},
      // On a stream a too-large Content-Length just waits for more bytes; the connection
      // closes before they come.
      {"Content-Length past the end",
       Options(stream, "", "Content-Type: application/sdp\r\n", "5000", "v=0\r\n")},
      {"response without transaction",
       "SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bKnone\r\n"
       "From: <sip:a@b>;tag=1\r\nTo: <sip:a@b>;tag=2\r\nCall-ID: none\r\nCSeq: 1 REGISTER\r\n"
       "Content-Length: 0\r\n\r\n"},
      {"bad status code", "SIP/2.0 2x0 OK\r\nCall-ID: a\r\n\r\n"},
      {"response without headers", "SIP/2.0 401 Unauthorized\r\n\r\n"},
      {"NUL bytes", std::string("OPTIONS sip:a@127.0.0.1 SIP/2.0\r\nVia: \0\0\0\r\n\r\n", 44)},
      {"garbage", Garbage(1400, 7)},
      {"CRLF flood", std::string(4000, '\n')},
  };
}

void SendUdp(const std::string& data) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kCorePort);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  close(fd);
}

void SendTcp(const std::string& data) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kCorePort);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{2, 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
    std::size_t sent = 0;
    while (sent < data.size()) {
      const ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) {
        break; // the core may close a connection that sends nonsense
      }
      sent += static_cast<std::size_t>(n);
    }
    // Stay connected until the core answers or drops the connection (bounded): a request
    // whose sender is gone at once may be dropped unread.
    timeval wait{0, 300000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    char buffer[4096];
    (void)recv(fd, buffer, sizeof buffer, 0);
  }
  close(fd);
}

int CountLines(const std::string& text, const std::string& needle) {
  int n = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos;
       at = text.find(needle, at + 1)) {
    ++n;
  }
  return n;
}

TEST(MalformedSip, NeverReachesAHandlerAndRegistrationGoesOn) {
  ASSERT_TRUE(InPrivateNetwork());
  const std::string dir = MakeTempDir();
  SCOPED_TRACE("logs in " + dir);
  entries::StartDebugLog((dir + "/core.log").c_str());
  CoreSession core(kCorePort);
  ASSERT_EQ(core.initResult(), 0);

  int wellFormed = 0;
  for (const bool stream : {false, true}) {
    for (const BrokenMessage& m : BrokenMessages(stream)) {
      wellFormed += m.wellFormed ? 1 : 0;
      SCOPED_TRACE(std::string(m.name) + (stream ? " over TCP" : " over UDP"));
      if (stream) {
        SendTcp(m.text);
      } else {
        SendUdp(m.text);
      }
      core.PollFor(30);
    }
  }
  // One plain request per transport: the handler sees these and the large well-formed ones,
  // nothing else.
  SendUdp(Options(false, ""));
  SendTcp(Options(true, ""));
  core.PollFor(500);
  const std::string log = ReadFile(dir + "/core.log");
  EXPECT_EQ(CountLines(log, "onReceivedRequest: OPTIONS"), wellFormed + 2);

  // Registration still works.
  ChildProcess sipp;
  ASSERT_TRUE(sipp.Start({"sipp", "-sf", std::string(VKX_SIP_SCENARIOS) + "/register_auth.xml",
                          "-i", "127.0.0.1", "-p", std::to_string(kPeerPort), "-t", "u1", "-m", "1",
                          "-timeout", "20s", "-timeout_error", "-nostdin", "-cp", "8888"},
                         dir + "/sipp.out"));
  ASSERT_TRUE(WaitForPort(SOCK_DGRAM, kPeerPort, 10000));
  const int id = entries::AddUser(0, "alice", "s3cret-x", "", "127.0.0.1:5070", "Alice", 0);
  ASSERT_GE(id, 0);
  ASSERT_EQ(entries::RegisterUser(id), 0);
  ASSERT_TRUE(core.PollUntil([&] { return !EventLog::Instance().ForUser(id).empty(); }, 10000));
  EXPECT_EQ(EventLog::Instance().ForUser(id).front().slot, 1);
  ASSERT_EQ(entries::UnregisterUser(id), 0);
  ASSERT_TRUE(core.PollUntil([&] { return EventLog::Instance().ForUser(id).size() >= 2; }, 10000));
  EXPECT_EQ(sipp.Wait(10000), 0) << ReadFile(dir + "/sipp.out");
}

} // namespace
