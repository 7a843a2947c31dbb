// TLogSystem: the program's one logging entry point. A line that passes the level filter goes
// to the log window's memo with a time stamp, to the main window's status bar, to the core's log
// (entry WriteLog) and to standard error, where a desktop session keeps it.
#pragma once

#include <QString>
#include <cstdint>
#include <functional>

namespace vkx::app {

class TLogSystem {
public:
  // Receives one formatted line ("hh:nn:ss" + level prefix + text).
  using MemoTarget = std::function<void(const QString& line)>;
  // Receives the bare text for the status bar's first panel and its hint.
  using StatusTarget = std::function<void(const QString& text)>;

  TLogSystem() = default;

  // Writes one line; safe on a null log object through the free function Log below.
  void Log(const QString& message, std::uint8_t level);

  void SetLogForm(MemoTarget memo) { memo_ = std::move(memo); }
  void SetStatusBar(StatusTarget status) { status_ = std::move(status); }
  void ClearLogForm() { memo_ = nullptr; }

  std::uint8_t MaxLevel() const { return max_level_; }
  void SetMaxLevel(std::uint8_t level) { max_level_ = level; }

  // Standard error gets every written line unless switched off (tests of other units do).
  void SetEchoToStderr(bool on) { echo_stderr_ = on; }

  static QString LevelPrefix(std::uint8_t level);

private:
  MemoTarget memo_;
  StatusTarget status_;
  std::uint8_t max_level_ = 2;
  bool echo_stderr_ = true;
};

// Writes through `log` when there is one.
inline void Log(TLogSystem* log, const QString& message, std::uint8_t level) {
  if (log) {
    log->Log(message, level);
  }
}

} // namespace vkx::app
