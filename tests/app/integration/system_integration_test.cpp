// Desktop integration in a private HOME: the entries the program writes pass the desktop-entry
// validator, the shared-mime-info types resolve, GLib finds the program as a handler, and the
// program becomes a scheme's default handler only when the user chooses it; another program's
// choice is never touched.
#include "../common/peer_process.h"
#include "private_session.h"
#include "system_integration.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace vkx::app {
namespace {

QString RunTool(const QString& tool, const QStringList& arguments, int* exitCode = nullptr) {
  vkxtest::PeerProcess process;
  process.start(tool, arguments);
  process.waitForFinished(20000);
  if (exitCode) {
    *exitCode = process.exitCode();
  }
  return QString::fromUtf8(process.readAllStandardOutput() + process.readAllStandardError())
      .trimmed();
}

class SystemIntegrationTest : public testing::Test {
protected:
  void SetUp() override {
    const char* const tools[][2] = {{"desktop-file-validate", "desktop-file-utils"},
                                    {"update-desktop-database", "desktop-file-utils"},
                                    {"update-mime-database", "shared-mime-info"},
                                    {"gio", "libglib2.0-bin"},
                                    {"xdg-mime", "xdg-utils"}};
    for (const auto& [tool, package] : tools) {
      ASSERT_FALSE(QStandardPaths::findExecutable(QLatin1String(tool)).isEmpty())
          << tool << " is missing: install the Debian package " << package
          << " (scripts/setup-deps installs it)";
    }
    QDir(QDir::homePath()).removeRecursively();
    QDir().mkpath(QDir::homePath());
    // GLib lists only entries whose program is there.
    QDir().mkpath(QDir::homePath() + "/my apps");
    ASSERT_TRUE(QFile::copy("/bin/true", integration.Program()));
  }
  // A program path with a blank, which the entries must quote.
  TSystemIntegration integration{QDir::homePath() + "/my apps/nimbalo", nullptr};
  QString Applications() const { return TSystemIntegration::DataHome() + "/applications/"; }
  // The desktop's caches are rebuilt in the background, from the event loop.
  bool CachesRebuilt() const {
    return test::WaitFor([this] { return !integration.RefreshPending(); }, 60000);
  }
};

// A program path goes into an Exec line as it is while it holds none of the characters the
// desktop entry rules reserve (ASCII blanks, quotes, the shell's), quoted otherwise, with the
// characters that are special inside quotes escaped (and every backslash of the value doubled).
TEST_F(SystemIntegrationTest, TheExecLineQuotesAProgramPathOnlyWhenItMustBe) {
  const struct {
    QString program;
    QString exec;
  } cases[] = {
      {QStringLiteral("/opt/mervak-2.0/nimbalo_x+y"),
       QStringLiteral("/opt/mervak-2.0/nimbalo_x+y")},
      {QStringLiteral("/opt/a$b/nimbalo"), QStringLiteral("\"/opt/a\\\\$b/nimbalo\"")},
      {QStringLiteral("/opt/(x)/nimbalo"), QStringLiteral("\"/opt/(x)/nimbalo\"")},
      {QStringLiteral("/opt/a\tb/nimbalo"), QStringLiteral("\"/opt/a\tb/nimbalo\"")},
      {QStringLiteral("/opt/a;b~/nimbalo"), QStringLiteral("\"/opt/a;b~/nimbalo\"")},
      {QStringLiteral("/opt/a\u00e9b/nimbalo"), QStringLiteral("/opt/a\u00e9b/nimbalo")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program.toStdString());
    TSystemIntegration other{c.program, nullptr};
    ASSERT_TRUE(other.CatchProtocolRequests(true));
    QFile url(Applications() + TSystemIntegration::kUrlEntry);
    ASSERT_TRUE(url.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(url.readAll());
    EXPECT_TRUE(text.contains("\nExec=" + c.exec + " %u\n")) << text.toStdString();
  }
}

TEST_F(SystemIntegrationTest, EntriesAreValidAndFollowTheOptions) {
  ASSERT_TRUE(integration.CatchProtocolRequests(true));
  ASSERT_TRUE(integration.RegisterAccountFileType(true));
  ASSERT_TRUE(integration.RegisterFaxFileType(true));
  ASSERT_TRUE(integration.SetStartWithSession(true));
  const QStringList entries = {Applications() + TSystemIntegration::kUrlEntry,
                               Applications() + TSystemIntegration::kAccountFileEntry,
                               Applications() + TSystemIntegration::kFaxFileEntry,
                               TSystemIntegration::ConfigHome() + "/autostart/" +
                                   TSystemIntegration::kUrlEntry};
  for (const QString& entry : entries) {
    ASSERT_TRUE(QFile::exists(entry)) << entry.toStdString();
    int code = -1;
    const QString out = RunTool("desktop-file-validate", {entry}, &code);
    EXPECT_EQ(code, 0) << entry.toStdString() << "\n" << out.toStdString();
    EXPECT_FALSE(out.contains("error")) << out.toStdString();
  }
  QFile url(entries[0]);
  ASSERT_TRUE(url.open(QIODevice::ReadOnly));
  const QString text = QString::fromUtf8(url.readAll());
  EXPECT_TRUE(text.contains("MimeType=x-scheme-handler/callto;x-scheme-handler/vokira;"
                            "x-scheme-handler/tel;"));
  EXPECT_TRUE(text.contains("Exec=\"" + QDir::homePath() + "/my apps/nimbalo\" %u"));
  // The file entries pass the file behind the marker option, as a word of its own (launchers
  // expand a field code only so), so that no file name can be read as a key.
  for (const QString& entry : {entries[1], entries[2]}) {
    QFile file(entry);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_TRUE(QString::fromUtf8(file.readAll())
                    .contains("\nExec=\"" + QDir::homePath() + "/my apps/nimbalo\" --open %f\n"))
        << entry.toStdString();
  }

  // The file types resolve through the user's MIME database.
  ASSERT_TRUE(CachesRebuilt());
  QFile account(QDir::homePath() + "/office.Mervak");
  ASSERT_TRUE(account.open(QIODevice::WriteOnly));
  account.write("<account/>");
  account.close();
  EXPECT_EQ(RunTool("xdg-mime", {"query", "filetype", account.fileName()}),
            QStringLiteral("application/x-mervak-account"));

  // Clearing the options removes only our entries.
  ASSERT_TRUE(integration.CatchProtocolRequests(false));
  ASSERT_TRUE(integration.SetStartWithSession(false));
  EXPECT_FALSE(QFile::exists(entries[0]));
  EXPECT_FALSE(QFile::exists(entries[3]));
  EXPECT_TRUE(QFile::exists(entries[1]));
}

// Entries already there with the text they would get but a mode a loose umask left (0666) are
// narrowed to 0644 at the next start's registration, and not rewritten (the desktop's caches
// stay current).
TEST_F(SystemIntegrationTest, AnUnchangedEntryLeftWritableByOthersIsNarrowed) {
  const auto registerAll = [this] {
    return integration.CatchProtocolRequests(true) && integration.RegisterAccountFileType(true) &&
           integration.RegisterFaxFileType(true);
  };
  ASSERT_TRUE(registerAll());
  const QStringList entries = {Applications() + TSystemIntegration::kUrlEntry,
                               Applications() + TSystemIntegration::kAccountFileEntry,
                               Applications() + TSystemIntegration::kFaxFileEntry};
  std::vector<ino_t> inodes;
  for (const QString& entry : entries) {
    const QByteArray path = QFile::encodeName(entry);
    ASSERT_EQ(chmod(path.constData(), 0666), 0) << entry.toStdString();
    struct stat st {};
    ASSERT_EQ(stat(path.constData(), &st), 0);
    inodes.push_back(st.st_ino);
  }
  ASSERT_TRUE(registerAll());
  for (qsizetype i = 0; i < entries.size(); ++i) {
    struct stat st {};
    ASSERT_EQ(stat(QFile::encodeName(entries[i]).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u) << entries[i].toStdString();
    EXPECT_EQ(st.st_ino, inodes[i]) << "rewritten: " << entries[i].toStdString();
  }
  EXPECT_TRUE(CachesRebuilt());
}

TEST_F(SystemIntegrationTest, DefaultHandlerOnlyAfterTheUsersChoice) {
  // Another program is the user's tel handler.
  const QString other = Applications() + "other-phone.desktop";
  QDir().mkpath(Applications());
  QFile file(other);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write("[Desktop Entry]\nType=Application\nName=Other\nExec=/bin/true %u\n"
             "MimeType=x-scheme-handler/tel;\n");
  file.close();
  RunTool("xdg-mime", {"default", "other-phone.desktop", "x-scheme-handler/tel"});
  ASSERT_EQ(RunTool("xdg-mime", {"query", "default", "x-scheme-handler/tel"}),
            QStringLiteral("other-phone.desktop"));

  ASSERT_TRUE(integration.CatchProtocolRequests(true));
  ASSERT_TRUE(CachesRebuilt());
  EXPECT_EQ(RunTool("xdg-mime", {"query", "default", "x-scheme-handler/tel"}),
            QStringLiteral("other-phone.desktop"));
  // GLib lists the program among the handlers and keeps the user's choice.
  const QString gio = RunTool("gio", {"mime", "x-scheme-handler/tel"});
  EXPECT_TRUE(gio.contains(
      QRegularExpression("Default application for .x-scheme-handler/tel.: other-phone.desktop\n")))
      << gio.toStdString();
  EXPECT_TRUE(gio.contains("mervak-nimbalo.desktop")) << gio.toStdString();
  // Being available is not being chosen: no default of ours was written anywhere.
  auto chosenDefaults = [] {
    QFile list(TSystemIntegration::ConfigHome() + "/mimeapps.list");
    return list.open(QIODevice::ReadOnly) ? QString::fromUtf8(list.readAll()) : QString();
  };
  EXPECT_FALSE(chosenDefaults().contains("mervak")) << chosenDefaults().toStdString();
  ASSERT_TRUE(integration.CatchProtocolRequests(false));
  EXPECT_TRUE(QFile::exists(other));
  EXPECT_EQ(RunTool("xdg-mime", {"query", "default", "x-scheme-handler/tel"}),
            QStringLiteral("other-phone.desktop"));

  // The user chooses the program.
  ASSERT_TRUE(integration.CatchProtocolRequests(true));
  ASSERT_TRUE(integration.MakeDefaultHandler("tel"));
  EXPECT_EQ(RunTool("xdg-mime", {"query", "default", "x-scheme-handler/tel"}),
            QStringLiteral("mervak-nimbalo.desktop"));
  EXPECT_FALSE(integration.MakeDefaultHandler("http")) << "only our own types";
}

// Deferred requests write nothing until resumed, then run in their order; one that names an
// entry (the user's choice of default) resumes them first, and none is lost when the object goes
// while they wait.
TEST_F(SystemIntegrationTest, DeferredRequestsWaitAndKeepTheirOrder) {
  const QString url = Applications() + TSystemIntegration::kUrlEntry;
  const QString fax = Applications() + TSystemIntegration::kFaxFileEntry;
  const QString autostart =
      TSystemIntegration::ConfigHome() + "/autostart/" + TSystemIntegration::kUrlEntry;
  integration.Defer();
  EXPECT_TRUE(integration.CatchProtocolRequests(true));
  EXPECT_TRUE(integration.SetStartWithSession(true));
  EXPECT_TRUE(integration.RegisterFaxFileType(true));
  EXPECT_TRUE(integration.SetStartWithSession(false));
  for (const QString& file : {url, fax, autostart}) {
    EXPECT_FALSE(QFile::exists(file)) << file.toStdString();
  }
  integration.Resume();
  EXPECT_FALSE(integration.Deferred());
  EXPECT_TRUE(QFile::exists(url));
  EXPECT_TRUE(QFile::exists(fax));
  EXPECT_FALSE(QFile::exists(autostart)) << "the last request decides";
  ASSERT_TRUE(CachesRebuilt());

  integration.Defer();
  ASSERT_TRUE(integration.CatchProtocolRequests(false));
  ASSERT_TRUE(integration.CatchProtocolRequests(true));
  EXPECT_TRUE(integration.MakeDefaultHandler("tel"));
  EXPECT_FALSE(integration.Deferred());
  EXPECT_TRUE(QFile::exists(url));
  EXPECT_EQ(RunTool("xdg-mime", {"query", "default", "x-scheme-handler/tel"}),
            QStringLiteral("mervak-nimbalo.desktop"));

  {
    TSystemIntegration ending(integration.Program(), nullptr);
    ending.Defer();
    ASSERT_TRUE(ending.SetStartWithSession(true));
  }
  EXPECT_TRUE(QFile::exists(autostart)) << "written as the object went";
}

// An installed entry of the same name (a package's, in $XDG_DATA_DIRS) that starts this program
// offers it already: no copy in the user's folder hides it, and one an earlier start left there
// goes. A user's own build (another program) keeps registering itself, and the installed
// program leaves that build's copy alone.
TEST_F(SystemIntegrationTest, AnInstalledEntryOfTheSameNameIsNotHidden) {
  const QString self = "\"" + integration.Program() + "\"";
  const QString build = QDir::homePath() + "/build/bin/nimbalo";
  QDir().mkpath(QFileInfo(build).path());
  ASSERT_TRUE(QFile::copy("/bin/true", build));
  const struct {
    const char* what;
    QString installedExec; // empty: no installed entry
    QString userCopyExec;  // empty: no copy in the user's folder before
    bool userCopyAfter;
    QString userCopyExecAfter;
  } cases[] = {
      {"nothing installed", {}, {}, true, self},
      {"installed for this program", self, {}, false, {}},
      {"installed, an earlier copy of this program's", self, self, false, {}},
      {"installed for another program named by PATH", "true", {}, true, self},
      {"installed, the user's build registered", self, build, true, build},
      {"installed for another program", build, {}, true, self},
  };
  const QByteArray dataDirs = qgetenv("XDG_DATA_DIRS");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    QTemporaryDir system;
    ASSERT_TRUE(system.isValid());
    qputenv("XDG_DATA_DIRS", (system.path() + "/empty:" + system.path() + "/share").toUtf8());
    const auto entry = [](const QString& exec) {
      return ("[Desktop Entry]\nType=Application\nName=Mervak\nExec=" + exec +
              " %u\nMimeType=x-scheme-handler/tel;\n")
          .toUtf8();
    };
    if (!c.installedExec.isEmpty()) {
      QDir().mkpath(system.path() + "/share/applications");
      QFile installed(system.path() + "/share/applications/" + TSystemIntegration::kUrlEntry);
      ASSERT_TRUE(installed.open(QIODevice::WriteOnly));
      installed.write(entry(c.installedExec));
    }
    const QString userCopy = Applications() + TSystemIntegration::kUrlEntry;
    QFile::remove(userCopy);
    if (!c.userCopyExec.isEmpty()) {
      QDir().mkpath(Applications());
      QFile copy(userCopy);
      ASSERT_TRUE(copy.open(QIODevice::WriteOnly));
      copy.write(entry(c.userCopyExec));
    }
    EXPECT_TRUE(integration.CatchProtocolRequests(true));
    ASSERT_EQ(QFile::exists(userCopy), c.userCopyAfter);
    if (c.userCopyAfter) {
      QFile copy(userCopy);
      ASSERT_TRUE(copy.open(QIODevice::ReadOnly));
      EXPECT_TRUE(copy.readAll().contains("\nExec=" + c.userCopyExecAfter.toUtf8() + " %u\n"));
    }
  }
  qputenv("XDG_DATA_DIRS", dataDirs);
  ASSERT_TRUE(CachesRebuilt());
}

TEST_F(SystemIntegrationTest, ActivationFileStartsTheProgramAsAutomationServer) {
  ASSERT_TRUE(integration.InstallAutomationService(true));
  QFile file(TSystemIntegration::DataHome() + "/dbus-1/services/nimbalo.NimbaloAPI.service");
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  EXPECT_EQ(QString::fromUtf8(file.readAll()), "[D-BUS Service]\nName=nimbalo.NimbaloAPI\nExec=\"" +
                                                   QDir::homePath() +
                                                   "/my apps/nimbalo\" -automation\n");
  file.close();
  ASSERT_TRUE(integration.InstallAutomationService(false));
  EXPECT_FALSE(file.exists());
}

} // namespace
} // namespace vkx::app
