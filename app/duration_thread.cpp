#include "duration_thread.h"

#include <QMetaObject>
#include <pthread.h>

#include <algorithm>
#include <chrono>

namespace vkx::app {

TDurationThread::TDurationThread(QObject* context, std::function<void()> refresh, int intervalMs,
                                 std::function<bool()> needsWorker)
    : state_(std::make_shared<State>()) {
  state_->Refresh = std::move(refresh);
  state_->NeedsWorker = std::move(needsWorker);
  state_->IntervalMs = intervalMs;
  timer_.setSingleShot(true);
  // Never early: the interval counts from the end of one pass to the start of the next.
  timer_.setTimerType(Qt::PreciseTimer);
  timer_.setInterval(intervalMs);
  QObject::connect(&timer_, &QTimer::timeout, context, [this] {
    state_->TickPeriodMs = 0; // the ticks stopped: the timer runs the passes again
    TimerPass();
  });
  worker_ = std::thread(&TDurationThread::Execute, state_, context, &timer_, intervalMs);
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
  timer_.stop();
}

int TDurationThread::Passes() const {
  std::lock_guard<std::mutex> guard(state_->Lock);
  return state_->Passes;
}

int TDurationThread::Wakes() const {
  std::lock_guard<std::mutex> guard(state_->Lock);
  return state_->Wakes;
}

bool TDurationThread::Parked() const {
  std::lock_guard<std::mutex> guard(state_->Lock);
  return state_->Parked;
}

void TDurationThread::AfterPass(const std::shared_ptr<State>& state, QTimer* timer) {
  const bool needs = !state->NeedsWorker || state->NeedsWorker();
  bool wake = false;
  {
    std::lock_guard<std::mutex> guard(state->Lock);
    wake = needs && state->Parked;
    // A worker in its wait sees this when the wait ends and then sleeps without a time-out.
    state->Parked = !needs;
  }
  if (needs) {
    timer->stop();
  } else {
    // The next pass, one interval from the end of this one; while ticks run it, the timer
    // stands by two ticks later.
    timer->start(state->IntervalMs + 2 * state->TickPeriodMs);
  }
  if (wake) {
    state->Wake.notify_all();
  }
}

void TDurationThread::Tick(int periodMs) {
  using Clock = std::chrono::steady_clock;
  std::chrono::milliseconds standBy{};
  // Read without the lock: only the GUI thread, which runs this, writes these (Terminate, the
  // passes and AfterPass), and the worker only reads them.
  if (state_->Terminated || !state_->Parked || periodMs <= 0) {
    return;
  }
  const auto due = state_->FinishedAt + std::chrono::milliseconds(state_->IntervalMs);
  const auto now = Clock::now();
  if (now + std::chrono::milliseconds(periodMs) / 2 < due) {
    if (state_->TickPeriodMs == periodMs) {
      return;
    }
    // The first tick: from now on the timer only stands by.
    standBy = std::chrono::ceil<std::chrono::milliseconds>(due - now) +
              std::chrono::milliseconds(2 * periodMs);
  }
  state_->TickPeriodMs = periodMs;
  if (standBy.count() > 0) {
    timer_.start(int(standBy.count()));
    return;
  }
  timer_.stop();
  TimerPass();
}

void TDurationThread::TimerPass() {
  {
    std::lock_guard<std::mutex> check(state_->Lock);
    if (state_->Terminated) {
      return;
    }
  }
  state_->Refresh();
  {
    std::lock_guard<std::mutex> finish(state_->Lock);
    state_->FinishedAt = std::chrono::steady_clock::now();
    ++state_->Passes;
  }
  AfterPass(state_, &timer_);
}

void TDurationThread::Execute(std::shared_ptr<State> state, QObject* context, QTimer* timer,
                              int intervalMs) {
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
  const auto stopped = [&] { return state->Terminated || state->Parked; };
  while (!state->Terminated) {
    if (state->Parked) {
      // The GUI thread's timer runs the passes until one finds the worker needed; the worker
      // goes on one interval after the end of that pass.
      state->Wake.wait(guard, [&] { return state->Terminated || !state->Parked; });
      if (state->Terminated) {
        break;
      }
      ++state->Wakes;
      const Clock::time_point next = state->FinishedAt + interval;
      if (Clock::now() < next) {
        if (state->Wake.wait_until(guard, next, stopped)) {
          continue;
        }
        ++state->Wakes;
      }
    }
    const unsigned long pass = ++handed;
    const Clock::time_point posted = Clock::now();
    guard.unlock();
    // The pass runs on the GUI thread while the worker waits below (for it or for the end). A
    // pass still queued when the thread ended finds it terminated and does nothing.
    QMetaObject::invokeMethod(
        context,
        [state, pass, timer] {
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
          AfterPass(state, timer);
        },
        Qt::QueuedConnection);
    guard.lock();
    // One wait for the pass and the interval after it.
    if (state->Wake.wait_until(guard, posted + lastPassTime + interval + kSlack, terminated)) {
      break;
    }
    ++state->Wakes;
    if (state->Parked) {
      continue;
    }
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
      if (state->Wake.wait_until(guard, next, stopped)) {
        if (state->Terminated) {
          break;
        }
        continue;
      }
      ++state->Wakes;
    }
  }
}

} // namespace vkx::app
