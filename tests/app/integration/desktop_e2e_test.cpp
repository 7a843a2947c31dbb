// The real program (real core, private HOME, data and runtime folders, its own network
// namespace) as a desktop meets it: files and call links opened through xdg-open, starts
// without a display, automation activation by a bus that has none, the hand-off socket against
// another user, the modes of the files it keeps, and the reasons of refused dials.
#include "private_session.h"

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
#include <QTemporaryDir>
#include <QThread>
#include <QtEndian>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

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
    pid_ = fork();
    if (pid_ == 0) {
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
  }

  QString Bin() const { return root.path() + "/bin"; }
  QString Program() const { return Bin() + "/nimbalo"; }
  QString Home() const { return root.path() + "/home"; }
  QString Run() const { return root.path() + "/run"; }
  QString DataFolder() const { return Home() + "/.local/share/Mervak"; }
  QString LogFile() const { return root.path() + "/program.log"; }

  // The configuration the first start copies into the data folder; `accounts` is put in as it is.
  void WriteConfig(const QString& accounts) const {
    QFile config(Bin() + "/Mervak.conf");
    ASSERT_TRUE(config.open(QIODevice::WriteOnly | QIODevice::Truncate));
    config.write(("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<options><general><language>"
                  "English</language></general><diagnostics><enable_debug_log>1"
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
    auto p = std::make_unique<QProcess>();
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

  Outcome RunTool(const QString& tool, const QStringList& arguments,
                  const QProcessEnvironment& env) const {
    QProcess p;
    p.setProcessEnvironment(env);
    p.setWorkingDirectory(root.path());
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

  void WriteFile(const QString& path, const QByteArray& bytes) const {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
  }

  QTemporaryDir root;
  std::vector<std::unique_ptr<QProcess>> programs;
  std::unique_ptr<QProcess> bus;
};

// A file manager, or xdg-open, passes the bare file of the type it found: the account file is
// imported (with its prompt), the fax file opens in the fax dialog, and neither is dialled; a
// call link handed to the running program is a success for xdg-open.
TEST_F(DesktopE2eTest, XdgOpenHandsFilesAndCallLinksToTheRunningProgram) {
  StartFirst();
  ASSERT_TRUE(QFile::exists(Home() + "/.local/share/applications/mervak-nimbalo-account.desktop"));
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
  EXPECT_TRUE(WaitForLog("Hand-over : " + account)) << Dump();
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
  bus = std::make_unique<QProcess>();
  bare.insert("DBUS_SESSION_BUS_ADDRESS", address);
  // The bus finds the user's activation files by XDG_DATA_HOME, not by HOME.
  bare.insert("XDG_DATA_HOME", Home() + "/.local/share");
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

} // namespace
