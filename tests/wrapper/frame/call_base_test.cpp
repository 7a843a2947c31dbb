// The account and call bases of the SIP user agent: the call state machine as a table.
#include "call.h"
#include "user.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

struct TransitionCase {
  const char* name;
  int from;
  std::function<int(Call&)> op;
  int result;
  int to;
  int audio; // -1: not checked; else both audio flags
};

void PrintTo(const TransitionCase& c, std::ostream* os) {
  *os << c.name;
}

class Transitions : public ::testing::TestWithParam<TransitionCase> {};

TEST_P(Transitions, FromStateGivesResultAndState) {
  const TransitionCase& c = GetParam();
  User user("", "alice", "pw", "example.org", "Alice", true);
  Call call(&user, 7, nullptr);
  call.SetCodec(0);
  call.SetState(c.from);
  EXPECT_EQ(c.op(call), c.result) << c.name;
  EXPECT_EQ(call.GetState(), c.to) << c.name;
  if (c.audio >= 0) {
    EXPECT_EQ(call.audioOut(), c.audio != 0) << c.name;
    EXPECT_EQ(call.audioIn(), c.audio != 0) << c.name;
  }
}

INSTANTIATE_TEST_SUITE_P(
    StateMachine, Transitions,
    ::testing::Values(
        TransitionCase{"ring", 1, [](Call& c) { return c.Ring(); }, 0, 3, -1},
        TransitionCase{"ring-bad", 8, [](Call& c) { return c.Ring(); }, -2, 8, -1},
        TransitionCase{"reject", 3, [](Call& c) { return c.Reject(); }, 0, 5, -1},
        TransitionCase{"accept", 3, [](Call& c) { return c.Accept(); }, 0, 8, 1},
        TransitionCase{"accept-replacing", 13, [](Call& c) { return c.Accept(); }, 0, 8, 1},
        TransitionCase{"accept-bad", 4, [](Call& c) { return c.Accept(); }, -2, 4, 0},
        TransitionCase{"remote-ringing", 2, [](Call& c) { return c.RemoteRinging(); }, 0, 4, -1},
        TransitionCase{"early-media", 4, [](Call& c) { return c.EarlyMedia(); }, 0, 7, -1},
        TransitionCase{"remote-accepted", 7, [](Call& c) { return c.RemoteAccepted(); }, 0, 8, 1},
        TransitionCase{"remote-rejected", 4, [](Call& c) { return c.RemoteRejected(); }, 0, 6, -1},
        TransitionCase{"hold", 8, [](Call& c) { return c.Hold(); }, 0, 9, 0},
        TransitionCase{"hold-bad", 11, [](Call& c) { return c.Hold(); }, -2, 11, -1},
        TransitionCase{"unhold", 9, [](Call& c) { return c.Unhold(); }, 0, 8, 1},
        TransitionCase{"unhold-transferring", 10, [](Call& c) { return c.Unhold(); }, 0, 8, 1},
        TransitionCase{"transfer-start", 9, [](Call& c) { return c.TransferStart(1); }, 0, 10, -1},
        TransitionCase{"transfer-start-zero", 8, [](Call& c) { return c.TransferStart(0); }, -2, 8,
                       -1},
        TransitionCase{"transfer-started", 3, [](Call& c) { return c.TransferStarted(0); }, 0, 10,
                       0},
        TransitionCase{"incoming-hold", 8, [](Call& c) { return c.IncomingHold(); }, 0, 11, 0},
        TransitionCase{"incoming-unhold", 12, [](Call& c) { return c.IncomingUnhold(); }, 0, 8, 1},
        TransitionCase{"release-media", 11, [](Call& c) { return c.ReleaseMedia(); }, 0, 12, -1},
        TransitionCase{"hangup-idle", 0, [](Call& c) { return c.Hangup(); }, -2, 21, -1},
        TransitionCase{"hangup-connected", 8, [](Call& c) { return c.Hangup(); }, 0, 21, 0},
        TransitionCase{"hangup-ringing", 3, [](Call& c) { return c.Hangup(); }, 0, 21, -1},
        TransitionCase{"hangup-t38", 17, [](Call& c) { return c.Hangup(); }, 0, 21, -1},
        TransitionCase{"hangup-rejected", 6, [](Call& c) { return c.Hangup(); }, -2, 21, -1}));

TEST(CallBase, AcceptNeedsANegotiatedCodec) {
  User user("", "u", "", "d", "", true);
  Call call(&user, 1, nullptr);
  ASSERT_EQ(call.SetIncoming("Bob"), 0);
  ASSERT_EQ(call.Ring(), 0);
  EXPECT_EQ(call.Accept(), -2);
  EXPECT_EQ(call.GetState(), kCallIncomingRinging);
  EXPECT_EQ(call.GetPeer(), "Bob");
  EXPECT_EQ(call.SetIncoming("again"), -2);
}

TEST(CallBase, EarlyMediaAfterConnectCountsAsRingingFirst) {
  User user("", "u", "", "d", "", true);
  Call call(&user, 1, nullptr);
  call.SetState(kCallConnected);
  EXPECT_EQ(call.EarlyMedia(), 0);
  EXPECT_EQ(call.GetState(), kCallEarlyMedia);
  EXPECT_EQ(call.GetPreviousState(), kCallRemoteRinging);
  EXPECT_TRUE(call.audioOut());
}

struct FakeConference : ConferenceLink {
  int RemoveCall(int callId) override {
    removed = callId;
    return 5;
  }
  int removed = -1;
};

TEST(CallBase, ConferencedCallKeepsAudioAndLeavesOnHangup) {
  User user("", "u", "", "d", "", true);
  Call call(&user, 9, nullptr);
  call.SetCodec(0);
  call.SetState(kCallConnected);
  FakeConference conference;
  EXPECT_EQ(call.AttachToConference(3, nullptr), -2);
  ASSERT_EQ(call.AttachToConference(3, &conference), 0);
  EXPECT_EQ(call.AttachToConference(3, &conference), -2);
  EXPECT_EQ(call.Hold(), 0);
  EXPECT_FALSE(call.audioOut()); // was never on: the conference carries the audio
  EXPECT_EQ(call.Hangup(), 5);
  EXPECT_EQ(conference.removed, 9);
  EXPECT_FALSE(call.conferenced());
  EXPECT_EQ(call.GetState(), kCallTerminated);
}

struct FakeRecording : CallRecording {
  int Create() override { return 0; }
  int Start() override { return ++starts, 0; }
  int Stop() override { return ++stops, 0; }
  int Destroy() override { return ++destroys, 0; }
  int starts = 0, stops = 0, destroys = 0;
};

class RecordingCall : public Call {
public:
  using Call::Call;
  std::shared_ptr<FakeRecording> last;

protected:
  std::shared_ptr<CallRecording> MakeRecording(const std::string&) override {
    last = std::make_shared<FakeRecording>();
    return last;
  }
};

TEST(CallBase, RecordingOpensOnceAndNeedsACodec) {
  User user("", "u", "", "d", "", true);
  RecordingCall call(&user, 2, nullptr);
  EXPECT_EQ(call.OpenRecording("/tmp/x.wav", 0), -2); // no codec negotiated yet
  call.SetCodec(0);
  EXPECT_EQ(call.OpenRecording(nullptr, 0), -2);
  ASSERT_EQ(call.OpenRecording("/tmp/x.wav", 1), 0);
  EXPECT_EQ(call.recordingMode(), 1);
  EXPECT_EQ(call.OpenRecording("/tmp/y.wav", 0), -2);
  EXPECT_EQ(call.StopRecording(), -2);
  EXPECT_EQ(call.StartRecording(), 0);
  EXPECT_EQ(call.StartRecording(), -2);
  auto recording = call.last;
  EXPECT_EQ(call.CloseRecording(), 0); // stops the running writer first
  EXPECT_EQ(recording->stops, 1);
  EXPECT_EQ(recording->destroys, 1);
  EXPECT_EQ(call.CloseRecording(), -2);
  EXPECT_EQ(call.OpenRecording("/tmp/y.wav", 2), 0);
}

TEST(UserBase, DefaultsAndLimits) {
  User user("proxy", "alice", "pw", "example.org", "Alice", true);
  EXPECT_EQ(user.GetRegExpiry(), 70);
  user.SetRegExpiry(5);
  EXPECT_EQ(user.GetRegExpiry(), 20);
  EXPECT_EQ(user.AddCodec(29), -2);
  EXPECT_EQ(user.AddCodec(33), 0);
  EXPECT_EQ(user.Register(), 0);
  EXPECT_EQ(user.GetState(), 2);
  User copy(user);
  EXPECT_EQ(copy.GetId(), user.GetId());
  std::list<int> codecs;
  copy.GetCodecs(codecs);
  EXPECT_EQ(codecs, (std::list<int>{33}));
}

} // namespace
