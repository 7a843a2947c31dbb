// The program as a user gets it: this build installed with `cmake --install` into a scratch
// prefix, which is then made read-only as a system prefix is to its users, and run from there (on
// a display of the test's own, in the test's own network) against SIPp; and the Debian package
// that `cpack` makes of the build.
#include "../../wrapper/common/port_probe.h"
#include "../../wrapper/common/private_network.h"
#include "../common/peer_process.h"
#include "../common/xvfb_display.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QProcess>
#include <QScreen>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>
#include <memory>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>

namespace {

// The test process's own network and mounts: SIPp's fixed ports meet no other test, and the
// prefix is made read-only for this process and its children only. Entered before any thread.
bool EnterPrivateNamespaces() {
  return vkxtest::EnterPrivateNetwork() && unshare(CLONE_NEWNS) == 0 &&
         mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}
const bool gPrivate = EnterPrivateNamespaces();

struct Outcome {
  int ExitCode = -1;
  QString Output;
};

// Runs a tool to its end (bounded), its output and errors together.
Outcome RunTool(const QString& tool, const QStringList& arguments, int timeoutMs = 60000,
                const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment()) {
  vkxtest::PeerProcess p;
  p.setProcessEnvironment(env);
  p.setProcessChannelMode(QProcess::MergedChannels);
  p.start(tool, arguments);
  Outcome out;
  if (!p.waitForFinished(timeoutMs)) {
    p.kill();
    p.waitForFinished(5000);
    out.Output = tool + " did not end";
    return out;
  }
  out.ExitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
  out.Output = QString::fromUtf8(p.readAll());
  return out;
}

QByteArray ReadAll(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

bool WaitFor(const std::function<bool()>& done, int ms) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > ms) {
      return false;
    }
    QThread::msleep(50);
  }
  return true;
}

const int kIconSizes[] = {16, 22, 24, 32, 48, 64, 128, 256, 512};

// The files an installed program needs, relative to its prefix.
QStringList InstalledFiles() {
  QStringList files = {"bin/nimbalo",
                       "lib/mervak/libwrapper.so",
                       "lib/mervak/nimbalo_web_fetch.so",
                       "lib/mervak/Plugins/parlix_plugin.so",
                       "share/applications/mervak-nimbalo.desktop",
                       "share/metainfo/net.mervak.nimbalo.metainfo.xml",
                       "share/dbus-1/interfaces/nimbalo.INimbaloAPI.xml",
                       "share/dbus-1/interfaces/nimbalo.INimbaloAccount.xml",
                       "share/dbus-1/interfaces/nimbalo.INimbaloPlayback.xml",
                       "lib/cups/filter/rastertomervakfax",
                       "lib/cups/backend/mervakfax"};
  for (const int size : kIconSizes) {
    files << QStringLiteral("share/icons/hicolor/%1x%1/apps/mervak-nimbalo.png").arg(size);
  }
  return files;
}

class InstalledProgramTest : public testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(gPrivate) << "needs private network and mount namespaces (root, or unshare -rn)";
    ASSERT_TRUE(root.isValid());
    const Outcome install =
        RunTool(QStringLiteral(CMAKE_COMMAND),
                {"--install", QStringLiteral(BUILD_DIR), "--prefix", Prefix()}, 300000);
    ASSERT_EQ(install.ExitCode, 0) << install.Output.toStdString();
  }

  QString Prefix() const { return root.path() + "/prefix with space"; }
  QString Program() const { return Prefix() + "/bin/nimbalo"; }

  QTemporaryDir root;
};

// Everything the program, the desktop and CUPS look for is in the prefix, the desktop data
// passes the freedesktop validators, and the entry starts the installed program.
TEST_F(InstalledProgramTest, TheInstallHoldsTheProgramItsLibrariesAndItsDesktopData) {
  for (const QString& file : InstalledFiles()) {
    EXPECT_TRUE(QFileInfo(Prefix() + "/" + file).isFile()) << file.toStdString();
  }
  for (const int size : kIconSizes) {
    const QImage icon(
        Prefix() + QStringLiteral("/share/icons/hicolor/%1x%1/apps/mervak-nimbalo.png").arg(size));
    EXPECT_EQ(icon.size(), QSize(size, size));
    // A disc on a transparent ground: corners clear, centre drawn.
    EXPECT_EQ(qAlpha(icon.pixel(0, 0)), 0) << size;
    EXPECT_EQ(qAlpha(icon.pixel(size / 2, size / 2)), 255) << size;
  }
  const QString entry = Prefix() + "/share/applications/mervak-nimbalo.desktop";
  const Outcome desktop = RunTool("desktop-file-validate", {entry});
  EXPECT_EQ(desktop.ExitCode, 0) << desktop.Output.toStdString();
  EXPECT_TRUE(desktop.Output.trimmed().isEmpty()) << desktop.Output.toStdString();
  const Outcome metainfo =
      RunTool("appstreamcli", {"validate", "--no-net",
                               Prefix() + "/share/metainfo/net.mervak.nimbalo.metainfo.xml"});
  EXPECT_EQ(metainfo.ExitCode, 0) << metainfo.Output.toStdString();
  // The prefix has a blank: the entry quotes the program's full path.
  const QByteArray text = ReadAll(entry);
  EXPECT_TRUE(text.contains("\nExec=\"" + Program().toUtf8() + "\" %u\n")) << text.toStdString();
  EXPECT_TRUE(text.contains("\nIcon=mervak-nimbalo\n")) << text.toStdString();
}

// The installed program, its prefix read-only: it loads the core and the handset plug-in from
// the prefix's library folder, maps its window, registers, places a call that SIPp answers, records
// it below the user's data folder (its own folder cannot be written), and leaves the desktop entry
// to the installed one.
TEST_F(InstalledProgramTest, TheInstalledProgramRegistersPlacesACallAndShowsItsWindow) {
  const QString home = root.path() + "/home";
  const QString data = home + "/.local/share/Mervak";
  ASSERT_TRUE(QDir().mkpath(data));
  ASSERT_TRUE(QDir().mkpath(root.path() + "/run"));
  QFile::setPermissions(root.path() + "/run",
                        QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  {
    QFile config(data + "/Mervak.conf");
    ASSERT_TRUE(config.open(QIODevice::WriteOnly));
    config.write(R"(<?xml version="1.0" encoding="UTF-8"?>
<options>
  <general><language>English</language><record_calls>1</record_calls></general>
  <diagnostics><enable_debug_log>1</enable_debug_log></diagnostics>
  <audio><use_external_devices>1</use_external_devices></audio>
  <accounts>
    <account>
      <tech>0</tech><name>office</name><username>alice</username>
      <context>127.0.0.1:5070</context>
      <register_on_startup>1</register_on_startup><mwi_subscribe_usage>0</mwi_subscribe_usage>
    </account>
  </accounts>
</options>
)");
  }
  // As /usr is to its users: nobody may write the program's folder, root included.
  const QByteArray prefix = QFile::encodeName(Prefix());
  ASSERT_EQ(mount(prefix.constData(), prefix.constData(), nullptr, MS_BIND | MS_REC, nullptr), 0);
  ASSERT_EQ(mount(nullptr, prefix.constData(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr),
            0);
  struct Unmount {
    QByteArray path;
    // Before the scratch folder is removed.
    ~Unmount() { umount2(path.constData(), MNT_DETACH); }
  } unmount{prefix};
  ASSERT_FALSE(QFile(Prefix() + "/bin/probe").open(QIODevice::WriteOnly));

  vkxtest::TXvfb x = vkxtest::StartXvfb("Xvfb");
  ASSERT_FALSE(x.Display.empty());
  struct StopX {
    vkxtest::TXvfb& x;
    ~StopX() { vkxtest::StopXvfb(x); }
  } stopX{x};

  // The account's registrar, and the far end of the call.
  vkxtest::PeerProcess registrar, sipp;
  registrar.setProcessChannelMode(QProcess::MergedChannels);
  registrar.start("sipp", {"-sf", QStringLiteral(INSTALL_SCENARIOS) + "/registrar.xml", "-i",
                           "127.0.0.1", "-p", "5070", "-m", "1", "-timeout", "120s", "-nostdin"});
  sipp.setProcessChannelMode(QProcess::MergedChannels);
  sipp.start("sipp", {"-sf", QStringLiteral(SCENARIOS) + "/uas_answer_hang_up.xml", "-i",
                      "127.0.0.1", "-p", "5071", "-m", "1", "-timeout", "60s", "-nostdin", "-mi",
                      "127.0.0.1", "-mp", "46300", "-rtp_echo"});
  ASSERT_TRUE(registrar.waitForStarted(5000));
  ASSERT_TRUE(sipp.waitForStarted(5000));
  ASSERT_TRUE(WaitFor(
      [] { return vkxtest::PortInUse(SOCK_DGRAM, 5070) && vkxtest::PortInUse(SOCK_DGRAM, 5071); },
      10000))
      << registrar.readAll().toStdString() << sipp.readAll().toStdString();

  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "WAYLAND_DISPLAY",
                           "DBUS_SESSION_BUS_ADDRESS", "XDG_CURRENT_DESKTOP", "TMPDIR"}) {
    env.remove(name);
  }
  env.insert("HOME", home);
  env.insert("XDG_RUNTIME_DIR", root.path() + "/run");
  env.insert("XDG_DATA_DIRS", Prefix() + "/share:/usr/share");
  env.insert("DISPLAY", QString::fromStdString(x.Display));
  env.insert("QT_QPA_PLATFORM", "xcb");
  const QString logFile = root.path() + "/program.log";
  vkxtest::PeerProcess program;
  program.setProcessEnvironment(env);
  program.setWorkingDirectory(root.path());
  program.setStandardOutputFile(logFile);
  program.setStandardErrorFile(logFile);
  program.start(Program(), {});
  ASSERT_TRUE(program.waitForStarted(10000));
  const auto log = [&] { return QString::fromUtf8(ReadAll(logFile)); };
  const auto trace = [&] {
    return "program log:\n" + log().right(6000).toStdString() +
           "\nregistrar: " + registrar.readAll().toStdString() +
           "\nSIPp: " + sipp.readAll().toStdString();
  };
  ASSERT_TRUE(WaitFor([&] { return log().contains("Registered as"); }, 60000)) << trace();

  // A second start hands the number to the running program and ends.
  vkxtest::PeerProcess dial;
  dial.setProcessEnvironment(env);
  dial.setProcessChannelMode(QProcess::MergedChannels);
  dial.start(Program(), {"dial_string=sip:100@127.0.0.1:5071", "account=office"});
  ASSERT_TRUE(dial.waitForFinished(60000)) << trace();
  EXPECT_EQ(dial.exitCode(), 0) << dial.readAll().toStdString();

  // SIPp answers, hangs up after a second and ends well only when the whole call went through.
  ASSERT_TRUE(sipp.waitForFinished(60000)) << trace();
  EXPECT_EQ(sipp.exitCode(), 0) << trace();
  EXPECT_TRUE(log().contains("EDP - Loaded plugin 1 : parlix_plugin.so")) << trace();

  // The recording went below the user's data folder, under the name it would have had in the
  // program's folder.
  QString recording;
  ASSERT_TRUE(WaitFor(
      [&] {
        QDirIterator it(data + "/recordings", {"*_part1.wav"}, QDir::Files,
                        QDirIterator::Subdirectories);
        recording = it.hasNext() ? it.next() : QString();
        return !recording.isEmpty();
      },
      20000))
      << trace();
  EXPECT_TRUE(ReadAll(recording).startsWith("RIFF")) << recording.toStdString();

  // The installed entry offers the program; the user's folder holds no copy that would hide it.
  EXPECT_FALSE(QFileInfo::exists(home + "/.local/share/applications/mervak-nimbalo.desktop"));

  // The main window is mapped, and the display shows it.
  Outcome windows;
  ASSERT_TRUE(WaitFor(
      [&] {
        QProcessEnvironment xenv = QProcessEnvironment::systemEnvironment();
        xenv.insert("DISPLAY", QString::fromStdString(x.Display));
        windows = RunTool(
            "xdotool", {"search", "--onlyvisible", "--pid", QString::number(program.processId())},
            10000, xenv);
        return windows.ExitCode == 0 && !windows.Output.trimmed().isEmpty();
      },
      20000))
      << trace();
  // The main window is the widest of the program's windows (the call information window opens
  // beside it while a call is up).
  QMap<QString, int> g;
  for (const QString& window : windows.Output.split('\n', Qt::SkipEmptyParts)) {
    QProcessEnvironment xenv = QProcessEnvironment::systemEnvironment();
    xenv.insert("DISPLAY", QString::fromStdString(x.Display));
    const Outcome geometry =
        RunTool("xdotool", {"getwindowgeometry", "--shell", window.trimmed()}, 10000, xenv);
    ASSERT_EQ(geometry.ExitCode, 0) << geometry.Output.toStdString();
    QMap<QString, int> one;
    for (const QString& line : geometry.Output.split('\n', Qt::SkipEmptyParts)) {
      one[line.section('=', 0, 0)] = line.section('=', 1).toInt();
    }
    if (one["WIDTH"] * one["HEIGHT"] > g["WIDTH"] * g["HEIGHT"]) {
      g = one;
    }
  }
  // The skin's main window: 450 by 150 pixels.
  EXPECT_EQ(g["WIDTH"], 450) << windows.Output.toStdString();
  EXPECT_EQ(g["HEIGHT"], 150) << windows.Output.toStdString();

  qputenv("DISPLAY", x.Display.c_str());
  qputenv("QT_QPA_PLATFORM", "xcb");
  int argc = 1;
  char name[] = "installed_program_tests";
  char* argv[] = {name, nullptr};
  QGuiApplication app(argc, argv);
  const QImage shot = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
  ASSERT_FALSE(shot.isNull());
  shot.save(QStringLiteral(VKX_TEST_OUTPUT_DIR) + "/installed_program.png");
  // Xvfb's screen is black; the skin's window is drawn in light colours over its whole middle.
  const QPoint centre(g["X"] + g["WIDTH"] / 2, g["Y"] + g["HEIGHT"] / 2);
  EXPECT_GT(qGray(shot.pixel(centre)), 64) << "at " << centre.x() << "," << centre.y();
  EXPECT_EQ(qGray(shot.pixel(g["X"] + g["WIDTH"] + 20, g["Y"] + g["HEIGHT"] + 20)), 0);

  // Ending, the program takes its registration back.
  program.terminate();
  EXPECT_TRUE(program.waitForFinished(30000)) << trace();
  EXPECT_EQ(program.exitCode(), 0) << trace();
  ASSERT_TRUE(registrar.waitForFinished(30000)) << trace();
  EXPECT_EQ(registrar.exitCode(), 0) << trace();
}

// The Debian package of the build: the program, its libraries and its desktop data under /usr,
// nothing elsewhere, and dependencies that name the libraries the programs link, the ones the
// core loads at run time included.
TEST(DebianPackage, HoldsTheInstallUnderUsrAndNamesItsDependencies) {
  QTemporaryDir out;
  ASSERT_TRUE(out.isValid());
  const Outcome pack = RunTool(
      QStringLiteral(CPACK_COMMAND),
      {"-G", "DEB", "--config", QStringLiteral(BUILD_DIR "/CPackConfig.cmake"), "-B", out.path()},
      300000);
  ASSERT_EQ(pack.ExitCode, 0) << pack.Output.toStdString();
  const QStringList debs = QDir(out.path()).entryList({"*.deb"}, QDir::Files);
  ASSERT_EQ(debs.size(), 1) << pack.Output.toStdString();
  const QString deb = out.path() + "/" + debs.first();

  const Outcome depends = RunTool("dpkg-deb", {"-f", deb, "Depends"});
  ASSERT_EQ(depends.ExitCode, 0) << depends.Output.toStdString();
  QStringList names;
  for (const QString& d : depends.Output.split(',', Qt::SkipEmptyParts)) {
    names << d.trimmed().section(' ', 0, 0);
  }
  for (const char* needed :
       {"libc6", "libstdc++6", "libqt6core6", "libqt6gui6", "libqt6widgets6", "libqt6network6",
        "libqt6dbus6", "libasound2", "libudev1", "libcups2", "libcurl4", "libtiff6", "libsrtp2-1",
        "libwebrtc-audio-processing1", "libbcg729-0", "libgsm1", "libspeex1"}) {
    EXPECT_TRUE(names.contains(QLatin1String(needed)))
        << needed << " in " << depends.Output.toStdString();
  }

  const QString tree = out.path() + "/tree";
  const Outcome extract = RunTool("dpkg-deb", {"-x", deb, tree});
  ASSERT_EQ(extract.ExitCode, 0) << extract.Output.toStdString();
  for (const QString& file : InstalledFiles()) {
    EXPECT_TRUE(QFileInfo(tree + "/usr/" + file).isFile()) << file.toStdString();
  }
  EXPECT_EQ(QDir(tree).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList{"usr"});
  EXPECT_FALSE(QFileInfo::exists(tree + "/usr/local"));
  EXPECT_TRUE(ReadAll(tree + "/usr/share/applications/mervak-nimbalo.desktop")
                  .contains("\nExec=/usr/bin/nimbalo %u\n"));
  // The programs are stripped: the package carries no debugging data.
  const Outcome sections = RunTool("readelf", {"-S", "-W", tree + "/usr/lib/mervak/libwrapper.so"});
  EXPECT_FALSE(sections.Output.contains(".debug_info")) << "libwrapper.so is not stripped";
}

} // namespace
