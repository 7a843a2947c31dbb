// Our own subscriptions and publications against SIPp inside this process's private network
// namespace: message-waiting NOTIFYs reaching the main program (slot 5), bodies that do not
// read, a subscription the server ends with a reason and a retry time, refused SUBSCRIBEs and
// PUBLISHes (retried or given up by status), and a lost entity tag (412) answered by a new
// publication.
#include "../common/core_polling.h"
#include "core_entries.h"
#include "core_library.h"
#include "sip_account_entries.h"
#include "sip_peer_harness.h"
#include "sip_presence_entries.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace sipharness;

namespace {

constexpr int kCorePort = 5060;
constexpr int kPeerPort = 5070;

struct Seen {
  int slot;
  std::vector<int> values;
  std::string text;
};

std::mutex gMutex;
std::vector<Seen> gSeen;

void Record(int slot, std::vector<int> values, const char* text = nullptr) {
  std::lock_guard lock(gMutex);
  gSeen.push_back({slot, std::move(values), text ? text : "(null)"});
}

void OnMessagesWaiting(int user, int has, int n, int o, int un, int uo, const char* account) {
  Record(5, {user, has, n, o, un, uo}, account);
}
void OnMessageSent(int user, int contact, int id, int, const char* text) {
  Record(59, {user, contact, id}, text);
}
void OnMessageFailed(int user, int contact, int id, int, const char* text, int error) {
  Record(60, {user, contact, id, error}, text);
}
void OnPublicationSucceeded(int user) {
  Record(55, {user});
}
void OnPublicationRetrying(int user) {
  Record(56, {user});
}
void OnPublicationFailed(int user) {
  Record(57, {user});
}

std::vector<Seen> Events(int slot) {
  std::lock_guard lock(gMutex);
  std::vector<Seen> out;
  for (const Seen& s : gSeen) {
    if (s.slot == slot) {
      out.push_back(s);
    }
  }
  return out;
}

std::string Scenario(const std::string& name) {
  return std::string(VKX_SIP_SCENARIOS) + "/" + name;
}

class SubscriptionTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(InPrivateNetwork());
    {
      std::lock_guard lock(gMutex);
      gSeen.clear();
    }
    dir_ = MakeTempDir();
    entries::StartDebugLog((dir_ + "/core.log").c_str());
    entries::CreateCallbacks(kCallbackVersion, &cb_);
    cb_->setSlot(5, reinterpret_cast<void*>(&OnMessagesWaiting));
    cb_->setSlot(59, reinterpret_cast<void*>(&OnMessageSent));
    cb_->setSlot(60, reinterpret_cast<void*>(&OnMessageFailed));
    cb_->setSlot(55, reinterpret_cast<void*>(&OnPublicationSucceeded));
    cb_->setSlot(56, reinterpret_cast<void*>(&OnPublicationRetrying));
    cb_->setSlot(57, reinterpret_cast<void*>(&OnPublicationFailed));
    ASSERT_EQ(entries::Init(cb_, kCorePort, 0), 0);
    initialised_ = true;
    // The account's domain is the peer: its own address of record is served there.
    const std::string domain = "127.0.0.1:" + std::to_string(kPeerPort);
    alice_ = entries::AddUser(0, "alice", "pw", "", domain.c_str(), "Alice", 0);
    ASSERT_GT(alice_, 0);
    // No watcher-info subscription beside the publications: the peer serves one request kind.
    ASSERT_EQ(entries::SetUserPublishOption(alice_, 0), 0);
  }
  void TearDown() override {
    peer_.Stop();
    if (initialised_) {
      entries::Shutdown();
    }
    entries::FreeCallbacks(cb_);
    entries::StopDebugLog();
  }

  // SIPp checks a status line when it loads the scenario: the answer's code is written into
  // a copy of the scenario.
  void StartPeerAnswering(const std::string& scenario, int calls, int code) {
    std::string text = ReadFile(Scenario(scenario));
    const std::string mark = "[$code]";
    text.replace(text.find(mark), mark.size(), std::to_string(code));
    WriteFile(dir_ + "/" + scenario, text);
    StartPeer(dir_ + "/" + scenario, calls);
  }
  void StartPeer(const std::string& scenario, int calls) {
    const std::string file = scenario.front() == '/' ? scenario : Scenario(scenario);
    std::vector<std::string> argv = {"sipp",
                                     "127.0.0.1:" + std::to_string(kCorePort),
                                     "-sf",
                                     file,
                                     "-i",
                                     "127.0.0.1",
                                     "-p",
                                     std::to_string(kPeerPort),
                                     "-m",
                                     std::to_string(calls),
                                     "-timeout",
                                     "60s",
                                     "-timeout_error",
                                     "-nostdin",
                                     "-trace_msg",
                                     "-message_file",
                                     dir_ + "/messages.log",
                                     "-trace_err",
                                     "-error_file",
                                     dir_ + "/errors.log",
                                     "-cp",
                                     "8888"};
    ASSERT_TRUE(peer_.Start(argv, dir_ + "/sipp.out"));
    ASSERT_TRUE(WaitForPort(SOCK_DGRAM, kPeerPort, 5000));
  }
  bool PollUntil(const std::function<bool()>& pred, int timeoutMs) {
    return calltest::PollEventsUntil(pred, timeoutMs);
  }
  // The peer's exit status, polling the core meanwhile; -1 when it has not ended in time.
  int WaitPeer(int timeoutMs) {
    int status = -1;
    PollUntil(
        [&] {
          status = peer_.TryWait();
          return status != -1;
        },
        timeoutMs);
    return status;
  }
  int Count(const std::string& needle) {
    const std::string log = ReadFile(dir_ + "/messages.log");
    int n = 0;
    for (std::size_t at = log.find(needle); at != std::string::npos;
         at = log.find(needle, at + 1)) {
      ++n;
    }
    return n;
  }
  std::string Logs() {
    return "logs in " + dir_ + "\n" + ReadFile(dir_ + "/errors.log") +
           ReadFile(dir_ + "/messages.log");
  }

  std::string dir_;
  CoreEventCallbacks* cb_ = nullptr;
  bool initialised_ = false;
  ChildProcess peer_;
  int alice_ = -1;
};

TEST_F(SubscriptionTest, MessageSummaryReachesTheMainProgramAndServerEndIsRetried) {
  StartPeer("mwi_subscribe_notify.xml", 2);
  EXPECT_EQ(entries::UserSubscribeMwi(alice_ + 1000, 60), -2) << "no such account";
  ASSERT_EQ(entries::UserSubscribeMwi(alice_, 60), 0);
  ASSERT_TRUE(PollUntil([] { return !Events(5).empty(); }, 10000)) << Logs();
  const Seen first = Events(5).front();
  EXPECT_EQ(first.values, (std::vector<int>{alice_, 1, 2, 8, 0, 2}));
  EXPECT_EQ(first.text, "*97");
  // The server ends the subscription with a reason and a retry time: a new SUBSCRIBE (the
  // peer's second call) comes after the retry delay of 10 seconds.
  EXPECT_EQ(WaitPeer(30000), 0) << Logs();
  PollUntil([] { return false; }, 300);
  EXPECT_EQ(Events(5).size(), 2u) << "one event per good body; the broken body gives none";
  EXPECT_EQ(Count("SIP/2.0 200 OK"), 6 + 2) << "every NOTIFY, broken or not, was answered 200";
}

TEST_F(SubscriptionTest, OldSubscriptionEndingLeavesTheNewOneOfTheAccount) {
  StartPeer("mwi_resubscribe.xml", 2);
  ASSERT_EQ(entries::UserSubscribeMwi(alice_, 60), 0);
  ASSERT_TRUE(PollUntil([] { return Events(5).size() == 1; }, 10000)) << Logs();
  // Subscribing again ends the old subscription and starts a new one; the old one's end
  // arrives after the new record exists and must leave it in place.
  ASSERT_EQ(entries::UserSubscribeMwi(alice_, 60), 0);
  ASSERT_TRUE(PollUntil([] { return Events(5).size() == 2; }, 10000)) << Logs();
  PollUntil([] { return false; }, 1000);
  // The new record is still the account's: removing the account ends its subscription.
  ASSERT_EQ(entries::RemoveUser(alice_), 0);
  EXPECT_EQ(WaitPeer(10000), 0) << Logs();
}

struct Refusal {
  const char* name;
  int code;
  bool retried;
};

class SubscribeRefused : public SubscriptionTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(SubscribeRefused, RetriedOnlyWhenRetryingCanHelp) {
  const Refusal r = GetParam();
  StartPeerAnswering("subscribe_answer.xml", 2, r.code);
  ASSERT_EQ(entries::UserSubscribeMwi(alice_, 60), 0);
  if (r.retried) {
    EXPECT_EQ(WaitPeer(25000), 0) << "a second SUBSCRIBE after 10 s\n" << Logs();
  } else {
    EXPECT_EQ(WaitPeer(13000), -1) << Logs();
    EXPECT_EQ(Count("SUBSCRIBE sip:"), 1) << Logs();
    // The mailbox was given up: subscribing again starts a fresh subscription at once.
    ASSERT_EQ(entries::UserSubscribeMwi(alice_, 60), 0);
    EXPECT_EQ(WaitPeer(5000), 0) << Logs();
  }
  EXPECT_TRUE(Events(5).empty());
}

INSTANTIATE_TEST_SUITE_P(Table, SubscribeRefused,
                         ::testing::Values(Refusal{"Forbidden", 403, false},
                                           Refusal{"NotFound", 404, false},
                                           Refusal{"BadEvent", 489, false},
                                           Refusal{"Unavailable", 503, true}),
                         [](const auto& info) { return std::string(info.param.name); });

class PublishRefused : public SubscriptionTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(PublishRefused, GivesUpOrRetriesWithEvents) {
  const Refusal r = GetParam();
  StartPeerAnswering("publish_answer.xml", 2, r.code);
  ASSERT_EQ(entries::PublishStatus(alice_, 1, "in", 60), 0);
  if (r.retried) {
    ASSERT_TRUE(PollUntil([] { return !Events(56).empty(); }, 10000)) << Logs();
    EXPECT_EQ(WaitPeer(10000), 0) << "a new PUBLISH after 2 s\n" << Logs();
    EXPECT_TRUE(Events(57).empty());
  } else {
    ASSERT_TRUE(PollUntil([] { return !Events(57).empty(); }, 10000)) << Logs();
    EXPECT_EQ(Events(57).front().values, std::vector<int>{alice_});
    EXPECT_EQ(WaitPeer(4000), -1) << "nothing more is sent\n" << Logs();
    EXPECT_EQ(entries::RemoveUserPresence(alice_), -2) << "the publication is gone";
    // The next status starts a new publication.
    EXPECT_EQ(entries::PublishStatus(alice_, 1, "in", 60), 0);
    EXPECT_EQ(WaitPeer(5000), 0) << Logs();
  }
  EXPECT_TRUE(Events(55).empty());
}

INSTANTIATE_TEST_SUITE_P(Table, PublishRefused,
                         ::testing::Values(Refusal{"Forbidden", 403, false},
                                           Refusal{"Unavailable", 503, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SubscriptionTest, LostEntityTagIsFollowedByANewPublication) {
  StartPeer("publish_etag.xml", 3);
  ASSERT_EQ(entries::PublishStatus(alice_, 1, "first", 60), 0);
  ASSERT_TRUE(PollUntil([] { return Events(55).size() == 1; }, 10000)) << Logs();
  EXPECT_EQ(entries::PublishStatus(alice_, 1, "first", 60), 0) << "unchanged: nothing sent";
  EXPECT_EQ(entries::PublishStatus(alice_, 0, "second & <last>", 60), 0);
  // The update names the tag and gets 412: the publication is started anew after the retry
  // delay (2 s), with the new document.
  ASSERT_TRUE(PollUntil([] { return Events(56).size() == 1; }, 5000)) << Logs();
  EXPECT_EQ(WaitPeer(15000), 0) << Logs();
  ASSERT_TRUE(PollUntil([] { return Events(55).size() == 2; }, 5000)) << Logs();
  EXPECT_EQ(Count("SIP-If-Match: e1"), 1) << Logs();
  EXPECT_EQ(Count("412 Conditional Request Failed"), 1);
  EXPECT_GE(Count("second &amp; &lt;last&gt;"), 2) << "the update and the new publication";
  // The new publication lives on: removing it expires it at the server.
  EXPECT_EQ(entries::RemoveUserPresence(alice_), 0);
  EXPECT_TRUE(Events(57).empty());
}

} // namespace

// The answers of a contact's pager are matched to what they answer: a refused is-composing
// notice reports nothing, and the text message sent behind it is reported delivered by its
// own answer.
TEST_F(SubscriptionTest, RefusedNoticeIsNotTakenForTheMessagesAnswer) {
  StartPeer("message_notice_refused.xml", 2);
  int bob = -1;
  ASSERT_EQ(entries::AddContactWithFlags(alice_, "bob", &bob, 0, 0, 0), 0);
  ASSERT_EQ(entries::SetMessageComposingState(bob, 1), 0);
  int messageId = -1;
  ASSERT_EQ(entries::SendMessage(bob, "see you at noon", 15, &messageId), 0);
  ASSERT_EQ(WaitPeer(15000), 0) << Logs();
  ASSERT_TRUE(PollUntil([] { return !Events(59).empty(); }, 5000)) << Logs();
  PollUntil([] { return false; }, 300);
  EXPECT_TRUE(Events(60).empty()) << "the notice's 415 is no failure of the message";
  ASSERT_EQ(Events(59).size(), 1u);
  EXPECT_EQ(Events(59)[0].values, (std::vector<int>{alice_, bob, messageId}));
  EXPECT_EQ(Events(59)[0].text, "see you at noon");
}
