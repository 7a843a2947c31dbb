/*
 * Sits between the mixer and one audio source, so that the mixer can read and write at its own
 * rate whatever the source's rate is. SetRate decides once whether resampling is needed, and Read
 * and Write then follow that decision through converting_, ratio_ and rate_. Both size the source
 * side with SourceSamples and, when converting, share scratch_ as the source-side block, so they
 * must not run at the same time.
 */
#include "media_stream_container.h"

#include "sound_media_stream_source.h"

#include <algorithm>
#include <new>

namespace VkxMedia {

MediaStreamContainer::MediaStreamContainer(MediaStreamSource* source, std::uint32_t mixerRate)
    : source_(source), sound_(dynamic_cast<SoundMediaStreamSource*>(source)), rate_(mixerRate) {
  // A -2 from SetRate still leaves a usable object, which passes samples through unconverted.
  if (source_) {
    SetRate(mixerRate);
  }
}

int MediaStreamContainer::SetRate(std::uint32_t mixerRate) {
  if (!source_) {
    return -2;
  }
  const std::uint32_t sourceRate = static_cast<std::uint32_t>(source_->GetSampleRate());
  // The old resamplers go first, so a rate refused below cannot leave converting_ set with
  // converters for the previous rate.
  if (converting_) {
    upResampler_.reset();
    downResampler_.reset();
    converting_ = false;
  }
  rate_ = sourceRate;
  if (sourceRate == 0 || mixerRate == 0 || sourceRate == mixerRate) {
    ratio_ = 0;
  } else {
    // The quotient of the larger by the smaller rate: 8000 and 16000 give 2, in either order.
    ratio_ = sourceRate > mixerRate ? sourceRate / mixerRate : mixerRate / sourceRate;
  }
  if (ratio_ != 2 && ratio_ != 4) {
    return -2;
  }
  const RateCode source = AudioResampler::CodeForRate(static_cast<int>(sourceRate));
  const RateCode mixer = AudioResampler::CodeForRate(static_cast<int>(mixerRate));
  upResampler_ = std::make_unique<AudioResampler>(mixer, source);
  downResampler_ = std::make_unique<AudioResampler>(source, mixer);
  rate_ = mixerRate;
  converting_ = true;
  return 0;
}

// With ratio 2 and 160 mixer samples, a slower source handles 80 and a faster one 320.
std::int32_t MediaStreamContainer::SourceSamples(std::int32_t count) const {
  if (!converting_) {
    return count;
  }
  const bool sourceSlower = static_cast<std::uint32_t>(source_->GetSampleRate()) < rate_;
  return sourceSlower ? count / static_cast<std::int32_t>(ratio_)
                      : count * static_cast<std::int32_t>(ratio_);
}

int MediaStreamContainer::Read(std::int16_t* buffer, std::int32_t count) {
  if (!buffer) {
    return -2;
  }
  // Silence is written before the other checks, so a failed read does not leave old samples in the
  // buffer; a negative count fills nothing.
  std::fill(buffer, buffer + std::max<std::int32_t>(count, 0), 0);
  if (!source_ || count <= 0) {
    return -2;
  }
  const std::int32_t n = SourceSamples(count);
  int result;
  if (!converting_) {
    std::uint16_t bytes = static_cast<std::uint16_t>(n * 2);
    result = source_->ReadDecoded(buffer, &bytes);
  } else {
    try {
      scratch_.resize(static_cast<std::size_t>(n));
    } catch (const std::bad_alloc&) {
      return -2;
    }
    std::fill(scratch_.begin(), scratch_.end(), 0);
    std::uint16_t bytes = static_cast<std::uint16_t>(n * 2);
    result = source_->ReadDecoded(scratch_.data(), &bytes);
    int produced = 0;
    upResampler_->Process(scratch_.data(), n, buffer, &produced);
  }
  // The position moves by the time requested, whatever the source returned: 80 samples at 8000 Hz
  // are 80 / 8 = 10 ms.
  if (SoundMediaStreamSource* sound = sound_) {
    const int perMs = source_->GetSampleRate() / 1000;
    if (perMs > 0) {
      sound->AdvancePosition(n / perMs);
    }
  }
  return result;
}

int MediaStreamContainer::Write(const std::int16_t* buffer, std::int32_t count) {
  if (!buffer || !source_ || count <= 0) {
    return -2;
  }
  const std::int32_t n = SourceSamples(count);
  if (!converting_) {
    return source_->WriteCaptured(buffer, static_cast<std::uint16_t>(n * 2));
  }
  try {
    scratch_.resize(static_cast<std::size_t>(std::max(n, count)));
  } catch (const std::bad_alloc&) {
    return -2;
  }
  int produced = 0;
  downResampler_->Process(buffer, count, scratch_.data(), &produced);
  return source_->WriteCaptured(scratch_.data(), static_cast<std::uint16_t>(n * 2));
}

} // namespace VkxMedia
