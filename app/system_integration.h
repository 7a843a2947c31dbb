// TSystemIntegration: ties the program into a freedesktop session. Desktop entries make it
// available as a handler of the call URL schemes (callto, tel, vokira) and of its account and
// fax file types (described to shared-mime-info); an autostart entry starts it with the
// session; a D-Bus activation file lets automation clients start it; logind's PrepareForSleep
// tells it about suspend and resume.
//
// Rule kept here: only our own files are ever written or removed. Registering makes the program
// one of the available handlers; it becomes the default handler of a scheme only when the user
// chooses that (MakeDefaultHandler), never by itself, and another program's choice is never
// touched. The files are written mode 0644 in folders made 0755 or tighter, whatever the umask:
// the activation file's Exec says what the bus runs for this user.
//
// The desktop's caches (the MIME database, the handler cache mimeinfo.cache that GLib reads) are
// rebuilt only when a file they are built from changed or they are behind it, by the desktop's
// own tools run in the background one after another, never waited for, at idle priority.
//
// Between Defer() and Resume() (the program's start-up, until its main window is on the screen)
// the files wait: each write waits for the disk, and a first start writes several. The requests
// are kept in their order and carried out by Resume(), so the last one of each file decides, as
// when they run at once; MakeDefaultHandler, which names an entry, carries them out first.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <vector>

class QProcess;

namespace vkx::app {

class TLogSystem;
class TSleepWatch;

class TSystemIntegration : public QObject {
  Q_OBJECT
public:
  // `program` is the program's full file name.
  TSystemIntegration(QString program, TLogSystem* log);
  ~TSystemIntegration() override;

  static QString DataHome();   // $XDG_DATA_HOME, else ~/.local/share
  static QString ConfigHome(); // $XDG_CONFIG_HOME, else ~/.config

  static inline const QStringList Schemes = {QStringLiteral("callto"), QStringLiteral("vokira"),
                                             QStringLiteral("tel")};
  static constexpr const char* kUrlEntry = "mervak-nimbalo.desktop";
  static constexpr const char* kAccountFileEntry = "mervak-nimbalo-account.desktop";
  static constexpr const char* kFaxFileEntry = "mervak-nimbalo-fax.desktop";
  static constexpr const char* kAccountMimeType = "application/x-mervak-account";
  static constexpr const char* kFaxMimeType = "application/x-mervak-fax";

  // Offers (or withdraws) the program as a handler of the call URL schemes. Where an installed
  // entry of the same name (in $XDG_DATA_DIRS) starts this program, that entry offers it and
  // nothing is written into the user's folder.
  bool CatchProtocolRequests(bool catchIt);
  // The installed entry of kUrlEntry's name that the desktop reads, empty when there is none.
  static QString InstalledUrlEntry();
  // Offers (or withdraws) the program for account files (".Mervak") and fax files (".vkf"). The
  // entries hand the file behind the marker option, so no file name is ever read as a key.
  bool RegisterAccountFileType(bool install);
  bool RegisterFaxFileType(bool install);
  // The autostart entry.
  bool SetStartWithSession(bool enable);
  // The D-Bus activation file for the automation server.
  bool InstallAutomationService(bool install);
  // The user chose the program as the default for a scheme ("tel") or a MIME type.
  bool MakeDefaultHandler(const QString& schemeOrMimeType);

  // Suspend and resume through logind (the system bus), heard from then on; false where the
  // watch cannot run. Nothing waits for the bus daemon: the connection is made on the watch's
  // own thread, and ended with this object whatever the daemon is doing.
  bool WatchSleep();
  std::function<void()> OnResume;

  const QString& Program() const { return program_; }

  // Whether a rebuild of the desktop's caches is asked for or running.
  bool RefreshPending() const;

  void Defer();
  void Resume();
  bool Deferred() const { return deferred_; }

private:
  void OnPrepareForSleep(bool sleeping);
  QString ExecProgram() const;
  // Both answer success; `changed` is set when the file on disk changed.
  bool WriteFile(const QString& path, const QByteArray& text, bool* changed = nullptr);
  bool RemoveFile(const QString& path, bool* changed = nullptr);
  bool WriteMimeTypes();
  // Asks for a rebuild from the event loop, so that the changes of one activation make one.
  void RefreshDatabases();
  void RunNextRefresh();
  void Fail(const QString& text) const;
  // Keeps a request for Resume(); answers true (the request is taken).
  bool Keep(std::function<bool()> request);

  QString program_;
  TLogSystem* log_;
  bool mime_changed_ = false;
  bool entries_changed_ = false;
  bool refresh_asked_ = false;
  // What this round of rebuilds has run already (each tool once a round).
  bool mime_done_ = false;
  bool entries_done_ = false;
  std::unique_ptr<QProcess> refresh_;
  bool deferred_ = false;
  std::vector<std::function<bool()>> kept_;
  std::unique_ptr<TSleepWatch> sleep_watch_;
};

} // namespace vkx::app
