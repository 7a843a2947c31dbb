// TAddressBookFile: the address book "addressbook.conf" (XML, root `address_book`, one `address`
// per entry) and its comma-separated import and export (RFC 4180: fields separated by commas,
// quoted when they hold a comma, quote, blank or control character, quotes doubled, line breaks
// allowed inside quotes; UTF-8 without byte-order mark, lines ended by CR LF).
// A file that cannot be parsed is never loaded in part: a copy is kept beside it
// (<name>.broken-<date>-<time>) and the file is only written over once that copy exists.
#pragma once

#include "app_globals.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <memory>
#include <vector>

namespace vkx::app {

using TAddressList = std::vector<std::unique_ptr<TAddress>>;

class TAddressBookFile {
public:
  // The longest text an entry editor accepts in one field (both editors use the same limit, so
  // that an entry typed in one of them is never cut when opened in the other). Files and CSV
  // imports keep fields of any length.
  static constexpr int kFieldMaxLength = 150;

  enum class TLoadResult { Loaded, Missing, Malformed };
  // Replaces `list` by the file's entries. Malformed: `list` is left as it was, the file is
  // copied aside (its name in `keptAs`, empty when the copy failed) and `error` says why.
  TLoadResult Load(const QString& fileName, TAddressList& list, QString* keptAs = nullptr,
                   QString* error = nullptr);
  // Writes the list (through a temporary file, so a failed write leaves the old file whole).
  // Refused while the file is one that failed to load and no copy of it was kept.
  bool Save(const QString& fileName, const TAddressList& list);

  // The CSV text of the list; one line per entry.
  static QByteArray ExportCsv(const TAddressList& list);
  // Entries of a CSV text, appended to `list`; answers how many were added.
  static int ImportCsv(const QByteArray& text, TAddressList& list);
  // The records of a CSV text (empty lines skipped).
  static std::vector<QStringList> ParseCsv(const QByteArray& text);
  static QByteArray CsvField(const QString& field);

private:
  QStringList unsaved_broken_;
};

} // namespace vkx::app
