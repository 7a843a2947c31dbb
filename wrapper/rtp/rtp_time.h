// Wall-clock time as the RTP session sees it: RTCP timing, NTP timestamps and receive times.
#pragma once

#include <cstdint>

namespace vkxrtp {

class RTPTime {
public:
  RTPTime() = default;
  explicit RTPTime(double seconds);
  RTPTime(std::int64_t seconds, std::uint32_t microseconds);

  // Seconds and microseconds since 1970 (UTC), advancing with a monotonic source after the
  // source's first use. Two sources: a high-resolution counter (default) and a millisecond
  // timer; each keeps the base it took at its first use.
  static RTPTime CurrentTime();
  static void SetUseMillisecondTimer(bool on);
  static bool UsesMillisecondTimer();
  static void Wait(const RTPTime& delay);

  std::int64_t GetSeconds() const { return micros_ / 1000000; }
  std::uint32_t GetMicroSeconds() const { return static_cast<std::uint32_t>(micros_ % 1000000); }
  std::int64_t GetTotalMicroSeconds() const { return micros_; }
  double GetDouble() const { return static_cast<double>(micros_) / 1e6; }
  // NTP format: seconds since 1900 in the high word, fraction in the low word.
  std::uint32_t GetNTPSeconds() const;
  std::uint32_t GetNTPFraction() const;

  RTPTime& operator+=(const RTPTime& t) {
    micros_ += t.micros_;
    return *this;
  }
  RTPTime& operator-=(const RTPTime& t) {
    micros_ -= t.micros_;
    return *this;
  }
  friend RTPTime operator+(RTPTime a, const RTPTime& b) { return a += b; }
  friend RTPTime operator-(RTPTime a, const RTPTime& b) { return a -= b; }
  friend auto operator<=>(const RTPTime&, const RTPTime&) = default;

private:
  static RTPTime FromMicros(std::int64_t us);
  std::int64_t micros_ = 0;
};

} // namespace vkxrtp
