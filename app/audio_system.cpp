#include "audio_system.h"

#include "alsa_device_list.h"
#include "core_binding.h"
#include "external_device_plugin_system.h"
#include "language_system.h"
#include "log_service.h"

#include <QFile>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <numeric>
#include <optional>
#include <portaudio.h>
#include <stdexcept>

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

// The sines of a tone of `hertz` at `rate` samples a second. A whole number of hertz repeats
// every rate / gcd(hertz, rate) samples (50 to 2,000 for the ring tones, which last 4,000 to
// 16,000): where a tone is longer than that period, the sines of one period are worked out once
// and repeated instead of a std::sin per sample.
class TPeriodicSine {
public:
  TPeriodicSine(double hertz, int rate, int samples) {
    const auto whole = static_cast<long long>(hertz);
    if (rate <= 0 || whole <= 0 || static_cast<double>(whole) != hertz) {
      return;
    }
    gcd_ = std::gcd(whole, static_cast<long long>(rate));
    const long long period = rate / gcd_;
    if (period >= samples) {
      return;
    }
    step_ = whole % rate;
    rate_ = rate;
    sines_.resize(static_cast<std::size_t>(period));
    for (long long k = 0; k < period; ++k) {
      sines_[static_cast<std::size_t>(k)] =
          std::sin(2 * std::numbers::pi * static_cast<double>(k * gcd_) / rate);
    }
  }
  bool Repeats() const { return !sines_.empty(); }
  // sin(2π·hertz·i / rate), within 1e-15 (only while Repeats()).
  double At(int i) const { return sines_[static_cast<std::size_t>(step_ * i % rate_ / gcd_)]; }

private:
  long long gcd_ = 1, step_ = 0, rate_ = 1;
  std::vector<double> sines_;
};

// The successive sines of a tone of `hertz` at `rate` samples a second, sin(2π·hertz·i / rate)
// for i = 0, 1, 2 and on, each turned on from the last by the tone's step; every 256 samples
// the sine is worked out afresh, so the turns add up to less than 1e-12.
class TSineSteps {
public:
  TSineSteps(double hertz, int rate)
      : step_(2 * std::numbers::pi * hertz / rate), cos_(std::cos(step_)), sin_(std::sin(step_)) {}
  double Next() {
    if (i_ % 256 == 0) {
      sine_ = std::sin(step_ * i_);
      cosine_ = std::cos(step_ * i_);
    } else {
      const double sine = sine_ * cos_ + cosine_ * sin_;
      cosine_ = cosine_ * cos_ - sine_ * sin_;
      sine_ = sine;
    }
    ++i_;
    return sine_;
  }

private:
  double step_, cos_, sin_;
  double sine_ = 0, cosine_ = 1;
  long long i_ = 0;
};

// `fast` rounded to even exactly as `exact()`, the sample as the tone's own formula works it out
// (a std::sin per sample), rounds: `fast`, the same sample from a period's or the steps' sines,
// differs from it by less than 1e-6, so only a value within 1e-4 of a half can round
// differently from the formula's, and only such a value is worked out again by the formula.
template <typename Exact> double RoundedAs(double fast, Exact exact) {
  const double rounded = RoundEven(fast);
  return std::abs(fast - rounded) > 0.5 - 1e-4 ? RoundEven(exact()) : rounded;
}

// `scale` · sin(2π·hertz·i / rate) rounded to even as `exact()` rounds it (see RoundedAs).
template <typename Exact>
double ToneSample(const TPeriodicSine& sine, int i, double scale, Exact exact) {
  return sine.Repeats() ? RoundedAs(scale * sine.At(i), exact) : RoundEven(exact());
}

} // namespace

TSound::~TSound() {
  Release();
}

std::unique_ptr<TSound> TSound::CreateTone(int kind, double seconds, int rate) {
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
    return std::make_unique<TSound>();
  }
  return Generated([f1, f2, seconds, rate] {
    const int n = static_cast<int>(RoundEven(rate * seconds));
    std::vector<std::int16_t> samples(static_cast<std::size_t>(n));
    const double w = 2 * std::numbers::pi / rate;
    const TPeriodicSine sine1(f1, rate, n), sine2(f2, rate, n);
    for (int i = 0; i < n; ++i) {
      samples[static_cast<std::size_t>(i)] = static_cast<std::int16_t>(
          ToneSample(sine2, i, 13106.8, [&] { return 13106.8 * std::sin(w * f2 * i); }) +
          ToneSample(sine1, i, 13106.8, [&] { return 13106.8 * std::sin(w * f1 * i); }));
    }
    return samples;
  });
}

std::unique_ptr<TSound> TSound::FromSamples(std::vector<std::int16_t> samples) {
  auto sound = std::make_unique<TSound>();
  sound->samples_ = std::move(samples);
  return sound;
}

std::unique_ptr<TSound> TSound::Generated(std::function<std::vector<std::int16_t>()> make) {
  auto sound = std::make_unique<TSound>();
  sound->make_ = std::move(make);
  return sound;
}

std::unique_ptr<TSound> TSound::CreateDtmf(int index, double seconds, int rate) {
  if (index < 0 || index >= 16) {
    return std::make_unique<TSound>();
  }
  return Generated([pair = kDtmfPairs[index], seconds, rate] {
    const int n = static_cast<int>(RoundEven(rate * seconds));
    std::vector<std::int16_t> samples(static_cast<std::size_t>(n));
    TSineSteps low(pair.Low, rate), high(pair.High, rate);
    for (int i = 0; i < n; ++i) {
      const double fast = 32767 * std::clamp(0.198 * low.Next() + 0.25 * high.Next(), -1.0, 1.0);
      samples[static_cast<std::size_t>(i)] = static_cast<std::int16_t>(RoundedAs(fast, [&] {
        const double t = static_cast<double>(i) / rate;
        const double v = 0.198 * std::sin(2 * std::numbers::pi * pair.Low * t) +
                         0.25 * std::sin(2 * std::numbers::pi * pair.High * t);
        return 32767 * std::clamp(v, -1.0, 1.0);
      }));
    }
    return samples;
  });
}

std::vector<std::int16_t> TSound::Samples() const {
  return make_ ? make_() : samples_;
}

void TSound::Prepare(int rate, bool loop, int pauseMs) {
  Release();
  const VoipEntries& core = Voip();
  if (!core.SoundCreate) {
    return;
  }
  // The core copies the samples: a generated sound is made for it and not kept here.
  const std::vector<std::int16_t> samples = Samples();
  if (samples.empty()) {
    return;
  }
  const int id = core.SoundCreate(samples.data(), static_cast<int>(samples.size() * 2), 2,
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

std::unique_ptr<TSound> TSound::FromWavFile(const QString& fileName) {
  QFile file(fileName);
  if (!file.open(QIODevice::ReadOnly)) {
    throw std::runtime_error(("Error opening file " + fileName).toStdString());
  }
  const QByteArray header = file.read(44);
  if (header.size() < 44) {
    throw std::runtime_error(("Error reading file " + fileName).toStdString());
  }
  const char* h = header.constData();
  auto u16 = [h](int at) {
    return static_cast<unsigned>(static_cast<std::uint8_t>(h[at])) |
           static_cast<unsigned>(static_cast<std::uint8_t>(h[at + 1])) << 8;
  };
  auto u32 = [&u16](int at) { return u16(at) | u16(at + 2) << 16; };
  if (std::memcmp(h, "RIFF", 4) != 0 || std::memcmp(h + 8, "WAVE", 4) != 0 ||
      std::memcmp(h + 12, "fmt ", 4) != 0) {
    throw std::runtime_error("Invalid header in WAV file.");
  }
  if (u16(20) != 1) {
    throw std::runtime_error("The WAV file must be in uncompressed form.");
  }
  if (u16(22) != 1) {
    throw std::runtime_error("The WAV file must have only one channel.");
  }
  if (u32(24) != 8000) {
    throw std::runtime_error("The WAV file must be at 8KHz sample rate.");
  }
  if (u16(34) != 16 || std::memcmp(h + 36, "data", 4) != 0) {
    throw std::runtime_error("The WAV file must have 16 bit samples.");
  }
  // A data part shorter than its header says gives the samples that are there: no more than the
  // file holds is asked for (a header may declare gigabytes in a file of a few bytes).
  const qint64 held = std::max<qint64>(0, file.size() - file.pos());
  const QByteArray data = file.read(std::min<qint64>(u32(40), held));
  auto sound = std::make_unique<TSound>();
  try {
    sound->samples_.resize(static_cast<std::size_t>(data.size()) / 2);
  } catch (const std::bad_alloc&) {
    throw std::runtime_error("Cannot alocate memory.");
  }
  for (std::size_t i = 0; i < sound->samples_.size(); ++i) {
    sound->samples_[i] = static_cast<std::int16_t>(
        static_cast<std::uint8_t>(data[static_cast<qsizetype>(2 * i)]) |
        static_cast<std::uint8_t>(data[static_cast<qsizetype>(2 * i + 1)]) << 8);
  }
  return sound;
}

TAudioSystem::TAudioSystem(TLogSystem* log, TLanguageSystem* language)
    : TSystemBase(log, language) {
  SystemDeviceNames = [](bool input) { return TAlsaDeviceList::Names(input); };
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
  beeper_ = TSound::Generated([] {
    std::vector<std::int16_t> tune;
    auto tone = [&tune](double f, int ms) {
      const TPeriodicSine sine(f, 8000, 8 * ms);
      for (int i = 0; i < 8 * ms; ++i) {
        tune.push_back(static_cast<std::int16_t>(ToneSample(sine, i, 13106.8, [&] {
          return 13106.8 * std::sin(2 * std::numbers::pi * f * i / 8000);
        })));
      }
    };
    tone(196, 650);
    tune.insert(tune.end(), 800, 0);
    tone(165, 500);
    return tune;
  });
  for (int i = 0; i < 16; ++i) {
    dtmf_.push_back(TSound::CreateDtmf(i, 0.15));
  }
}

TAudioSystem::~TAudioSystem() {
  FreeExternalDevices();
}

void TAudioSystem::FreeExternalDevices() {
  external_devices_.reset();
}

void TAudioSystem::PrepareSounds() {
  for (TSound* s : {ring_.get(), ringback_.get(), auto_answer_.get(), beeper_.get()}) {
    s->Prepare(8000, false, 0);
  }
  for (auto& s : dtmf_) {
    s->Prepare(8000, false, 0);
  }
  if (automation_playback_) {
    automation_playback_->Prepare(8000, false, 0);
    automation_playback_->SetSoundVolume(static_cast<int>(std::lround(input_volume_ * 100)));
  }
}

void TAudioSystem::ForgetCoreSounds() {
  for (TSound* s : {ring_.get(), ringback_.get(), auto_answer_.get(), beeper_.get(),
                    automation_playback_.get()}) {
    if (s) {
      s->ForgetCoreId();
    }
  }
  for (auto& s : dtmf_) {
    s->ForgetCoreId();
  }
  current_dtmf_ = nullptr;
}

void TAudioSystem::SetAutomationPlayback(std::unique_ptr<TSound> sound) {
  automation_playback_ = std::move(sound);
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
  if (external_devices_) {
    external_devices_->SetRing(0, true);
  }
}

void TAudioSystem::StopRing(int owner) {
  if (owner != -1 && owner != ring_owner_) {
    return;
  }
  ring_->Stop();
  ring_timer_.stop();
  ring_owner_ = -1;
  if (external_devices_) {
    external_devices_->SetRing(0, false);
  }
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

void TAudioSystem::SetInputVolume(double value) {
  StoreInputVolume(value);
  if (Voip().SetInputVolume) {
    Voip().SetInputVolume(input_volume_);
  }
  // The automation playback goes into the calls in place of the microphone: it follows the
  // input volume.
  if (automation_playback_) {
    automation_playback_->SetSoundVolume(static_cast<int>(std::lround(input_volume_ * 100)));
  }
}

void TAudioSystem::SetOutputVolume(double value) {
  StoreOutputVolume(value);
  if (Voip().SetOutputVolume) {
    Voip().SetOutputVolume(output_volume_);
  }
}

namespace {

struct TDeviceTexts {
  const char* NotFound;
  const char* CannotSet;
  const char* Selected;
  int Direction;
};

const TDeviceTexts& DeviceTexts(int kind) {
  static const TDeviceTexts texts[] = {
      {"error_input_device_not_found", "error_input_device_cannot_set",
       "Selected input audio device = ", 0},
      {"error_output_device_not_found", "error_output_device_cannot_set",
       "Selected output audio device = ", 1},
      {"error_ring_device_not_found", "error_ring_device_cannot_set",
       "Selected ringing audio device = ", 1}};
  return texts[kind];
}

QString CoreDeviceName(int index) {
  const VoipEntries& core = Voip();
  const auto* info =
      core.GetDeviceInfo ? static_cast<const PaDeviceInfo*>(core.GetDeviceInfo(index)) : nullptr;
  return info && info->name ? QString::fromUtf8(info->name) : QString();
}

int CoreDeviceDirection(int index) {
  const VoipEntries& core = Voip();
  const void* info = core.GetDeviceInfo ? core.GetDeviceInfo(index) : nullptr;
  return info && core.GetDeviceDirection ? core.GetDeviceDirection(info) : -1;
}

int CoreDeviceCount() {
  return Voip().GetDeviceCount ? std::max(0, Voip().GetDeviceCount()) : 0;
}

QStringList CoreDevices(int direction) {
  QStringList names;
  for (int i = 0, n = CoreDeviceCount(); i < n; ++i) {
    if (CoreDeviceDirection(i) == direction) {
      names << CoreDeviceName(i);
    }
  }
  return names;
}

} // namespace

std::vector<TCoreAudioDevice> CoreAudioDevices() {
  std::vector<TCoreAudioDevice> devices;
  const VoipEntries& core = Voip();
  for (int i = 0, n = CoreDeviceCount(); i < n; ++i) {
    if (core.GetDeviceInfo && core.GetDeviceInfo(i)) {
      devices.push_back({i, CoreDeviceName(i), CoreDeviceDirection(i)});
    }
  }
  return devices;
}

QStringList TAudioSystem::GetInputDeviceList() const {
  return CoreDevices(0);
}

QStringList TAudioSystem::GetOutputDeviceList() const {
  return CoreDevices(1);
}

bool TAudioSystem::SetInputDevice(const QString& name) {
  return SetDevice(Kind::Input, name);
}

bool TAudioSystem::SetOutputDevice(const QString& name) {
  return SetDevice(Kind::Output, name);
}

bool TAudioSystem::SetRingingDevice(const QString& name) {
  return SetDevice(Kind::Ringing, name);
}

bool TAudioSystem::SetDevice(Kind kind, const QString& name) {
  if (name.isEmpty()) {
    return false;
  }
  const int k = static_cast<int>(kind);
  const TDeviceTexts& texts = DeviceTexts(k);
  const VoipEntries& core = Voip();
  int (*set)(int) = kind == Kind::Input    ? core.SetInputDevice
                    : kind == Kind::Output ? core.SetOutputDevice
                                           : core.SetRingingDevice;
  QString& desired = kind == Kind::Input    ? DesiredInputDevice
                     : kind == Kind::Output ? DesiredOutputDevice
                                            : DesiredRingingDevice;
  QString& selected = kind == Kind::Input    ? SelectedInputDevice
                      : kind == Kind::Output ? SelectedOutputDevice
                                             : SelectedRingingDevice;
  int index = -1;
  for (int i = 0, n = CoreDeviceCount(); i < n; ++i) {
    if (CoreDeviceName(i) == name && CoreDeviceDirection(i) == texts.Direction) {
      index = i;
      break;
    }
  }
  const char* failure = nullptr;
  if (index < 0) {
    failure = texts.NotFound;
  } else if (!set || set(index) != VOIP_OK) {
    failure = texts.CannotSet;
  }
  bool result = true;
  if (failure) {
    QString text = language_ ? language_->GetText(failure) : QString::fromLatin1(failure);
    ReplaceTextParam(1, name, text);
    Log(log_, text, 0);
    selected = QStringLiteral("default");
    int (*fallback)() =
        kind == Kind::Input ? core.GetDefaultInputDevice : core.GetDefaultOutputDevice;
    if (set && fallback) {
      set(fallback());
    }
    result = false;
  } else {
    desired = name;
    selected = name;
  }
  Log(log_, QLatin1String(texts.Selected) + selected, 3);
  return result;
}

bool TAudioSystem::ApplySettings(const TAccountBase*) {
  const VoipEntries& core = Voip();
  if (core.SetAudioOption) {
    core.SetAudioOption(AutoMicSelection ? 1 : 0);
  }
  SetInputDevice(DesiredInputDevice);
  SetOutputDevice(DesiredOutputDevice);
  SetRingingDevice(DesiredRingingDevice);
  if (core.SetMicBoost) {
    core.SetMicBoost(MicBoost ? 1 : 0);
  }
  if (core.SetEchoCancellation) {
    core.SetEchoCancellation(EchoCancellation ? 1 : 0);
  }
  if (core.GetInputVolume) {
    StoreInputVolume(core.GetInputVolume());
  }
  if (core.GetOutputVolume) {
    StoreOutputVolume(core.GetOutputVolume());
  }
  if (core.SetAgc) {
    core.SetAgc(UseAgc ? 1 : 0);
  }
  if (core.SetNoiseSuppression) {
    core.SetNoiseSuppression(UseNoiseSuppression ? 1 : 0);
  }
  if (UseExternalDevices && !external_devices_) {
    const QString folder = PluginFolder ? PluginFolder() : QString();
    external_devices_ = std::make_unique<TExternalDevicePluginSystem>(log_, folder);
    external_devices_->OpenDevice(0);
    if (OnExternalDevicesCreated) {
      OnExternalDevicesCreated(*external_devices_);
    }
  } else if (!UseExternalDevices && external_devices_) {
    FreeExternalDevices();
  }
  return true;
}

void TAudioSystem::CheckAudioDevices() {
  struct Check {
    Kind kind;
    const QString& desired;
    const QString& selected;
    const char* noneText;
    const char* mapperText;
    const char* listText;
    const char* currentText;
    const char* absentText;
    bool marked = false;
  };
  Check checks[] = {
      {Kind::Output, DesiredOutputDevice, SelectedOutputDevice,
       "No output device is selected. Reseting audio driver because we are using the output "
       "mapper device",
       "Reseting audio driver because we are using the output mapper device",
       "Currently persent output devices (direct ALSA) : ", "Current output device = ",
       "Desired output device is not present = "},
      {Kind::Input, DesiredInputDevice, SelectedInputDevice,
       "No input device is selected. Reseting audio driver because we are using the input mapper "
       "device",
       "Reseting audio driver because we are using the input mapper device",
       "Currently persent input devices (direct ALSA) : ", "Current input device = ",
       "Desired intput device is not present = "},
      {Kind::Ringing, DesiredRingingDevice, SelectedRingingDevice,
       "No ringing output device is selected. Reseting audio driver because we are using the "
       "ringing output mapper device",
       "Reseting audio driver because we are using the ringing output mapper device",
       "Currently persent output devices (direct ALSA) : ", "Current ringing device = ",
       "Desired ringing device is not present = "},
  };
  bool reset = false;
  std::optional<QStringList> scans[2]; // output, input
  for (Check& c : checks) {
    if (c.desired.isEmpty()) {
      Log(log_, QLatin1String(c.noneText), 3);
      reset = true;
      continue;
    }
    // The system's default device follows the system's own choice, as the mapper did.
    if (c.desired == QLatin1String("default")) {
      Log(log_, QLatin1String(c.mapperText), 3);
      reset = true;
      continue;
    }
    Log(log_, QLatin1String(c.listText), 3);
    bool present = false;
    // Each direction's list is read once: a scan tries to open every device.
    std::optional<QStringList>& scanned = scans[c.kind == Kind::Input ? 1 : 0];
    if (!scanned) {
      scanned = SystemDeviceNames ? SystemDeviceNames(c.kind == Kind::Input) : QStringList();
    }
    const QStringList& names = *scanned;
    for (const QString& name : names) {
      Log(log_, QStringLiteral("    ") + name, 3);
      present = present || name == c.desired;
    }
    if (c.selected != c.desired && present) {
      Log(log_,
          QLatin1String(c.currentText) + c.selected + QStringLiteral("; Desired = ") + c.desired,
          3);
      reset = c.marked = true;
    } else if (c.selected == c.desired && !present) {
      Log(log_, QLatin1String(c.absentText) + c.desired, 3);
      reset = c.marked = true;
    }
  }
  if (!reset) {
    return;
  }
  Log(log_, QStringLiteral("Reseting audio driver"), 3);
  if (Voip().RedetectDevices) {
    Voip().RedetectDevices();
  }
  for (const Check& c : checks) {
    if (c.marked) {
      SetDevice(c.kind, c.desired);
    }
  }
}

void TAudioSystem::RebuildRingSound() {
  ring_.reset();
  std::string refused;
  if (!RingToneFile.isEmpty()) {
    try {
      ring_ = TSound::FromWavFile(RingToneFile);
    } catch (const std::exception& error) {
      refused = error.what();
    }
  }
  if (!ring_) {
    ring_ = TSound::CreateTone(0, 1.2);
  }
  ring_->Prepare(8000, false, 0);
  if (!refused.empty()) {
    throw std::runtime_error(refused);
  }
}

} // namespace vkx::app
