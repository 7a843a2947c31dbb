// Post-filter of the iLBC decoder's excitation.
#pragma once

#include "ilbc_tables.h"

namespace VkxIlbc {

class Enhancer {
public:
  explicit Enhancer(const Mode& mode) : mode_(mode) {}
  // Enhances one frame of excitation in place; `good` is false for a concealed frame.
  void Process(float* residual, bool good);

private:
  const Mode& mode_;
};

} // namespace VkxIlbc
