// The real program (real core, private HOME, data and runtime folders, its own network
// namespace) as a desktop meets it: files and call links opened through xdg-open and GLib's gio,
// the desktop data it keeps current, starts without a display, automation activation by a bus
// that has none, the hand-off socket against another user, a stopped program and a flood of
// connections, signals at every moment of start-up, the modes of the files it keeps, leaving
// during a registration, and the reasons of refused dials.
#include "../../wrapper/common/port_probe.h"
#include "../common/peer_process.h"
#include "../common/xvfb_display.h"
#include "private_session.h"
#include "scripted_registrar.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <QtEndian>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <iostream>
#include <net/if.h>
#include <sched.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using vkx::app::test::EnterPrivateNetwork;
using vkx::app::test::WaitFor;

// The whole process (and every child it starts) gets its own network with loopback up.
const bool gPrivateNetwork = EnterPrivateNetwork();

constexpr uid_t kNobody = 65534;
constexpr mode_t kModeMask = 0777;

mode_t ModeOf(const QString& path) {
  struct stat st {};
  return lstat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_mode & kModeMask : 07777;
}

struct Outcome {
  int ExitCode = -1;
  QProcess::ExitStatus Status = QProcess::CrashExit;
  QString Output;
};

// A listener of another user (nobody) on a path socket: it takes every connection and counts
// the bytes it is sent, never answering. Made in `folder`, which that user must be able to write.
class ForeignListener {
public:
  ForeignListener(const QString& socketPath) {
    int ready[2];
    if (pipe(ready) != 0 || pipe(bytes_) != 0) {
      return;
    }
    vkxtest::PeerReaper::Prepare();
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      vkxtest::PeerReaper::WatchThisGroup();
      vkxtest::PeerReaper::LeaveChannel();
      close(ready[0]);
      close(bytes_[0]);
      if (setresgid(kNobody, kNobody, kNobody) != 0 || setresuid(kNobody, kNobody, kNobody) != 0) {
        _exit(1);
      }
      const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      const QByteArray raw = QFile::encodeName(socketPath);
      std::memcpy(address.sun_path, raw.constData(), static_cast<std::size_t>(raw.size()));
      if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
          chmod(raw.constData(), 0777) != 0 || listen(fd, 8) != 0) {
        _exit(2);
      }
      const char ok = 1;
      [[maybe_unused]] const ssize_t w = write(ready[1], &ok, 1);
      for (;;) {
        const int peer = accept(fd, nullptr, nullptr);
        if (peer < 0) {
          _exit(3);
        }
        char buffer[256];
        ssize_t n = 0;
        while ((n = read(peer, buffer, sizeof buffer)) > 0) {
          [[maybe_unused]] const ssize_t c = write(bytes_[1], buffer, static_cast<size_t>(n));
        }
        close(peer);
      }
    }
    close(ready[1]);
    close(bytes_[1]);
    char ok = 0;
    ready_ = read(ready[0], &ok, 1) == 1;
    close(ready[0]);
  }
  ~ForeignListener() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      vkxtest::PeerReaper::Forget(pid_);
    }
    close(bytes_[0]);
  }
  bool Ready() const { return ready_; }
  // Everything sent to the listener so far.
  QByteArray Received() {
    QByteArray all;
    char buffer[256];
    fcntl(bytes_[0], F_SETFL, O_NONBLOCK);
    ssize_t n = 0;
    while ((n = read(bytes_[0], buffer, sizeof buffer)) > 0) {
      all.append(buffer, static_cast<int>(n));
    }
    received_ += all;
    return received_;
  }

private:
  pid_t pid_ = -1;
  int bytes_[2] = {-1, -1};
  bool ready_ = false;
  QByteArray received_;
};

// A display of the test's own (Xvfb on a free display number), ended with the object.
class XServer {
public:
  XServer() : x_(vkxtest::StartXvfb("Xvfb")), display_(QString::fromStdString(x_.Display)) {}
  ~XServer() { vkxtest::StopXvfb(x_); }
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;
  const QString& Display() const { return display_; }

private:
  vkxtest::TXvfb x_;
  QString display_;
};

// Runs xdotool with `arguments` on `display`; what it printed (nothing when it failed).
QString XDo(const QString& display, const QStringList& arguments) {
  vkxtest::PeerProcess p;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("DISPLAY", display);
  p.setProcessEnvironment(env);
  p.start("xdotool", arguments);
  if (!p.waitForFinished(10000)) {
    p.kill();
    p.waitForFinished(1000);
    return {};
  }
  return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

// The program's windows that are mapped on `display` (xdotool finds them by the pid Qt puts on
// each window).
int VisibleWindows(const QString& display, qint64 pid) {
  return int(XDo(display, {"search", "--onlyvisible", "--pid", QString::number(pid)})
                 .split('\n', Qt::SkipEmptyParts)
                 .size());
}

// Starts `program` with `arguments` and `env`, its output appended to `logFile`, as a child of
// this process that the test waits for itself (so that it sees how it ended).
pid_t Spawn(const QString& program, const QStringList& arguments, const QProcessEnvironment& env,
            const QString& folder, const QString& logFile) {
  // Everything the child needs is made before the fork: the child of a threaded process
  // allocates nothing.
  std::vector<std::string> argStrings{program.toStdString()};
  for (const QString& a : arguments) {
    argStrings.push_back(a.toStdString());
  }
  std::vector<std::string> envStrings;
  for (const QString& e : env.toStringList()) {
    envStrings.push_back(e.toStdString());
  }
  std::vector<char*> argv, envp;
  for (std::string& a : argStrings) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);
  for (std::string& e : envStrings) {
    envp.push_back(e.data());
  }
  envp.push_back(nullptr);
  const QByteArray dir = QFile::encodeName(folder);
  const int log =
      open(QFile::encodeName(logFile).constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  vkxtest::PeerReaper::Prepare();
  const pid_t pid = fork();
  if (pid == 0) {
    // A group of its own, ended with the test however the test ends.
    setpgid(0, 0);
    vkxtest::PeerReaper::WatchThisGroup();
    dup2(log, 1);
    dup2(log, 2);
    if (chdir(dir.constData()) != 0) {
      _exit(126);
    }
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  close(log);
  return pid;
}

// Waits up to `ms` for the child to end; answers whether it did, with its wait status.
bool WaitForEnd(pid_t pid, int ms, int* status) {
  QElapsedTimer timer;
  timer.start();
  do {
    if (waitpid(pid, status, WNOHANG) == pid) {
      vkxtest::PeerReaper::Forget(pid);
      return true;
    }
    QThread::msleep(10);
  } while (timer.elapsed() < ms);
  return false;
}

// The descriptors a process holds on Unix sockets it bound in `folder`: a listener and the
// connections it accepted (an accepted socket carries its listener's name). The name the
// kernel knows is the one bound, which for a listener Qt makes private is a folder of its own
// beside the public name, moved into place after.
int DescriptorsOnSocketsIn(qint64 pid, const QString& folder) {
  QFile table(QStringLiteral("/proc/%1/net/unix").arg(pid));
  if (!table.open(QIODevice::ReadOnly)) {
    return -1;
  }
  QSet<QString> inodes;
  for (const QByteArray& line : table.readAll().split('\n')) {
    const QList<QByteArray> fields = line.simplified().split(' ');
    if (fields.size() >= 8 && QFile::decodeName(fields[7]).startsWith(folder + "/")) {
      inodes.insert(QString::fromLatin1(fields[6]));
    }
  }
  const QString fds = QStringLiteral("/proc/%1/fd").arg(pid);
  int held = 0;
  for (const QString& fd :
       QDir(fds).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System)) {
    char target[64] = {};
    const ssize_t n =
        readlink(QFile::encodeName(fds + "/" + fd).constData(), target, sizeof target - 1);
    const QString link = QString::fromLatin1(target, n > 0 ? int(n) : 0);
    if (link.startsWith("socket:[") && inodes.contains(link.mid(8).chopped(1))) {
      ++held;
    }
  }
  return held;
}

class DesktopE2eTest : public testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(gPrivateNetwork) << "needs a private network namespace (root)";
    ASSERT_TRUE(root.isValid());
    for (const QString& folder : {Bin(), Home(), Run()}) {
      QDir().mkpath(folder);
    }
    QFile::setPermissions(Run(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    ASSERT_TRUE(QFile::copy(NIMBALO_PATH, Program()));
    ASSERT_TRUE(QFile::copy(REAL_CORE_PATH, Bin() + "/libwrapper.so"));
    QFile::setPermissions(Program(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    WriteConfig("");
  }

  void TearDown() override {
    for (auto& p : programs) {
      if (p->state() != QProcess::NotRunning) {
        p->terminate();
        if (!p->waitForFinished(15000)) {
          p->kill();
          p->waitForFinished(5000);
        }
      }
    }
    if (bus && bus->state() != QProcess::NotRunning) {
      bus->kill();
      bus->waitForFinished(5000);
    }
    for (auto& p : sipps) {
      p->kill();
      p->waitForFinished(5000);
    }
  }

  // SIPp playing `scenario` (of this folder's scenarios) `calls` times on 127.0.0.1:`port`, for
  // at most a minute; it ends with the test.
  QProcess& StartSipp(const char* scenario, int port, int calls = 1) {
    auto p = std::make_unique<vkxtest::PeerProcess>();
    p->setProcessChannelMode(QProcess::MergedChannels);
    p->start("sipp", {"-sf", QStringLiteral(SCENARIOS) + "/" + QLatin1String(scenario), "-i",
                      "127.0.0.1", "-p", QString::number(port), "-m", QString::number(calls),
                      "-timeout", "60s", "-nostdin"});
    sipps.push_back(std::move(p));
    return *sipps.back();
  }

  QString Bin() const { return root.path() + "/bin"; }
  QString Program() const { return Bin() + "/nimbalo"; }
  QString Home() const { return root.path() + "/home"; }
  QString Run() const { return root.path() + "/run"; }
  QString DataFolder() const { return Home() + "/.local/share/Mervak"; }
  QString LogFile() const { return root.path() + "/program.log"; }

  // The configuration the first start copies into the data folder; `accounts` and `general`
  // (settings of its general section beside the language) are put in as they are.
  void WriteConfig(const QString& accounts, const QString& general = {}) const {
    QFile config(Bin() + "/Mervak.conf");
    ASSERT_TRUE(config.open(QIODevice::WriteOnly | QIODevice::Truncate));
    config.write(("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<options><general><language>"
                  "English</language>" +
                  general +
                  "</general><diagnostics><enable_debug_log>1"
                  "</enable_debug_log></diagnostics>" +
                  accounts + "</options>\n")
                     .toUtf8());
  }

  // A session of its own: no display, no bus, offscreen unless a case says otherwise.
  QProcessEnvironment Env() const {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", Home());
    for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "DISPLAY", "WAYLAND_DISPLAY",
                             "DBUS_SESSION_BUS_ADDRESS", "DBUS_SYSTEM_BUS_ADDRESS", "BROWSER",
                             "XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION",
                             "GNOME_DESKTOP_SESSION_ID", "XDG_SESSION_TYPE", "TMPDIR"}) {
      env.remove(name);
    }
    env.insert("XDG_DATA_DIRS", "/usr/share");
    env.insert("XDG_RUNTIME_DIR", Run());
    env.insert("QT_QPA_PLATFORM", "offscreen");
    return env;
  }

  QProcess* StartProgram(const QStringList& arguments = {},
                         const QProcessEnvironment* env = nullptr) {
    auto p = std::make_unique<vkxtest::PeerProcess>();
    p->setProcessEnvironment(env ? *env : Env());
    p->setWorkingDirectory(root.path());
    p->setStandardOutputFile(LogFile(), QIODevice::Append);
    p->setStandardErrorFile(LogFile(), QIODevice::Append);
    p->start(Program(), arguments);
    programs.push_back(std::move(p));
    return programs.back().get();
  }

  // Starts the first instance and waits until it runs.
  QProcess* StartFirst(const QStringList& arguments = {}) {
    QProcess* p = StartProgram(arguments);
    EXPECT_TRUE(WaitFor([this] { return Log().contains("Started at last"); }, 60000)) << Dump();
    return p;
  }

  Outcome RunTool(const QString& tool, const QStringList& arguments, const QProcessEnvironment& env,
                  const QString& folder = {}) const {
    vkxtest::PeerProcess p;
    p.setProcessEnvironment(env);
    p.setWorkingDirectory(folder.isEmpty() ? root.path() : folder);
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(tool, arguments);
    Outcome out;
    if (!p.waitForFinished(60000)) {
      p.kill();
      p.waitForFinished(5000);
      out.Output = "(did not end)";
      return out;
    }
    out.ExitCode = p.exitCode();
    out.Status = p.exitStatus();
    out.Output += QString::fromUtf8(p.readAll());
    return out;
  }

  QString Log() const {
    QFile f(LogFile());
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
  }
  bool WaitForLog(const QString& text, int ms = 20000) const {
    return WaitFor([&] { return Log().contains(text); }, ms);
  }
  std::string Dump() const { return Log().right(6000).toStdString(); }
  // The core's own log of the run (its debug log, in the data folder).
  QString CoreLog() const {
    const QStringList logs = QDir(DataFolder()).entryList({"logfile_*.txt"}, QDir::Files);
    QFile f(DataFolder() + "/" + logs.value(0));
    return logs.size() == 1 && f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll())
                                                           : QString();
  }

  // The user's MIME database knows the program's file types (it is rebuilt in the background).
  bool WaitForFileType(const QString& probe, const QString& type) {
    WriteFile(probe, "probe");
    return WaitFor(
        [&] {
          return RunTool("xdg-mime", {"query", "filetype", probe}, Env()).Output.trimmed() == type;
        },
        60000);
  }

  void WriteFile(const QString& path, const QByteArray& bytes) const {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
  }

  QTemporaryDir root;
  std::vector<std::unique_ptr<QProcess>> programs;
  std::unique_ptr<QProcess> bus;
  std::vector<std::unique_ptr<QProcess>> sipps;
};

// A file manager, or xdg-open, passes the file of the type it found: the account file is
// imported (with its prompt), the fax file opens in the fax dialog, and neither is dialled; a
// call link handed to the running program is a success for xdg-open.
TEST_F(DesktopE2eTest, XdgOpenHandsFilesAndCallLinksToTheRunningProgram) {
  StartFirst();
  // Written once the main window is on the screen.
  ASSERT_TRUE(WaitFor(
      [this] {
        return QFile::exists(Home() + "/.local/share/applications/mervak-nimbalo-account.desktop");
      },
      20000));
  ASSERT_TRUE(WaitForFileType(root.path() + "/probe.Mervak", "application/x-mervak-account"));
  const QString account = root.path() + "/my files/office.Mervak";
  WriteFile(account, "<account><tech>0</tech><name>imported office</name>"
                     "<context>pbx.example.net</context></account>");
  const QString fax = root.path() + "/my files/letter.vkf";
  WriteFile(fax, "II*\0");
  QProcessEnvironment env = Env();
  env.insert("DISPLAY", ":79"); // xdg-open hands files to applications only on a desktop

  const Outcome mime = RunTool("xdg-mime", {"query", "filetype", account}, env);
  ASSERT_EQ(mime.Output.trimmed(), "application/x-mervak-account") << mime.Output.toStdString();

  Outcome opened = RunTool("xdg-open", {account}, env);
  EXPECT_EQ(opened.ExitCode, 0) << opened.Output.toStdString() << Dump();
  EXPECT_TRUE(WaitForLog("Hand-over : ACCOUNT_FILE=" + account)) << Dump();
  EXPECT_TRUE(WaitForLog("imported office")) << "the import prompt names the account\n" << Dump();

  opened = RunTool("xdg-open", {fax}, env);
  EXPECT_EQ(opened.ExitCode, 0) << opened.Output.toStdString();
  EXPECT_TRUE(WaitForLog("Fax sending dialog : " + fax)) << Dump();

  opened = RunTool("xdg-open", {"tel:5551234"}, env);
  EXPECT_EQ(opened.ExitCode, 0) << "the running program took the link\n"
                                << opened.Output.toStdString();
  EXPECT_TRUE(WaitForLog("Hand-over : tel:5551234")) << Dump();
  EXPECT_FALSE(Log().contains("%f")) << Dump();
  EXPECT_FALSE(Log().contains("The call to " + account)) << Dump();
}

// A start whose arguments the running program did not take says so and fails.
TEST_F(DesktopE2eTest, AHandOverThatIsNotAcknowledgedFails) {
  // Something of this user listens where the program looks, and never answers.
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const QByteArray raw = QFile::encodeName(Run() + "/mervak-nimbalo");
  std::memcpy(address.sun_path, raw.constData(), static_cast<std::size_t>(raw.size()));
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(fd, 4), 0);
  QProcess* second = StartProgram({"dial_string=5551234"});
  ASSERT_TRUE(second->waitForFinished(60000));
  close(fd);
  EXPECT_EQ(second->exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(second->exitCode(), 1) << Dump();
  EXPECT_TRUE(Log().contains("did not take the arguments")) << Dump();
}

// The per-user registration only writes the activation file: it needs no display and no
// single instance. A start that needs a window and finds no display says what is missing.
TEST_F(DesktopE2eTest, StartsWithoutADisplay) {
  const QString service = Home() + "/.local/share/dbus-1/services/nimbalo.NimbaloAPI.service";
  QProcessEnvironment bare = Env();
  bare.remove("QT_QPA_PLATFORM");

  Outcome r = RunTool(Program(), {"-regserveruser"}, bare);
  EXPECT_EQ(r.Status, QProcess::NormalExit) << r.Output.toStdString();
  EXPECT_EQ(r.ExitCode, 0) << r.Output.toStdString();
  EXPECT_TRUE(QFile::exists(service));

  struct DisplayCase {
    const char* Name;
    const char* Display; // nullptr: none named
  };
  for (const DisplayCase& c :
       {DisplayCase{"no display", nullptr}, DisplayCase{"a display nobody answers", ":79"}}) {
    SCOPED_TRACE(c.Name);
    QProcessEnvironment env = bare;
    if (c.Display) {
      env.insert("DISPLAY", c.Display);
    }
    r = RunTool(Program(), {}, env);
    EXPECT_EQ(r.Status, QProcess::NormalExit) << r.Output.toStdString();
    EXPECT_EQ(r.ExitCode, 1) << r.Output.toStdString();
    EXPECT_TRUE(r.Output.contains("no display can be reached")) << r.Output.toStdString();
  }

  // While the program runs, the registration is done all the same (not handed over).
  StartFirst();
  ASSERT_TRUE(QFile::remove(service));
  r = RunTool(Program(), {"-regserveruser"}, bare);
  EXPECT_EQ(r.ExitCode, 0) << r.Output.toStdString();
  EXPECT_TRUE(QFile::exists(service));
  r = RunTool(Program(), {"-unregserveruser"}, bare);
  EXPECT_EQ(r.ExitCode, 0) << r.Output.toStdString();
  EXPECT_FALSE(QFile::exists(service));
  EXPECT_FALSE(Log().contains("Hand-over")) << Dump();
}

// A bus whose session has no display still starts the program for an automation client.
TEST_F(DesktopE2eTest, TheBusStartsTheProgramWithoutADisplay) {
  QProcessEnvironment bare = Env();
  bare.remove("QT_QPA_PLATFORM");
  ASSERT_EQ(RunTool(Program(), {"-regserveruser"}, bare).ExitCode, 0);
  const QString address = "unix:path=" + root.path() + "/bus";
  WriteFile(root.path() + "/bus.conf",
            ("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
             "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n<busconfig>"
             "<type>session</type><listen>" +
             address +
             "</listen><standard_session_servicedirs/><policy context=\"default\">"
             "<allow send_destination=\"*\"/><allow receive_sender=\"*\"/><allow own=\"*\"/>"
             "</policy></busconfig>\n")
                .toUtf8());
  bus = std::make_unique<vkxtest::PeerProcess>();
  bare.insert("DBUS_SESSION_BUS_ADDRESS", address);
  // The bus finds the user's activation files by XDG_DATA_HOME, not by HOME.
  bare.insert("XDG_DATA_HOME", Home() + "/.local/share");
  // An activated program stays a while for the next client; here it ends with its last one.
  bare.insert("NIMBALO_AUTOMATION_LINGER", "0");
  bus->setProcessEnvironment(bare);
  // The started program's output goes where the bus's does.
  bus->setStandardOutputFile(LogFile(), QIODevice::Append);
  bus->setStandardErrorFile(LogFile(), QIODevice::Append);
  bus->start("dbus-daemon", {"--nofork", "--config-file=" + root.path() + "/bus.conf"});
  ASSERT_TRUE(WaitFor([this] { return QFile::exists(root.path() + "/bus"); }, 10000));
  // The connection is closed however the checks end, before the library would abort on it.
  struct Client {
    explicit Client(const QString& address)
        : Connection(QDBusConnection::connectToBus(address, "desktop-client")) {}
    ~Client() { QDBusConnection::disconnectFromBus("desktop-client"); }
    QDBusConnection Connection;
  };
  {
    Client client(address);
    ASSERT_TRUE(client.Connection.isConnected());
    QDBusMessage get = QDBusMessage::createMethodCall("nimbalo.NimbaloAPI", "/NimbaloAPI",
                                                      "org.freedesktop.DBus.Properties", "Get");
    get.setArguments({QString("nimbalo.INimbaloAPI"), QString("Version")});
    const QDBusMessage reply = client.Connection.call(get, QDBus::Block, 60000);
    ASSERT_EQ(reply.type(), QDBusMessage::ReplyMessage)
        << reply.errorMessage().toStdString() << "\n"
        << Dump();
    EXPECT_EQ(reply.arguments().value(0).value<QDBusVariant>().variant().toString(), "2.39");
  }
  // Its last client gone, the program ends on its own.
  EXPECT_TRUE(WaitForLog("Application : finalized", 30000)) << Dump();
}

// Another user's socket where the program looks is never taken for the running program, and a
// hand-over from another user is refused; the program says why.
TEST_F(DesktopE2eTest, TheHandOffSocketTakesOnlyThisUser) {
  ASSERT_EQ(geteuid(), 0u) << "plays another user";
  // A folder every user may write stands in for the temporary folder.
  const QString shared = root.path() + "/shared-tmp";
  QDir().mkpath(shared);
  chmod(QFile::encodeName(root.path()).constData(), 0755);
  chmod(QFile::encodeName(shared).constData(), 01777);
  QProcessEnvironment noRuntime = Env();
  noRuntime.remove("XDG_RUNTIME_DIR");
  noRuntime.insert("TMPDIR", shared);
  const QString mine = shared + QStringLiteral("/mervak-%1").arg(getuid());
  {
    // The other user was first: it made the program's folder there, and listens in it (and at
    // the place of a per-user name in the folder itself).
    QDir().mkpath(mine);
    ASSERT_EQ(chown(QFile::encodeName(mine).constData(), kNobody, kNobody), 0);
    chmod(QFile::encodeName(mine).constData(), 0777);
    ForeignListener inFolder(mine + "/mervak-nimbalo");
    ForeignListener beside(shared + QStringLiteral("/mervak-nimbalo-%1").arg(getuid()));
    ASSERT_TRUE(inFolder.Ready() && beside.Ready());
    QProcess* first = StartProgram({"dial_string=5551234", "password=hunter2"}, &noRuntime);
    ASSERT_TRUE(WaitForLog("Started at last", 60000)) << "started as the first instance\n"
                                                      << Dump();
    EXPECT_TRUE(Log().contains(mine + QStringLiteral(" belongs to uid %1").arg(kNobody))) << Dump();
    EXPECT_TRUE(inFolder.Received().isEmpty() && beside.Received().isEmpty());
    first->terminate();
    ASSERT_TRUE(first->waitForFinished(30000));
  }

  // The program's own folder, where someone with the power to do so left another user's
  // listener: not taken for the running program, and replaced.
  const QString place = Run() + "/mervak-nimbalo";
  {
    const QString staging = shared + "/staging";
    QDir().mkpath(staging);
    chmod(QFile::encodeName(staging).constData(), 0777);
    ForeignListener planted(staging + "/s");
    ASSERT_TRUE(planted.Ready());
    ASSERT_EQ(
        rename(QFile::encodeName(staging + "/s").constData(), QFile::encodeName(place).constData()),
        0);
    StartProgram({"dial_string=5551234", "password=hunter2"});
    ASSERT_TRUE(WaitFor([this] { return Log().count("Started at last") == 2; }, 60000)) << Dump();
    EXPECT_TRUE(Log().contains(QStringLiteral("is held by uid %1").arg(kNobody))) << Dump();
    EXPECT_TRUE(planted.Received().isEmpty());
  }

  // The running program refuses a hand-over from another user that reaches its socket.
  chmod(QFile::encodeName(Run()).constData(), 0711);
  chmod(QFile::encodeName(place).constData(), 0777);
  int result[2];
  ASSERT_EQ(pipe(result), 0);
  // Made before the fork: the child of a threaded process allocates nothing.
  const QByteArray raw = QFile::encodeName(place);
  const QByteArray text = "dial_string=666";
  const pid_t child = fork();
  if (child == 0) {
    close(result[0]);
    char answer = 'x';
    if (setresgid(kNobody, kNobody, kNobody) == 0 && setresuid(kNobody, kNobody, kNobody) == 0) {
      const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::memcpy(address.sun_path, raw.constData(), static_cast<std::size_t>(raw.size()));
      if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        char frame[4];
        qToBigEndian<quint32>(static_cast<quint32>(text.size()), frame);
        // The program may close the socket before the text is written: no SIGPIPE for that.
        [[maybe_unused]] ssize_t n = send(fd, frame, 4, MSG_NOSIGNAL);
        n = send(fd, text.constData(), static_cast<size_t>(text.size()), MSG_NOSIGNAL);
        answer = read(fd, &answer, 1) == 1 ? 'a' : 'n'; // 'n': closed without an answer
      } else {
        answer = 'c';
      }
    }
    [[maybe_unused]] const ssize_t w = write(result[1], &answer, 1);
    _exit(0);
  }
  close(result[1]);
  char answer = 0;
  ASSERT_EQ(read(result[0], &answer, 1), 1);
  close(result[0]);
  waitpid(child, nullptr, 0);
  EXPECT_EQ(answer, 'n') << "connected, not acknowledged";
  EXPECT_TRUE(WaitForLog(QStringLiteral("a hand-over from uid %1 refused").arg(kNobody))) << Dump();
  EXPECT_FALSE(Log().contains("Hand-over : dial_string=666")) << Dump();
}

// The configuration, the debug log and their folder are the user's alone, also where the data
// folder was made more open before.
TEST_F(DesktopE2eTest, KeepsItsFilesPrivate) {
  QDir().mkpath(DataFolder());
  chmod(QFile::encodeName(DataFolder()).constData(), 0755);
  StartFirst();
  // The program folder's configuration was copied into the data folder.
  EXPECT_EQ(ModeOf(DataFolder()), 0700u);
  EXPECT_EQ(ModeOf(DataFolder() + "/Mervak.conf"), 0600u);
  const QStringList logs = QDir(DataFolder()).entryList({"logfile_*.txt"}, QDir::Files);
  ASSERT_FALSE(logs.isEmpty());
  for (const QString& name : logs) {
    EXPECT_EQ(ModeOf(DataFolder() + "/" + name), 0600u) << name.toStdString();
  }
  // Folders the program makes for itself are private.
  EXPECT_EQ(ModeOf(DataFolder() + "/newfax"), 0700u);
}

// A dial that places no call says why, where the user sees it: here a SIP account with only an
// outbound proxy and no domain.
TEST_F(DesktopE2eTest, ARefusedDialSaysWhy) {
  WriteConfig("<accounts><account><tech>0</tech><name>office</name><username>alice</username>"
              "<host>127.0.0.1:5070</host><register_on_startup>0</register_on_startup>"
              "</account></accounts>");
  StartFirst({"dial_string=1234", "account=office"});
  EXPECT_TRUE(WaitForLog("the call to 1234 was not placed: the SIP account office has no "
                         "domain (Context)"))
      << Dump();
}

// A SIP address the core refuses to call: the refusal names the address as it was dialled
// (the program's own parsing keeps only its empty number part).
TEST_F(DesktopE2eTest, ARefusedSipAddressIsNamedAsDialled) {
  StartFirst({"dial_string=sip:bob@/5551"});
  EXPECT_TRUE(WaitForLog("the call to sip:bob@/5551 was not placed: ")) << Dump();
}

// A file's name may look like an argument: from a folder holding such files, each is opened as
// the file it is through xdg-open, gio and a plain second start alike; none is dialled, moves
// the data folder or sets a password.
TEST_F(DesktopE2eTest, NamesThatLookLikeArgumentsAreOpenedAsFiles) {
  StartFirst();
  ASSERT_TRUE(WaitForFileType(root.path() + "/probe.vkf", "application/x-mervak-fax"));
  const QString folder = root.path() + "/odd names";
  // The first fax file opens the fax dialog, which stays open: later fax files are shown in it
  // and account files wait for it to close, each saying so with its path.
  const QStringList names = {"DIAL_STRING=5550001.vkf", "x&y=z.vkf", "CONFIG_PATH=evil.Mervak",
                             "PASSWORD=hunter2.Mervak"};
  for (const QString& name : names) {
    WriteFile(folder + "/" + name,
              name.endsWith(".vkf")
                  ? QByteArray("II*\0", 4)
                  : QByteArray("<account><tech>0</tech><name>odd</name><context>pbx.example.net"
                               "</context></account>"));
  }
  QProcessEnvironment env = Env();
  env.insert("DISPLAY", ":79"); // xdg-open hands files to applications only on a desktop
  struct Way {
    const char* Name;
    QString Tool;
    QStringList Before;
  };
  const Way ways[] = {{"xdg-open", "xdg-open", {}},
                      {"gio open", "gio", {"open"}},
                      {"a second start", Program(), {}}};
  auto handOvers = [this] {
    QStringList lines;
    for (const QString& line : Log().split('\n')) {
      if (line.contains("Hand-over : ")) {
        lines << line.section("Hand-over : ", 1);
      }
    }
    return lines;
  };
  for (const Way& way : ways) {
    for (const QString& name : names) {
      SCOPED_TRACE(std::string(way.Name) + " " + name.toStdString());
      const QString path = folder + "/" + name;
      const bool fax = name.endsWith(".vkf");
      const qsizetype before = handOvers().size();
      const int shownBefore = Log().count(path);
      const Outcome opened = RunTool(way.Tool, way.Before + QStringList{name}, env, folder);
      EXPECT_EQ(opened.ExitCode, 0) << opened.Output.toStdString();
      ASSERT_TRUE(WaitFor([&] { return handOvers().size() > before; }, 20000)) << Dump();
      // Handed over as the file (an argument naming a password is not logged).
      EXPECT_EQ(handOvers().last(), name.startsWith("PASSWORD")
                                        ? QStringLiteral("(argument with a password)")
                                        : (fax ? "FAX_FILE=" : "ACCOUNT_FILE=") + path)
          << Dump();
      const QString shown =
          (fax ? "Fax sending dialog : " : "Account file waits for the open dialog : ") + path;
      EXPECT_TRUE(
          WaitFor([&] { return Log().count(shown) > 0 && Log().count(path) > shownBefore; }, 20000))
          << Dump();
    }
  }
  for (const char* key : {"Hand-over : DIAL_STRING", "Hand-over : CONFIG_PATH",
                          "Hand-over : PASSWORD", "Hand-over : x&y", "The call to"}) {
    EXPECT_FALSE(Log().contains(key, Qt::CaseInsensitive)) << key << "\n" << Dump();
  }
  EXPECT_FALSE(QFileInfo::exists(folder + "/evil.Mervak"));
  EXPECT_FALSE(QFileInfo::exists(root.path() + "/evil.Mervak"));
  EXPECT_FALSE(QFileInfo::exists(DataFolder() + "/evil.Mervak"));
}

// Desktops that look handlers up through GLib (gio, GNOME's xdg-open, browsers) find the
// program for its call links and file types; a handler the user chose stays chosen.
TEST_F(DesktopE2eTest, GLibDesktopsFindTheProgram) {
  StartFirst();
  // The desktop's data is rebuilt in the background: GLib finds the program once it is.
  EXPECT_TRUE(WaitFor(
      [&] {
        return RunTool("gio", {"mime", "x-scheme-handler/tel"}, Env())
            .Output.contains("mervak-nimbalo.desktop");
      },
      60000));
  QProcessEnvironment env = Env();
  const QString fax = root.path() + "/letter.vkf";
  WriteFile(fax, QByteArray("II*\0", 4));
  struct Lookup {
    const char* Type;
    const char* Entry;
  };
  for (const Lookup& l :
       {Lookup{"x-scheme-handler/tel", "mervak-nimbalo.desktop"},
        Lookup{"x-scheme-handler/callto", "mervak-nimbalo.desktop"},
        Lookup{"x-scheme-handler/vokira", "mervak-nimbalo.desktop"},
        Lookup{"application/x-mervak-fax", "mervak-nimbalo-fax.desktop"},
        Lookup{"application/x-mervak-account", "mervak-nimbalo-account.desktop"}}) {
    const Outcome mime = RunTool("gio", {"mime", l.Type}, env);
    EXPECT_TRUE(mime.Output.contains(QRegularExpression(
        QStringLiteral("Default application for .%1.: %2\n")
            .arg(QRegularExpression::escape(l.Type), QRegularExpression::escape(l.Entry)))))
        << mime.Output.toStdString();
  }
  Outcome opened = RunTool("gio", {"open", "tel:5558100"}, env);
  EXPECT_EQ(opened.ExitCode, 0) << opened.Output.toStdString();
  EXPECT_TRUE(WaitForLog("Hand-over : tel:5558100")) << Dump();
  QProcessEnvironment gnome = env;
  gnome.insert("XDG_CURRENT_DESKTOP", "GNOME");
  gnome.insert("DISPLAY", ":79");
  opened = RunTool("xdg-open", {"tel:5558101"}, gnome);
  EXPECT_EQ(opened.ExitCode, 0) << opened.Output.toStdString();
  EXPECT_TRUE(WaitForLog("Hand-over : tel:5558101")) << Dump();
  opened = RunTool("gio", {"open", fax}, env);
  EXPECT_EQ(opened.ExitCode, 0) << opened.Output.toStdString();
  EXPECT_TRUE(WaitForLog("Fax sending dialog : " + fax)) << Dump();

  // The user's own choice of another program comes first, and the program leaves it alone
  // when it starts again.
  const QString applications = Home() + "/.local/share/applications/";
  WriteFile(applications + "other-phone.desktop",
            "[Desktop Entry]\nType=Application\nName=Other\nExec=/bin/true %u\n"
            "MimeType=x-scheme-handler/tel;\n");
  ASSERT_EQ(RunTool("gio", {"mime", "x-scheme-handler/tel", "other-phone.desktop"}, env).ExitCode,
            0);
  programs.front()->terminate();
  ASSERT_TRUE(programs.front()->waitForFinished(30000));
  StartProgram();
  ASSERT_TRUE(WaitFor([this] { return Log().count("Desktop data : up to date") >= 2; }, 60000))
      << Dump();
  const Outcome mime = RunTool("gio", {"mime", "x-scheme-handler/tel"}, env);
  EXPECT_TRUE(mime.Output.contains(
      QRegularExpression("Default application for .x-scheme-handler/tel.: other-phone.desktop\n")))
      << mime.Output.toStdString();
  EXPECT_TRUE(mime.Output.contains("mervak-nimbalo.desktop")) << "still available\n"
                                                              << mime.Output.toStdString();
}

// The desktop's tools rebuild its data in the background, never in the way of the window, and
// only when what the program wrote changed: a second start in the same HOME runs none.
TEST_F(DesktopE2eTest, DesktopDataIsRebuiltOnlyWhenItChangedAndNeverWaitedFor) {
  // Stand-ins for the tools that say when they run and hold on until the test releases them,
  // then run the real tool (bounded: they give up waiting after a minute).
  const QString stubs = root.path() + "/stubs";
  const QString record = root.path() + "/tools.log";
  const QString release = root.path() + "/release";
  for (const char* tool : {"update-mime-database", "update-desktop-database"}) {
    const QString real = QStandardPaths::findExecutable(tool);
    ASSERT_FALSE(real.isEmpty()) << tool;
    WriteFile(
        stubs + "/" + tool,
        QStringLiteral("#!/bin/sh\necho \"%1 $$\" >> '%2'\ni=0\n"
                       "while [ ! -e '%3' ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done\n"
                       "exec '%4' \"$@\"\n")
            .arg(tool, record, release, real)
            .toUtf8());
    QFile::setPermissions(stubs + "/" + tool,
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  }
  auto recorded = [&record] {
    QFile f(record);
    return f.open(QIODevice::ReadOnly)
               ? QString::fromUtf8(f.readAll()).split('\n', Qt::SkipEmptyParts)
               : QStringList();
  };
  struct Released {
    QString Path;
    ~Released() { QFile(Path).open(QIODevice::WriteOnly); }
  } releasedAtTheEnd{release};
  QProcessEnvironment env = Env();
  env.insert("PATH", stubs + ":" + env.value("PATH"));

  QProcess* first = StartProgram({}, &env);
  ASSERT_TRUE(WaitForLog("Started at last", 60000)) << Dump();
  ASSERT_TRUE(WaitFor([&] { return !recorded().isEmpty(); }, 20000)) << Dump();
  // The tool is still held, and the program answers all the same.
  const QStringList held = recorded();
  ASSERT_EQ(held.size(), 1) << held.join('\n').toStdString();
  EXPECT_TRUE(held[0].startsWith("update-mime-database ")) << held[0].toStdString();
  const pid_t tool = held[0].section(' ', 1).toInt();
  EXPECT_EQ(kill(tool, 0), 0) << "the tool was not waited for";
  const Outcome second = RunTool(Program(), {"account=while the tool runs"}, env);
  EXPECT_EQ(second.ExitCode, 0) << second.Output.toStdString();
  EXPECT_TRUE(WaitForLog("Hand-over : account=while the tool runs")) << Dump();
  EXPECT_EQ(kill(tool, 0), 0) << "still held while the program answered";

  QFile(release).open(QIODevice::WriteOnly);
  ASSERT_TRUE(WaitForLog("Desktop data : up to date", 60000)) << Dump();
  QStringList ran;
  for (const QString& line : recorded()) {
    ran << line.section(' ', 0, 0);
  }
  EXPECT_EQ(ran, (QStringList{"update-mime-database", "update-desktop-database"}));
  first->terminate();
  ASSERT_TRUE(first->waitForFinished(30000));

  StartProgram({}, &env);
  ASSERT_TRUE(WaitFor([this] { return Log().count("Desktop data : up to date") == 2; }, 60000))
      << Dump();
  EXPECT_EQ(recorded().size(), 2) << "a start in an unchanged HOME runs no tool\n"
                                  << recorded().join('\n').toStdString();
}

// The entries, the MIME description and the activation file say what the desktop and the bus run
// for the user: only the user may write them, whatever the umask of the start.
TEST_F(DesktopE2eTest, DesktopFilesAreTheUsersAloneWhateverTheUmask) {
  QProcessEnvironment env = Env();
  auto start = [&](const QStringList& arguments) {
    auto p = std::make_unique<vkxtest::PeerProcess>();
    p->setProcessEnvironment(env);
    p->setWorkingDirectory(root.path());
    p->setStandardOutputFile(LogFile(), QIODevice::Append);
    p->setStandardErrorFile(LogFile(), QIODevice::Append);
    p->setChildProcessModifier([] { umask(0); });
    p->start(Program(), arguments);
    programs.push_back(std::move(p));
    return programs.back().get();
  };
  QProcess* registration = start({"-regserveruser"});
  ASSERT_TRUE(registration->waitForFinished(30000));
  ASSERT_EQ(registration->exitCode(), 0) << Dump();
  start({});
  ASSERT_TRUE(WaitForLog("Started at last", 60000)) << Dump();
  const QString data = Home() + "/.local/share";
  const QStringList files = {data + "/applications/mervak-nimbalo.desktop",
                             data + "/applications/mervak-nimbalo-account.desktop",
                             data + "/applications/mervak-nimbalo-fax.desktop",
                             data + "/mime/packages/mervak-nimbalo.xml",
                             data + "/dbus-1/services/nimbalo.NimbaloAPI.service"};
  // Written once the main window is on the screen.
  ASSERT_TRUE(WaitFor(
      [&files] {
        return std::all_of(files.begin(), files.end(),
                           [](const QString& file) { return QFile::exists(file); });
      },
      20000));
  for (const QString& file : files) {
    EXPECT_EQ(ModeOf(file), 0644u) << file.toStdString();
  }
  for (const QString& folder : {data + "/applications", data + "/mime", data + "/mime/packages",
                                data + "/dbus-1", data + "/dbus-1/services"}) {
    EXPECT_EQ(ModeOf(folder) & 022, 0u)
        << folder.toStdString() << " mode " << std::oct << ModeOf(folder);
  }
}

// SIGTERM or SIGINT at any moment of start-up ends the program: many starts, each signalled at
// another moment (from at once to well after the window came up), each in a HOME of its own.
TEST_F(DesktopE2eTest, ASignalAtAnyMomentOfStartUpEndsTheProgram) {
  struct Moment {
    int DelayMs;
    int Signal;
  };
  std::vector<Moment> moments;
  for (int delay : {0, 5, 20, 50}) {
    moments.push_back({delay, SIGTERM});
  }
  for (int delay = 100; delay <= 2400; delay += 100) {
    moments.push_back({delay, (delay / 100) % 2 ? SIGINT : SIGTERM});
  }
  struct Run {
    Moment At;
    QString Folder;
    pid_t Pid = -1;
    bool Signalled = false;
    bool Ended = false;
    int Status = 0;
  };
  std::vector<Run> runs;
  for (std::size_t i = 0; i < moments.size(); ++i) {
    const QString folder = root.path() + QStringLiteral("/sweep/%1").arg(i);
    QDir().mkpath(folder + "/home");
    QDir().mkpath(folder + "/run");
    QFile::setPermissions(folder + "/run", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    runs.push_back({moments[i], folder});
  }
  constexpr std::size_t kTogether = 4;
  for (std::size_t first = 0; first < runs.size(); first += kTogether) {
    const std::size_t last = std::min(runs.size(), first + kTogether);
    QElapsedTimer clock;
    clock.start();
    for (std::size_t i = first; i < last; ++i) {
      QProcessEnvironment env = Env();
      env.insert("HOME", runs[i].Folder + "/home");
      env.insert("XDG_RUNTIME_DIR", runs[i].Folder + "/run");
      runs[i].Pid = Spawn(Program(), {}, env, runs[i].Folder, runs[i].Folder + "/program.log");
      ASSERT_GT(runs[i].Pid, 0);
    }
    // The moments only choose when each signal goes; nothing is measured.
    for (bool pending = true; pending;) {
      pending = false;
      for (std::size_t i = first; i < last; ++i) {
        Run& r = runs[i];
        if (!r.Signalled && clock.elapsed() >= r.At.DelayMs) {
          kill(r.Pid, r.At.Signal);
          r.Signalled = true;
        }
        pending = pending || !r.Signalled;
      }
      QThread::usleep(500);
    }
    for (std::size_t i = first; i < last; ++i) {
      Run& r = runs[i];
      r.Ended = WaitForEnd(r.Pid, 60000, &r.Status);
      if (!r.Ended) {
        kill(-r.Pid, SIGKILL);
        waitpid(r.Pid, nullptr, 0);
        vkxtest::PeerReaper::Forget(r.Pid);
      }
    }
  }
  int ended = 0;
  std::string figures;
  for (const Run& r : runs) {
    // Ended by the program's own shutdown, or by the signal itself before start-up took it.
    const bool clean = r.Ended && ((WIFEXITED(r.Status) && WEXITSTATUS(r.Status) == 0) ||
                                   (WIFSIGNALED(r.Status) && WTERMSIG(r.Status) == r.At.Signal));
    ended += clean ? 1 : 0;
    figures += std::to_string(r.At.DelayMs) + " ms " + (r.At.Signal == SIGTERM ? "TERM" : "INT") +
               ": " +
               (!r.Ended              ? "kept running"
                : WIFEXITED(r.Status) ? "exit " + std::to_string(WEXITSTATUS(r.Status))
                                      : "signal " + std::to_string(WTERMSIG(r.Status))) +
               "\n";
    if (!clean) {
      QFile log(r.Folder + "/program.log");
      log.open(QIODevice::ReadOnly);
      ADD_FAILURE() << "signalled at " << r.At.DelayMs
                    << " ms: " << (r.Ended ? "ended badly" : "kept running") << "\n"
                    << QString::fromUtf8(log.readAll()).right(3000).toStdString();
    }
  }
  std::cout << "starts that ended: " << ended << " of " << runs.size() << "\n" << figures;
}

// A start-up message box (a configuration that cannot be read, kept aside) does not stop a
// signal from ending the program.
TEST_F(DesktopE2eTest, ASignalEndsTheProgramWhileAStartUpBoxWaits) {
  XServer x;
  ASSERT_FALSE(x.Display().isEmpty()) << "needs Xvfb (Debian package xvfb)";
  WriteFile(DataFolder() + "/Mervak.conf", "<options><general><language>English</langu");
  for (const int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal == SIGTERM ? "SIGTERM" : "SIGINT");
    QProcessEnvironment env = Env();
    env.remove("QT_QPA_PLATFORM");
    env.insert("DISPLAY", x.Display());
    const int before = Log().count("could not be read; a copy was kept");
    QProcess* p = StartProgram({}, &env);
    ASSERT_TRUE(
        WaitFor([&] { return Log().count("could not be read; a copy was kept") > before; }, 60000))
        << Dump();
    // The box is up (the program's only windows at this moment are it and the splash).
    EXPECT_TRUE(WaitFor([&] { return VisibleWindows(x.Display(), p->processId()) >= 1; }, 20000));
    kill(static_cast<pid_t>(p->processId()), signal);
    EXPECT_TRUE(p->waitForFinished(30000)) << "the box kept the program\n" << Dump();
    EXPECT_EQ(p->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(p->exitCode(), 0);
    // The next start finds a configuration again (what was saved, or nothing).
    WriteFile(DataFolder() + "/Mervak.conf", "<options><general><language>English</langu");
  }
}

// A second start that gave up waiting for a stopped program says so with exit code 1, and the
// program, running again, never acts on what it was handed.
TEST_F(DesktopE2eTest, AHandOverThatTimedOutIsNeverActedOn) {
  QProcess* first = StartFirst();
  const auto pid = static_cast<pid_t>(first->processId());
  ASSERT_EQ(kill(pid, SIGSTOP), 0);
  const Outcome late = RunTool(Program(), {"dial_string=5559999", "account=late"}, Env());
  ASSERT_EQ(kill(pid, SIGCONT), 0);
  EXPECT_EQ(late.ExitCode, 1) << late.Output.toStdString();
  EXPECT_TRUE(late.Output.contains("did not take the arguments")) << late.Output.toStdString();
  // A hand-over made after it is answered and acted on; by then the stopped one was read.
  const Outcome next = RunTool(Program(), {"account=next"}, Env());
  EXPECT_EQ(next.ExitCode, 0) << next.Output.toStdString();
  EXPECT_TRUE(WaitForLog("Hand-over : account=next")) << Dump();
  EXPECT_FALSE(Log().contains("Hand-over : dial_string=5559999")) << Dump();
  EXPECT_FALSE(Log().contains("Hand-over : account=late")) << Dump();
}

// A flood of connections to the hand-off socket costs the program few descriptors, for a
// bounded time; afterwards a hand-over works again.
TEST_F(DesktopE2eTest, TheHandOffSocketHoldsFewConnectionsForABoundedTime) {
  QProcess* first = StartFirst();
  const qint64 pid = first->processId();
  const QString handOff = Run() + "/mervak-nimbalo";
  ASSERT_EQ(DescriptorsOnSocketsIn(pid, Run()), 1)
      << "the program listens in " << Run().toStdString();
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  constexpr int kFlood = 2000;
  if (limit.rlim_cur < kFlood + 200) {
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, kFlood + 200);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
  }
  struct Flood {
    std::vector<int> Fds;
    ~Flood() {
      for (int fd : Fds) {
        close(fd);
      }
    }
  } flood;
  const QByteArray raw = QFile::encodeName(handOff);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, raw.constData(), static_cast<std::size_t>(raw.size()));
  for (int i = 0; i < kFlood; ++i) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    timeval bound{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      close(fd);
      continue; // the backlog was full for a moment
    }
    flood.Fds.push_back(fd);
  }
  ASSERT_GT(flood.Fds.size(), std::size_t(kFlood / 2));
  auto closedByTheProgram = [&flood] {
    int closed = 0;
    for (int fd : flood.Fds) {
      char byte;
      const ssize_t n = recv(fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK);
      closed += n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) ? 1 : 0;
    }
    return closed;
  };
  const int count = int(flood.Fds.size());
  constexpr int kHeld = 64; // far above what the program holds, far below the flood
  ASSERT_TRUE(WaitFor([&] { return closedByTheProgram() >= count - kHeld; }, 60000))
      << closedByTheProgram() << " of " << count << " closed";
  EXPECT_LE(DescriptorsOnSocketsIn(pid, Run()), 1 + kHeld);
  // The rest idle out.
  EXPECT_TRUE(WaitFor([&] { return closedByTheProgram() == count; }, 60000))
      << closedByTheProgram() << " of " << count << " closed";
  // Only the listener is left. (Other descriptors may come and go meanwhile: the core opens
  // what it needs after start-up, so the total is no measure of the hand-off.)
  EXPECT_TRUE(WaitFor([&] { return DescriptorsOnSocketsIn(pid, Run()) == 1; }, 20000))
      << DescriptorsOnSocketsIn(pid, Run()) << " descriptors on the hand-off socket";
  const Outcome after = RunTool(Program(), {"account=after the flood"}, Env());
  EXPECT_EQ(after.ExitCode, 0) << after.Output.toStdString();
  EXPECT_TRUE(WaitForLog("Hand-over : account=after the flood")) << Dump();
}

// Leaving while the registrar keeps the core's shutdown waiting (it never answers the
// un-REGISTER): the windows and the tray icon go at once, and the program still ends.
TEST_F(DesktopE2eTest, TheWindowsGoAtOnceWhenLeaving) {
  XServer x;
  ASSERT_FALSE(x.Display().isEmpty()) << "needs Xvfb (Debian package xvfb)";
  vkxtest::PeerProcess tray;
  QProcessEnvironment trayEnv = QProcessEnvironment::systemEnvironment();
  trayEnv.insert("DISPLAY", x.Display());
  tray.setProcessEnvironment(trayEnv);
  tray.start("trayer", {"--edge", "bottom", "--expand", "false"});
  ASSERT_TRUE(tray.waitForStarted(5000)) << "needs trayer (Debian package trayer)";
  struct StopTray {
    QProcess& P;
    ~StopTray() {
      P.kill();
      P.waitForFinished(5000);
    }
  } stopTray{tray};
  vkxtest::PeerProcess sipp;
  sipp.setProcessChannelMode(QProcess::MergedChannels);
  sipp.start("sipp", {"-sf", QStringLiteral(SCENARIOS) + "/registrar_ignoring_unregister.xml", "-i",
                      "127.0.0.1", "-p", "5072", "-m", "1", "-timeout", "120s", "-nostdin"});
  ASSERT_TRUE(sipp.waitForStarted(5000));
  struct Stop {
    QProcess& P;
    ~Stop() {
      P.kill();
      P.waitForFinished(5000);
    }
  } stopSipp{sipp};
  WriteConfig(
      "<accounts><account><tech>0</tech><name>office</name><username>alice</username>"
      "<host>127.0.0.1:5072</host><context>127.0.0.1:5072</context>"
      "<register_on_startup>1</register_on_startup><mwi_subscribe_usage>0</mwi_subscribe_usage>"
      "</account></accounts>");
  // Already in the data folder: on a display, taking it from the program folder asks first.
  QDir().mkpath(DataFolder());
  ASSERT_TRUE(QFile::copy(Bin() + "/Mervak.conf", DataFolder() + "/Mervak.conf"));
  QProcessEnvironment env = Env();
  env.remove("QT_QPA_PLATFORM");
  env.insert("DISPLAY", x.Display());
  QProcess* p = StartProgram({}, &env);
  ASSERT_TRUE(WaitForLog("Registered as", 60000)) << Dump() << sipp.readAll().toStdString();
  const qint64 pid = p->processId();
  // The main window and the icon in the tray.
  ASSERT_TRUE(WaitFor([&] { return VisibleWindows(x.Display(), pid) >= 2; }, 20000));
  kill(static_cast<pid_t>(pid), SIGTERM);
  // Seen at least once: the program still there, none of its windows on the screen.
  bool goneWhileLeaving = false;
  QElapsedTimer bound;
  bound.start();
  while (p->state() != QProcess::NotRunning && bound.elapsed() < 60000) {
    const int shown = VisibleWindows(x.Display(), pid);
    if (shown == 0 && kill(static_cast<pid_t>(pid), 0) == 0 && p->state() != QProcess::NotRunning) {
      goneWhileLeaving = true;
      break;
    }
    p->waitForFinished(20);
  }
  EXPECT_TRUE(goneWhileLeaving) << Dump();
  EXPECT_TRUE(p->waitForFinished(60000)) << Dump();
  EXPECT_EQ(p->exitCode(), 0);
}

// The history loses nothing: a start with a history longer than the window lists leaves the
// file as it was, and a call still up when the program is ended by a signal is written to it as
// an outgoing call that ended then, with its talk time.
TEST_F(DesktopE2eTest, TheHistoryKeepsEveryEntryAndTheCallsUpAtTheEnd) {
  QProcess& sipp = StartSipp("uas_answer_hold_wait_bye.xml", 5074);
  ASSERT_TRUE(sipp.waitForStarted(5000)) << "needs sipp (Debian package sip-tester)";
  WriteConfig("<accounts><account><tech>0</tech><name>office</name><username>alice</username>"
              "<host>127.0.0.1:5074</host><context>127.0.0.1:5074</context>"
              "<register_on_startup>0</register_on_startup>"
              "<mwi_subscribe_usage>0</mwi_subscribe_usage></account></accounts>");
  QDir().mkpath(DataFolder());
  ASSERT_TRUE(QFile::copy(Bin() + "/Mervak.conf", DataFolder() + "/Mervak.conf"));
  // More entries than the history window lists.
  constexpr int kOld = 12000;
  QByteArray old;
  for (int i = 0; i < kOld; ++i) {
    old += "2026-01-01 08:00:00;Missed call;" + QByteArray::number(i) +
           ";Stranger;1;1899-12-30 00:00:00;office;\r\n";
  }
  const QString history = DataFolder() + "/history.txt";
  WriteFile(history, old);
  QFile::setPermissions(history, QFile::ReadOwner | QFile::WriteOwner);
  QProcess* p = StartFirst({"dial_string=200", "account=office"});
  ASSERT_TRUE(WaitForLog(";new state = 4", 30000)) << Dump() << sipp.readAll().toStdString();
  kill(static_cast<pid_t>(p->processId()), SIGTERM);
  ASSERT_TRUE(p->waitForFinished(60000)) << Dump();
  EXPECT_EQ(p->exitCode(), 0);
  QFile file(history);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const QByteArray now = file.readAll();
  EXPECT_TRUE(now.startsWith(old)) << "the entries before the start were changed or lost";
  const QList<QByteArray> added = now.mid(old.size()).split('\n');
  ASSERT_EQ(added.size(), 2) << now.mid(old.size()).toStdString(); // one line and its end
  const QList<QByteArray> fields = added[0].split(';');
  ASSERT_GE(fields.size(), 7) << added[0].toStdString();
  EXPECT_EQ(fields[1], "Outgoing call") << added[0].toStdString();
  EXPECT_EQ(fields[2], "200");
  EXPECT_EQ(fields[6], "office");
  // The sender saw the call end.
  EXPECT_TRUE(sipp.waitForFinished(20000)) << sipp.readAll().toStdString();
}

// Leaving with registrars that answer: the user agent's shutdown ends with the last answer it
// waits for, looking again as soon as that answer comes, instead of at its own once-a-second
// check, which the idle loop put off until the core's bound for the shutdown had nearly run
// out. The registrar answers each un-REGISTER half a second late, so that the shutdown is
// under way when the answer comes. Left by SIGTERM with one account, and by the Exit key
// (Alt+X) in the main window on a display with two accounts, a call up and an IAX2 account,
// whose un-registration, answered, ends the core's wait for its accounts without its bound.
TEST_F(DesktopE2eTest, LeavingEndsWithTheRegistrarsAnswer) {
  struct Case {
    const char* What;
    bool ExitKey; // else SIGTERM
    int Accounts;
    bool CallUp;
    bool Iax2Account;
  };
  const Case cases[] = {
      {"SIGTERM, one account", false, 1, false, false},
      {"Exit key on a display, two accounts, a call up, an IAX2 account", true, 2, true, true}};
  constexpr int kRegistrarPort = 5076;
  constexpr int kCalleePort = 5078;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    QDir(DataFolder()).removeRecursively();
    QProcess& registrar = StartSipp("registrar_answering.xml", kRegistrarPort, c.Accounts);
    ASSERT_TRUE(registrar.waitForStarted(5000)) << "needs sipp (Debian package sip-tester)";
    QProcess* callee = nullptr;
    if (c.CallUp) {
      callee = &StartSipp("uas_answer_hold_wait_bye.xml", kCalleePort);
      ASSERT_TRUE(callee->waitForStarted(5000));
      ASSERT_TRUE(WaitFor([] { return vkxtest::PortInUse(SOCK_DGRAM, kCalleePort); }, 10000));
    }
    QString accounts;
    for (int n = 0; n < c.Accounts; ++n) {
      accounts += QStringLiteral("<account><tech>0</tech><name>account%1</name><username>user%1"
                                 "</username><host>127.0.0.1:%2</host><context>127.0.0.1:%2"
                                 "</context><register_on_startup>1</register_on_startup>"
                                 "<mwi_subscribe_usage>0</mwi_subscribe_usage></account>")
                      .arg(n)
                      .arg(kRegistrarPort);
    }
    std::unique_ptr<iaxtest::ScriptedRegistrar> iax;
    if (c.Iax2Account) {
      iax = std::make_unique<iaxtest::ScriptedRegistrar>(iaxtest::ScriptedRegistrar::Options{});
      accounts += QStringLiteral("<account><tech>1</tech><name>pbx</name><username>alice"
                                 "</username><password>s3cret</password><host>127.0.0.1:%1"
                                 "</host><register_on_startup>1</register_on_startup></account>")
                      .arg(iax->port());
    }
    // Every account registers at start, not only the chosen one.
    WriteConfig("<accounts>" + accounts + "</accounts>",
                "<login_account_style>1</login_account_style>");
    // Already in the data folder: on a display, taking it from the program folder asks first.
    QDir().mkpath(DataFolder());
    ASSERT_TRUE(QFile::copy(Bin() + "/Mervak.conf", DataFolder() + "/Mervak.conf"));
    std::unique_ptr<XServer> x;
    QProcessEnvironment env = Env();
    if (c.ExitKey) {
      x = std::make_unique<XServer>();
      ASSERT_FALSE(x->Display().isEmpty()) << "needs Xvfb (Debian package xvfb)";
      env.remove("QT_QPA_PLATFORM");
      env.insert("DISPLAY", x->Display());
    }
    QStringList arguments;
    if (c.CallUp) {
      arguments << QStringLiteral("dial_string=sip:200@127.0.0.1:%1").arg(kCalleePort)
                << QStringLiteral("account=account0");
    }
    QProcess* p = StartProgram(arguments, &env);
    ASSERT_TRUE(
        WaitFor([&] { return CoreLog().count("event r_register 200") == c.Accounts; }, 60000))
        << Dump() << registrar.readAll().toStdString();
    if (iax) {
      ASSERT_TRUE(iax->WaitFor([](const auto& n) { return n.registered == 1; }, 20000)) << Dump();
    }
    if (c.CallUp) {
      ASSERT_TRUE(WaitForLog(";new state = 4", 30000)) << Dump() << callee->readAll().toStdString();
    }
    if (c.ExitKey) {
      QString window;
      ASSERT_TRUE(WaitFor(
          [&] {
            window = XDo(x->Display(),
                         {"search", "--onlyvisible", "--pid", QString::number(p->processId())})
                         .section('\n', 0, 0);
            return !window.isEmpty();
          },
          20000))
          << "needs xdotool (Debian package xdotool)";
      XDo(x->Display(), {"windowfocus", "--sync", window});
      XDo(x->Display(), {"key", "alt+x"});
    } else {
      kill(static_cast<pid_t>(p->processId()), SIGTERM);
    }
    ASSERT_TRUE(p->waitForFinished(60000)) << Dump();
    EXPECT_EQ(p->exitCode(), 0);
    EXPECT_TRUE(registrar.waitForFinished(20000)) << "an un-REGISTER did not reach the registrar";
    EXPECT_EQ(registrar.exitCode(), 0) << registrar.readAll().toStdString();
    if (callee) {
      EXPECT_TRUE(callee->waitForFinished(20000)) << "the call did not end";
      EXPECT_EQ(callee->exitCode(), 0) << callee->readAll().toStdString();
    }
    const QString core = CoreLog();
    if (iax) {
      EXPECT_EQ(iax->counts().released, 1) << "the IAX2 account did not unregister";
      EXPECT_TRUE(core.contains("CallManager: left users= 0 calls= 0"))
          << "the IAX2 account's end was not awaited:\n"
          << core.right(4000).toStdString();
    }
    EXPECT_FALSE(core.contains("forcing DUM shutdown")) << "the shutdown ran out its bound";
    EXPECT_EQ(core.count("event r_unregister 200"), c.Accounts)
        << core.right(4000).toStdString() << registrar.readAll().toStdString();
    const qsizetype answered = core.lastIndexOf("event r_unregister 200");
    ASSERT_GE(answered, 0) << core.right(4000).toStdString();
    // The shutdown waited for that answer ...
    const qsizetype started = core.indexOf("event r_shutdown 100");
    ASSERT_TRUE(started >= 0 && started < answered) << core.right(4000).toStdString();
    // ... and looked again when it came, which ended it.
    const qsizetype looked = core.indexOf("recv signal r_shutdown", answered);
    const qsizetype ended = core.indexOf("event r_shutdown 200", answered);
    ASSERT_GE(ended, 0) << core.mid(answered).left(4000).toStdString();
    EXPECT_TRUE(looked >= 0 && looked < ended)
        << "the shutdown did not look again when the answer came:\n"
        << core.mid(answered, ended - answered + 200).toStdString();
  }
}

} // namespace
