// The IAX2 dispatcher: batches per queue in order, queues without a handler, timers, the
// poll interval that follows the calls, and a thread that sleeps while nothing is posted or due.
#include "../common/thread_wakeups.h"
#include "iax2_dispatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace {

class Collect final : public vkx::Iax2QueueHandler {
public:
  void HandleIax2Event(Iax2Datum& d) override {
    std::lock_guard lock(mutex);
    events.push_back(d.event);
  }
  std::vector<int> Events() {
    std::lock_guard lock(mutex);
    return events;
  }
  std::mutex mutex;
  std::vector<int> events;
};

class Flag final : public vkx::TimerHandler {
public:
  void OnTimer(vkx::Timer*, double) override { ++fired; }
  std::atomic<int> fired{0};
};

bool WaitFor(const std::function<bool()>& condition) {
  for (int i = 0; i < 200; ++i) {
    if (condition()) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

void Post(vkx::Iax2Queue& queue, int event) {
  Iax2Datum* d = iax2_datum_ctrl(event, nullptr, 0, false);
  ASSERT_EQ(iax2_queue_append(queue.fifo(), d), 1);
}

TEST(Iax2Dispatcher, EventsReachTheHandlerInOrderAndDetachedQueuesLoseThem) {
  vkx::Iax2Dispatcher dispatcher;
  Collect collect;
  auto queue = dispatcher.CreateQueue(&collect, nullptr);
  ASSERT_NE(queue, nullptr);
  for (int e : {1, 2, 3}) {
    Post(*queue, e);
  }
  ASSERT_TRUE(WaitFor([&] { return collect.Events().size() == 3; }));
  EXPECT_EQ(collect.Events(), (std::vector<int>{1, 2, 3}));
  queue->SetHandler(nullptr, nullptr);
  Post(*queue, 4);
  ASSERT_TRUE(WaitFor([&] { return iax2_queue_count(queue->fifo()) == 0; }));
  queue->SetHandler(&collect, nullptr);
  Post(*queue, 5);
  ASSERT_TRUE(WaitFor([&] { return collect.Events().size() == 4; }));
  EXPECT_EQ(collect.Events().back(), 5);
  // Removed from the dispatcher: what comes later stays in the queue.
  dispatcher.RemoveQueue(queue);
  Post(*queue, 6);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(iax2_queue_count(queue->fifo()), 1u);
}

TEST(Iax2Dispatcher, DueTimersFireOnceAndThePollFollowsTheCalls) {
  vkx::Iax2Dispatcher dispatcher;
  Flag flag;
  dispatcher.AddTimer(new vkx::Timer(&flag, vkx::Iax2Dispatcher::NowMs() - 1000));
  ASSERT_TRUE(WaitFor([&] { return flag.fired == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  EXPECT_EQ(flag.fired, 1);
  EXPECT_EQ(dispatcher.PollIntervalMs(), 200);
  dispatcher.ChangeFastCount(1);
  dispatcher.ChangeFastCount(1);
  EXPECT_EQ(dispatcher.PollIntervalMs(), 1);
  dispatcher.ChangeFastCount(-1);
  EXPECT_EQ(dispatcher.PollIntervalMs(), 1);
  dispatcher.ChangeFastCount(-1);
  EXPECT_EQ(dispatcher.PollIntervalMs(), 200);
}

// The dispatcher's thread sleeps until a datum is posted or a timer is due, with or without
// calls: polling every 200 ms idle (10 in 2 s) or every millisecond in a call (about 2000) would
// fail the bound. A posted datum and a timer added during the sleep are still handled.
struct SleepCase {
  const char* name;
  int fastCount;
};

class Iax2DispatcherSleep : public ::testing::TestWithParam<SleepCase> {};

TEST_P(Iax2DispatcherSleep, WakesOnlyForPostedDatumsAndDueTimers) {
  vkx::Iax2Dispatcher dispatcher;
  dispatcher.ChangeFastCount(GetParam().fastCount);
  Collect collect;
  auto queue = dispatcher.CreateQueue(&collect, nullptr);
  ASSERT_NE(queue, nullptr);
  Post(*queue, 7);
  ASSERT_TRUE(WaitFor([&] { return collect.Events().size() == 1; }));
  ASSERT_TRUE(WaitFor([] { return ThreadWakeups("vkx-iax2-disp") > 0; }));
  Flag far;
  dispatcher.AddTimer(new vkx::Timer(&far, vkx::Iax2Dispatcher::NowMs() + 60000));
  ASSERT_NO_FATAL_FAILURE(ExpectThreadsHardlyWake({{"vkx-iax2-disp", "dispatcher_wakeups", 3}}, 2));

  Post(*queue, 8);
  ASSERT_TRUE(WaitFor([&] { return collect.Events().size() == 2; }));
  Flag soon;
  dispatcher.AddTimer(new vkx::Timer(&soon, vkx::Iax2Dispatcher::NowMs() + 50));
  ASSERT_TRUE(WaitFor([&] { return soon.fired == 1; }));
  EXPECT_EQ(far.fired, 0);
}

INSTANTIATE_TEST_SUITE_P(Calls, Iax2DispatcherSleep,
                         ::testing::Values(SleepCase{"Idle", 0}, SleepCase{"InACall", 1}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
