#include "audio_system.h"

#include "core_binding.h"
#include "log_service.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace vkx::app {

namespace {

constexpr int kPlaybackDevice = 0;
constexpr int kRingingDevice = 1;

struct DtmfPair {
  double Low, High;
};
constexpr DtmfPair kDtmfPairs[16] = {
    {941, 1336}, {697, 1209}, {697, 1336}, {697, 1477}, {770, 1209}, {770, 1336},
    {770, 1477}, {852, 1209}, {852, 1336}, {852, 1477}, {941, 1209}, {941, 1477},
    {697, 1633}, {770, 1633}, {852, 1633}, {941, 1633},
};

double RoundEven(double x) {
  return std::nearbyint(x);
}

} // namespace

TSound::~TSound() {
  Release();
}

std::unique_ptr<TSound> TSound::CreateTone(int kind, double seconds, int rate) {
  auto sound = std::make_unique<TSound>();
  double f1 = 0, f2 = 0;
  switch (kind) {
  case 0:
    f1 = 520, f2 = 480;
    break;
  case 1:
    f1 = 480, f2 = 440;
    break;
  case 2:
    f1 = 440, f2 = 440;
    break;
  default:
    return sound;
  }
  const int n = static_cast<int>(RoundEven(rate * seconds));
  sound->samples_.resize(static_cast<std::size_t>(n));
  const double w = 2 * std::numbers::pi / rate;
  for (int i = 0; i < n; ++i) {
    sound->samples_[static_cast<std::size_t>(i)] = static_cast<std::int16_t>(
        RoundEven(13106.8 * std::sin(w * f2 * i)) + RoundEven(13106.8 * std::sin(w * f1 * i)));
  }
  return sound;
}

std::unique_ptr<TSound> TSound::FromSamples(std::vector<std::int16_t> samples) {
  auto sound = std::make_unique<TSound>();
  sound->samples_ = std::move(samples);
  return sound;
}

std::unique_ptr<TSound> TSound::CreateDtmf(int index, double seconds, int rate) {
  auto sound = std::make_unique<TSound>();
  if (index < 0 || index >= 16) {
    return sound;
  }
  const int n = static_cast<int>(RoundEven(rate * seconds));
  sound->samples_.resize(static_cast<std::size_t>(n));
  const DtmfPair pair = kDtmfPairs[index];
  for (int i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / rate;
    double v = 0.198 * std::sin(2 * std::numbers::pi * pair.Low * t) +
               0.25 * std::sin(2 * std::numbers::pi * pair.High * t);
    v = std::clamp(v, -1.0, 1.0);
    sound->samples_[static_cast<std::size_t>(i)] = static_cast<std::int16_t>(RoundEven(32767 * v));
  }
  return sound;
}

void TSound::Prepare(int rate, bool loop, int pauseMs) {
  Release();
  const VoipEntries& core = Voip();
  if (!core.SoundCreate || samples_.empty()) {
    return;
  }
  const int id = core.SoundCreate(samples_.data(), static_cast<int>(samples_.size() * 2), 2,
                                  static_cast<short>(rate), loop ? 1 : 0, pauseMs);
  core_id_ = id < 0 ? -1 : id;
}

void TSound::Release() {
  if (core_id_ == -1) {
    return;
  }
  const VoipEntries& core = Voip();
  if (core.SoundStop) {
    core.SoundStop(core_id_, device_);
  }
  if (core.SoundDestroy) {
    core.SoundDestroy(core_id_);
  }
  core_id_ = -1;
}

void TSound::Play(int device) {
  if (core_id_ == -1) {
    return;
  }
  device_ = device;
  if (Voip().SoundPlay) {
    Voip().SoundPlay(core_id_, device);
  }
}

void TSound::Stop() {
  if (Voip().SoundStop) {
    Voip().SoundStop(core_id_, device_);
  }
}

void TSound::StartPlayback(int mode) {
  if (core_id_ != -1 && Voip().PlaybackStart) {
    Voip().PlaybackStart(core_id_, mode);
  }
}

void TSound::SetSoundVolume(int percent) {
  if (Voip().SetSoundVolume) {
    Voip().SetSoundVolume(percent);
  }
}

TAudioSystem::TAudioSystem(TLogSystem* log) : log_(log) {
  ring_timer_.setInterval(5000);
  ringback_timer_.setInterval(6000);
  QObject::connect(&ring_timer_, &QTimer::timeout, [this] { PlayRing(); });
  QObject::connect(&ringback_timer_, &QTimer::timeout, [this] {
    ringback_->Stop();
    ringback_->Play(kPlaybackDevice);
  });
  ring_ = TSound::CreateTone(0, 1.2);
  ringback_ = TSound::CreateTone(1, 2.0);
  auto_answer_ = TSound::CreateTone(2, 0.5);
  // The PC-speaker tune of the ring: 196 Hz for 650 ms, 100 ms pause, 165 Hz for 500 ms,
  // played through the core's ringing device.
  {
    std::vector<std::int16_t> tune;
    auto tone = [&tune](double f, int ms) {
      for (int i = 0; i < 8 * ms; ++i) {
        tune.push_back(static_cast<std::int16_t>(
            RoundEven(13106.8 * std::sin(2 * std::numbers::pi * f * i / 8000))));
      }
    };
    tone(196, 650);
    tune.insert(tune.end(), 800, 0);
    tone(165, 500);
    beeper_ = TSound::FromSamples(std::move(tune));
  }
  for (int i = 0; i < 16; ++i) {
    dtmf_.push_back(TSound::CreateDtmf(i, 0.15));
  }
}

TAudioSystem::~TAudioSystem() = default;

void TAudioSystem::PrepareSounds() {
  for (TSound* s : {ring_.get(), ringback_.get(), auto_answer_.get(), beeper_.get()}) {
    s->Prepare(8000, false, 0);
  }
  for (auto& s : dtmf_) {
    s->Prepare(8000, false, 0);
  }
}

void TAudioSystem::PlayRing() {
  if (RingingMuted) {
    return;
  }
  ring_->Stop();
  ring_->Play(kRingingDevice);
  if (PcSpeakerRing) {
    beeper_->Stop();
    beeper_->Play(kRingingDevice);
  }
}

void TAudioSystem::StartRing(int owner) {
  ring_owner_ = owner;
  PlayRing();
  ring_timer_.start();
}

void TAudioSystem::StopRing(int owner) {
  if (owner != -1 && owner != ring_owner_) {
    return;
  }
  ring_->Stop();
  ring_timer_.stop();
  ring_owner_ = -1;
}

void TAudioSystem::StartRingback(int owner) {
  ringback_owner_ = owner;
  ringback_->Stop();
  ringback_->Play(kPlaybackDevice);
  ringback_timer_.start();
}

void TAudioSystem::StopRingback(int owner) {
  if (owner != -1 && owner != ringback_owner_) {
    return;
  }
  ringback_->Stop();
  ringback_timer_.stop();
  ringback_owner_ = -1;
}

void TAudioSystem::PlayDtmfTone(int index) {
  if (DisableDtmfSounds) {
    return;
  }
  if (current_dtmf_) {
    current_dtmf_->Stop();
  }
  if (index >= 0 && index < static_cast<int>(dtmf_.size())) {
    dtmf_[static_cast<std::size_t>(index)]->Play(kPlaybackDevice);
    current_dtmf_ = dtmf_[static_cast<std::size_t>(index)].get();
  }
}

void TAudioSystem::SendDtmfTone(int index) {
  if (index < 0 || index >= static_cast<int>(dtmf_.size())) {
    return;
  }
  TSound& s = *dtmf_[static_cast<std::size_t>(index)];
  s.SetSoundVolume(100);
  s.StartPlayback(2);
}

void TAudioSystem::PlayAutoAnswerTone() {
  auto_answer_->Stop();
  auto_answer_->Play(kPlaybackDevice);
}

void TAudioSystem::StoreInputVolume(double value) {
  input_volume_ = std::clamp(value, 0.0, 1.0);
}

void TAudioSystem::StoreOutputVolume(double value) {
  output_volume_ = std::clamp(value, 0.0, 1.0);
}

} // namespace vkx::app
