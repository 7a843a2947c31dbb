// Start-up and shutdown of the real program on the offscreen platform, with the real core
// library, in private HOME, data and runtime folders.
#include "../common/peer_process.h"
#include "../common/system_bus.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fontconfig/fontconfig.h>
#include <gtest/gtest.h>
#include <iterator>
#include <map>
#include <poll.h>
#include <set>
#include <string>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

constexpr const char* kDebugConfig =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<options>\n  <general><language>English"
    "</language></general>\n  <diagnostics><enable_debug_log>1</enable_debug_log></diagnostics>\n"
    "</options>\n";

class Program {
public:
  // `core` is copied in as the program's core library; none without it.
  explicit Program(const char* core = REAL_CORE_PATH) {
    QDir().mkpath(ProgramFolder());
    QFile::copy(QStringLiteral(NIMBALO_PATH), ProgramFolder() + "/nimbalo");
    if (core) {
      QFile::copy(QString::fromUtf8(core), ProgramFolder() + "/libwrapper.so");
    }
    QFile::setPermissions(ProgramFolder() + "/nimbalo",
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QFile::setPermissions(runtime_.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  }
  QString ProgramFolder() const { return root_.path() + "/bin"; }
  // Where the program keeps its single-instance socket.
  QString RuntimeFolder() const { return runtime_.path(); }
  QString DataFolder() const { return root_.path() + "/home/.local/share/Mervak"; }

  void WriteProgramConfig(const char* text) const {
    QFile file(ProgramFolder() + "/Mervak.conf");
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(text);
  }
  // The user's own configuration, where the program keeps it.
  void WriteUserConfig(const char* text) const {
    ASSERT_TRUE(QDir().mkpath(DataFolder()));
    QFile file(DataFolder() + "/Mervak.conf");
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(text);
  }

  std::unique_ptr<QProcess> Start(const QStringList& arguments = {},
                                  const QProcessEnvironment& extra = {}) const {
    auto process = std::make_unique<vkxtest::PeerProcess>();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(extra);
    env.insert("HOME", root_.path() + "/home");
    env.remove("XDG_DATA_HOME");
    env.remove("XDG_CONFIG_HOME");
    env.insert("XDG_RUNTIME_DIR", runtime_.path());
    env.insert("QT_QPA_PLATFORM", "offscreen");
    process->setProcessEnvironment(env);
    process->setProcessChannelMode(QProcess::SeparateChannels);
    process->start(ProgramFolder() + "/nimbalo", arguments);
    return process;
  }

private:
  QTemporaryDir root_;
  QTemporaryDir runtime_;
};

// Collects standard error until `text` appears or the process ends; bounded.
bool WaitForText(QProcess& process, QByteArray& seen, const char* text, int limitMs = 30000) {
  QElapsedTimer timer;
  timer.start();
  while (!seen.contains(text) && timer.elapsed() < limitMs) {
    if (process.state() == QProcess::NotRunning) {
      seen += process.readAllStandardError();
      break;
    }
    process.waitForReadyRead(200);
    seen += process.readAllStandardError();
  }
  return seen.contains(text);
}

int Terminate(QProcess& process, QByteArray& seen) {
  kill(static_cast<pid_t>(process.processId()), SIGTERM);
  EXPECT_TRUE(process.waitForFinished(30000));
  seen += process.readAllStandardError();
  return process.exitCode();
}

TEST(Startup, RunsTheStartUpSequenceAndShutsTheCoreDown) {
  Program program;
  std::string config = kDebugConfig;
  config.insert(config.find("</options>"), "  <vendor_extension><x>kept</x></vendor_extension>\n");
  program.WriteProgramConfig(config.c_str());
  auto process = program.Start();
  QByteArray log;
  ASSERT_TRUE(WaitForText(*process, log, "Started at last")) << log.toStdString();
  // The configuration was found in the program folder only: copied into the data folder. The
  // warning comes before the configured language applies, in the default language, Japanese.
  EXPECT_TRUE(
      log.contains(QString::fromUtf8("警告 : データフォルダー %1/ に設定が見つかりませんでした")
                       .arg(program.DataFolder())
                       .toUtf8()))
      << log.toStdString();
  {
    // The file itself was copied: what this program does not know is still there.
    QFile copy(program.DataFolder() + "/Mervak.conf");
    ASSERT_TRUE(copy.open(QIODevice::ReadOnly));
    EXPECT_TRUE(copy.readAll().contains("<vendor_extension><x>kept</x></vendor_extension>"));
  }
  EXPECT_EQ(Terminate(*process, log), 0) << log.toStdString();
  const char* sequence[] = {"Continue at last",
                            "Application : initialize voip",
                            "Activate SIP/IAX protocol options",
                            "Activate RTP options",
                            "Application : initialize sounds",
                            "Poll timer enabled",
                            "Started at last",
                            "Application : finalizing",
                            "Application : finalizing voip",
                            "Application : finalizing vars",
                            "Application : finalized"};
  qsizetype at = 0;
  for (const char* line : sequence) {
    const qsizetype found = log.indexOf(line, at);
    ASSERT_GE(found, 0) << line << "\n" << log.toStdString();
    at = found + 1;
  }

  // The next start reads the data folder's copy and warns no more.
  process = program.Start();
  log.clear();
  ASSERT_TRUE(WaitForText(*process, log, "Started at last")) << log.toStdString();
  EXPECT_FALSE(log.contains(QString::fromUtf8("設定が見つかりませんでした").toUtf8()));
  EXPECT_EQ(Terminate(*process, log), 0);
}

using vkxtest::StalledBus;

// Starts the program with `bus` as its system bus; true once it has started and connected to it.
bool StartOnStalledBus(const Program& program, StalledBus& bus, std::unique_ptr<QProcess>& process,
                       QByteArray& log) {
  if (!bus.Listening()) {
    ADD_FAILURE() << "no socket for the bus";
    return false;
  }
  program.WriteUserConfig(kDebugConfig);
  QProcessEnvironment extra;
  extra.insert("DBUS_SYSTEM_BUS_ADDRESS", bus.Address());
  process = program.Start({}, extra);
  if (!WaitForText(*process, log, "Started at last", 15000)) {
    ADD_FAILURE() << "not started\n" << log.toStdString();
    return false;
  }
  if (bus.Accept(15000) != 1) {
    ADD_FAILURE() << "the program does not watch for suspend and resume";
    return false;
  }
  return true;
}

// Suspend and resume are heard through logind on the system bus, whose daemon the start does not
// wait for: the watch is set up once the main window is on the screen. A stalled system bus
// held the start back until libdbus gave up on it (25 s); the start now goes on, and the
// program still connects to the bus after it.
TEST(Startup, AStalledSystemBusDoesNotHoldTheStartBack) {
  StalledBus bus;
  Program program;
  std::unique_ptr<QProcess> process;
  QByteArray log;
  ASSERT_TRUE(StartOnStalledBus(program, bus, process, log));
  bus.HangUp();
  EXPECT_EQ(Terminate(*process, log), 0) << log.toStdString();
}

// While the program waits on a stalled system-bus daemon (libdbus gives up after 25 s), its
// window keeps answering: a second start's hand-over is taken while the program still holds the
// stalled connection, and a request to end ends it well before libdbus would give up. The
// bounds are guards: both come at once when nothing waits for the bus.
TEST(Startup, AStalledSystemBusLeavesTheProgramAnswering) {
  for (const bool handOverFirst : {true, false}) {
    SCOPED_TRACE(handOverFirst ? "a hand-over, then the end" : "the end at once");
    StalledBus bus;
    Program program;
    std::unique_ptr<QProcess> process;
    QByteArray log;
    ASSERT_TRUE(StartOnStalledBus(program, bus, process, log));
    if (handOverFirst) {
      auto second = program.Start({"account=office"});
      EXPECT_TRUE(second->waitForFinished(15000));
      EXPECT_TRUE(WaitForText(*process, log, "Hand-over : account=office", 15000))
          << log.toStdString();
      EXPECT_TRUE(bus.StillHeld()) << "answered during the stall, not once libdbus gave up";
    }
    kill(static_cast<pid_t>(process->processId()), SIGTERM);
    EXPECT_TRUE(process->waitForFinished(15000)) << "the end does not wait for the bus";
    log += process->readAllStandardError();
    EXPECT_EQ(process->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(process->exitCode(), 0);
    EXPECT_TRUE(log.contains("Application : finalized")) << log.toStdString();
  }
}

// With a working system bus, logind's PrepareForSleep is heard: "Suspending" before a suspend,
// "Resume from suspension" after it. The program subscribes after its first frame, so logind's
// stand-in says it again until the program has heard it (bounded).
TEST(Startup, SuspendAndResumeAreHeardFromLogind) {
  vkxtest::PrivateBus bus;
  ASSERT_TRUE(bus.Running());
  vkxtest::BusClient logind(bus.Address());
  ASSERT_TRUE(logind.Connected());
  ASSERT_TRUE(logind.OwnLogindsName());
  Program program;
  program.WriteUserConfig(kDebugConfig);
  QProcessEnvironment extra;
  extra.insert("DBUS_SYSTEM_BUS_ADDRESS", bus.Address());
  auto process = program.Start({}, extra);
  QByteArray log;
  ASSERT_TRUE(WaitForText(*process, log, "Started at last")) << log.toStdString();
  for (const auto& [sleeping, heard] :
       {std::pair{true, "Suspending"}, std::pair{false, "Resume from suspension"}}) {
    bool seen = false;
    for (int round = 0; round < 60 && !seen; ++round) {
      ASSERT_TRUE(logind.PrepareForSleep(sleeping));
      seen = WaitForText(*process, log, heard, 250);
    }
    EXPECT_TRUE(seen) << heard << "\n" << log.toStdString();
  }
  EXPECT_EQ(Terminate(*process, log), 0) << log.toStdString();
}

TEST(Startup, ASecondStartHandsItsArgumentsOverAndEnds) {
  Program program;
  program.WriteProgramConfig(kDebugConfig);
  auto first = program.Start();
  QByteArray log;
  ASSERT_TRUE(WaitForText(*first, log, "Started at last")) << log.toStdString();
  auto second = program.Start({"dial_string=5551234", "account=office"});
  ASSERT_TRUE(second->waitForFinished(30000));
  EXPECT_EQ(second->exitCode(), 0) << "the running program took the arguments";
  EXPECT_TRUE(WaitForText(*first, log, "Hand-over : account=office")) << log.toStdString();
  EXPECT_LT(log.indexOf("Hand-over : dial_string=5551234"),
            log.indexOf("Hand-over : account=office"));
  EXPECT_EQ(Terminate(*first, log), 0);

  // After the first instance ended, a new start is the first again.
  auto third = program.Start();
  log.clear();
  ASSERT_TRUE(WaitForText(*third, log, "Started at last")) << log.toStdString();
  EXPECT_EQ(Terminate(*third, log), 0);
}

// Voluntary context switches (each a wake-up) so far, per thread name, of process `pid`.
std::map<std::string, long> WakeupsByThread(qint64 pid) {
  std::map<std::string, long> wakeups;
  const QDir tasks(QStringLiteral("/proc/%1/task").arg(pid));
  for (const QString& task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    QFile comm(tasks.filePath(task + "/comm"));
    QFile status(tasks.filePath(task + "/status"));
    if (!comm.open(QIODevice::ReadOnly) || !status.open(QIODevice::ReadOnly)) {
      continue; // the thread ended meanwhile
    }
    const std::string name = comm.readAll().trimmed().toStdString();
    for (const QByteArray& line : status.readAll().split('\n')) {
      if (line.startsWith("voluntary_ctxt_switches:")) {
        wakeups[name] += line.mid(line.indexOf(':') + 1).trimmed().toLong();
      }
    }
  }
  return wakeups;
}

// Waits until the program has started and start-up's own work is over: the desktop data is
// written, its last work after the first frame. The cache tools it runs take the processor only
// when it is idle, so on a busy machine they can still be at work many seconds later (about
// 20 s with two busy loops on the program's two processors), and their ends wake the GUI
// thread. The bound is a guard.
bool WaitForStartUpsEnd(QProcess& process, QByteArray& log) {
  return WaitForText(process, log, "Started at last") &&
         WaitForText(process, log, "Desktop data : up to date", 120000);
}

// The program at rest (no account, no call, nothing on the screen changing) wakes only for
// the poll timer on the GUI thread, whose every tenth tick also runs the duration refresh: the
// IAX2 threads, with nothing due, sleep until a datum or a command comes; the duration thread,
// with no call up, sleeps; the level meter, with no mixer to watch, sleeps; the SIP thread, the
// name-lookup relay and the audio thread wait for work. Counted over 6 s: the bounds are far
// below the 3 wake-ups of a thread looking every 2 s and the 12 of a duration thread or a level
// meter waking twice a second; the GUI thread's 120 poll ticks leave room for a few more, not
// for the 12 of a refresh that woke it on its own.
TEST(Startup, AnIdleProgramWakesOnlyForItsTimers) {
  Program program;
  program.WriteProgramConfig(kDebugConfig);
  auto process = program.Start();
  QByteArray log;
  ASSERT_TRUE(WaitForStartUpsEnd(*process, log)) << log.toStdString();
  constexpr int kSeconds = 6;
  const auto before = WakeupsByThread(process->processId());
  ASSERT_TRUE(before.count("vkx-duration")) << "the duration thread is named";
  for (const char* onDemand : {"vkx-iax2-young", "vkx-iax2", "vkx-iax2-disp"}) {
    EXPECT_FALSE(before.count(onDemand)) << onDemand << ": IAX2 threads start with the first NEW";
  }
  QThread::sleep(kSeconds);
  const auto after = WakeupsByThread(process->processId());
  const struct {
    const char* thread;
    long most;
  } bounds[] = {
      {"vkx-iax2-disp", 1}, {"vkx-iax2-young", 1},
      {"vkx-iax2", 1},      {"vkx-sip", 3},
      {"vkx-dns-relay", 1}, {"vkx-audio", 1},
      {"vkx-duration", 1},  {"vkx-meter", 1},
      {"vkx-watch", 1},     {"nimbalo", kSeconds * 20 + 5},
  };
  for (const auto& bound : bounds) {
    const auto was = before.find(bound.thread);
    const auto now = after.find(bound.thread);
    if (was == before.end() || now == after.end()) {
      continue; // not running in this program (a thread kind started on demand)
    }
    EXPECT_LE(now->second - was->second, bound.most) << bound.thread << " wake-ups in 6 s";
  }
  EXPECT_EQ(Terminate(*process, log), 0);
}

// How many descriptors the main thread of process `pid` waits on in a poll (poll or ppoll) at
// this moment; -1 when it waits in none now or the kernel does not say.
int PolledDescriptors(qint64 pid) {
  QFile file(QStringLiteral("/proc/%1/syscall").arg(pid));
  if (!file.open(QIODevice::ReadOnly)) {
    return -1;
  }
  // "number fds nfds timeout ...", the arguments in hexadecimal.
  const QList<QByteArray> fields = file.readAll().trimmed().split(' ');
  constexpr int kPoll = 7;
  constexpr int kPpoll = 271;
  bool ok = false;
  const int number = fields.value(0).toInt(&ok);
  if (!ok || (number != kPoll && number != kPpoll) || fields.size() < 3) {
    return -1;
  }
  const int descriptors = fields[2].toInt(&ok, 0);
  return ok ? descriptors : -1;
}

// At rest the GUI thread's event loop waits on its own wake-up descriptor alone, as any Qt
// program that runs only timers does: it wakes 20 times a second, and every descriptor more in
// its poll is paid on each wake-up. The hand-off socket, the signal pair, the fax folder's
// notices and the device notices, ready only now and then, are watched by a thread that sleeps
// without a time-out (the hand-over and a signal still reach the program: the test before this
// one, and every Terminate). Looked at 40 times; a look that finds the thread outside its poll
// is not counted, and most must find it inside.
TEST(Startup, AnIdleProgramPollsOnlyItsWakeUpDescriptor) {
  Program program;
  program.WriteProgramConfig(kDebugConfig);
  auto process = program.Start();
  QByteArray log;
  // While a cache tool of start-up's last work runs, the GUI thread also polls for its end.
  ASSERT_TRUE(WaitForStartUpsEnd(*process, log)) << log.toStdString();
  std::map<int, int> seen; // descriptors polled -> looks
  int inPoll = 0;
  for (int look = 0; look < 40; ++look) {
    if (const int n = PolledDescriptors(process->processId()); n >= 0) {
      ++seen[n];
      ++inPoll;
    }
    QThread::msleep(25);
  }
  EXPECT_GE(inPoll, 20) << "the GUI thread waits in its poll at rest";
  for (const auto& [descriptors, looks] : seen) {
    EXPECT_EQ(descriptors, 1) << looks << " of " << inPoll << " looks found " << descriptors
                              << " descriptors polled";
  }
  EXPECT_EQ(Terminate(*process, log), 0);
}

// The font files fontconfig offers for Japanese text on this machine (none: no such font).
std::set<std::string> JapaneseFontFiles() {
  std::set<std::string> files;
  FcPattern* pattern = FcPatternCreate();
  FcLangSet* languages = FcLangSetCreate();
  FcLangSetAdd(languages, reinterpret_cast<const FcChar8*>("ja"));
  FcPatternAddLangSet(pattern, FC_LANG, languages);
  FcObjectSet* wanted = FcObjectSetBuild(FC_FILE, nullptr);
  if (FcFontSet* fonts = FcFontList(nullptr, pattern, wanted)) {
    for (int i = 0; i < fonts->nfont; ++i) {
      FcChar8* file = nullptr;
      if (FcPatternGetString(fonts->fonts[i], FC_FILE, 0, &file) == FcResultMatch) {
        std::error_code error;
        const auto real = std::filesystem::canonical(reinterpret_cast<const char*>(file), error);
        files.insert(error ? std::string(reinterpret_cast<const char*>(file)) : real.string());
      }
    }
    FcFontSetDestroy(fonts);
  }
  FcObjectSetDestroy(wanted);
  FcLangSetDestroy(languages);
  FcPatternDestroy(pattern);
  return files;
}

// The files a process has mapped into its memory now.
std::set<std::string> MappedFiles(qint64 pid) {
  std::set<std::string> files;
  QFile maps(QStringLiteral("/proc/%1/maps").arg(pid));
  if (!maps.open(QIODevice::ReadOnly)) {
    return files;
  }
  for (const QByteArray& line : maps.readAll().split('\n')) {
    const qsizetype path = line.indexOf(" /");
    if (path >= 0) {
      files.insert(line.mid(path + 1).trimmed().toStdString());
    }
  }
  return files;
}

// The anonymous executable mappings of a process (code made at run time), one line each.
std::string AnonymousCode(qint64 pid) {
  std::string found;
  QFile maps(QStringLiteral("/proc/%1/maps").arg(pid));
  if (!maps.open(QIODevice::ReadOnly)) {
    return "the maps could not be read";
  }
  for (const QByteArray& line : maps.readAll().split('\n')) {
    const QList<QByteArray> fields = line.simplified().split(' ');
    if (fields.size() >= 5 && fields[1].contains('x') &&
        (fields.size() == 5 || !fields[5].startsWith('/')) && fields.value(5) != "[vdso]" &&
        fields.value(5) != "[vsyscall]") {
      found += line.toStdString() + "\n";
    }
  }
  return found;
}

// The program starts in Japanese and switches to the configured language once it has read its
// configuration; the windows built meanwhile get the Japanese texts first. A program shown in
// a language without Han or kana text never lays those texts out: no font only Japanese text
// needs is loaded (megabytes of a large CJK font an idle program would keep mapped), while a
// program shown in Japanese or Chinese loads one as soon as its window is drawn.
TEST(Startup, LoadsTheFontsOfTheLanguageItShowsOnly) {
  const std::set<std::string> japanese = JapaneseFontFiles();
  if (japanese.empty()) {
    GTEST_SKIP() << "no font on this machine holds Japanese text";
  }
  const struct {
    const char* language;
    bool hanText;
  } cases[] = {{"English", false}, {"Deutsch", false}, {"日本語", true}, {"中文（简体）", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.language);
    Program program;
    std::string config = kDebugConfig;
    config.replace(config.find("English"), 7, c.language);
    program.WriteUserConfig(config.c_str());
    auto process = program.Start();
    QByteArray log;
    ASSERT_TRUE(WaitForText(*process, log, "Started at last")) << log.toStdString();
    std::vector<std::string> loaded;
    // The window is drawn once the event loop runs: a Han font shows up then, or not at all.
    for (int waited = 0; waited <= 10000; waited += 250) {
      loaded.clear();
      const std::set<std::string> mapped = MappedFiles(process->processId());
      std::set_intersection(mapped.begin(), mapped.end(), japanese.begin(), japanese.end(),
                            std::back_inserter(loaded));
      if (c.hanText ? !loaded.empty() : waited >= 2000) {
        break;
      }
      QThread::msleep(250);
    }
    if (c.hanText) {
      EXPECT_FALSE(loaded.empty()) << "the window shows Han text: a font holding it is loaded";
    } else {
      EXPECT_TRUE(loaded.empty()) << "loaded for nothing: " << loaded.front();
    }
    EXPECT_EQ(Terminate(*process, log), 0);
  }
}

// The file fontconfig gives for the family `family` on this machine (empty: none).
std::string FontFileOf(const char* family) {
  std::string file;
  FcPattern* pattern = FcNameParse(reinterpret_cast<const FcChar8*>(family));
  FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
  FcDefaultSubstitute(pattern);
  FcResult result = FcResultNoMatch;
  if (FcPattern* match = FcFontMatch(nullptr, pattern, &result)) {
    FcChar8* path = nullptr;
    if (FcPatternGetString(match, FC_FILE, 0, &path) == FcResultMatch) {
      std::error_code error;
      const auto real = std::filesystem::canonical(reinterpret_cast<const char*>(path), error);
      file = error ? std::string(reinterpret_cast<const char*>(path)) : real.string();
    }
    FcPatternDestroy(match);
  }
  FcPatternDestroy(pattern);
  return file;
}

// Every control of the first window draws in a font of the skin: the application's default
// font ("Sans Serif") draws nothing there, so its file stays closed (a font file and its face
// kept for the life of the program, for nothing), though the window has drawn its text, in a
// language with Han text and in one without. Text the program shows later in the default font
// (a menu, a message box) opens it then.
TEST(Startup, TheFirstWindowLeavesTheDefaultFontClosed) {
  const std::string defaultFont = FontFileOf("Sans Serif");
  if (defaultFont.empty()) {
    GTEST_SKIP() << "fontconfig offers no font for the default family on this machine";
  }
  for (const char* language : {"English", "日本語"}) {
    SCOPED_TRACE(language);
    Program program;
    std::string config = kDebugConfig;
    config.replace(config.find("English"), 7, language);
    program.WriteUserConfig(config.c_str());
    auto process = program.Start();
    QByteArray log;
    ASSERT_TRUE(WaitForStartUpsEnd(*process, log)) << log.toStdString();
    const std::set<std::string> mapped = MappedFiles(process->processId());
    // The window's text was laid out and drawn: its fonts are open.
    EXPECT_TRUE(std::any_of(mapped.begin(), mapped.end(), [](const std::string& file) {
      return file.find("/fonts/") != std::string::npos;
    }));
    EXPECT_EQ(mapped.count(defaultFont), 0u) << "opened for text nothing draws: " << defaultFont;
    EXPECT_EQ(Terminate(*process, log), 0);
  }
}

// Plug-ins an idle program has no use for stay out of its memory once start-up is over: the
// built-in skin's pictures are PNG, which Qt reads without a plug-in, the sound device list,
// which opens every device the ALSA configuration names (each with its plug-in module), lets
// the modules go once it is built, libcurl with the TLS, Kerberos, LDAP and SSH libraries it
// links waits for the first HTTP or RTSP transfer, libtiff with its codec libraries for the
// first fax document, the SRTP library with NSS for the first secured call, the voice
// processing library for the first echo canceller, the G.729, GSM and Speex codecs for the
// first call that uses them, and Qt's network stack for the agent console's first web fetch.
TEST(Startup, AnIdleProgramKeepsNoPluginItDoesNotUse) {
  Program program;
  program.WriteUserConfig(kDebugConfig);
  auto process = program.Start();
  QByteArray log;
  ASSERT_TRUE(WaitForText(*process, log, "Started at last")) << log.toStdString();
  const std::set<std::string> mapped = MappedFiles(process->processId());
  // Read, not merely empty: the program's own core library is there.
  ASSERT_TRUE(std::any_of(mapped.begin(), mapped.end(), [](const std::string& file) {
    return file.size() >= 13 && file.compare(file.size() - 13, 13, "libwrapper.so") == 0;
  }));
  const struct {
    const char* folder;
    const char* what;
  } unused[] = {{"/qt6/plugins/imageformats/", "an image format plug-in"},
                {"/alsa-lib/libasound_module_", "an ALSA plug-in module"},
                {"/libcurl.so", "the HTTP and RTSP library (loaded with the first transfer)"},
                {"/libtiff.so", "the TIFF library (loaded with the first fax document)"},
                {"/libLerc.so", "a TIFF codec library (loaded with libtiff)"},
                {"/libjbig.so", "a TIFF codec library (loaded with libtiff)"},
                {"/libsrtp2.so", "the SRTP library (loaded with the first secured call)"},
                {"/libnss3.so", "NSS, which the SRTP library links (loaded with it)"},
                {"/libnspr4.so", "NSPR, which NSS links (loaded with the SRTP library)"},
                {"/libwebrtc_audio_processing.so",
                 "the voice processing library (loaded with the first echo canceller)"},
                {"/libbcg729.so", "the G.729 codec (loaded with the first G.729 call)"},
                {"/libgsm.so", "the GSM codec (loaded with the first GSM call)"},
                {"/libspeex.so", "the Speex codec (loaded with the first Speex call)"},
                {"/libQt6Network.so", "Qt's network stack (loaded with the first web fetch)"}};
  for (const auto& u : unused) {
    for (const std::string& file : mapped) {
      EXPECT_EQ(file.find(u.folder), std::string::npos) << u.what << " stays mapped: " << file;
    }
  }
  // Nor code made at run time: a regular expression matched once (Qt compiles every one to
  // machine code) pages in the expression engine's compiler and keeps an executable block for
  // good. The start's last work is the desktop data, written after the first frame.
  // (Bounded as in the idle test: the cache tools wait for an idle processor.)
  ASSERT_TRUE(WaitForText(*process, log, "Desktop data : up to date", 120000)) << log.toStdString();
  EXPECT_EQ(AnonymousCode(process->processId()), "");
  EXPECT_EQ(Terminate(*process, log), 0);
}

// The TLS library sets itself up once per process (its configuration file, providers and
// algorithm tables: megabytes of its code and heap kept for good), the first time anything asks
// it for a context, a random number or a digest. A program whose accounts do not use TLS never
// asks: the set-up waits for the first account that does, which opens the TLS transport. The
// library's configuration is the file OPENSSL_CONF names, read by that set-up and by nothing
// else, so whether it was opened tells whether the set-up ran.
TEST(Startup, TheTlsLibraryIsSetUpOnlyOnceAnAccountUsesTls) {
  const auto config = [](int transport) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<options><general><language>English"
           "</language></general><diagnostics><enable_debug_log>1</enable_debug_log>"
           "</diagnostics><accounts><account><tech>0</tech><name>office</name><username>alice"
           "</username><password>pw</password><context>127.0.0.1:9</context>"
           "<register_on_startup>0</register_on_startup><transport_type>" +
           std::to_string(transport) + "</transport_type></account></accounts></options>\n";
  };
  const struct {
    const char* what;
    std::string config;
    bool setUp;
  } cases[] = {{"no account", kDebugConfig, false},
               {"a UDP account", config(0), false},
               {"a TCP account", config(1), false},
               {"a TLS account", config(2), true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    QTemporaryDir folder;
    const QString conf = folder.filePath("openssl.cnf");
    {
      QFile file(conf);
      ASSERT_TRUE(file.open(QIODevice::WriteOnly));
      file.write("# empty: the library's defaults\n");
    }
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, conf.toUtf8().constData(), IN_OPEN), 0);
    Program program;
    program.WriteUserConfig(c.config.c_str());
    QProcessEnvironment extra;
    extra.insert("OPENSSL_CONF", conf);
    auto process = program.Start({}, extra);
    QByteArray log;
    // The start's last work: the desktop data, written after the first frame (bounded as in the
    // idle test: the cache tools wait for an idle processor).
    EXPECT_TRUE(WaitForText(*process, log, "Desktop data : up to date", 120000))
        << log.toStdString();
    alignas(inotify_event) char events[4096];
    const ssize_t read = ::read(watch, events, sizeof events);
    close(watch);
    EXPECT_EQ(read > 0, c.setUp) << log.toStdString();
    EXPECT_EQ(Terminate(*process, log), 0);
  }
}

// The resident and total size, in kB, of the executable mappings of the file named `name` (or
// `name` with a version after it) in process `pid` (its code), of every file's with `name`
// empty; {-1, -1} when the smaps cannot be read.
std::pair<long, long> ResidentCode(qint64 pid, const QByteArray& name) {
  QFile smaps(QStringLiteral("/proc/%1/smaps").arg(pid));
  if (!smaps.open(QIODevice::ReadOnly)) {
    return {-1, -1};
  }
  long rss = 0;
  long size = 0;
  bool code = false;
  for (const QByteArray& line : smaps.readAll().split('\n')) {
    const QList<QByteArray> fields = line.simplified().split(' ');
    if (fields.size() >= 5 && fields[0].contains('-') && fields[1].size() == 4) {
      const QByteArray file =
          fields.size() >= 6 ? fields[5].mid(fields[5].lastIndexOf('/') + 1) : "";
      code = fields[1].contains('x') && fields.size() >= 6 &&
             (name.isEmpty() ? fields[5].startsWith('/')
                             : file == name || file.startsWith(name + "."));
    } else if (code && fields.size() >= 2 && fields[0] == "Size:") {
      size += fields[1].toLong();
    } else if (code && fields.size() >= 2 && fields[0] == "Rss:") {
      rss += fields[1].toLong();
    }
  }
  return {rss, size};
}

// What an idle program keeps of its code resident. Once its first window is on the screen, the
// program asks the system to trim its working set: the code of the program and of its libraries
// that only the start ran goes back (it stays in the system's file cache). Without the trim an
// idle program kept about half of all its code resident, two thirds of the widgets library's;
// with it, about an eighth. What the idle loop runs then comes back, a whole run of pages around
// each page it touches: the code that start-up and the idle loop run is laid out together at the
// head of the core library's and the program's code (their link orders, made by
// scripts/link-order), so that those runs hold little else. A failure in those two rows most
// likely means the orders are stale: regenerate them with scripts/link-order. The figures are
// read until they hold (the trim runs on a thread of its own after the first frame), within a
// bound.
TEST(Startup, AnIdleProgramKeepsLittleOfItsCodeResident) {
  Program program;
  program.WriteUserConfig(kDebugConfig);
  auto process = program.Start();
  QByteArray log;
  // The start's last work is the desktop data, written after the first frame (bounded as in the
  // idle test: the cache tools wait for an idle processor).
  ASSERT_TRUE(WaitForText(*process, log, "Desktop data : up to date", 120000)) << log.toStdString();
  const struct {
    const char* file; // every file's code when empty
    int percent;      // of its code resident at most
  } files[] = {{"libwrapper.so", 35}, {"nimbalo", 70}, {"", 30}, {"libQt6Widgets.so", 30}};
  for (const auto& f : files) {
    SCOPED_TRACE(*f.file ? f.file : "all code");
    std::pair<long, long> code;
    QElapsedTimer waited;
    waited.start();
    do {
      code = ResidentCode(process->processId(), QByteArray(f.file));
      if (code.first * 100 <= code.second * f.percent) {
        break;
      }
      QThread::msleep(50);
    } while (waited.elapsed() < 10000);
    // Read, not merely zero: the file's code is mapped and some of it ran.
    ASSERT_GT(code.second, 0);
    ASSERT_GT(code.first, 0);
    EXPECT_LE(code.first * 100, code.second * f.percent)
        << code.first << " kB of " << code.second << " kB of code resident";
  }
  EXPECT_EQ(Terminate(*process, log), 0);
}

// A core library that is missing, or that is no core, ends start-up with the loader's text.
TEST(Startup, AMissingOrBrokenCoreLibraryEndsStartUpWithTheLoadersText) {
  const struct {
    const char* core;
    const char* text;
  } cases[] = {{nullptr, " : Cannot load library. GetLastError = "},
               {NO_EXPORT_PATH, " : Failed GetProcAddress of LoadWrapperContext; Code(0)"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.core ? c.core : "no core");
    Program program(c.core);
    auto process = program.Start();
    ASSERT_TRUE(process->waitForFinished(30000));
    const QByteArray log = process->readAllStandardError();
    EXPECT_EQ(process->exitCode(), 1);
    EXPECT_TRUE(log.contains(c.text)) << log.toStdString();
    if (!c.core) {
      EXPECT_TRUE(log.contains("libwrapper.so")) << log.toStdString();
    }
    EXPECT_FALSE(log.contains("Library loaded")) << log.toStdString();
  }
}

// Sends `signal` to a program whose core's load is held by `hold`, checks that the program is
// still there `pauseMs` later (and a little more), lets the load end and waits for the program's
// own end: what it wrote to standard error.
QByteArray SignalThenLetTheLoadEnd(QProcess& process, const QTemporaryDir& hold, int signal,
                                   int pauseMs) {
  kill(static_cast<pid_t>(process.processId()), signal);
  QThread::msleep(static_cast<unsigned long>(pauseMs));
  EXPECT_FALSE(process.waitForFinished(200)) << "ended before its core had loaded";
  QFile(hold.filePath("go")).open(QIODevice::WriteOnly);
  EXPECT_TRUE(process.waitForFinished(30000));
  const QByteArray log = process.readAllStandardError();
  EXPECT_EQ(process.exitStatus(), QProcess::NormalExit) << log.toStdString();
  return log;
}

// The core loads beside the building of the windows. A signal that comes while it is still
// loading, at once or once start-up went on up to where it needs the core, ends the program
// through its own shutdown after the load is over: the program waits for the load (it is still
// there when the load ends) and ends with exit code 0, never with the loader still at work.
TEST(Startup, ASignalWhileTheCoreLoadsEndsTheProgramCleanly) {
  const struct {
    int signal;
    int pauseMs; // after the signal, before the load may end: start-up goes on meanwhile
  } cases[] = {{SIGTERM, 0}, {SIGINT, 0}, {SIGTERM, 500}, {SIGINT, 500}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.signal == SIGTERM ? "SIGTERM" : "SIGINT") + " then " +
                 std::to_string(c.pauseMs) + " ms");
    Program program(SLOW_LOAD_CORE_PATH);
    program.WriteUserConfig(kDebugConfig);
    QTemporaryDir hold;
    QProcessEnvironment extra;
    extra.insert("VKX_TEST_CORE_LOAD_DIR", hold.path());
    auto process = program.Start({}, extra);
    QElapsedTimer timer;
    timer.start();
    while (!QFile::exists(hold.filePath("loading")) && timer.elapsed() < 30000 &&
           process->state() != QProcess::NotRunning) {
      QThread::msleep(5);
    }
    ASSERT_TRUE(QFile::exists(hold.filePath("loading")))
        << process->readAllStandardError().toStdString();
    const QByteArray log = SignalThenLetTheLoadEnd(*process, hold, c.signal, c.pauseMs);
    EXPECT_EQ(process->exitCode(), 0) << log.toStdString();
    EXPECT_FALSE(log.contains("Started at last")) << log.toStdString();
  }
}

// A second start waits for the running program to take its arguments, and the core's load
// has begun meanwhile. A signal then ends it by its own return once the load is over, not in
// the middle of the load: here the "running program" is a socket the test holds that takes the
// connection and never answers, so the second start waits out its hand-over's bound.
TEST(Startup, ASignalWhileASecondStartHandsOverEndsItOnlyAfterTheLoad) {
  Program program(SLOW_LOAD_CORE_PATH);
  program.WriteUserConfig(kDebugConfig);
  const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const QByteArray path = QFile::encodeName(program.RuntimeFolder() + "/mervak-nimbalo");
  ASSERT_LT(static_cast<std::size_t>(path.size()), sizeof address.sun_path);
  std::memcpy(address.sun_path, path.constData(), static_cast<std::size_t>(path.size()));
  ASSERT_EQ(bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 8), 0);
  QTemporaryDir hold;
  QProcessEnvironment extra;
  extra.insert("VKX_TEST_CORE_LOAD_DIR", hold.path());
  auto process = program.Start({"dial_string=5551234"}, extra);
  // The load has begun and the start knocks at the socket: it is inside its hand-over.
  pollfd knock{listener, POLLIN, 0};
  QElapsedTimer timer;
  timer.start();
  while (!(QFile::exists(hold.filePath("loading")) && poll(&knock, 1, 0) == 1) &&
         timer.elapsed() < 30000 && process->state() != QProcess::NotRunning) {
    QThread::msleep(5);
  }
  ASSERT_TRUE(QFile::exists(hold.filePath("loading")))
      << process->readAllStandardError().toStdString();
  ASSERT_EQ(poll(&knock, 1, 0), 1) << "the second start never knocked";
  const QByteArray log = SignalThenLetTheLoadEnd(*process, hold, SIGTERM, 0);
  EXPECT_EQ(process->exitCode(), 1) << log.toStdString();
  EXPECT_TRUE(log.contains("the running program did not take the arguments")) << log.toStdString();
  close(listener);
}

} // namespace
