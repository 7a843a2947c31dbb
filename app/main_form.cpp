// The main window's start-up and shutdown: the two start-up phases with the core's preparation
// and the shutdown path. Option activation, the commands' windows and the timers, tray and outside
// events each live in a main_form_*.cpp of their own.
#include "main_form.h"

#include "account_system.h"
#include "address_book_file.h"
#include "app_globals.h"
#include "audio_system.h"
#include "command_actions.h"
#include "command_line.h"
#include "config_file.h"
#include "core_binding.h"
#include "core_event_handlers.h"
#include "device_change_monitor.h"
#include "duration_thread.h"
#include "external_device_handlers.h"
#include "external_device_plugin_system.h"
#include "folder_watch.h"
#include "forms/address_book_form.h"
#include "forms/conference_form.h"
#include "forms/fax_advanced_send_form.h"
#include "forms/forwarding_form.h"
#include "forms/history_form.h"
#include "forms/login_form.h"
#include "forms/main_window_view.h"
#include "forms/options/options_password_protection_form.h"
#include "forms/options/treeview_options_form.h"
#include "forms/splash_screen_form.h"
#include "history_file.h"
#include "language_system.h"
#include "log_service.h"
#include "network_detector.h"
#include "nimbalo_initialization.h"
#include "phone_lines.h"
#include "provision.h"
#include "skin/skin_data_parser.h"
#include "skin/skin_image_lists_mervak_form.h"
#include "system_integration.h"
#include "ui/modal.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QStatusBar>
#include <QTimer>
#include <QWindow>
#include <algorithm>
#include <cstdio>
#include <dlfcn.h>
#include <functional>
#include <pwd.h>
#include <stdexcept>
#include <typeinfo>
#include <unistd.h>
#include <utility>
#include <vector>

namespace vkx::app {

namespace {

// The user's name: the session's login, else $USER, else the password database's entry of the
// process's user (a program started outside a login session, by a service or a bus, has
// neither of the first two).
QString LoginName() {
  if (const char* user = getlogin(); user && *user) {
    return QString::fromLocal8Bit(user);
  }
  if (const QByteArray name = qgetenv("USER"); !name.isEmpty()) {
    return QString::fromLocal8Bit(name);
  }
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(static_cast<std::size_t>(size > 0 ? size : 16384));
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
      found->pw_name) {
    return QString::fromLocal8Bit(found->pw_name);
  }
  return {};
}

constexpr int kPollIntervalMs = 50;
constexpr int kConfigUpdateIntervalMs = 600000;
constexpr int kMaxLogLines = 1000;
constexpr int kDurationIntervalMs = 500;
constexpr int kAudioDeviceDetectionMs = 5000;

QByteArray Utf8(const QString& text) {
  return text.toUtf8();
}

// The functions of the external echo canceller, kept for the life of the process.
struct TExternalEchoCanceller {
  void* InitExtEC = nullptr;
  void* GetExtECVersion = nullptr;
  void* ExtECProcessSpkrBlock = nullptr;
  void* ExtECProcessMicBlock = nullptr;
  void* CloseExtEC = nullptr;
};
TExternalEchoCanceller& ExternalEchoCanceller() {
  static TExternalEchoCanceller functions;
  return functions;
}

// How long work that waits for the main window's first frame waits at most (a window started
// minimized may show none).
constexpr int kFirstFrameLimitMs = 1000;

// Calls `then` once, from the event loop, after the first expose of `window` was handled (its
// first frame is painted then), or after `limitMs` when none comes. Dies with the window.
class TAfterFirstFrame : public QObject {
public:
  TAfterFirstFrame(QWindow* window, int limitMs, std::function<void()> then)
      : QObject(window), then_(std::move(then)) {
    window->installEventFilter(this);
    QTimer::singleShot(limitMs, this, [this] { Finish(); });
  }

protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Expose && static_cast<QWindow*>(watched)->isExposed()) {
      QTimer::singleShot(0, this, [this] { Finish(); });
    }
    return false;
  }

private:
  void Finish() {
    if (std::function<void()> then = std::exchange(then_, {})) {
      then();
      deleteLater();
    }
  }
  std::function<void()> then_;
};

} // namespace

TNimbaloMainF::TNimbaloMainF(QWidget* parent) : skin::TKovalinForm(parent) {
  SetCaption(QStringLiteral("Mervak"));
  SetBorderStyle(skin::bsSingle);
  // Everything the user sees comes from the skin (applied at start-up).
  SetClientWidth(294);
  SetClientHeight(402);

  const ui::TTimerFactory factory = ui::DefaultTimerFactory();
  poll_t_ = factory();
  poll_t_->SetInterval(kPollIntervalMs);
  poll_t_->SetOnTimer([this] { OnPollTimer(); });
  config_update_timer_ = factory();
  config_update_timer_->SetInterval(kConfigUpdateIntervalMs);
  config_update_timer_->SetOnTimer([this] { ConfigUpdateTimerTimer(); });
  audio_device_detection_t_ = factory();
  audio_device_detection_t_->SetInterval(kAudioDeviceDetectionMs);
  audio_device_detection_t_->SetOnTimer([this] { AudioDeviceDetectionTTimer(); });
  // FormCreate.
  Starting = true;
  ShownOnce = false;
  DialRegexId = VOIP_INVALID_ID;
}

TNimbaloMainF::~TNimbaloMainF() {
  if (poll_t_) {
    poll_t_->SetEnabled(false);
  }
  command_actions_.reset();
}

void TNimbaloMainF::moveEvent(QMoveEvent* event) {
  skin::TKovalinForm::moveEvent(event);
  if (view_ && globals_) {
    view_->PlaceSatellites();
  }
}

void TNimbaloMainF::Exit() {
  if (Terminating) {
    return;
  }
  Terminating = true;
  if (options_) {
    SaveConfiguration();
  }
  QCoreApplication::quit();
}

void TNimbaloMainF::showEvent(QShowEvent* event) {
  skin::TKovalinForm::showEvent(event);
  ShownOnce = true;
}

void TNimbaloMainF::FailPhase(const QString& type, const QString& message) {
  if (!message.isEmpty() && UserCanSeeDialogs()) {
    QMessageBox box(QMessageBox::Critical, QStringLiteral("Fatal error"), message, QMessageBox::Ok,
                    this);
    ui::ShowModal(box);
  } else if (!message.isEmpty()) {
    std::fprintf(stderr, "Fatal error: %s\n", Utf8(message).constData());
  }
  Log(log_, QStringLiteral("Exception : Type = ") + type + QStringLiteral(";Message = ") + message,
      0);
  if (!message.isEmpty()) {
    Startup().ExitReason = message;
    Startup().ExitCode = 1;
  }
  Starting = false;
}

bool TNimbaloMainF::InitApplication(TLogSystem* log, const QStringList& arguments) {
  log_ = log;
  try {
    InitVariables(arguments);
    CreateSkin();
    if (Startup().InteractiveStart) {
      splash_ = std::make_unique<TSplashScreenF>();
      splash_->ShowSplash(
          skin_lists_->StoredPictureTable().Find(QStringLiteral("image_splash_screen")));
    }
    // The log window, the skin's log memo and its status bar are the log's targets.
    log_->SetLogForm([this](const QString& line) {
      if (!view_) {
        return;
      }
      view_->LogForm->AddLine(line);
      if (auto* memo = dynamic_cast<QPlainTextEdit*>(view_->Control("SkinLogM"))) {
        if (memo->blockCount() > kMaxLogLines) {
          memo->clear();
        }
        memo->appendPlainText(line);
      }
    });
    log_->SetStatusBar([this](const QString& text) {
      if (auto* bar = view_ ? dynamic_cast<QStatusBar*>(view_->Control("SkinMainSB")) : nullptr) {
        bar->showMessage(text);
        bar->setToolTip(text);
      }
    });
    // Found before the log window existed: told now, where the user sees it.
    if (!globals_->PasswordKeyProblem.isEmpty()) {
      Log(log_, globals_->PasswordKeyProblem, 0);
    }
    std::string error;
    if (!LoadVoipLibrary(error)) {
      throw std::runtime_error(
          Utf8(globals_->LanguageSystem()->GetText("error_library_init_failed") +
               QStringLiteral(" : ") + QString::fromStdString(error))
              .toStdString());
    }
    Log(log_, QStringLiteral("Library loaded"), 3);
    LoadConfiguration();
    globals_->LanguageSystem()->SetLanguageByName(globals_->LanguageSystem()->CurrentCaption());
    ActivateDiagnosticOptions();
    ProvisionAtStartup();
    // The duration refresh runs from here on, also while the core is not yet initialised.
    duration_thread_ = std::make_unique<TDurationThread>(
        this, [this] { view_->DurationRefresh(); }, kDurationIntervalMs,
        [this] { return view_->DurationNeedsWorker(); });
    // The splash stays up until the main window's first frame is on the screen (see
    // ActivateApplication): taking it down costs the display server's time as well.
    return true;
  } catch (const std::exception& error) {
    HideSplashScreen();
    FailPhase(QString::fromUtf8(typeid(error).name()), QString::fromUtf8(error.what()));
    return false;
  }
}

void TNimbaloMainF::HideSplashScreen() {
  if (splash_ && !std::exchange(splash_gone_, true)) {
    splash_->Dismiss();
    // Shown once: its pixels are not kept for the rest of the program's life.
    skin_lists_->ReleaseStoredPicture(QStringLiteral("image_splash_screen"));
  }
}

void TNimbaloMainF::InitVariables(const QStringList& arguments) {
  QLocale::setDefault(QLocale::c()); // "." as the decimal separator
  Terminating = false;
  SetCaption({});
  globals_ = std::make_unique<TGlobalPhoneVariables>(log_);
  globals_->ShowMessage = [this](const QString& caption, const QString& text) {
    ShowMessage(caption, text);
  };
  // Handset events act on the lines, which exist once the core is initialised.
  globals_->AudioSystem()->OnExternalDevicesCreated = [this](TExternalDevicePluginSystem& host) {
    TExternalDeviceView shown;
    shown.ShowNumber = [this](const QString& text) {
      if (view_) {
        view_->ShowNumber(text);
      }
    };
    shown.VolumesChanged = [this] {
      if (view_) {
        view_->UpdateVolumeControls();
      }
    };
    InstallExternalDeviceHandlers(
        host, *globals_, [this] { return lines_.get(); }, shown);
  };
  options_ = std::make_unique<TNimbaloOptions>(*globals_);
  globals_->Options = options_.get();
  globals_->SetFolders(QString::fromStdString(ExecutableFolder()));
  options_->SetDefaults();
  globals_->WindowsUserName = LoginName();
  ParseCommandLine(arguments);
}

void TNimbaloMainF::ParseCommandLine(const QStringList& arguments) {
  command_line_ = std::make_unique<TCommandLine>(globals_.get());
  command_actions_ = std::make_unique<TCommandActions>(*this, *command_line_);
  command_line_->OnPending = [this] { command_actions_->Schedule(); };
  // A fax file from the command line or a second start opens the fax sending dialog with it.
  connect(command_actions_.get(), &TCommandActions::FaxFileRequested, this,
          [this](const QString& file) {
            QMetaObject::invokeMethod(
                this, [this, file] { ShowFaxSend(file); }, Qt::QueuedConnection);
          });
  command_line_->OnRefusedUrlKey = [this](const QString& key) {
    Log(log_, QStringLiteral("A call URL may not set ") + key + QStringLiteral(": ignored"), 3);
  };
  command_line_->OnRefusedFile = [this](const QString& file) {
    Log(log_, QStringLiteral("Not an account or fax file : ") + file, 3);
  };
  command_line_->ParseCommandLine(arguments);
  // Hand-overs that came before the parser existed.
  for (const QString& argument : std::exchange(PendingArguments, {})) {
    command_line_->ParseArgument(argument);
  }
}

void TNimbaloMainF::ProvisionAtStartup() {
  TGlobalPhoneVariables& g = *globals_;
  const QString name = QStringLiteral("provision.conf");
  const QString file =
      QFileInfo::exists(g.ExeFolder + name) ? g.ExeFolder + name : g.DataFolder + name;
  TProvision& provision = options_->Provision();
  if (!provision.LoadFromFile(file)) {
    Log(log_, QStringLiteral("Provisioning : no usable %1, not provisioning").arg(file), 3);
    return;
  }
  options_->ProvisionMask = provision.SignificantSections;
  Log(log_, QStringLiteral("Provisioning : requesting the configuration"), 0);
  QString error;
  if (!provision.UserInputAuthentication) {
    if (!options_->DownloadConfiguration({}, {}, error)) {
      throw std::runtime_error(Utf8(error).toStdString());
    }
    Log(log_,
        QStringLiteral("Provisioning : configuration received from ") + options_->ProvisionedUrl,
        0);
    return;
  }
  for (;;) {
    QString user, password;
    if (g.LoginAutomatically) {
      user = g.ProvisionUsername;
      password = g.ProvisionPassword;
    } else {
      if (!UserCanSeeDialogs() && !ui::HasFormModalRunner()) {
        throw std::runtime_error(
            "Provisioning needs a login, and no dialog can be shown to ask for it.");
      }
      ModalActive = true;
      const bool confirmed = AskLoginForProvisioning ? AskLoginForProvisioning(user, password)
                                                     : AskProvisionLogin(user, password);
      ModalActive = false;
      if (!confirmed) {
        throw std::runtime_error(std::string()); // cancelled: the program ends quietly
      }
    }
    if (options_->DownloadConfiguration(user, password, error)) {
      break;
    }
    ShowMessageBox(g.LanguageSystem()->GetText("error"), error, 0);
    g.LoginAutomatically = false;
  }
  Log(log_,
      QStringLiteral("Provisioning : configuration received from ") + options_->ProvisionedUrl, 0);
  if (g.AccountSystem()->OnChange) {
    g.AccountSystem()->OnChange();
  }
  g.LanguageSystem()->SetLanguageByName(g.LanguageSystem()->CurrentCaption());
}

bool TNimbaloMainF::AskProvisionLogin(QString& user, QString& password) {
  TGlobalPhoneVariables& g = *globals_;
  if (!login_form_) {
    login_form_ = std::make_unique<TLoginF>();
    login_form_->ApplySkin(*skin_parser_);
  }
  // The login comes before the main window: the tray icon is there to bring it up.
  if (Startup().InteractiveStart) {
    view_->CreateTrayIcon();
  }
  if (login_form_->ShowLogin(true, g) != ui::mrOk) {
    return false;
  }
  // The dialog keeps the login in the globals; it is written to the configuration only when
  // the user asked to remember it.
  user = g.ProvisionUsername.trimmed();
  password = g.ProvisionPassword.trimmed();
  return true;
}

bool TNimbaloMainF::SaveAddressBook() {
  TGlobalPhoneVariables& g = *globals_;
  if (!address_book_) {
    address_book_ = std::make_unique<TAddressBookFile>();
  }
  const QString name = QStringLiteral("addressbook.conf");
  if (g.DataFolder.isEmpty()) {
    return address_book_->Save(name, g.Addresses());
  }
  TUserEnv::ForceDirectories(g.DataFolder);
  return address_book_->Save(g.DataFolder + name, g.Addresses()) ||
         address_book_->Save(g.ExeFolder + name, g.Addresses());
}

void TNimbaloMainF::LoadAddressBook() {
  TGlobalPhoneVariables& g = *globals_;
  Log(log_, QStringLiteral("Address book : loading"), 3);
  if (!address_book_) {
    address_book_ = std::make_unique<TAddressBookFile>();
  }
  const QString name = QStringLiteral("addressbook.conf");
  QStringList files;
  if (g.DataFolder.isEmpty()) {
    files << name;
  } else {
    files << g.DataFolder + name << g.ExeFolder + name;
  }
  for (const QString& file : files) {
    QString keptAs, error;
    const auto result = address_book_->Load(file, g.Addresses(), &keptAs, &error);
    if (result == TAddressBookFile::TLoadResult::Missing) {
      continue;
    }
    if (result == TAddressBookFile::TLoadResult::Malformed) {
      Log(log_,
          QStringLiteral("Address book %1 could not be read (%2); kept as %3")
              .arg(file, error, keptAs.isEmpty() ? QStringLiteral("-") : keptAs),
          0);
      TLanguageSystem* language = g.LanguageSystem();
      QString text = language->GetText("error_loading_addressbook") + QStringLiteral(" ") + error;
      if (!keptAs.isEmpty()) {
        text += QStringLiteral("\n") + keptAs;
      }
      ShowMessage(language->GetText("error"), text);
    }
    break;
  }
}

bool TNimbaloMainF::ActivateApplication() {
  // The desktop files wait for the main window's first frame (see TSystemIntegration).
  if (Integration) {
    Integration->Defer();
  }
  try {
    if (const auto setAudioOption = Voip().SetAudioOption) {
      setAudioOption(globals_->AudioSystem()->AutoMicSelection ? 1 : 0);
    }
    InitializeVoip();
    InitializeSounds();
    ActivateAllOptions();
    LoadAddressBook();
    view_->FillAgentLists(&history_->Entries());
    globals_->OnAgentListsChanged = [this] { view_->FillAgentLists(nullptr); };
    if (address_book_form_) {
      address_book_form_->DisplayAddressBook();
    }
    WatchFaxFolder();
    Log(log_, QStringLiteral("Starting network detection thread."), 3);
    network_detector_ = std::make_unique<TNetworkDetector>(this, [this] { NetworkChanged(); });
    Log(log_, QStringLiteral("Application : initialize device notifications"), 3);
    device_monitor_ = std::make_unique<TDeviceChangeMonitor>(
        this, [this](bool arrived, bool removed, const QString& name) {
          DeviceChanged(arrived, removed, name);
        });
    if (!device_monitor_->Active()) {
      Log(log_, QStringLiteral("Device notifications are not available."), 3);
    }
    view_->SetFullView(true);
    if (Startup().InteractiveStart) {
      show();
      if (globals_->StartMinimized) {
        showMinimized();
      }
    }
    // The splash goes once the main window's first frame is painted, so that the screen shows
    // one or the other all along; without a window on the screen, at once.
    if (QWindow* window = isVisible() && splash_ ? windowHandle() : nullptr) {
      new TAfterFirstFrame(window, kFirstFrameLimitMs, [this] { HideSplashScreen(); });
    } else {
      HideSplashScreen();
    }
    // The tray icon waits for the first frame as well: making it costs some milliseconds, much of
    // them spent waiting on the session bus and the display server for the tray. A start that
    // shows no window shows no icon.
    if (QWindow* window = isVisible() ? windowHandle() : nullptr) {
      new TAfterFirstFrame(window, kFirstFrameLimitMs, [this] { view_->CreateTrayIcon(); });
    }
    // The working set is trimmed once the first frame is painted (and the splash's picture
    // freed): the start's passing allocations and the code only the start ran go back to the
    // system, and the painting does not fault back in what the trim has just let go.
    if (QWindow* window = isVisible() ? windowHandle() : nullptr) {
      new TAfterFirstFrame(window, kFirstFrameLimitMs, [this] { working_set_trim_.Start(); });
    } else {
      working_set_trim_.Start();
    }
    if (Integration) {
      // The sleep watch (a thread of its own and its system-bus connection) is nothing the first
      // frame needs.
      const auto afterStart = [integration = Integration] {
        integration->Resume();
        integration->WatchSleep();
      };
      if (QWindow* window = isVisible() ? windowHandle() : nullptr) {
        new TAfterFirstFrame(window, kFirstFrameLimitMs, afterStart);
      } else {
        afterStart();
      }
    }
    poll_t_->SetEnabled(true);
    Log(log_, QStringLiteral("Poll timer enabled"), 3);
    config_update_timer_->SetEnabled(true);
    Starting = false;
    Log(log_, QStringLiteral("Started at last"), 3);
    SchedulePendingAccountFiles();
    return true;
  } catch (const std::exception& error) {
    HideSplashScreen();
    if (Integration) {
      Integration->Resume();
    }
    FailPhase(QString::fromUtf8(typeid(error).name()), QString::fromUtf8(error.what()));
    return false;
  }
}

void TNimbaloMainF::InitializeVoip() {
  Log(log_, QStringLiteral("Application : initialize voip"), 3);
  const VoipEntries& core = Voip();
  if (LoadExternalEchoCanceller()) {
    const TExternalEchoCanceller& ec = ExternalEchoCanceller();
    core.SetInitExtEC(ec.InitExtEC);
    core.SetGetExtECVersion(ec.GetExtECVersion);
    core.SetExtECProcessSpkrBlock(ec.ExtECProcessSpkrBlock);
    core.SetExtECProcessMicBlock(ec.ExtECProcessMicBlock);
    core.SetCloseExtEC(ec.CloseExtEC);
  } else {
    Log(log_, QStringLiteral("No external echo dll found."), 3);
  }
  // The core takes its first eight calls of this entry as the resampling filter tables.
  for (const ResamplingTable& table : ResamplingTables()) {
    core.CreateStunServer(reinterpret_cast<int*>(const_cast<float*>(table.Coefficients.data())));
  }
  core.SetFaxParameters(VOIP_INVALID_ID, const_cast<TFaxOverlayImages*>(GetFaxOverlayImages()));
  CoreEventCallbacks* callbacks = nullptr;
  if (core.CreateCallbacks(kCallbackInterfaceVersion, &callbacks) != VOIP_OK || !callbacks) {
    throw std::runtime_error(
        Utf8(globals_->LanguageSystem()->GetText("error_callmanager_init_failed")).toStdString());
  }
  CoreCallbacks = callbacks;
  lines_ = std::make_unique<TPhoneLines>(*globals_, LineCount());
  // A call keeps a pointer to its account: no account goes while one of its calls exists.
  globals_->AccountSystem()->HasCall = [this](const TAccount& account) {
    return lines_ && lines_->HasCallOf(account);
  };
  history_ = std::make_unique<THistoryStore>(globals_->DataFolder, globals_->ExeFolder);
  history_->Load();
  ConnectHistory(
      *lines_, *history_,
      [this] {
        // Entries arrive inside the core's poll, where no modal run may start.
        QMetaObject::invokeMethod(
            this,
            [this] {
              ShowMessageBox(globals_->LanguageSystem()->GetText("error"),
                             globals_->LanguageSystem()->GetText("error_appending_history_file"),
                             0);
            },
            Qt::QueuedConnection);
      },
      [this](const THistoryEntry& entry) {
        // A history window not made yet reads the whole store when it is.
        if (history_form_) {
          history_form_->DisplayEntry(entry);
        }
        view_->FillAgentHistory(history_->Entries());
      });
  if (history_form_) {
    history_form_->SetStore(history_.get());
  }
  handlers_ = std::make_unique<TCoreEventHandlers>(*globals_, *lines_);
  handlers_->AskOpenUrl = [this](const QString& url) { view_->AskOpenUrl(url); };
  handlers_->OpenWebAddress = [this](const QString& url) { view_->Agent->OpenWebAddress(url); };
  if (conference_form_) {
    conference_form_->Init(*lines_, *globals_);
  }
  // The conference window follows every call that talks: the first such call makes it.
  handlers_->OnLineCallTalking = [this](TPhoneLine& line) {
    ConferenceForm()->AddLineToList(line);
  };
  handlers_->OnLineCallEnded = [this](TPhoneLine& line) {
    if (conference_form_) {
      conference_form_->RemoveLineFromLists(line);
    }
  };
  handlers_->OnConferenceMemberLeft = [this](TPhoneLine* line) {
    if (line) {
      ConferenceForm()->AddLineToList(*line);
    }
    ConferenceForm()->DestroyConferenceIfEmpty();
    if (line && line == lines_->SelectedLine()) {
      ConferenceForm()->SetConferenceHold(true);
    }
  };
  handlers_->Install(CoreCallbacks);
  if (InstallCoreHandlers) {
    InstallCoreHandlers(CoreCallbacks);
  }
  core.SetEchoLevelNear(-26.0f);
  core.SetEchoLevelFar(-42.0f);
  core.SetEchoLevelSingle(-29.0f);
  ActivateProtocolOptions();
  ActivateRtpOptions();
}

void TNimbaloMainF::InitializeSounds() {
  Log(log_, QStringLiteral("Application : initialize sounds"), 3);
  globals_->AudioSystem()->PrepareSounds();
}

int TNimbaloMainF::LineCount() const {
  // The provider layout always has its two lines.
  return globals_->EditionStyle == 3 ? 2 : std::max(1, globals_->NumberOfLines);
}

void TNimbaloMainF::SchedulePendingAccountFiles() {
  // Everything the command line left waits for the event loop (never inside a core poll).
  if (command_actions_) {
    command_actions_->Schedule();
  }
}

bool TNimbaloMainF::LoadExternalEchoCanceller() {
  // Only the program's own library folder is searched: a library found anywhere else is not ours.
  const QString path = QString::fromStdString(LibraryFolderOf(ExecutableFolder())) +
                       QStringLiteral("libexternalec.so");
  void* library =
      dlopen(QFile::encodeName(QDir::cleanPath(path)).constData(), RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    return false;
  }
  TExternalEchoCanceller found;
  void** targets[] = {&found.InitExtEC, &found.GetExtECVersion, &found.ExtECProcessSpkrBlock,
                      &found.ExtECProcessMicBlock, &found.CloseExtEC};
  const char* names[] = {"InitExtEC", "GetExtECVersion", "ExtECProcessSpkrBlock",
                         "ExtECProcessMicBlock", "CloseExtEC"};
  for (std::size_t i = 0; i < 5; ++i) {
    *targets[i] = dlsym(library, names[i]);
    if (!*targets[i]) {
      dlclose(library);
      return false;
    }
  }
  ExternalEchoCanceller() = found;
  return true; // the library stays loaded for the life of the process
}

void TNimbaloMainF::FinalizeApplication() {
  Log(log_, QStringLiteral("Application : finalizing"), 3);
  if (globals_) {
    globals_->OnAgentListsChanged = nullptr;
  }
  fax_watcher_.reset();
  FinalizeVoip();
  FinalizeVariables();
}

void TNimbaloMainF::FinalizeVoip() {
  Log(log_, QStringLiteral("Application : finalizing voip"), 3);
  // The refresh thread ends first: nothing refreshes lines that are going away.
  duration_thread_.reset();
  poll_t_->SetEnabled(false);
  config_update_timer_->SetEnabled(false);
  audio_device_detection_t_->SetEnabled(false);
  device_monitor_.reset();
  if (view_) {
    view_->DropLines();
  }
  // A call still up when the program leaves is a call that happened: it ends now, and the
  // history says so.
  if (lines_) {
    lines_->EndAllCalls();
  }
  if (network_detector_) {
    Log(log_, QStringLiteral("Stoping network detection thread."), 3);
    network_detector_.reset();
  }
  if (globals_) {
    // The plug-ins close before the lines their handlers act on go.
    globals_->AudioSystem()->FreeExternalDevices();
  }
  handlers_.reset();
  lines_.reset();
  if (const auto shutdown = Voip().Shutdown) {
    shutdown();
  }
  core_initialised_ = false;
  // The core made the callback record for us; with the core down nothing reads it any more.
  if (CoreCallbacks && Voip().FreeCallbacks) {
    Voip().FreeCallbacks(CoreCallbacks);
    CoreCallbacks = nullptr;
  }
}

void TNimbaloMainF::FinalizeVariables() {
  Log(log_, QStringLiteral("Application : finalizing vars"), 3);
  // The options dialog and its pages refer to the globals and the configuration.
  options_form_.reset();
  options_password_form_.reset();
  options_.reset();
  globals_.reset();
}

} // namespace vkx::app
