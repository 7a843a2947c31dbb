#include "timer_queue.h"

#include <limits>

namespace vkx {
namespace {

// A queued timer counts as due by t (or as ordered before a new timer due at t) when
// due - epsilon < t: a timer due exactly at t is not yet due.
constexpr double kEpsilon = 2.220446049250313e-16;

bool DueBy(const Timer* timer, double t) {
  return timer->due() - kEpsilon < t;
}

} // namespace

void Timer::Fire(double nowMs) {
  if (handler_) {
    handler_->OnTimer(this, nowMs - due_);
  }
}

void CustomTimer::Fire(double /*nowMs*/) {
  if (fn_) {
    fn_(value_);
  }
}

TimerQueue::~TimerQueue() {
  Clear();
}

void TimerQueue::Add(Timer* timer) {
  auto it = timers_.begin();
  while (it != timers_.end() && DueBy(*it, timer->due())) {
    ++it;
  }
  timers_.insert(it, timer);
}

void TimerQueue::Remove(Timer* timer) {
  // The walk covers the timers due at the same time as `timer` too: with a strict "due before"
  // test a timer could never find itself in the queue.
  for (auto it = timers_.begin(); it != timers_.end() && (*it)->due() - kEpsilon <= timer->due();
       ++it) {
    if (*it == timer) {
      timers_.erase(it);
      delete timer;
      return;
    }
  }
}

int TimerQueue::Process(double nowMs) {
  int fired = 0;
  while (!timers_.empty() && DueBy(timers_.front(), nowMs)) {
    Timer* timer = timers_.front();
    timers_.pop_front();
    timer->Fire(nowMs);
    delete timer;
    ++fired;
  }
  return fired;
}

int TimerQueue::TakeExpired(std::list<Timer*>& out, double nowMs) {
  int moved = 0;
  while (!timers_.empty() && DueBy(timers_.front(), nowMs)) {
    out.push_back(timers_.front());
    timers_.pop_front();
    ++moved;
  }
  return moved;
}

double TimerQueue::NextDue() const {
  return timers_.empty() ? std::numeric_limits<double>::infinity() : timers_.front()->due();
}

void TimerQueue::Clear() {
  for (Timer* timer : timers_) {
    delete timer;
  }
  timers_.clear();
}

} // namespace vkx
