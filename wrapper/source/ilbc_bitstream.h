// The parameters of one iLBC frame and their packing into 38 (20 ms) or 50 (30 ms) octets.
// Each parameter is split over three protection classes, most significant bits first; the
// octets carry class 0 of every parameter, then class 1, then class 2, and a final bit that
// is zero in every coded frame.
#pragma once

#include "ilbc_tables.h"

#include <cstdint>

namespace VkxIlbc {

struct FrameParams {
  int lsf[kLsfSplits * 2] = {};
  int start = 0;      // 1-based index of the first sub-block of the start pair
  int stateFirst = 0; // 1: the state sits at the start of the pair, 0: at its end
  int scaleIndex = 0; // state amplitude
  int state[58] = {}; // 3-bit state samples
  int extraIndex[kStages] = {};
  int extraGain[kStages] = {};
  int index[kStages * 4] = {};
  int gain[kStages * 4] = {};
};

// Writes mode.bytes octets.
void PackFrame(const Mode& mode, const FrameParams& params, std::uint8_t* out);
// Reads mode.bytes octets; false when the frame marks itself empty (last bit set).
bool UnpackFrame(const Mode& mode, const std::uint8_t* in, FrameParams& params);

} // namespace VkxIlbc
