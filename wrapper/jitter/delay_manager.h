// Estimates the playout delay the stream needs: every packet's arrival is compared with the
// fastest packet of the last two seconds, the excess goes into a forgetting histogram, and the
// target delay is the excess that the chosen share of packets stays within.
#pragma once

#include <cstdint>

namespace vkxjb {

class DelayManager {
public:
  static constexpr int kHistogramBins = 500; // 1 ms each
  static constexpr int kArrivalWindow = 256;

  void Reset(int sampleRate);
  // A new time line (new sender, flush): arrivals start afresh, the histogram is kept.
  void Restart();
  // Records one arrival (receive time and RTP timestamp, both in samples) and answers its
  // delay above the fastest recent packet, in samples.
  std::int32_t Update(std::uint32_t receiveTime, std::uint32_t timestamp);
  // The playout delay to aim at above the fastest packet, in samples.
  int TargetDelay() const;

private:
  int fs_ = 8000;
  bool haveArrival_ = false;
  std::uint32_t lastReceive_ = 0;
  std::uint32_t lastTimestamp_ = 0;
  std::int64_t receiveUnwrapped_ = 0;
  std::int64_t timestampUnwrapped_ = 0;
  struct Arrival {
    std::int64_t receive;
    std::int64_t offset;
  } window_[kArrivalWindow] = {};
  int windowHead_ = 0;
  int windowCount_ = 0;
  float histogram_[kHistogramBins] = {};
  float total_ = 0;
};

} // namespace vkxjb
