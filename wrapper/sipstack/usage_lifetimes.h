// The lifetimes peers granted to the usages the stack refreshes on its own (registrations,
// subscriptions, publications, session timers), and from them how long the stack's
// once-a-second refresh check may be put off while the SIP thread has nothing else to do.
#pragma once

#include <chrono>
#include <unordered_map>

namespace resip {

class UsageLifetimes {
public:
  using Clock = std::chrono::steady_clock;

  // The longest put-off, reached with lifetimes of 80 s and more.
  static constexpr std::chrono::milliseconds kMaxDeferral{10000};
  // The check's own period: no put-off.
  static constexpr std::chrono::milliseconds kNoDeferral{1000};
  static constexpr unsigned long kShortLifetime = 120; // seconds

  // Notes the lifetime (seconds, > 0) granted to the usage of `key` at `now`.
  void note(const void* key, unsigned long seconds, Clock::time_point now);
  // The usage of `key` ended.
  void forget(const void* key);
  // How long the refresh check may wait: a sixteenth of the shortest live lifetime (the stack
  // refreshes at least 30 s or a quarter of a lifetime ahead of its end), at most kMaxDeferral;
  // no put-off with a lifetime under kShortLifetime. A usage not noted again within twice its
  // lifetime and a minute is taken as gone.
  // Asked before every wait of the SIP thread: the answer is kept and worked out again only
  // when a note or an end may have changed it, or when a usage may have gone.
  std::chrono::milliseconds allowedDeferral(Clock::time_point now);
  std::size_t size() const { return entries_.size(); }
  // Usages looked at by the full reckonings so far (each looks at every live usage).
  unsigned long long entriesVisited() const { return visited_; }

private:
  struct Entry {
    unsigned long seconds;
    Clock::time_point seen;
  };
  static Clock::duration Life(unsigned long seconds) {
    return std::chrono::seconds(2 * seconds + 60);
  }
  void reckon(Clock::time_point now);
  // Keep the shortest lifetime and how many usages hold it up to date as usages come and go.
  void count(unsigned long seconds);
  void uncount(unsigned long seconds);

  std::unordered_map<const void*, Entry> entries_;
  // The shortest live lifetime (0: none), how many usages hold it, and the earliest moment a
  // usage may be taken as gone; valid while `stale_` is false.
  unsigned long shortest_ = 0;
  std::size_t atShortest_ = 0;
  Clock::time_point firstGone_ = Clock::time_point::max();
  bool stale_ = false;
  unsigned long long visited_ = 0;
};

} // namespace resip
