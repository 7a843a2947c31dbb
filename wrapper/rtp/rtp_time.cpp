/*
 * Produces wall-clock times that advance evenly: CurrentTime reads the real-time clock when a
 * source is first used, then adds the elapsed monotonic time, so a later change of the system
 * clock does not move the result. SetUseMillisecondTimer selects the base that later calls use;
 * times taken before and after a switch therefore rest on different bases.
 */
#include "rtp_time.h"

#include <atomic>
#include <cmath>
#include <ctime>
#include <thread>

namespace vkxrtp {
namespace {

std::atomic<bool> useMsTimer{false};

std::int64_t SystemMicros() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

std::int64_t MonotonicMicros(bool wholeMs) {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  std::int64_t us = static_cast<std::int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
  return wholeMs ? (us / 1000) * 1000 : us;
}

// One base per time source, taken at that source's first use.
struct Base {
  std::atomic<bool> set{false};
  std::int64_t system = 0;
  std::int64_t reference = 0;
};
Base bases[2];

} // namespace

RTPTime::RTPTime(double seconds)
    : micros_(static_cast<std::int64_t>(std::llround(seconds * 1e6))) {}

RTPTime::RTPTime(std::int64_t seconds, std::uint32_t microseconds)
    : micros_(seconds * 1000000 + microseconds) {}

RTPTime RTPTime::FromMicros(std::int64_t us) {
  RTPTime t;
  t.micros_ = us;
  return t;
}

RTPTime RTPTime::CurrentTime() {
  const bool ms = useMsTimer.load();
  Base& base = bases[ms ? 1 : 0];
  const std::int64_t now = MonotonicMicros(ms);
  if (!base.set.load(std::memory_order_acquire)) {
    base.system = ms ? (SystemMicros() / 1000) * 1000 : SystemMicros();
    base.reference = now;
    // Set last and with release order, so a thread that sees the flag also sees both base values.
    base.set.store(true, std::memory_order_release);
  }
  return FromMicros(base.system + (now - base.reference));
}

void RTPTime::SetUseMillisecondTimer(bool on) {
  useMsTimer.store(on);
}
bool RTPTime::UsesMillisecondTimer() {
  return useMsTimer.load();
}

void RTPTime::Wait(const RTPTime& delay) {
  if (delay.micros_ > 0) {
    std::this_thread::sleep_for(std::chrono::microseconds(delay.micros_));
  }
}

std::uint32_t RTPTime::GetNTPSeconds() const {
  // Adds the seconds between 1900 and 1970.
  return static_cast<std::uint32_t>(GetSeconds() + 2208988800LL);
}

std::uint32_t RTPTime::GetNTPFraction() const {
  // Scales microseconds to 2^32 parts of a second: 500000 gives 2147483648. The shift needs 64
  // bits.
  return static_cast<std::uint32_t>((static_cast<std::uint64_t>(GetMicroSeconds()) << 32) /
                                    1000000);
}

} // namespace vkxrtp
