#include "nimbalo_initialization.h"

#include "command_line.h"
#include "log_service.h"
#include "single_instance.h"
#include "system_integration.h"

#include <QCoreApplication>
#include <QDir>
#include <QGuiApplication>
#include <cstdio>

namespace vkx::app {

namespace {

constexpr const char* kOffscreen = "offscreen";

bool IsSet(const char* variable) {
  return !qgetenv(variable).isEmpty();
}

} // namespace

TStartupState& Startup() {
  static TStartupState state;
  return state;
}

bool HasSwitch(const QStringList& arguments, const QString& name) {
  for (const QString& argument : arguments) {
    if ((argument.startsWith(QLatin1Char('-')) || argument.startsWith(QLatin1Char('/'))) &&
        argument.mid(1).compare(name, Qt::CaseInsensitive) == 0) {
      return true;
    }
  }
  return false;
}

std::uint8_t RegistrationSwitchOf(const QStringList& arguments) {
  if (HasSwitch(arguments, QStringLiteral("regserveruser"))) {
    return 2;
  }
  if (HasSwitch(arguments, QStringLiteral("unregserveruser"))) {
    return 3;
  }
  return 0;
}

bool RegisterAutomationServerPerUser(bool install) {
  TLogSystem log; // the reason of a failure reaches standard error
  log.SetMaxLevel(3);
  TSystemIntegration integration(QCoreApplication::applicationFilePath(), &log);
  return integration.InstallAutomationService(install);
}

void ChooseDisplayPlatform(const QStringList& arguments) {
  Startup().PlatformChosenByProgram = false;
  if (IsSet("QT_QPA_PLATFORM") || arguments.contains(QLatin1String("-platform"))) {
    return;
  }
  QByteArray platforms;
  if (IsSet("DISPLAY")) {
    platforms = "xcb;";
  } else if (IsSet("WAYLAND_DISPLAY")) {
    platforms = "wayland;xcb;";
  }
  // Qt tries the platforms in order and takes the first that starts.
  qputenv("QT_QPA_PLATFORM", platforms + kOffscreen);
  Startup().PlatformChosenByProgram = true;
}

bool NoDisplayReachable() {
  return Startup().PlatformChosenByProgram &&
         QGuiApplication::platformName() == QLatin1String(kOffscreen);
}

bool StartupCheck(TInstanceGuard& guard, const QStringList& arguments) {
  TStartupState& state = Startup();
  state.ExitReason.clear();
  state.ExitCode = 0;
  state.HandedOver = false;
  // Started by the bus for an automation client: no window for a person.
  state.InteractiveStart = !HasSwitch(arguments, QStringLiteral("automation"));
  if (!guard.Acquire()) {
    // The running program works in another folder: relative paths are made absolute here.
    QStringList refused;
    const QStringList handed = MakePathArgumentsAbsolute(arguments, QDir::currentPath(), &refused);
    for (const QString& file : refused) {
      std::fprintf(stderr, "Mervak: not an account or fax file: %s\n",
                   file.toLocal8Bit().constData());
    }
    if (guard.HandOver(handed) == handed.size()) {
      state.ExitReason = QLatin1String(kAlreadyRunningReason);
      state.ExitCode = 2;
      state.HandedOver = true;
    }
    return false;
  }
  state.RegistrationSwitch = RegistrationSwitchOf(arguments);
  return true;
}

bool UserCanSeeDialogs() {
  return Startup().InteractiveStart && QGuiApplication::platformName() != QLatin1String(kOffscreen);
}

} // namespace vkx::app
