#include "usage_lifetimes.h"

#include <algorithm>

namespace resip {

void UsageLifetimes::note(const void* key, unsigned long seconds, Clock::time_point now) {
  if (seconds == 0) {
    return;
  }
  auto [it, inserted] = entries_.try_emplace(key, Entry{seconds, now});
  if (!inserted) {
    it->second = Entry{seconds, now};
  }
}

void UsageLifetimes::forget(const void* key) {
  entries_.erase(key);
}

std::chrono::milliseconds UsageLifetimes::allowedDeferral(Clock::time_point now) {
  unsigned long shortest = 0;
  for (auto it = entries_.begin(); it != entries_.end();) {
    const auto life = std::chrono::seconds(2 * it->second.seconds + 60);
    if (now - it->second.seen > life) {
      it = entries_.erase(it);
      continue;
    }
    shortest = shortest == 0 ? it->second.seconds : std::min(shortest, it->second.seconds);
    ++it;
  }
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
