/*
 * Filters by level first, then builds one stamped line and passes it to whichever targets are set,
 * one after another.
 */
#include "log_service.h"

#include "core_binding.h"

#include <QTime>
#include <cstdio>

namespace vkx::app {

QString TLogSystem::LevelPrefix(std::uint8_t level) {
  if (level <= 2) {
    return QStringLiteral(" ");
  }
  if (level == 3) {
    return QStringLiteral(" DEBUG ");
  }
  // Levels above 3 get no separator, so the text directly follows the time.
  return {};
}

void TLogSystem::Log(const QString& message, std::uint8_t level) {
  if (level > max_level_) {
    return;
  }
  const QString line =
      QTime::currentTime().toString(QStringLiteral("hh:mm:ss")) + LevelPrefix(level) + message;
  if (memo_) {
    memo_(line);
  }
  if (status_) {
    status_(message);
  }
  if (echo_stderr_) {
    const QByteArray bytes = line.toUtf8();
    std::fprintf(stderr, "%s\n", bytes.constData());
  }
  // Looked up for each line, so logging works while the entry is null.
  if (const auto write = Voip().WriteLog) {
    write(message.toUtf8().constData());
  }
}

} // namespace vkx::app
