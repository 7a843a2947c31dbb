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
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <string>

#include "app_globals.h"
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
class ProgramFixture : public testing::Test {
protected:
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
  }

  void TearDown() override { StopProgram(); }

  // Writes `config` into `dir` and starts the program on it.
  void StartProgramOn(const QByteArray& config, const Start& how) {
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
      form->FinalizeApplication();
      form.reset();
    }
  }

  // Runs the event loop (and with it the program's poll timer) until `done` or the time is up.
  template <typename Fn> bool RunUntil(Fn done, int timeoutMs) {
    return RunEventsUntil(done, timeoutMs);
  }

  // What a failed check prints: the program's log, and whatever the test adds of its peers.
  virtual std::string Trace() const { return "program log:\n" + logged.join('\n').toStdString(); }

  std::string dir;
  TLogSystem log;
  QStringList logged;
  std::unique_ptr<TNimbaloMainF> form;
};

} // namespace vkx::app::e2e
