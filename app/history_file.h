// THistoryFile: the call history file "history.txt", one event per line ended by CR LF, seven
// fields each followed by ";": date-time, event, number, name, line, duration, account.
// Text fields are escaped ("\\", "\;", "\n", "\r") so that a caller's name or number can never
// shift the fields after it or start a new line; files written without escapes read as before
// (a backslash not followed by one of those characters is kept as it is).
// THistoryStore: where the history lives (the data folder's file, then the program folder's, or
// the bare name), the entries read from it, appending, and clearing the file that was used.
#pragma once

#include "phone_lines.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QStringList>
#include <functional>
#include <vector>

namespace vkx::app {

class THistoryFile {
public:
  // One line of the file, CR LF included.
  static QByteArray FormatLine(const THistoryEntry& entry);
  // One line (without its line end); unreadable fields take their defaults, `now` for the time.
  static THistoryEntry ParseLine(const QByteArray& line, const QDateTime& now);
  // Appends one line, creating the file (and its folder) when missing.
  static bool Append(const QString& fileName, const THistoryEntry& entry);
  // Every line of the file, in file order; false when the file cannot be opened.
  static bool Read(const QString& fileName, std::vector<THistoryEntry>& entries);

  // A talk time as "HH:NN:SS" with the hours counted on past a day (25 hours: "25:00:00").
  static QString FormatDuration(qint64 durationMs);
  // The duration field: a date-time whose day zero is 30 December 1899.
  static QString FormatDurationField(qint64 durationMs);
  static qint64 ParseDurationField(const QString& text);
};

class THistoryStore {
public:
  // With a data folder: its "history.txt", then the program folder's; without: the bare name.
  THistoryStore(const QString& dataFolder, const QString& programFolder);

  // Reads the first file that opens; false when none does (the list is then empty).
  bool Load();
  // Appends to the first file that can be written; the entry joins the list only then.
  bool Append(const THistoryEntry& entry);
  // Empties the list and deletes the files the history was read from or appended to (the first
  // existing candidate when neither happened). False when a file could not be deleted.
  bool Clear();

  const std::vector<THistoryEntry>& Entries() const { return entries_; }
  const QStringList& Candidates() const { return candidates_; }

private:
  void Remember(const QString& fileName);

  QStringList candidates_;
  QStringList used_;
  std::vector<THistoryEntry> entries_;
};

// Every entry the lines record is appended to the store; `appended` runs with the stored entry,
// `failed` when no file took it.
void ConnectHistory(TPhoneLines& lines, THistoryStore& store, std::function<void()> failed,
                    std::function<void(const THistoryEntry&)> appended = {});

} // namespace vkx::app
