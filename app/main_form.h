// TNimbaloMainF: the main window's spine: the two start-up phases (InitApplication and
// ActivateApplication) with the core's preparation, the poll timer that drives the core on the
// GUI thread, the option groups that live in the core, and the shutdown path.
// Its members are spread by concern: start-up and shutdown in main_form.cpp, option activation
// and the settings files in main_form_options.cpp, the windows its commands open and the message
// boxes in main_form_commands.cpp, the timers, the tray and the outside events in
// main_form_events.cpp.
#pragma once

#include "skin/kv_form.h"
#include "ui/timer.h"
#include "working_set.h"

#include <QSet>
#include <QStringList>
#include <functional>
#include <memory>

namespace vkx::skin {
class TSkinImageListsF;
class TKvSkinDataParser;
} // namespace vkx::skin

namespace vkx::app {

struct CoreEventCallbacks;
class TGlobalPhoneVariables;
class TLogSystem;
class TNimbaloOptions;
class TPhoneLines;
class THistoryStore;
class THistoryF;
class TForwardingF;
class TLoginF;
class TSplashScreenF;
class TFaxAdvancedSendF;
class TFolderWatch;
class TConferenceF;
class TAddressBookF;
class TAddressBookFile;
class TCoreEventHandlers;
class TNetworkDetector;
class TMainWindowView;
class TDurationThread;
class TDeviceChangeMonitor;
class TCommandLine;
class TCommandActions;
class TSystemIntegration;
class TTreeViewOptionsF;
class TOptionsPasswordProtectionF;

class TNimbaloMainF : public skin::TKovalinForm {
  Q_OBJECT
public:
  explicit TNimbaloMainF(QWidget* parent = nullptr);
  ~TNimbaloMainF() override;

  bool InitApplication(TLogSystem* log, const QStringList& arguments);
  bool ActivateApplication();
  void FinalizeApplication();

  // Option activation: each routine pushes one group of stored values to where it takes
  // effect (the core, the systems, the window).
  // Shuts the core down and initialises it again with the protocol options; every sound and
  // user of the old core is gone afterwards.
  void ActivateProtocolOptions();
  // Hands the program's sounds to the core (after each initialisation of the core).
  void InitializeSounds();
  void ActivateRtpOptions();
  void ActivateDiagnosticOptions();
  void ActivateAllOptions();
  void ActivateGeneralOptions();
  void ActivateAdditionalGeneralOptions();
  // Writes the configuration (data folder, then program folder); tells the user on failure.
  // False when neither could be written.
  bool SaveConfiguration();
  void ActivateStunOptions();
  void ActivateAccountOptions();
  void ActivateIntegrationOptions();
  void ActivateGeneralAppearanceOptions();
  void ApplyAlwaysOnTop();
  void ActivateAudioDeviceOptions();
  void ActivateAudioGeneralOptions();
  void ActivateAppearanceOptions();
  void ActivateCodecOptions();
  void ActivateFaxOptions();
  void ActivateRestrictionsOptions();
  void ActivateNetworkOptions();
  // Imports an account file; the account is added (or replaces the one of the same name) and
  // registered only when the user agrees.
  void ActivateAccountFile(const QString& fileName);
  // The optional external echo canceller beside the program; true when all five functions
  // were found.
  static bool LoadExternalEchoCanceller();

  // An argument handed over by a second instance.
  void HandOverArgument(const QString& argument);

  // Tells the user (the skinned message box once it exists; stderr where nobody can see).
  void ShowMessage(const QString& caption, const QString& text);
  // Loads "addressbook.conf" (data folder, then program folder) into the globals' list; a
  // broken file is kept aside and the user told.
  void LoadAddressBook();
  // The message box: style 0 (OK) answers mrOk, style 1 (Yes/No) mrYes or mrNo. Where nobody
  // can answer, the text goes to stderr and a question is answered No.
  int ShowMessageBox(const QString& caption, const QString& text, int style);

  // The forwarding and auto-answer settings, shown modally; the modal result.
  int ShowForwardingDialog();
  TForwardingF* ForwardingForm() const { return forwarding_form_.get(); }
  // Asks the balance of the provisioned account and shows it; a failure is only logged.
  void RequestBalance();
  // Replaces the provisioning login dialog at start-up (tests); answers false when cancelled.
  std::function<bool(QString& user, QString& password)> AskLoginForProvisioning;
  // The provisioning login dialog (made when start-up first needs it).
  TLoginF* LoginForm() const { return login_form_.get(); }
  // The options command: the options password when one is set, then the options dialog
  // (made on first use), shown modally. False when nothing was shown.
  bool ShowOptionsDialog();
  // The options dialog, made on first use.
  TTreeViewOptionsF* OptionsForm();
  TOptionsPasswordProtectionF* OptionsPasswordForm() const { return options_password_form_.get(); }
  // The fax sending dialog with `faxPath` chosen (empty: none); while it is open only its list
  // is refreshed. Runs from the event loop, never inside the core's poll.
  void ShowFaxSend(const QString& faxPath);
  TFaxAdvancedSendF* FaxSendForm() const { return fax_send_form_.get(); }
  // The conference and address book windows, made when first asked for.
  TConferenceF* ConferenceForm();
  TAddressBookF* AddressBookForm();
  // Saves the address list: the data folder's "addressbook.conf", else the program folder's
  // (without a data folder the working directory's); false when neither could be written.
  bool SaveAddressBook();
  // The fax folder changed: a fax file that was not there before is offered for sending.
  void FaxFolderChanged();

  // Installs the program's handlers into the core's record (the core event handler units).
  std::function<void(CoreEventCallbacks*)> InstallCoreHandlers;

  // Ends the program: the configuration is saved and the message loop quits.
  void Exit();

  bool Starting = true;
  bool ShownOnce = false;
  bool Terminating = false;
  // A modal dialog runs.
  bool ModalActive = false;
  int DialRegexId = -1;
  CoreEventCallbacks* CoreCallbacks = nullptr;
  QStringList PendingArguments;
  // The desktop integration of the running program (unset in tests that do not want it).
  TSystemIntegration* Integration = nullptr;
  TCommandLine* CommandLine() const { return command_line_.get(); }
  TCommandActions* CommandActions() const { return command_actions_.get(); }

  TGlobalPhoneVariables* Globals() const { return globals_.get(); }
  TNimbaloOptions* Options() const { return options_.get(); }
  TPhoneLines* Lines() const { return lines_.get(); }
  // The call history window, made when first asked for.
  THistoryF* HistoryForm();
  // The start-up picture (interactive starts only; hidden once the main window's first frame
  // is painted, or at once when a message box or a failure comes first).
  TSplashScreenF* SplashScreen() const { return splash_.get(); }
  TCoreEventHandlers* Handlers() const { return handlers_.get(); }
  TMainWindowView* View() const { return view_.get(); }
  skin::TSkinImageListsF* SkinImageLists() const { return skin_lists_.get(); }
  skin::TKvSkinDataParser* SkinDataParser() const { return skin_parser_.get(); }
  TDurationThread* DurationThread() const { return duration_thread_.get(); }
  // A device came, went or changed: a burst of notices leads to one audio device check 2.5 s
  // after the last of them.
  void DeviceChanged(bool arrived, bool removed, const QString& name);
  ui::TTimer& AudioDeviceDetectionT() { return *audio_device_detection_t_; }
  // The routing table changed: the accounts register again.
  void NetworkChanged();
  ui::TTimer& PollT() { return *poll_t_; }
  // Every ten minutes: our call URL handler entry is written again while the option is on (a
  // desktop clean-up may have dropped it); the user's default handlers are never touched.
  ui::TTimer& ConfigUpdateTimer() { return *config_update_timer_; }
  void ConfigUpdateTimerTimer();

protected:
  void closeEvent(QCloseEvent* event) override;
  void moveEvent(QMoveEvent* event) override;
  void showEvent(QShowEvent* event) override;

private:
  void InitVariables(const QStringList& arguments);
  void ParseCommandLine(const QStringList& arguments);
  void LoadConfiguration();
  // provision.conf and the configuration download, with the login where the file asks for one.
  void ProvisionAtStartup();
  void InitializeVoip();
  // Runs the pending account-file imports from the event loop (never inside a core poll).
  void SchedulePendingAccountFiles();
  void FinalizeVoip();
  void FinalizeVariables();
  void OnPollTimer();
  // A device change settled: one audio device check.
  void AudioDeviceDetectionTTimer();
  void FailPhase(const QString& type, const QString& message);

  void CreateSkin();
  // Gives the main window's button of that name, and the extra-button strip's, `command` where
  // the window has not given them one of its own.
  void OfferCommand(const char* button, const std::function<void()>& command);
  int LineCount() const;
  void HideSplashScreen();
  void WatchFaxFolder();
  // The skinned login dialog for provisioning; false when cancelled.
  bool AskProvisionLogin(QString& user, QString& password);

  TLogSystem* log_ = nullptr;
  std::unique_ptr<skin::TSkinImageListsF> skin_lists_;
  std::unique_ptr<skin::TKvSkinDataParser> skin_parser_;
  std::unique_ptr<TGlobalPhoneVariables> globals_;
  std::unique_ptr<TNimbaloOptions> options_;
  std::unique_ptr<ui::TTimer> poll_t_;
  std::unique_ptr<ui::TTimer> config_update_timer_;
  std::unique_ptr<ui::TTimer> audio_device_detection_t_;
  std::unique_ptr<TDeviceChangeMonitor> device_monitor_;
  std::unique_ptr<TAddressBookFile> address_book_;
  // Declared before the lines: their history callback appends to it until they are gone.
  std::unique_ptr<THistoryStore> history_;
  std::unique_ptr<THistoryF> history_form_;
  std::unique_ptr<TForwardingF> forwarding_form_;
  std::unique_ptr<TLoginF> login_form_;
  std::unique_ptr<TSplashScreenF> splash_;
  // The splash was taken down (it is shown once).
  bool splash_gone_ = false;
  std::unique_ptr<TFaxAdvancedSendF> fax_send_form_;
  std::unique_ptr<TConferenceF> conference_form_;
  std::unique_ptr<TAddressBookF> address_book_form_;
  std::unique_ptr<TOptionsPasswordProtectionF> options_password_form_;
  std::unique_ptr<TTreeViewOptionsF> options_form_;
  // Watches the fax folder the print-to-fax printer fills; the fax files seen so far.
  std::unique_ptr<TFolderWatch> fax_watcher_;
  QSet<QString> known_faxes_;
  std::unique_ptr<TPhoneLines> lines_;
  std::unique_ptr<TCoreEventHandlers> handlers_;
  std::unique_ptr<TNetworkDetector> network_detector_;
  std::unique_ptr<TMainWindowView> view_;
  std::unique_ptr<TDurationThread> duration_thread_;
  TWorkingSetTrimThread working_set_trim_;
  std::unique_ptr<TCommandLine> command_line_;
  std::unique_ptr<TCommandActions> command_actions_;
  bool polling_ = false;
  bool core_initialised_ = false;
};

} // namespace vkx::app
