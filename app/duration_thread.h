// TDurationThread: a worker that only waits. Every 500 ms it hands the main window's duration
// refresh to the GUI thread and waits until the GUI thread has run it; the next 500 ms count
// from the end of that pass. The worker sleeps through a pass and the interval after it in one
// wait (a pass takes about as long as the one before), so an idle program wakes it once per
// pass; only a pass that ran late wakes it when it ends. Destruction stops and joins the
// worker, also while a pass is queued (the GUI thread is then never waited for).
#pragma once

#include <QObject>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace vkx::app {

class TDurationThread {
public:
  // `context` is a GUI-thread object that outlives this thread: the refresh runs in its thread.
  TDurationThread(QObject* context, std::function<void()> refresh, int intervalMs = 500);
  ~TDurationThread();
  TDurationThread(const TDurationThread&) = delete;
  TDurationThread& operator=(const TDurationThread&) = delete;

  // Tells the worker to end and waits for it. Runs on the GUI thread.
  void Terminate();
  bool Running() const { return worker_.joinable(); }
  int Passes() const;
  // Times the worker woke (from a timed wait or a pass it waited for).
  int Wakes() const;

private:
  // Shared with the passes still queued on the GUI thread, which may outlive this object.
  struct State {
    std::function<void()> Refresh;
    std::mutex Lock;
    std::condition_variable Wake;
    bool Terminated = false;
    // The number of the pass the GUI thread finished last, and when it finished.
    unsigned long Done = 0;
    std::chrono::steady_clock::time_point FinishedAt;
    // The worker waits for the pass to end (it ran later than expected): the pass wakes it.
    bool AwaitingPass = false;
    int Passes = 0;
    // Times the worker woke.
    int Wakes = 0;
  };
  static void Execute(std::shared_ptr<State> state, QObject* context, int intervalMs);

  std::shared_ptr<State> state_;
  std::thread worker_;
};

} // namespace vkx::app
