// The real program on a Wayland desktop: a headless weston of the test's own (pixman renderer,
// a plain background, its screenshooter allowed), and an Xvfb for a desktop that also offers X.
// The main window's colour-keyed corners show the desktop, not the key colour; the program runs
// on X where DISPLAY names one and on Wayland otherwise; without Qt's Wayland plug-in it names
// the plug-in instead of claiming that no display answered.
#include "../common/peer_process.h"
#include "../common/xvfb_display.h"
#include "private_session.h"

#include <QColor>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace {

using vkx::app::test::WaitFor;

// The desktop's background (weston.ini's 0xff204060).
constexpr QRgb kBackground = qRgb(0x20, 0x40, 0x60);

bool IsBackground(QRgb pixel) {
  return (pixel & 0xFFFFFF) == (kBackground & 0xFFFFFF);
}

class WaylandE2eTest : public testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(root.isValid());
    ASSERT_TRUE(vkx::app::test::CopyProgram(NIMBALO_PATH, REAL_CORE_PATH, Bin(),
                                            Home() + "/.local/share/Mervak", Run()));
    // In the data folder already: a first start would show the box about copying it there.
    WriteFile(Home() + "/.local/share/Mervak/Mervak.conf",
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<options><general><language>English"
              "</language></general><diagnostics><enable_debug_log>1</enable_debug_log>"
              "</diagnostics></options>\n");
    WriteFile(root.path() + "/weston.ini", "[core]\nidle-time=0\n[shell]\n"
                                           "background-color=0xff204060\npanel-position=none\n"
                                           "locking=false\n");
  }

  void TearDown() override {
    for (auto& p : programs) {
      p->kill();
      p->waitForFinished(5000);
    }
    if (compositor) {
      compositor->kill();
      compositor->waitForFinished(5000);
    }
    if (x.Pid) {
      vkxtest::StopXvfb(x);
    }
  }

  QString Bin() const { return root.path() + "/bin"; }
  QString Home() const { return root.path() + "/home"; }
  QString Run() const { return root.path() + "/run"; }
  QString Socket() const { return QStringLiteral("wl-test"); }

  static void WriteFile(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
  }

  void StartCompositor() {
    compositor = std::make_unique<vkxtest::PeerProcess>();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_RUNTIME_DIR", Run());
    env.remove("DISPLAY");
    env.remove("WAYLAND_DISPLAY");
    compositor->setProcessEnvironment(env);
    compositor->setProcessChannelMode(QProcess::MergedChannels);
    compositor->setStandardOutputFile(root.path() + "/weston.log");
    compositor->start(WESTON_PATH, {"--backend=headless-backend.so", "--use-pixman",
                                    "--socket=" + Socket(), "--width=800", "--height=600",
                                    "--debug", "-c", root.path() + "/weston.ini"});
    ASSERT_TRUE(compositor->waitForStarted(5000));
    ASSERT_TRUE(WaitFor([&] { return QFileInfo::exists(Run() + "/" + Socket()); }, 20000))
        << "weston did not start";
  }

  void StartX() {
    x = vkxtest::StartXvfb(XVFB_PATH);
    ASSERT_FALSE(x.Display.empty()) << "Xvfb did not start";
  }

  // The session the program starts in: its own HOME, the compositor's runtime folder, no bus.
  QProcessEnvironment Env(bool wayland, bool display) const {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "XDG_DATA_HOME",
                             "XDG_CONFIG_HOME", "DBUS_SESSION_BUS_ADDRESS", "XDG_SESSION_TYPE",
                             "QT_QPA_PLATFORM_PLUGIN_PATH", "QT_PLUGIN_PATH"}) {
      env.remove(name);
    }
    env.insert("HOME", Home());
    env.insert("XDG_RUNTIME_DIR", Run());
    if (wayland) {
      env.insert("WAYLAND_DISPLAY", Socket());
    }
    if (display) {
      env.insert("DISPLAY", QString::fromStdString(x.Display));
    }
    return env;
  }

  // Starts the program; `withoutWaylandPlugIn` runs it where Qt's Wayland plug-ins are empty
  // files (a mount namespace of its own), as on a system without qt6-wayland.
  QProcess* StartProgram(const QProcessEnvironment& env, bool withoutWaylandPlugIn = false) {
    auto p = std::make_unique<vkxtest::PeerProcess>();
    p->setProcessEnvironment(env);
    p->setWorkingDirectory(root.path());
    p->setProcessChannelMode(QProcess::MergedChannels);
    if (withoutWaylandPlugIn) {
      WriteFile(root.path() + "/empty.so", "");
      QString mounts;
      for (const QString& plugIn :
           QDir(QStringLiteral(QT_PLATFORM_PLUGINS)).entryList({"libqwayland*"}, QDir::Files)) {
        mounts += "mount --bind \"$EMPTY\" '" QT_PLATFORM_PLUGINS "/" + plugIn + "' && ";
      }
      QProcessEnvironment wrapped = env;
      wrapped.insert("EMPTY", root.path() + "/empty.so");
      p->setProcessEnvironment(wrapped);
      p->start(UNSHARE_PATH, {"--mount", "--propagation", "private", "--", "sh", "-c",
                              mounts + "exec \"$0\"", Bin() + "/nimbalo"});
    } else {
      p->start(Bin() + "/nimbalo", {});
    }
    programs.push_back(std::move(p));
    return programs.back().get();
  }

  // Whether a program that did not start in time ended or waits, and where each of its threads
  // waits: what tells a hand-over to another instance from a wait inside the program.
  static std::string StateOf(const QProcess* p) {
    if (p->state() == QProcess::NotRunning) {
      return "the program ended with " + std::to_string(p->exitCode()) + "\n";
    }
    std::string state = "the program runs; its threads wait in:";
    const QString tasks = QStringLiteral("/proc/%1/task").arg(p->processId());
    for (const QString& task : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
      QFile comm(tasks + "/" + task + "/comm");
      QFile wchan(tasks + "/" + task + "/wchan");
      if (comm.open(QIODevice::ReadOnly) && wchan.open(QIODevice::ReadOnly)) {
        state += " " + comm.readAll().trimmed().toStdString() + "=" + wchan.readAll().toStdString();
      }
    }
    return state + "\n";
  }

  // The display platform plug-in the running program loaded ("wayland", "xcb" or "").
  static QString PlatformOf(const QProcess* p) {
    QFile maps(QStringLiteral("/proc/%1/maps").arg(p->processId()));
    if (!maps.open(QIODevice::ReadOnly)) {
      return {};
    }
    const QByteArray text = maps.readAll();
    if (text.contains("platforms/libqwayland")) {
      return QStringLiteral("wayland");
    }
    if (text.contains("platforms/libqxcb")) {
      return QStringLiteral("xcb");
    }
    return {};
  }

  // The compositor's picture of its output, through its screenshooter.
  QImage Screenshot() {
    const QString folder = root.path() + "/shots";
    QDir(folder).removeRecursively();
    QDir().mkpath(folder);
    vkxtest::PeerProcess shooter;
    shooter.setProcessEnvironment(Env(true, false));
    shooter.setWorkingDirectory(folder);
    shooter.start(SCREENSHOOTER_PATH, {});
    if (!shooter.waitForFinished(20000)) {
      return {};
    }
    const QStringList files = QDir(folder).entryList({"*.png"}, QDir::Files);
    return files.isEmpty()
               ? QImage()
               : QImage(folder + "/" + files.first()).convertToFormat(QImage::Format_RGB32);
  }

  QTemporaryDir root;
  std::unique_ptr<QProcess> compositor;
  vkxtest::TXvfb x;
  std::vector<std::unique_ptr<QProcess>> programs;
};

// The main window's skin keys its corners with magenta: on Wayland, where a window's mask
// shapes nothing, those pixels are transparent and the desktop shows through them.
TEST_F(WaylandE2eTest, TheColourKeyShowsTheDesktopOnWayland) {
  StartCompositor();
  QProcess* program = StartProgram(Env(true, false));
  ASSERT_TRUE(WaitFor([&] { return program->peek(1 << 20).contains("Started at last"); }, 60000))
      << program->readAll().toStdString();
  EXPECT_EQ(PlatformOf(program), "wayland");
  // The window, once drawn: the extent of what is not the desktop.
  QImage shot;
  QRect window;
  WaitFor(
      [&] {
        shot = Screenshot();
        window = QRect();
        for (int y = 0; y < shot.height(); ++y) {
          for (int x = 0; x < shot.width(); ++x) {
            if (!IsBackground(shot.pixel(x, y))) {
              window |= QRect(x, y, 1, 1);
            }
          }
        }
        // (The desktop fades in when the compositor starts: its corner is the background
        // colour once it is up.)
        return !shot.isNull() && IsBackground(shot.pixel(0, 0)) && window.width() > 300 &&
               window.height() > 100;
      },
      30000);
  ASSERT_FALSE(shot.isNull()) << "no screenshot";
  const QString saved = QStringLiteral(VKX_TEST_OUTPUT_DIR "/wayland_main_window.png");
  shot.save(saved);
  std::printf("screenshot: %s\n", qPrintable(saved));
  ASSERT_GT(window.width(), 300) << "the main window was not drawn";
  ASSERT_GT(window.height(), 100);
  int magenta = 0;
  for (int y = 0; y < shot.height(); ++y) {
    for (int x = 0; x < shot.width(); ++x) {
      magenta += (shot.pixel(x, y) & 0xFFFFFF) == 0xFF00FF ? 1 : 0;
    }
  }
  EXPECT_EQ(magenta, 0) << "the key colour is drawn";
  // The skin's rounded corners: their outermost pixel is the desktop.
  for (const QPoint corner :
       {window.topLeft(), window.topRight(), window.bottomLeft(), window.bottomRight()}) {
    EXPECT_TRUE(IsBackground(shot.pixel(corner)))
        << "corner " << corner.x() << "," << corner.y() << " is "
        << QColor(shot.pixel(corner)).name().toStdString();
  }
}

// Which platform the program takes, and what it says when Qt's Wayland plug-in is missing.
TEST_F(WaylandE2eTest, ThePlatformFollowsTheDisplaysNamed) {
  StartCompositor();
  StartX();
  struct Case {
    const char* Name;
    bool Wayland;
    bool X;
    bool WithoutPlugIn;
    const char* Platform; // "" when the program must refuse to start
  };
  for (const Case& c : {Case{"Wayland alone", true, false, false, "wayland"},
                        Case{"Wayland with XWayland", true, true, false, "xcb"},
                        Case{"no plug-in, XWayland", true, true, true, "xcb"},
                        Case{"no plug-in, Wayland alone", true, false, true, ""}}) {
    SCOPED_TRACE(c.Name);
    QProcess* program = StartProgram(Env(c.Wayland, c.X), c.WithoutPlugIn);
    if (*c.Platform == 0) {
      ASSERT_TRUE(program->waitForFinished(60000));
      const QString output = QString::fromUtf8(program->readAll());
      EXPECT_EQ(program->exitCode(), 1) << output.toStdString();
      EXPECT_TRUE(output.contains("qt6-wayland")) << output.toStdString();
      EXPECT_FALSE(output.contains("no display can be reached")) << output.toStdString();
      continue;
    }
    ASSERT_TRUE(WaitFor([&] { return program->peek(1 << 20).contains("Started at last"); }, 60000))
        << StateOf(program) << program->readAll().toStdString();
    EXPECT_EQ(PlatformOf(program), c.Platform);
    program->terminate();
    EXPECT_TRUE(program->waitForFinished(30000));
  }
}

} // namespace
