#include "core_clock.h"

#include <atomic>
#include <ctime>

namespace vkx {
namespace {

std::atomic<bool> g_prefersMs{false};
std::atomic<bool> g_millisecondMode{false};

double MonotonicSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

} // namespace

double GetCoreTime() {
  if (g_millisecondMode.load(std::memory_order_relaxed)) {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // The millisecond clock truncates to whole milliseconds.
    const std::int64_t ms = static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
    return static_cast<double>(ms) * 0.001;
  }
  return MonotonicSeconds();
}

int GetTickMs() {
  return static_cast<int>(static_cast<std::int64_t>(GetCoreTime() * 1000.0) & 0x7FFFFFFF);
}

void SetCoreClockPrefersMilliseconds(bool flag) {
  g_prefersMs.store(flag);
}

bool CoreClockPrefersMilliseconds() {
  return g_prefersMs.load();
}

void InitCoreClock() {
  timespec res{};
  const bool haveFineClock = clock_getres(CLOCK_MONOTONIC, &res) == 0;
  g_millisecondMode.store(g_prefersMs.load() || !haveFineClock);
}

bool CoreClockIsMilliseconds() {
  return g_millisecondMode.load();
}

} // namespace vkx
