// The main window's spine against the stand-in core: the order of core calls at start-up and
// shutdown, and the poll that runs core handlers without re-entry and without modal loops.
#include "app_globals.h"
#include "core_binding.h"
#include "forms/main_window_view.h"
#include "language_system.h"
#include "log_service.h"
#include "main_form.h"
#include "nimbalo_initialization.h"
#include "spine_test_support.h"
#include "system_integration.h"
#include "ui/modal.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QWindow>
#include <functional>

namespace vkx::app {
namespace {

int g_depth = 0;
int g_max_depth = 0;
int g_lines = 0;
bool g_modal_blocked = false;
void (*g_inject)(const char*) = nullptr;

// Slot 33 handler: stays a while inside the poll and lets the event loop run, as a handler that
// shows something would; the poll timer must not enter the core again meanwhile.
void OnCoreLogLine(const char*) {
  ++g_depth;
  g_max_depth = std::max(g_max_depth, g_depth);
  ++g_lines;
  g_modal_blocked = ui::TNoModalSection::Active();
  if (g_lines == 1) {
    g_inject("second line"); // a poll entered from here would deliver it nested
  }
  QElapsedTimer timer;
  timer.start();
  while (timer.elapsed() < 150) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  --g_depth;
}

TEST(MainForm, StartsDrivesAndStopsTheCore) {
  test::UseCore(FAKE_CORE_PATH);
  test::TakeFakeCalls();
  TLogSystem log;
  log.SetEchoToStderr(false);
  {
    TNimbaloMainF form;
    form.InstallCoreHandlers = [](CoreEventCallbacks* callbacks) {
      callbacks->SetSlot(33, reinterpret_cast<void*>(&OnCoreLogLine));
    };
    ASSERT_TRUE(form.InitApplication(&log, {QStringLiteral("CONFIG_PATH=") +
                                            QString::fromLocal8Bit(qgetenv("HOME")) +
                                            QStringLiteral("/spine-config")}));
    EXPECT_TRUE(form.Globals()->DataFolder.endsWith(QStringLiteral("/spine-config/")));
    EXPECT_FALSE(form.PollT().Enabled()) << "no core handler runs before activation";
    ASSERT_TRUE(form.ActivateApplication());
    EXPECT_FALSE(form.Starting);
    EXPECT_TRUE(form.PollT().Enabled());
    EXPECT_EQ(form.PollT().Interval(), 50);
    const std::string started = test::TakeFakeCalls();
    const std::size_t callbacks = started.find("CreateCallbacks 10");
    const std::size_t shutdown = started.find("Shutdown", callbacks);
    const std::size_t init = started.find("Init 5060 4569", shutdown);
    const std::size_t codecs = started.find("ClearDefaultCodecs", init);
    EXPECT_NE(callbacks, std::string::npos) << started;
    EXPECT_NE(init, std::string::npos) << started;
    EXPECT_NE(codecs, std::string::npos) << started;

    g_inject = test::FakeExport<void (*)(const char*)>("FakeCoreInjectLogLine");
    g_inject("core line");
    QElapsedTimer timer;
    timer.start();
    while (g_lines < 2 && timer.elapsed() < 5000) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    EXPECT_EQ(g_lines, 2);
    EXPECT_EQ(g_max_depth, 1) << "the poll is not entered again from inside a handler";
    EXPECT_TRUE(g_modal_blocked);

    form.FinalizeApplication();
    EXPECT_FALSE(form.PollT().Enabled());
    // The callback record the core made goes back to it once the core is down.
    const std::string stopped = test::TakeFakeCalls();
    const std::size_t down = stopped.find("Shutdown");
    EXPECT_NE(down, std::string::npos) << stopped;
    EXPECT_NE(stopped.find("FreeCallbacks", down), std::string::npos) << stopped;
  }
  VoipLibrary::Instance().UnloadForTests();
}

// Runs the event loop until `done` or about `ms`; answers `done`.
bool LoopUntil(const std::function<bool()>& done, int ms) {
  QElapsedTimer timer;
  timer.start();
  while (!done() && timer.elapsed() < ms) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  return done();
}

// The desktop files (each write waits for the disk) are written once the main window's first
// frame is on the screen, not before it is mapped; a program that shows no window writes them
// at once. The requests keep their order, and the last one of each file decides.
TEST(MainForm, DesktopFilesWaitForTheMainWindowsFirstFrame) {
  test::UseCore(FAKE_CORE_PATH);
  TLogSystem log;
  log.SetEchoToStderr(false);
  const QString entry = TSystemIntegration::DataHome() + QStringLiteral("/applications/") +
                        QLatin1String(TSystemIntegration::kUrlEntry);
  const QString autostart = TSystemIntegration::ConfigHome() + QStringLiteral("/autostart/") +
                            QLatin1String(TSystemIntegration::kUrlEntry);
  for (const bool shown : {true, false}) {
    SCOPED_TRACE(shown ? "shown" : "no window");
    QFile::remove(entry);
    QFile::remove(autostart);
    Startup().InteractiveStart = shown;
    {
      TSystemIntegration integration(QStringLiteral("/opt/mervak/nimbalo"), &log);
      TNimbaloMainF form;
      form.Integration = &integration;
      ASSERT_TRUE(form.InitApplication(&log, {QStringLiteral("CONFIG_PATH=") +
                                              QString::fromLocal8Bit(qgetenv("HOME")) +
                                              QStringLiteral("/first-frame-config")}));
      ASSERT_TRUE(form.ActivateApplication());
      EXPECT_EQ(form.isVisible(), shown);
      EXPECT_EQ(QFile::exists(entry), !shown) << "written before the window is on the screen";
      EXPECT_EQ(integration.Deferred(), shown);
      // Asked again meanwhile: taken in turn after the first request.
      integration.SetStartWithSession(true);
      integration.SetStartWithSession(false);
      ASSERT_TRUE(LoopUntil([&] { return !integration.Deferred(); }, 10000));
      if (shown) {
        EXPECT_TRUE(form.windowHandle()->isExposed());
      }
      EXPECT_TRUE(QFile::exists(entry));
      EXPECT_FALSE(QFile::exists(autostart));
      form.FinalizeApplication();
    }
    VoipLibrary::Instance().UnloadForTests();
  }
  Startup().InteractiveStart = true;
  QFile::remove(entry);
}

// The tray icon is made once the main window's first frame is on the screen, with the tray menu
// as its menu in the language of the start; a start that shows no window makes none.
TEST(MainForm, TrayIconComesAfterTheMainWindowsFirstFrame) {
  test::UseCore(FAKE_CORE_PATH);
  TLogSystem log;
  log.SetEchoToStderr(false);
  for (const bool shown : {true, false}) {
    SCOPED_TRACE(shown ? "shown" : "no window");
    Startup().InteractiveStart = shown;
    {
      TNimbaloMainF form;
      ASSERT_TRUE(form.InitApplication(&log, {QStringLiteral("CONFIG_PATH=") +
                                              QString::fromLocal8Bit(qgetenv("HOME")) +
                                              QStringLiteral("/tray-config")}));
      TLanguageSystem& language = *form.Globals()->LanguageSystem();
      const QString japanese = QStringLiteral("日本語");
      if (language.CurrentLanguage()->Caption() != japanese) {
        ASSERT_TRUE(language.SetLanguageByName(japanese));
      }
      ASSERT_EQ(language.CurrentLanguage()->Caption(), japanese);
      ASSERT_TRUE(form.ActivateApplication());
      TMainWindowView& view = *form.View();
      EXPECT_EQ(view.Tray, nullptr) << "made before the window was on the screen";
      ASSERT_NE(view.TrayMenu, nullptr) << "the window's context menu and Alt keys";
      if (!shown) {
        // Longer than the longest wait for a first frame.
        LoopUntil([] { return false; }, 1500);
        EXPECT_EQ(view.Tray, nullptr);
        form.FinalizeApplication();
        continue;
      }
      ASSERT_TRUE(LoopUntil([&] { return view.Tray != nullptr; }, 10000));
      EXPECT_TRUE(form.windowHandle()->isExposed());
      EXPECT_TRUE(view.Tray->isVisible());
      EXPECT_FALSE(view.Tray->icon().isNull());
      EXPECT_EQ(view.Tray->toolTip(), QStringLiteral("Mervak"));
      QMenu* menu = view.Tray->contextMenu();
      ASSERT_EQ(menu, view.TrayMenu);
      const std::pair<const char*, QString> items[] = {
          {"OptionsPMI", language.GetText("main_menu_options")},
          {"ShowLogPMI", language.GetText("main_menu_log")},
          {"AboutPMI", language.GetText("main_menu_about")
                           .replace(QStringLiteral("%1"), QStringLiteral("Mervak"))},
          {"ExitMi", language.GetText("main_menu_exit")}};
      for (const auto& [name, text] : items) {
        const auto* item = menu->findChild<QAction*>(QLatin1String(name));
        ASSERT_NE(item, nullptr) << name;
        EXPECT_EQ(item->text(), text) << name;
        EXPECT_NE(item->text(), QString()) << name;
      }
      const auto* languages = menu->findChild<QMenu*>(QStringLiteral("LanguagesPMI"));
      ASSERT_NE(languages, nullptr);
      EXPECT_EQ(languages->title(), language.GetText("main_menu_languages"));
      EXPECT_FALSE(languages->actions().isEmpty());
      form.FinalizeApplication();
    }
    VoipLibrary::Instance().UnloadForTests();
  }
  Startup().InteractiveStart = true;
}

// The configuration timer writes our call URL handler entry again every ten minutes while the
// option is on; it never writes the user's choice of default handlers.
struct RenewCase {
  const char* name;
  bool option;
  bool entryAfterTick;
};

class ConfigUpdateTimer : public testing::TestWithParam<RenewCase> {};

QByteArray ReadAll(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

TEST_P(ConfigUpdateTimer, RenewsOnlyOurOwnEntry) {
  const RenewCase& c = GetParam();
  test::UseCore(FAKE_CORE_PATH);
  TLogSystem log;
  log.SetEchoToStderr(false);
  const QString entry = TSystemIntegration::DataHome() + QStringLiteral("/applications/") +
                        QLatin1String(TSystemIntegration::kUrlEntry);
  const QString choices = TSystemIntegration::ConfigHome() + QStringLiteral("/mimeapps.list");
  {
    TSystemIntegration integration(QStringLiteral("/opt/mervak/nimbalo"), &log);
    TNimbaloMainF form;
    form.Integration = &integration;
    ASSERT_TRUE(form.InitApplication(
        &log, {QStringLiteral("CONFIG_PATH=") + QString::fromLocal8Bit(qgetenv("HOME")) +
               QStringLiteral("/renew-config-") + QLatin1String(c.name)}));
    ASSERT_TRUE(form.ActivateApplication());
    // The first tick comes long after the start-up's files were written.
    ASSERT_TRUE(LoopUntil([&] { return !integration.Deferred(); }, 10000));
    EXPECT_TRUE(form.ConfigUpdateTimer().Enabled());
    EXPECT_EQ(form.ConfigUpdateTimer().Interval(), 600000);

    // Something removed our entry meanwhile; another program is the user's default for tel.
    QFile::remove(entry);
    QDir().mkpath(TSystemIntegration::ConfigHome());
    const QByteArray userChoice =
        "[Default Applications]\nx-scheme-handler/tel=other-phone.desktop\n";
    {
      QFile f(choices);
      ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
      f.write(userChoice);
    }
    form.Globals()->CatchProtocolRequests = c.option;
    form.ConfigUpdateTimerTimer();
    EXPECT_EQ(QFile::exists(entry), c.entryAfterTick);
    if (c.entryAfterTick) {
      EXPECT_TRUE(ReadAll(entry).contains("x-scheme-handler/tel"));
    }
    EXPECT_EQ(ReadAll(choices), userChoice) << "the user's default handler stays";

    form.FinalizeApplication();
    EXPECT_FALSE(form.ConfigUpdateTimer().Enabled());
  }
  QFile::remove(entry);
  QFile::remove(choices);
  VoipLibrary::Instance().UnloadForTests();
}

INSTANTIATE_TEST_SUITE_P(Option, ConfigUpdateTimer,
                         testing::Values(RenewCase{"On", true, true},
                                         RenewCase{"Off", false, false}),
                         [](const testing::TestParamInfo<RenewCase>& info) {
                           return std::string(info.param.name);
                         });

} // namespace
} // namespace vkx::app
