// The event record, the message dispatcher and the application event queues.
#include "appl_event_queue.h"
#include "core_events.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

// Handlers are plain C-style functions: they record into this log.
std::vector<std::string> g_calls;

void Record(const std::string& line) {
  g_calls.push_back(line);
}
std::string Text(const char* t) {
  return t ? std::string("'") + t + "'" : std::string("null");
}

void OnAudioLevels(int id, double a, double b) {
  Record("levels " + std::to_string(id) + " " + std::to_string(a) + " " + std::to_string(b));
}
void OnCallAccept(int id, int a, int b) {
  Record("accept " + std::to_string(id) + " " + std::to_string(a) + " " + std::to_string(b));
}
void OnTransfer(int id, const char* a, const char* b, const char* c) {
  Record("transfer " + std::to_string(id) + " " + Text(a) + " " + Text(b) + " " + Text(c));
}
void OnRinging(int id) {
  Record("ringing " + std::to_string(id));
}
void OnDtmf(int id, int key) {
  Record("dtmf " + std::to_string(id) + " " + std::to_string(key));
}
void OnHangup(int id, int cause) {
  Record("hangup " + std::to_string(id) + " " + std::to_string(cause));
}
void OnIncomingUser(int user, int call, const char* a, const char* b, const char* c, const char* d,
                    int value) {
  Record("incoming-user " + std::to_string(user) + " " + std::to_string(call) + " " + Text(a) +
         " " + Text(b) + " " + Text(c) + " " + Text(d) + " " + std::to_string(value));
}
void OnReplace(int a, int b, int call, const char* x, const char* y, const char* z) {
  Record("replace " + std::to_string(a) + " " + std::to_string(b) + " " + std::to_string(call) +
         " " + Text(x) + " " + Text(y) + " " + Text(z));
}
void OnAnything() {
  Record("unexpected");
}

class EventQueueTest : public ::testing::Test {
protected:
  void SetUp() override {
    g_calls.clear();
    ASSERT_EQ(CreateCoreEventCallbacks(10, &callbacks_), 0);
  }
  void TearDown() override { FreeCoreEventCallbacks(callbacks_); }

  void Set(int slot, auto fn) { callbacks_->setSlot(slot, reinterpret_cast<void*>(fn)); }

  CoreEventCallbacks* callbacks_ = nullptr;
};

TEST_F(EventQueueTest, CreateCallbacksFillsEverySlotWhateverTheVersion) {
  CoreEventCallbacks* record = nullptr;
  ASSERT_EQ(CreateCoreEventCallbacks(3, &record), 0);
  EXPECT_EQ(record->Version, 3);
  for (int slot = 1; slot <= kCallbackSlotCount; ++slot) {
    EXPECT_EQ(record->slot(slot), reinterpret_cast<void*>(&VkxNoOpHandler)) << slot;
  }
  EXPECT_EQ(FreeCoreEventCallbacks(record), 0);
  EXPECT_EQ(CreateCoreEventCallbacks(3, nullptr), -1);
  EXPECT_EQ(FreeCoreEventCallbacks(nullptr), -1);
}

TEST_F(EventQueueTest, TypedMessagesReachTheirSlotsWithTheirWords) {
  Set(63, &OnAudioLevels);
  Set(8, &OnCallAccept);
  Set(16, &OnTransfer);
  Set(19, &OnDtmf);
  Set(7, &OnIncomingUser);
  Set(27, &OnReplace);
  ApplEventQueue queue(callbacks_);

  auto* levels = NewMessage(ApplMessageType::MsgAudioLevels);
  levels->w[2] = 4;
  levels->setDouble(4, -2000.0);
  levels->setDouble(6, -5.5);
  queue.PostMessage(levels);

  auto* accept = NewMessage(ApplMessageType::MsgCallAccept);
  accept->w[2] = 11;
  accept->w[4] = 7;
  queue.PostMessage(accept);

  auto* transfer = NewMessage(ApplMessageType::MsgCallTransfer);
  transfer->w[2] = 12;
  transfer->setText(5, "sip:x@y");
  queue.PostMessage(transfer);

  auto* dtmf = NewMessage(ApplMessageType::MsgDtmfReceived);
  dtmf->w[2] = 13;
  dtmf->w[4] = 0x1234; // only the low byte is the key
  queue.PostMessage(dtmf);

  auto* incoming = NewMessage(ApplMessageType::MsgIncomingUserCall);
  incoming->w[2] = 21; // call id
  incoming->w[4] = 20; // user id
  incoming->setText(5, "Alice");
  incoming->setText(6, "alice");
  incoming->setText(7, "sip:alice@h");
  incoming->setText(8, "bob");
  incoming->w[12] = 3;
  queue.PostMessage(incoming);

  auto* replace = NewMessage(ApplMessageType::MsgCallReplace);
  replace->w[2] = 30;
  replace->w[9] = 9;
  replace->w[10] = 10;
  replace->setText(6, "mid");
  queue.PostMessage(replace);

  queue.Dispatch();
  const std::vector<std::string> expected = {
      "levels 4 -1000.000000 -5.500000",
      "accept 11 7 7",
      "transfer 12 'sip:x@y' null null",
      "dtmf 13 52",
      "incoming-user 20 21 'Alice' 'alice' 'sip:alice@h' 'bob' 3",
      "replace 10 9 30 null 'mid' null",
  };
  EXPECT_EQ(g_calls, expected);
  EXPECT_EQ(queue.size(), 0u);
}

TEST_F(EventQueueTest, UnknownTypesAreDroppedWithoutAnyHandler) {
  for (int slot = 1; slot <= kCallbackSlotCount; ++slot) {
    Set(slot, &OnAnything);
  }
  ApplEventQueue queue(callbacks_);
  for (std::intptr_t type : {2, 16, 52, 99}) {
    auto* m = NewMessage(ApplMessageType::MsgCallRinging);
    m->w[0] = type;
    queue.PostMessage(m);
  }
  queue.Dispatch();
  EXPECT_TRUE(g_calls.empty());
  EXPECT_EQ(queue.PostMessage(nullptr), -1);
}

ApplEventQueue* g_queue = nullptr;
void OnRingingRepost(int id) {
  Record("ringing " + std::to_string(id));
  if (id < 3) {
    auto* m = NewMessage(ApplMessageType::MsgCallRinging);
    m->w[2] = id + 1;
    g_queue->PostMessage(m);
  }
}

TEST_F(EventQueueTest, MessagePostedByAHandlerIsDeliveredInTheSameDrain) {
  Set(11, &OnRingingRepost);
  ApplEventQueue queue(callbacks_);
  g_queue = &queue;
  auto* m = NewMessage(ApplMessageType::MsgCallRinging);
  m->w[2] = 1;
  queue.PostMessage(m);
  queue.Dispatch();
  EXPECT_EQ(g_calls, (std::vector<std::string>{"ringing 1", "ringing 2", "ringing 3"}));
}

std::vector<std::pair<int, int>> g_hangups;
void OnHangupPair(int id, int cause) {
  g_hangups.emplace_back(id, cause);
}

TEST_F(EventQueueTest, ManyThreadsPostAndOrderIsKeptPerPoster) {
  Set(15, &OnHangupPair);
  g_hangups.clear();
  ApplEventQueue queue(callbacks_);
  constexpr int kThreads = 8;
  constexpr int kPerThread = 2000;
  std::atomic<bool> done{false};
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&queue, t] {
      for (int i = 0; i < kPerThread; ++i) {
        auto* m = NewMessage(ApplMessageType::MsgCallHangup);
        m->w[2] = t;
        m->w[4] = i;
        queue.PostMessage(m);
      }
    });
  }
  // Drain while the posters run, as the poll timer does.
  std::thread joiner([&] {
    for (auto& p : posters) {
      p.join();
    }
    done = true;
  });
  while (!done) {
    queue.Dispatch();
  }
  joiner.join();
  queue.Dispatch();
  ASSERT_EQ(g_hangups.size(), static_cast<std::size_t>(kThreads * kPerThread));
  std::vector<int> next(kThreads, 0);
  for (auto [thread, seq] : g_hangups) {
    ASSERT_EQ(seq, next[thread]) << "thread " << thread;
    ++next[thread];
  }
}

// A poller that reads the bell and then drains finds at least as many messages as it heard
// rings, however the posts of many threads fall; a post made before the queue rang is not rung.
TEST_F(EventQueueTest, APostRingsTheBellOnceItsMessageIsIn) {
  Set(15, &OnHangupPair);
  g_hangups.clear();
  ApplEventQueue queue(callbacks_);
  queue.PostMessage(NewMessage(ApplMessageType::MsgCallHangup));
  PostBell bell{0};
  queue.RingOnPost(&bell);
  EXPECT_EQ(bell.load(), 0u);
  queue.Dispatch();
  g_hangups.clear();
  constexpr int kThreads = 4;
  constexpr int kPerThread = 3000;
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&queue] {
      for (int i = 0; i < kPerThread; ++i) {
        queue.PostMessage(NewMessage(ApplMessageType::MsgCallHangup));
      }
    });
  }
  const std::uint64_t all = kThreads * kPerThread;
  for (int turn = 0; turn < 1000000 && g_hangups.size() < all; ++turn) {
    const std::uint64_t rung = bell.load(std::memory_order_acquire);
    queue.Dispatch();
    ASSERT_GE(g_hangups.size(), rung) << "a ring came before its message";
  }
  for (auto& p : posters) {
    p.join();
  }
  queue.Dispatch();
  EXPECT_EQ(g_hangups.size(), all);
  EXPECT_EQ(bell.load(), all);
}

TEST_F(EventQueueTest, EventObjectsAreDispatchedOnceAndPendingOnesDiscarded) {
  Set(11, &OnRinging);
  Set(15, &OnHangup);
  {
    ApplEventQueue queue(callbacks_);
    queue.PostEvent(new vkx::CCallRinging(5));
    queue.PostEvent(new vkx::CCallHangup(5, 16));
    queue.Dispatch();
    queue.Dispatch();
    // Left pending: destroyed with the queue, without a handler call.
    queue.PostEvent(new vkx::CCallRinging(6));
    auto* t = NewMessage(ApplMessageType::MsgCallTransfer);
    t->setText(5, "pending");
    queue.PostMessage(t);
  }
  EXPECT_EQ(g_calls, (std::vector<std::string>{"ringing 5", "hangup 5 16"}));
}

} // namespace
