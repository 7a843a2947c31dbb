// What the kit does next for the speech buffer, from the state of the time line and the
// packets, and whether the playout delay calls for time stretching after a decode.
#pragma once

#include <cstdint>

namespace vkxjb {

enum class Operation {
  kSilence,       // not started: silence
  kWaitForFirst,  // started, the first packet's turn has not come: silence, time line moves
  kDecode,        // the packet for the next sample is there
  kHold,          // a packet is missing, a later one waits, but the missing one may only be
                  // late: conceal for a moment without moving the time line
  kSkipConcealed, // audio concealed in place (underrun, hold) stands for the missing packet
  kRetime,        // the sender jumped ahead: move the time line to its next packet
  kConceal,       // a packet is missing and a later one waits: conceal, time line moves
  kUnderrun,      // nothing to play: conceal (or silence), time line stays
};

enum class Stretch { kNone, kAccelerate, kForceAccelerate, kExpand };

struct PlayoutState {
  bool started = false;
  bool everDecoded = false;
  bool packetAtNext = false;
  // Samples from the time line to the next packet (or telephone event) after it; < 0: none.
  std::int32_t gap = -1;
  bool gapIsPacket = false; // the gap ends at a stored packet (not only at an event)
  // Samples concealed without moving the time line (underruns, holds) not yet skipped over.
  std::int32_t concealedCredit = 0;
};

class DecisionLogic {
public:
  void Reset(int sampleRate) { fs_ = sampleRate; }
  Operation Next(const PlayoutState& state) const;
  // How far the time line may trail a gap while a later packet is already there (samples).
  int HoldSamples() const { return fs_ / 100; }
  // After a decode: the smoothed delay against the target (samples).
  Stretch AfterDecode(double level, int target) const;

private:
  int fs_ = 8000;
};

} // namespace vkxjb
