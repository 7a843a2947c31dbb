// Contacts and instant messages through kamailio (presence server, registrar and message relay)
// inside this process's private network namespace: two of our accounts watch each other's
// presence, a published status reaches the other as a contact status, removing a contact ends
// its subscription with kamailio's final NOTIFY; messages between the two accounts with
// is-composing notices, a message to an unknown user failing with the SIP cause, and messages
// with baresip both ways (UTF-8, Japanese included).
#include "../common/core_polling.h"
#include "baresip_peer.h"
#include "core_entries.h"
#include "core_library.h"
#include "error_registry.h"
#include "kamailio_presence.h"
#include "sip_account_entries.h"
#include "sip_peer_harness.h"
#include "sip_presence_entries.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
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
constexpr int kBaresipPort = 5080;
constexpr int kBaresipCtrlPort = 4480;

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
  return t ? t : "";
}
void OnRegistered(int id, const char*, int, int) {
  Record({1, {id}, {}});
}
void OnContactStatus(int user, int contact, int status, const char* note) {
  Record({52, {user, contact, status}, {Or(note)}});
}
void OnContactTerminated(int user, int contact, int normal, const char*) {
  Record({53, {user, contact, normal}, {}});
}
void OnContactRetrying(int user, int contact) {
  Record({54, {user, contact}, {}});
}
void OnMessageReceived(int user, int contact, const char* a, const char* b, const char* type,
                       int length, const void* body) {
  Record({58,
          {user, contact, length},
          {Or(a), Or(b), Or(type),
           body ? std::string(static_cast<const char*>(body), length) : std::string()}});
}
void OnMessageSent(int user, int contact, int id, int length, const char* text) {
  Record({59, {user, contact, id}, {std::string(text ? text : "", length)}});
}
void OnMessageFailed(int user, int contact, int id, int length, const char* text, int error) {
  Record({60, {user, contact, id, error}, {std::string(text ? text : "", length)}});
}
void OnComposing(int user, int contact, const char* a, const char* b, int state, const char* type,
                 const char*) {
  Record({61, {user, contact, state}, {Or(a), Or(b), Or(type)}});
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

// Text of Japanese and accented letters, and an emoji (UTF-8).
const std::string kJapanese = "\xe3\x81\x93\xe3\x82\x93\xe3\x81\xab\xe3\x81\xa1\xe3\x81\xaf "
                              "\xe4\xb8\x96\xe7\x95\x8c \xc3\xa9t\xc3\xa9 \xf0\x9f\x98\x80";

class ContactsServer : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(InPrivateNetwork());
    {
      std::lock_guard lock(gMutex);
      gSeen.clear();
    }
    dir_ = MakeTempDir();
    server_ = std::make_unique<KamailioPresence>(dir_, kServerPort, true);
    ASSERT_TRUE(server_->Start()) << server_->Log();
    entries::StartDebugLog((dir_ + "/core.log").c_str());
    entries::CreateCallbacks(kCallbackVersion, &cb_);
    const std::pair<int, void*> slots[] = {{1, reinterpret_cast<void*>(&OnRegistered)},
                                           {52, reinterpret_cast<void*>(&OnContactStatus)},
                                           {53, reinterpret_cast<void*>(&OnContactTerminated)},
                                           {54, reinterpret_cast<void*>(&OnContactRetrying)},
                                           {58, reinterpret_cast<void*>(&OnMessageReceived)},
                                           {59, reinterpret_cast<void*>(&OnMessageSent)},
                                           {60, reinterpret_cast<void*>(&OnMessageFailed)},
                                           {61, reinterpret_cast<void*>(&OnComposing)}};
    for (const auto& [slot, fn] : slots) {
      cb_->setSlot(slot, fn);
    }
    ASSERT_EQ(entries::Init(cb_, kCorePort, 0), 0);
    initialised_ = true;
    const std::string domain = "127.0.0.1:" + std::to_string(kServerPort);
    alice_ = entries::AddUser(0, "alice", "pw", "", domain.c_str(), "Alice", 0);
    bob_ = entries::AddUser(0, "bob", "pw", "", domain.c_str(), "Bob", 0);
    ASSERT_GT(alice_, 0);
    ASSERT_GT(bob_, 0);
    ASSERT_EQ(entries::SetUserPublishOption(alice_, 0), 0);
    ASSERT_EQ(entries::SetUserPublishOption(bob_, 0), 0);
    ASSERT_EQ(entries::RegisterUser(alice_), 0);
    ASSERT_EQ(entries::RegisterUser(bob_), 0);
    ASSERT_TRUE(PollUntil([] { return Events(1).size() >= 2; }, 15000)) << Report();
  }
  void TearDown() override {
    peer_.reset();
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
  std::string Report() { return server_->Log() + "\ncore log: " + dir_ + "/core.log"; }
  // The contact statuses reported for (user, contact) so far.
  std::vector<Seen> StatusOf(int user, int contact) {
    std::vector<Seen> out;
    for (const Seen& s : Events(52)) {
      if (s.values[0] == user && s.values[1] == contact) {
        out.push_back(s);
      }
    }
    return out;
  }
  bool SawStatus(int user, int contact, int status, const std::string& note) {
    for (const Seen& s : StatusOf(user, contact)) {
      if (s.values[2] == status && s.texts[0] == note) {
        return true;
      }
    }
    return false;
  }
  int CountLocal(const std::string& part) {
    int n = 0;
    for (const std::string& line : server_->LocalRequests()) {
      n += line.find(part) != std::string::npos ? 1 : 0;
    }
    return n;
  }

  std::string dir_;
  std::unique_ptr<KamailioPresence> server_;
  std::unique_ptr<BaresipPeer> peer_;
  CoreEventCallbacks* cb_ = nullptr;
  bool initialised_ = false;
  int alice_ = -1;
  int bob_ = -1;
};

// Alice and Bob watch each other; each one's published status reaches the other. Removing
// Alice's contact ends her subscription: kamailio sends its final NOTIFY, the contact goes
// without a terminated event, and Bob's contact of Alice goes on.
TEST_F(ContactsServer, AccountsWatchEachOther) {
  int bobAtAlice = -1;
  int aliceAtBob = -1;
  ASSERT_EQ(entries::AddContact(alice_, "bob", &bobAtAlice, 60), 0);
  ASSERT_EQ(entries::AddContact(bob_, "alice", &aliceAtBob, 60), 0);
  EXPECT_NE(bobAtAlice, aliceAtBob);
  ASSERT_EQ(entries::PublishStatus(bob_, 1, "in a meeting & <busy>", 60), 0);
  ASSERT_TRUE(
      PollUntil([&] { return SawStatus(alice_, bobAtAlice, 1, "in a meeting & <busy>"); }, 15000))
      << Report();
  ASSERT_EQ(entries::PublishStatus(alice_, 1, kJapanese.c_str(), 60), 0);
  ASSERT_TRUE(PollUntil([&] { return SawStatus(bob_, aliceAtBob, 1, kJapanese); }, 15000))
      << Report();
  ASSERT_EQ(entries::PublishStatus(bob_, 0, "away", 60), 0);
  ASSERT_TRUE(PollUntil([&] { return SawStatus(alice_, bobAtAlice, 0, "away"); }, 15000))
      << Report();

  const int finalBefore = CountLocal("state=terminated");
  ASSERT_EQ(entries::RemoveContact(bobAtAlice), 0);
  ASSERT_TRUE(PollUntil([&] { return CountLocal("state=terminated") > finalBefore; }, 15000))
      << Report();
  ASSERT_TRUE(PollUntil([&] { return entries::RefreshContact(bobAtAlice) == -2; }, 15000))
      << Report();
  EXPECT_TRUE(Events(53).empty());
  // Bob's watch of Alice is untouched.
  EXPECT_EQ(entries::RefreshContact(aliceAtBob), 0);
  ASSERT_EQ(entries::PublishStatus(alice_, 0, "gone", 60), 0);
  EXPECT_TRUE(PollUntil([&] { return SawStatus(bob_, aliceAtBob, 0, "gone"); }, 15000)) << Report();
}

// Messages between two accounts through the relay: the text arrives whole and matched to the
// receiver's contact, the sender learns of its delivery by message id; an is-composing notice
// goes before it, a repeated state is refused, and the message itself ends the composing
// state at the receiver. A message to a user kamailio does not know fails with the cause of
// its 404.
TEST_F(ContactsServer, MessagesBetweenAccounts) {
  int bobAtAlice = -1;
  int aliceAtBob = -1;
  int nobody = -1;
  ASSERT_EQ(entries::AddContactWithFlags(alice_, "bob", &bobAtAlice, 0, 0, 0), 0);
  ASSERT_EQ(entries::AddContactWithFlags(bob_, "alice", &aliceAtBob, 0, 0, 0), 0);
  ASSERT_EQ(entries::AddContactWithFlags(alice_, "nobody", &nobody, 0, 0, 0), 0);

  ASSERT_EQ(entries::SetMessageComposingState(bobAtAlice, 1), 0);
  EXPECT_EQ(entries::SetMessageComposingState(bobAtAlice, 1), -2);
  ASSERT_TRUE(PollUntil([] { return !Events(61).empty(); }, 15000)) << Report();
  EXPECT_EQ(Events(61)[0].values, (std::vector<int>{bob_, aliceAtBob, 1}));
  EXPECT_EQ(Events(61)[0].texts[0], "alice");

  int messageId = -1;
  ASSERT_EQ(entries::SendMessage(bobAtAlice, kJapanese.data(), static_cast<int>(kJapanese.size()),
                                 &messageId),
            0);
  ASSERT_TRUE(PollUntil([] { return !Events(58).empty() && !Events(59).empty(); }, 15000))
      << Report();
  const Seen received = Events(58)[0];
  EXPECT_EQ(received.values,
            (std::vector<int>{bob_, aliceAtBob, static_cast<int>(kJapanese.size())}));
  EXPECT_EQ(received.texts[0], "alice");
  EXPECT_EQ(received.texts[2], "text/plain");
  EXPECT_TRUE(received.texts[3] == kJapanese);
  const Seen sent = Events(59)[0];
  EXPECT_EQ(sent.values, (std::vector<int>{alice_, bobAtAlice, messageId}));
  EXPECT_TRUE(sent.texts[0] == kJapanese);
  // The message ended Bob's view of Alice composing, before it was reported.
  ASSERT_GE(Events(61).size(), 2u);
  EXPECT_EQ(Events(61)[1].values, (std::vector<int>{bob_, aliceAtBob, 0}));

  int failedId = -1;
  ASSERT_EQ(entries::SendMessage(nobody, "hello?", 6, &failedId), 0);
  ASSERT_TRUE(PollUntil([] { return !Events(60).empty(); }, 15000)) << Report();
  const Seen failed = Events(60)[0];
  EXPECT_EQ(failed.values,
            (std::vector<int>{alice_, nobody, failedId, vkx::SipStatusToCause(404)}));
  EXPECT_EQ(failed.texts[0], "hello?");
}

// baresip as carol, registered at the relay: her message to Alice arrives intact and matched
// to Alice's contact of her; Alice's message to her is delivered (200) and reaches baresip
// whole (its SIP trace shows the body).
TEST_F(ContactsServer, MessagesWithBaresip) {
  BaresipPeer::Options options;
  options.user = "carol";
  options.registrar = "127.0.0.1:" + std::to_string(kServerPort);
  options.password = "pw";
  options.sipPort = kBaresipPort;
  options.ctrlPort = kBaresipCtrlPort;
  options.record = false;
  options.sipTrace = true;
  options.contacts = {"\"Alice\" <sip:alice@127.0.0.1:" + std::to_string(kServerPort) + ">"};
  std::filesystem::create_directories(dir_ + "/baresip");
  peer_ = std::make_unique<BaresipPeer>(dir_ + "/baresip", options);
  ASSERT_TRUE(peer_->Start()) << peer_->Log();
  // Its registration may be over before the control connection is up: its log tells.
  ASSERT_TRUE(PollUntil([&] { return peer_->Log().find("200 OK") != std::string::npos; }, 15000))
      << peer_->Log();
  int carol = -1;
  ASSERT_EQ(entries::AddContactWithFlags(alice_, "carol", &carol, 0, 0, 0), 0);

  ASSERT_TRUE(peer_->Command("message", kJapanese)) << peer_->Log();
  ASSERT_TRUE(PollUntil([] { return !Events(58).empty(); }, 15000)) << Report() << peer_->Log();
  const Seen received = Events(58)[0];
  EXPECT_EQ(received.values[0], alice_);
  EXPECT_EQ(received.values[1], carol);
  EXPECT_EQ(received.texts[0], "carol");
  EXPECT_TRUE(received.texts[3] == kJapanese) << received.texts[3];

  const std::string text =
      "Gr\xc3\xbc\xc3\x9f\x65 \xe3\x81\x82\xe3\x82\x8a\xe3\x81\x8c\xe3\x81\xa8\xe3\x81\x86";
  int messageId = -1;
  ASSERT_EQ(entries::SendMessage(carol, text.data(), static_cast<int>(text.size()), &messageId), 0);
  ASSERT_TRUE(PollUntil([] { return !Events(59).empty() || !Events(60).empty(); }, 15000))
      << Report() << peer_->Log();
  ASSERT_EQ(Events(59).size(), 1u) << Report();
  EXPECT_EQ(Events(59)[0].values, (std::vector<int>{alice_, carol, messageId}));
  ASSERT_TRUE(PollUntil([&] { return peer_->Log().find(text) != std::string::npos; }, 5000))
      << peer_->Log();
}

} // namespace
