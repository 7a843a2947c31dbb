#include "duration_thread.h"

#include <QMetaObject>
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

void TDurationThread::Execute(std::shared_ptr<State> state, QObject* context, int intervalMs) {
  unsigned long handed = 0;
  std::unique_lock<std::mutex> guard(state->Lock);
  while (!state->Terminated) {
    const unsigned long pass = ++handed;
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
          {
            std::lock_guard<std::mutex> finish(state->Lock);
            state->Done = pass;
            ++state->Passes;
          }
          state->Wake.notify_all();
        },
        Qt::QueuedConnection);
    guard.lock();
    state->Wake.wait(guard, [&] { return state->Terminated || state->Done >= pass; });
    state->Wake.wait_for(guard, std::chrono::milliseconds(intervalMs),
                         [&] { return state->Terminated; });
  }
}

} // namespace vkx::app
