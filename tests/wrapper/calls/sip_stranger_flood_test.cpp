// Strangers on the open network, sent raw over UDP, TCP and TLS from loopback addresses of this
// process's private network namespace, every flood bounded in count and time: bursts of
// INVITEs in every form the stack reads, from sockets or a connection that then close; calls
// for the account dialled directly; presence SUBSCRIBEs from anyone; out-of-dialog REFERs that
// name the registrar's address; and connections that send junk, stay silent, send half a
// request or never finish their TLS handshake. Throughout, a probe asks OPTIONS four times a
// second from an address of its own and must hear every answer.
#include "../common/test_name_server.h"
#include "connection_screen.h"
#include "core_entries.h"
#include "core_library.h"
#include "invite_admission.h"
#include "raw_sip_endpoint.h"
#include "request_admission.h"
#include "sip_account_entries.h"
#include "sip_call_entries.h"
#include "sip_call_manager.h"
#include "sip_peer_harness.h"
#include "sip_presence_entries.h"
#include "tls_entries.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <malloc.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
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

struct Tally {
  int accountCalls = 0;
  int callsForNobody = 0;
  int watchers = 0;
  int forwards = 0;
};

std::mutex gMutex;
std::vector<int> gIncoming;
Tally gTally;

void OnIncomingOnAccount(int, int callId, const char*, const char*, const char*, const char*, int) {
  std::lock_guard lock(gMutex);
  gIncoming.push_back(callId);
  ++gTally.accountCalls;
}
void OnIncomingForNobody(int callId, const char*, const char*, const char*, const char*) {
  std::lock_guard lock(gMutex);
  gIncoming.push_back(callId);
  ++gTally.callsForNobody;
}
void OnWatcher(int, int, const char*, const char*, const char*) {
  std::lock_guard lock(gMutex);
  ++gTally.watchers;
}
void OnForward(int, int, const char*, int) {
  std::lock_guard lock(gMutex);
  ++gTally.forwards;
}

class StrangerCore {
public:
  // The account's domain names its registrar (by address unless given).
  explicit StrangerCore(const std::string& domain = std::string(kRegistrar) + ":" +
                                                    std::to_string(kRegistrarPort)) {
    {
      std::lock_guard lock(gMutex);
      gIncoming.clear();
      gTally = {};
    }
    entries::CreateCallbacks(kCallbackVersion, &cb_);
    cb_->setSlot(7, reinterpret_cast<void*>(&OnIncomingOnAccount));
    cb_->setSlot(23, reinterpret_cast<void*>(&OnIncomingForNobody));
    cb_->setSlot(50, reinterpret_cast<void*>(&OnWatcher));
    cb_->setSlot(68, reinterpret_cast<void*>(&OnForward));
    initResult = entries::Init(cb_, kRawCorePort, 0);
    user = entries::AddUser(0, "alice", "pw", "", domain.c_str(), "Alice", 0);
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
  // What the main program has heard of so far.
  static Tally Heard() {
    std::lock_guard lock(gMutex);
    return gTally;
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
  // Exactly 16 wait, in the order they came: the 17th and every later one gets 503.
  answers.clear();
  std::vector<int> inOrder;
  int longest = 0;
  for (int i = 0; i < 100; ++i) {
    std::string answer;
    const int status =
        Subscribe(stranger, "alice", "watcher" + std::to_string(i), 3600, core, &answer);
    ++answers[status];
    inOrder.push_back(status);
    if (status == 202) {
      longest = std::max(longest, std::atoi(Header(answer, "Expires").c_str()));
    }
  }
  core.PollFor(300);
  const int accepted = answers[202];
  EXPECT_EQ(accepted, 16);
  EXPECT_EQ(answers[503], 100 - 16) << "answers other than 202 and 503";
  EXPECT_EQ(std::count(inOrder.begin(), inOrder.begin() + 16, 202), 16);
  EXPECT_EQ(inOrder[16], 503) << "the 17th watcher";
  EXPECT_EQ(StrangerCore::Heard().watchers, accepted);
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
    const int forwardsBefore = StrangerCore::Heard().forwards;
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
    EXPECT_EQ(StrangerCore::Heard().forwards - forwardsBefore, c.forwards);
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

// The descriptors the test process (the core in it) holds open.
int OpenDescriptors() {
  int n = 0;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (readdir(dir)) {
      ++n;
    }
    closedir(dir);
  }
  return n - 3; // ".", ".." and the listing's own
}

// The connections on the core's side of its SIP port (any state but listening), as the
// kernel of this process's network namespace lists them.
int CoreConnections() {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line); // the column names
  int n = 0;
  char port[8];
  std::snprintf(port, sizeof port, ":%04X", kRawCorePort);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    n +=
        local.size() > 5 && local.substr(local.size() - 5) == port && state != "0A" && state != "06"
            ? 1
            : 0;
  }
  return n;
}

bool WaitFor(const std::function<bool()>& done, int timeoutMs) {
  const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done()) {
    if (Clock::now() >= end) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// How a registrar words its 200 to a REGISTER: the parameters after the account's own Contact,
// and the fields after it (other Contacts, Expires).
struct RegistrationWords {
  std::string contactParams = ";expires=300";
  std::string fields = "Expires: 300\r\n";
};

// The registrar's 200 to `request`, worded as `words` says.
std::string RegistrationAnswer(const std::string& request, const RegistrationWords& words) {
  std::string answer = RawEndpoint::Answer(request, 200, "OK");
  answer.insert(answer.find("Content-Length"), "Contact: " + Header(request, "Contact") +
                                                   words.contactParams + "\r\n" + words.fields);
  return answer;
}

// Answers the account's REGISTER from the registrar's address, as a registrar does.
bool AnswerRegistration(RawEndpoint& registrar, StrangerCore& core,
                        const RegistrationWords& words = {}) {
  if (entries::RegisterUser(core.user) != 0) {
    return false;
  }
  for (int i = 0; i < 100; ++i) {
    core.Poll();
    const auto request = registrar.Receive(50);
    if (!request || request->rfind("REGISTER ", 0) != 0) {
      continue;
    }
    registrar.Send(RegistrationAnswer(*request, words));
    core.PollFor(300);
    return true;
  }
  return false;
}

struct BurstCase {
  const char* name;
  int addresses;
  int invites;
  InviteForm form = InviteForm::Plain;
  int type = SOCK_DGRAM; // over UDP, or all on one connection
};

// A scanner's burst of INVITEs from sockets that then close: the stack repeats its answers
// to nobody, each one bounced by ICMP. Throughout and after it, OPTIONS are answered within a
// second, a call that comes through the account's registrar reaches the program, and no more
// of the burst reaches it than the strangers' budgets allow over the run: every message the
// stack reads was judged first, however late the stack's timers run.
void RunInviteBurst(const BurstCase& c) {
  SCOPED_TRACE(c.name);
  const std::string dir = MakeTempDir();
  entries::StartDebugLog((dir + "/core.log").c_str());
  StrangerCore core;
  ASSERT_EQ(core.initResult, 0);
  RawEndpoint registrar(kRegistrar, SOCK_DGRAM, kRegistrarPort);
  ASSERT_TRUE(registrar.ok());
  ASSERT_TRUE(AnswerRegistration(registrar, core));
  entries::StopDebugLog(); // the burst, logged line by line, would be a test of the disk

  const int fdsBefore = OpenDescriptors();
  ProgramLoop program(core);
  // Answered within a second; a UDP client repeats its request after 500 ms, which a
  // datagram the kernel dropped from the flooded socket needs.
  OptionsProbe probe(1000, "127.0.0.9", 500);
  const auto burstStart = Clock::now();
  std::thread burst([&c] {
    if (c.type == SOCK_DGRAM) {
      SendInviteBurst(c.addresses, c.invites, c.form);
      return;
    }
    RawEndpoint from("127.0.1.1", SOCK_STREAM);
    for (int i = 0; i < c.invites && from.ok(); ++i) {
      std::string invite = BurstInvite(from, i, c.form);
      const std::string udp = "SIP/2.0/UDP";
      invite.replace(invite.find(udp), udp.size(), "SIP/2.0/TCP");
      from.Send(invite);
    }
  });

  // The registrar brings a call for the account during the burst, repeating its INVITE as
  // a UDP client does until an answer comes.
  const std::string callId = "through-registrar";
  std::optional<std::string> answer;
  for (int attempt = 0; attempt < 16 && !answer; ++attempt) {
    registrar.Send(RawRequest("INVITE", "alice", registrar, callId, 1));
    answer = registrar.ReceiveUntil(
        [&](const std::string& m) { return StatusOf(m) >= 100 && Header(m, "Call-ID") == callId; },
        500);
  }
  burst.join();
  // The stack repeats its answers to the closed sockets for up to 32 s; the worst of it is in
  // the first seconds.
  std::this_thread::sleep_for(std::chrono::seconds(6));
  probe.Stop();

  EXPECT_TRUE(answer.has_value()) << "the registrar's INVITE went unanswered";
  for (int i = 0; i < 100 && StrangerCore::Heard().accountCalls == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(StrangerCore::Heard().accountCalls, 1);
  // The INVITEs taken before the guard starts, the strangers' shared budget, and what it
  // grows back while the run lasts.
  using resip::InviteAdmission;
  const double seconds = std::chrono::duration<double>(Clock::now() - burstStart).count();
  const double allowed = InviteAdmission::kUnguardedLoad + InviteAdmission::kAllStrangers.burst +
                         InviteAdmission::kAllStrangers.perSecond * seconds;
  const int forNobody = StrangerCore::Heard().callsForNobody;
  ::testing::Test::RecordProperty(std::string("calls_for_nobody_") + c.name, forNobody);
  EXPECT_LE(forNobody, allowed) << "of " << c.invites << " INVITEs in " << seconds << " s";
  EXPECT_EQ(probe.lost(), 0) << "of " << probe.sent() << " OPTIONS";
  // The burst's sockets and calls are gone again once the program refused its calls.
  EXPECT_TRUE(WaitFor([&] { return OpenDescriptors() <= fdsBefore; }, 10000))
      << OpenDescriptors() << " descriptors open, " << fdsBefore << " before the burst";
}

TEST(StrangerFlood, InviteBurstsLeaveTheSipThreadAnsweringAndTheRegistrarsCallsComingIn) {
  ASSERT_TRUE(InPrivateNetwork());
  const BurstCase cases[] = {
      {"one_address", 1, 10000},
      {"many_addresses", 250, 10000},
  };
  for (const BurstCase& c : cases) {
    RunInviteBurst(c);
  }
}

// New transactions written so that a look at the datagram's first bytes or its branch alone
// would miss them: each must fit the budget as any INVITE does.
TEST(StrangerFlood, InvitesInEveryFormTheStackReadsAreBudgeted) {
  ASSERT_TRUE(InPrivateNetwork());
  const BurstCase cases[] = {
      {"one_branch_new_call_ids", 1, 4000, InviteForm::SameBranch},
      {"behind_a_blank_line", 1, 4000, InviteForm::LeadingCrlf},
      {"tab_after_the_method", 1, 4000, InviteForm::TabAfterMethod},
  };
  for (const BurstCase& c : cases) {
    RunInviteBurst(c);
  }
}

// 10,000 INVITEs on one connection, which then closes: the same budget, and the connection's
// reads never hold more than a bounded part of the burst at once.
TEST(StrangerFlood, InviteBurstOverAConnectionIsBudgeted) {
  ASSERT_TRUE(InPrivateNetwork());
  RunInviteBurst({"one_connection", 1, 10000, InviteForm::Plain, SOCK_STREAM});
}

// ---------------------------------------------------------------------------------------
// Calls for the account that did not come through its registrar

// A stranger who dials the account's user at our address directly is a stranger to the
// program (a call for no account: it never takes the line of the account's own calls, nor is
// it answered by itself), whatever user it names; the same INVITE through the registrar is the
// account's. The registrar's address is 127.0.0.1, the strangers' others of loopback.
TEST(StrangerFlood, DirectCallsForTheAccountAreStrangersCalls) {
  ASSERT_TRUE(InPrivateNetwork());
  const std::string dir = MakeTempDir();
  entries::StartDebugLog((dir + "/core.log").c_str());
  StrangerCore core;
  ASSERT_EQ(core.initResult, 0);
  RawEndpoint registrar(kRegistrar, SOCK_DGRAM, kRegistrarPort);
  ASSERT_TRUE(registrar.ok());
  ASSERT_TRUE(AnswerRegistration(registrar, core));
  struct Case {
    const char* name;
    const char* from; // "" for the registrar's own socket
    const char* user;
    int type;
    bool forAccount;
  };
  const Case cases[] = {
      {"stranger_for_the_account", "127.0.0.3", "alice", SOCK_DGRAM, false},
      {"stranger_over_tcp", "127.0.0.4", "alice", SOCK_STREAM, false},
      {"stranger_for_nobody", "127.0.0.3", "nobody", SOCK_DGRAM, false},
      {"through_the_registrar", "", "alice", SOCK_DGRAM, true},
  };
  int serial = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<RawEndpoint> stranger;
    if (*c.from) {
      stranger.emplace(c.from, c.type);
      ASSERT_TRUE(stranger->ok());
    }
    RawEndpoint& from = *c.from ? *stranger : registrar;
    const int accountBefore = StrangerCore::Heard().accountCalls;
    const int nobodyBefore = StrangerCore::Heard().callsForNobody;
    const std::string callId = std::string("direct") + std::to_string(++serial);
    from.Send(RawRequest("INVITE", c.user, from, callId, 1, "Call-Info: <sip:x>;answer-after=0\r\n",
                         "", "", c.type == SOCK_STREAM ? "TCP" : "UDP"));
    std::optional<std::string> final;
    for (int i = 0; i < 50 && !final; ++i) {
      core.Poll();
      final = from.ReceiveUntil(
          [&](const std::string& m) {
            return StatusOf(m) >= 300 && Header(m, "Call-ID") == callId;
          },
          100);
    }
    ASSERT_TRUE(final.has_value()) << "the program's refusal never came";
    from.Send(RawRequest("ACK", c.user, from, callId, 1, "", "", "",
                         c.type == SOCK_STREAM ? "TCP" : "UDP"));
    EXPECT_EQ(StrangerCore::Heard().accountCalls - accountBefore, c.forAccount ? 1 : 0);
    EXPECT_EQ(StrangerCore::Heard().callsForNobody - nobodyBefore, c.forAccount ? 0 : 1);
  }
}

// ---------------------------------------------------------------------------------------
// Strangers' requests other than INVITE

// The heap the process has in use, in bytes.
std::size_t HeapInUse() {
  return mallinfo2().uordblks;
}

struct RequestFloodCase {
  const char* name;
  const char* method;
  int addresses;  // senders, on addresses of their own (127.0.2.1 on)
  int requests;   // sent in all, as fast as the sockets take them
  int headers;    // extra header lines in each
  int bodyBytes;  // the body of each
  bool overBound; // each is beyond the size or header bound: none may be taken
  int type = SOCK_DGRAM;
};

// A stranger's flood of requests other than INVITE. Throughout it the registrar's OPTIONS are
// answered and its call reaches the program; the requests the stack takes (those answered)
// stay within the strangers' budgets over the run, requests beyond the bounds are never taken,
// and the heap does not grow with the flood.
void RunRequestFlood(const RequestFloodCase& c) {
  SCOPED_TRACE(c.name);
  const std::string dir = MakeTempDir();
  entries::StartDebugLog((dir + "/core.log").c_str());
  StrangerCore core;
  ASSERT_EQ(core.initResult, 0);
  RawEndpoint registrar(kRegistrar, SOCK_DGRAM, kRegistrarPort);
  ASSERT_TRUE(registrar.ok());
  ASSERT_TRUE(AnswerRegistration(registrar, core));
  entries::StopDebugLog(); // the flood, logged line by line, would be a test of the disk
  core.PollFor(200);
  malloc_trim(0);
  const std::size_t heapBefore = HeapInUse();

  ProgramLoop program(core);
  // From the registrar's own address: its requests are never held to the strangers' budgets.
  OptionsProbe probe(1000, kRegistrar, 500);
  const auto start = Clock::now();
  std::atomic<int> answered{0};
  std::thread flood([&c, &answered] {
    std::vector<std::unique_ptr<RawEndpoint>> senders;
    for (int i = 0; i < c.addresses; ++i) {
      senders.push_back(std::make_unique<RawEndpoint>("127.0.2." + std::to_string(1 + i), c.type));
    }
    std::string extra;
    for (int i = 0; i < c.headers; ++i) {
      extra += "X-Filler-" + std::to_string(i) + ": x\r\n";
    }
    const std::string body(static_cast<std::size_t>(c.bodyBytes), 'm');
    const char* transport = c.type == SOCK_STREAM ? "TCP" : "UDP";
    auto drain = [&answered](RawEndpoint& from) {
      while (auto message = from.ReceiveNow()) {
        answered += StatusOf(*message) >= 200 ? 1 : 0;
      }
    };
    for (int i = 0; i < c.requests; ++i) {
      RawEndpoint& from = *senders[static_cast<std::size_t>(i % c.addresses)];
      from.Send(RawRequest(c.method, "alice", from, "flood" + std::to_string(i), 1, extra,
                           c.bodyBytes > 0 ? "text/plain" : "", body, transport));
      if (i % 64 == 0) {
        drain(from);
      }
    }
    // The answers still on their way.
    const auto end = Clock::now() + std::chrono::seconds(3);
    while (Clock::now() < end) {
      for (auto& from : senders) {
        drain(*from);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });

  // The registrar brings a call for the account during the flood.
  const std::string callId = "through-registrar";
  std::optional<std::string> answer;
  for (int attempt = 0; attempt < 16 && !answer; ++attempt) {
    registrar.Send(RawRequest("INVITE", "alice", registrar, callId, 1));
    answer = registrar.ReceiveUntil(
        [&](const std::string& m) { return StatusOf(m) >= 100 && Header(m, "Call-ID") == callId; },
        500);
  }
  flood.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  probe.Stop();

  EXPECT_TRUE(answer.has_value()) << "the registrar's INVITE went unanswered";
  for (int i = 0; i < 100 && StrangerCore::Heard().accountCalls == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(StrangerCore::Heard().accountCalls, 1);
  EXPECT_EQ(probe.lost(), 0) << "of " << probe.sent() << " OPTIONS";
  using resip::RequestAdmission;
  const double allowed = RequestAdmission::kUnguardedLoad + RequestAdmission::kAllStrangers.burst +
                         RequestAdmission::kAllStrangers.perSecond * seconds;
  ::testing::Test::RecordProperty(std::string("answered_") + c.name, answered.load());
  if (c.overBound) {
    EXPECT_EQ(answered.load(), 0) << "of " << c.requests;
  } else {
    EXPECT_LE(answered.load(), allowed) << "of " << c.requests << " in " << seconds << " s";
  }
  malloc_trim(0);
  const long grown = static_cast<long>(HeapInUse()) - static_cast<long>(heapBefore);
  ::testing::Test::RecordProperty(std::string("heap_growth_kb_") + c.name, grown / 1024);
  EXPECT_LT(grown, 16l << 20) << "heap grew by " << grown / 1024 << " kB";
}

TEST(StrangerFlood, RequestFloodsOfEveryMethodAreBudgeted) {
  ASSERT_TRUE(InPrivateNetwork());
  const RequestFloodCase cases[] = {
      {"message_one_address", "MESSAGE", 1, 6000, 0, 200, false},
      {"message_many_addresses", "MESSAGE", 200, 6000, 0, 200, false},
      {"options_many_addresses", "OPTIONS", 200, 6000, 0, 0, false},
      {"message_over_connections", "MESSAGE", 8, 3000, 0, 200, false, SOCK_STREAM},
  };
  for (const RequestFloodCase& c : cases) {
    RunRequestFlood(c);
  }
}

TEST(StrangerFlood, RequestsBeyondTheSizeBoundsAreNeverTaken) {
  ASSERT_TRUE(InPrivateNetwork());
  const RequestFloodCase cases[] = {
      {"message_60_kb", "MESSAGE", 1, 300, 0, 60 * 1024, true},
      {"options_3000_headers", "OPTIONS", 1, 100, 3000, 0, true},
      {"options_300_headers", "OPTIONS", 4, 200, 300, 0, true},
      {"headers_over_connections", "OPTIONS", 16, 16, 20000, 0, true, SOCK_STREAM},
  };
  for (const RequestFloodCase& c : cases) {
    RunRequestFlood(c);
  }
}

// ---------------------------------------------------------------------------------------
// Name lookups

// The account's domain is a name, which the core and the stack looked up when it registered;
// then the name server goes silent. A stranger's NOTIFYs, REFERs and INVITEs for the account,
// each judged by whether it came from the account's server, never make the SIP thread ask the
// name server: the registrar's OPTIONS are all answered and its call comes in.
TEST(StrangerFlood, StrangersRequestsNeverWaitForANameLookup) {
  ASSERT_TRUE(InPrivateNetwork());
  const std::string dir = MakeTempDir();
  ASSERT_TRUE(UseTestNameServer(dir));
  const std::string domain = "pbx.example.test";
  TestNameServer dns({{domain, {{}, {kRegistrar}}}});
  ASSERT_TRUE(dns.ok());
  entries::StartDebugLog((dir + "/core.log").c_str());
  StrangerCore core(domain + ":" + std::to_string(kRegistrarPort));
  ASSERT_EQ(core.initResult, 0);
  RawEndpoint registrar(kRegistrar, SOCK_DGRAM, kRegistrarPort);
  ASSERT_TRUE(registrar.ok());
  ASSERT_TRUE(AnswerRegistration(registrar, core)) << "core log: " << dir << "/core.log";
  ASSERT_GT(dns.Asked(domain, 1), 0) << "the registration did not look the domain up";
  core.PollFor(500); // the core's own lookup of the domain is in
  dns.SetSilent(true);
  const int askedBefore = dns.Asked(domain, 1);

  ProgramLoop program(core);
  OptionsProbe probe(1000, kRegistrar, 500);
  RawEndpoint stranger("127.0.0.5");
  ASSERT_TRUE(stranger.ok());
  const std::string summary = "Messages-Waiting: yes\r\nVoice-Message: 3/0\r\n";
  for (int i = 0; i < 12; ++i) {
    const std::string id = std::to_string(i);
    switch (i % 3) {
    case 0:
      stranger.Send(RawRequest("NOTIFY", "alice", stranger, "mwi" + id, 1,
                               "Event: message-summary\r\nSubscription-State: active\r\n",
                               "application/simple-message-summary", summary));
      break;
    case 1:
      stranger.Send(RawRequest("REFER", "alice", stranger, "refer" + id, 1,
                               "Refer-To: <sip:bob@127.0.0.5:5099>\r\n"));
      break;
    default:
      stranger.Send(RawRequest("INVITE", "alice", stranger, "call" + id, 1));
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    while (auto late = stranger.ReceiveNow()) {
      if (late->rfind("SIP/2.0", 0) != 0) {
        stranger.Send(RawEndpoint::Answer(*late, 200, "OK"));
      }
    }
  }
  const std::string callId = "through-registrar";
  std::optional<std::string> answer;
  for (int attempt = 0; attempt < 8 && !answer; ++attempt) {
    registrar.Send(RawRequest("INVITE", "alice", registrar, callId, 1));
    answer = registrar.ReceiveUntil(
        [&](const std::string& m) { return StatusOf(m) >= 100 && Header(m, "Call-ID") == callId; },
        500);
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  probe.Stop();
  EXPECT_EQ(dns.Asked(domain, 1), askedBefore) << "the name server was asked during the attack";
  EXPECT_EQ(probe.lost(), 0) << "of " << probe.sent() << " OPTIONS";
  EXPECT_TRUE(answer.has_value()) << "the registrar's INVITE went unanswered";
  for (int i = 0; i < 100 && StrangerCore::Heard().accountCalls == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(StrangerCore::Heard().accountCalls, 1);
  // The stranger's calls came as strangers' calls all the same.
  EXPECT_EQ(StrangerCore::Heard().callsForNobody, 4);
}

// ---------------------------------------------------------------------------------------
// A broken or hostile registrar

// The registrar's 200 names a registration time out of all reason (at the top of the field's
// range or beyond it, in the header or in the Contact, or two seconds), or lists thousands of
// bindings. The account registers once and not again within the window; OPTIONS are answered
// throughout.
TEST(HostileRegistrar, RegistrationTimesAreBounded) {
  ASSERT_TRUE(InPrivateNetwork());
  struct Case {
    const char* name;
    RegistrationWords words;
  };
  std::string manyContacts = "Contact: ";
  for (int i = 0; i < 4000; ++i) {
    manyContacts += (i ? ",<sip:" : "<sip:") + std::to_string(i) + "@b>";
  }
  manyContacts += "\r\nExpires: 300\r\n";
  const Case cases[] = {
      {"expires_header_at_the_top", {"", "Expires: 4294967295\r\n"}},
      {"contact_expires_at_the_top", {";expires=4294967295", "Expires: 300\r\n"}},
      {"contact_expires_beyond_the_range", {";expires=99999999999999999999", ""}},
      {"contact_expires_of_two_seconds", {";expires=2", "Expires: 2\r\n"}},
      {"thousands_of_contacts", {";expires=300", manyContacts}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = MakeTempDir();
    entries::StartDebugLog((dir + "/core.log").c_str());
    StrangerCore core;
    ASSERT_EQ(core.initResult, 0);
    RawEndpoint registrar(kRegistrar, SOCK_DGRAM, kRegistrarPort);
    ASSERT_TRUE(registrar.ok());
    OptionsProbe probe(1000, kRegistrar, 500);
    ASSERT_TRUE(AnswerRegistration(registrar, core, c.words));
    // Every further REGISTER within the window is answered the same way and counted.
    int again = 0;
    const auto end = Clock::now() + std::chrono::seconds(6);
    while (Clock::now() < end) {
      core.Poll();
      const auto request = registrar.Receive(50);
      if (request && request->rfind("REGISTER ", 0) == 0) {
        ++again;
        registrar.Send(RegistrationAnswer(*request, c.words));
      }
    }
    probe.Stop();
    ::testing::Test::RecordProperty(std::string("registers_again_") + c.name, again);
    EXPECT_EQ(again, 0) << "core log: " << dir << "/core.log";
    EXPECT_EQ(probe.lost(), 0) << "of " << probe.sent() << " OPTIONS";
  }
}

// ---------------------------------------------------------------------------------------
// Connections strangers open and leave

// A connection to the core's SIP port from `ip` (no port of its own asked for), non-blocking
// once connected; -1 when it could not connect.
int Connect(const std::string& ip, int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  inet_pton(AF_INET, ip.c_str(), &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  const timeval wait{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    if (fd >= 0) {
      close(fd);
    }
    return -1;
  }
  return fd;
}

// Whether the core has closed its end of `fd` (end of stream or reset); data it sent is read
// and dropped.
bool ClosedByCore(int fd) {
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0) {
      return false;
    }
    char buffer[4096];
    const ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
      return true;
    }
    if (n < 0) {
      return false;
    }
  }
}

// Connections that send junk and close: whatever the junk, the core closes its end at once
// (none waits in CLOSE-WAIT for good, nor wakes the SIP thread again and again), its
// descriptors return, and OPTIONS are answered throughout.
TEST(StrangerConnections, JunkConnectionsAreClosedAndTheirDescriptorsReturn) {
  ASSERT_TRUE(InPrivateNetwork());
  const std::string dir = MakeTempDir();
  entries::StartDebugLog((dir + "/core.log").c_str());
  StrangerCore core;
  ASSERT_EQ(core.initResult, 0);
  const std::string junk[] = {
      std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\xff\x00\xfe", 14) + "\r\n\r\n",
      "this is not SIP at all\r\n\r\n",
      "OPTIONS sip:alice@127.0.0.1 SIP/2.0\r\nno colon in this header\r\n\r\n",
      "INVITE sip:alice@127.0.0.1 SIP/2.0\r\nContent-Length: nonsense\r\n\r\n",
      "SIP/2.0 200 OK\r\nVia: \r\n\r\n",
  };
  ProgramLoop program(core);
  OptionsProbe probe(2000, "127.0.0.9");
  const int fdsBefore = OpenDescriptors();
  int connected = 0;
  for (int i = 0; i < 1200; ++i) {
    const int fd = Connect("127.0.2." + std::to_string(1 + i % 100), kRawCorePort);
    if (fd < 0) {
      continue;
    }
    ++connected;
    const std::string& text = junk[static_cast<std::size_t>(i) % std::size(junk)];
    send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    close(fd);
  }
  EXPECT_GT(connected, 1000);
  // The core's ends of them all are closed (none waits in CLOSE-WAIT, nor in any other state
  // but the kernel's TIME-WAIT), and so are their descriptors.
  EXPECT_TRUE(WaitFor([&] { return CoreConnections() == 0; }, 15000))
      << CoreConnections() << " connections of the core still open; core log: " << dir
      << "/core.log";
  EXPECT_LE(OpenDescriptors(), fdsBefore + 1) << fdsBefore << " descriptors before";
  probe.Stop();
  EXPECT_EQ(probe.lost(), 0) << "of " << probe.sent() << " OPTIONS";
}

// Strangers who open connections and keep them: silent, half a request sent, or from many
// addresses at once. Each address keeps at most its bound, all strangers together theirs,
// the registrar's address is still let in beyond them, and every connection that brings no
// whole message is closed once it has idled; the descriptors all return.
TEST(StrangerConnections, HeldConnectionsAreBoundedAndTimedOut) {
  ASSERT_TRUE(InPrivateNetwork());
  StrangerCore core;
  ASSERT_EQ(core.initResult, 0);
  RawEndpoint registrar(kRegistrar, SOCK_DGRAM, kRegistrarPort);
  ASSERT_TRUE(registrar.ok());
  ASSERT_TRUE(AnswerRegistration(registrar, core));
  ProgramLoop program(core);
  // A peer that opened its connection first and keeps sending requests on it, a few seconds
  // apart: ACKs that match no transaction, which the stack drops without keeping anything of
  // them. Each is a whole message, so the connection, though nothing in the stack holds it,
  // never idles and outlives the idle time; OPTIONS on it, first and last, are answered.
  RawEndpoint talker(kRegistrar, SOCK_STREAM);
  ASSERT_TRUE(talker.ok());
  int asked = 0;
  int acks = 0;
  int heard = 0;
  auto lastTalk = Clock::now();
  const auto talk = [&](bool ask) {
    if (ask) {
      talker.Send(RawRequest("OPTIONS", "alice", talker, "talk" + std::to_string(++asked), 1, "",
                             "", "", "TCP"));
    } else if (Clock::now() - lastTalk >= std::chrono::seconds(4)) {
      lastTalk = Clock::now();
      talker.Send(RawRequest("ACK", "alice", talker, "stray" + std::to_string(++acks), 1, "", "",
                             "", "TCP"));
    }
    while (auto m = talker.Receive(25)) {
      heard += StatusOf(*m) == 200;
    }
  };
  talk(true);
  ASSERT_TRUE(WaitFor(
      [&] {
        talk(false);
        return heard == 1;
      },
      5000));
  const int fdsBefore = OpenDescriptors();
  using resip::ConnectionScreen;
  struct Held {
    int fd;
    int address;
  };
  std::vector<Held> held;
  const std::string halfSent = "OPTIONS sip:alice@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/TCP 127.0.3.1";
  constexpr int kAddresses = 20;
  constexpr int kPerAddress = 24;
  for (int a = 0; a < kAddresses; ++a) {
    for (int i = 0; i < kPerAddress; ++i) {
      const int fd = Connect("127.0.3." + std::to_string(1 + a), kRawCorePort);
      ASSERT_GE(fd, 0);
      if (i % 2 == 1) {
        send(fd, halfSent.data(), halfSent.size(), MSG_NOSIGNAL);
      }
      held.push_back({fd, a});
    }
  }
  // The ones beyond the bounds are closed at once.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  std::vector<int> openPerAddress(kAddresses, 0);
  int open = 0;
  for (const Held& h : held) {
    if (!ClosedByCore(h.fd)) {
      ++openPerAddress[static_cast<std::size_t>(h.address)];
      ++open;
    }
  }
  for (int n : openPerAddress) {
    EXPECT_LE(n, static_cast<int>(ConnectionScreen::kMaxPerStranger));
  }
  EXPECT_LE(open, static_cast<int>(ConnectionScreen::kMaxStrangers));
  EXPECT_GE(open, static_cast<int>(ConnectionScreen::kMaxStrangers) / 2) << "too few let in";

  // The registrar's address has its own bound: its request is answered.
  RawEndpoint server(kRegistrar, SOCK_STREAM);
  ASSERT_TRUE(server.ok());
  server.Send(RawRequest("OPTIONS", "alice", server, "from-server", 1, "", "", "", "TCP"));
  const auto answer = server.ReceiveUntil(
      [](const std::string& m) { return Header(m, "Call-ID") == "from-server"; }, 5000);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(StatusOf(*answer), 200);
  server.Close();

  // Nothing more comes: every connection is closed by the core once it has idled.
  const auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(ConnectionScreen::kIdle);
  EXPECT_TRUE(WaitFor(
      [&] {
        talk(false);
        return std::all_of(held.begin(), held.end(),
                           [](const Held& h) { return ClosedByCore(h.fd); });
      },
      static_cast<int>(idle.count()) + 15000))
      << "connections still open after the idle time";
  for (const Held& h : held) {
    close(h.fd);
  }
  // The talker, older than every connection closed for idling, is still open: a request now is
  // answered on it, as every one before.
  WaitFor(
      [&] {
        talk(false);
        return false;
      },
      2 * static_cast<int>(ConnectionScreen::kSweepEvery.count()) + 500);
  talk(true);
  EXPECT_TRUE(WaitFor(
      [&] {
        talk(false);
        return heard == asked;
      },
      5000))
      << heard << " of " << asked << " OPTIONS answered on a connection in use";
  // ACKs 4 s apart, the first 4 s after the first OPTIONS: kIdle / 4 of them span the idle time,
  // so the OPTIONS answered last came on a connection that had outlived it.
  EXPECT_GE(acks, static_cast<int>(ConnectionScreen::kIdle.count()) / 4);
  talker.Close();
  EXPECT_TRUE(WaitFor([&] { return OpenDescriptors() <= fdsBefore; }, 10000))
      << OpenDescriptors() << " descriptors open, " << fdsBefore << " before";
}

// A TLS client of the core's TLS port: full handshakes that end at once, connections that send
// junk instead of a handshake, and connections that never start one. The core's heap and its
// descriptors come back to where they were once the connections are gone: no connection keeps
// its TLS state (the SSL object, its buffers and handshake state) behind it.
TEST(StrangerConnections, TlsConnectionsGiveBackTheirMemoryAndDescriptors) {
  ASSERT_TRUE(InPrivateNetwork());
  const std::string dir = MakeTempDir();
  ASSERT_EQ(std::system(("openssl req -newkey rsa:2048 -nodes -x509 -days 2 -subj /CN=127.0.0.1 "
                         "-keyout " +
                         dir + "/own.key -out " + dir +
                         "/own.pem >/dev/null 2>&1 && "
                         "openssl pkcs12 -export -inkey " +
                         dir + "/own.key -in " + dir + "/own.pem -out " + dir +
                         "/own.p12 -passout pass:secret >/dev/null 2>&1")
                            .c_str()),
            0);
  entries::StartDebugLog((dir + "/core.log").c_str());
  StrangerCore core;
  ASSERT_EQ(core.initResult, 0);
  ASSERT_EQ(entries::InitTls(1, 0, "localhost", nullptr, nullptr), 0);
  ASSERT_EQ(entries::SetUserTransport(core.user, 2), 0);
  ASSERT_EQ(entries::SetUserCertificate(core.user, (dir + "/own.p12").c_str(), "secret"), 0);
  int port = 0;
  ASSERT_EQ(entries::GetTlsPort(&port), 0);
  entries::StopDebugLog();
  ProgramLoop program(core);

  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_client_method()),
                                                            &SSL_CTX_free);
  ASSERT_TRUE(context);
  SSL_CTX_set_verify(context.get(), SSL_VERIFY_NONE, nullptr);
  // One connection of a kind; true when it went as that kind goes.
  const auto handshake = [&](int n) {
    const int fd = Connect("127.0.4." + std::to_string(1 + n % 200), port);
    if (fd < 0) {
      return false;
    }
    const timeval wait{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    SSL* ssl = SSL_new(context.get());
    SSL_set_fd(ssl, fd);
    const bool ok = SSL_connect(ssl) == 1;
    if (ok) {
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    close(fd);
    return ok;
  };
  const auto junk = [&](int n) {
    const int fd = Connect("127.0.5." + std::to_string(1 + n % 200), port);
    if (fd < 0) {
      return false;
    }
    const std::string text =
        "\x16\x03\x01\x00\x40 not a client hello, junk " + std::to_string(n) + std::string(64, 'x');
    send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    close(fd);
    return true;
  };
  // The first connections fill what lives once per process (the transport's context, OpenSSL's
  // tables and the allocator's pools).
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(handshake(i)) << "the core's TLS port does not complete a handshake";
    junk(i);
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const int fdsBefore = OpenDescriptors();
  const std::size_t heapBefore = mallinfo2().uordblks;

  int handshakes = 0;
  for (int i = 0; i < 1000; ++i) {
    handshakes += handshake(i) ? 1 : 0;
    junk(i);
  }
  EXPECT_GE(handshakes, 990);
  // And some that never begin their handshake, held until the core gives up on them.
  std::vector<int> silent;
  for (int i = 0; i < 100; ++i) {
    if (const int fd = Connect("127.0.6." + std::to_string(1 + i % 10), port); fd >= 0) {
      silent.push_back(fd);
    }
  }
  const auto idle =
      std::chrono::duration_cast<std::chrono::milliseconds>(resip::ConnectionScreen::kIdle);
  EXPECT_TRUE(WaitFor(
      [&] {
        return std::all_of(silent.begin(), silent.end(), [](int fd) { return ClosedByCore(fd); });
      },
      static_cast<int>(idle.count()) + 15000))
      << "TLS connections that never began their handshake are still open";
  for (int fd : silent) {
    close(fd);
  }
  EXPECT_TRUE(WaitFor([&] { return OpenDescriptors() <= fdsBefore; }, 10000))
      << OpenDescriptors() << " descriptors open, " << fdsBefore << " before";
  // 2,000 connections that each kept their TLS state would hold some 60 MB.
  const std::size_t heapAfter = mallinfo2().uordblks;
  RecordProperty("heap_growth_bytes",
                 static_cast<int>(heapAfter > heapBefore ? heapAfter - heapBefore : 0));
  EXPECT_LT(heapAfter, heapBefore + (4u << 20))
      << "heap in use grew from " << heapBefore << " to " << heapAfter << " bytes";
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
