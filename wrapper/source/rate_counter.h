// Per-second sums over a sliding window of N seconds (bit and frame rates of video streams).
#pragma once

#include <cstdint>
#include <vector>

class RateCounter {
public:
  explicit RateCounter(int buckets);
  // Adds an amount to the current second; true when a new second was entered. `nowMs` is the
  // core's millisecond tick (taken from the clock when negative).
  bool Add(std::int32_t amount, int nowMs = -1);
  // Sum of every bucket but the current one, over N - 1 seconds.
  std::int32_t Average() const;
  std::int32_t total() const { return total_; }
  const std::vector<std::int32_t>& buckets() const { return buckets_; }
  // Moves the window to `nowMs` without adding anything.
  void Advance(int nowMs);

private:
  bool AdvanceTo(std::int64_t second);

  int count_;
  std::vector<std::int32_t> buckets_;
  bool started_ = false;
  std::int64_t firstSecond_ = 0;
  std::int64_t currentSecond_ = 0;
  std::int32_t total_ = 0;
};
