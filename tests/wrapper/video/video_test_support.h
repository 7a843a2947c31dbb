// Helpers for the video tests: a thread-safe capture of the core's log lines and bounded waits.
#pragma once

#include "log.h"

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace videotest {

// Lets tests watch work done on other threads. LogCapture takes over the global log sink while it
// lives and keeps each line under a mutex; WaitUntil polls a condition, often a search of those
// lines. The sink is global, so captures must not overlap, and the destructor sets no sink and
// level Info whatever was set before.
class LogCapture {
public:
  LogCapture() {
    resip::Log::setLevel(resip::Log::Debug);
    resip::Log::setSink(
        [this](resip::Log::Level, const char*, const char*, int, std::string_view text) {
          std::lock_guard lock(mutex_);
          lines_.emplace_back(text);
        });
  }
  ~LogCapture() {
    resip::Log::setSink(nullptr);
    resip::Log::setLevel(resip::Log::Info);
  }
  // The sink holds this object's address, so a copy would not receive any lines.
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  int Count(const std::string& text) const {
    std::lock_guard lock(mutex_);
    int n = 0;
    for (const std::string& line : lines_) {
      n += line == text ? 1 : 0;
    }
    return n;
  }
  bool Has(const std::string& text) const { return Count(text) > 0; }
  bool HasPrefix(const std::string& prefix) const {
    std::lock_guard lock(mutex_);
    for (const std::string& line : lines_) {
      if (line.rfind(prefix, 0) == 0) {
        return true;
      }
    }
    return false;
  }

private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

inline bool WaitUntil(const std::function<bool()>& condition, int timeoutMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Checks once more after the deadline, so a condition that came true during the last sleep still
  // counts.
  return condition();
}

} // namespace videotest
