// Waiting for the core's events the way the program does: its queued events are delivered by
// PollEvents on the caller's thread, every 10 ms here, until what the test waits for holds.
#pragma once

#include "core_entries.h"

#include <chrono>
#include <functional>
#include <thread>

namespace calltest {

// Delivers the core's events until `pred` holds or `timeoutMs` has passed; answers pred() after
// one last delivery, so that events queued just before the deadline still count.
inline bool PollEventsUntil(const std::function<bool()>& pred, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    entries::PollEvents();
    if (pred()) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  entries::PollEvents();
  return pred();
}

} // namespace calltest
