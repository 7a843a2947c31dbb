// The SIP user agent's STUN entries: network-type discovery against stund (two loopback
// addresses in this process's private network namespace), and port mappings reported
// through PollEvents against a scripted full-cone responder.
#include "../common/core_polling.h"
#include "../common/port_probe.h"
#include "../common/scripted_stun_responder.h"
#include "../common/test_prerequisites.h"
#include "../common/thread_wakeups.h"
#include "appl_event_queue.h"
#include "core_entries.h"
#include "rtp_port_manager.h"
#include "rtp_settings_entries.h"
#include "sip_account_entries.h"
#include "sip_peer_harness.h"
#include "stun_entries.h"
#include "stun_message.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>
#include <vector>

using namespace sipharness;

namespace {

constexpr std::uint16_t kStundPort = 3478;
constexpr std::uint16_t kResponderPort = 3590;

struct StunEvent {
  int slot;
  int a, b, c, d;
};
std::mutex gMutex;
std::vector<StunEvent> gEvents;

void OnNetworkType(int server, int type) {
  std::lock_guard lock(gMutex);
  gEvents.push_back({31, server, type, 0, 0});
}
void OnPortResolved(int owner, int callId, int cookie, int result) {
  std::lock_guard lock(gMutex);
  gEvents.push_back({32, owner, callId, cookie, result});
}
std::vector<StunEvent> Events(int slot) {
  std::lock_guard lock(gMutex);
  std::vector<StunEvent> out;
  for (const auto& e : gEvents) {
    if (e.slot == slot) {
      out.push_back(e);
    }
  }
  return out;
}

bool PollUntil(const std::function<bool()>& pred, int timeoutMs) {
  return calltest::PollEventsUntil(pred, timeoutMs);
}

// A full-cone NAT seen through a STUN server: every request is answered with one public
// address, the port following the request's source port; port requests can be switched off.
class FullConeResponder {
public:
  bool bound() const { return server_.bound(); }
  // Requests from this source port and above stay unanswered.
  std::atomic<int> silentFrom{65536};

private:
  ScriptedStunResponder server_{
      kResponderPort, [this](std::uint16_t source) -> std::optional<StunAddress> {
        if (source >= silentFrom) {
          return std::nullopt;
        }
        return StunAddress{0xC6336407, static_cast<std::uint16_t>(source + 1000)};
      }};
};

class StunPeerTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(InPrivateNetwork()) << vkxtest::kNoPrivateNetwork;
    {
      std::lock_guard lock(gMutex);
      gEvents.clear();
    }
    dir_ = MakeTempDir();
    // The converter tables come first, as the main program hands them over after loading.
    static bool tablesTaken = false;
    if (!tablesTaken) {
      for (int k = 0; k < 8; ++k) {
        ASSERT_EQ(entries::CreateStunServer(nullptr), -2);
      }
      tablesTaken = true;
    }
    int id = 0;
    ASSERT_EQ(entries::CreateStunServer(&id), -2) << "not initialised";
    entries::StartDebugLog((dir_ + "/core.log").c_str());
    entries::CreateCallbacks(kCallbackVersion, &callbacks_);
    callbacks_->setSlot(31, reinterpret_cast<void*>(&OnNetworkType));
    callbacks_->setSlot(32, reinterpret_cast<void*>(&OnPortResolved));
    ASSERT_EQ(entries::Init(callbacks_, 5060, 0), 0);
  }
  void TearDown() override {
    if (callbacks_) {
      entries::Shutdown();
      entries::FreeCallbacks(callbacks_);
    }
  }
  int NewServer(const char* host, int port) {
    int id = -1;
    EXPECT_EQ(entries::CreateStunServer(&id), 0);
    EXPECT_EQ(entries::SetStunServerHost(id, host), 0);
    EXPECT_EQ(entries::SetStunServerPort(id, port), 0);
    return id;
  }
  int NewUser(const char* name) {
    return entries::AddUser(0, name, "pw-1234", "", "127.0.0.1", name, 0);
  }

  std::string dir_;
  CoreEventCallbacks* callbacks_ = nullptr;
};

// A server whose host cannot be used is reported at once as "UDP blocked" (network type 0) and
// stops: a name that does not resolve (the lookup runs in the background, so the STUN entries
// never wait for the resolver) and a numeric IPv6 address (our STUN client speaks IPv4 only).
TEST_F(StunPeerTest, AServerWhoseHostCannotBeUsedIsReportedAsBlocked) {
  for (const char* host : {"::1", "no-such-stun-server.invalid"}) {
    SCOPED_TRACE(host);
    {
      std::lock_guard lock(gMutex);
      gEvents.clear();
    }
    const int id = NewServer(host, kStundPort);
    ASSERT_EQ(entries::StartStunServer(id), 0);
    EXPECT_STREQ(entries::GetStunServerHost(id), host);
    ASSERT_TRUE(PollUntil([] { return !Events(31).empty(); }, 20000));
    const auto reported = Events(31);
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(reported[0].a, id);
    EXPECT_EQ(reported[0].b, 0);
    EXPECT_EQ(entries::GetStunServerBusy(id), 0);
    entries::DestroyStunServer(id);
  }
}

TEST_F(StunPeerTest, StundReportsAnOpenNetwork) {
  ChildProcess addr;
  addr.Start({"ip", "addr", "add", "127.0.0.2/8", "dev", "lo"}, dir_ + "/ip.out");
  addr.Wait(5000);
  ChildProcess stund;
  ASSERT_TRUE(stund.Start({"stund", "-h", "127.0.0.1", "-a", "127.0.0.2", "-p",
                           std::to_string(kStundPort), "-o", std::to_string(kStundPort + 1)},
                          dir_ + "/stund.out"));
  SCOPED_TRACE("core log: " + dir_ + "/core.log");
  // stund binds its four sockets before it answers; the alternative address and port come last.
  ASSERT_TRUE(
      PollUntil([] { return vkxtest::PortInUse(SOCK_DGRAM, kStundPort + 1, "127.0.0.2"); }, 10000));

  const int id = NewServer("127.0.0.1", kStundPort);
  EXPECT_STREQ(entries::GetStunServerHost(id), "127.0.0.1");
  EXPECT_EQ(entries::GetStunServerPort(id), kStundPort);
  EXPECT_EQ(entries::GetStunServerState(id), 255);
  EXPECT_EQ(entries::GetStunServerBusy(id), 0);
  ASSERT_EQ(entries::StartStunServer(id), 0);
  EXPECT_EQ(entries::GetStunServerBusy(id), 1);
  ASSERT_TRUE(PollUntil([] { return !Events(31).empty(); }, 15000));
  const auto ev = Events(31).front();
  EXPECT_EQ(ev.a, id);
  EXPECT_EQ(ev.b, 2) << "open internet";
  EXPECT_EQ(entries::GetStunServerState(id), 2);
  EXPECT_EQ(entries::GetStunServerFlags(id), 1);
  EXPECT_EQ(entries::GetStunMappedAddress(id), 0x7F000001);
  EXPECT_NE(entries::GetStunMappedPort(id), 0);

  // No NAT, so nothing to map: a port request is refused.
  const int user = NewUser("alice");
  ASSERT_GE(user, 0);
  ASSERT_EQ(entries::SetUserStunServer(id, user), 0);
  EXPECT_EQ(entries::ResolvePort(user, 5), -2);
  EXPECT_EQ(entries::StopStunServer(id), 0);
  EXPECT_EQ(entries::GetStunServerBusy(id), 0);
  EXPECT_EQ(entries::StopStunServer(id), -2);
}

TEST_F(StunPeerTest, PortMappingsThroughPollEvents) {
  FullConeResponder responder;
  ASSERT_TRUE(responder.bound());
  SCOPED_TRACE("core log: " + dir_ + "/core.log");
  const int id = NewServer("localhost", kResponderPort); // looked up on the SIP thread
  const int alice = NewUser("alice");
  const int bob = NewUser("bob");
  ASSERT_GE(alice, 0);
  ASSERT_GE(bob, 0);
  EXPECT_EQ(entries::ResolvePort(alice, 1), -2) << "no server";
  ASSERT_EQ(entries::SetUserStunServer(id, alice), 0);
  ASSERT_EQ(entries::SetUserStunServer(id, bob), 0);
  EXPECT_EQ(entries::SetUserStunServer(id + 1000, bob), -2);
  EXPECT_EQ(entries::ResolvePort(alice, 1), -2) << "not discovered";
  ASSERT_EQ(entries::StartStunServer(id), 0);
  ASSERT_TRUE(PollUntil([] { return !Events(31).empty(); }, 15000));
  EXPECT_EQ(Events(31).front().b, 3) << "full cone";
  EXPECT_EQ(static_cast<unsigned>(entries::GetStunMappedAddress(id)), 0xC6336407u);

  ASSERT_EQ(entries::ResolvePort(alice, 42), 0);
  ASSERT_TRUE(PollUntil([] { return !Events(32).empty(); }, 5000));
  auto e = Events(32).front();
  EXPECT_EQ(e.a, alice);
  EXPECT_EQ(e.b, -1);
  EXPECT_EQ(e.c, 42);
  EXPECT_EQ(e.d, 0);

  // A port whose requests are never answered is given up after the retry schedule, and
  // its local port goes back to the pool.
  responder.silentFrom = 1;
  ASSERT_EQ(entries::ResolvePort(bob, 43), 0);
  ASSERT_TRUE(PollUntil([] { return Events(32).size() >= 2; }, 20000));
  e = Events(32).back();
  EXPECT_EQ(e.a, bob);
  EXPECT_EQ(e.c, 43);
  EXPECT_EQ(e.d, -2);

  // Destroying the server leaves both accounts without one and answers -2.
  EXPECT_EQ(entries::DestroyStunServer(id), -2);
  EXPECT_EQ(entries::GetStunServerState(id), 255);
  EXPECT_EQ(entries::ResolvePort(alice, 44), -2);
  EXPECT_EQ(entries::ResolvePort(bob, 45), -2);
  EXPECT_EQ(entries::SetDefaultStunServer(id), -2);
  EXPECT_EQ(entries::SetDefaultStunServer(-1), 0);
}

// Once the server is discovered and a port mapped, nothing is due before the refresh: the
// SIP thread sleeps instead of looking at the server every 100 ms. A new port request still
// wakes it, and its answer is read and reported.
TEST_F(StunPeerTest, ADiscoveredServerLetsTheSipThreadSleep) {
  FullConeResponder responder;
  ASSERT_TRUE(responder.bound());
  SCOPED_TRACE("core log: " + dir_ + "/core.log");
  const int id = NewServer("127.0.0.1", kResponderPort);
  const int alice = NewUser("alice");
  ASSERT_GE(alice, 0);
  ASSERT_EQ(entries::SetUserStunServer(id, alice), 0);
  ASSERT_EQ(entries::StartStunServer(id), 0);
  ASSERT_TRUE(PollUntil([] { return !Events(31).empty(); }, 15000));
  ASSERT_EQ(entries::ResolvePort(alice, 1), 0);
  ASSERT_TRUE(PollUntil([] { return !Events(32).empty(); }, 5000));
  EXPECT_EQ(Events(32).front().d, 0);
  PollUntil([] { return false; }, 200); // the answers' own work is over

  const long long before = ThreadWakeups("vkx-sip");
  ASSERT_GT(before, 0) << "no thread named vkx-sip";
  constexpr int kSeconds = 3;
  std::this_thread::sleep_for(std::chrono::seconds(kSeconds));
  const long long woken = ThreadWakeups("vkx-sip") - before;
  RecordProperty("sip_wakeups", static_cast<int>(woken));
  EXPECT_LE(woken, 2 * kSeconds) << "SIP thread wake-ups in " << kSeconds << " s";

  ASSERT_EQ(entries::ResolvePort(alice, 2), 0);
  ASSERT_TRUE(PollUntil([] { return Events(32).size() >= 2; }, 5000));
  EXPECT_EQ(Events(32).back().c, 2);
  EXPECT_EQ(Events(32).back().d, 0);
  entries::DestroyStunServer(id);
}

} // namespace
