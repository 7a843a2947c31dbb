// What the end-to-end tests of the whole program share: the one load of the real core, the
// configuration file the program starts on, running the event loop until a condition holds, and
// the fixture that starts and stops the program itself.
#pragma once

#include <QByteArray>
#include <QCoreApplication>
#include <QFile>
#include <QString>
#include <QStringList>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <source_location>
#include <string>

#include "app_globals.h"
#include "common/hang_guard.h"
#include "core_binding.h"
#include "language_system.h"
#include "log_service.h"
#include "main_form.h"
#include "nimbalo_initialization.h"
#include "sip_peer_harness.h"

namespace vkx::app::e2e {

// One load of the real core for the whole process: the program binds the one loaded.
inline void LoadRealCore(const char* path) {
  VoipLibrary::Instance().UnloadForTests();
  std::string error;
  ASSERT_TRUE(VoipLibrary::Instance().Load(path, error)) << error;
}

// Writes the program's configuration file into `dir`.
inline void WriteProgramConfig(const std::string& dir, const QByteArray& text) {
  QFile file(QString::fromStdString(dir) + "/Mervak.conf");
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write(text);
  file.close();
}

// Runs the event loop (and with it the program's poll timer) until `done` or the time is up.
template <typename Fn> bool RunEventsUntil(Fn done, int timeoutMs) {
  for (int waited = 0; waited < timeoutMs; waited += 10) {
    QCoreApplication::processEvents();
    if (done()) {
      return true;
    }
    QThread::msleep(10);
  }
  return false;
}

// A test of the whole program inside this process's private network namespace, with a
// temporary data folder `dir`: the program's main window object is started on a configuration
// written there, in English, and its log lines from initialisation on are collected in `logged`.
// A test held in one call (the event loop, the program, a peer) for a minute and a half, or
// running into the runner's time-out, ends with a failure that names where it was (see
// hang_guard.h); each pass of the event loop is progress.
class ProgramFixture : public testing::Test {
protected:
  static const char* Basename(const char* path) {
    const char* slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
  }

  // How a test starts the program: by default level-3 lines keep reaching `logged` after
  // initialisation, nothing runs before activation and the main window stays hidden.
  class Start {
  public:
    // The program's own log level holds after initialisation (level 2 unless its debug log is
    // on).
    Start& ProgramLogLevel() {
      detailedLog = false;
      return *this;
    }
    // Runs after the language is set, just before the program is activated.
    Start& BeforeActivation(std::function<void(TNimbaloMainF&)> fn) {
      beforeActivation = std::move(fn);
      return *this;
    }
    // The main window is shown once the program is active.
    Start& Shown() {
      show = true;
      return *this;
    }

    bool detailedLog = true;
    std::function<void(TNimbaloMainF&)> beforeActivation;
    bool show = false;
  };

  static void SetUpTestSuite() { LoadRealCore(REAL_CORE_PATH); }

  void SetUp() override {
    ASSERT_TRUE(sipharness::InPrivateNetwork());
    dir = sipharness::MakeTempDir();
    guard = std::make_unique<vkxtest::HangGuard>(
        vkxtest::HangGuard::FromEnvironment(std::chrono::seconds(90)));
    // The logs the program and its peers write into the folder: the folder itself stays (the
    // process ends without removing it), but a runner's machine may not.
    guard->OnHang([folder = dir] { WriteLogTails(folder); });
    QObject::connect(&progress, &QTimer::timeout, [this] { guard->Progress(); });
    progress.start(1000);
  }

  void TearDown() override { StopProgram(); }

  // Names what the test does next: what a hang there is reported as.
  void Step(std::string what) {
    if (guard) {
      guard->Step(std::move(what));
    }
  }

  // Writes `config` into `dir` and starts the program on it.
  void StartProgramOn(const QByteArray& config, const Start& how) {
    Step("starting the program");
    ASSERT_NO_FATAL_FAILURE(WriteProgramConfig(dir, config));
    log.SetEchoToStderr(false);
    log.SetMaxLevel(3);
    Startup().InteractiveStart = false;
    form = std::make_unique<TNimbaloMainF>();
    ASSERT_TRUE(form->InitApplication(&log, {"CONFIG_PATH=" + QString::fromStdString(dir)}));
    log.SetLogForm([this](const QString& line) { logged << line; });
    if (how.detailedLog) {
      log.SetMaxLevel(3);
    }
    ASSERT_TRUE(form->Globals()->LanguageSystem()->SetLanguageByName(QStringLiteral("English")));
    if (how.beforeActivation) {
      how.beforeActivation(*form);
    }
    ASSERT_TRUE(form->ActivateApplication()) << Trace();
    if (how.show) {
      form->show();
    }
  }

  void StopProgram() {
    if (form) {
      Step("stopping the program");
      form->FinalizeApplication();
      form.reset();
    }
  }

  // Runs the event loop (and with it the program's poll timer) until `done` or the time is up.
  template <typename Fn>
  bool RunUntil(Fn done, int timeoutMs,
                std::source_location where = std::source_location::current()) {
    const std::string at =
        std::string(Basename(where.file_name())) + ":" + std::to_string(where.line());
    Step("the wait at " + at);
    const bool met = RunEventsUntil(done, timeoutMs);
    Step("the step after the wait at " + at);
    return met;
  }

  // The last part of every log in `folder`, to stderr.
  static void WriteLogTails(const std::string& folder) {
    constexpr std::size_t kTail = 6000;
    std::string out = "the test's logs, kept in " + folder + ":\n";
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
      if (entry.path().extension() == ".log") {
        const std::string text = sipharness::ReadFile(entry.path().string());
        const std::size_t shown = std::min(kTail, text.size());
        out += "--- " + entry.path().filename().string() + " (its last " + std::to_string(shown) +
               " of " + std::to_string(text.size()) + " bytes):\n" +
               text.substr(text.size() - shown) + "\n";
      }
    }
    vkxtest::HangGuard::Write(out.c_str());
  }

  // What a failed check prints: the program's log, and whatever the test adds of its peers.
  virtual std::string Trace() const { return "program log:\n" + logged.join('\n').toStdString(); }

  // First of the members: it watches until all the others are gone.
  std::unique_ptr<vkxtest::HangGuard> guard;
  QTimer progress;
  std::string dir;
  TLogSystem log;
  QStringList logged;
  std::unique_ptr<TNimbaloMainF> form;
};

} // namespace vkx::app::e2e
