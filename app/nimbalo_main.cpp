// The program block of `nimbalo`: single-instance check, the forms and the log, the two
// start-up phases, the message loop, and the shutdown.
#include "log_service.h"
#include "main_form.h"
#include "nimbalo_initialization.h"
#include "single_instance.h"
#include "ui/application.h"

#include <QMessageBox>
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

} // namespace

int main(int argc, char** argv) {
  using namespace vkx::app;
  vkx::ui::TApplication app(argc, argv);
  app.setQuitOnLastWindowClosed(false);
  QStringList arguments = QCoreApplication::arguments();
  arguments.removeFirst();

  TInstanceGuard guard;
  if (!StartupCheck(guard, arguments)) {
    return Startup().ExitCode;
  }
  if (Startup().RegistrationSwitch != 0) {
    // The per-user automation registration belongs to the automation server; nothing else runs.
    return 0;
  }
  QApplication::setApplicationName(QStringLiteral("Mervak"));

  auto log = std::make_unique<TLogSystem>();
  std::unique_ptr<TNimbaloMainF> mainForm;
  try {
    mainForm = std::make_unique<TNimbaloMainF>();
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
  mainForm.reset();
  log.reset();
  return Startup().ExitCode;
}
