// Strangers on the open network, sent raw over UDP and TCP from loopback addresses of this
// process's private network namespace, every flood bounded in count and time: a burst of
// INVITEs from a socket that then closes, presence SUBSCRIBEs from anyone, and out-of-dialog
// REFERs that name the registrar's address. Throughout, a probe asks OPTIONS four times a
// second from an address of its own and must hear every answer.
#include "core_entries.h"
#include "core_library.h"
#include "invite_admission.h"
#include "raw_sip_endpoint.h"
#include "sip_account_entries.h"
#include "sip_call_entries.h"
#include "sip_call_manager.h"
#include "sip_peer_harness.h"
#include "sip_presence_entries.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

using namespace sipharness;

namespace {

constexpr const char* kRegistrar = "127.0.0.1";
constexpr int kRegistrarPort = 5070;

using Clock = RawClock;

// ---------------------------------------------------------------------------------------
// The core, with the main program's part played by the test: incoming calls are refused as a
// program without a free line refuses them, presence watchers and forwarding updates counted.

std::mutex gMutex;
std::vector<int> gIncoming;
int gAccountCalls = 0;
int gCallsForNobody = 0;
int gWatchers = 0;
int gForwards = 0;

void OnIncomingOnAccount(int, int callId, const char*, const char*, const char*, const char*, int) {
  std::lock_guard lock(gMutex);
  gIncoming.push_back(callId);
  ++gAccountCalls;
}
void OnIncomingForNobody(int callId, const char*, const char*, const char*, const char*) {
  std::lock_guard lock(gMutex);
  gIncoming.push_back(callId);
  ++gCallsForNobody;
}
void OnWatcher(int, int, const char*, const char*, const char*) {
  std::lock_guard lock(gMutex);
  ++gWatchers;
}
void OnForward(int, int, const char*, int) {
  std::lock_guard lock(gMutex);
  ++gForwards;
}

class StrangerCore {
public:
  StrangerCore() {
    {
      std::lock_guard lock(gMutex);
      gIncoming.clear();
      gAccountCalls = gCallsForNobody = gWatchers = gForwards = 0;
    }
    entries::CreateCallbacks(kCallbackVersion, &cb_);
    cb_->setSlot(7, reinterpret_cast<void*>(&OnIncomingOnAccount));
    cb_->setSlot(23, reinterpret_cast<void*>(&OnIncomingForNobody));
    cb_->setSlot(50, reinterpret_cast<void*>(&OnWatcher));
    cb_->setSlot(68, reinterpret_cast<void*>(&OnForward));
    initResult = entries::Init(cb_, kRawCorePort, 0);
    user = entries::AddUser(
        0, "alice", "pw", "",
        (std::string(kRegistrar) + ":" + std::to_string(kRegistrarPort)).c_str(), "Alice", 0);
  }
  ~StrangerCore() {
    entries::Shutdown();
    entries::FreeCallbacks(cb_);
  }
  // One poll of the main program: every incoming call is refused at once.
  void Poll() {
    entries::PollEvents();
    std::vector<int> calls;
    {
      std::lock_guard lock(gMutex);
      calls.swap(gIncoming);
    }
    for (int id : calls) {
      entries::CallReject(id);
    }
  }
  void PollFor(int ms) {
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < end) {
      Poll();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  static int Watchers() {
    std::lock_guard lock(gMutex);
    return gWatchers;
  }
  static int Forwards() {
    std::lock_guard lock(gMutex);
    return gForwards;
  }
  static int AccountCalls() {
    std::lock_guard lock(gMutex);
    return gAccountCalls;
  }
  static int CallsForNobody() {
    std::lock_guard lock(gMutex);
    return gCallsForNobody;
  }

  int initResult = -1;
  int user = -1;

private:
  CoreEventCallbacks* cb_ = nullptr;
};

// ---------------------------------------------------------------------------------------
// Presence SUBSCRIBEs from anyone

// The final answer to one SUBSCRIBE (NOTIFYs on the way are answered); 0 when none came.
int Subscribe(RawEndpoint& from, const std::string& user, const std::string& callId, int expires,
              StrangerCore& core, std::string* answer = nullptr) {
  from.Send(RawRequest("SUBSCRIBE", user, from, callId, 1,
                       "Event: presence\r\nAccept: application/pidf+xml\r\nExpires: " +
                           std::to_string(expires) + "\r\n"));
  std::optional<std::string> response;
  for (int i = 0; i < 40 && !response; ++i) {
    core.Poll();
    response = from.ReceiveUntil(
        [&](const std::string& m) { return StatusOf(m) >= 200 && Header(m, "Call-ID") == callId; },
        100);
  }
  if (answer && response) {
    *answer = *response;
  }
  return response ? StatusOf(*response) : 0;
}

TEST(StrangerFlood, PresenceSubscriptionsAreRefusedForNobodyAndBoundedForAnAccount) {
  ASSERT_TRUE(InPrivateNetwork());
  const std::string dir = MakeTempDir();
  entries::StartDebugLog((dir + "/core.log").c_str());
  StrangerCore core;
  ASSERT_EQ(core.initResult, 0);
  OptionsProbe probe;
  RawEndpoint stranger("127.0.0.3");
  ASSERT_TRUE(stranger.ok());

  // Nobody of that name here: refused, and the main program hears of none of them.
  std::map<int, int> answers;
  for (int i = 0; i < 200; ++i) {
    ++answers[Subscribe(stranger, "nobody" + std::to_string(i), "unknown" + std::to_string(i), 3600,
                        core)];
  }
  EXPECT_EQ(answers, (std::map<int, int>{{404, 200}}));

  // Watchers of the account wait for the user's decision: only a bounded number of them at
  // once, each for a bounded time, whatever it asks for.
  answers.clear();
  int longest = 0;
  for (int i = 0; i < 100; ++i) {
    std::string answer;
    const int status =
        Subscribe(stranger, "alice", "watcher" + std::to_string(i), 3600, core, &answer);
    ++answers[status];
    if (status == 202) {
      longest = std::max(longest, std::atoi(Header(answer, "Expires").c_str()));
    }
  }
  core.PollFor(300);
  const int accepted = answers[202];
  EXPECT_GE(accepted, 1);
  EXPECT_LE(accepted, SipCallManager::kMaxPendingWatchers);
  EXPECT_EQ(accepted + answers[503], 100) << "answers other than 202 and 503";
  EXPECT_EQ(StrangerCore::Watchers(), accepted);
  EXPECT_GT(longest, 0);
  EXPECT_LE(longest, SipCallManager::kMaxWatcherExpiry);

  probe.Stop();
  EXPECT_EQ(probe.lost(), 0) << "of " << probe.sent() << " OPTIONS; core log: " << dir
                             << "/core.log";
}

// ---------------------------------------------------------------------------------------
// Out-of-dialog REFER from the registrar's address

const std::string kForwardAll =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<x-cisco-remotecc-request>\n<cfwdallupdate>\n"
    "<linenumber>1</linenumber>\n<fwdaddress>666</fwdaddress>\n<tovoicemail>ON</tovoicemail>\n"
    "</cfwdallupdate>\n</x-cisco-remotecc-request>\n";

struct ReferCase {
  const char* name;
  int type; // SOCK_DGRAM or SOCK_STREAM
  const char* transport;
  bool remoteControl;
  int status;   // the answer
  int forwards; // forwarding updates the main program hears of
};

// Over UDP anyone can write the registrar's address as the source: a REFER that names no
// dialog of ours is refused, and no NOTIFY goes to the Contact it names. Over a connection
// from the registrar's address it is the registrar's.
TEST(StrangerFlood, OutOfDialogReferIsTakenOnlyWhereTheSenderIsKnown) {
  ASSERT_TRUE(InPrivateNetwork());
  const std::string dir = MakeTempDir();
  entries::StartDebugLog((dir + "/core.log").c_str());
  StrangerCore core;
  ASSERT_EQ(core.initResult, 0);
  const ReferCase cases[] = {
      {"udp_forward_all", SOCK_DGRAM, "UDP", true, 403, 0},
      {"udp_plain", SOCK_DGRAM, "UDP", false, 403, 0},
      {"tcp_forward_all", SOCK_STREAM, "TCP", true, 200, 1},
  };
  int serial = 0;
  for (const ReferCase& c : cases) {
    SCOPED_TRACE(c.name);
    const int forwardsBefore = StrangerCore::Forwards();
    RawEndpoint registrar(kRegistrar, c.type);
    ASSERT_TRUE(registrar.ok());
    const std::string callId = std::string("refer") + std::to_string(++serial);
    registrar.Send(RawRequest("REFER", "alice", registrar, callId, 1,
                              "Refer-To: <sip:bob@127.0.0.5:5099>\r\n",
                              c.remoteControl ? "application/x-cisco-remotecc-request+xml" : "",
                              c.remoteControl ? kForwardAll : "", c.transport));
    std::optional<std::string> answer;
    bool notified = false;
    const auto end = Clock::now() + std::chrono::seconds(5);
    while (Clock::now() < end && (!answer || !notified)) {
      core.Poll();
      auto message = registrar.Receive(50);
      if (!message) {
        continue;
      }
      if (StatusOf(*message) >= 200 && Header(*message, "Call-ID") == callId) {
        answer = message;
      } else if (message->rfind("NOTIFY ", 0) == 0) {
        notified = true;
        registrar.Send(RawEndpoint::Answer(*message, 200, "OK"));
      }
      if (answer && StatusOf(*answer) >= 300) {
        core.PollFor(500); // a NOTIFY would follow the answer at once
        while (auto late = registrar.Receive(0)) {
          notified = notified || late->rfind("NOTIFY ", 0) == 0;
        }
        break;
      }
    }
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(StatusOf(*answer), c.status);
    EXPECT_EQ(notified, c.status < 300);
    core.PollFor(200);
    EXPECT_EQ(StrangerCore::Forwards() - forwardsBefore, c.forwards);
  }
}

// ---------------------------------------------------------------------------------------
// Bursts of INVITEs

// The main program's part on a thread of its own while the test does other things: a poll
// every 20 ms that refuses every incoming call at once.
class ProgramLoop {
public:
  explicit ProgramLoop(StrangerCore& core)
      : thread_([this, &core] {
          while (!stop_) {
            core.Poll();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
          }
        }) {}
  ~ProgramLoop() {
    stop_ = true;
    thread_.join();
  }

private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Answers the account's REGISTER from the registrar's address, as a registrar does.
bool AnswerRegistration(RawEndpoint& registrar, StrangerCore& core) {
  if (entries::RegisterUser(core.user) != 0) {
    return false;
  }
  for (int i = 0; i < 100; ++i) {
    core.Poll();
    const auto request = registrar.Receive(50);
    if (!request || request->rfind("REGISTER ", 0) != 0) {
      continue;
    }
    std::string answer = RawEndpoint::Answer(*request, 200, "OK");
    answer.insert(answer.find("Content-Length"),
                  "Contact: " + Header(*request, "Contact") + ";expires=300\r\nExpires: 300\r\n");
    registrar.Send(answer);
    core.PollFor(300);
    return true;
  }
  return false;
}

struct BurstCase {
  const char* name;
  int addresses;
  int invites;
};

// A scanner's burst of INVITEs from sockets that then close: the stack repeats its answers
// to nobody, each one bounced by ICMP. Throughout and after it, OPTIONS are answered within a
// second, a call that comes through the account's registrar reaches the program, and no more
// of the burst reaches it than the strangers' budgets allow over the run: every datagram the
// stack reads was judged first, however late the stack's timers run.
TEST(StrangerFlood, InviteBurstsLeaveTheSipThreadAnsweringAndTheRegistrarsCallsComingIn) {
  ASSERT_TRUE(InPrivateNetwork());
  const BurstCase cases[] = {
      {"one_address", 1, 10000},
      {"many_addresses", 250, 10000},
  };
  for (const BurstCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = MakeTempDir();
    entries::StartDebugLog((dir + "/core.log").c_str());
    StrangerCore core;
    ASSERT_EQ(core.initResult, 0);
    RawEndpoint registrar(kRegistrar, SOCK_DGRAM, kRegistrarPort);
    ASSERT_TRUE(registrar.ok());
    ASSERT_TRUE(AnswerRegistration(registrar, core));
    entries::StopDebugLog(); // the burst, logged line by line, would be a test of the disk

    ProgramLoop program(core);
    // Answered within a second; a UDP client repeats its request after 500 ms, which a
    // datagram the kernel dropped from the flooded socket needs.
    OptionsProbe probe(1000, "127.0.0.9", 500);
    const auto burstStart = Clock::now();
    std::thread burst([&c] { SendInviteBurst(c.addresses, c.invites); });

    // The registrar brings a call for the account during the burst, repeating its INVITE as
    // a UDP client does until an answer comes.
    const std::string callId = "through-registrar";
    std::optional<std::string> answer;
    for (int attempt = 0; attempt < 16 && !answer; ++attempt) {
      registrar.Send(RawRequest("INVITE", "alice", registrar, callId, 1));
      answer = registrar.ReceiveUntil(
          [&](const std::string& m) {
            return StatusOf(m) >= 100 && Header(m, "Call-ID") == callId;
          },
          500);
    }
    burst.join();
    // The stack repeats its answers to the closed sockets for up to 32 s; the worst of it is
    // in the first seconds.
    std::this_thread::sleep_for(std::chrono::seconds(6));
    probe.Stop();

    EXPECT_TRUE(answer.has_value()) << "the registrar's INVITE went unanswered";
    for (int i = 0; i < 100 && StrangerCore::AccountCalls() == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(StrangerCore::AccountCalls(), 1);
    // The INVITEs taken before the guard starts, the strangers' shared budget, and what it
    // grows back while the run lasts.
    using resip::InviteAdmission;
    const double seconds = std::chrono::duration<double>(Clock::now() - burstStart).count();
    const double allowed = InviteAdmission::kUnguardedLoad + InviteAdmission::kAllStrangers.burst +
                           InviteAdmission::kAllStrangers.perSecond * seconds;
    const int forNobody = StrangerCore::CallsForNobody();
    RecordProperty(std::string("calls_for_nobody_") + c.name, forNobody);
    EXPECT_LE(forNobody, allowed) << "of " << c.invites << " INVITEs in " << seconds << " s";
    EXPECT_EQ(probe.lost(), 0) << "of " << probe.sent() << " OPTIONS";
  }
}

// ---------------------------------------------------------------------------------------
// A registrar that goes silent

// The account's registration is being removed when the core shuts down, and the registrar no
// longer answers (its socket stays open, so no ICMP ends the request): the user agent's shutdown
// cannot end within the core's wait, and the core's shutdown still returns without aborting.
// The user agent is then left unreleased, its memory with it (a leak check at exit would report
// it): the process ends without the exit handlers.
TEST(SilentRegistrar, ShutdownWhileTheRegistrationIsRemovedEndsTheProcessNormally) {
  ASSERT_TRUE(InPrivateNetwork());
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string dir = MakeTempDir();
  EXPECT_EXIT(
      {
        entries::StartDebugLog((dir + "/core.log").c_str());
        RawEndpoint registrar(kRegistrar, SOCK_DGRAM, kRegistrarPort);
        {
          StrangerCore core;
          if (core.initResult != 0 || !registrar.ok() || !AnswerRegistration(registrar, core)) {
            std::exit(2);
          }
        }
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "")
      << "core log: " << dir << "/core.log";
}

} // namespace
