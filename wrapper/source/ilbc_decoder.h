// iLBC decoder: 38 (20 ms) or 50 (30 ms) octets in, 160 or 240 samples out. A frame that is
// missing, marked empty or carries parameters outside their ranges is concealed from the
// excitation and predictor of the frames before it.
#pragma once

#include "ilbc_bitstream.h"
#include "ilbc_lpc.h"

#include <cstdint>

namespace VkxIlbc {

class Enhancer;

class Decoder {
public:
  Decoder(int ms, bool enhance);
  ~Decoder();
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  const Mode& mode() const { return mode_; }
  // Decodes `bytes` octets; a frame of any other length than mode().bytes is refused
  // (false, `out` untouched). A frame of the right length always gives mode().block samples;
  // the result is false when it had to be concealed.
  bool Decode(const std::uint8_t* in, int bytes, std::int16_t* out);
  // Output for a frame that never arrived.
  void Conceal(std::int16_t* out);

private:
  bool DecodeResidual(const FrameParams& params, const float* syntDenum, float* residual);
  void ConcealResidual(float* residual);
  void Finish(float* residual, const float* syntDenum, bool good, std::int16_t* out);

  const Mode& mode_;
  Enhancer* enhancer_ = nullptr;
  Biquad highPass_{kOutputHighPassZeros, kOutputHighPassPoles};
  float lsfOld_[kLpcOrder];
  float synthesisMemory_[kLpcOrder] = {};
  // Concealment state: the excitation history, the last predictor and the loss run.
  static constexpr int kHistory = 2 * kMaxBlock;
  float history_[kHistory] = {};
  float lastLpc_[kLpcOrder + 1] = {1.0f};
  int lostRun_ = 0;
  int lag_ = 80;
  float voicing_ = 0.0f;
  std::uint32_t seed_ = 777u;
};

} // namespace VkxIlbc
