#include "nimbalo_initialization.h"

#include "command_line.h"
#include "log_service.h"
#include "single_instance.h"
#include "system_integration.h"

#include <QCoreApplication>
#include <QDir>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonObject>
#include <QPluginLoader>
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
  // On a Wayland desktop that also offers X (XWayland) the program runs on X; on Wayland alone
  // it runs on Wayland.
  if (IsSet("DISPLAY")) {
    platforms = "xcb;";
  }
  if (IsSet("WAYLAND_DISPLAY")) {
    platforms += "wayland;";
  }
  // Qt tries the platforms in order and takes the first that starts.
  qputenv("QT_QPA_PLATFORM", platforms + kOffscreen);
  Startup().PlatformChosenByProgram = true;
}

bool NoDisplayReachable() {
  return Startup().PlatformChosenByProgram &&
         QGuiApplication::platformName() == QLatin1String(kOffscreen);
}

bool WaylandPlatformInstalled() {
  QStringList folders = QCoreApplication::libraryPaths();
  if (const QString extra = qEnvironmentVariable("QT_QPA_PLATFORM_PLUGIN_PATH"); !extra.isEmpty()) {
    folders.prepend(extra);
  }
  for (const QString& folder : folders) {
    // The plug-ins' own folder, or a folder of platform plug-ins named directly.
    for (const QDir& dir : {QDir(folder + QLatin1String("/platforms")), QDir(folder)}) {
      for (const QString& file :
           dir.entryList({QStringLiteral("*wayland*")}, QDir::Files | QDir::Readable)) {
        // A plug-in whose description Qt cannot read (a broken file) is one it cannot load.
        const QJsonArray keys = QPluginLoader(dir.filePath(file))
                                    .metaData()
                                    .value(QLatin1String("MetaData"))
                                    .toObject()
                                    .value(QLatin1String("Keys"))
                                    .toArray();
        if (keys.contains(QJsonValue(QLatin1String("wayland")))) {
          return true;
        }
      }
    }
  }
  return false;
}

QString NoDisplayReason() {
  if (IsSet("WAYLAND_DISPLAY") && !WaylandPlatformInstalled()) {
    return QStringLiteral(
        "Mervak: WAYLAND_DISPLAY names a Wayland display, but Qt's Wayland platform plug-in "
        "(package qt6-wayland) is not installed; install it, or start the program on X "
        "(DISPLAY naming an X display, such as the desktop's XWayland)");
  }
  return QStringLiteral("Mervak: no display can be reached (DISPLAY or WAYLAND_DISPLAY names none "
                        "that answers); start it on a desktop, or without a window with "
                        "QT_QPA_PLATFORM=offscreen");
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
