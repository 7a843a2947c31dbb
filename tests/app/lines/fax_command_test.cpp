// The custom command run for a received fax: a program started with its arguments, the fax
// file's name one argument whatever characters it holds; no shell ever reads it.
#include "core_event_handlers.h"
#include "lines_fixture.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QThread>

namespace vkx::app::test {
namespace {

TEST(FaxCommandLine, SplitsTheCommandThenFillsInTheFile) {
  const QString file = QStringLiteral("/in box/fax 'a\" b;rm -rf x.tif");
  struct Case {
    const char* command;
    QStringList expected;
  } cases[] = {
      {"", {}},
      {"   ", {}},
      {"/usr/bin/lp $(FAX_FILENAME)", {"/usr/bin/lp", file}},
      {"viewer --open=$(fax_filename) --title \"New fax\"",
       {"viewer", "--open=" + file, "--title", "New fax"}},
      {"\"/opt/fax tools/store\" \"$(FAX_FILENAME)\" $(FAX_FILENAME).copy",
       {"/opt/fax tools/store", file, file + ".copy"}},
      {"notify ; echo $(FAX_FILENAME) | mail", {"notify", ";", "echo", file, "|", "mail"}},
      {"archive", {"archive"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(FaxCommandLine(QString::fromUtf8(c.command), file), c.expected);
  }
}

using FaxCommandTest = LinesFixture;

// The handler of a finished incoming fax starts the configured program for real: cp copies the
// file whose name holds blanks, quotes and ';', and nothing of the name runs as a command.
TEST_F(FaxCommandTest, ReceivedFaxRunsTheCommandWithTheFileAsOneArgument) {
  const QString folder = data.path() + "/in box/";
  ASSERT_TRUE(QDir().mkpath(folder));
  // Were the name read by a shell, it would create this file in the working folder.
  const QString canary = QStringLiteral("fax-command-test-canary");
  QFile::remove(canary);
  const QString file = folder + "fax 'a\" b;touch " + canary + ";.tif";
  {
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("II*\0fax", 7);
  }
  const QString copy = data.path() + "/copy of fax.tif";
  globals->FaxCustomCommand = "/bin/cp $(FAX_FILENAME) \"" + copy + "\"";
  globals->FaxAutomaticDisplay = false;

  TPhoneLine* line = Ring(700);
  ASSERT_NE(line, nullptr);
  line->CurrentCall->FaxFileName = file;
  line->CurrentCall->IsFax = false;
  handlers->FaxDone(700);
  EXPECT_EQ(line->CurrentCall, nullptr);
  ASSERT_EQ(deferred.size(), 1u);
  deferred.front()();

  QDeadlineTimer deadline(10000);
  while (!QFile::exists(copy) && !deadline.hasExpired()) {
    QThread::msleep(20);
  }
  ASSERT_TRUE(QFile::exists(copy));
  QFile f(copy);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  EXPECT_EQ(f.readAll(), QByteArray("II*\0fax", 7));
  EXPECT_FALSE(QFile::exists(canary));
  EXPECT_FALSE(QFile::exists(folder + canary));
}

} // namespace
} // namespace vkx::app::test
