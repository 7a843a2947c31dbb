#include "nimbalo_initialization.h"

#include "command_line.h"
#include "single_instance.h"

#include <QDir>

#include <QGuiApplication>

namespace vkx::app {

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

bool StartupCheck(TInstanceGuard& guard, const QStringList& arguments) {
  TStartupState& state = Startup();
  state.ExitReason.clear();
  state.ExitCode = 0;
  // Started by the bus for an automation client: no window for a person.
  state.InteractiveStart = !HasSwitch(arguments, QStringLiteral("automation"));
  if (!guard.Acquire()) {
    // The running program works in another folder: relative paths are made absolute here.
    const QStringList handed = MakePathArgumentsAbsolute(arguments, QDir::currentPath());
    if (guard.HandOver(handed) == handed.size()) {
      state.ExitReason = QLatin1String(kAlreadyRunningReason);
      state.ExitCode = 2;
    }
    return false;
  }
  if (HasSwitch(arguments, QStringLiteral("regserveruser"))) {
    state.RegistrationSwitch = 2;
  } else if (HasSwitch(arguments, QStringLiteral("unregserveruser"))) {
    state.RegistrationSwitch = 3;
  } else {
    state.RegistrationSwitch = 0;
  }
  return true;
}

bool UserCanSeeDialogs() {
  return Startup().InteractiveStart &&
         QGuiApplication::platformName() != QLatin1String("offscreen");
}

} // namespace vkx::app
