#include "rate_counter.h"

#include "core_clock.h"

#include <numeric>

RateCounter::RateCounter(int buckets) : count_(buckets > 1 ? buckets : 2), buckets_(count_, 0) {}

bool RateCounter::AdvanceTo(std::int64_t second) {
  if (!started_) {
    started_ = true;
    firstSecond_ = currentSecond_ = second;
    return false;
  }
  if (currentSecond_ < second - count_) {
    currentSecond_ = second - count_;
  }
  bool entered = false;
  while (currentSecond_ < second) {
    ++currentSecond_;
    buckets_[static_cast<std::size_t>(currentSecond_ % count_)] = 0;
    entered = true;
  }
  return entered;
}

void RateCounter::Advance(int nowMs) {
  AdvanceTo((nowMs < 0 ? vkx::GetTickMs() : nowMs) / 1000);
}

bool RateCounter::Add(std::int32_t amount, int nowMs) {
  const bool entered = AdvanceTo((nowMs < 0 ? vkx::GetTickMs() : nowMs) / 1000);
  buckets_[static_cast<std::size_t>(currentSecond_ % count_)] += amount;
  total_ += amount;
  return entered;
}

std::int32_t RateCounter::Average() const {
  const std::int64_t all = std::accumulate(buckets_.begin(), buckets_.end(), std::int64_t{0});
  const std::int64_t current = buckets_[static_cast<std::size_t>(currentSecond_ % count_)];
  return static_cast<std::int32_t>((all - current) / (count_ - 1));
}
