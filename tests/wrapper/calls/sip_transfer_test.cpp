// Transfers asked by the far end (REFER inside a call), redirection of our INVITE (302) and
// remote call control from the account's server, against SIPp inside this process's private
// network namespace. Every outcome is checked as it reaches the callback slots through
// PollEvents, and on the wire through SIPp's scenario checks and message log.
#include "../common/core_polling.h"
#include "appl_event_queue.h"
#include "core_entries.h"
#include "core_library.h"
#include "rtp_port_manager.h"
#include "sip_account_entries.h"
#include "sip_call.h"
#include "sip_call_entries.h"
#include "sip_call_manager.h"
#include "sip_peer_harness.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <mutex>
#include <optional>
#include <regex>
#include <thread>

using namespace sipharness;

namespace {

// The account's server address, the dialled URIs and the Refer-To values below spell these ports
// out as text, so a change here has to be made there as well.
constexpr int kCorePort = 5060;
constexpr int kPeerPort = 5070;
constexpr int kTargetPort = 5071;

// One callback as it arrived. What value and the texts hold depends on the slot: for 12 the value
// is a cause, for 68 it is a line number and text2 is the voicemail flag as a decimal string.
struct CallEvent {
  int slot;
  int id;
  int value;
  std::string text1, text2, text3;
};

// The callbacks are plain functions with no context argument, so their log has to be global. Every
// access to gEvents takes this mutex.
std::mutex gMutex;
std::vector<CallEvent> gEvents;

void Record(CallEvent e) {
  std::lock_guard lock(gMutex);
  gEvents.push_back(std::move(e));
}
// Building a std::string from a null pointer is undefined, so a null argument is logged as an
// empty string.
std::string Text(const char* t) {
  return t ? t : "";
}

void OnCreate(int, int callId, const char*) {
  Record({6, callId, 0, {}, {}, {}});
}
void OnAccept(int callId, int v, int) {
  Record({8, callId, v, {}, {}, {}});
}
void OnRejected(int callId, int cause) {
  Record({12, callId, cause, {}, {}, {}});
}
void OnHangup(int callId, int cause) {
  Record({15, callId, cause, {}, {}, {}});
}
void OnTransferAsked(int callId, const char* display, const char* user, const char* aor) {
  Record({16, callId, 0, Text(display), Text(user), Text(aor)});
}
void OnFailure(int callId, int cause) {
  Record({22, callId, cause, {}, {}, {}});
}
void OnRedirect(int callId, const char* display, const char* user, const char* target) {
  Record({26, callId, 0, Text(display), Text(user), Text(target)});
}
// The id stored here is the user's, not a call's, so this slot has to be looked up with the id
// that AddAccount returned.
void OnForward(int userId, int line, const char* address, int toVoicemail) {
  Record({68, userId, line, Text(address), std::to_string(toVoicemail), {}});
}

// Hands out a copy, so callers walk the log without holding the mutex and a callback can still
// record meanwhile.
std::vector<CallEvent> Events() {
  std::lock_guard lock(gMutex);
  return gEvents;
}

// Returns the oldest match in order of arrival; a negative id matches any call or user. Entries
// are not consumed, so asking again gives the same event.
std::optional<CallEvent> Find(int slot, int id) {
  for (const auto& e : Events()) {
    if (e.slot == slot && (id < 0 || e.id == id)) {
      return e;
    }
  }
  return std::nullopt;
}

// Counts over all ids, which lets a test show that a slot did not fire for any call at all.
int Count(int slot) {
  int n = 0;
  for (const auto& e : Events()) {
    n += e.slot == slot ? 1 : 0;
  }
  return n;
}

// Ties the library's start and shutdown to a scope, so a test that leaves early through a failed
// ASSERT still shuts it down. A test must check initResult before it uses the library.
class Core {
public:
  Core() {
    {
      // The log outlives each test, so it is emptied before the callbacks are installed; otherwise
      // a wait could be satisfied by an event from the test before.
      std::lock_guard lock(gMutex);
      gEvents.clear();
    }
    entries::CreateCallbacks(kCallbackVersion, &cb_);
    const std::pair<int, void*> slots[] = {
        {6, reinterpret_cast<void*>(&OnCreate)},         {8, reinterpret_cast<void*>(&OnAccept)},
        {12, reinterpret_cast<void*>(&OnRejected)},      {15, reinterpret_cast<void*>(&OnHangup)},
        {16, reinterpret_cast<void*>(&OnTransferAsked)}, {22, reinterpret_cast<void*>(&OnFailure)},
        {26, reinterpret_cast<void*>(&OnRedirect)},      {68, reinterpret_cast<void*>(&OnForward)}};
    for (const auto& [slot, fn] : slots) {
      cb_->setSlot(slot, fn);
    }
    // A constructor cannot use ASSERT, which returns from the function, so the result is kept for
    // the test to check.
    initResult = entries::Init(cb_, kCorePort, 0);
  }
  ~Core() {
    // The library was given cb_ at Init, so it is shut down before the table is freed.
    entries::Shutdown();
    entries::FreeCallbacks(cb_);
  }
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  bool PollUntil(const std::function<bool()>& pred, int timeoutMs = 15000) {
    return calltest::PollEventsUntil(pred, timeoutMs);
  }
  // Succeeds at once if the event is already in the log. It therefore cannot wait for a second
  // event with the same slot and id.
  bool WaitFor(int slot, int id = -1) {
    return PollUntil([&] { return Find(slot, id).has_value(); });
  }
  int initResult = -1;

private:
  CoreEventCallbacks* cb_ = nullptr;
};

SipCallManager& Sip() {
  return *CoreLibrary::Instance().sipManager();
}

// Builds the command line for one SIPp process that handles a single call. Processes running side
// by side need different port and controlPort values. The media port follows from the SIP port:
// 5070 gives 46000 and 5071 gives 46020, which keeps the two apart.
std::vector<std::string> Sipp(const std::string& scenario, const std::string& dir,
                              const std::string& name, int port, int controlPort,
                              const std::vector<std::string>& extra = {},
                              const std::string& address = "127.0.0.1") {
  std::vector<std::string> argv = {"sipp",
                                   "-sf",
                                   std::string(VKX_CALL_SCENARIOS) + "/" + scenario,
                                   "-i",
                                   address,
                                   "-p",
                                   std::to_string(port),
                                   "-m",
                                   "1",
                                   "-timeout",
                                   "30s",
                                   "-timeout_error",
                                   "-nostdin",
                                   "-trace_err",
                                   "-error_file",
                                   dir + "/" + name + ".errors",
                                   "-trace_msg",
                                   "-message_file",
                                   dir + "/" + name + ".msgs",
                                   "-cp",
                                   std::to_string(controlPort),
                                   "-mi",
                                   address,
                                   "-mp",
                                   std::to_string(46000 + 2 * (port - kPeerPort) * 10)};
  // Extra arguments go last, so they can be further options such as -key or the bare remote
  // address that a sending scenario needs.
  argv.insert(argv.end(), extra.begin(), extra.end());
  return argv;
}

// Joins the console output, which the tests direct to name.out, with the errors file named in the
// SIPp arguments, for use in failure messages.
std::string Output(const std::string& dir, const std::string& name) {
  return ReadFile(dir + "/" + name + ".out") + ReadFile(dir + "/" + name + ".errors");
}

// The server address is the peer's own port, so the SIPp at 5070 stands for the account's server
// as well as for the called party. Needs a running Core, since Sip() reaches into the library.
int AddAccount() {
  const int id = entries::AddUser(0, "alice", "pw", "", "127.0.0.1:5070", "Alice", 0);
  for (int codec : {0, 6, 33}) {
    Sip().UserAddCodec(id, codec);
  }
  return id;
}

// The status of the sipfrag in the NOTIFY that ended the transfer's subscription, as the peer
// logged it; 0 when there was none.
int FinalSipfragStatus(const std::string& messages) {
  // Starts at a terminated Subscription-State header and runs lazily over the remaining headers to
  // the first blank line that is followed by a status line. A body of "SIP/2.0 486 Busy Here"
  // yields 486. NOTIFYs whose subscription is still active do not match, so a provisional status
  // is not picked up.
  static const std::regex pattern(
      R"(Subscription-State: *terminated[\s\S]*?\r?\n\r?\nSIP/2\.0 ([0-9]{3}))");
  std::smatch match;
  return std::regex_search(messages, match, pattern) ? std::stoi(match[1].str()) : 0;
}

// One row of the table: what the peer asks for, and what the caller of the API, the callbacks and
// the peer should each see of the outcome.
struct TransferCase {
  const char* name;
  const char* referTo;
  const char* targetScenario; // null: no target runs
  int acceptResult;
  int finalStatus;  // of the sipfrag in the last NOTIFY
  int newCallSlot;  // 8 answered, 12 rejected, 0 no new call
  int newCallValue; // the accept value or the cause
};

class PeerTransfer : public ::testing::TestWithParam<TransferCase> {};

// Follows one transfer through both calls: the peer answers, sends its REFER, the test accepts it,
// the new call reaches its outcome, and only then is the peer released to hang up the first call.
TEST_P(PeerTransfer, AcceptedTransferPlacesTheCallAndReportsItsOutcome) {
  ASSERT_TRUE(InPrivateNetwork());
  const TransferCase& c = GetParam();
  const std::string dir = MakeTempDir();
  ChildProcess peer, target;
  ASSERT_TRUE(peer.Start(
      Sipp("refer_uas_accept.xml", dir, "peer", kPeerPort, 8888, {"-key", "referto", c.referTo}),
      dir + "/peer.out"));
  if (c.targetScenario) {
    ASSERT_TRUE(target.Start(Sipp(c.targetScenario, dir, "target", kTargetPort, 8889),
                             dir + "/target.out"));
    ASSERT_TRUE(WaitForPort(SOCK_DGRAM, kTargetPort, 10000)) << Output(dir, "target");
  }
  // SIPp must be listening before CallCreate sends the INVITE.
  ASSERT_TRUE(WaitForPort(SOCK_DGRAM, kPeerPort, 10000)) << Output(dir, "peer");
  entries::StartDebugLog((dir + "/core.log").c_str());
  Core core;
  ASSERT_EQ(core.initResult, 0);
  const int user = AddAccount();
  // Keys go as SIP INFO: the peer's hang-up waits for one.
  ASSERT_EQ(entries::SetUserDtmfMode(user, 2), 0);
  int callId = -1;
  ASSERT_EQ(entries::CallCreate(user, "sip:bob@127.0.0.1:5070", &callId), 0);
  std::uint16_t audioPort = 0;
  {
    // The lock covers both the lookup and the read of the call's field. The port is noted now
    // because the call is gone by the time its release is checked.
    std::lock_guard lock(Sip().callsMutex());
    audioPort = Sip().FindCall(callId)->localAudioPort;
  }
  ASSERT_TRUE(core.WaitFor(16, callId)) << "core log: " << dir << "/core.log";
  const CallEvent asked = *Find(16, callId);
  // These Refer-To values carry no display name, so the user part is reported in both places. The
  // address arrives without the URI's header part: the Replaces rows expect the same text3 as the
  // plain ones.
  EXPECT_EQ(asked.text1, "carol");
  EXPECT_EQ(asked.text2, "carol");
  EXPECT_EQ(asked.text3, "sip:carol@127.0.0.1:5071");

  int newId = -1;
  EXPECT_EQ(entries::CallTransferAccept(callId, &newId), c.acceptResult);
  if (c.acceptResult == 0) {
    ASSERT_NE(newId, -1);
    // The first call keeps its id and stays up beside the new one until the peer ends it.
    ASSERT_NE(newId, callId);
    // The local side and the peer see the same outcome in different terms: a busy target gives
    // slot 12 with cause 17 here, and a 486 in the sipfrag there.
    ASSERT_TRUE(core.WaitFor(c.newCallSlot, newId)) << "core log: " << dir << "/core.log";
    EXPECT_EQ(Find(c.newCallSlot, newId)->value, c.newCallValue);
  } else {
    EXPECT_EQ(newId, -1);
    // No call is left behind for a transfer that never left.
    EXPECT_EQ(Sip().CallCount(), 1);
  }
  // Looked: the peer may hang up.
  EXPECT_EQ(entries::CallSendDtmf(callId, 1), 0);
  // The transferring party ends its call once it has the outcome.
  ASSERT_TRUE(core.WaitFor(15, callId)) << Output(dir, "peer") << ReadFile(dir + "/peer.msgs");
  // An answered new call must outlive the one it came from, so exactly one call is left and the
  // test has to end it. In the other rows nothing remains to hang up.
  if (c.newCallSlot == 8) {
    EXPECT_EQ(Sip().CallCount(), 1);
    EXPECT_EQ(entries::CallHangup(newId), 0);
  }
  EXPECT_TRUE(core.PollUntil([] { return Sip().CallCount() == 0; }));
  // The audio port both calls spoke from went back once the last of them ended.
  EXPECT_FALSE(VkxAudio::RtpPortManager::Instance()->IsBusy(audioPort));
  // SIPp exits with 0 only if its scenario ran to the end, so this is where the checks on the wire
  // count.
  EXPECT_EQ(peer.Wait(15000), 0) << Output(dir, "peer");
  if (c.targetScenario) {
    EXPECT_EQ(target.Wait(15000), 0) << Output(dir, "target");
  }
  // Read after the peer has exited, when its message log is complete.
  EXPECT_EQ(FinalSipfragStatus(ReadFile(dir + "/peer.msgs")), c.finalStatus)
      << ReadFile(dir + "/peer.msgs");
  // No row, not even the failing ones, may raise the failure slot.
  EXPECT_EQ(Count(22), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, PeerTransfer,
    ::testing::Values(
        TransferCase{"Answered", "<sip:carol@127.0.0.1:5071>", "refer_target_answer.xml", 0, 200, 8,
                     1},
        TransferCase{"WithReplaces",
                     "<sip:carol@127.0.0.1:5071?Replaces=abc%40host%3Bto-tag%3D1%3Bfrom-tag%3D2>",
                     "refer_target_replaces.xml", 0, 200, 8, 1},
        TransferCase{"TargetBusy", "<sip:carol@127.0.0.1:5071>", "refer_target_busy.xml", 0, 486,
                     12, 17},
        // A Replaces that would break the INVITE's header lines: no INVITE can be made.
        TransferCase{"UnsendableTarget",
                     "<sip:carol@127.0.0.1:5071?Replaces=abc%0D%0AX-Evil%3A%201>", nullptr, -2, 400,
                     0, 0}),
    [](const ::testing::TestParamInfo<TransferCase>& info) { return info.param.name; });

// The peer hangs up once the test has looked at the kept call and sends it a key (SIP INFO).
TEST(PeerTransferRefused, RejectAnswers488AndKeepsTheCall) {
  ASSERT_TRUE(InPrivateNetwork());
  const std::string dir = MakeTempDir();
  ChildProcess peer;
  ASSERT_TRUE(peer.Start(Sipp("refer_uas_reject.xml", dir, "peer", kPeerPort, 8888,
                              {"-key", "referto", "\"Carol C\" <sip:carol@127.0.0.1:5071>"}),
                         dir + "/peer.out"));
  ASSERT_TRUE(WaitForPort(SOCK_DGRAM, kPeerPort, 10000)) << Output(dir, "peer");
  entries::StartDebugLog((dir + "/core.log").c_str());
  Core core;
  ASSERT_EQ(core.initResult, 0);
  const int user = AddAccount();
  ASSERT_EQ(entries::SetUserDtmfMode(user, 2), 0);
  int callId = -1;
  ASSERT_EQ(entries::CallCreate(user, "sip:bob@127.0.0.1:5070", &callId), 0);
  ASSERT_TRUE(core.WaitFor(16, callId)) << "core log: " << dir << "/core.log";
  // A display name given in the Refer-To is reported without its quotes, where a missing one would
  // be replaced by the user part.
  EXPECT_EQ(Find(16, callId)->text1, "Carol C");
  EXPECT_EQ(entries::CallTransferReject(callId, 0), 0);
  // The request is answered once.
  EXPECT_EQ(entries::CallTransferReject(callId, 0), -2);
  int newId = -1;
  // A rejected request is gone for accepting too: the result is -2 and no second call appears.
  EXPECT_EQ(entries::CallTransferAccept(callId, &newId), -2);
  EXPECT_EQ(Sip().CallCount(), 1);
  EXPECT_EQ(entries::CallSendDtmf(callId, 1), 0);
  ASSERT_TRUE(core.WaitFor(15, callId));
  EXPECT_TRUE(core.PollUntil([] { return Sip().CallCount() == 0; }));
  EXPECT_EQ(peer.Wait(15000), 0) << Output(dir, "peer");
}

// The call keeps its id across the redirection: the answer from the second SIPp arrives under the
// id that CallCreate gave for the first.
TEST(Redirection, FollowsThe302AndReportsIt) {
  ASSERT_TRUE(InPrivateNetwork());
  const std::string dir = MakeTempDir();
  ChildProcess first, second;
  ASSERT_TRUE(
      first.Start(Sipp("refer_uas_302.xml", dir, "first", kPeerPort, 8888), dir + "/first.out"));
  ASSERT_TRUE(second.Start(Sipp("refer_target_answer.xml", dir, "second", kTargetPort, 8889),
                           dir + "/second.out"));
  ASSERT_TRUE(WaitForPort(SOCK_DGRAM, kPeerPort, 10000)) << Output(dir, "first");
  ASSERT_TRUE(WaitForPort(SOCK_DGRAM, kTargetPort, 10000)) << Output(dir, "second");
  entries::StartDebugLog((dir + "/core.log").c_str());
  Core core;
  ASSERT_EQ(core.initResult, 0);
  const int user = AddAccount();
  int callId = -1;
  ASSERT_EQ(entries::CallCreate(user, "sip:bob@127.0.0.1:5070", &callId), 0);
  ASSERT_TRUE(core.WaitFor(8, callId)) << "core log: " << dir << "/core.log";
  // Looked up without waiting, so the redirection must already have been reported by the time the
  // answer is.
  const auto redirect = Find(26, callId);
  ASSERT_TRUE(redirect.has_value());
  // No display name in the Contact: the user stands for it.
  EXPECT_EQ(redirect->text1, "carol");
  EXPECT_EQ(redirect->text2, "carol");
  EXPECT_EQ(redirect->text3, "sip:carol@127.0.0.1:5071");
  EXPECT_EQ(Count(12), 0); // the 302 does not end the call
  EXPECT_EQ(Sip().CallCount(), 1);
  EXPECT_EQ(entries::CallHangup(callId), 0);
  // Checked without polling: a hang-up from this side removes the call before CallHangup returns.
  EXPECT_EQ(Sip().CallCount(), 0);
  EXPECT_EQ(first.Wait(15000), 0) << Output(dir, "first");
  EXPECT_EQ(second.Wait(15000), 0) << Output(dir, "second");
}

// One SIPp plays the server and the called party, since the account and the dialled URI share its
// address. The same scenario brings a forwarding update, checked below through slot 68.
TEST(RemoteCallControl, BusyFromTheRegistrarEndsTheCallWithCause17) {
  ASSERT_TRUE(InPrivateNetwork());
  const std::string dir = MakeTempDir();
  ChildProcess registrar;
  ASSERT_TRUE(registrar.Start(Sipp("refer_rcc_busy.xml", dir, "registrar", kPeerPort, 8888),
                              dir + "/registrar.out"));
  ASSERT_TRUE(WaitForPort(SOCK_DGRAM, kPeerPort, 10000)) << Output(dir, "registrar");
  entries::StartDebugLog((dir + "/core.log").c_str());
  Core core;
  ASSERT_EQ(core.initResult, 0);
  const int user = AddAccount();
  int callId = -1;
  ASSERT_EQ(entries::CallCreate(user, "sip:bob@127.0.0.1:5070", &callId), 0);
  ASSERT_TRUE(core.WaitFor(12, callId)) << "core log: " << dir << "/core.log";
  EXPECT_EQ(Find(12, callId)->value, 17);
  // The forward must have been recorded before the rejection was seen, as there is no further
  // wait.
  const auto forward = Find(68, user);
  ASSERT_TRUE(forward.has_value());
  EXPECT_EQ(forward->value, 1);
  EXPECT_EQ(forward->text1, "666");
  EXPECT_EQ(forward->text2, "1");
  EXPECT_TRUE(core.PollUntil([] { return Sip().CallCount() == 0; }));
  EXPECT_EQ(registrar.Wait(15000), 0) << Output(dir, "registrar");
}

TEST(RemoteCallControl, FromAStrangerIsRefusedWith403) {
  ASSERT_TRUE(InPrivateNetwork());
  const std::string dir = MakeTempDir();
  entries::StartDebugLog((dir + "/core.log").c_str());
  Core core;
  ASSERT_EQ(core.initResult, 0);
  AddAccount();
  // Here SIPp is the one that sends, so it is started after the core is up and is given the core's
  // address as its destination.
  ChildProcess stranger;
  ASSERT_TRUE(stranger.Start(Sipp("refer_rcc_stranger.xml", dir, "stranger", kPeerPort, 8888,
                                  {"127.0.0.1:5060"}, "127.0.0.2"),
                             dir + "/stranger.out"));
  int status = -1;
  EXPECT_TRUE(core.PollUntil(
      [&] {
        // A negative status means the process has not finished yet. Asking without blocking keeps
        // the library's events polled while SIPp waits for its reply.
        status = stranger.TryWait();
        return status >= 0;
      },
      20000));
  EXPECT_EQ(status, 0) << Output(dir, "stranger");
  // The predicate is never true, so this simply polls for another 200 ms, giving a late forward
  // event the chance to show up before the count is checked.
  core.PollUntil([] { return false; }, 200);
  // The forward-all update it carried is not acted upon.
  EXPECT_EQ(Count(68), 0);
}

} // namespace
