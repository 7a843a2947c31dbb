#include "system_integration.h"

#include "log_service.h"
#include "sleep_watch.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSaveFile>
#include <QStandardPaths>
#include <QTimer>
#include <algorithm>
#include <cerrno>
#include <sched.h>
#include <sys/stat.h>
#include <utility>

namespace vkx::app {

namespace {

constexpr const char* kMimeFile = "mervak-nimbalo.xml";
constexpr const char* kAutomationServiceFile = "nimbalo.NimbaloAPI.service";
// Desktop entries, the MIME description and the activation file are read by the desktop and the
// bus on the user's behalf; only the user writes them.
constexpr mode_t kPublicFileMode = 0644;
constexpr mode_t kPublicFolderMode = 0755;

QString Home() {
  return QDir::homePath();
}

// Creates the folder and its missing parents with mode 0755 (the umask may only narrow it);
// folders that exist keep their mode.
bool MakePublicFolder(const QString& folder) {
  const QString clean = QDir::cleanPath(QFileInfo(folder).absoluteFilePath());
  QString path;
  for (const QString& part : clean.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
    path += QLatin1Char('/') + part;
    const QByteArray raw = QFile::encodeName(path);
    if (mkdir(raw.constData(), kPublicFolderMode) != 0 && errno != EEXIST) {
      return false;
    }
  }
  return QFileInfo(clean).isDir();
}

// A cache is behind when a file it is built from is newer than it, or it is missing while one
// of them exists.
bool CacheBehind(const QString& cache, const QStringList& sources) {
  const QFileInfo built(cache);
  for (const QString& source : sources) {
    const QFileInfo file(source);
    if (file.exists() && (!built.exists() || file.lastModified() > built.lastModified())) {
      return true;
    }
  }
  return false;
}

// The program an entry's Exec line starts (its first word, unquoted by the desktop entry rules),
// empty when the file has none.
QString EntryProgram(const QString& entryFile) {
  QFile file(entryFile);
  if (!file.open(QIODevice::ReadOnly)) {
    return {};
  }
  bool inMainGroup = false;
  for (const QByteArray& raw : file.readAll().split('\n')) {
    const QString line = QString::fromUtf8(raw).trimmed();
    if (line.startsWith(QLatin1Char('['))) {
      inMainGroup = line == QLatin1String("[Desktop Entry]");
      continue;
    }
    if (!inMainGroup || !line.startsWith(QLatin1String("Exec="))) {
      continue;
    }
    // The value's own escapes first (a doubled backslash stands for one), then the quoting.
    const QString exec = line.mid(5).replace(QStringLiteral("\\\\"), QStringLiteral("\\"));
    if (!exec.startsWith(QLatin1Char('"'))) {
      return exec.section(QLatin1Char(' '), 0, 0);
    }
    QString program;
    for (qsizetype i = 1; i < exec.size(); ++i) {
      if (exec[i] == QLatin1Char('"')) {
        return program;
      }
      if (exec[i] == QLatin1Char('\\') && i + 1 < exec.size()) {
        ++i;
      }
      program += exec[i];
    }
    return {};
  }
  return {};
}

// Whether two program names are one file (a bare name is looked up on PATH).
bool SameProgram(const QString& a, const QString& b) {
  const auto canonical = [](const QString& name) {
    const QString path =
        name.contains(QLatin1Char('/')) ? name : QStandardPaths::findExecutable(name);
    return path.isEmpty() ? QString() : QFileInfo(path).canonicalFilePath();
  };
  const QString left = canonical(a);
  return !left.isEmpty() && left == canonical(b);
}

} // namespace

QString TSystemIntegration::InstalledUrlEntry() {
  QByteArray dirs = qgetenv("XDG_DATA_DIRS");
  if (dirs.isEmpty()) {
    dirs = "/usr/local/share/:/usr/share/";
  }
  for (const QByteArray& dir : dirs.split(':')) {
    if (!dir.startsWith('/')) {
      continue;
    }
    const QString entry =
        QFile::decodeName(dir) + QStringLiteral("/applications/") + QLatin1String(kUrlEntry);
    if (QFileInfo(entry).isFile()) {
      return entry; // the first folder that has the name decides, as for the desktop
    }
  }
  return {};
}

TSystemIntegration::TSystemIntegration(QString program, TLogSystem* log)
    : program_(std::move(program)), log_(log) {}

TSystemIntegration::~TSystemIntegration() {
  // Requests still kept (the program ends during its start-up) are not lost.
  Resume();
  // A rebuild cut short leaves the old cache (the tools replace it whole); being behind its
  // files, it is rebuilt at the next start.
  if (refresh_ && refresh_->state() != QProcess::NotRunning) {
    refresh_->disconnect(this);
    refresh_->kill();
    refresh_->waitForFinished(1000);
  }
}

QString TSystemIntegration::DataHome() {
  const QByteArray dir = qgetenv("XDG_DATA_HOME");
  return !dir.isEmpty() && dir.startsWith('/') ? QString::fromLocal8Bit(dir)
                                               : Home() + QStringLiteral("/.local/share");
}

QString TSystemIntegration::ConfigHome() {
  const QByteArray dir = qgetenv("XDG_CONFIG_HOME");
  return !dir.isEmpty() && dir.startsWith('/') ? QString::fromLocal8Bit(dir)
                                               : Home() + QStringLiteral("/.config");
}

void TSystemIntegration::Fail(const QString& text) const {
  Log(log_, text, 3);
}

QString TSystemIntegration::ExecProgram() const {
  // Quoted by the desktop entry rules: the reserved characters are escaped inside quotes.
  QString quoted = program_;
  for (const char c : {'\\', '"', '`', '$'}) {
    quoted.replace(QLatin1Char(c), QStringLiteral("\\") + QLatin1Char(c));
  }
  // A character test rather than a regular expression: compiling one would load and JIT-compile
  // the expression engine's code at every start, for a single short path.
  const bool plain = std::none_of(program_.begin(), program_.end(), [](QChar c) {
    return QStringView(u" \t\n\v\f\r\"'`$\\<>~|&;*?#()").contains(c);
  });
  QString exec = plain ? program_ : QLatin1Char('"') + quoted + QLatin1Char('"');
  // Inside a desktop file's value a backslash is itself escaped.
  exec.replace(QStringLiteral("\\"), QStringLiteral("\\\\"));
  return exec;
}

bool TSystemIntegration::WriteFile(const QString& path, const QByteArray& text, bool* changed) {
  if (!MakePublicFolder(QFileInfo(path).absolutePath())) {
    Fail(QStringLiteral("Failed to create the folder of ") + path);
    return false;
  }
  const QByteArray raw = QFile::encodeName(path);
  struct stat st {};
  if (lstat(raw.constData(), &st) == 0 && S_ISREG(st.st_mode)) {
    QFile current(path);
    if (current.open(QIODevice::ReadOnly) && current.readAll() == text) {
      // Unchanged: not rewritten, so the desktop's caches stay current; a mode left by an
      // older start under a loose umask is narrowed all the same.
      if ((st.st_mode & 07777) != kPublicFileMode && chmod(raw.constData(), kPublicFileMode) != 0) {
        Fail(QStringLiteral("Failed to set the mode of ") + path);
        return false;
      }
      return true;
    }
  }
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly) || fchmod(file.handle(), kPublicFileMode) != 0 ||
      file.write(text) != text.size() || !file.commit()) {
    Fail(QStringLiteral("Failed to write ") + path + QStringLiteral(" : ") + file.errorString());
    return false;
  }
  if (changed) {
    *changed = true;
  }
  return true;
}

bool TSystemIntegration::RemoveFile(const QString& path, bool* changed) {
  if (!QFileInfo::exists(path) && !QFileInfo(path).isSymLink()) {
    return true;
  }
  if (!QFile::remove(path)) {
    Fail(QStringLiteral("Failed to remove ") + path);
    return false;
  }
  if (changed) {
    *changed = true;
  }
  return true;
}

void TSystemIntegration::Defer() {
  deferred_ = true;
}

void TSystemIntegration::Resume() {
  if (!deferred_) {
    return;
  }
  deferred_ = false;
  for (const std::function<bool()>& request : std::exchange(kept_, {})) {
    request();
  }
}

bool TSystemIntegration::Keep(std::function<bool()> request) {
  kept_.push_back(std::move(request));
  return true;
}

bool TSystemIntegration::RefreshPending() const {
  return refresh_asked_ || (refresh_ && refresh_->state() != QProcess::NotRunning);
}

void TSystemIntegration::RefreshDatabases() {
  // GLib-based desktops (and browsers) find handlers only through mimeinfo.cache; the default
  // the user chose (mimeapps.list) still comes before anything the cache lists.
  if (refresh_asked_) {
    return;
  }
  refresh_asked_ = true;
  QTimer::singleShot(0, this, [this] {
    if (refresh_ && refresh_->state() != QProcess::NotRunning) {
      return; // the running tool's end starts the next round
    }
    refresh_asked_ = false;
    mime_done_ = false;
    entries_done_ = false;
    RunNextRefresh();
  });
}

void TSystemIntegration::RunNextRefresh() {
  const QString data = DataHome();
  const QString applications = data + QStringLiteral("/applications/");
  struct TCache {
    bool& Done;
    bool& Changed;
    const char* Tool;
    QString Folder;
    QString Cache;
    QStringList Sources;
  };
  TCache caches[] = {
      {mime_done_,
       mime_changed_,
       "update-mime-database",
       data + QStringLiteral("/mime"),
       data + QStringLiteral("/mime/mime.cache"),
       {data + QStringLiteral("/mime/packages/") + QLatin1String(kMimeFile)}},
      {entries_done_,
       entries_changed_,
       "update-desktop-database",
       applications,
       applications + QStringLiteral("mimeinfo.cache"),
       {applications + QLatin1String(kUrlEntry), applications + QLatin1String(kAccountFileEntry),
        applications + QLatin1String(kFaxFileEntry)}},
  };
  for (TCache& c : caches) {
    if (c.Done) {
      continue;
    }
    c.Done = true;
    if (!c.Changed && !CacheBehind(c.Cache, c.Sources)) {
      continue;
    }
    c.Changed = false;
    const QString tool = QStandardPaths::findExecutable(QLatin1String(c.Tool));
    if (tool.isEmpty()) {
      continue; // a desktop without the tool has no such cache to keep
    }
    if (!refresh_) {
      refresh_ = std::make_unique<QProcess>();
      refresh_->setStandardInputFile(QProcess::nullDevice());
      refresh_->setStandardOutputFile(QProcess::nullDevice());
      refresh_->setStandardErrorFile(QProcess::nullDevice());
      // Rebuilding a cache is nobody's wait: it takes the processor only when it is idle.
      refresh_->setChildProcessModifier([] {
        const sched_param idle{};
        sched_setscheduler(0, SCHED_IDLE, &idle);
      });
      connect(refresh_.get(), &QProcess::finished, this, [this] { RunNextRefresh(); });
      connect(refresh_.get(), &QProcess::errorOccurred, this, [this](QProcess::ProcessError e) {
        if (e == QProcess::FailedToStart) {
          RunNextRefresh();
        }
      });
    }
    Log(log_, QStringLiteral("Desktop data : running ") + QLatin1String(c.Tool), 3);
    // Never through a shell: the folder is passed as one argument.
    refresh_->start(tool, {c.Folder});
    return;
  }
  if (refresh_asked_) {
    // Asked again while a tool ran: the next round looks at the files as they are now.
    refresh_asked_ = false;
    mime_done_ = false;
    entries_done_ = false;
    RunNextRefresh();
    return;
  }
  Log(log_, QStringLiteral("Desktop data : up to date"), 3);
}

bool TSystemIntegration::CatchProtocolRequests(bool catchIt) {
  if (deferred_) {
    return Keep([this, catchIt] { return CatchProtocolRequests(catchIt); });
  }
  const QString path = DataHome() + QStringLiteral("/applications/") + QLatin1String(kUrlEntry);
  bool ok = true;
  const QString installed = InstalledUrlEntry();
  if (catchIt && !installed.isEmpty() && SameProgram(EntryProgram(installed), program_)) {
    // The installed entry of this name offers this program already; a copy in the user's folder
    // would hide it (and outlive the package). A copy that starts another program (the user's
    // own build) is left as it is.
    if (SameProgram(EntryProgram(path), program_)) {
      ok = RemoveFile(path, &entries_changed_);
    }
  } else if (catchIt) {
    QStringList types;
    for (const QString& scheme : Schemes) {
      types << QStringLiteral("x-scheme-handler/") + scheme;
    }
    const QString entry = QStringLiteral("[Desktop Entry]\n"
                                         "Type=Application\n"
                                         "Version=1.4\n"
                                         "Name=Mervak\n"
                                         "GenericName=Softphone\n"
                                         "Comment=Place calls from call links\n"
                                         "Exec=%1 %u\n"
                                         "Terminal=false\n"
                                         "Categories=Network;Telephony;\n"
                                         "MimeType=%2;\n")
                              .arg(ExecProgram(), types.join(QLatin1Char(';')));
    ok = WriteFile(path, entry.toUtf8(), &entries_changed_);
  } else {
    ok = RemoveFile(path, &entries_changed_);
  }
  RefreshDatabases();
  return ok;
}

bool TSystemIntegration::WriteMimeTypes() {
  const QByteArray xml = R"(<?xml version="1.0" encoding="UTF-8"?>
<mime-info xmlns="http://www.freedesktop.org/standards/shared-mime-info">
  <mime-type type="application/x-mervak-account">
    <comment>Mervak Account File</comment>
    <glob pattern="*.Mervak" case-sensitive="true"/>
    <glob pattern="*.mervak"/>
  </mime-type>
  <mime-type type="application/x-mervak-fax">
    <comment>Mervak Fax File</comment>
    <glob pattern="*.vkf"/>
  </mime-type>
</mime-info>
)";
  return WriteFile(DataHome() + QStringLiteral("/mime/packages/") + QLatin1String(kMimeFile), xml,
                   &mime_changed_);
}

namespace {
// The file follows the marker option as a word of its own (a "key=%f" word is not expanded by
// every launcher): the program takes the word after the marker as a file, whatever its name says.
QString FileEntry(const QString& exec, const char* name, const char* mime) {
  return QStringLiteral("[Desktop Entry]\n"
                        "Type=Application\n"
                        "Version=1.4\n"
                        "Name=%1\n"
                        "Exec=%2 --open %f\n"
                        "Terminal=false\n"
                        "NoDisplay=true\n"
                        "MimeType=%3;\n")
      .arg(QLatin1String(name), exec, QLatin1String(mime));
}
} // namespace

bool TSystemIntegration::RegisterAccountFileType(bool install) {
  if (deferred_) {
    return Keep([this, install] { return RegisterAccountFileType(install); });
  }
  const QString path =
      DataHome() + QStringLiteral("/applications/") + QLatin1String(kAccountFileEntry);
  bool ok = false;
  if (install) {
    ok = WriteMimeTypes() &&
         WriteFile(path, FileEntry(ExecProgram(), "Mervak Account File", kAccountMimeType).toUtf8(),
                   &entries_changed_);
    if (!ok) {
      Fail(QStringLiteral("ShellExtension.Install failed"));
    }
  } else {
    ok = RemoveFile(path, &entries_changed_);
  }
  RefreshDatabases();
  return ok;
}

bool TSystemIntegration::RegisterFaxFileType(bool install) {
  if (deferred_) {
    return Keep([this, install] { return RegisterFaxFileType(install); });
  }
  const QString path = DataHome() + QStringLiteral("/applications/") + QLatin1String(kFaxFileEntry);
  bool ok = false;
  if (install) {
    ok = WriteMimeTypes() &&
         WriteFile(path, FileEntry(ExecProgram(), "Mervak Fax File", kFaxMimeType).toUtf8(),
                   &entries_changed_);
  } else {
    ok = RemoveFile(path, &entries_changed_);
  }
  RefreshDatabases();
  return ok;
}

bool TSystemIntegration::SetStartWithSession(bool enable) {
  if (deferred_) {
    return Keep([this, enable] { return SetStartWithSession(enable); });
  }
  const QString path = ConfigHome() + QStringLiteral("/autostart/") + QLatin1String(kUrlEntry);
  if (!enable) {
    return RemoveFile(path);
  }
  const QString entry = QStringLiteral("[Desktop Entry]\n"
                                       "Type=Application\n"
                                       "Version=1.4\n"
                                       "Name=Mervak\n"
                                       "Exec=%1\n"
                                       "Terminal=false\n"
                                       "NoDisplay=true\n")
                            .arg(ExecProgram());
  return WriteFile(path, entry.toUtf8());
}

bool TSystemIntegration::InstallAutomationService(bool install) {
  if (deferred_) {
    return Keep([this, install] { return InstallAutomationService(install); });
  }
  const QString path =
      DataHome() + QStringLiteral("/dbus-1/services/") + QLatin1String(kAutomationServiceFile);
  if (!install) {
    return RemoveFile(path);
  }
  // The activation file's Exec is split at blanks by the bus; a path with blanks is quoted.
  const QString program = program_.contains(QLatin1Char(' '))
                              ? QLatin1Char('"') + program_ + QLatin1Char('"')
                              : program_;
  const QString text =
      QStringLiteral("[D-BUS Service]\nName=nimbalo.NimbaloAPI\nExec=%1 -automation\n")
          .arg(program);
  return WriteFile(path, text.toUtf8());
}

bool TSystemIntegration::MakeDefaultHandler(const QString& schemeOrMimeType) {
  Resume(); // the entry it names is written first
  const bool isScheme = Schemes.contains(schemeOrMimeType);
  const QString mime =
      isScheme ? QStringLiteral("x-scheme-handler/") + schemeOrMimeType : schemeOrMimeType;
  const char* entry = isScheme                                  ? kUrlEntry
                      : mime == QLatin1String(kAccountMimeType) ? kAccountFileEntry
                      : mime == QLatin1String(kFaxMimeType)     ? kFaxFileEntry
                                                                : nullptr;
  const QString tool = QStandardPaths::findExecutable(QStringLiteral("xdg-mime"));
  if (!entry || tool.isEmpty()) {
    return false;
  }
  QProcess process;
  process.start(tool, {QStringLiteral("default"), QLatin1String(entry), mime});
  return process.waitForFinished(10000) && process.exitStatus() == QProcess::NormalExit &&
         process.exitCode() == 0;
}

bool TSystemIntegration::WatchSleep() {
  if (!sleep_watch_) {
    sleep_watch_ = std::make_unique<TSleepWatch>(
        QString(), this, [this](bool sleeping) { OnPrepareForSleep(sleeping); });
  }
  return sleep_watch_->Started();
}

void TSystemIntegration::OnPrepareForSleep(bool sleeping) {
  if (sleeping) {
    Log(log_, QStringLiteral("Suspending"), 3);
    return;
  }
  Log(log_, QStringLiteral("Resume from suspension"), 3);
  if (OnResume) {
    OnResume();
  }
}

} // namespace vkx::app
