#include "echo_canceller.h"

#include "log.h"

#include <webrtc/modules/audio_processing/include/audio_processing.h>
#include <webrtc/modules/interface/module_common_types.h>

#include <algorithm>
#include <cmath>

namespace VkxMedia {

namespace {
constexpr const char* kLog = "media";
constexpr int kMaxLevel = 65535;

void Fill(webrtc::AudioFrame& audio, const std::int16_t* samples, int count, int rate) {
  audio.Reset(); // what the library set in the last frame; the samples are overwritten below
  audio.sample_rate_hz_ = rate;
  audio.num_channels_ = 1;
  audio.samples_per_channel_ = static_cast<size_t>(count);
  std::copy(samples, samples + count, audio.data_);
}

bool SupportedRate(int rate) {
  return rate == 8000 || rate == 16000 || rate == 32000 || rate == 48000;
}
} // namespace

int EchoCanceller::DelayFor(double inputLatency, double outputLatency) {
  const int delay = static_cast<int>((inputLatency + outputLatency) * 1000.0 * 0.6);
  return std::min(delay, 500);
}

EchoCanceller::EchoCanceller(const Settings& settings, VolumeReader readVolume,
                             VolumeWriter writeVolume)
    : sampleRate_(settings.sampleRate), framesPerBuffer_(settings.framesPerBuffer),
      inputLatency_(settings.inputLatency), outputLatency_(settings.outputLatency),
      delayMs_(DelayFor(settings.inputLatency, settings.outputLatency)),
      frame_(std::make_unique<webrtc::AudioFrame>()), readVolume_(std::move(readVolume)),
      writeVolume_(std::move(writeVolume)) {
  VKX_DEBUG(kLog, "EC::Create");
  Reset();
}

EchoCanceller::~EchoCanceller() {
  VKX_DEBUG(kLog, "EC::~EC");
}

bool EchoCanceller::Reset() {
  std::lock_guard lock(lock_);
  apm_.reset();
  if (!SupportedRate(sampleRate_)) {
    VKX_DEBUG(kLog, "EC::Reset: no processing at " << sampleRate_ << " Hz");
    return false;
  }
  webrtc::Config config;
  // The classic analog gain control: it works on the level range given below (the newer one
  // assumes 0..255 and steers the volume itself).
  config.Set<webrtc::ExperimentalAgc>(new webrtc::ExperimentalAgc(false));
  std::unique_ptr<webrtc::AudioProcessing> apm(webrtc::AudioProcessing::Create(config));
  if (!apm ||
      apm->Initialize(sampleRate_, sampleRate_, sampleRate_, webrtc::AudioProcessing::kMono,
                      webrtc::AudioProcessing::kMono, webrtc::AudioProcessing::kMono) != 0) {
    return false;
  }
  // Adaptive-analog gain control with the library's defaults (3 dBFS target, 9 dB
  // compression, limiter on); the analog level is the mixer volume scaled to 0..65535.
  apm->gain_control()->set_mode(webrtc::GainControl::kAdaptiveAnalog);
  apm->gain_control()->set_analog_level_limits(0, kMaxLevel);
  apm->gain_control()->set_target_level_dbfs(3);
  apm->gain_control()->set_compression_gain_db(9);
  apm->gain_control()->enable_limiter(true);
  apm_ = std::move(apm);
  ApplySwitchesLocked();
  VKX_DEBUG(kLog, "EC::Reset");
  return true;
}

void EchoCanceller::ApplySwitchesLocked() {
  if (!apm_) {
    return;
  }
  apm_->echo_cancellation()->Enable(ecOn_);
  apm_->gain_control()->Enable(agcOn_);
  apm_->noise_suppression()->Enable(nsOn_);
}

void EchoCanceller::SetEc(bool on) {
  std::lock_guard lock(lock_);
  VKX_DEBUG(kLog, "EC: " << ecOn_ << " -> " << on);
  ecOn_ = on;
  ApplySwitchesLocked();
}

void EchoCanceller::SetAgc(bool on) {
  std::lock_guard lock(lock_);
  VKX_DEBUG(kLog, "EC: AGC: " << agcOn_ << " -> " << on);
  agcOn_ = on;
  ApplySwitchesLocked();
}

void EchoCanceller::SetNs(bool on) {
  std::lock_guard lock(lock_);
  VKX_DEBUG(kLog, "EC: NS: " << nsOn_ << " -> " << on);
  nsOn_ = on;
  ApplySwitchesLocked();
}

void EchoCanceller::SetInputLatency(double seconds) {
  std::lock_guard lock(lock_);
  if (std::fabs(seconds - inputLatency_) > 0.00001) {
    inputLatency_ = seconds;
    delayMs_ = DelayFor(inputLatency_, outputLatency_);
  }
}

void EchoCanceller::SetOutputLatency(double seconds) {
  std::lock_guard lock(lock_);
  if (std::fabs(seconds - outputLatency_) > 0.00001) {
    outputLatency_ = seconds;
    delayMs_ = DelayFor(inputLatency_, outputLatency_);
  }
}

bool EchoCanceller::ready() const {
  std::lock_guard lock(lock_);
  return apm_ != nullptr;
}
bool EchoCanceller::ecOn() const {
  std::lock_guard lock(lock_);
  return ecOn_;
}
bool EchoCanceller::agcOn() const {
  std::lock_guard lock(lock_);
  return agcOn_;
}
bool EchoCanceller::nsOn() const {
  std::lock_guard lock(lock_);
  return nsOn_;
}
int EchoCanceller::delayMs() const {
  std::lock_guard lock(lock_);
  return delayMs_;
}

void EchoCanceller::ProcessFarEnd(const std::int16_t* block, int count) {
  std::lock_guard lock(lock_);
  if (!apm_ || !block || (!ecOn_ && !agcOn_)) {
    return;
  }
  const int frame = sampleRate_ / 100;
  webrtc::AudioFrame& audio = *frame_;
  for (int done = 0; done + frame <= count; done += frame) {
    Fill(audio, block + done, frame, sampleRate_);
    apm_->ProcessReverseStream(&audio);
  }
}

void EchoCanceller::ProcessCapture(std::int16_t* block, int count) {
  std::lock_guard lock(lock_);
  if (!apm_ || !block || count <= 0 || (!ecOn_ && !agcOn_ && !nsOn_)) {
    return;
  }
  const int frame = sampleRate_ / 100;
  int level = 0;
  if (agcOn_ && readVolume_) {
    level = std::clamp(static_cast<int>(readVolume_() * 65536.0), 0, kMaxLevel);
  }
  int answered = level;
  webrtc::AudioFrame& audio = *frame_;
  // A tail shorter than 10 ms (never with 20 ms blocks) passes unprocessed.
  for (int done = 0; done + frame <= count; done += frame) {
    Fill(audio, block + done, frame, sampleRate_);
    if (ecOn_) {
      apm_->set_stream_delay_ms(delayMs_);
      apm_->echo_cancellation()->set_stream_drift_samples(0);
    }
    if (agcOn_) {
      apm_->gain_control()->set_stream_analog_level(answered);
    }
    const int processed = apm_->ProcessStream(&audio);
    if (processed != 0) {
      continue; // the block keeps the microphone signal
    }
    if (agcOn_) {
      answered = apm_->gain_control()->stream_analog_level();
    }
    std::copy(audio.data_, audio.data_ + frame, block + done);
  }
  if (agcOn_ && answered != level && writeVolume_) {
    writeVolume_(answered / 65536.0);
  }
}

} // namespace VkxMedia
