#include "decision_logic.h"

namespace vkxjb {
namespace {

// A gap in the sender's time line longer than this (ms) is a pause or a jump, not a loss.
constexpr int kRetimeGap = 300;

} // namespace

Operation DecisionLogic::Next(const PlayoutState& s) const {
  if (!s.started) {
    return Operation::kSilence;
  }
  if (s.packetAtNext) {
    return Operation::kDecode;
  }
  if (s.gap > 0 && !s.everDecoded) {
    return Operation::kWaitForFirst;
  }
  // Once packets overtake each other, a missing packet may be late rather than lost: the time
  // line trails the gap by a moment before moving past the missing audio. The concealment
  // played meanwhile stands for it should it be lost after all (a loss costs no delay); a late
  // packet that comes in time is played instead of discarded. Never beyond the gap, which
  // would only add delay.
  if (s.gap > 0 && s.gapIsPacket && s.gap <= kRetimeGap * fs_ / 1000 &&
      s.concealedCredit < HoldSamples() && s.gap >= HoldSamples() - s.concealedCredit) {
    return Operation::kHold;
  }
  if (s.gap > 0 && s.gapIsPacket && s.concealedCredit > 0) {
    return Operation::kSkipConcealed;
  }
  if (s.gap > kRetimeGap * fs_ / 1000 && s.gapIsPacket) {
    return Operation::kRetime;
  }
  if (s.gap > 0) {
    return Operation::kConceal;
  }
  return Operation::kUnderrun;
}

Stretch DecisionLogic::AfterDecode(double level, int target) const {
  // Accelerate soon above the target (late audio is the costlier error only below it), expand
  // a little further below it.
  const int high = fs_ * 3 / 1000;
  const int low = fs_ * 5 / 1000;
  if (level > target + high) {
    return level > target + 4 * high ? Stretch::kForceAccelerate : Stretch::kAccelerate;
  }
  if (level < target - low) {
    return Stretch::kExpand;
  }
  return Stretch::kNone;
}

} // namespace vkxjb
