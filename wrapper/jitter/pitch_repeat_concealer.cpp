#include "pitch_repeat_concealer.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace vkxjb {

void PitchRepeatConcealer::Reset(int sampleRate) {
  mult_ = std::clamp(sampleRate / 8000, 1, kMaxRateMultiple);
  historyLen_ = kHistory8k * mult_;
  std::memset(history_, 0, sizeof history_);
  pitchBufLen_ = 0;
  pitch_ = 0;
  erased_ = 0;
}

void PitchRepeatConcealer::PushHistory(const std::int16_t* pcm, int samples) {
  if (samples >= historyLen_) {
    std::memcpy(history_, pcm + samples - historyLen_, sizeof(std::int16_t) * historyLen_);
    return;
  }
  std::memmove(history_, history_ + samples, sizeof(std::int16_t) * (historyLen_ - samples));
  std::memcpy(history_ + historyLen_ - samples, pcm, sizeof(std::int16_t) * samples);
}

int PitchRepeatConcealer::FindPitch() const {
  // Normalised cross-correlation of the last 20 ms with the stretch one period earlier,
  // periods 5 to 15 ms.
  const int window = 160 * mult_;
  const int minP = 40 * mult_;
  const int maxP = 120 * mult_;
  const std::int16_t* target = history_ + historyLen_ - window;
  int best = maxP;
  double bestScore = -1e300;
  for (int p = minP; p <= maxP; ++p) {
    const std::int16_t* cand = target - p;
    double corr = 0;
    double energy = 1.0;
    for (int i = 0; i < window; ++i) {
      corr += static_cast<double>(target[i]) * cand[i];
      energy += static_cast<double>(cand[i]) * cand[i];
    }
    const double score = corr / std::sqrt(energy);
    if (score > bestScore) {
      bestScore = score;
      best = p;
    }
  }
  return best;
}

float PitchRepeatConcealer::Synthesize() {
  const int span = pitch_ * periods_;
  const float v = pitchBuf_[pitchBufLen_ - span + position_];
  position_ = (position_ + 1) % span;
  return v;
}

void PitchRepeatConcealer::Conceal(std::int16_t* out, int samples) {
  const int step = 80 * mult_; // 10 ms
  if (erased_ == 0) {
    pitch_ = FindPitch();
    pitchBufLen_ = 3 * pitch_;
    std::memcpy(pitchBuf_, history_ + historyLen_ - pitchBufLen_,
                sizeof(std::int16_t) * pitchBufLen_);
    periods_ = 1;
    position_ = 0;
  }
  for (int i = 0; i < samples; ++i) {
    // Widen the repeated span at 10 and 20 ms to avoid a buzzy single period.
    const int wanted = std::min(3, 1 + erased_ / step);
    if (wanted != periods_) {
      // Keep reading the same sample: the wider span starts earlier in the buffer.
      position_ += pitch_ * (wanted - periods_);
      periods_ = wanted;
    }
    float gain = 1.0f;
    if (erased_ >= step) {
      gain = std::max(0.0f, 1.0f - 0.2f * static_cast<float>(erased_ - step) / step);
    }
    out[i] = static_cast<std::int16_t>(std::lround(Synthesize() * gain));
    ++erased_;
  }
  PushHistory(out, samples);
}

void PitchRepeatConcealer::AddGood(std::int16_t* pcm, int samples) {
  if (erased_ > 0 && pitch_ > 0) {
    // Overlap-add the synthetic continuation into the good frame: a quarter period plus
    // 4 ms for every 10 ms that was concealed, as long as the synthesis is still audible.
    const int step = 80 * mult_;
    int overlap = pitch_ / 4 + (erased_ / step) * 32 * mult_;
    overlap = std::min(overlap, samples);
    const float startGain =
        erased_ >= step ? std::max(0.0f, 1.0f - 0.2f * static_cast<float>(erased_ - step) / step)
                        : 1.0f;
    for (int i = 0; i < overlap; ++i) {
      const float w = static_cast<float>(i + 1) / static_cast<float>(overlap + 1);
      const float synthetic = Synthesize() * startGain;
      const float mixed = synthetic * (1.0f - w) + pcm[i] * w;
      pcm[i] = static_cast<std::int16_t>(std::clamp(std::lround(mixed), -32768L, 32767L));
    }
  }
  erased_ = 0;
  PushHistory(pcm, samples);
}

} // namespace vkxjb
