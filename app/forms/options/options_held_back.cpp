#include "forms/options/options_held_back.h"

namespace vkx::app {

bool THeldBackChanges::Run(const QString& key, bool callActive, std::function<void()> apply) {
  if (!callActive) {
    apply();
    return false;
  }
  for (THeld& held : held_) {
    if (held.Key == key) {
      held.Apply = std::move(apply);
      return true;
    }
  }
  held_.push_back({key, std::move(apply)});
  return true;
}

void THeldBackChanges::CallActivityChanged(bool callActive) {
  if (callActive || running_) {
    return;
  }
  running_ = true;
  // An activation may start or end calls itself: take the list first.
  std::vector<THeld> due;
  due.swap(held_);
  for (THeld& held : due) {
    held.Apply();
  }
  running_ = false;
}

bool THeldBackChanges::IsHeld(const QString& key) const {
  for (const THeld& held : held_) {
    if (held.Key == key) {
      return true;
    }
  }
  return false;
}

} // namespace vkx::app
