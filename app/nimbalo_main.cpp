// The program block of `nimbalo`: single-instance check, the forms and the log, the two
// start-up phases, the message loop, and the shutdown.
#include "automation_events.h"
#include "automation_objects.h"
#include "automation_server.h"
#include "command_actions.h"
#include "core_binding.h"
#include "forms/main_window_view.h"
#include "log_service.h"
#include "main_form.h"
#include "nimbalo_initialization.h"
#include "phone_lines.h"
#include "session_bus_ahead.h"
#include "single_instance.h"
#include "skin/kv_accessible.h"
#include "system_integration.h"
#include "terminate_signal.h"
#include "ui/application.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QMessageBox>
#include <QSessionManager>
#include <QSystemTrayIcon>
#include <QWidget>
#include <cstdio>
#include <memory>
#include <utility>

namespace {

QStringList ArgumentsOf(int argc, char** argv) {
  QStringList arguments;
  for (int i = 1; i < argc; ++i) {
    arguments << QString::fromLocal8Bit(argv[i]);
  }
  return arguments;
}

// Leaving, the program's windows and tray icon go at once; the core's shutdown (bounded, and
// waiting on the network for a while during a call) follows where the user no longer sees it.
void HideWindows(vkx::app::TNimbaloMainF& form) {
  for (QWidget* window : QApplication::topLevelWidgets()) {
    window->hide();
  }
  if (form.View() && form.View()->Tray) {
    form.View()->Tray->hide();
  }
  // Hand the unmapping to the display server now, not after the shutdown.
  QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
}

} // namespace

int main(int argc, char** argv) {
  using namespace vkx::app;
  const QStringList rawArguments = ArgumentsOf(argc, argv);
  if (const std::uint8_t registration = RegistrationSwitchOf(rawArguments); registration != 0) {
    // The per-user automation registration writes the bus's activation file and nothing else:
    // no window, no single-instance check (it is done while the program runs as well).
    QCoreApplication core(argc, argv);
    return RegisterAutomationServerPerUser(registration == 2) ? 0 : 1;
  }
  ChooseDisplayPlatform(rawArguments);
  vkx::ui::TApplication app(argc, argv);
  // A signal ends the program through its shutdown path, at whatever moment of start-up it
  // comes: the handlers stand before the core's load begins, as a signal that met the default
  // action would end the process in the middle of that load.
  TTerminateSignal terminate;
  // The session bus connects beside the windows' building (its threads are made before the
  // core starts loading).
  TSessionBusAhead sessionBus;
  // The core library and the libraries it needs load on a thread of their own while the
  // windows are built; start-up waits for them where it first needs the core, and the program
  // never ends before that load has. Begun once the application object stands: its set-up
  // changes the process's locale and environment, which the libraries' own set-up may read.
  TCoreLoadAhead coreLoad;
  vkx::skin::InstallSkinAccessibility();
  app.setQuitOnLastWindowClosed(false);
  // Without the arguments Qt took for itself (-platform and the like).
  QStringList arguments = QCoreApplication::arguments();
  arguments.removeFirst();

  TInstanceGuard guard;
  if (!StartupCheck(guard, arguments)) {
    if (!Startup().HandedOver) {
      std::fprintf(stderr, "Mervak: the running program did not take the arguments\n");
      return 1;
    }
    return 0;
  }
  // From here on this is the running program.
  std::unique_ptr<TNimbaloMainF> mainForm;
  terminate.OnRequest = [&mainForm] {
    if (mainForm) {
      mainForm->Terminating = true;
    }
    // Ends every loop that runs, a waiting dialog's included; dialogs asked for later answer at
    // once, and start-up stops at its next phase.
    QCoreApplication::exit(0);
  };
  // A hand-over taken now would never be acted on: the second start is told so.
  guard.Accepting = [&mainForm] {
    return !TTerminateSignal::Requested() && !(mainForm && mainForm->Terminating);
  };
  if (Startup().InteractiveStart && NoDisplayReachable()) {
    std::fprintf(stderr, "%s\n", NoDisplayReason().toLocal8Bit().constData());
    return 1;
  }
  const bool startedByAutomation = !Startup().InteractiveStart;
  QApplication::setApplicationName(QStringLiteral("Mervak"));

  auto log = std::make_unique<TLogSystem>();
  guard.SetNoticeSink([&log](const QString& notice) { Log(log.get(), notice, 0); });
  std::unique_ptr<TAutomationObjects> automationObjects;
  std::unique_ptr<TAutomationServer> automationServer;
  auto integration =
      std::make_unique<TSystemIntegration>(QCoreApplication::applicationFilePath(), log.get());
  // Start-up goes on to its next phase only while no signal asked the program to end.
  bool stopped = false;
  const auto goOn = [&log, &stopped] {
    if (!TTerminateSignal::Requested()) {
      return true;
    }
    if (!std::exchange(stopped, true)) {
      log->Log(QStringLiteral("Start-up : ended by a signal"), 3);
    }
    return false;
  };
  try {
    mainForm = std::make_unique<TNimbaloMainF>();
    mainForm->Integration = integration.get();
    // The sleep watch starts with the main window on the screen (see ActivateApplication).
    integration->OnResume = [form = mainForm.get()] { form->NetworkChanged(); };
    // Asking whether the session may end is not its end: the program ends on the end itself.
    QObject::connect(&app, &QGuiApplication::commitDataRequest, &app, [&log](QSessionManager&) {
      log->Log(QStringLiteral("Session end query"), 3);
    });
    guard.OnArgument = [form = mainForm.get()](const QString& argument) {
      form->HandOverArgument(argument);
    };
    app.SetExceptionHandler([&log](const QString& type, const QString& message) {
      log->Log(QStringLiteral("Exception - Type = ") + type + QStringLiteral(";Message = ") +
                   message,
               0);
    });
    if (goOn()) {
      if (!mainForm->InitApplication(log.get(), arguments)) {
        log->Log(QStringLiteral("Failed to init application"), 3);
        throw std::runtime_error("");
      }
      log->Log(QStringLiteral("Continue at last"), 3);
    }
    if (goOn()) {
      if (!mainForm->ActivateApplication()) {
        log->Log(QStringLiteral("Failed to activate application"), 3);
        throw std::runtime_error("");
      }
      mainForm->CommandActions()->StartedByAutomation = startedByAutomation;
      automationObjects = std::make_unique<TAutomationObjects>(*mainForm);
      automationObjects->OnCatchProtocolRequests = [&integration](bool on) {
        integration->CatchProtocolRequests(on);
      };
      automationServer =
          std::make_unique<TAutomationServer>(*automationObjects, QDBusConnection::sessionBus());
      QString automationError;
      if (automationServer->Start(&automationError)) {
        integration->InstallAutomationService(true);
        log->Log(QStringLiteral("Automation server started"), 3);
      } else {
        log->Log(QStringLiteral("Automation server not started : ") + automationError, 3);
      }
      automationServer->SetEndWithLastClient(startedByAutomation,
                                             TAutomationServer::LingerMsFromEnvironment());
      automationServer->StaysWhile = [form = mainForm.get()] {
        return form->Lines() && form->Lines()->AnyLineBusy();
      };
      automationServer->OnLastClientGone = [form = mainForm.get(), &log] {
        log->Log(QStringLiteral("Last automation client gone"), 3);
        form->Terminating = true;
        QCoreApplication::quit();
      };
    }
    if (goOn()) {
      app.exec();
    }
    mainForm->Terminating = true;
    HideWindows(*mainForm);
    mainForm->FinalizeApplication();
    log->Log(QStringLiteral("Application : finalized"), 3);
  } catch (const std::exception& error) {
    const QString message = QString::fromUtf8(error.what());
    if (!message.isEmpty()) {
      if (UserCanSeeDialogs()) {
        QMessageBox::critical(nullptr, QStringLiteral("Mervak"), QStringLiteral("BIG :") + message);
      } else {
        std::fprintf(stderr, "BIG :%s\n", error.what());
      }
      Startup().ExitReason = message;
      Startup().ExitCode = 1;
    }
    if (mainForm) {
      mainForm->Terminating = true;
      HideWindows(*mainForm);
      mainForm->FinalizeApplication();
    }
  }
  // The clients hear the end before the name goes away.
  TNimbaloAPIEventDispatcher::Instance().FireExit(Startup().ExitCode, Startup().ExitReason);
  TNimbaloAPIEventDispatcher::Instance().Flush();
  if (automationServer && QDBusConnection::sessionBus().interface()) {
    // One round trip to the bus: the signal above left before it.
    QDBusConnection::sessionBus().interface()->isServiceRegistered(
        QStringLiteral("org.freedesktop.DBus"));
  }
  automationServer.reset();
  automationObjects.reset();
  mainForm.reset();
  log.reset();
  return Startup().ExitCode;
}
