// A local conference of two real SIP calls: SIPp answers both legs inside this process's
// private network namespace (echoing their RTP) and takes the conference's hold and resume as
// re-INVITEs; the conference finds the calls through the SIP user agent, mixes their stream
// sources, and a leg that hangs up leaves it cleanly.
#include "../common/core_polling.h"
#include "../common/port_probe.h"
#include "audio_entries.h"
#include "call.h"
#include "conference_manager.h"
#include "core_entries.h"
#include "core_library.h"
#include "sip_account_entries.h"
#include "sip_call_entries.h"
#include "sip_call_manager.h"
#include "sip_peer_harness.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>
#include <unistd.h>

using namespace sipharness;

namespace {

constexpr int kCorePort = 5060;
constexpr int kPeerPort = 5070;

std::mutex gMutex;
std::vector<int> gAccepted;

void OnAccept(int callId, int, int) {
  std::lock_guard lock(gMutex);
  gAccepted.push_back(callId);
}

std::size_t AcceptedCount() {
  std::lock_guard lock(gMutex);
  return gAccepted.size();
}

bool PollUntil(const std::function<bool()>& pred, int timeoutMs) {
  return calltest::PollEventsUntil(pred, timeoutMs);
}

// True once something holds `port` for UDP: SIPp is listening. A loaded machine may take a
// while to start it, and an INVITE sent before then is refused.
bool WaitForUdpListener(int port, int timeoutMs) {
  return PollUntil([port] { return vkxtest::PortInUse(SOCK_DGRAM, port); }, timeoutMs);
}

int StateOf(int callId) {
  SipCallManager* sip = CoreLibrary::Instance().sipManager();
  std::lock_guard lock(sip->callsMutex());
  SipCall* call = sip->FindCall(callId);
  return call ? call->GetState() : -1;
}

bool SourceIsPublished(int callId) {
  SipCallManager* sip = CoreLibrary::Instance().sipManager();
  std::lock_guard lock(sip->callsMutex());
  SipCall* call = sip->FindCall(callId);
  return call && call->conferenceSource != nullptr;
}

class ConferenceOfSipCalls : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(InPrivateNetwork());
    dir_ = MakeTempDir();
    // A HOME whose ALSA configuration names no device: the conference runs on the virtual
    // audio clock.
    std::ofstream(dir_ + "/.asoundrc") << "pcm.!default { type hw card 99 }\n";
    ::setenv("HOME", dir_.c_str(), 1);
    ::setenv("JACK_NO_START_SERVER", "1", 1);
    {
      std::lock_guard lock(gMutex);
      gAccepted.clear();
    }
    entries::StartDebugLog((dir_ + "/core.log").c_str());
    ASSERT_EQ(entries::CreateCallbacks(kCallbackVersion, &cb_), 0);
    cb_->setSlot(8, reinterpret_cast<void*>(&OnAccept));
    ASSERT_EQ(entries::Init(cb_, kCorePort, 0), 0);
  }
  void TearDown() override {
    entries::Shutdown();
    entries::FreeCallbacks(cb_);
  }
  std::vector<std::string> Sipp(const char* scenario) const {
    return {"sipp",
            "-sf",
            std::string(VKX_AUDIO_SCENARIOS) + "/" + scenario,
            "-i",
            "127.0.0.1",
            "-p",
            std::to_string(kPeerPort),
            "-m",
            "2",
            "-timeout",
            "40s",
            "-timeout_error",
            "-nostdin",
            "-trace_err",
            "-error_file",
            dir_ + "/errors.log",
            "-cp",
            "8888",
            "-mi",
            "127.0.0.1",
            "-mp",
            "46000",
            "-rtp_echo"};
  }
  // SIPp answers two calls of ours; both are connected with their stream sources published.
  void ConnectTwoCalls(ChildProcess& sipp, int* first, int* second,
                       const char* scenario = "uas_conference_leg.xml") {
    ASSERT_TRUE(sipp.Start(Sipp(scenario), dir_ + "/sipp.out"));
    const int user = entries::AddUser(0, "alice", "pw", "", "127.0.0.1:5070", "Alice", 0);
    ASSERT_GE(user, 0);
    CoreLibrary::Instance().sipManager()->UserAddCodec(user, 0);
    ASSERT_TRUE(WaitForUdpListener(kPeerPort, 20000)) << ReadFile(dir_ + "/sipp.out");
    ASSERT_EQ(entries::CallCreate(user, "sip:bob@127.0.0.1:5070", first), 0);
    ASSERT_EQ(entries::CallCreate(user, "sip:carol@127.0.0.1:5070", second), 0);
    ASSERT_TRUE(PollUntil([] { return AcceptedCount() >= 2; }, 15000))
        << "core log: " << dir_ << "/core.log\n"
        << ReadFile(dir_ + "/sipp.out");
    ASSERT_TRUE(
        PollUntil([&] { return SourceIsPublished(*first) && SourceIsPublished(*second); }, 5000));
  }
  std::string dir_;
  CoreEventCallbacks* cb_ = nullptr;
};

TEST_F(ConferenceOfSipCalls, TwoCallsJoinAreHeldResumedAndLeaveCleanly) {
  ChildProcess sipp;
  int first = -1;
  int second = -1;
  ConnectTwoCalls(sipp, &first, &second);
  if (HasFatalFailure()) {
    return;
  }

  const int conf = entries::ConferenceCreate(-1, -1);
  ASSERT_GT(conf, 0);
  EXPECT_EQ(entries::ConferenceAddCall(conf, first), 0);
  EXPECT_EQ(entries::ConferenceAddCall(conf, second), 0);
  EXPECT_EQ(entries::ConferenceAddCall(conf, first), -2);  // already a member
  EXPECT_EQ(entries::ConferenceAddCall(conf, 987654), -2); // no such call
  EXPECT_EQ(entries::ConferenceHasCall(first, conf), 1);
  EXPECT_EQ(entries::ConferenceHasCall(second, conf), 1);
  // A call takes part in one conference at a time.
  const int other = entries::ConferenceCreate(-1, -1);
  EXPECT_EQ(entries::ConferenceAddCall(other, first), -2);
  EXPECT_EQ(entries::ConferenceDestroy(other), 0);

  // Mixing with the calls' RTP sources and the local device for a while.
  ASSERT_EQ(entries::ConferenceStart(conf), 0);
  char count = 0;
  EXPECT_EQ(entries::ConferenceGetPeerCount(conf, &count), 0);
  EXPECT_EQ(count, 2);
  PollUntil([] { return false; }, 300);

  // Hold puts both calls on hold through the SIP user agent; resume takes them back.
  EXPECT_EQ(entries::ConferenceHold(conf), 0);
  EXPECT_TRUE(
      PollUntil([&] { return StateOf(first) == kCallHeld && StateOf(second) == kCallHeld; }, 10000))
      << StateOf(first) << " " << StateOf(second);
  EXPECT_EQ(entries::ConferenceUnhold(conf), 0);
  EXPECT_TRUE(PollUntil(
      [&] { return StateOf(first) == kCallConnected && StateOf(second) == kCallConnected; }, 10000))
      << StateOf(first) << " " << StateOf(second);
  PollUntil([] { return false; }, 200);

  // A participant that hangs up leaves the running conference; the other stays.
  EXPECT_EQ(entries::CallHangup(first), 0);
  EXPECT_TRUE(PollUntil([&] { return entries::ConferenceHasCall(first, conf) == 0; }, 10000));
  EXPECT_EQ(entries::ConferenceHasCall(second, conf), 1);
  EXPECT_EQ(entries::ConferenceGetPeerCount(conf, &count), 0);
  EXPECT_EQ(count, 1);
  PollUntil([] { return false; }, 100);

  // Ending the conference hands the remaining call back to the sound device.
  EXPECT_EQ(entries::ConferenceDestroy(conf), 0);
  EXPECT_EQ(StateOf(second), kCallConnected);
  EXPECT_EQ(entries::CallHangup(second), 0);
  EXPECT_TRUE(
      PollUntil([] { return CoreLibrary::Instance().sipManager()->CallCount() == 0; }, 10000));
  EXPECT_EQ(sipp.Wait(15000), 0) << ReadFile(dir_ + "/sipp.out") << ReadFile(dir_ + "/errors.log");
}

// Many joins and leaves while the conference mixes, with a second thread reading the
// conference and the calls the whole time: every conference of the run is started, muted,
// loses and regains a member, stopped and restarted, and destroyed with members in it, so the
// mixing thread, the entries and the SIP user agent meet each other's locks in every order.
// (Hold and resume are the other test's: its peer takes exactly one of each.)
TEST_F(ConferenceOfSipCalls, ManyJoinsAndLeavesWhileMixing) {
  ChildProcess sipp;
  int first = -1;
  int second = -1;
  ConnectTwoCalls(sipp, &first, &second, "uas_answer_leg.xml");
  if (HasFatalFailure()) {
    return;
  }
  std::atomic<int> current{-1};
  std::atomic<bool> stop{false};
  std::atomic<long> reads{0};
  // Stopped and joined however the loop below ends.
  struct Joiner {
    std::atomic<bool>& stop;
    std::thread thread;
    ~Joiner() {
      stop = true;
      if (thread.joinable()) {
        thread.join();
      }
    }
  } reader{stop, std::thread([&] {
             while (!stop) {
               const int conf = current.load();
               char count = 0;
               entries::ConferenceGetPeerCount(conf, &count);
               entries::ConferenceHasCall(first, conf);
               StateOf(second);
               SourceIsPublished(first);
               ++reads;
               std::this_thread::yield();
             }
           })};
  constexpr int kRounds = 40;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    const int conf = entries::ConferenceCreate(-1, -1);
    ASSERT_GT(conf, 0);
    current = conf;
    EXPECT_EQ(entries::ConferenceAddCall(conf, first), 0);
    if (round % 2 == 0) {
      ASSERT_EQ(entries::ConferenceStart(conf), 0); // join before and after the start
    }
    EXPECT_EQ(entries::ConferenceAddCall(conf, second), 0);
    if (round % 2 == 1) {
      ASSERT_EQ(entries::ConferenceStart(conf), 0);
    }
    EXPECT_EQ(entries::ConferenceMuteCall(conf, second), 0);
    PollUntil([] { return false; }, 20);
    EXPECT_EQ(entries::ConferenceUnmuteCall(conf, second), 0);
    EXPECT_EQ(entries::ConferenceRemoveCall(conf, first), 0);
    EXPECT_EQ(entries::ConferenceHasCall(first, conf), 0);
    EXPECT_EQ(entries::ConferenceAddCall(conf, first), 0);
    EXPECT_EQ(entries::ConferenceStop(conf), 0);
    EXPECT_EQ(entries::ConferenceStart(conf), 0);
    PollUntil([] { return false; }, 20);
    if (round + 1 < kRounds) {
      // Destroyed with both members in it: the calls go back to the sound device.
      EXPECT_EQ(entries::ConferenceDestroy(conf), 0);
      EXPECT_EQ(StateOf(first), kCallConnected);
      EXPECT_EQ(StateOf(second), kCallConnected);
    }
  }
  stop = true;
  reader.thread.join();
  EXPECT_GT(reads.load(), 0);
  char count = 0;
  EXPECT_EQ(entries::ConferenceGetPeerCount(current, &count), 0);
  EXPECT_EQ(count, 2);
  // The last conference ends with its members; both calls hang up and the peer ends cleanly.
  EXPECT_EQ(entries::ConferenceDestroy(current), 0);
  EXPECT_EQ(entries::CallHangup(first), 0);
  EXPECT_EQ(entries::CallHangup(second), 0);
  EXPECT_TRUE(
      PollUntil([] { return CoreLibrary::Instance().sipManager()->CallCount() == 0; }, 10000));
  EXPECT_EQ(sipp.Wait(15000), 0) << ReadFile(dir_ + "/sipp.out") << ReadFile(dir_ + "/errors.log");
}

} // namespace
