// Process-wide start-up state: whether the start is interactive, the per-user registration
// switch, the exit code and reason reported when the process ends, and the single-instance
// check.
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
};

TStartupState& Startup();

inline constexpr const char* kAlreadyRunningReason = "Application is aready running.";

// True when a switch "-name" or "/name" (any case) is among the arguments.
bool HasSwitch(const QStringList& arguments, const QString& name);

// False when another instance runs: the arguments were handed to it (exit code 2 when all
// arrived). True for the first instance, with RegistrationSwitch set from the arguments.
bool StartupCheck(TInstanceGuard& guard, const QStringList& arguments);

// Whether a person can answer a window: false under the offscreen platform, where a modal box
// would wait for ever.
bool UserCanSeeDialogs();

} // namespace vkx::app
