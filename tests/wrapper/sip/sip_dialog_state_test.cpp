// How the dialog-state and watcher-information handlers turn successive NOTIFY documents into
// the main program's events (peer dialog added, changed, removed; subscription requests), fed
// the documents as received bodies and delivered through the event queue to the callback slots.
#include "appl_event_queue.h"
#include "body_registry.h"
#include "core_entries.h"
#include "core_library.h"
#include "dialog_contents.h"
#include "profile.h"
#include "sip_dialog_handler.h"
#include "sip_presence_watcher.h"
#include "watcherinfo_contents.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

std::vector<std::vector<int>> gSeen;
std::vector<std::string> gTexts;

void OnAdded(int reported, int number, const char* id, int count) {
  gSeen.push_back({43, reported, number, count});
  gTexts.push_back(id ? id : "");
}
void OnChanged(int number, int state) {
  gSeen.push_back({44, number, state});
}
void OnRemoved(int reported, int number, int count) {
  gSeen.push_back({45, reported, number, count});
}
void OnRequest(int subscriber, int user, const char* a, const char* b, const char* c) {
  gSeen.push_back({50, subscriber, user});
  gTexts.push_back(std::string(a) + "|" + b + "|" + c);
}

class Events : public ::testing::Test {
protected:
  void SetUp() override {
    gSeen.clear();
    gTexts.clear();
    entries::CreateCallbacks(kCallbackVersion, &cb_);
    cb_->setSlot(43, reinterpret_cast<void*>(&OnAdded));
    cb_->setSlot(44, reinterpret_cast<void*>(&OnChanged));
    cb_->setSlot(45, reinterpret_cast<void*>(&OnRemoved));
    cb_->setSlot(50, reinterpret_cast<void*>(&OnRequest));
    queue_ = std::make_unique<ApplEventQueue>(cb_);
    resip::RegisterBodyTypes();
  }
  void TearDown() override {
    queue_.reset();
    entries::FreeCallbacks(cb_);
  }
  std::vector<std::vector<int>> Deliver() {
    gSeen.clear();
    queue_->Dispatch();
    return gSeen;
  }

  CoreEventCallbacks* cb_ = nullptr;
  std::unique_ptr<ApplEventQueue> queue_;
};

std::string DialogDoc(const std::string& state, const std::string& entity,
                      const std::string& dialogs) {
  return R"(<dialog-info xmlns="urn:ietf:params:xml:ns:dialog-info" version="1" state=")" + state +
         R"(" entity=")" + entity + R"(">)" + dialogs + "</dialog-info>";
}
std::string Dialog(const std::string& id, const std::string& state) {
  return R"(<dialog id=")" + id + R"(" direction="initiator"><state>)" + state +
         "</state></dialog>";
}

void Apply(SipDialogHandler::Peer& peer, const std::string& text, ApplEventQueue& queue) {
  resip::DialogContents body(text);
  SipDialogHandler::ProcessUpdate(peer, body, queue);
}

TEST_F(Events, PeerDialogsAreAddedChangedAndRemoved) {
  SipDialogHandler::Peer peer(1, nullptr, resip::NameAddr(resip::Uri("sip:bob@h")), 60, 7, 99);
  const std::string bob = "sip:bob@h";
  Apply(peer, DialogDoc("full", bob, Dialog("d1", "confirmed")), *queue_);
  auto seen = Deliver();
  ASSERT_EQ(seen.size(), 1u);
  const int n = seen[0][2];
  EXPECT_EQ(seen[0], (std::vector<int>{43, 7, n, 1}));
  EXPECT_EQ(gTexts.back(), "d1");
  Apply(peer, DialogDoc("full", bob, Dialog("d1", "confirmed")), *queue_);
  EXPECT_EQ(Deliver(), (std::vector<std::vector<int>>{{44, n, 3}})) << "sent for every listing";
  // A second dialog; a partial document touches only what it lists.
  Apply(peer, DialogDoc("partial", bob, Dialog("d2", "early")), *queue_);
  seen = Deliver();
  ASSERT_EQ(seen.size(), 1u);
  const int m = seen[0][2];
  EXPECT_EQ(seen[0], (std::vector<int>{43, 7, m, 2}));
  Apply(peer, DialogDoc("partial", bob, Dialog("d2", "ringing-ish")), *queue_);
  EXPECT_EQ(Deliver(), (std::vector<std::vector<int>>{{44, m, 255}}));
  // A full document without d1 removes it; d2 terminated is removed too.
  Apply(peer, DialogDoc("full", bob, Dialog("d2", "terminated")), *queue_);
  EXPECT_EQ(Deliver(), (std::vector<std::vector<int>>{{45, 7, n, 1}, {45, 7, m, 0}}));
  // New and already terminated: nothing; another entity keeps its own count.
  Apply(peer, DialogDoc("full", bob, Dialog("d3", "terminated")), *queue_);
  Apply(peer, DialogDoc("full", "sip:carol@h", Dialog("c1", "trying")), *queue_);
  seen = Deliver();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0][0], 43);
  EXPECT_EQ(seen[0][3], 1);
  // Unreadable documents change nothing.
  EXPECT_THROW(Apply(peer, "<dialog-info/>", *queue_), resip::BaseException);
  EXPECT_TRUE(Deliver().empty());
}

TEST_F(Events, PeerWithoutContactReportsItsOwnId) {
  SipDialogHandler::Peer peer(1, nullptr, resip::NameAddr(resip::Uri("sip:bob@h")), 60, -1, 42);
  Apply(peer, DialogDoc("full", "sip:bob@h", Dialog("x", "early")), *queue_);
  const auto seen = Deliver();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0][1], 42);
}

std::string Winfo(int version, const std::string& state, const std::string& resource,
                  const std::string& watchers) {
  return R"(<watcherinfo xmlns="urn:ietf:params:xml:ns:watcherinfo" version=")" +
         std::to_string(version) + R"(" state=")" + state + R"("><watcher-list resource=")" +
         resource + R"(" package="presence">)" + watchers + "</watcher-list></watcherinfo>";
}
std::string Watcher(const std::string& id, const std::string& status, const std::string& uri) {
  return R"(<watcher id=")" + id + R"(" status=")" + status + R"(" event="subscribe">)" + uri +
         "</watcher>";
}

TEST_F(Events, WatchersWaitingForAuthorisationAreRequests) {
  auto profile = std::make_shared<resip::UserProfile>();
  profile->setDefaultFrom(resip::NameAddr(resip::Uri("sip:alice@h;transport=udp")));
  SipPresenceWatcher watcher(*queue_);
  SipPresenceWatcher::Presence presence(5, profile);
  auto apply = [&](const std::string& text) {
    watcher.ApplyDocument(presence, resip::WatcherinfoContents(text));
    return Deliver();
  };
  const std::string bob = Watcher("w1", "pending", "sip:bob@h");
  EXPECT_EQ(apply(Winfo(1, "full", "sip:alice@h", bob)),
            (std::vector<std::vector<int>>{{50, -1, 5}}));
  EXPECT_EQ(gTexts.back(), "bob||sip:bob@h");
  EXPECT_TRUE(apply(Winfo(1, "full", "sip:alice@h", bob)).empty()) << "same version again";
  EXPECT_TRUE(apply(Winfo(2, "full", "sip:alice@h", Watcher("w1", "active", "sip:bob@h"))).empty());
  EXPECT_EQ(apply(Winfo(3, "full", "sip:alice@h", bob)).size(), 1u) << "pending again";
  EXPECT_TRUE(
      apply(Winfo(4, "full", "sip:alice@h", Watcher("w1", "waiting", "sip:bob@h"))).empty());
  EXPECT_EQ(apply(Winfo(5, "partial", "sip:alice@h", Watcher("w2", "waiting", "sip:c@h"))).size(),
            1u)
      << "a new watcher already waiting";
  EXPECT_TRUE(apply(Winfo(6, "full", "sip:other@h", Watcher("w3", "pending", "sip:d@h"))).empty())
      << "another user's list";
  EXPECT_EQ(presence.watchers.size(), 2u);
  EXPECT_TRUE(apply(Winfo(7, "full", "sip:alice@h;x=y", "")).empty());
  EXPECT_TRUE(presence.watchers.empty()) << "a full document without them removes them";
  EXPECT_EQ(apply(Winfo(0, "full", "sip:alice@h", bob)).size(), 1u) << "version 0 always applies";
}

} // namespace
