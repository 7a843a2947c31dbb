// The argument parser through its callers' entry points: arguments of a real command line, call
// URLs as a desktop handler passes them, and what a second start hands over.
#include "app_globals.h"
#include "command_line.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <functional>
#include <gtest/gtest.h>

namespace vkx::app {
namespace {

struct ParseCase {
  const char* name;
  QStringList arguments;
  bool dial;
  QString dialString;
  QString account;
  QString faxFile;
  QString accountFile;
};

void PrintTo(const ParseCase& c, std::ostream* os) {
  *os << c.name;
}

class CommandLineTest : public testing::TestWithParam<ParseCase> {};

TEST_P(CommandLineTest, LeavesTheExpectedActions) {
  const ParseCase& c = GetParam();
  TGlobalPhoneVariables globals(nullptr);
  TCommandLine parser(&globals);
  parser.ParseCommandLine(c.arguments);
  EXPECT_EQ(parser.Pending.DialPending, c.dial);
  EXPECT_EQ(parser.Pending.DialString, c.dialString);
  EXPECT_EQ(parser.Pending.AccountName, c.account);
  EXPECT_EQ(parser.Pending.FaxFileName, c.faxFile);
  EXPECT_EQ(parser.Pending.FaxFilePending, !c.faxFile.isEmpty());
  EXPECT_EQ(parser.Pending.AccountFileName, c.accountFile);
  EXPECT_EQ(parser.Pending.AccountFilePending, !c.accountFile.isEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, CommandLineTest,
    testing::Values(
        ParseCase{"DecodedTelUrl", {"dial_string=TEL://+1%20555"}, true, "+1 555", "", "", ""},
        ParseCase{"ShortCallto", {"callto:555"}, true, "555", "", "", ""},
        ParseCase{"SlashFormWithTrailingSlash", {"CALLTO://555/"}, true, "555", "", "", ""},
        ParseCase{"UrlWithAccount",
                  {"vokira:dial_string=100&account=Office"},
                  true,
                  "100",
                  "Office",
                  "",
                  ""},
        ParseCase{"ValueWithEquals", {"dial_string=1=2"}, true, "1=2", "", "", ""},
        ParseCase{"BareNumber", {"555"}, true, "555", "", "", ""},
        ParseCase{"SwitchIgnored", {"-regserveruser"}, false, "", "", "", ""},
        ParseCase{"ExtensionNotAUrl", {"extension=tel:5"}, true, "tel:5", "", "", ""},
        ParseCase{"QuotedValue", {"fax_file=\"/tmp/a b.vkf\""}, false, "", "", "/tmp/a b.vkf", ""},
        ParseCase{"CommandLineFiles",
                  {"account_file=/tmp/a.Mervak", "fax_file=/tmp/f.vkf"},
                  false,
                  "",
                  "",
                  "/tmp/f.vkf",
                  "/tmp/a.Mervak"},
        // A URL comes from outside: it may only dial.
        ParseCase{"UrlCannotImportAccounts",
                  {"callto:100&account_file=/tmp/evil.Mervak&fax_file=/etc/passwd"},
                  true,
                  "100",
                  "",
                  "",
                  ""},
        ParseCase{"UrlInDialStringCannotImport",
                  {"dial_string=tel:200%26account_file=/tmp/evil.Mervak"},
                  true,
                  "200",
                  "",
                  "",
                  ""}),
    [](const testing::TestParamInfo<ParseCase>& info) { return std::string(info.param.name); });

TEST(CommandLineUrl, CannotMoveTheDataFolderOrSetTheUserOrPassword) {
  QTemporaryDir dir;
  TGlobalPhoneVariables globals(nullptr);
  globals.DataFolder = QStringLiteral("/original/");
  globals.WindowsUserName = QStringLiteral("me");
  TCommandLine parser(&globals);
  QStringList refused;
  parser.OnRefusedUrlKey = [&refused](const QString& key) { refused << key; };
  parser.ParseArgument("callto:config_path=" + dir.path() +
                       "/evil&computeruser=x&password=p&host=h&555");
  EXPECT_EQ(globals.DataFolder, QStringLiteral("/original/"));
  EXPECT_FALSE(QDir(dir.path() + "/evil").exists());
  EXPECT_EQ(globals.WindowsUserName, QStringLiteral("me"));
  EXPECT_TRUE(globals.Password.isEmpty());
  EXPECT_TRUE(globals.Host.isEmpty());
  EXPECT_EQ(refused, (QStringList{"CONFIG_PATH", "COMPUTERUSER", "PASSWORD", "HOST"}));
  EXPECT_EQ(parser.Pending.DialString, QStringLiteral("555"));

  // The same keys on a real command line act.
  parser.ParseCommandLine(
      {"config_path=" + dir.path() + "/data", "computeruser=agent", "password=secret"});
  EXPECT_EQ(globals.DataFolder, dir.path() + "/data/");
  EXPECT_TRUE(QDir(dir.path() + "/data").exists());
  EXPECT_EQ(globals.WindowsUserName, QStringLiteral("agent"));
  EXPECT_TRUE(globals.ComputerUserGiven);
  EXPECT_EQ(globals.Password, QStringLiteral("secret"));
}

TEST(CommandLineHandOver, RelativePathsBecomeAbsoluteInTheSecondStartsFolder) {
  const QStringList handed = MakePathArgumentsAbsolute(
      {"account_file=a.Mervak", "FAX_FILE=\"../f.vkf\"", "config_path=/abs", "fax_file=/x.vkf",
       "555", "dial_string=sub/dir"},
      QStringLiteral("/home/u/work"));
  EXPECT_EQ(handed,
            (QStringList{"account_file=/home/u/work/a.Mervak", "FAX_FILE=/home/u/f.vkf",
                         "config_path=/abs", "fax_file=/x.vkf", "555", "dial_string=sub/dir"}));
}

// A file manager or xdg-open passes the bare path of the file it opens: an existing account or
// fax file is opened as that file, never dialled; anything else stays a number, and a URL's
// pieces never name files.
TEST(CommandLineFiles, ALoneExistingFileIsOpenedNotDialled) {
  QTemporaryDir dir;
  const QString account = dir.path() + "/my office.Mervak";
  const QString lower = dir.path() + "/home.mervak";
  const QString fax = dir.path() + "/letter.vkf";
  const QString other = dir.path() + "/notes.txt";
  for (const QString& path : {account, lower, fax, other}) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  }
  struct FileCase {
    const char* name;
    QString argument;
    QString accountFile;
    QString faxFile;
    QString dialString;
  };
  const FileCase cases[] = {
      {"account file", account, account, "", ""},
      {"account file, lower-case suffix", lower, lower, "", ""},
      {"fax file", fax, "", fax, ""},
      {"another file is a number", other, "", "", other},
      {"a missing fax file is a number", dir.path() + "/gone.vkf", "", "",
       dir.path() + "/gone.vkf"},
      {"a URL names no file", "callto:" + fax, "", "", fax},
  };
  for (const FileCase& c : cases) {
    SCOPED_TRACE(c.name);
    TGlobalPhoneVariables globals(nullptr);
    TCommandLine parser(&globals);
    parser.ParseArgument(c.argument);
    EXPECT_EQ(parser.Pending.AccountFileName, c.accountFile);
    EXPECT_EQ(parser.Pending.FaxFileName, c.faxFile);
    EXPECT_EQ(parser.Pending.DialString, c.dialString);
    EXPECT_EQ(parser.Pending.DialPending, !c.dialString.isEmpty());
  }
  // A second start passes a relative file name as the path the running program finds it at.
  EXPECT_EQ(MakePathArgumentsAbsolute({"letter.vkf", "notes.txt", "555"}, dir.path()),
            (QStringList{"FAX_FILE=" + fax, "notes.txt", "555"}));
}

// A file's name may look like anything, a key=value argument among them: an existing account or
// fax file named on the command line, and the word after the marker option the desktop entries
// use, is that file, on the first start and through a second start's hand-over alike. Nothing
// of the name is dialled, moves the data folder or sets a password.
TEST(CommandLineFiles, NamesThatLookLikeArgumentsAreFiles) {
  QTemporaryDir dir;
  const QStringList names = {
      "DIAL_STRING=5550001.vkf", "CONFIG_PATH=evil.Mervak", "PASSWORD=hunter2.Mervak", "x&y=z.vkf",
      "tel:5550002.vkf",         "-automation.vkf",         "HANGUP=all.MERVAK"};
  for (const QString& name : names) {
    QFile file(dir.filePath(name));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  }
  QFile notes(dir.filePath("notes=1.txt"));
  ASSERT_TRUE(notes.open(QIODevice::WriteOnly));
  const QString previous = QDir::currentPath();
  ASSERT_TRUE(QDir::setCurrent(dir.path()));
  struct Way {
    const char* name;
    std::function<void(TCommandLine&, const QStringList&)> parse;
  };
  const Way ways[] = {
      {"first start", [](TCommandLine& p, const QStringList& a) { p.ParseCommandLine(a); }},
      {"hand-over",
       [&dir](TCommandLine& p, const QStringList& a) {
         for (const QString& argument : MakePathArgumentsAbsolute(a, dir.path())) {
           p.ParseArgument(argument);
         }
       }},
  };
  for (const Way& way : ways) {
    for (const QString& name : names) {
      for (const bool marked : {false, true}) {
        SCOPED_TRACE(std::string(way.name) + ", " + name.toStdString() +
                     (marked ? ", after the marker" : ", bare"));
        TGlobalPhoneVariables globals(nullptr);
        globals.DataFolder = QStringLiteral("/original/");
        TCommandLine parser(&globals);
        way.parse(parser, marked ? QStringList{kOpenFileOption, name} : QStringList{name});
        const bool account = name.endsWith(".Mervak", Qt::CaseInsensitive);
        EXPECT_EQ(parser.Pending.AccountFileName, account ? dir.filePath(name) : QString());
        EXPECT_EQ(parser.Pending.FaxFileName, account ? QString() : dir.filePath(name));
        EXPECT_FALSE(parser.Pending.DialPending);
        EXPECT_FALSE(parser.Pending.HangupPending);
        EXPECT_EQ(globals.DataFolder, QStringLiteral("/original/"));
        EXPECT_TRUE(globals.Password.isEmpty());
      }
    }
    // After the marker a word is a file even when it is missing, and never a number; another
    // kind of file is refused.
    SCOPED_TRACE(way.name);
    TGlobalPhoneVariables globals(nullptr);
    TCommandLine parser(&globals);
    QStringList refused;
    parser.OnRefusedFile = [&refused](const QString& file) { refused << file; };
    way.parse(parser, {kOpenFileOption, "gone.vkf", kOpenFileOption, "notes=1.txt"});
    EXPECT_EQ(parser.Pending.FaxFileName, dir.filePath("gone.vkf"));
    EXPECT_FALSE(parser.Pending.DialPending);
    if (std::string(way.name) == "first start") {
      EXPECT_EQ(refused, QStringList{"notes=1.txt"});
    }
  }
  QStringList refused;
  EXPECT_EQ(
      MakePathArgumentsAbsolute({kOpenFileOption, "notes=1.txt", "555"}, dir.path(), &refused),
      QStringList{"555"});
  EXPECT_EQ(refused, QStringList{"notes=1.txt"});
  // Where the file is not there, the key=value command line of scripts works as it always did.
  TGlobalPhoneVariables globals(nullptr);
  TCommandLine parser(&globals);
  parser.ParseCommandLine({"dial_string=5550003.vkf"});
  EXPECT_EQ(parser.Pending.DialString, QStringLiteral("5550003.vkf"));
  QDir::setCurrent(previous);
}

TEST(CommandLineLog, APasswordIsNeverShown) {
  EXPECT_EQ(ArgumentForLog("PASSWORD=hunter2"), QStringLiteral("PASSWORD=********"));
  EXPECT_FALSE(ArgumentForLog("callto:1&password=hunter2").contains("hunter2"));
  EXPECT_EQ(ArgumentForLog("dial_string=555"), QStringLiteral("dial_string=555"));
}

TEST(CommandLineText, EncodingAndStripping) {
  EXPECT_EQ(UrlEncode("a b/Ä"), QStringLiteral("a%20b%2F%C3%84"));
  EXPECT_EQ(RemoveCharacters(" (555) 12-34 ", "()-"), QStringLiteral("5551234"));
}

} // namespace
} // namespace vkx::app
