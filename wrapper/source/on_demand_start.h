// Starts a worker with the first call of its hook, from any thread, at most once, and never after
// Close(): a worker that an idle program does not need costs no thread until its first work.
// The hook shares the state, so a wake-up that outlives the owner finds it closed and starts
// nothing. The start runs under the state's own lock, which it must not wait on itself; the
// hook's callers may hold their own locks.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

namespace vkx {

class OnDemandStart {
public:
  explicit OnDemandStart(std::function<void()> start);
  ~OnDemandStart();
  OnDemandStart(const OnDemandStart&) = delete;
  OnDemandStart& operator=(const OnDemandStart&) = delete;

  // What a wake-up calls: starts the worker unless it started or this was closed.
  std::function<void()> Hook() const;
  void Start() const;
  // From now on nothing starts; a start under way has ended. True when the worker was started.
  bool Close();

private:
  struct State {
    std::mutex mutex;
    std::atomic<bool> started{false};
    bool closed = false;
    std::function<void()> start;
  };
  static void StartIn(State& state);

  std::shared_ptr<State> state_ = std::make_shared<State>();
};

} // namespace vkx
