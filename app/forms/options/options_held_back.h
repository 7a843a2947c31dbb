// THeldBackChanges: option changes whose activation would end the calls that are up (a core
// restart, lines laid out anew, audio restarted). While a call is up they wait here, keyed so
// that a later change of the same kind replaces the waiting one, and run in the order they
// were first held once no call is up any more. The user is told once per held change.
#pragma once

#include <QString>
#include <functional>
#include <vector>

namespace vkx::app {

class THeldBackChanges {
public:
  // Runs `apply` now when no call is up; else keeps it and answers true (held back).
  bool Run(const QString& key, bool callActive, std::function<void()> apply);
  // The call activity changed: with no call up every waiting change runs.
  void CallActivityChanged(bool callActive);
  bool Pending() const { return !held_.empty(); }
  bool IsHeld(const QString& key) const;

private:
  struct THeld {
    QString Key;
    std::function<void()> Apply;
  };
  std::vector<THeld> held_;
  bool running_ = false;
};

} // namespace vkx::app
