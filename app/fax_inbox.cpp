#include "fax_inbox.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <mutex>

namespace vkx::app {

QString IncomingFaxFileName(const QString& folder, const QDateTime& now) {
  static std::mutex mutex;
  static QString lastStem;
  static int lastCount = 0;
  const QString stem = folder + QStringLiteral("incoming_fax_") +
                       now.toString(QStringLiteral("yyyy-MM-dd-HH_mm_ss"));
  std::lock_guard lock(mutex);
  int n = stem == lastStem ? lastCount + 1 : 1;
  QString name;
  for (;; ++n) {
    name = n == 1 ? stem + QStringLiteral(".tiff")
                  : stem + QLatin1Char('-') + QString::number(n) + QStringLiteral(".tiff");
    if (!QFileInfo::exists(name)) {
      break;
    }
  }
  lastStem = stem;
  lastCount = n;
  return name;
}

std::vector<TPreparedFax> TFaxInbox::PreparedFaxes() const {
  std::vector<TPreparedFax> faxes;
  const QDir dir(folder_);
  if (folder_.isEmpty() || !dir.exists()) {
    return faxes;
  }
  // The names are matched here, as the "*.<extension>" filter would match them (any case), and
  // not by a name filter: QDir turns one into a regular expression, loading and JIT-compiling
  // the expression engine's code for a look at one folder.
  const QString suffix = QLatin1Char('.') + QLatin1String(kFaxFileExtension);
  for (const QFileInfo& file : dir.entryInfoList(QDir::Files)) {
    if (file.fileName().endsWith(suffix, Qt::CaseInsensitive)) {
      faxes.push_back({file.absoluteFilePath(), file.lastModified(), file.size()});
    }
  }
  std::stable_sort(faxes.begin(), faxes.end(), [](const TPreparedFax& a, const TPreparedFax& b) {
    return a.LastWrite < b.LastWrite;
  });
  return faxes;
}

bool TFaxInbox::Contains(const QString& path) const {
  if (folder_.isEmpty()) {
    return false;
  }
  const QFileInfo file(path);
  return file.suffix().compare(QLatin1String(kFaxFileExtension), Qt::CaseInsensitive) == 0 &&
         QDir(folder_).canonicalPath() == file.canonicalPath() && file.isFile();
}

bool TFaxInbox::Delete(const QString& path) const {
  return Contains(path) && QFile::remove(path);
}

} // namespace vkx::app
