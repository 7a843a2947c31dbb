// Core timers and the ordered queue that the call manager fires from the poll entry.
#pragma once

#include <list>

namespace vkx {

class Timer;

class TimerHandler {
public:
  virtual ~TimerHandler() = default;
  virtual void OnTimer(Timer* timer, double lateMs) = 0;
};

class Timer {
public:
  Timer(TimerHandler* handler, double dueMs) : handler_(handler), due_(dueMs) {}
  virtual ~Timer() = default;
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // Calls the handler with how late the timer fired; does nothing without a handler.
  virtual void Fire(double nowMs);

  double due() const { return due_; }
  TimerHandler* handler() const { return handler_; }

private:
  TimerHandler* handler_;
  double due_;
};

// A timer that calls a caller-supplied function with a value (entry AddCustomTimer).
class CustomTimer : public Timer {
public:
  CustomTimer(void (*fn)(int), int value, double dueMs)
      : Timer(nullptr, dueMs), fn_(fn), value_(value) {}
  void Fire(double nowMs) override;

private:
  void (*fn_)(int);
  int value_;
};

// Owns its timers and keeps them in ascending order of due time; timers with equal due times
// fire newest first. Not thread-safe: the owner guards it.
class TimerQueue {
public:
  TimerQueue() = default;
  virtual ~TimerQueue();
  TimerQueue(const TimerQueue&) = delete;
  TimerQueue& operator=(const TimerQueue&) = delete;

  void Add(Timer* timer);
  // Unlinks and deletes `timer` when it is queued; otherwise changes nothing.
  void Remove(Timer* timer);
  // Fires and deletes every timer due by nowMs, in order; returns how many fired.
  int Process(double nowMs);
  // Moves every timer due by nowMs to the end of `out` without firing it; returns the count.
  int TakeExpired(std::list<Timer*>& out, double nowMs);
  void Clear();
  std::size_t size() const { return timers_.size(); }
  // Due time of the earliest timer; infinity when none is queued.
  double NextDue() const;

private:
  std::list<Timer*> timers_;
};

} // namespace vkx
