// The audio system against the real core: the core's device list (PortAudio over ALSA) and the
// program's own ALSA list name the same devices the same way, and a configured device is
// selected in the core by that name. The ALSA configuration is written into a temporary HOME
// before anything reads it: a null PCM (plays and captures) and "front" made a null PCM (a
// playback-only name).
#include "../../wrapper/common/private_network.h"
#include "alsa_device_list.h"
#include "app_globals.h"
#include "audio_system.h"
#include "core_binding.h"
#include "language_system.h"
#include "log_service.h"
#include "ui/application.h"

#include <QFile>
#include <QTemporaryDir>
#include <cstring>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vkx::app {
namespace {

// Fixed SIP ports never collide with other test processes in a network namespace of our own.
using vkxtest::EnterPrivateNetwork;

bool g_private_network = false;

TEST(AudioCore, TheCoreAndTheSystemListNameDevicesAlike) {
  ASSERT_TRUE(g_private_network);
  std::string error;
  ASSERT_TRUE(VoipLibrary::Instance().Load(REAL_CORE_PATH, error)) << error;
  TLogSystem log;
  log.SetEchoToStderr(false);
  log.SetMaxLevel(3);
  QStringList logged;
  log.SetLogForm([&logged](const QString& line) { logged << line; });
  TGlobalPhoneVariables globals(&log);
  ASSERT_TRUE(globals.LanguageSystem()->SetLanguageByName(QStringLiteral("English")));
  const VoipEntries& core = Voip();
  CoreEventCallbacks* callbacks = nullptr;
  ASSERT_EQ(core.CreateCallbacks(kCallbackInterfaceVersion, &callbacks), VOIP_OK);
  ASSERT_EQ(core.Init(callbacks, 5060, 0), VOIP_OK);

  TAudioSystem& audio = *globals.AudioSystem();
  const QStringList coreOutputs = audio.GetOutputDeviceList();
  const QStringList coreInputs = audio.GetInputDeviceList();
  const QStringList systemOutputs = TAlsaDeviceList::Names(false);
  EXPECT_TRUE(coreOutputs.contains("front")) << coreOutputs.join(',').toStdString();
  EXPECT_TRUE(systemOutputs.contains("front")) << systemOutputs.join(',').toStdString();
  EXPECT_TRUE(systemOutputs.contains("vkx_null"));
  EXPECT_FALSE(coreOutputs.contains("vkx_null")) << "plays and captures: in neither list";
  EXPECT_FALSE(coreInputs.contains("vkx_null"));
  for (const QString& name : coreOutputs) {
    EXPECT_TRUE(systemOutputs.contains(name)) << name.toStdString();
  }

  audio.DesiredOutputDevice = QStringLiteral("front");
  audio.DesiredInputDevice = QStringLiteral("vkx_null");
  EXPECT_TRUE(audio.ApplySettings(nullptr));
  EXPECT_EQ(audio.SelectedOutputDevice, QStringLiteral("front"));
  EXPECT_EQ(audio.SelectedInputDevice, QStringLiteral("default"));
  EXPECT_TRUE(logged.contains(QStringLiteral("Input device 'vkx_null' not found.")) ||
              std::any_of(logged.begin(), logged.end(), [](const QString& l) {
                return l.contains(QStringLiteral("Input device 'vkx_null' not found."));
              }));

  // The configured output device is present: the check after a device change leaves it.
  audio.DesiredRingingDevice = audio.SelectedRingingDevice = QStringLiteral("front");
  audio.DesiredInputDevice = audio.SelectedInputDevice = QStringLiteral("vkx_file");
  logged.clear();
  audio.CheckAudioDevices();
  EXPECT_FALSE(std::any_of(logged.begin(), logged.end(), [](const QString& l) {
    return l.contains(QStringLiteral("Reseting audio driver"));
  })) << logged.join('\n').toStdString();

  core.Shutdown();
}

} // namespace
} // namespace vkx::app

int main(int argc, char** argv) {
  vkx::app::g_private_network = vkx::app::EnterPrivateNetwork();
  QTemporaryDir home;
  QFile rc(home.filePath(".asoundrc"));
  if (rc.open(QIODevice::WriteOnly)) {
    rc.write("pcm.vkx_null { type null }\n"
             "pcm.vkx_file { type file slave.pcm \"vkx_null\" file \"/dev/null\" format \"raw\" }\n"
             "pcm.!front { type null }\n");
    rc.close();
  }
  qputenv("HOME", home.path().toLocal8Bit());
  qputenv("XDG_DATA_HOME", (home.path() + "/data").toLocal8Bit());
  qputenv("XDG_CONFIG_HOME", (home.path() + "/config").toLocal8Bit());
  qputenv("XDG_RUNTIME_DIR", home.path().toLocal8Bit());
  qputenv("QT_QPA_PLATFORM", "offscreen");
  vkx::ui::TApplication app(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
