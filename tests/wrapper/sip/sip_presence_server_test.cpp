// Our subscriptions and publication against kamailio as the presence server, inside this
// process's private network namespace: a voicemail server's message summary reaching the main
// program, our presence published, refreshed by entity tag, modified and removed, and a watcher
// of our presence reported as waiting for authorisation through watcher information.
#include "../common/core_polling.h"
#include "core_entries.h"
#include "core_library.h"
#include "kamailio_presence.h"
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
constexpr int kServerPort = 5070;
constexpr int kPeerPort = 5080;

struct Seen {
  int slot;
  std::vector<int> values;
  std::vector<std::string> texts;
};

std::mutex gMutex;
std::vector<Seen> gSeen;

void Record(Seen s) {
  std::lock_guard lock(gMutex);
  gSeen.push_back(std::move(s));
}
const char* Or(const char* t) {
  return t ? t : "(null)";
}
void OnMessagesWaiting(int user, int has, int n, int o, int un, int uo, const char* account) {
  Record({5, {user, has, n, o, un, uo}, {Or(account)}});
}
void OnSubscriptionRequest(int subscriber, int user, const char* a, const char* b, const char* c) {
  Record({50, {subscriber, user}, {Or(a), Or(b), Or(c)}});
}
void OnPeerDialogAdded(int contact, int number, const char* id, int count) {
  Record({43, {contact, number, count}, {Or(id)}});
}
void OnPeerDialogChanged(int number, int state) {
  Record({44, {number, state}, {}});
}
void OnPeerDialogRemoved(int contact, int number, int count) {
  Record({45, {contact, number, count}, {}});
}
void OnPublicationSucceeded(int user) {
  Record({55, {user}, {}});
}
void OnPublicationFailed(int user) {
  Record({57, {user}, {}});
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

class PresenceServer : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(InPrivateNetwork());
    {
      std::lock_guard lock(gMutex);
      gSeen.clear();
    }
    dir_ = MakeTempDir();
    server_ = std::make_unique<KamailioPresence>(dir_, kServerPort);
    ASSERT_TRUE(server_->Start()) << server_->Log();
    entries::StartDebugLog((dir_ + "/core.log").c_str());
    entries::CreateCallbacks(kCallbackVersion, &cb_);
    cb_->setSlot(5, reinterpret_cast<void*>(&OnMessagesWaiting));
    cb_->setSlot(50, reinterpret_cast<void*>(&OnSubscriptionRequest));
    cb_->setSlot(43, reinterpret_cast<void*>(&OnPeerDialogAdded));
    cb_->setSlot(44, reinterpret_cast<void*>(&OnPeerDialogChanged));
    cb_->setSlot(45, reinterpret_cast<void*>(&OnPeerDialogRemoved));
    cb_->setSlot(55, reinterpret_cast<void*>(&OnPublicationSucceeded));
    cb_->setSlot(57, reinterpret_cast<void*>(&OnPublicationFailed));
    ASSERT_EQ(entries::Init(cb_, kCorePort, 0), 0);
    initialised_ = true;
    const std::string domain = "127.0.0.1:" + std::to_string(kServerPort);
    alice_ = entries::AddUser(0, "alice", "pw", "", domain.c_str(), "Alice", 0);
    ASSERT_GT(alice_, 0);
  }
  void TearDown() override {
    peer_.Stop();
    if (initialised_) {
      entries::Shutdown();
    }
    entries::FreeCallbacks(cb_);
    entries::StopDebugLog();
    server_.reset();
  }

  bool PollUntil(const std::function<bool()>& pred, int timeoutMs) {
    return calltest::PollEventsUntil(pred, timeoutMs);
  }
  // The server's request lines holding every one of `parts`.
  int Served(const std::vector<std::string>& parts) {
    int n = 0;
    for (const std::string& line : server_->Requests()) {
      bool all = true;
      for (const std::string& p : parts) {
        all = all && line.find(p) != std::string::npos;
      }
      n += all ? 1 : 0;
    }
    return n;
  }
  bool WaitServed(const std::vector<std::string>& parts, int count, int timeoutMs) {
    return PollUntil([&] { return Served(parts) >= count; }, timeoutMs);
  }
  void RunPeer(const std::string& scenario) {
    ASSERT_TRUE(peer_.Start({"sipp",
                             "127.0.0.1:" + std::to_string(kServerPort),
                             "-sf",
                             std::string(VKX_SIP_SCENARIOS) + "/" + scenario,
                             "-i",
                             "127.0.0.1",
                             "-p",
                             std::to_string(kPeerPort),
                             "-m",
                             "1",
                             "-timeout",
                             "20s",
                             "-timeout_error",
                             "-nostdin",
                             "-trace_msg",
                             "-message_file",
                             dir_ + "/messages.log",
                             "-trace_err",
                             "-error_file",
                             dir_ + "/errors.log"},
                            dir_ + "/sipp.out"));
  }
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
  std::string Logs() {
    std::string out = "logs in " + dir_ + "\n";
    for (const std::string& line : server_->Requests()) {
      out += line + "\n";
    }
    return out + ReadFile(dir_ + "/errors.log");
  }

  std::string dir_;
  std::unique_ptr<KamailioPresence> server_;
  CoreEventCallbacks* cb_ = nullptr;
  bool initialised_ = false;
  ChildProcess peer_;
  int alice_ = -1;
};

TEST_F(PresenceServer, VoicemailSummaryReachesTheMainProgram) {
  ASSERT_EQ(entries::UserSubscribeMwi(alice_, 60), 0);
  ASSERT_TRUE(WaitServed({"REQ SUBSCRIBE alice -> alice", "event=message-summary"}, 1, 10000))
      << Logs();
  PollUntil([] { return false; }, 500); // the server's first NOTIFY (no summary yet)
  RunPeer("mwi_publish.xml");
  ASSERT_EQ(WaitPeer(20000), 0) << Logs();
  ASSERT_TRUE(PollUntil([] { return !Events(5).empty(); }, 10000)) << Logs();
  const Seen e = Events(5).back();
  EXPECT_EQ(e.values, (std::vector<int>{alice_, 1, 2, 8, 0, 2}));
  EXPECT_EQ(e.texts.front(), "*97");
}

// A contact added with the dialog flag only is watched through the "dialog" package: the call
// that the contact's phone publishes at the server (confirmed, then terminated) reaches the
// main program as a peer dialog added and removed.
TEST_F(PresenceServer, ContactsDialogStateThroughTheServer) {
  int bob = -1;
  ASSERT_EQ(entries::AddContactWithFlags(alice_, "bob", &bob, 60, 0, 2), 0);
  ASSERT_TRUE(WaitServed({"REQ SUBSCRIBE alice -> bob", "event=dialog"}, 1, 10000)) << Logs();
  EXPECT_EQ(Served({"REQ SUBSCRIBE alice -> bob", "event=presence"}), 0)
      << "no presence subscription without flag bit 0";
  PollUntil([] { return false; }, 500); // the server's first NOTIFY (no dialog yet)
  RunPeer("dialog_publish.xml");
  ASSERT_EQ(WaitPeer(20000), 0) << Logs();
  ASSERT_TRUE(PollUntil([] { return !Events(45).empty(); }, 10000)) << Logs();
  const std::vector<Seen> added = Events(43);
  ASSERT_EQ(added.size(), 1u) << Logs();
  const int number = added[0].values[1];
  EXPECT_EQ(added[0].values, (std::vector<int>{bob, number, 1}));
  EXPECT_EQ(added[0].texts[0], "call1");
  EXPECT_EQ(Events(45)[0].values, (std::vector<int>{bob, number, 0}));
  // Removing the contact ends the dialog subscription too.
  EXPECT_EQ(entries::RemoveContact(bob), 0);
  // (inside the subscription's dialog: the request URI is the server's contact)
  EXPECT_TRUE(WaitServed({"REQ SUBSCRIBE alice ->", "event=dialog", "expires=0"}, 1, 10000))
      << Logs();
}

TEST_F(PresenceServer, PublicationIsRefreshedByTagModifiedAndRemoved) {
  ASSERT_EQ(entries::SetUserPublishOption(alice_, 0), 0);
  ASSERT_EQ(entries::PublishStatus(alice_, 1, "first", 20), 0);
  ASSERT_TRUE(PollUntil([] { return Events(55).size() == 1; }, 10000)) << Logs();
  EXPECT_EQ(Served({"REQ PUBLISH alice -> alice", "event=presence", "ifmatch=<null>",
                    "ctype=application/pidf+xml"}),
            1)
      << Logs();
  // The stack refreshes the publication before it expires, naming the server's tag, no body.
  ASSERT_TRUE(WaitServed({"REQ PUBLISH alice -> alice", "expires=20", "ctype=<null>"}, 1, 25000))
      << Logs();
  EXPECT_EQ(Served({"REQ PUBLISH", "ifmatch=<null>"}), 1) << "only the first names no tag";
  EXPECT_EQ(Events(55).size(), 1u) << "a refresh is no news";
  EXPECT_TRUE(Events(57).empty()) << Logs();
  // A new note is sent as an update of the same publication.
  ASSERT_EQ(entries::PublishStatus(alice_, 0, "second", 20), 0);
  ASSERT_TRUE(PollUntil([] { return Events(55).size() == 2; }, 10000)) << Logs();
  EXPECT_TRUE(WaitServed({"REQ PUBLISH", "ctype=application/pidf+xml"}, 2, 5000)) << Logs();
  EXPECT_EQ(Served({"REQ PUBLISH", "ifmatch=<null>"}), 1);
  // Removed by expiring it, naming its tag.
  ASSERT_EQ(entries::RemoveUserPresence(alice_), 0);
  ASSERT_TRUE(WaitServed({"REQ PUBLISH", "expires=0"}, 1, 10000)) << Logs();
  EXPECT_EQ(Served({"REQ PUBLISH", "ctype=application/pidf+xml"}), 2) << Logs();
  EXPECT_EQ(Served({"REQ PUBLISH", "expires=0", "ifmatch=<null>"}), 0);
  EXPECT_EQ(entries::RemoveUserPresence(alice_), -2) << "nothing left to remove";
  EXPECT_TRUE(Events(57).empty()) << Logs();
}

TEST_F(PresenceServer, PendingWatcherIsReportedThroughWatcherInformation) {
  // The server names the watched resource without a port, so this account's address of
  // record has none either: the server is reached as its outbound proxy.
  const std::string proxy = "127.0.0.1:" + std::to_string(kServerPort);
  const int erin = entries::AddUser(0, "erin", "pw", proxy.c_str(), "127.0.0.1", "Erin", 0);
  ASSERT_GT(erin, 0);
  // Publishing with the watch option subscribes to the account's watcher information.
  ASSERT_EQ(entries::PublishStatus(erin, 1, "here", 60), 0);
  ASSERT_TRUE(WaitServed({"REQ SUBSCRIBE erin -> erin", "event=presence.winfo"}, 1, 10000))
      << Logs();
  PollUntil([] { return false; }, 500);
  RunPeer("presence_watcher.xml");
  EXPECT_EQ(WaitPeer(20000), 0) << Logs();
  ASSERT_TRUE(PollUntil([] { return !Events(50).empty(); }, 10000)) << Logs();
  const Seen e = Events(50).front();
  EXPECT_EQ(e.values, (std::vector<int>{-1, erin})) << "no subscription of ours to answer";
  EXPECT_EQ(e.texts[0], "bob");
  EXPECT_EQ(e.texts[1], "");
  EXPECT_NE(e.texts[2].find("sip:bob@127.0.0.1"), std::string::npos) << e.texts[2];
  EXPECT_EQ(Events(50).size(), 1u);
}

} // namespace
