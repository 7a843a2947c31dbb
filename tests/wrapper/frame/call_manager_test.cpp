// The call manager with a protocol of the test's own plugged in as family 1.
#include "call2_base.h"
#include "call_manager.h"
#include "core_clock.h"
#include "log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

using vkx::Call2;
using vkx::User2;

class FakeCall : public vkx::Call2Base {
public:
  FakeCall() : Call2Base(vkx::kFamilyIax2) {}
  void Shutdown() override { shutdowns++; }
  int AddMedia(const std::shared_ptr<vkx::Media>&) override { return 0; }
  int Dial(const char*) override { return 0; }
  int Hangup() override { return 0; }
  int Ring() override { return 0; }
  int Hold() override { return 0; }
  int Unhold() override { return 0; }
  int SendDTMF(int) override { return 0; }
  int Reject() override { return 0; }
  int Accept() override { return 0; }
  int UnattendedTransfer(const char*) override { return 0; }
  int AttendedTransfer(const std::shared_ptr<Call2>&) override { return 0; }
  int TransferAccept(int*) override { return 0; }
  int TransferReject(int) override { return 0; }
  int OpenRecording(int, int) override { return 0; }
  int StartRecording() override { return 0; }
  int StopRecording() override { return 0; }
  int CloseRecording() override { return 0; }
  std::recursive_mutex* GetMutex() override { return &mutex_; }
  void onUserAssigned() override { assigned = true; }
  int userDtmf() const { return dtmfMode(); }

  std::atomic<int> shutdowns{0};
  bool assigned = false;

private:
  std::recursive_mutex mutex_;
};

class FakeUser : public vkx::User2Base {
public:
  FakeUser(vkx::CallManager& manager, std::string name, std::shared_ptr<User2> parent,
           bool reportDeadFromThread)
      : User2Base(std::move(name), "host", vkx::kFamilyIax2, std::move(parent), false),
        manager_(manager), fromThread_(reportDeadFromThread) {}
  ~FakeUser() override {
    if (reporter_.joinable()) {
      reporter_.join();
    }
  }
  int Register() override { return 0; }
  int Unregister() override { return 0; }
  int CreateCall(std::shared_ptr<Call2>& out) override {
    out = std::make_shared<FakeCall>();
    return failCalls ? -7 : 0;
  }
  void Shutdown() override {
    const int id = GetId();
    if (fromThread_) {
      reporter_ = std::thread([this, id] { manager_.MarkUserDead(id); });
    } else if (reportsDead) {
      manager_.MarkUserDead(id);
    }
  }
  void Destroy() override { destroyed = true; }
  std::recursive_mutex* GetMutex() override { return &mutex_; }

  bool reportsDead = true;
  bool failCalls = false;
  bool destroyed = false;

private:
  vkx::CallManager& manager_;
  bool fromThread_;
  std::thread reporter_;
  std::recursive_mutex mutex_;
};

class FakeProtocol : public vkx::ProtocolManager {
public:
  FakeProtocol(vkx::CallManager& manager, std::shared_ptr<User2> parent)
      : manager_(manager), parent_(std::move(parent)) {}
  int CreateUser(const char* name, const char*, const char*, const char*, const char*, int option,
                 std::shared_ptr<User2>& out) override {
    if (option == -9) {
      return -3;
    }
    auto user = std::make_shared<FakeUser>(manager_, name ? name : "", parent_, option == 1);
    lastUser = user;
    out = user;
    return 0;
  }
  std::shared_ptr<User2> GetDefaultUser() override { return parent_; }
  void SetMediaDscp(int dscp) override { mediaDscp = dscp; }
  void SetSignalingDscp(int dscp) override { signallingDscp = dscp; }
  void Shutdown() override {}
  void Destroy() override { destroyed = true; }
  void SetUserAgent(const std::string& text) override { userAgent = text; }
  int GetPort() override { return 4569; }

  std::shared_ptr<FakeUser> lastUser;
  std::string userAgent;
  int mediaDscp = -100;
  int signallingDscp = -100;
  bool destroyed = false;

private:
  vkx::CallManager& manager_;
  std::shared_ptr<User2> parent_;
};

class CallManagerTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_EQ(CreateCoreEventCallbacks(10, &callbacks_), 0);
    manager_ = std::make_unique<vkx::CallManager>(callbacks_);
    manager_->SetProtocolFactory(
        vkx::kFamilyIax2,
        {[this](vkx::CallManager& cm, ApplEventQueue&, const std::shared_ptr<User2>& parent) {
           protocol_ = std::make_shared<FakeProtocol>(cm, parent);
           return protocol_;
         },
         [this](vkx::ProtocolManager&, int port) { return port == 1 ? startFailure_ : 0; }});
    manager_->SetUserAgent("Vokira r16986");
    manager_->SetSignalingDscp(46);
  }
  void TearDown() override {
    manager_.reset();
    FreeCoreEventCallbacks(callbacks_);
  }

  int AddUser(int option = 0) {
    int id = -1;
    EXPECT_EQ(manager_->AddUser(vkx::kFamilyIax2, "alice", "pw", "", "h", "A", option, &id), 0);
    return id;
  }

  CoreEventCallbacks* callbacks_ = nullptr;
  std::unique_ptr<vkx::CallManager> manager_;
  std::shared_ptr<FakeProtocol> protocol_;
  int startFailure_ = -5;
};

TEST_F(CallManagerTest, AddProtocolRegistersOnceAndHandsOverSettings) {
  ASSERT_EQ(manager_->AddProtocol(vkx::kFamilyIax2, 4569), 0);
  EXPECT_EQ(protocol_->userAgent, "Vokira r16986");
  EXPECT_EQ(protocol_->signallingDscp, 46);
  EXPECT_EQ(manager_->AddProtocol(vkx::kFamilyIax2, 4569), -2);

  std::vector<std::string> lines;
  resip::Log::setLevel(resip::Log::Debug);
  resip::Log::setSink([&](resip::Log::Level, const char*, const char*, int, std::string_view t) {
    lines.emplace_back(t);
  });
  EXPECT_EQ(manager_->AddProtocol(2, 0), -2);
  // RTSP listens on no port: it is added once, a second time is refused.
  EXPECT_EQ(manager_->AddProtocol(vkx::kFamilyRtsp, 0), 0);
  EXPECT_EQ(manager_->AddProtocol(vkx::kFamilyRtsp, 0), -2);
  resip::Log::setSink(nullptr);
  resip::Log::setLevel(resip::Log::Info);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "AddProtocol: unhandled protocol");
}

TEST_F(CallManagerTest, FailedStartKeepsTheManagerRegisteredWithoutDscp) {
  EXPECT_EQ(manager_->AddProtocol(vkx::kFamilyIax2, 1), -5);
  std::shared_ptr<vkx::ProtocolManager> found;
  EXPECT_TRUE(manager_->FindProtocol(vkx::kFamilyIax2, found));
  EXPECT_EQ(protocol_->signallingDscp, -100);
}

TEST_F(CallManagerTest, IdsNotOwnedAnswerMinusFour) {
  int id = 0;
  EXPECT_EQ(manager_->AddUser(vkx::kFamilyIax2, "a", "", "", "", "", 0, &id), vkx::kNotOwned);
  EXPECT_EQ(manager_->RemoveUser(12345), vkx::kNotOwned);
  EXPECT_EQ(manager_->CreateCall(12345, &id), vkx::kNotOwned);
  EXPECT_EQ(manager_->RemoveCall(12345), vkx::kNotOwned);
}

TEST_F(CallManagerTest, UsersAndCallsGetIdsAndCallsTakeTheUsersDtmfMode) {
  ASSERT_EQ(manager_->AddProtocol(vkx::kFamilyIax2, 4569), 0);
  const int userId = AddUser();
  EXPECT_EQ(userId, protocol_->lastUser->GetId());
  protocol_->lastUser->SetDtmfMode(2);
  int callId = -1;
  ASSERT_EQ(manager_->CreateCall(userId, &callId), 0);
  std::shared_ptr<Call2> call;
  ASSERT_TRUE(manager_->FindCall(callId, call));
  auto* fake = static_cast<FakeCall*>(call.get());
  EXPECT_TRUE(fake->assigned);
  EXPECT_EQ(fake->userDtmf(), 2);
  EXPECT_EQ(call->AssignUser(protocol_->lastUser), -2); // a call has one user for good
  EXPECT_EQ(manager_->RemoveCall(callId), 0);
  EXPECT_FALSE(manager_->FindCall(callId, call) && call->GetId() != callId);

  protocol_->lastUser->failCalls = true;
  int other = -1;
  EXPECT_EQ(manager_->CreateCall(userId, &other), -7);
  EXPECT_EQ(other, -1);

  int untouched = -77;
  EXPECT_EQ(manager_->AddUser(vkx::kFamilyIax2, "x", "", "", "", "", -9, &untouched), -3);
  EXPECT_EQ(untouched, -77);
}

TEST_F(CallManagerTest, DeadUsersAreReapedByThePoll) {
  ASSERT_EQ(manager_->AddProtocol(vkx::kFamilyIax2, 4569), 0);
  const int userId = AddUser();
  std::weak_ptr<FakeUser> watch = protocol_->lastUser;
  protocol_->lastUser.reset();
  EXPECT_EQ(manager_->RemoveUser(userId), 0);
  EXPECT_EQ(manager_->UserCount(), 1u); // stays until the poll sees the report
  manager_->Poll();
  EXPECT_EQ(manager_->UserCount(), 0u);
  EXPECT_TRUE(watch.expired());
}

TEST_F(CallManagerTest, GracefulShutdownWaitsForReportsFromOtherThreads) {
  ASSERT_EQ(manager_->AddProtocol(vkx::kFamilyIax2, 4569), 0);
  AddUser(1);
  AddUser(1);
  protocol_->lastUser.reset();
  manager_->Shutdown();
  EXPECT_EQ(manager_->UserCount(), 0u);
}

TEST_F(CallManagerTest, ShutdownGivesUpOnSilentObjectsAndTheDestructorDestroysThem) {
  ASSERT_EQ(manager_->AddProtocol(vkx::kFamilyIax2, 4569), 0);
  AddUser();
  auto silent = protocol_->lastUser;
  silent->reportsDead = false;
  manager_->Shutdown(); // bounded wait, then gives up
  EXPECT_EQ(manager_->UserCount(), 1u);
  auto protocol = protocol_;
  manager_.reset();
  EXPECT_TRUE(silent->destroyed);
  EXPECT_TRUE(protocol->destroyed);
}

TEST_F(CallManagerTest, EmptyShutdownReturnsAtOnce) {
  manager_->Shutdown();
  EXPECT_EQ(manager_->UserCount(), 0u);
}

int g_timerValue = 0;
void TimerFn(int value) {
  g_timerValue = value;
}

// What the poll has to act on rings the core's bell: a post to the manager's queue and a user
// reported dead (from the thread that reports it); an armed timer is told apart, as it rings
// nothing but must be looked at by every poll.
TEST_F(CallManagerTest, WorkForThePollRingsTheBellAndArmedTimersAreTold) {
  PostBell bell{0};
  manager_->RingOnWork(&bell);
  EXPECT_FALSE(manager_->TimersArmed());
  manager_->queue().PostMessage(NewMessage(ApplMessageType::MsgCallRinging));
  EXPECT_EQ(bell.load(), 1u);
  manager_->Poll();
  ASSERT_EQ(manager_->AddProtocol(vkx::kFamilyIax2, 4569), 0);
  const int userId = AddUser();
  protocol_->lastUser.reset();
  const std::uint64_t beforeRemove = bell.load();
  std::thread reporter([&] { EXPECT_EQ(manager_->RemoveUser(userId), 0); });
  reporter.join();
  EXPECT_GT(bell.load(), beforeRemove) << "a dead user rang nothing";
  manager_->Poll();
  EXPECT_EQ(manager_->UserCount(), 0u);
  manager_->AddTimer(new vkx::CustomTimer(&TimerFn, 8, 1e300));
  EXPECT_TRUE(manager_->TimersArmed());
}

TEST_F(CallManagerTest, PollFiresDueTimers) {
  g_timerValue = 0;
  manager_->AddTimer(new vkx::CustomTimer(&TimerFn, 5, 0.0));
  manager_->AddTimer(new vkx::CustomTimer(&TimerFn, 6, 1e300));
  manager_->Poll();
  EXPECT_EQ(g_timerValue, 5);
}

// Timers added at any point between polls fire on the first poll once due, whatever the queue
// held when the poll before looked: empty, only later timers, or timers already fired.
TEST_F(CallManagerTest, TimersAddedBetweenPollsFireOnTheFirstPollOnceDue) {
  struct Case {
    const char* name;
    std::vector<double> before; // due times (ms) queued and polled once before the timer
    double due;                 // the timer added afterwards, value 7
  };
  const double now = vkx::GetCoreTime() * 1000.0;
  const Case cases[] = {
      {"after a poll of an empty queue", {}, 0.0},
      {"ahead of a later timer", {now + 1e9}, 0.0},
      {"after the queue emptied by firing", {0.0}, 0.0},
      {"due just now", {now + 1e9}, now},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    manager_ = std::make_unique<vkx::CallManager>(callbacks_);
    for (double due : c.before) {
      manager_->AddTimer(new vkx::CustomTimer(&TimerFn, 1, due));
    }
    manager_->Poll();
    g_timerValue = 0;
    manager_->AddTimer(new vkx::CustomTimer(&TimerFn, 7, c.due));
    manager_->Poll();
    EXPECT_EQ(g_timerValue, 7);
    g_timerValue = 0;
    manager_->Poll(); // fired once only
    EXPECT_EQ(g_timerValue, 0);
  }
}

TEST(User2Base, CodecRulesAndFallbackToTheDefaultUser) {
  auto parent = std::make_shared<vkx::User2Default>();
  CoreEventCallbacks* cb = nullptr;
  CreateCoreEventCallbacks(10, &cb);
  {
    vkx::CallManager manager(cb);
    FakeUser user(manager, "u", parent, false);
    for (int id : {25, 26, 29, 18, 255, -1}) {
      EXPECT_EQ(user.AddCodec(id), -2) << id;
    }
    std::list<int> codecs;
    EXPECT_FALSE(user.GetCodecs(codecs));
    parent->AddCodec(6);
    EXPECT_TRUE(user.GetCodecs(codecs));
    EXPECT_EQ(codecs, (std::list<int>{6}));
    user.AddCodec(0);
    user.AddCodec(8 - 8 + 1);
    user.AddCodec(0); // moves to the end
    EXPECT_TRUE(user.GetCodecs(codecs));
    EXPECT_EQ(codecs, (std::list<int>{1, 0}));
    user.SetRegInterval(5);
    EXPECT_EQ(user.GetRegInterval(), 20);
    EXPECT_TRUE(parent->IsAnonymous());
    EXPECT_EQ(parent->GetProtocol(), 255);
    EXPECT_EQ(parent->GetName(), "default");
  }
  FreeCoreEventCallbacks(cb);
}

} // namespace
