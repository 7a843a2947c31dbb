#include "usage_lifetimes.h"

#include <algorithm>

namespace resip {

void UsageLifetimes::note(const void* key, unsigned long seconds, Clock::time_point now) {
  if (seconds == 0) {
    return;
  }
  auto [it, inserted] = entries_.try_emplace(key, Entry{seconds, now});
  if (!inserted) {
    // A renewal with a longer lifetime may lift the shortest one.
    if (it->second.seconds == shortest_ && seconds > shortest_) {
      stale_ = true;
    }
    it->second = Entry{seconds, now};
  }
  if (!stale_) {
    shortest_ = shortest_ == 0 ? seconds : std::min(shortest_, seconds);
    firstGone_ = std::min(firstGone_, now + Life(seconds));
  }
}

void UsageLifetimes::forget(const void* key) {
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    return;
  }
  if (it->second.seconds == shortest_) {
    stale_ = true;
  }
  entries_.erase(it);
}

void UsageLifetimes::reckon(Clock::time_point now) {
  shortest_ = 0;
  firstGone_ = Clock::time_point::max();
  for (auto it = entries_.begin(); it != entries_.end();) {
    ++visited_;
    const Clock::time_point gone = it->second.seen + Life(it->second.seconds);
    if (now > gone) {
      it = entries_.erase(it);
      continue;
    }
    shortest_ = shortest_ == 0 ? it->second.seconds : std::min(shortest_, it->second.seconds);
    firstGone_ = std::min(firstGone_, gone);
    ++it;
  }
  stale_ = false;
}

std::chrono::milliseconds UsageLifetimes::allowedDeferral(Clock::time_point now) {
  if (stale_ || now > firstGone_) {
    reckon(now);
  }
  const unsigned long shortest = shortest_;
  if (shortest == 0) {
    return kMaxDeferral;
  }
  if (shortest < kShortLifetime) {
    return kNoDeferral;
  }
  const auto deferral = std::chrono::milliseconds(static_cast<long long>(shortest) * 1000 / 16);
  return std::clamp(deferral, kNoDeferral, kMaxDeferral);
}

} // namespace resip
