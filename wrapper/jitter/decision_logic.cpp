#include "decision_logic.h"

namespace vkxjb {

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
  if (s.gap > 0 && s.gapIsPacket && s.concealedCredit > 0) {
    return Operation::kSkipConcealed;
  }
  if (s.gap > fs_ * 3 / 10 && s.gapIsPacket) {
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
