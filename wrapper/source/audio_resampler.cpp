/*
 * Picks decimation, interpolation or plain copying once, at construction, and then converts each
 * block that way.
 */
#include "audio_resampler.h"

#include <algorithm>

namespace VkxMedia {

RateCode AudioResampler::CodeForRate(int rate) {
  switch (rate) {
  case 32000:
    return kRate32000;
  case 16000:
    return kRate16000;
  case 8000:
    return kRate8000;
  default:
    return kRateOther;
  }
}

AudioResampler::AudioResampler(RateCode target, RateCode source)
    : sourceRate_(source), targetRate_(target) {
  // If Setup turns the pair down, factor_ keeps its initial 0, which Process takes as the sign to
  // copy samples through, so produced equals count.
  if (filter_.Setup(source, target)) {
    factor_ = filter_.factor();
    // A larger code is a slower rate.
    decimate_ = static_cast<int>(target) > static_cast<int>(source);
  }
}

int AudioResampler::Process(const std::int16_t* in, int count, std::int16_t* out, int* produced) {
  if (!in || !out || !produced) {
    return -2;
  }
  if (factor_ == 0) {
    std::copy(in, in + count, out);
    *produced = count;
  } else if (decimate_) {
    *produced = filter_.Decimate(in, count, out);
  } else {
    *produced = filter_.Interpolate(in, count, out);
  }
  return 0;
}

} // namespace VkxMedia
