#include "delay_manager.h"

#include <algorithm>
#include <iterator>

namespace vkxjb {
namespace {

// Share of packets the target delay should cover, and how fast old arrivals are forgotten
// (per packet: 0.999 gives about twenty seconds of memory at 50 packets a second, so the few
// packets in the tail that set the target are not forgotten between two of them). The share
// stays a little under 99 %: the playout holds a missing packet for a moment when a later one
// waits, which saves part of the late tail.
constexpr double kDelayQuantile = 0.989;
constexpr float kForgetFactor = 0.999f;

} // namespace

void DelayManager::Reset(int sampleRate) {
  fs_ = sampleRate;
  std::fill(std::begin(histogram_), std::end(histogram_), 0.0f);
  total_ = 0;
  Restart();
}

void DelayManager::Restart() {
  haveArrival_ = false;
  windowCount_ = 0;
}

std::int32_t DelayManager::Update(std::uint32_t receiveTime, std::uint32_t timestamp) {
  if (!haveArrival_) {
    receiveUnwrapped_ = 0;
    timestampUnwrapped_ = 0;
    windowCount_ = 0;
    haveArrival_ = true;
  } else {
    std::int32_t dr = static_cast<std::int32_t>(receiveTime - lastReceive_);
    if (dr < 0) { // the receive clock was reset: start measuring afresh
      dr = 0;
      windowCount_ = 0;
    }
    receiveUnwrapped_ += dr;
    timestampUnwrapped_ += static_cast<std::int32_t>(timestamp - lastTimestamp_);
  }
  lastReceive_ = receiveTime;
  lastTimestamp_ = timestamp;
  const std::int64_t offset = receiveUnwrapped_ - timestampUnwrapped_;
  window_[windowHead_] = {receiveUnwrapped_, offset};
  windowHead_ = (windowHead_ + 1) % kArrivalWindow;
  windowCount_ = std::min(windowCount_ + 1, kArrivalWindow);
  std::int64_t minOffset = offset;
  for (int i = 0; i < windowCount_; ++i) {
    const Arrival& a = window_[(windowHead_ - 1 - i + kArrivalWindow) % kArrivalWindow];
    if (receiveUnwrapped_ - a.receive > 2 * fs_) {
      break;
    }
    minOffset = std::min(minOffset, a.offset);
  }
  const std::int64_t rel = offset - minOffset;
  const int bin = static_cast<int>(std::min<std::int64_t>(rel * 1000 / fs_, kHistogramBins - 1));
  for (float& h : histogram_) {
    h *= kForgetFactor;
  }
  histogram_[bin] += 1.0f - kForgetFactor;
  total_ = total_ * kForgetFactor + (1.0f - kForgetFactor);
  return static_cast<std::int32_t>(std::min<std::int64_t>(rel, 1 << 30));
}

int DelayManager::TargetDelay() const {
  int bin = 0;
  if (total_ > 0) {
    float cumulative = 0;
    for (; bin < kHistogramBins - 1; ++bin) {
      cumulative += histogram_[bin];
      if (cumulative >= kDelayQuantile * total_) {
        break;
      }
    }
  }
  return (bin + 1) * fs_ / 1000; // the upper edge of the quantile's bin
}

} // namespace vkxjb
