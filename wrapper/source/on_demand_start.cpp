#include "on_demand_start.h"

#include <utility>

namespace vkx {

OnDemandStart::OnDemandStart(std::function<void()> start) {
  state_->start = std::move(start);
}

OnDemandStart::~OnDemandStart() {
  Close();
}

std::function<void()> OnDemandStart::Hook() const {
  return [state = state_] { StartIn(*state); };
}

void OnDemandStart::Start() const {
  StartIn(*state_);
}

void OnDemandStart::StartIn(State& state) {
  // Every later wake-up of a started worker costs one load.
  if (state.started.load(std::memory_order_acquire)) {
    return;
  }
  std::lock_guard lock(state.mutex);
  if (state.closed || state.started.load(std::memory_order_relaxed)) {
    return;
  }
  state.start();
  state.started.store(true, std::memory_order_release);
}

bool OnDemandStart::Close() {
  std::lock_guard lock(state_->mutex);
  state_->closed = true;
  state_->start = nullptr; // what it captured goes with its owner
  return state_->started.load(std::memory_order_relaxed);
}

} // namespace vkx
