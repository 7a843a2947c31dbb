// Other users' presence subscriptions to our accounts, against SIPp inside this process's
// private network namespace: the pending NOTIFY, the PIDF NOTIFY once the user accepts, the
// end reported to the main program, a refusal, and SUBSCRIBEs we do not serve. Also the PIDF
// document itself with texts that try to break out of it.
#include "../common/core_polling.h"
#include "core_entries.h"
#include "core_library.h"
#include "pidf.h"
#include "sip_account_entries.h"
#include "sip_call_manager.h"
#include "sip_peer_harness.h"
#include "sip_presence_entries.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace sipharness;

namespace {

// Runs the core on port 5060 with a local account alice while SIPp plays the watcher on port 5070.
// The core's callbacks append to gEvents, slot 50 for a request and slot 51 for an end, and the
// tests read copies through Events. The subscriber id in a slot 50 event is the handle for the
// later accept or reject, so a test waits for that event first. Waiting is done by polling the
// core, not by sleeping. The tests at the end check PIDF text, user part escaping and KPML keys
// without a core.
constexpr int kCorePort = 5060;
constexpr int kPeerPort = 5070;

// One recorded callback. For slot 51 the three texts stay empty, so they mean something only when
// slot is 50.
struct SubscriptionEvent {
  int slot;
  int subscriberId;
  int userId;
  std::string user, host, display;
};

// Guards gEvents alone and is held just long enough to append, copy or clear. It is not recursive,
// so nothing may call into the core while holding it.
std::mutex gMutex;
std::vector<SubscriptionEvent> gEvents;
// A handler that accepts the watcher while it is being told of it, and what the entry answered.
std::atomic<bool> gAcceptAtOnce{false};
// The tests get 0 or -2 from the entry, so the start value 1 shows that the handler has not stored
// an answer.
std::atomic<int> gAnswerAtOnce{1};

void OnSubscriptionRequest(int subscriberId, int userId, const char* user, const char* host,
                           const char* display) {
  {
    // The inner block ends the lock before SubscriptionAccept below. If that call led to another
    // callback on this thread, a lock still held would deadlock.
    std::lock_guard lock(gMutex);
    // A null text is stored as empty because building a std::string from a null pointer is
    // undefined. The tests therefore cannot tell null from empty.
    gEvents.push_back(
        {50, subscriberId, userId, user ? user : "", host ? host : "", display ? display : ""});
  }
  if (gAcceptAtOnce) {
    gAnswerAtOnce = entries::SubscriptionAccept(subscriberId, 1, "Lunch & <back> soon");
  }
}

void OnSubscriptionTerminated(int subscriberId, int userId, const char*) {
  std::lock_guard lock(gMutex);
  gEvents.push_back({51, subscriberId, userId, {}, {}, {}});
}

// Returns a copy in order of arrival, so callers can use front() and the fields without holding
// the lock while callbacks may still append.
std::vector<SubscriptionEvent> Events(int slot) {
  std::lock_guard lock(gMutex);
  std::vector<SubscriptionEvent> out;
  for (const auto& e : gEvents) {
    if (e.slot == slot) {
      out.push_back(e);
    }
  }
  return out;
}

std::string Scenario(const std::string& name) {
  return std::string(VKX_SIP_SCENARIOS) + "/" + name;
}

// Ties the core and its callback table to one scope, so resetting the fixture's pointer shuts the
// core down. A constructor cannot use ASSERT macros, so the result of Init is kept for the fixture
// to check.
class PresenceCore {
public:
  PresenceCore() {
    {
      // Events left by an earlier test in this process would otherwise satisfy a wait for slot 50
      // or 51 at once.
      std::lock_guard lock(gMutex);
      gEvents.clear();
    }
    entries::CreateCallbacks(kCallbackVersion, &cb_);
    // Both slots are filled before Init, so the core has its handlers from the start.
    cb_->setSlot(50, reinterpret_cast<void*>(&OnSubscriptionRequest));
    cb_->setSlot(51, reinterpret_cast<void*>(&OnSubscriptionTerminated));
    initResult = entries::Init(cb_, kCorePort, 0);
  }
  ~PresenceCore() {
    // The core was given the table at Init, so it is shut down before the table is freed.
    entries::Shutdown();
    entries::FreeCallbacks(cb_);
  }
  // A copy would shut the core down and free the same table a second time.
  PresenceCore(const PresenceCore&) = delete;
  PresenceCore& operator=(const PresenceCore&) = delete;

  bool PollUntil(const std::function<bool()>& pred, int timeoutMs) {
    return calltest::PollEventsUntil(pred, timeoutMs);
  }
  // The exit status of the peer, polling the core meanwhile; -1 when it did not end in time.
  void PollFor(int ms) {
    // The predicate is never true, so this runs for the full time while the core keeps being
    // polled. Tests use it before checking that something did not happen.
    PollUntil([] { return false; }, ms);
  }
  // A -1 from TryWait counts as still running, so the last value read is both the stop condition
  // and the result. SIPp needs the core to answer it, hence the polling instead of a blocking
  // wait.
  int WaitPeer(ChildProcess& peer, int timeoutMs) {
    int status = -1;
    PollUntil(
        [&] {
          status = peer.TryWait();
          return status != -1;
        },
        timeoutMs);
    return status;
  }

  int initResult = -1;

private:
  CoreEventCallbacks* cb_ = nullptr;
};

class PresenceSubscription : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(InPrivateNetwork());
    dir_ = MakeTempDir();
    // Opened before the core exists so that its start is covered as well. One test reads core.log
    // back.
    entries::StartDebugLog((dir_ + "/core.log").c_str());
    core_ = std::make_unique<PresenceCore>();
    ASSERT_EQ(core_->initResult, 0);
    alice_ = entries::AddUser(0, "alice", "pw", "", "127.0.0.1", "Alice", 0);
    ASSERT_GT(alice_, 0);
  }
  void TearDown() override {
    // The peer goes first, then the core, and the log closes last so that it still covers the
    // shutdown. Resetting core_ does no harm when it is already empty, as after the shutdown test.
    peer_.Stop();
    core_.reset();
    entries::StopDebugLog();
  }

  void StartPeer(const std::string& scenario) {
    // SIPp plays one call and exits. With -timeout_error an unfinished scenario ends as a failure
    // after 40 s, which is less than the 45 s the tests wait, so a stuck run normally gives an
    // exit status and not -1. The ASSERT leaves only this helper, and the test itself goes on.
    ASSERT_TRUE(peer_.Start({"sipp",
                             "127.0.0.1:" + std::to_string(kCorePort),
                             "-sf",
                             Scenario(scenario),
                             "-i",
                             "127.0.0.1",
                             "-p",
                             std::to_string(kPeerPort),
                             "-m",
                             "1",
                             "-timeout",
                             "40s",
                             "-timeout_error",
                             "-nostdin",
                             "-trace_msg",
                             "-message_file",
                             dir_ + "/messages.log",
                             "-trace_err",
                             "-error_file",
                             dir_ + "/errors.log",
                             "-cp",
                             "8888"},
                            dir_ + "/sipp.out"));
  }
  // Streamed into assertions, where gtest evaluates it only on failure, so the files are read only
  // when they are needed.
  std::string PeerLogs() {
    return "logs in " + dir_ + "\n" + ReadFile(dir_ + "/errors.log") +
           ReadFile(dir_ + "/messages.log");
  }
  // The subscription request the main program was asked about.
  SubscriptionEvent WaitRequest() {
    // EXPECT is used because a function that returns a value cannot use ASSERT. After a timeout
    // the returned event has slot 0, which is why callers check for slot 50 before they use the
    // id.
    EXPECT_TRUE(core_->PollUntil([] { return !Events(50).empty(); }, 20000)) << PeerLogs();
    const auto requests = Events(50);
    return requests.empty() ? SubscriptionEvent{} : requests.front();
  }

  std::string dir_;
  std::unique_ptr<PresenceCore> core_;
  ChildProcess peer_;
  int alice_ = -1;
};

TEST_F(PresenceSubscription, AcceptedWatcherGetsOpenPidfAndItsEndIsReported) {
  StartPeer("presence_subscribe_accepted.xml");
  const SubscriptionEvent request = WaitRequest();
  ASSERT_EQ(request.slot, 50);
  EXPECT_EQ(request.userId, alice_);
  EXPECT_EQ(request.user, "bob");
  EXPECT_EQ(request.host, "127.0.0.1");
  EXPECT_EQ(request.display, "Watcher Bob");
  // A status we cannot express accepts the watcher but sends nothing; the next call does.
  EXPECT_EQ(entries::SubscriptionAccept(request.subscriberId, 2, "x"), -2);
  // The note holds characters with a meaning in XML, so it must be escaped on its way into the
  // document. The same id is still valid here after the -2 above.
  EXPECT_EQ(entries::SubscriptionAccept(request.subscriberId, 1, "Lunch & <back> soon"), 0);
  EXPECT_EQ(core_->WaitPeer(peer_, 45000), 0) << PeerLogs();
  ASSERT_TRUE(core_->PollUntil([] { return !Events(51).empty(); }, 5000))
      << "the watcher's unsubscribe is reported";
  const auto ended = Events(51);
  EXPECT_EQ(ended.front().subscriberId, request.subscriberId);
  EXPECT_EQ(ended.front().userId, alice_);
  // Gone with the subscription.
  EXPECT_EQ(entries::SubscriptionAccept(request.subscriberId, 1, nullptr), -2);
  EXPECT_EQ(entries::SubscriptionReject(request.subscriberId, 0), -2);
}

// The request reaches the main program only once the watcher can be answered: a handler that
// accepts at once is heard, and the watcher gets the open PIDF instead of staying pending.
TEST_F(PresenceSubscription, AHandlerAcceptingAtOnceIsHeard) {
  // Both are set before the peer starts, since the handler reads the flag as soon as the request
  // arrives.
  gAnswerAtOnce = 1;
  gAcceptAtOnce = true;
  StartPeer("presence_subscribe_accepted.xml");
  const SubscriptionEvent request = WaitRequest();
  // Cleared before the ASSERT, so a failing test cannot leave the flag on for the tests after it.
  gAcceptAtOnce = false;
  ASSERT_EQ(request.slot, 50);
  EXPECT_EQ(gAnswerAtOnce.load(), 0);
  EXPECT_EQ(core_->WaitPeer(peer_, 45000), 0) << PeerLogs();
  EXPECT_TRUE(core_->PollUntil([] { return !Events(51).empty(); }, 5000))
      << "an accepted watcher's end is reported";
}

TEST_F(PresenceSubscription, RefusedWatcherIsToldAndNothingIsReported) {
  StartPeer("presence_subscribe_refused.xml");
  const SubscriptionEvent request = WaitRequest();
  ASSERT_EQ(request.slot, 50);
  EXPECT_EQ(request.user, "carol");
  EXPECT_EQ(request.display, "");
  // The first refusal uses up the id: the second one and a late accept both get -2.
  EXPECT_EQ(entries::SubscriptionReject(request.subscriberId, 0), 0);
  EXPECT_EQ(entries::SubscriptionReject(request.subscriberId, 0), -2) << "refused once";
  EXPECT_EQ(entries::SubscriptionAccept(request.subscriberId, 1, "late"), -2);
  EXPECT_EQ(core_->WaitPeer(peer_, 45000), 0) << PeerLogs();
  // Absence can only be checked over a period, so the core gets half a second to deliver a late
  // event.
  core_->PollUntil([] { return false; }, 500);
  EXPECT_TRUE(Events(51).empty()) << "a refused watcher's end is no news";
  EXPECT_EQ(entries::SubscriptionReject(request.subscriberId, 1), -2);
}

TEST_F(PresenceSubscription, WatcherLeavingBeforeTheAnswerIsNoNews) {
  StartPeer("presence_subscribe_withdrawn.xml");
  const SubscriptionEvent request = WaitRequest();
  ASSERT_EQ(request.slot, 50);
  EXPECT_EQ(core_->WaitPeer(peer_, 45000), 0) << PeerLogs();
  core_->PollFor(500);
  EXPECT_TRUE(Events(51).empty());
  EXPECT_EQ(entries::SubscriptionAccept(request.subscriberId, 1, "too late"), -2);
}

TEST_F(PresenceSubscription, ShutdownEndsOpenSubscriptions) {
  StartPeer("presence_subscribe_shutdown.xml");
  ASSERT_EQ(WaitRequest().slot, 50);
  // The request was neither accepted nor refused, so this covers a subscription that is still
  // pending. Nothing polls the core afterwards.
  core_.reset(); // the watcher gets its final NOTIFY on the way down
  // A plain blocking wait, because WaitPeer belongs to the core object that has just been
  // destroyed.
  EXPECT_EQ(peer_.Wait(40000), 0) << PeerLogs();
}

TEST_F(PresenceSubscription, UnsupportedPackagesAndUnknownUsersAreRefused) {
  StartPeer("presence_subscribe_unsupported.xml");
  EXPECT_EQ(core_->WaitPeer(peer_, 45000), 0) << PeerLogs();
  EXPECT_TRUE(Events(50).empty());
  const std::string log = ReadFile(dir_ + "/core.log");
  EXPECT_NE(log.find("Can't match user for subscription"), std::string::npos);
}

TEST_F(PresenceSubscription, EntriesAnswerMinusTwoForUnknownSubscribers) {
  // Nobody has subscribed, so zero, a negative id and a large one are all unknown.
  for (int id : {0, -1, 424242}) {
    EXPECT_EQ(entries::SubscriptionAccept(id, 1, "n"), -2) << id;
    EXPECT_EQ(entries::SubscriptionReject(id, 1), -2) << id;
  }
}

TEST(PidfDocument, TextsCannotChangeTheDocument) {
  resip::Pidf pidf;
  pidf.setEntity(resip::Uri("sip:alice@example.com"));
  // A raw quote would end the id attribute early.
  pidf.setSimpleId("al\"ice");
  // The note tries to close its own element and add a second status that contradicts the false
  // given here. It also carries a control character.
  pidf.setSimpleStatus(false, "</note><basic>open</basic>\x01<note>'x'");
  const std::string body = pidf.getBodyData();
  EXPECT_EQ(pidf.getType().toString(), "application/pidf+xml");
  EXPECT_NE(body.find("entity=\"sip:alice@example.com\""), std::string::npos);
  EXPECT_NE(body.find("<tuple id=\"al&quot;ice\">"), std::string::npos);
  EXPECT_NE(body.find("<basic>closed</basic>"), std::string::npos);
  EXPECT_EQ(body.find("<basic>open"), std::string::npos);
  // The control character stood between the escaped basic and note tags and is dropped with
  // nothing put in its place.
  EXPECT_NE(body.find("<note>&lt;/note&gt;&lt;basic&gt;open&lt;/basic&gt;&lt;note&gt;&apos;x&apos;"
                      "</note>"),
            std::string::npos);
  EXPECT_EQ(body.find('\x01'), std::string::npos) << "not allowed in XML at all";

  resip::Pidf quiet;
  quiet.setEntity(resip::Uri("sip:bob@example.com"));
  quiet.setSimpleId("bob");
  quiet.setSimpleStatus(true);
  EXPECT_EQ(quiet.getBodyData().find("<note>"), std::string::npos) << "no note, no element";
}

} // namespace

namespace {

TEST(ContactAddress, UserTextsCannotChangeTheAddress) {
  struct Case {
    const char* text;
    const char* userPart;
  };
  // A space becomes %20 while plus and equals signs stay. A percent sign followed by two hex
  // digits counts as already escaped and is kept, as in a%41b, but the lone one in 100% becomes
  // %25.
  const Case cases[] = {
      {"bob", "bob"},
      {"+49 30 1234", "+49%2030%201234"},
      {"bob@evil.example", "bob%40evil.example"},
      {"bob>;tag=1\r\nVia: x", "bob%3E%3Btag=1%0D%0AVia%3A%20x"},
      {"a%41b", "a%41b"},
      {"100%", "100%25"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(resip::escapeUserPart(c.text), c.userPart) << c.text;
    resip::Uri uri("sip:alice@example.com");
    uri.user() = resip::escapeUserPart(c.text);
    // Parsing the written address again is the real check: an unescaped @ or line break in the
    // user part could move the host.
    const resip::Uri parsed(uri.toString());
    EXPECT_EQ(parsed.host(), "example.com") << c.text;
  }
}

} // namespace

namespace {

TEST(KpmlKeys, DtmfKeyCodesMapToKpmlCharacters) {
  // Covers the edges of the ranges: 0 and 9 for digits, 12 and 15 for the letters. Codes past 16,
  // here 17 and 99, fall back to the star that 10 also gives.
  const std::pair<int, char> cases[] = {{0, '0'},  {9, '9'},   {10, '*'}, {11, '#'}, {12, 'A'},
                                        {15, 'D'}, {16, '\b'}, {17, '*'}, {99, '*'}};
  for (const auto& [key, expected] : cases) {
    EXPECT_EQ(SipCallManager::DtmfKeyToKpmlKey(key), expected) << key;
  }
}

} // namespace
