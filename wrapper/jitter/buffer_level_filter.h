// The smoothed playout delay of the stream: how much audio (speech buffer, packets and the
// packet's own arrival lateness) lies between arrival and playout, followed with a one-pole
// filter so one early or late packet does not trigger time stretching.
#pragma once

namespace vkxjb {

class BufferLevelFilter {
public:
  void Reset() { have_ = false; }
  void Update(double measuredSamples) {
    level_ = have_ ? (1 - kWeight) * level_ + kWeight * measuredSamples : measuredSamples;
    have_ = true;
  }
  // Time stretching took `samples` out (negative: put them in).
  void Shift(double samples) { level_ -= samples; }
  bool has() const { return have_; }
  double level() const { return level_; }

private:
  static constexpr double kWeight = 0.1;
  bool have_ = false;
  double level_ = 0;
};

} // namespace vkxjb
