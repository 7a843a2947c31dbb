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
#include <cstddef>
#include <functional>
#include <limits>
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
  // The newest `newest` lines of the file, in file order; `lines`, when given, gets the count of
  // lines the file holds. The file is only read. False when it cannot be opened.
  static bool Read(const QString& fileName, std::vector<THistoryEntry>& entries,
                   std::size_t newest = std::numeric_limits<std::size_t>::max(),
                   std::size_t* lines = nullptr);

  // A talk time as "HH:NN:SS" with the hours counted on past a day (25 hours: "25:00:00").
  static QString FormatDuration(qint64 durationMs);
  // The duration field: a date-time whose day zero is 30 December 1899.
  static QString FormatDurationField(qint64 durationMs);
  static qint64 ParseDurationField(const QString& text);
};

class THistoryStore {
public:
  // The entries the list holds: older ones leave the list (never the file, which keeps every
  // event until Clear), so that a history grown by years of calls (or by strangers ringing)
  // loads and shows at once. The list may grow past the bound by the slack before it is cut
  // back, so it is not moved on every call.
  static constexpr std::size_t kMaxEntries = 10000;
  static constexpr std::size_t kTrimSlack = 1000;

  // With a data folder: its "history.txt", then the program folder's; without: the bare name.
  THistoryStore(const QString& dataFolder, const QString& programFolder);

  // Reads the newest entries of the first file that opens, leaving the file as it is; false when
  // none opens (the list is then empty).
  bool Load();
  // Appends to the first file that can be written; the entry joins the list only then. Past the
  // bound and its slack the oldest entries leave the list; the file keeps them.
  bool Append(const THistoryEntry& entry);
  // Empties the list and deletes the files the history was read from or appended to (the first
  // existing candidate when neither happened). False when a file could not be deleted.
  bool Clear();

  const std::vector<THistoryEntry>& Entries() const { return entries_; }
  // How many entries left the front of the list since it was loaded: an entry's place in the
  // list plus this count names it for good.
  std::size_t Dropped() const { return dropped_; }
  const QStringList& Candidates() const { return candidates_; }

private:
  void Remember(const QString& fileName);

  QStringList candidates_;
  QStringList used_;
  std::vector<THistoryEntry> entries_;
  std::size_t dropped_ = 0;
};

// Every entry the lines record is appended to the store; `appended` runs with the stored entry,
// `failed` when no file took it.
void ConnectHistory(TPhoneLines& lines, THistoryStore& store, std::function<void()> failed,
                    std::function<void(const THistoryEntry&)> appended = {});

} // namespace vkx::app
