// SIP calls against SIPp (one XML scenario per case) inside this process's private network
// namespace: outgoing calls answered or rejected, and an incoming call held and resumed by
// the peer. Events are checked as they reach the callback slots through PollEvents.
#include "appl_event_queue.h"
#include "core_entries.h"
#include "core_library.h"
#include "sip_account_entries.h"
#include "sip_call_entries.h"
#include "sip_call_manager.h"
#include "sip_fax_entries.h"
#include "sip_peer_harness.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <mutex>
#include <thread>

using namespace sipharness;

namespace {

constexpr int kCorePort = 5060;
constexpr int kPeerPort = 5070;

struct CallEvent {
  int slot;
  int callId;
  int value;
};

std::mutex gMutex;
std::vector<CallEvent> gEvents;

void Record(int slot, int callId, int value) {
  std::lock_guard lock(gMutex);
  gEvents.push_back({slot, callId, value});
}

void OnCreate(int, int callId, const char*) {
  Record(6, callId, 0);
}
void OnIncoming(int, int callId, const char*, const char*, const char*, const char*, int v) {
  Record(7, callId, v);
}
void OnAccept(int callId, int v, int) {
  Record(8, callId, v);
}
void OnEarly(int callId, int codec) {
  Record(9, callId, codec);
}
void OnCodec(int callId, int codec) {
  Record(10, callId, codec);
}
void OnRinging(int callId) {
  Record(11, callId, 0);
}
void OnRejected(int callId, int cause) {
  Record(12, callId, cause);
}
void OnHold(int callId) {
  Record(13, callId, 0);
}
void OnUnhold(int callId) {
  Record(14, callId, 0);
}
void OnHangup(int callId, int cause) {
  Record(15, callId, cause);
}
void OnFailure(int callId, int cause) {
  Record(22, callId, cause);
}
void OnFaxOffer(int callId) {
  Record(34, callId, 0);
}

std::vector<CallEvent> Events() {
  std::lock_guard lock(gMutex);
  return gEvents;
}

std::vector<int> Slots() {
  std::vector<int> out;
  for (const auto& e : Events()) {
    out.push_back(e.slot);
  }
  return out;
}

class CallCore {
public:
  CallCore() {
    {
      std::lock_guard lock(gMutex);
      gEvents.clear();
    }
    entries::CreateCallbacks(kCallbackVersion, &cb_);
    const std::pair<int, void*> slots[] = {
        {6, reinterpret_cast<void*>(&OnCreate)},    {7, reinterpret_cast<void*>(&OnIncoming)},
        {8, reinterpret_cast<void*>(&OnAccept)},    {9, reinterpret_cast<void*>(&OnEarly)},
        {10, reinterpret_cast<void*>(&OnCodec)},    {11, reinterpret_cast<void*>(&OnRinging)},
        {12, reinterpret_cast<void*>(&OnRejected)}, {13, reinterpret_cast<void*>(&OnHold)},
        {14, reinterpret_cast<void*>(&OnUnhold)},   {15, reinterpret_cast<void*>(&OnHangup)},
        {22, reinterpret_cast<void*>(&OnFailure)},  {34, reinterpret_cast<void*>(&OnFaxOffer)}};
    for (const auto& [slot, fn] : slots) {
      cb_->setSlot(slot, fn);
    }
    initResult = entries::Init(cb_, kCorePort, 0);
  }
  ~CallCore() {
    entries::Shutdown();
    entries::FreeCallbacks(cb_);
  }
  bool PollUntil(const std::function<bool()>& pred, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
      entries::PollEvents();
      if (pred()) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pred();
  }
  bool WaitSlot(int slot, int timeoutMs = 15000) {
    return PollUntil(
        [slot] {
          for (const auto& e : Events()) {
            if (e.slot == slot) {
              return true;
            }
          }
          return false;
        },
        timeoutMs);
  }
  int initResult = -1;

private:
  CoreEventCallbacks* cb_ = nullptr;
};

std::vector<std::string> Sipp(const std::string& scenario, const std::string& dir, bool client) {
  std::vector<std::string> argv = {"sipp",
                                   "-sf",
                                   std::string(VKX_CALL_SCENARIOS) + "/" + scenario,
                                   "-i",
                                   "127.0.0.1",
                                   "-p",
                                   std::to_string(kPeerPort),
                                   "-m",
                                   "1",
                                   "-timeout",
                                   "30s",
                                   "-timeout_error",
                                   "-nostdin",
                                   "-trace_err",
                                   "-error_file",
                                   dir + "/errors.log",
                                   "-cp",
                                   "8888",
                                   "-mi",
                                   "127.0.0.1",
                                   "-mp",
                                   "46000",
                                   "-rtp_echo"};
  if (client) {
    argv.push_back("127.0.0.1:" + std::to_string(kCorePort));
  }
  return argv;
}

int AddAccount() {
  const int id = entries::AddUser(0, "alice", "pw", "", "127.0.0.1:5070", "Alice", 0);
  SipCallManager* sip = CoreLibrary::Instance().sipManager();
  for (int codec : {0, 6, 33}) {
    sip->UserAddCodec(id, codec);
  }
  return id;
}

TEST(OutgoingCall, AnsweredThenPeerHangsUp) {
  ASSERT_TRUE(InPrivateNetwork());
  const std::string dir = MakeTempDir();
  ChildProcess sipp;
  ASSERT_TRUE(sipp.Start(Sipp("uas_answer.xml", dir, false), dir + "/sipp.out"));
  // A call sent before the peer listens would fail with a local 503.
  ASSERT_TRUE(WaitForPort(SOCK_DGRAM, kPeerPort, 10000));
  entries::StartDebugLog((dir + "/core.log").c_str());
  CallCore core;
  ASSERT_EQ(core.initResult, 0);
  const int user = AddAccount();
  ASSERT_GE(user, 0);
  core.PollUntil([] { return false; }, 300);
  int callId = -1;
  ASSERT_EQ(entries::CallCreate(user, "sip:bob@127.0.0.1:5070", &callId), 0);
  ASSERT_TRUE(core.WaitSlot(15)) << "core log: " << dir << "/core.log";
  const auto events = Events();
  EXPECT_EQ(Slots(), (std::vector<int>{6, 11, 10, 8, 15}));
  for (const auto& e : events) {
    EXPECT_EQ(e.callId, callId);
    if (e.slot == 10) {
      EXPECT_EQ(e.value, 6); // PCMA, the peer's choice
    }
    if (e.slot == 8) {
      EXPECT_EQ(e.value, 1);
    }
  }
  EXPECT_EQ(CoreLibrary::Instance().sipManager()->CallCount(), 0);
  EXPECT_EQ(sipp.Wait(10000), 0) << ReadFile(dir + "/sipp.out") << ReadFile(dir + "/errors.log");
}

struct RejectCase {
  const char* scenario;
  int cause;
};

class RejectedCall : public ::testing::TestWithParam<RejectCase> {};

TEST_P(RejectedCall, ReportsTheCause) {
  ASSERT_TRUE(InPrivateNetwork());
  const std::string dir = MakeTempDir();
  ChildProcess sipp;
  ASSERT_TRUE(sipp.Start(Sipp(GetParam().scenario, dir, false), dir + "/sipp.out"));
  // A call sent before the peer listens would fail with a local 503.
  ASSERT_TRUE(WaitForPort(SOCK_DGRAM, kPeerPort, 10000));
  entries::StartDebugLog((dir + "/core.log").c_str());
  CallCore core;
  const int user = AddAccount();
  core.PollUntil([] { return false; }, 300);
  int callId = -1;
  ASSERT_EQ(entries::CallCreate(user, "bob", &callId), 0);
  ASSERT_TRUE(core.WaitSlot(12));
  core.PollUntil([] { return false; }, 300);
  EXPECT_EQ(Slots(), (std::vector<int>{6, 12}));
  EXPECT_EQ(Events().back().value, GetParam().cause);
  EXPECT_EQ(CoreLibrary::Instance().sipManager()->CallCount(), 0);
  EXPECT_EQ(sipp.Wait(10000), 0) << ReadFile(dir + "/sipp.out") << ReadFile(dir + "/errors.log");
}

INSTANTIATE_TEST_SUITE_P(Table, RejectedCall,
                         ::testing::Values(RejectCase{"uas_reject_486.xml", 17},
                                           RejectCase{"uas_reject_488.xml", 58},
                                           RejectCase{"uas_reject_603.xml", 21}),
                         [](const auto& info) {
                           std::string n = info.param.scenario;
                           return n.substr(0, n.find('.'));
                         });

TEST(IncomingCall, RungAcceptedHeldResumedAndHungUpByThePeer) {
  ASSERT_TRUE(InPrivateNetwork());
  const std::string dir = MakeTempDir();
  entries::StartDebugLog((dir + "/core.log").c_str());
  CallCore core;
  const int user = AddAccount();
  ASSERT_GE(user, 0);
  ChildProcess sipp;
  ASSERT_TRUE(sipp.Start(Sipp("uac_call_hold.xml", dir, true), dir + "/sipp.out"));
  ASSERT_TRUE(core.WaitSlot(7));
  const int callId = Events().front().callId;
  EXPECT_EQ(entries::CallRing(callId), 0);
  EXPECT_EQ(entries::CallAccept(callId), 0);
  ASSERT_TRUE(core.WaitSlot(15)) << "core log: " << dir << "/core.log";
  EXPECT_EQ(Slots(), (std::vector<int>{7, 10, 8, 13, 14, 15}));
  EXPECT_EQ(CoreLibrary::Instance().sipManager()->CallCount(), 0);
  EXPECT_EQ(sipp.Wait(10000), 0) << ReadFile(dir + "/sipp.out") << ReadFile(dir + "/errors.log");
}

} // namespace

namespace {

// An account with an outbound proxy keeps the whole call on the proxy: the INVITE (outside a
// dialog) and the ACK and BYE (inside it) all go there as next hop, request URIs untouched.
TEST(OutgoingCall, OutboundProxyCarriesTheWholeDialog) {
  ASSERT_TRUE(InPrivateNetwork());
  const std::string dir = MakeTempDir();
  ChildProcess sipp;
  ASSERT_TRUE(sipp.Start(Sipp("uas_answer_via_proxy.xml", dir, false), dir + "/sipp.out"));
  // A call sent before the peer listens would fail with a local 503.
  ASSERT_TRUE(WaitForPort(SOCK_DGRAM, kPeerPort, 10000));
  entries::StartDebugLog((dir + "/core.log").c_str());
  CallCore core;
  ASSERT_EQ(core.initResult, 0);
  const int user =
      entries::AddUser(0, "alice", "pw", "127.0.0.1:5070", "127.0.0.1:5999", "Alice", 0);
  ASSERT_GE(user, 0);
  for (int codec : {0, 6}) {
    CoreLibrary::Instance().sipManager()->UserAddCodec(user, codec);
  }
  ASSERT_TRUE(WaitForPort(SOCK_DGRAM, kPeerPort, 10000));
  int callId = -1;
  ASSERT_EQ(entries::CallCreate(user, "sip:bob@127.0.0.1:5999", &callId), 0);
  ASSERT_TRUE(core.WaitSlot(8)) << "core log: " << dir << "/core.log";
  core.PollUntil([] { return false; }, 300); // the ACK is on its way
  ASSERT_EQ(entries::CallHangup(callId), 0);
  int status = -1;
  ASSERT_TRUE(core.PollUntil(
      [&] {
        status = sipp.TryWait();
        return status != -1;
      },
      10000));
  EXPECT_EQ(status, 0) << ReadFile(dir + "/sipp.out") << ReadFile(dir + "/errors.log");
  const std::string log = ReadFile(dir + "/core.log");
  EXPECT_NE(log.find("Using outbound proxy: sip:127.0.0.1:5070"), std::string::npos);
}

} // namespace

namespace {

struct FaxAnswerCase {
  const char* name;
  const char* scenario;
  bool accept;
};

// A T.38 re-INVITE on a connected call: refusing it answers 488 and drops the call from the
// manager; accepting it without a fax receiver that can start fails, is refused with 488 as
// well, and the call is hung up. The video drop request is answered by state on the way.
class FaxAnswer : public ::testing::TestWithParam<FaxAnswerCase> {};

TEST_P(FaxAnswer, T38ReInvite) {
  ASSERT_TRUE(InPrivateNetwork());
  const std::string dir = MakeTempDir();
  SCOPED_TRACE("logs in " + dir);
  entries::StartDebugLog((dir + "/core.log").c_str());
  CallCore core;
  ASSERT_EQ(entries::SetSipFaxEnabled(1), 0);
  const int user = AddAccount();
  ASSERT_GE(user, 0);
  ChildProcess sipp;
  ASSERT_TRUE(sipp.Start(Sipp(GetParam().scenario, dir, true), dir + "/sipp.out"));
  ASSERT_TRUE(core.WaitSlot(7));
  const int callId = Events().front().callId;
  EXPECT_EQ(entries::FaxAccept(callId, (dir + "/fax.tif").c_str(), 0), -2) << "not offered yet";
  // Dropping video before the answer rebuilds the local SDP; the answer keeps its audio line
  // (the scenario checks it). Once connected there is no video to drop.
  EXPECT_EQ(entries::CallDisableVideo(callId), 0);
  EXPECT_EQ(entries::CallAccept(callId), 0);
  EXPECT_EQ(entries::CallDisableVideo(callId), -2);
  ASSERT_TRUE(core.WaitSlot(34)) << ReadFile(dir + "/sipp.out");
  if (GetParam().accept) {
    EXPECT_EQ(entries::FaxAccept(callId, (dir + "/fax.tif").c_str(), 0), -2);
    EXPECT_TRUE(core.WaitSlot(22)) << "the failure is reported";
  } else {
    EXPECT_EQ(entries::FaxReject(callId), 0);
  }
  EXPECT_EQ(sipp.Wait(15000), 0) << ReadFile(dir + "/sipp.out") << ReadFile(dir + "/errors.log");
  EXPECT_EQ(CoreLibrary::Instance().sipManager()->CallCount(), 0);
  EXPECT_EQ(entries::FaxReject(callId), -2);
}

INSTANTIATE_TEST_SUITE_P(Table, FaxAnswer,
                         ::testing::Values(FaxAnswerCase{"Refused", "uac_t38_refused.xml", false},
                                           FaxAnswerCase{"AcceptFails", "uac_t38_accept_fails.xml",
                                                         true}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
