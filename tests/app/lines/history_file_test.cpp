// The call history file: what the lines record reaches "history.txt" and reads back field for
// field, whatever the caller's name and number hold; long calls; files written before; clearing
// the file that was written.
#include "history_file.h"
#include "lines_fixture.h"

#include <QDir>
#include <QFile>

namespace vkx::app::test {
namespace {

QByteArray ReadAll(const QString& fileName) {
  QFile file(fileName);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

class HistoryFileTest : public LinesFixture {
protected:
  void SetUp() override {
    LinesFixture::SetUp();
    store = std::make_unique<THistoryStore>(globals->DataFolder, globals->ExeFolder);
    ConnectHistory(*lines, *store, [this] { ++failures; });
  }
  QString DataFile() const { return QDir(globals->DataFolder).filePath("history.txt"); }

  std::unique_ptr<THistoryStore> store;
  int failures = 0;
};

TEST_F(HistoryFileTest, HostileNamesAndNumbersReadBackUnchanged) {
  struct Case {
    const char* name;
    const char* number;
  };
  const Case cases[] = {
      {"Anna", "201"},
      {"Evil;0900123;Mallory", "201"},
      {"Two\r\nlines", "202"},
      {"Line\nfeed;", "203;0900"},
      {"Back\\slash\\;", "\\204"},
      {";;;;;;;", ";"},
      {"", ""},
      {"\xe5\xb1\xb1\xe7\x94\xb0;\xe5\xa4\xaa\xe9\x83\x8e", "205"},
      {"Trailing\\", "206\\"},
  };
  int id = 600;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TPhoneLine* line = Ring(id, c.name, c.number);
    ASSERT_NE(line, nullptr);
    line->Hangup();
    ++id;
  }
  EXPECT_EQ(failures, 0);
  // One line per call, however many line breaks the names held.
  const QByteArray raw = ReadAll(DataFile());
  EXPECT_EQ(raw.count("\r\n"), qsizetype(std::size(cases)));
  EXPECT_EQ(raw.count('\n'), qsizetype(std::size(cases)));

  THistoryStore reread(globals->DataFolder, globals->ExeFolder);
  ASSERT_TRUE(reread.Load());
  ASSERT_EQ(reread.Entries().size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    const THistoryEntry& written = lines->History()[i];
    const THistoryEntry& read = reread.Entries()[i];
    EXPECT_EQ(read.Name, QString::fromUtf8(cases[i].name));
    EXPECT_EQ(read.Number, QString::fromUtf8(cases[i].number));
    EXPECT_EQ(read.Kind, written.Kind);
    EXPECT_EQ(read.Line, written.Line);
    EXPECT_EQ(read.Account, QStringLiteral("office"));
    EXPECT_EQ(read.Time.toString("yyyy-MM-dd HH:mm:ss"),
              written.Time.toString("yyyy-MM-dd HH:mm:ss"));
  }
}

TEST_F(HistoryFileTest, DurationsAcrossDaysAndLineNumbers) {
  struct Case {
    qint64 ms;
    const char* field;
    const char* shown;
    int line;
  };
  const Case cases[] = {
      {0, "1899-12-30 00:00:00", "00:00:00", 1},
      {8000, "1899-12-30 00:00:08", "00:00:08", 2},
      {65000, "1899-12-30 00:01:05", "00:01:05", 2},
      {25LL * 3600 * 1000, "1899-12-31 01:00:00", "25:00:00", 1},
      {49LL * 3600 * 1000 + 61000, "1900-01-01 01:01:01", "49:01:01", 3},
      {0, "1899-12-30 00:00:00", "00:00:00", -3},
  };
  const QDateTime start(QDate(2026, 3, 4), QTime(5, 6, 7));
  for (const Case& c : cases) {
    lines->AddHistoryEntry({"Incoming call", "201", start, "Anna", c.line, c.ms, "office"});
  }
  const QList<QByteArray> raw = ReadAll(DataFile()).split('\n');
  THistoryStore reread(globals->DataFolder, globals->ExeFolder);
  ASSERT_TRUE(reread.Load());
  ASSERT_EQ(reread.Entries().size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].field);
    EXPECT_EQ(raw[qsizetype(i)], QByteArray("2026-03-04 05:06:07;Incoming call;201;Anna;") +
                                     QByteArray::number(cases[i].line) + ';' + cases[i].field +
                                     ";office;\r");
    EXPECT_EQ(reread.Entries()[i].DurationMs, cases[i].ms);
    EXPECT_EQ(reread.Entries()[i].Line, cases[i].line);
    EXPECT_EQ(THistoryFile::FormatDuration(reread.Entries()[i].DurationMs),
              QString::fromUtf8(cases[i].shown));
  }
}

// The stored form of one call, escapes and UTF-8 included: it loads as these fields, and the same
// call recorded again writes exactly this line.
TEST_F(HistoryFileTest, AStoredLineHasAKnownForm) {
  const QByteArray stored = "2026-03-04 05:06:07;Incoming call;0900\\;12;"
                            "M\xc3\xbcller\\\\Sohn\\r\\nGmbH\\;;2;1899-12-30 01:02:03;office;\r\n";
  const THistoryEntry known{"Incoming call",
                            "0900;12",
                            QDateTime(QDate(2026, 3, 4), QTime(5, 6, 7)),
                            QString::fromUtf8("M\xc3\xbcller\\Sohn\r\nGmbH;"),
                            2,
                            3723000,
                            "office"};
  QFile file(DataFile());
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write(stored);
  file.close();
  ASSERT_TRUE(store->Load());
  ASSERT_EQ(store->Entries().size(), 1u);
  const THistoryEntry& read = store->Entries()[0];
  EXPECT_EQ(read.Time, known.Time);
  EXPECT_EQ(read.Kind, known.Kind);
  EXPECT_EQ(read.Number, known.Number);
  EXPECT_EQ(read.Name, known.Name);
  EXPECT_EQ(read.Line, known.Line);
  EXPECT_EQ(read.DurationMs, known.DurationMs);
  EXPECT_EQ(read.Account, known.Account);

  ASSERT_TRUE(QFile::remove(DataFile()));
  lines->AddHistoryEntry(known);
  EXPECT_EQ(ReadAll(DataFile()), stored);
}

TEST_F(HistoryFileTest, FilesWrittenBeforeStayReadable) {
  // Written by earlier versions: nothing escaped, a backslash in a name, a line without its
  // last ";", a bad line number and date, a voice-message notice, LF-only line ends.
  const QByteArray old =
      "2025-01-02 03:04:05;Incoming call;201;Anna;1;1899-12-30 00:01:05;office;\r\n"
      "2025-01-02 03:04:06;Outgoing call;\\\\server\\x;C:\\path;2;1899-12-30 00:00:00;office;\r\n"
      "2025-01-02 03:04:07;Missed call;202;Bob;1;1899-12-30 00:00:00;office\r\n"
      "not a date;Missed call;203;Carl;x;garbage;home;\n"
      "2025-01-02 03:04:09;New messages;sip:vm@pbx;;-3;1899-12-30 00:00:00;office;\n";
  QFile file(DataFile());
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write(old);
  file.close();
  ASSERT_TRUE(store->Load());
  const auto& e = store->Entries();
  ASSERT_EQ(e.size(), 5u);
  EXPECT_EQ(e[0].Name, QStringLiteral("Anna"));
  EXPECT_EQ(e[0].DurationMs, 65000);
  EXPECT_EQ(e[0].Time, QDateTime(QDate(2025, 1, 2), QTime(3, 4, 5)));
  EXPECT_EQ(e[1].Number, QStringLiteral("\\server\\x"));
  EXPECT_EQ(e[1].Name, QStringLiteral("C:\\path"));
  EXPECT_EQ(e[2].Name, QStringLiteral("Bob"));
  EXPECT_EQ(e[2].Account, QString()); // no closing ";": the account is lost, as it always was
  EXPECT_EQ(e[3].Line, 1);
  EXPECT_EQ(e[3].DurationMs, 0);
  EXPECT_TRUE(e[3].Time.isValid());
  EXPECT_EQ(e[3].Account, QStringLiteral("home"));
  EXPECT_EQ(e[4].Line, -3);
  EXPECT_EQ(e[4].Name, QString());

  // A new call appends after the old lines, which stay byte for byte.
  Ring(700, "New;Caller", "204")->Hangup();
  EXPECT_TRUE(ReadAll(DataFile()).startsWith(old));
  THistoryStore reread(globals->DataFolder, globals->ExeFolder);
  ASSERT_TRUE(reread.Load());
  ASSERT_EQ(reread.Entries().size(), 6u);
  EXPECT_EQ(reread.Entries()[5].Name, QStringLiteral("New;Caller"));
  EXPECT_EQ(reread.Entries()[5].Number, QStringLiteral("204"));
}

// The calls of the user are the user's alone: a new history file and an older, more open one
// that the lines append to.
TEST_F(HistoryFileTest, TheFileIsPrivate) {
  const QFile::Permissions privateMode = QFile::ReadOwner | QFile::WriteOwner;
  auto mode = [this] {
    return QFile::permissions(DataFile()) & ~(QFile::ReadUser | QFile::WriteUser);
  };
  Ring(700, "Anna", "201")->Hangup();
  ASSERT_TRUE(QFile::exists(DataFile()));
  EXPECT_EQ(mode(), privateMode);
  ASSERT_TRUE(QFile::setPermissions(DataFile(), privateMode | QFile::ReadGroup | QFile::ReadOther));
  Ring(701, "Bert", "202")->Hangup();
  EXPECT_EQ(mode(), privateMode);
  EXPECT_EQ(failures, 0);
}

// A history grown past what the list holds (years of calls, or strangers ringing all day):
// loading lists only the newest entries and leaves the file as it was, byte for byte; entries
// recorded later push the oldest out of the list once the slack is used up, while the file keeps
// every event, the oldest included, until the history is cleared.
TEST_F(HistoryFileTest, TheListHoldsTheNewestEntriesAndTheFileKeepsEveryOne) {
  const std::size_t kept = THistoryStore::kMaxEntries;
  const std::size_t total = 200000;
  QByteArray text;
  for (std::size_t i = 0; i < total; ++i) {
    text += "2026-01-01 08:00:00;Missed call;" + QByteArray::number(qulonglong(i)) +
            ";Stranger;1;1899-12-30 00:00:00;office;\r\n";
  }
  {
    QFile file(DataFile());
    ASSERT_TRUE(QDir().mkpath(globals->DataFolder));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_EQ(file.write(text), text.size());
  }
  ASSERT_TRUE(QFile::setPermissions(DataFile(), QFile::ReadOwner | QFile::WriteOwner |
                                                    QFile::ReadUser | QFile::WriteUser));
  ASSERT_TRUE(store->Load());
  ASSERT_EQ(store->Entries().size(), kept);
  EXPECT_EQ(store->Entries().front().Number, QString::number(total - kept));
  EXPECT_EQ(store->Entries().back().Number, QString::number(total - 1));
  EXPECT_EQ(ReadAll(DataFile()), text) << "loading changed the file";

  const std::size_t recorded = THistoryStore::kTrimSlack + 1;
  for (std::size_t i = 0; i < recorded; ++i) {
    lines->AddHistoryEntry({"Missed call", "n" + QString::number(i),
                            QDateTime(QDate(2026, 2, 1), QTime(9, 0)), "Stranger", 1, 0, "office"});
  }
  EXPECT_EQ(failures, 0);
  ASSERT_EQ(store->Entries().size(), kept);
  EXPECT_EQ(store->Dropped(), recorded);
  EXPECT_EQ(store->Entries().front().Number, QString::number(total - kept + recorded));
  EXPECT_EQ(store->Entries().back().Number, "n" + QString::number(recorded - 1));
  std::vector<THistoryEntry> onDisk;
  std::size_t linesOnDisk = 0;
  ASSERT_TRUE(THistoryFile::Read(DataFile(), onDisk, 1, &linesOnDisk));
  EXPECT_EQ(linesOnDisk, total + recorded) << "entries were lost from the file";
  EXPECT_TRUE(ReadAll(DataFile()).startsWith(text)) << "the older lines were changed";

  // A new start lists the newest entries again; the file is still whole.
  THistoryStore reloaded(globals->DataFolder, globals->ExeFolder);
  ASSERT_TRUE(reloaded.Load());
  ASSERT_EQ(reloaded.Entries().size(), kept);
  EXPECT_EQ(reloaded.Entries().back().Number, "n" + QString::number(recorded - 1));
  ASSERT_TRUE(THistoryFile::Read(DataFile(), onDisk, 1, &linesOnDisk));
  EXPECT_EQ(linesOnDisk, total + recorded);
  EXPECT_TRUE(reloaded.Clear());
  EXPECT_FALSE(QFile::exists(DataFile()));
}

TEST_F(HistoryFileTest, ClearDeletesTheFileThatWasWritten) {
  // The data folder cannot take the file (a folder stands in its place): the program folder's
  // file is written, and Clear must delete that one.
  ASSERT_TRUE(QDir().mkpath(DataFile()));
  Ring(800, "Anna", "201")->Hangup();
  EXPECT_EQ(failures, 0);
  const QString programFile = QDir(globals->ExeFolder).filePath("history.txt");
  ASSERT_TRUE(QFile::exists(programFile));
  EXPECT_TRUE(store->Clear());
  EXPECT_FALSE(QFile::exists(programFile));
  EXPECT_TRUE(store->Entries().empty());
  EXPECT_TRUE(QFileInfo(DataFile()).isDir());
}

TEST_F(HistoryFileTest, NoWritableFileReportsAndRecordsNothing) {
  ASSERT_TRUE(QDir().mkpath(DataFile()));
  ASSERT_TRUE(QDir().mkpath(QDir(globals->ExeFolder).filePath("history.txt")));
  Ring(900, "Anna", "201")->Hangup();
  EXPECT_EQ(failures, 1);
  EXPECT_TRUE(store->Entries().empty());
}

TEST(HistoryStoreTest, WithoutADataFolderClearDeletesTheWorkingDirectoryFile) {
  QTemporaryDir dir;
  const QString previous = QDir::currentPath();
  ASSERT_TRUE(QDir::setCurrent(dir.path()));
  {
    THistoryStore store(QString(), dir.path() + "/exe");
    ASSERT_TRUE(
        store.Append({"Incoming call", "201", QDateTime::currentDateTime(), "A", 1, 0, ""}));
    EXPECT_TRUE(QFile::exists(dir.filePath("history.txt")));
    THistoryStore later(QString(), dir.path() + "/exe");
    ASSERT_TRUE(later.Load());
    EXPECT_EQ(later.Entries().size(), 1u);
    EXPECT_TRUE(later.Clear());
    EXPECT_FALSE(QFile::exists(dir.filePath("history.txt")));
  }
  QDir::setCurrent(previous);
}

} // namespace
} // namespace vkx::app::test
