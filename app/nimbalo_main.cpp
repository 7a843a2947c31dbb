// The program block of `nimbalo`: single-instance check, the forms and the log, the two
// start-up phases, the message loop, and the shutdown.
#include "automation_events.h"
#include "automation_objects.h"
#include "automation_server.h"
#include "command_actions.h"
#include "log_service.h"
#include "main_form.h"
#include "nimbalo_initialization.h"
#include "phone_lines.h"
#include "single_instance.h"
#include "system_integration.h"
#include "ui/application.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QMessageBox>
#include <QSessionManager>
#include <QSocketNotifier>
#include <csignal>
#include <cstdio>
#include <memory>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The end of the session (SIGTERM) or an interrupt ends the message loop like the exit command,
// so the core is shut down cleanly.
int g_signal_pipe[2] = {-1, -1};

void OnTerminateSignal(int) {
  const char byte = 1;
  [[maybe_unused]] const ssize_t n = write(g_signal_pipe[1], &byte, 1);
}

void InstallTerminateHandler(QObject* parent, std::function<void()> onTerminate) {
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_signal_pipe) != 0) {
    return;
  }
  auto* notifier = new QSocketNotifier(g_signal_pipe[0], QSocketNotifier::Read, parent);
  QObject::connect(notifier, &QSocketNotifier::activated, parent, [onTerminate] {
    char byte = 0;
    [[maybe_unused]] const ssize_t n = read(g_signal_pipe[0], &byte, 1);
    onTerminate();
  });
  struct sigaction action = {};
  action.sa_handler = OnTerminateSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
}

QStringList ArgumentsOf(int argc, char** argv) {
  QStringList arguments;
  for (int i = 1; i < argc; ++i) {
    arguments << QString::fromLocal8Bit(argv[i]);
  }
  return arguments;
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
  if (Startup().InteractiveStart && NoDisplayReachable()) {
    std::fprintf(stderr, "Mervak: no display can be reached (DISPLAY or WAYLAND_DISPLAY names "
                         "none that answers); start it on a desktop, or without a window with "
                         "QT_QPA_PLATFORM=offscreen\n");
    return 1;
  }
  const bool startedByAutomation = !Startup().InteractiveStart;
  QApplication::setApplicationName(QStringLiteral("Mervak"));

  auto log = std::make_unique<TLogSystem>();
  guard.SetNoticeSink([&log](const QString& notice) { Log(log.get(), notice, 0); });
  std::unique_ptr<TNimbaloMainF> mainForm;
  std::unique_ptr<TAutomationObjects> automationObjects;
  std::unique_ptr<TAutomationServer> automationServer;
  auto integration =
      std::make_unique<TSystemIntegration>(QCoreApplication::applicationFilePath(), log.get());
  try {
    mainForm = std::make_unique<TNimbaloMainF>();
    mainForm->Integration = integration.get();
    integration->OnResume = [form = mainForm.get()] { form->NetworkChanged(); };
    integration->WatchSleep();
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
    InstallTerminateHandler(&app, [form = mainForm.get()] {
      form->Terminating = true;
      QCoreApplication::quit();
    });
    if (!mainForm->InitApplication(log.get(), arguments)) {
      log->Log(QStringLiteral("Failed to init application"), 3);
      throw std::runtime_error("");
    }
    log->Log(QStringLiteral("Continue at last"), 3);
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
    app.exec();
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
