// The STUN message codec and the RFC 3489 discovery of StunServer against a scripted
// responder on loopback. The discovery clock is driven by the test, so time-outs are
// reached without waiting.
#include "stun_message.h"
#include "stun_server.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <thread>

namespace {

constexpr std::uint32_t kLoopback = 0x7F000001;

// ---------------------------------------------------------------------------------------
// Message codec

TEST(StunMessageTest, RequestAndResponseRoundTrip) {
  const auto id = StunMessage::NewTransactionId();
  const auto request = StunMessage::BuildBindingRequest(id, true, false);
  StunMessage parsed;
  ASSERT_TRUE(StunMessage::Parse(request.data(), request.size(), parsed));
  EXPECT_EQ(parsed.type, StunMessage::kBindingRequest);
  EXPECT_EQ(parsed.transactionId, id);
  ASSERT_EQ(request.size(), 28u); // header plus CHANGE-REQUEST
  EXPECT_EQ(request[27], 4);      // change IP only

  const StunAddress mapped{0xC6336407, 40000};
  const StunAddress changed{kLoopback, 3479};
  const auto response = StunMessage::BuildBindingResponse(id, mapped, changed);
  ASSERT_TRUE(StunMessage::Parse(response.data(), response.size(), parsed));
  EXPECT_EQ(parsed.type, StunMessage::kBindingResponse);
  EXPECT_TRUE(parsed.hasMappedAddress);
  EXPECT_EQ(parsed.mappedAddress, mapped);
  EXPECT_EQ(parsed.changedAddress, changed);
  EXPECT_EQ(mapped.ToString(), "198.51.100.7:40000");
}

TEST(StunMessageTest, MalformedDatagramsAreRefused) {
  const auto id = StunMessage::NewTransactionId();
  const auto good = StunMessage::BuildBindingResponse(id, {kLoopback, 1000}, {kLoopback, 1001});
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
  };
  std::vector<Case> cases;
  cases.push_back({"empty", {}});
  cases.push_back({"short header", {good.begin(), good.begin() + 12}});
  cases.push_back({"truncated body", {good.begin(), good.end() - 4}});
  auto longer = good;
  longer[3] = static_cast<std::uint8_t>(longer[3] + 4); // length beyond the datagram
  cases.push_back({"length too large", longer});
  auto overrun = good;
  overrun[23] = 200; // first attribute claims 200 bytes
  cases.push_back({"attribute overrun", overrun});
  auto family = good;
  family[25] = 2; // IPv6 family in a 8-byte address
  cases.push_back({"wrong family", family});
  auto rtp = good;
  rtp[0] = 0x80; // an RTP packet's first byte
  cases.push_back({"not stun", rtp});
  for (const Case& c : cases) {
    StunMessage out;
    EXPECT_FALSE(StunMessage::Parse(c.bytes.data(), c.bytes.size(), out)) << c.name;
  }
}

// ---------------------------------------------------------------------------------------
// Scripted responder

int BindLoopback(std::uint32_t address = kLoopback) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(address);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  return fd;
}

std::uint16_t PortOf(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// What the NAT in front of the client does to each test of the discovery.
struct NatScript {
  const char* name;
  bool answerTestI;          // test I at the primary address
  bool mappedIsSource;       // test I reports the source as seen (no NAT)
  bool answerTestII;         // change IP and port
  bool answerAtChanged;      // test I at the changed address
  bool sameMappingAtChanged; // ...reports the same mapping as the primary
  bool answerTestIII;        // change port only
  bool validChangedAddress;  // CHANGED-ADDRESS is usable
  int expectedType;
};

class Responder {
public:
  explicit Responder(const NatScript& script)
      : script_(script), primary_(BindLoopback()), alternate_(BindLoopback()) {}
  ~Responder() {
    close(primary_);
    close(alternate_);
  }
  std::uint16_t port() const { return PortOf(primary_); }
  int requests() const { return requests_; }
  int refreshes() const { return plainAtPrimary_; }
  std::optional<sockaddr_in> lastSource() const { return lastSource_; }
  int primarySocket() const { return primary_; }
  // A stranger who sees every request answers each first, from `socket`, with the request's
  // transaction id and a mapping of its own.
  void ForgeFrom(int socket) { forger_ = socket; }
  static constexpr StunAddress kForgedMapping{0x06060606, 6666};

  // Answers or drops every waiting request; the number of answers sent.
  int Serve() {
    int answered = 0;
    for (int fd : {primary_, alternate_}) {
      std::uint8_t buf[2048];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n;
      while ((n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len)) > 0) {
        StunMessage m;
        if (!StunMessage::Parse(buf, static_cast<std::size_t>(n), m) ||
            m.type != StunMessage::kBindingRequest) {
          continue;
        }
        ++requests_;
        lastSource_ = from;
        if (forger_ >= 0) {
          const auto forged = StunMessage::BuildBindingResponse(m.transactionId, kForgedMapping,
                                                                {kLoopback, PortOf(forger_)});
          sendto(forger_, forged.data(), forged.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
        }
        const bool changeIp = n >= 28 && (buf[27] & 4);
        const bool changePort = n >= 28 && (buf[27] & 2);
        const bool atAlternate = fd == alternate_;
        bool answer = false;
        StunAddress mapped{0xC6336407, 40000};
        if (atAlternate) {
          answer = script_.answerAtChanged;
          if (!script_.sameMappingAtChanged) {
            mapped.port = 40002;
          }
        } else if (changeIp) {
          answer = script_.answerTestII;
        } else if (changePort) {
          answer = script_.answerTestIII;
        } else {
          ++plainAtPrimary_;
          answer = script_.answerTestI;
        }
        if (script_.mappedIsSource) {
          mapped = {ntohl(from.sin_addr.s_addr), ntohs(from.sin_port)};
        }
        if (!answer) {
          continue;
        }
        const StunAddress changed = script_.validChangedAddress
                                        ? StunAddress{kLoopback, PortOf(alternate_)}
                                        : StunAddress{};
        const auto reply = StunMessage::BuildBindingResponse(m.transactionId, mapped, changed);
        // A request to change address or port is answered from the changed one (on loopback
        // the alternate port stands for both).
        const int replyFd = changeIp || changePort ? alternate_ : fd;
        sendto(replyFd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
        ++answered;
      }
    }
    return answered;
  }

private:
  NatScript script_;
  int primary_;
  int alternate_;
  int requests_ = 0;
  int plainAtPrimary_ = 0;
  int forger_ = -1;
  std::optional<sockaddr_in> lastSource_;
};

// Runs the discovery on a test clock: every step serves the responder, polls the server
// and advances the clock by 50 ms. Returns true when the discovery completed.
bool Drive(StunServer& server, Responder& responder, int& now, int maxMs) {
  for (int elapsed = 0; elapsed <= maxMs; elapsed += 50, now += 50) {
    const bool answered = responder.Serve() > 0;
    for (int i = 0; i < (answered ? 200 : 1); ++i) {
      const int step = server.step;
      if (server.PollStun(now) == 1) {
        return true;
      }
      if (server.step != step) {
        break; // the reply moved the discovery on
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  return false;
}

std::unique_ptr<StunServer> MakeServer(const Responder& responder) {
  auto server = std::make_unique<StunServer>(7, 5060);
  server->host = "127.0.0.1";
  server->serverAddress = kLoopback;
  server->serverPort = responder.port();
  return server;
}

class StunDiscoveryTest : public ::testing::TestWithParam<NatScript> {};

TEST_P(StunDiscoveryTest, FindsTheNetworkType) {
  const NatScript& script = GetParam();
  Responder responder(script);
  auto server = MakeServer(responder);
  int now = 1000;
  ASSERT_EQ(server->StartUsingStun(now), 0);
  EXPECT_EQ(server->state, 2);
  EXPECT_EQ(server->AddStunPort(0, 1, 0, now, 0, -1, nullptr, {}), -2)
      << "no port mapping while discovering";
  ASSERT_TRUE(Drive(*server, responder, now, 40000));
  EXPECT_EQ(server->networkType, script.expectedType);
  EXPECT_EQ(server->state, 3);
  EXPECT_TRUE(server->discoveryDone);
  const bool usable =
      script.expectedType == 3 || script.expectedType == 5 || script.expectedType == 6;
  EXPECT_EQ(server->HasUsableMapping(), usable);
}

const NatScript kScripts[] = {
    {"blocked", false, false, false, false, false, false, true, StunServer::kUdpBlocked},
    {"open", true, true, true, false, false, false, true, StunServer::kOpenInternet},
    {"firewall", true, true, false, false, false, false, true, StunServer::kSymmetricFirewall},
    {"fullcone", true, false, true, false, false, false, true, StunServer::kFullCone},
    {"symmetric", true, false, false, true, false, false, true, StunServer::kSymmetricNat},
    {"restricted", true, false, false, true, true, true, true, StunServer::kRestrictedCone},
    {"portrestricted", true, false, false, true, true, false, true,
     StunServer::kPortRestrictedCone},
    {"nochanged", true, false, false, true, true, false, false, StunServer::kUnknown},
};

INSTANTIATE_TEST_SUITE_P(NatTypes, StunDiscoveryTest, ::testing::ValuesIn(kScripts),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(StunServerTest, MappedAddressAndRefreshAfterDiscovery) {
  Responder responder(kScripts[3]); // full cone
  auto server = MakeServer(responder);
  server->refreshPeriod = 5000;
  int now = 0;
  ASSERT_EQ(server->StartUsingStun(now), 0);
  ASSERT_TRUE(Drive(*server, responder, now, 20000));
  EXPECT_EQ(server->mappedTuple.ToString(), "198.51.100.7:40000");
  EXPECT_EQ(server->mappedRecord.port, 40000);
  const int before = responder.refreshes();
  // A refresh is a plain test I once the period has passed; the state returns to 3 with
  // the answer.
  now += 5000;
  server->PollStun(now);
  EXPECT_EQ(server->state, 4);
  Drive(*server, responder, now, 200);
  EXPECT_EQ(responder.refreshes(), before + 1);
  EXPECT_EQ(server->state, 3);
  EXPECT_EQ(server->networkType, StunServer::kFullCone);
}

TEST(StunServerTest, ForeignAndMalformedDatagramsAreIgnored) {
  Responder responder(kScripts[3]);
  auto server = MakeServer(responder);
  int now = 0;
  ASSERT_EQ(server->StartUsingStun(now), 0);
  // Wait for the first request to learn the discovery socket, then send it junk and a
  // response to a transaction it never started, from the server's own address.
  for (int i = 0; i < 200 && !responder.lastSource(); ++i) {
    std::uint8_t peek[64];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    if (recvfrom(responder.primarySocket(), peek, sizeof peek, MSG_PEEK,
                 reinterpret_cast<sockaddr*>(&from), &len) > 0) {
      const std::uint8_t junk[] = {0x01, 0x01, 0x00, 0x40, 0xde, 0xad};
      sendto(responder.primarySocket(), junk, sizeof junk, 0, reinterpret_cast<sockaddr*>(&from),
             len);
      const auto foreign = StunMessage::BuildBindingResponse(StunMessage::NewTransactionId(),
                                                             {0x01020304, 9}, {kLoopback, 1});
      sendto(responder.primarySocket(), foreign.data(), foreign.size(), 0,
             reinterpret_cast<sockaddr*>(&from), len);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(server->PollStun(now), 0);
  EXPECT_EQ(server->step, 1) << "junk must not advance the discovery";
  ASSERT_TRUE(Drive(*server, responder, now, 20000));
  EXPECT_EQ(server->networkType, StunServer::kFullCone);
  EXPECT_EQ(server->mappedTuple.ToString(), "198.51.100.7:40000");
}

// A stranger who sees the requests answers each first with its transaction id, from another
// address or from the server's address but another port. Its answers are not taken: the
// discovery finds what the server's own answers say, and a media port's mapping is the
// server's, never the stranger's.
TEST(StunServerTest, AnswersFromWhereTheRequestDidNotGoAreIgnored) {
  struct Case {
    const char* name;
    const NatScript& script;
    std::uint32_t strangerAddress;
  };
  const Case cases[] = {
      {"full cone, other address", kScripts[3], 0x7F00004D},
      {"port restricted, other address", kScripts[6], 0x7F00004D},
      {"port restricted, server's address", kScripts[6], kLoopback},
      {"blocked, other address", kScripts[0], 0x7F00004D},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Responder responder(c.script);
    const int stranger = BindLoopback(c.strangerAddress);
    ASSERT_GE(stranger, 0);
    responder.ForgeFrom(stranger);
    auto server = MakeServer(responder);
    int now = 0;
    ASSERT_EQ(server->StartUsingStun(now), 0);
    ASSERT_TRUE(Drive(*server, responder, now, 60000));
    EXPECT_EQ(server->networkType, c.script.expectedType);
    EXPECT_FALSE(server->mappedTuple == Responder::kForgedMapping);
    if (server->HasUsableMapping()) {
      const int probe = BindLoopback();
      const std::uint16_t localPort = PortOf(probe);
      close(probe);
      ASSERT_EQ(server->AddStunPort(localPort, 3, 0, now, 0, -1, nullptr, {}), 0);
      StunPort* port = server->FindStunPort(localPort, false);
      ASSERT_NE(port, nullptr);
      int result = 1;
      for (int i = 0; i < 400 && result == 1; ++i) {
        responder.Serve();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        result = server->PollStunPort(*port, now);
      }
      ASSERT_EQ(result, 0);
      EXPECT_EQ(StunAddress({port->mappedAddress, port->mappedPort}).ToString(),
                "198.51.100.7:40000");
    }
    close(stranger);
  }
}

TEST(StunServerTest, PortMappingResolvedThenRefreshed) {
  Responder responder(kScripts[3]);
  auto server = MakeServer(responder);
  server->refreshPeriod = 5000;
  int now = 0;
  ASSERT_EQ(server->StartUsingStun(now), 0);
  ASSERT_TRUE(Drive(*server, responder, now, 20000));

  const int probe = BindLoopback();
  const std::uint16_t localPort = PortOf(probe);
  close(probe);
  ASSERT_EQ(server->AddStunPort(localPort, 3, 77, now, 0, -1, nullptr, {}), 0);
  StunPort* port = server->FindStunPort(localPort, false);
  ASSERT_NE(port, nullptr);
  EXPECT_EQ(server->FindStunPort(localPort, true), nullptr);
  int result = 1;
  for (int i = 0; i < 400 && result == 1; ++i) {
    responder.Serve();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    result = server->PollStunPort(*port, now);
  }
  ASSERT_EQ(result, 0);
  EXPECT_EQ(port->mappedPort, 40000);
  EXPECT_EQ(server->FindFreeStunPort(), port);
  EXPECT_EQ(port->cookie, 77);
  // Before the period nothing new; after it, a new request and resolved is cleared.
  EXPECT_EQ(server->PollStunPort(*port, now + 100), 1);
  EXPECT_EQ(server->PollStunPort(*port, now + 5000), 0);
  EXPECT_FALSE(port->resolved);
  server->RemoveStunPort(localPort, false);
  EXPECT_EQ(server->FindStunPort(localPort, false), nullptr);
}

TEST(StunServerTest, UnansweredPortIsGivenUpAfterTheSchedule) {
  Responder responder(kScripts[3]);
  auto server = MakeServer(responder);
  int now = 0;
  ASSERT_EQ(server->StartUsingStun(now), 0);
  ASSERT_TRUE(Drive(*server, responder, now, 20000));
  const int probe = BindLoopback();
  const std::uint16_t localPort = PortOf(probe);
  close(probe);
  ASSERT_EQ(server->AddStunPort(localPort, 3, 0, now, 0, -1, nullptr, {}), 0);
  StunPort* port = server->FindStunPort(localPort, false);
  ASSERT_NE(port, nullptr);
  // The responder never serves, so the requests stay unanswered.
  int result = 1;
  int sentAfter = now;
  for (int t = now; t <= now + 12000 && result == 1; t += 50) {
    result = server->PollStunPort(*port, t);
    sentAfter = t;
  }
  EXPECT_EQ(result, -2);
  EXPECT_GE(sentAfter - now, 9500);
  EXPECT_TRUE(port->resolved);
  EXPECT_EQ(port->mappedPort, 0);
  EXPECT_EQ(server->FindFreeStunPort(), nullptr);
}

TEST(StunServerTest, StartAndStopRules) {
  StunServer server(1, 5060);
  EXPECT_EQ(server.StartUsingStun(0), -2) << "no host";
  server.host = "127.0.0.1";
  server.serverPort = 3478;
  EXPECT_EQ(server.StartUsingStun(0), -1) << "no resolved address";
  EXPECT_EQ(server.StopUsingStun(), -2) << "never started";
}

} // namespace
