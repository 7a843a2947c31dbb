#include "duration_thread.h"

#include <QMetaObject>
#include <pthread.h>

#include <algorithm>
#include <chrono>

namespace vkx::app {

TDurationThread::TDurationThread(QObject* context, std::function<void()> refresh, int intervalMs)
    : state_(std::make_shared<State>()) {
  state_->Refresh = std::move(refresh);
  worker_ = std::thread(&TDurationThread::Execute, state_, context, intervalMs);
}

TDurationThread::~TDurationThread() {
  Terminate();
}

void TDurationThread::Terminate() {
  {
    std::lock_guard<std::mutex> guard(state_->Lock);
    state_->Terminated = true;
  }
  state_->Wake.notify_all();
  if (worker_.joinable()) {
    worker_.join();
  }
}

int TDurationThread::Passes() const {
  std::lock_guard<std::mutex> guard(state_->Lock);
  return state_->Passes;
}

int TDurationThread::Wakes() const {
  std::lock_guard<std::mutex> guard(state_->Lock);
  return state_->Wakes;
}

void TDurationThread::Execute(std::shared_ptr<State> state, QObject* context, int intervalMs) {
  using Clock = std::chrono::steady_clock;
  const auto interval = std::chrono::milliseconds(intervalMs);
  // Beyond the last pass's own time, so that a pass a little slower than the one before still
  // ends before the worker looks; and the most of a slow pass's time that the next wait counts
  // on (a pass that once waited behind a modal dialog does not stretch the next interval).
  constexpr auto kSlack = std::chrono::milliseconds(10);
  constexpr auto kLongestExpectedPass = std::chrono::milliseconds(50);
  // Named for diagnostics (top -H, wake-up counts per thread).
  pthread_setname_np(pthread_self(), "vkx-duration");
  Clock::duration lastPassTime{};
  unsigned long handed = 0;
  std::unique_lock<std::mutex> guard(state->Lock);
  const auto terminated = [&] { return state->Terminated; };
  while (!state->Terminated) {
    const unsigned long pass = ++handed;
    const Clock::time_point posted = Clock::now();
    guard.unlock();
    // The pass runs on the GUI thread while the worker waits below (for it or for the end). A
    // pass still queued when the thread ended finds it terminated and does nothing.
    QMetaObject::invokeMethod(
        context,
        [state, pass] {
          {
            std::lock_guard<std::mutex> check(state->Lock);
            if (state->Terminated) {
              return;
            }
          }
          state->Refresh();
          bool wake = false;
          {
            std::lock_guard<std::mutex> finish(state->Lock);
            state->Done = pass;
            state->FinishedAt = Clock::now();
            ++state->Passes;
            wake = state->AwaitingPass;
          }
          if (wake) {
            state->Wake.notify_all();
          }
        },
        Qt::QueuedConnection);
    guard.lock();
    // One wait for the pass and the interval after it.
    if (state->Wake.wait_until(guard, posted + lastPassTime + interval + kSlack, terminated)) {
      break;
    }
    ++state->Wakes;
    if (state->Done < pass) {
      // The GUI thread is busy (a modal loop, a long core call): the pass ends later.
      state->AwaitingPass = true;
      state->Wake.wait(guard, [&] { return state->Terminated || state->Done >= pass; });
      state->AwaitingPass = false;
      if (state->Terminated) {
        break;
      }
      ++state->Wakes;
    }
    lastPassTime = std::min<Clock::duration>(state->FinishedAt - posted, kLongestExpectedPass);
    const Clock::time_point next = state->FinishedAt + interval;
    if (Clock::now() < next) {
      if (state->Wake.wait_until(guard, next, terminated)) {
        break;
      }
      ++state->Wakes;
    }
  }
}

} // namespace vkx::app
