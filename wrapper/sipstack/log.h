// The core library's diagnostic log: one process-wide logger with syslog-style levels,
// attributing every line to a subsystem and to the source file and line that wrote it.
#pragma once

#include <functional>
#include <sstream>
#include <string>
#include <string_view>

namespace resip {

class Log {
public:
  enum Level { None = -1, Crit = 2, Err = 3, Warning = 4, Info = 6, Debug = 7, Stack = 8 };

  // Opens `path` for appending (closing a file already in use) and sets the level.
  // Returns false when the file cannot be opened; the level is set all the same.
  static bool initializeFile(const std::string& path, Level level, const std::string& appName);
  static void closeFile();
  static void setLevel(Level level);
  static Level level();
  static bool isLogging(Level level) { return level <= currentLevel(); }
  static void write(Level level, const char* subsystem, const char* file, int line,
                    std::string_view text);

  // Observer that sees every line written (tests, and bridges from other libraries' logs).
  using Sink = std::function<void(Level, const char* subsystem, const char* file, int line,
                                  std::string_view text)>;
  static void setSink(Sink sink);

  // Name of the log file that StartDebugLog opens when it is given no path.
  static std::string defaultFileName();

private:
  static Level currentLevel();
};

} // namespace resip

#define VKX_LOG(level, subsystem, expr)                                                            \
  do {                                                                                             \
    if (::resip::Log::isLogging(level)) {                                                          \
      std::ostringstream vkx_log_os_;                                                              \
      vkx_log_os_ << expr;                                                                         \
      ::resip::Log::write(level, subsystem, __FILE__, __LINE__, vkx_log_os_.str());                \
    }                                                                                              \
  } while (0)

#define VKX_DEBUG(subsystem, expr) VKX_LOG(::resip::Log::Debug, subsystem, expr)
#define VKX_INFO(subsystem, expr) VKX_LOG(::resip::Log::Info, subsystem, expr)
#define VKX_WARN(subsystem, expr) VKX_LOG(::resip::Log::Warning, subsystem, expr)
#define VKX_ERR(subsystem, expr) VKX_LOG(::resip::Log::Err, subsystem, expr)
