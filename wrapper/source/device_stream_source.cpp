/*
 * Carries audio between the sound device driver and an owner through two byte rings. WriteCaptured
 * fills the capture ring that Read empties; Write fills the playback ring that ReadDecoded
 * empties. Create must come before Start, which registers the object with the driver for both
 * directions, and Stop removes it again. Read and Write refuse to work unless started, while the
 * other two do not check.
 */
#include "device_stream_source.h"

#include "audio_device_driver.h"

#include <cstring>

namespace VkxMedia {

AudioMediaStreamSource::AudioMediaStreamSource(std::uint16_t rate, int inputDeviceIndex,
                                               int outputDeviceIndex)
    : MediaStreamSource(2, rate, StreamDirection::Both), inputDeviceIndex_(inputDeviceIndex),
      outputDeviceIndex_(outputDeviceIndex), frameSamples_(rate / 50),
      captureRing_(std::make_unique<VkxRingBuffer>(kRingBytes)),
      playbackRing_(std::make_unique<VkxRingBuffer>(kRingBytes)) {
  skewRing_ = skew_.Init();
}

AudioMediaStreamSource::~AudioMediaStreamSource() {
  if (IsStarted()) {
    Stop();
  }
}

int AudioMediaStreamSource::Create() {
  if (created_) {
    return -2;
  }
  created_ = true;
  return 0;
}

int AudioMediaStreamSource::Destroy() {
  if (!created_) {
    return -2;
  }
  // Stopping must come before created_ is cleared, since Stop does nothing once it is false and
  // the streams would stay registered.
  if (IsStarted()) {
    Stop();
  }
  created_ = false;
  return 0;
}

int AudioMediaStreamSource::Start() {
  if (IsStarted() || !created_) {
    return 0;
  }
  setState(1);
  const int input = AudioDeviceDriver::AddInputStream(this);
  const int output = AudioDeviceDriver::AddOutputStream(this);
  // Both registrations are attempted even if the first fails; the input's error takes precedence.
  return input != 0 ? input : output;
}

int AudioMediaStreamSource::Stop() {
  if (!IsStarted() || !created_) {
    return 0;
  }
  setState(0);
  const int input = AudioDeviceDriver::RemoveInputStream(GetId());
  const int output = AudioDeviceDriver::RemoveOutputStream(GetId());
  return input != 0 ? input : output;
}

int AudioMediaStreamSource::Read(void* buffer, std::uint16_t* bytes) {
  if (!IsStarted() || !created_ || !buffer || !bytes) {
    return -2;
  }
  // `bytes` is the room on entry and the amount actually read on return.
  std::int32_t length = *bytes;
  captureRing_->Read(buffer, &length);
  *bytes = static_cast<std::uint16_t>(length);
  return 0;
}

int AudioMediaStreamSource::Write(const void* buffer, std::uint16_t bytes) {
  if (!IsStarted() || !created_ || !buffer) {
    return -2;
  }
  return playbackRing_->Write(buffer, bytes);
}

int AudioMediaStreamSource::ReadDecoded(void* buffer, std::uint16_t* bytes) {
  if (!playbackRing_ || !buffer || !bytes) {
    return -2;
  }
  auto* out = static_cast<std::uint8_t*>(buffer);
  const std::int32_t wanted = *bytes & ~1;
  // Clearing the block first means that whatever cannot be filled plays as silence.
  std::memset(out, 0, *bytes);
  // Samples left over from the last stretch come first.
  std::int32_t got = skewRing_ ? skewRing_->Read(out, wanted) : 0;
  std::int32_t rest = wanted - got;
  playbackRing_->Read(out + got, &rest);
  got += rest;
  const std::int32_t missing = (wanted - got) / 2;
  // Only short gaps are stretched. For 320 bytes the limit is 40 missing samples, so at least 240
  // bytes must have arrived.
  if (got < wanted && skewRing_ && missing <= wanted / 8 && got >= 2) {
    if (SkewAdjust(skew_, reinterpret_cast<std::int16_t*>(out), got / 2, missing) > 0) {
      skewRing_->Read(out + got, wanted - got);
    }
  }
  return 0;
}

int AudioMediaStreamSource::WriteCaptured(const void* buffer, std::uint16_t bytes) {
  if (!captureRing_ || !buffer) {
    return -2;
  }
  return captureRing_->Write(buffer, bytes);
}

} // namespace VkxMedia
