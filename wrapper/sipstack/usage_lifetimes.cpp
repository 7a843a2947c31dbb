/*
 * Keeps the shortest lifetime, the number of usages holding it and the earliest expiry as running
 * values, so that a query can be answered without walking the table. When the last holder of the
 * shortest lifetime goes, they turn stale, and the next query rebuilds them and drops expired
 * entries.
 */
#include "usage_lifetimes.h"

#include <algorithm>

namespace resip {

void UsageLifetimes::count(unsigned long seconds) {
  if (stale_) {
    return;
  }
  if (shortest_ == 0 || seconds < shortest_) {
    shortest_ = seconds;
    atShortest_ = 1;
  } else if (seconds == shortest_) {
    ++atShortest_;
  }
}

void UsageLifetimes::uncount(unsigned long seconds) {
  // The last usage holding the shortest lifetime went: the next shortest needs a full look.
  if (!stale_ && seconds == shortest_ && --atShortest_ == 0) {
    stale_ = true;
  }
}

void UsageLifetimes::note(const void* key, unsigned long seconds, Clock::time_point now) {
  if (seconds == 0) {
    return;
  }
  auto [it, inserted] = entries_.try_emplace(key, Entry{seconds, now});
  // The new lifetime is counted before the old one is dropped: a sole holder renewed with the same
  // value takes the count from 1 to 2 and back to 1, so nothing turns stale.
  count(seconds);
  if (!inserted) {
    uncount(it->second.seconds);
    it->second = Entry{seconds, now};
  }
  if (!stale_) {
    // A renewal never moves this later, so a walk may come early; it then finds the true moment.
    firstGone_ = std::min(firstGone_, now + Life(seconds));
  }
}

void UsageLifetimes::forget(const void* key) {
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    return;
  }
  uncount(it->second.seconds);
  entries_.erase(it);
}

void UsageLifetimes::reckon(Clock::time_point now) {
  shortest_ = 0;
  atShortest_ = 0;
  firstGone_ = Clock::time_point::max();
  stale_ = false;
  for (auto it = entries_.begin(); it != entries_.end();) {
    ++visited_;
    const Clock::time_point gone = it->second.seen + Life(it->second.seconds);
    if (now > gone) {
      it = entries_.erase(it);
      continue;
    }
    count(it->second.seconds);
    firstGone_ = std::min(firstGone_, gone);
    ++it;
  }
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
  // 120 s gives 7500 ms; from 160 s on the result stays at 10000 ms.
  const auto deferral = std::chrono::milliseconds(static_cast<long long>(shortest) * 1000 / 16);
  return std::clamp(deferral, kNoDeferral, kMaxDeferral);
}

} // namespace resip
