// TDurationThread: a worker that only waits. Every 500 ms it hands the main window's duration
// refresh to the GUI thread and waits until the GUI thread has run it; the next 500 ms count
// from the end of that pass. The worker sleeps through a pass and the interval after it in one
// wait (a pass takes about as long as the one before), so it wakes once per pass; only a pass
// that ran late wakes it when it ends. Destruction stops and joins the worker, also while a
// pass is queued (the GUI thread is then never waited for).
//
// With a `needsWorker` test, the worker runs only while the test holds after a pass (a call is
// up): otherwise it sleeps without a time-out and the same passes, 500 ms from the end of one
// to the start of the next, come from a timer of the GUI thread, so that an idle program wakes
// no thread of its own for them. The first pass that finds the test true again wakes the worker,
// which goes on from the end of that pass.
//
// While the worker sleeps and a periodic tick of the GUI thread calls `Tick` (the core's poll),
// the passes ride that tick: a pass runs on the first tick that comes within half a tick period
// of its due time, so it costs no wake-up of its own (500 ms at a 50 ms tick: every tenth tick).
// The timer then only stands by, two tick periods later than a pass is due: when the ticks stop,
// it runs the next pass and the passes after it come from the timer again.
#pragma once

#include <QObject>
#include <QTimer>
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
  // Created on the GUI thread.
  TDurationThread(QObject* context, std::function<void()> refresh, int intervalMs = 500,
                  std::function<bool()> needsWorker = {});
  ~TDurationThread();
  TDurationThread(const TDurationThread&) = delete;
  TDurationThread& operator=(const TDurationThread&) = delete;

  // Tells the worker to end and waits for it. Runs on the GUI thread.
  void Terminate();
  bool Running() const { return worker_.joinable(); }
  int Passes() const;
  // Times the worker woke (from a timed wait or a pass it waited for).
  int Wakes() const;
  // Whether the passes come from the GUI thread's timer (the worker sleeps).
  bool Parked() const;
  // One tick of a periodic GUI-thread timer that runs every `periodMs`: runs the pass when it is
  // due (the worker sleeps). Runs on the GUI thread, outside any pass.
  void Tick(int periodMs);

private:
  // Shared with the passes still queued on the GUI thread, which may outlive this object.
  struct State {
    std::function<void()> Refresh;
    std::function<bool()> NeedsWorker;
    std::mutex Lock;
    std::condition_variable Wake;
    bool Terminated = false;
    // The number of the pass the GUI thread finished last, and when it finished.
    unsigned long Done = 0;
    std::chrono::steady_clock::time_point FinishedAt;
    // The worker waits for the pass to end (it ran later than expected): the pass wakes it.
    bool AwaitingPass = false;
    // The passes come from the GUI thread's timer; the worker sleeps until this is cleared.
    bool Parked = false;
    int Passes = 0;
    // Times the worker woke.
    int Wakes = 0;
    int IntervalMs = 0;
    // The period of the ticks the passes ride while the worker sleeps; 0 without ticks. Touched
    // on the GUI thread only.
    int TickPeriodMs = 0;
  };
  // `timer` is the GUI thread's timer, touched only by the passes (which run on the GUI thread
  // and do nothing once the thread was terminated).
  static void Execute(std::shared_ptr<State> state, QObject* context, QTimer* timer,
                      int intervalMs);
  // Runs after every pass on the GUI thread: whether the worker goes on or parks.
  static void AfterPass(const std::shared_ptr<State>& state, QTimer* timer);
  // A pass while the worker sleeps, from the GUI thread's timer or a tick.
  void TimerPass();

  std::shared_ptr<State> state_;
  // The GUI thread's timer of the passes while the worker sleeps (single shot, re-armed after
  // each pass).
  QTimer timer_;
  std::thread worker_;
};

} // namespace vkx::app
