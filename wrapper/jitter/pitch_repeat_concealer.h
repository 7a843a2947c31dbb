// Packet-loss concealment by pitch-period repetition in the manner of G.711 Appendix I: the
// last pitch period is repeated, widened to two and three periods as the erasure goes on,
// attenuated after 10 ms and silent after 60 ms; the first good frame is cross-faded in.
// Fixed-size state, so it can live inside the kit's instance memory.
#pragma once

#include "loss_concealer.h"

namespace vkxjb {

class PitchRepeatConcealer final : public LossConcealer {
public:
  static constexpr int kMaxRateMultiple = 6; // 48 kHz
  void Reset(int sampleRate) override;
  void AddGood(std::int16_t* pcm, int samples) override;
  void Conceal(std::int16_t* out, int samples) override;

  int ErasedSamples() const { return erased_; }
  int LastPitch() const { return pitch_; }

private:
  static constexpr int kHistory8k = 390;
  static constexpr int kHistoryMax = kHistory8k * kMaxRateMultiple;
  static constexpr int kPitchBufMax = 3 * 120 * kMaxRateMultiple;

  void PushHistory(const std::int16_t* pcm, int samples);
  int FindPitch() const;
  float Synthesize(); // next sample of the periodic continuation, before attenuation

  int mult_ = 1;
  int historyLen_ = kHistory8k;
  std::int16_t history_[kHistoryMax] = {};
  std::int16_t pitchBuf_[kPitchBufMax] = {};
  int pitchBufLen_ = 0;
  int pitch_ = 0;
  int periods_ = 1;
  int position_ = 0; // offset into the repeated span
  int erased_ = 0;   // samples concealed in the current erasure
};

} // namespace vkxjb
