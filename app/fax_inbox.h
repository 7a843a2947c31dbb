// The user's fax inbox as the print-to-fax printer fills it: the "newfax" folder under the data
// folder, one ".vkf" file (a multi-page TIFF) per print job, its last-write time the job's time.
// The printer starts the program with "fax_file=" and the file's path.
#pragma once

#include <QDateTime>
#include <QString>
#include <vector>

namespace vkx::app {

inline constexpr const char* kFaxFileExtension = "vkf";
inline constexpr const char* kFaxFileArgument = "fax_file=";
// The file type the printer looks up to start the program on a fax file.
inline constexpr const char* kFaxFileProgId = "Mervak.MervakFax";

// The file a received fax is written to: folder (ending in '/') + "incoming_fax_" + the local
// time as "yyyy-MM-dd-HH_mm_ss" + ".tiff". A fax in the same second as an earlier one of this
// process, or whose name is already taken, gets "-2", "-3", ... before the extension, so that two
// faxes never share a file.
QString IncomingFaxFileName(const QString& folder, const QDateTime& now);

struct TPreparedFax {
  QString Path;
  QDateTime LastWrite;
  qint64 Size = 0; // with LastWrite, tells a rewritten file from the one read before
};

class TFaxInbox {
public:
  explicit TFaxInbox(QString folder) : folder_(std::move(folder)) {}

  // The fax files of the folder, oldest job first; none when the folder does not exist yet.
  std::vector<TPreparedFax> PreparedFaxes() const;
  // Deletes one fax file of this folder; false for a file elsewhere or one that stays.
  bool Delete(const QString& path) const;
  // Whether `path` names a fax file inside this folder (no way out through "..").
  bool Contains(const QString& path) const;

  const QString& Folder() const { return folder_; }

private:
  QString folder_;
};

} // namespace vkx::app
