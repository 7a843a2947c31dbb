#include "g711_kit_concealer.h"

#include <algorithm>
#include <cstring>

namespace VkxMedia {

void G711KitConcealer::Reset(int /*sampleRate*/) {
  concealer_.reset();
  concealer_.emplace();
  spareCount_ = 0;
}

void G711KitConcealer::AddGood(std::int16_t* pcm, int samples) {
  // Synthetic audio left over from an erasure would not continue this frame.
  spareCount_ = 0;
  // A trailing partial block (the end of a tone) stays as it is.
  for (int at = 0; at + kBlock <= samples; at += kBlock) {
    concealer_->AddGood(pcm + at);
  }
}

void G711KitConcealer::Conceal(std::int16_t* out, int samples) {
  while (samples > 0) {
    if (spareCount_ == 0) {
      if (samples >= kBlock) {
        concealer_->ConcealFrame(out);
        out += kBlock;
        samples -= kBlock;
        continue;
      }
      concealer_->ConcealFrame(spare_);
      spareCount_ = kBlock;
    }
    const int n = std::min(samples, spareCount_);
    std::memcpy(out, spare_ + (kBlock - spareCount_), sizeof(std::int16_t) * n);
    spareCount_ -= n;
    out += n;
    samples -= n;
  }
}

} // namespace VkxMedia
