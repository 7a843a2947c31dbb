// The audio system's devices: selection by name in the core's list with its fallbacks, the
// device lists, the check after a device change, volumes, WAV ring tones, and the system's
// own device list read from ALSA with a configuration in a temporary HOME.
#include "alsa_device_list.h"
#include "audio_system.h"
#include "core_binding.h"
#include "language_system.h"
#include "log_service.h"
#include "spine_test_support.h"

#include <QFile>
#include <QTemporaryDir>
#include <alsa/asoundlib.h>
#include <cmath>
#include <functional>
#include <numbers>

namespace vkx::app {
namespace {

class AudioDevicesTest : public testing::Test {
protected:
  AudioDevicesTest() {
    test::UseCore(FAKE_CORE_PATH);
    test::TakeFakeCalls();
    log.SetEchoToStderr(false);
    log.SetMaxLevel(3);
    log.SetLogForm([this](const QString& line) { logged << line; });
    language.SetLanguageByName(QStringLiteral("English"));
  }
  ~AudioDevicesTest() override {
    test::FakeExport<void (*)(int)>("FakeCoreRefuseOutputDevice")(-1);
    VoipLibrary::Instance().UnloadForTests();
  }
  int Count(const QString& text) const {
    return static_cast<int>(std::count_if(logged.begin(), logged.end(),
                                          [&text](const QString& l) { return l.contains(text); }));
  }

  TLogSystem log;
  QStringList logged;
  TLanguageSystem language{&log};
  TAudioSystem audio{&log, &language};
};

struct SelectCase {
  const char* name;
  std::function<bool(TAudioSystem&, const QString&)> set;
  bool result;
  const char* call;     // the core call made
  const char* selected; // the device in use afterwards
  const char* text;     // the line logged at level 0, or ""
};

TEST_F(AudioDevicesTest, SelectionByExactNameWithFallbackToTheDefault) {
  test::FakeExport<void (*)(int)>("FakeCoreRefuseOutputDevice")(3);
  auto in = [](TAudioSystem& a, const QString& n) { return a.SetInputDevice(n); };
  auto out = [](TAudioSystem& a, const QString& n) { return a.SetOutputDevice(n); };
  auto ring = [](TAudioSystem& a, const QString& n) { return a.SetRingingDevice(n); };
  const SelectCase cases[] = {
      {"Mic A", in, true, "SetInputDevice 1", "Mic A", ""},
      {"mic a", in, false, "SetInputDevice 0", "default", "Input device 'mic a' not found."},
      {"Duplex D", in, false, "SetInputDevice 0", "default", "Input device 'Duplex D' not found."},
      {"Speaker B", in, false, "SetInputDevice 0", "default",
       "Input device 'Speaker B' not found."},
      {"Speaker B", out, true, "SetOutputDevice 2", "Speaker B", ""},
      {"Headset C", out, false, "SetOutputDevice 0", "default",
       "Can't set output device 'Headset C'."},
      {"Speaker B", ring, true, "SetRingingDevice 2", "Speaker B", ""},
      {"Mic E", ring, false, "SetRingingDevice 0", "default", "Ringing device 'Mic E' not found."},
  };
  for (const SelectCase& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " -> " + c.call);
    logged.clear();
    EXPECT_EQ(c.set(audio, QString::fromUtf8(c.name)), c.result);
    EXPECT_NE(test::TakeFakeCalls().find(std::string(c.call) + "\n"), std::string::npos);
    if (*c.text) {
      EXPECT_EQ(Count(QString::fromUtf8(c.text)), 1);
    }
    EXPECT_EQ(Count(QStringLiteral("audio device = ") + QString::fromUtf8(c.selected)), 1);
  }
  EXPECT_EQ(audio.SelectedInputDevice, QStringLiteral("default"));
  EXPECT_EQ(audio.SelectedRingingDevice, QStringLiteral("default"));
  EXPECT_EQ(audio.DesiredOutputDevice, QStringLiteral("Speaker B"));
}

TEST_F(AudioDevicesTest, AnEmptyNameLeavesTheCoreAloneAndLogsNothing) {
  EXPECT_FALSE(audio.SetInputDevice({}));
  EXPECT_EQ(test::TakeFakeCalls(), "");
  EXPECT_TRUE(logged.isEmpty());
}

TEST_F(AudioDevicesTest, ListsHoldOnlyDevicesOfOneDirection) {
  EXPECT_EQ(audio.GetInputDeviceList(), (QStringList{"Mic A", "Mic E"}));
  EXPECT_EQ(audio.GetOutputDeviceList(), (QStringList{"Speaker B", "Headset C"}));
}

struct CheckCase {
  const char* desired;
  const char* selected;
  QStringList present;
  bool reset;
  const char* line;
};

TEST_F(AudioDevicesTest, DeviceCheckResetsOnlyWhenAConfiguredDeviceCameOrWent) {
  const CheckCase cases[] = {
      {"Speaker B", "Speaker B", {"default", "Speaker B"}, false, ""},
      {"Speaker B",
       "Speaker B",
       {"default"},
       true,
       "Desired output device is not present = Speaker B"},
      {"Speaker B",
       "default",
       {"default", "Speaker B"},
       true,
       "Current output device = default; Desired = Speaker B"},
      {"Speaker B", "default", {"default"}, false, ""},
      {"", "default", {"default"}, true, "No output device is selected."},
      {"default",
       "default",
       {"default"},
       true,
       "Reseting audio driver because we are using the output mapper device"},
  };
  for (const CheckCase& c : cases) {
    SCOPED_TRACE(std::string(c.desired) + "/" + c.selected);
    logged.clear();
    // The input and ringing devices stay present and selected throughout.
    audio.DesiredInputDevice = audio.SelectedInputDevice = QStringLiteral("Mic A");
    audio.DesiredRingingDevice = audio.SelectedRingingDevice = QStringLiteral("Ringer");
    audio.DesiredOutputDevice = QString::fromUtf8(c.desired);
    audio.SelectedOutputDevice = QString::fromUtf8(c.selected);
    audio.SystemDeviceNames = [&c](bool input) {
      return input ? QStringList{"default", "Mic A"} : c.present + QStringList{"Ringer"};
    };
    audio.CheckAudioDevices();
    const std::string calls = test::TakeFakeCalls();
    EXPECT_EQ(calls.find("RedetectDevices") != std::string::npos, c.reset) << calls;
    if (*c.line) {
      EXPECT_EQ(Count(QString::fromUtf8(c.line)), 1);
    }
    const bool marked = std::string(c.line).rfind("Desired", 0) == 0 ||
                        std::string(c.line).rfind("Current", 0) == 0;
    EXPECT_EQ(calls.find("SetOutputDevice 2") != std::string::npos, marked) << calls;
    EXPECT_EQ(calls.find("SetInputDevice"), std::string::npos) << "the input device was fine";
  }
}

TEST_F(AudioDevicesTest, VolumesAreKeptInRange) {
  audio.SetOutputVolume(1.7);
  EXPECT_DOUBLE_EQ(audio.OutputVolume(), 1.0);
  audio.SetInputVolume(-0.2);
  EXPECT_DOUBLE_EQ(audio.InputVolume(), 0.0);
  audio.StoreOutputVolume(0.3);
  EXPECT_DOUBLE_EQ(audio.OutputVolume(), 0.3);
}

QByteArray Wav(std::uint16_t format, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits,
               const char* data = "data", std::uint32_t size = 8) {
  QByteArray h("RIFF\0\0\0\0WAVEfmt \x10\0\0\0", 20);
  auto u16 = [&h](std::uint16_t v) { h.append(char(v & 0xff)).append(char(v >> 8)); };
  auto u32 = [&u16](std::uint32_t v) { u16(v & 0xffff), u16(v >> 16); };
  u16(format), u16(channels), u32(rate), u32(rate * 2), u16(2), u16(bits);
  h.append(data, 4);
  u32(size);
  h.append(QByteArray("\x01\x00\xff\x7f\x00\x80\x02\x00", 8));
  return h;
}

TEST_F(AudioDevicesTest, WavFilesOfTheWrongFormAreRefusedWithTheirReason) {
  QTemporaryDir dir;
  const struct {
    QByteArray bytes;
    const char* error; // "" when accepted
  } cases[] = {
      {Wav(1, 1, 8000, 16), ""},
      {Wav(1, 1, 8000, 16, "data", 1000), ""}, // shorter than announced: what is there
      {Wav(1, 1, 16000, 16), "The WAV file must be at 8KHz sample rate."},
      {Wav(1, 2, 8000, 16), "The WAV file must have only one channel."},
      {Wav(6, 1, 8000, 16), "The WAV file must be in uncompressed form."},
      {Wav(1, 1, 8000, 8), "The WAV file must have 16 bit samples."},
      {Wav(1, 1, 8000, 16, "LIST"), "The WAV file must have 16 bit samples."},
      {QByteArray("RIFX") + Wav(1, 1, 8000, 16).mid(4), "Invalid header in WAV file."},
      {Wav(1, 1, 8000, 16).left(30), "Error reading file "},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    const QString path = dir.filePath(QString::number(n++) + ".wav");
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(c.bytes);
    file.close();
    try {
      auto sound = TSound::FromWavFile(path);
      EXPECT_STREQ(c.error, "");
      ASSERT_EQ(sound->Samples().size(), 4u);
      EXPECT_EQ(sound->Samples()[1], 32767);
      EXPECT_EQ(sound->Samples()[2], -32768);
    } catch (const std::exception& error) {
      EXPECT_EQ(std::string(error.what()).rfind(c.error, 0), 0u) << error.what();
      EXPECT_STRNE(c.error, "");
    }
  }
  EXPECT_THROW(TSound::FromWavFile(dir.filePath("missing.wav")), std::runtime_error);
}

// The peak of this process's address space, in kB.
long PeakAddressSpaceKb() {
  QFile status(QStringLiteral("/proc/self/status"));
  if (!status.open(QIODevice::ReadOnly)) {
    return -1;
  }
  for (const QByteArray& line : status.readAll().split('\n')) {
    if (line.startsWith("VmPeak:")) {
      return line.mid(7).trimmed().split(' ').front().toLong();
    }
  }
  return -1;
}

// Ring tones of 60 bytes whose headers declare 2 GB and 4 GB of samples: the ring is made of
// the samples the file holds, and reading it reserves no more than the file holds (the peak of
// the address space, which an allocation of the declared size raises by gigabytes even while
// its pages are untouched).
TEST_F(AudioDevicesTest, AHeaderDeclaringGigabytesCostsWhatTheFileHolds) {
  QTemporaryDir dir;
  for (const std::uint32_t declared : {0x80000000u, 0xFFFFFFF0u}) {
    SCOPED_TRACE(declared);
    const QByteArray bytes = Wav(1, 1, 8000, 16, "data", declared) + QByteArray(8, '\0');
    ASSERT_EQ(bytes.size(), 60);
    const QString path = dir.filePath(QString::number(declared) + ".wav");
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
    file.close();
    const long before = PeakAddressSpaceKb();
    ASSERT_GT(before, 0);
    audio.RingToneFile = path;
    ASSERT_NO_THROW(audio.RebuildRingSound());
    const auto sound = TSound::FromWavFile(path);
    ASSERT_EQ(sound->Samples().size(), 8u);
    EXPECT_EQ(sound->Samples()[1], 32767);
    EXPECT_LT(PeakAddressSpaceKb() - before, 64 * 1024) << "kB of address space reserved";
  }
}

// The system's own list, read from an ALSA configuration in a temporary HOME: a null PCM that
// plays and captures, a file PCM, and an override of "front", which is playback only.
// The ring, ringback and auto-answer tones are the sum of two sines, each 13106.8 times
// sin(2π·f·i / rate) rounded to even: every sample of every tone is the formula's, whatever
// the tone's length and rate (longer tones reach larger angles, where the formula's own
// rounding of the angle shows most).
TEST(GeneratedTones, EverySampleIsTheTwoSinesFormula) {
  struct Case {
    int kind;
    double low, high;
  } const cases[] = {{0, 520, 480}, {1, 480, 440}, {2, 440, 440}};
  for (const Case& c : cases) {
    for (const int rate : {8000, 16000, 11025}) {
      const double seconds = 30.0;
      SCOPED_TRACE(testing::Message() << "tone " << c.kind << " at " << rate);
      const std::vector<std::int16_t> made = TSound::CreateTone(c.kind, seconds, rate)->Samples();
      ASSERT_EQ(made.size(), static_cast<std::size_t>(std::nearbyint(rate * seconds)));
      const double w = 2 * std::numbers::pi / rate;
      int differing = 0;
      for (std::size_t i = 0; i < made.size(); ++i) {
        const double n = static_cast<double>(i);
        const auto expected =
            static_cast<std::int16_t>(std::nearbyint(13106.8 * std::sin(w * c.high * n)) +
                                      std::nearbyint(13106.8 * std::sin(w * c.low * n)));
        differing += made[i] != expected;
      }
      EXPECT_EQ(differing, 0) << "of " << made.size() << " samples";
    }
  }
}

// The DTMF key tones: 32767 times (0.198 sin(2π·low·t) + 0.25 sin(2π·high·t)), t = i / rate,
// rounded to even; every sample of every key's tone is the formula's.
TEST(GeneratedTones, EveryDtmfSampleIsTheKeysFormula) {
  constexpr double kPairs[16][2] = {{941, 1336}, {697, 1209}, {697, 1336}, {697, 1477},
                                    {770, 1209}, {770, 1336}, {770, 1477}, {852, 1209},
                                    {852, 1336}, {852, 1477}, {941, 1209}, {941, 1477},
                                    {697, 1633}, {770, 1633}, {852, 1633}, {941, 1633}};
  for (int key = 0; key < 16; ++key) {
    for (const int rate : {8000, 11025}) {
      const double seconds = 5.0;
      SCOPED_TRACE(testing::Message() << "key " << key << " at " << rate);
      const std::vector<std::int16_t> made = TSound::CreateDtmf(key, seconds, rate)->Samples();
      ASSERT_EQ(made.size(), static_cast<std::size_t>(std::nearbyint(rate * seconds)));
      int differing = 0;
      for (std::size_t i = 0; i < made.size(); ++i) {
        const double t = static_cast<double>(i) / rate;
        const double v = 0.198 * std::sin(2 * std::numbers::pi * kPairs[key][0] * t) +
                         0.25 * std::sin(2 * std::numbers::pi * kPairs[key][1] * t);
        differing += made[i] != static_cast<std::int16_t>(std::nearbyint(32767 * v));
      }
      EXPECT_EQ(differing, 0) << "of " << made.size() << " samples";
    }
  }
}

TEST(AlsaDeviceList, ListsTheConfiguredDevicesByDirection) {
  QTemporaryDir home;
  QFile rc(home.filePath(".asoundrc"));
  ASSERT_TRUE(rc.open(QIODevice::WriteOnly));
  rc.write(("pcm.vkx_null { type null }\n"
            "pcm.vkx_file { type file slave.pcm \"vkx_null\" file \"" +
            home.filePath("out.raw").toUtf8() +
            "\" format \"raw\" }\n"
            "pcm.!front { type null }\n"
            "pcm.vkx_broken { type hw card 77 }\n"));
  rc.close();
  const QByteArray oldHome = qgetenv("HOME");
  qputenv("HOME", home.path().toLocal8Bit());
  snd_config_update_free_global(); // read the configuration of this HOME
  const QStringList inputs = TAlsaDeviceList::Names(true);
  const QStringList outputs = TAlsaDeviceList::Names(false);
  qputenv("HOME", oldHome);
  snd_config_update_free_global();
  EXPECT_TRUE(inputs.contains("vkx_null")) << inputs.join(',').toStdString();
  EXPECT_TRUE(inputs.contains("vkx_file"));
  EXPECT_FALSE(inputs.contains("front")) << "front only plays";
  EXPECT_TRUE(outputs.contains("front")) << outputs.join(',').toStdString();
  EXPECT_TRUE(outputs.contains("vkx_null"));
  EXPECT_FALSE(outputs.contains("vkx_broken")) << "a device that does not open is not there";
  EXPECT_FALSE(outputs.contains("null")) << "building blocks are not devices";
  if (outputs.contains("default")) {
    EXPECT_EQ(outputs.front(), QStringLiteral("default")) << "the system default comes first";
  }
}

// The program's own view names the same devices as the core's list: a host's PCM that nobody
// chose is not tried (trying opens it, and loads its module), what the user set up and what
// that names are.
TEST(AlsaDeviceList, TriesOnlyThePcmsAUserChooses) {
  QTemporaryDir home;
  QFile rc(home.filePath(".asoundrc"));
  ASSERT_TRUE(rc.open(QIODevice::WriteOnly));
  rc.write("pcm.vkx_mine { type plug slave.pcm \"vkx_host_slave\" }\n");
  rc.close();
  QFile host(home.filePath("host.conf"));
  ASSERT_TRUE(host.open(QIODevice::WriteOnly));
  host.write("@hooks [ { func load files [ \"~/.asoundrc\" ] errors false } ]\n"
             "pcm.null { type null }\n"
             "pcm.default { type null }\n"
             "pcm.vkx_host_slave { type null }\n"
             "pcm.vkx_host_null { type null }\n"
             "pcm.vkx_host_upmix { type upmix slave.pcm \"null\" }\n");
  host.close();
  const QByteArray oldHome = qgetenv("HOME");
  const QByteArray oldConfig = qgetenv("ALSA_CONFIG_PATH");
  qputenv("HOME", home.path().toLocal8Bit());
  qputenv("ALSA_CONFIG_PATH", home.filePath("host.conf").toLocal8Bit());
  const QStringList outputs = TAlsaDeviceList::Names(false);
  qputenv("HOME", oldHome);
  qputenv("ALSA_CONFIG_PATH", oldConfig);
  snd_config_update_free_global();
  const struct {
    const char* name;
    bool listed;
  } cases[] = {{"default", true},
               {"vkx_mine", true},
               {"vkx_host_slave", true},
               {"vkx_host_null", false},
               {"vkx_host_upmix", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(outputs.contains(QLatin1String(c.name)), c.listed)
        << c.name << ": " << outputs.join(',').toStdString();
  }
}

} // namespace
} // namespace vkx::app
