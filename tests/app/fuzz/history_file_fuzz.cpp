// libFuzzer target for the call history file: any input is read as "history.txt" (the newest
// entries, as at start-up), and every entry read is written as a line, read back, and its talk
// time formatted as the history window shows it.
#include "fuzz_program.h"
#include "history_file.h"

using namespace vkx::app;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Program& program = fuzz::TheProgram();
  const QString path = program.Write("history.txt", data, size);
  std::vector<THistoryEntry> entries;
  std::size_t lines = 0;
  THistoryFile::Read(path, entries, 64, &lines);
  const QDateTime now(QDate(2026, 12, 16), QTime(4, 0));
  for (const THistoryEntry& entry : entries) {
    QByteArray line = THistoryFile::FormatLine(entry);
    line.chop(2); // CR LF
    (void)THistoryFile::ParseLine(line, now);
    (void)THistoryFile::FormatDuration(entry.DurationMs);
  }
  return 0;
}
