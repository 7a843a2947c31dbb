// Lets the jitter-buffer kit conceal lost packets with the G.711 Appendix I concealer of the
// codecs. That concealer works on 10 ms blocks at 8000 Hz and delays good audio by a fixed
// 30 samples; this adapter feeds it whole blocks and serves concealment of any length.
#pragma once

#include "g711.h"
#include "loss_concealer.h"

#include <cstdint>
#include <optional>

namespace VkxMedia {

class G711KitConcealer final : public vkxjb::LossConcealer {
public:
  static constexpr int kSampleRate = 8000;

  G711KitConcealer() { concealer_.emplace(); }

  // Any other rate than 8000 Hz is not the concealer's: the kit must keep its own then.
  void Reset(int sampleRate) override;
  void AddGood(std::int16_t* pcm, int samples) override;
  void Conceal(std::int16_t* out, int samples) override;

private:
  static constexpr int kBlock = VkxMedia::LossConcealer::kFrame;

  // Holds self-referencing buffers: rebuilt in place, never copied.
  std::optional<VkxMedia::LossConcealer> concealer_;
  std::int16_t spare_[kBlock] = {};
  int spareCount_ = 0; // synthetic samples made but not yet served
};

} // namespace VkxMedia
