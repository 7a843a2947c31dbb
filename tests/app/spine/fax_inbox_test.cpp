#include "fax_inbox.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace vkx::app {
namespace {

void Touch(const QString& path, const QDateTime& when) {
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write("II*\0", 4);
  // Written out before the time is set: a write flushed at close would move the time again.
  ASSERT_TRUE(file.flush());
  ASSERT_TRUE(file.setFileTime(when, QFileDevice::FileModificationTime));
}

TEST(FaxInbox, ListsJobsOldestFirstAndDeletesOnlyItsOwnFiles) {
  QTemporaryDir root;
  const QString folder = root.filePath(QStringLiteral("newfax"));
  TFaxInbox inbox(folder);
  EXPECT_TRUE(inbox.PreparedFaxes().empty()) << "the printer creates the folder";
  QDir().mkpath(folder);
  const QDateTime now = QDateTime::currentDateTime();
  Touch(folder + "/18c2a3f0_0002.vkf", now);
  Touch(folder + "/18c2a3e0_0001.vkf", now.addSecs(-60));
  Touch(folder + "/18c2a3d0_0000.VKF", now.addSecs(-120)); // the extension in any case
  Touch(folder + "/notes.txt", now);
  Touch(folder + "/notes.vkf.txt", now);
  Touch(folder + "/notes.vkfx", now);
  Touch(folder + "/.hidden.vkf", now);
  Touch(root.filePath(QStringLiteral("outside.vkf")), now);

  const auto faxes = inbox.PreparedFaxes();
  ASSERT_EQ(faxes.size(), 3u);
  EXPECT_TRUE(faxes[0].Path.endsWith(QStringLiteral("18c2a3d0_0000.VKF")));
  EXPECT_TRUE(faxes[1].Path.endsWith(QStringLiteral("18c2a3e0_0001.vkf")));
  EXPECT_TRUE(faxes[2].Path.endsWith(QStringLiteral("18c2a3f0_0002.vkf")));

  EXPECT_FALSE(inbox.Delete(root.filePath(QStringLiteral("outside.vkf"))));
  EXPECT_FALSE(inbox.Delete(folder + "/../outside.vkf"));
  EXPECT_FALSE(inbox.Delete(folder + "/notes.txt"));
  EXPECT_TRUE(QFile::exists(root.filePath(QStringLiteral("outside.vkf"))));
  EXPECT_TRUE(inbox.Delete(faxes[1].Path));
  EXPECT_EQ(inbox.PreparedFaxes().size(), 2u);
}

TEST(FaxInbox, IncomingFaxNamesAreUniqueWithinASecond) {
  QTemporaryDir root;
  const QString folder = root.path() + QLatin1Char('/');
  const QDateTime when(QDate(2026, 12, 14), QTime(6, 30, 5));
  const QString first = IncomingFaxFileName(folder, when);
  EXPECT_EQ(first, folder + QStringLiteral("incoming_fax_2026-12-14-06_30_05.tiff"));
  // A second fax in the same second, before the first file exists, gets its own name.
  const QString second = IncomingFaxFileName(folder, when);
  EXPECT_EQ(second, folder + QStringLiteral("incoming_fax_2026-12-14-06_30_05-2.tiff"));
  // A name taken by a file already in the folder is passed over.
  Touch(folder + QStringLiteral("incoming_fax_2026-12-14-06_30_06.tiff"),
        QDateTime::currentDateTime());
  EXPECT_EQ(IncomingFaxFileName(folder, when.addSecs(1)),
            folder + QStringLiteral("incoming_fax_2026-12-14-06_30_06-2.tiff"));
}

} // namespace
} // namespace vkx::app
