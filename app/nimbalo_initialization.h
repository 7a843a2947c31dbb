// Process-wide start-up state: whether the start is interactive, the per-user registration
// switch, the exit code and reason reported when the process ends, the choice of the display
// platform, and the single-instance check.
#pragma once

#include <QString>
#include <QStringList>
#include <cstdint>

namespace vkx::app {

class TInstanceGuard;

struct TStartupState {
  bool InteractiveStart = true;
  std::uint8_t RegistrationSwitch = 0; // 0 none, 2 register per user, 3 unregister
  int ExitCode = 0;
  QString ExitReason;
  // A second start: whether the running instance took every argument.
  bool HandedOver = false;
  // The program, not the user, chose the display platform (see ChooseDisplayPlatform).
  bool PlatformChosenByProgram = false;
};

TStartupState& Startup();

inline constexpr const char* kAlreadyRunningReason = "Application is aready running.";

// True when a switch "-name" or "/name" (any case) is among the arguments.
bool HasSwitch(const QStringList& arguments, const QString& name);

// 2 for "regserveruser", else 3 for "unregserveruser", else 0.
std::uint8_t RegistrationSwitchOf(const QStringList& arguments);

// Writes (or removes) the per-user activation file of the automation server. Needs neither a
// display nor the single instance; failures go to standard error. True when done.
bool RegisterAutomationServerPerUser(bool install);

// Chooses Qt's display platform before the application object exists, unless the user chose
// one (QT_QPA_PLATFORM, -platform): X where DISPLAY names one (a Wayland desktop's XWayland
// included), else Wayland where WAYLAND_DISPLAY names one; with no display named the program
// runs on the offscreen platform, and a named display that cannot be reached falls back to it,
// so a hand-over and an automation start never need a display.
void ChooseDisplayPlatform(const QStringList& arguments);

// Once the application object exists: the program fell back to the offscreen platform although
// nobody asked for it, so no window can be shown.
bool NoDisplayReachable();

// Whether Qt finds a platform plug-in for Wayland it can load (a readable plug-in offering the
// "wayland" platform) among its plug-in folders.
bool WaylandPlatformInstalled();

// Why no window can be shown (after NoDisplayReachable): a Wayland display without Qt's Wayland
// plug-in is named as such, whatever else failed.
QString NoDisplayReason();

// False when another instance runs: the arguments were handed to it (HandedOver when all
// arrived; then exit code 2 and the reason above for the process's end notice). True for the
// first instance.
bool StartupCheck(TInstanceGuard& guard, const QStringList& arguments);

// Whether a person can answer a window: false under the offscreen platform, where a modal box
// would wait for ever.
bool UserCanSeeDialogs();

} // namespace vkx::app
