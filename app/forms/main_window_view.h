// TMainWindowView: the face of the main window: the controls the skin creates, their wiring to
// the window's commands, the line buttons, the full and compact views, the satellite windows
// (key pad, additional strip, incoming-call prompts, message box, log window), the tray icon and
// the duration refresh that keeps the shown call current. Lines are reached by number, never by
// a pointer kept across a rebuild of the lines.
// The layout and skinning are in main_window_view.cpp, the commands in main_window_commands.cpp,
// the tray icon and the duration refresh in main_window_tray.cpp.
#pragma once

#include "forms/about_form.h"
#include "forms/additional_main_form.h"
#include "forms/agent_console.h"
#include "forms/attended_transfer_form.h"
#include "forms/choose_voicemail_form.h"
#include "forms/dtmf_form.h"
#include "forms/hints_form.h"
#include "forms/incoming_call_reaction_form.h"
#include "forms/log_form.h"
#include "forms/messagebox_form.h"
#include "forms/nimbalo_call_info_form.h"
#include "forms/open_url_form.h"
#include "forms/quickdial_form.h"
#include "forms/telharbour_phone_line.h"
#include "forms/typed_keys.h"

#include <QDate>
#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QObject>
#include <QPointer>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

class QMenu;
class QSystemTrayIcon;
class QKeyEvent;
class QComboBox;

namespace vkx::app {

class TNimbaloMainF;
class TGlobalPhoneVariables;
class TPhoneLine;
class TPhoneLines;
class TCall;

// The sizes the tray icon is offered at, and the icon made from the skin's tray picture (its
// magenta background transparent) at each of them.
inline constexpr int kTrayIconSizes[] = {16, 20, 22, 24, 32, 40, 48, 64};
QIcon TrayIconOf(const QImage& picture);

class TMainWindowView : public QObject {
  Q_OBJECT
public:
  explicit TMainWindowView(TNimbaloMainF& form);
  ~TMainWindowView() override;

  // Skins the main window and its dialogs (once, at start-up) and registers their language
  // routines.
  void ApplySkins(skin::TKvSkinDataParser& parser);
  void ApplyLanguage(TLanguageSystem& language);
  // Creates the line buttons for the current lines and wires the lines' notifications.
  void LayOutLines();
  void UpdateLineButtons();
  // The lines are about to go: their buttons and prompts go first.
  void DropLines();
  void SetFullView(bool full);
  bool FullView = true;
  void ShowMainWindow(bool show);
  // A click on the tray icon: after the start-up it shows or hides the main window; during
  // it, it brings up the provisioning login while that runs.
  void TrayIconClick();
  // Makes and shows the tray icon with the tray menu, once: nothing the main window's first
  // frame shows, so the start makes it after that frame (or before a dialog that shows before
  // the main window, which the icon brings up). Until then `Tray` is null.
  void CreateTrayIcon();

  // One pass of the duration refresh (on the GUI thread).
  void DurationRefresh();
  // Whether the duration refresh needs its worker thread: while some line has a call. Without
  // one the same passes come from a GUI timer and no thread wakes for them.
  bool DurationNeedsWorker() const;

  // Commands.
  void DialBClick();
  void HangupBClick();
  void HoldBClick();
  void TransferBClick();
  void ForwardBClick();
  void DNDBClick();
  void InputMuteBClick();
  void OutputMuteBClick();
  void BackspaceBClick();
  void ShowDTMFBClick();
  void ShowAdditionalMainBClick();
  void ToggleView();
  void ShowLogPMIClick();
  void HistoryBClick();
  void VoicemailBClick();
  // Faces of the history buttons (blinking while missed calls or new messages wait) and of the
  // voice-mail button.
  void UpdateHistoryButton(bool seen);
  void UpdateVoicemailButton(bool noNewMessages);
  // The record button: starts or stops recording the selected line's call, then shows whether
  // it records.
  void RecordToggleBClick();
  void UpdateRecordButton(bool recording);
  // Shows the history window (set by the main window).
  std::function<void()> OnShowHistory;
  void AboutPMIClick();
  void ExitMIClick();
  void SendKey(int key);
  // Shows the key pad button of a DTMF key (0 to 15) pressed for a moment.
  void FlashKeypadKey(int key);
  // The main window's keyboard input (released keys; the keys typed in the DTMF and quick-dial
  // windows as well).
  void KeyUp(QKeyEvent* event);
  void ExtensionCChange();
  // A number typed elsewhere (a handset's keys): shown in the number display, whose change
  // handler then runs.
  void ShowNumber(const QString& text);
  void SelectLine(TPhoneLine* line);
  TPhoneLine* DialNumber(const QString& number, class TAccount* account);

  void UpdateCallButtons();
  void UpdateTransferButton(bool transferMode);
  // The forwarding and DND settings changed elsewhere (automation): the buttons show them. The
  // transfer button shows forwarding again once it no longer serves a transfer.
  void ShowForwardingState();
  void ShowDoNotDisturb();
  void UpdateSpeakerButton(bool muted);
  void UpdateMicrophoneButton(bool muted);
  void PlaceSatellites();
  // The call-information window follows the main window (see TNimbaloCallInfoF::Place).
  void PlaceCallInfo();
  // Shows the stored volumes on the sliders (stores nothing back) and the levels on the meters.
  void UpdateVolumeControls();
  void UpdateLevelMeters();
  void InputVolumeTBChange();
  void OutputVolumeTBChange();

  // The skin-created control of that name on the main window, or null.
  QWidget* Control(const char* name) const;
  skin::TKvBitmapButton* Button(const char* name) const;
  QLabel* Label(const char* name) const;
  const std::vector<skin::TKvBitmapButton*>& LineButtons() const { return line_buttons_; }
  // The lines' faces in the provider layout (empty in the other layouts).
  const std::vector<std::unique_ptr<TTelharbourPhoneLine>>& ProviderLines() const {
    return provider_lines_;
  }
  TIncomingCallReactionF* Prompt(int lineNumber) const;

  std::unique_ptr<TMessageBoxF> MessageBox;
  std::unique_ptr<TLogF> LogForm;
  std::unique_ptr<TDTMFF> DTMFForm;
  std::unique_ptr<TAdditionalMainF> AdditionalForm;
  std::unique_ptr<TNimbaloCallInfoF> CallInfoForm;
  std::unique_ptr<TAboutF> AboutForm;
  std::unique_ptr<TQuickDialF> QuickDialForm;
  std::unique_ptr<TAgentConsole> Agent;
  // Refills the reason lists and the quick-dial list box from the globals, and the agent's
  // recent numbers from `history` (main window and key pad, where the skin has them).
  void FillAgentLists(const std::vector<struct THistoryEntry>* history);
  void FillAgentHistory(const std::vector<struct THistoryEntry>& history);
  void QuickDialEntryDblClick(int entryId);
  // A peer's web address offered to the user (made on first use; opened only when http/https).
  void AskOpenUrl(const QString& url);
  std::unique_ptr<TOpenURLF> OpenUrlForm;
  std::unique_ptr<TChooseVoicemailF> VoicemailForm;
  // Shows the named hint while hints are on, always from the event loop (core handlers ask for
  // hints inside the core's poll). The window is made and the file read at the first request.
  void ShowHint(const QString& name);
  std::unique_ptr<THintsF> HintsForm;
  // Made at the first transfer.
  std::unique_ptr<TAttendedTransferF> TransferForm;
  // The call-information window shows `line` (when the main window is visible).
  void ShowCallInfo(const TPhoneLine* line);
  bool eventFilter(QObject* watched, QEvent* event) override;
  QSystemTrayIcon* Tray = nullptr;
  // A tray shows the icon now (the window can go there and come back).
  bool TrayShown() const;
  QMenu* TrayMenu = nullptr;
  bool DTMFShown = false;
  bool AdditionalShown = false;
  bool SpeakerMuted = false;
  bool MicrophoneMuted = false;

private:
  TGlobalPhoneVariables& G() const;
  TPhoneLines* Lines() const;
  TPhoneLine* SelectedLine() const;
  QString Text(const char* key) const;
  void WireButton(const char* control, const char* faces, std::function<void()> click);
  void SetFaces(skin::TKvBitmapButton* button, const char* faces);
  void SetText(const char* label, const QString& text);
  // A name too long for its label ends in an ellipsis; the whole text is then the label's hint.
  void SetElidedText(const char* label, const QString& text);
  // Sets the label's text colour only when it differs (a palette change repaints).
  static void SetTextColor(QLabel* label, const QColor& color);
  void LineStateChanged(TPhoneLine& line);
  void AskTransfer(TPhoneLine& line, const QString& name, const QString& uri);
  void ShowPromptForRinging(int lineNumber, int callId);
  // The tray menu, which is also the window's context menu and holds its Alt keys.
  void CreateTrayMenu();
  // The hint buttons among those `button` finds by name (the main window's, the strip's).
  void WatchHintButtons(const std::function<QWidget*(const char*)>& button);
  // Typed characters aimed at the window's drop-downs and lists go to the number display.
  void WatchTypedCharacters();
  void FillAccounts();

  TNimbaloMainF& form_;
  skin::TKvSkinDataParser* parser_ = nullptr;
  // What each key typed in these windows when it went down.
  TTypedKeys typed_keys_;
  // The skin's controls by name, each looked up once (the refresh asks for them twice a second,
  // and the skin's registry builds a key for every question); applying the skins empties it. A
  // control that went away is looked up again.
  struct FoundControl {
    QPointer<QWidget> Widget;
    bool Exists = false;
  };
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view name) const {
      return std::hash<std::string_view>{}(name);
    }
  };
  mutable std::unordered_map<std::string, FoundControl, NameHash, std::equal_to<>> controls_;
  // The date the date label shows, and the text (with its notice) and width the registration
  // label was fitted to: worked out again only when they change.
  QDate shown_date_;
  QString registration_fitted_;
  int registration_fitted_width_ = -1;
  std::vector<skin::TKvBitmapButton*> line_buttons_;
  // The face template each line button was last given (one of LineTemplate's names), or null.
  std::vector<const char*> line_faces_;
  std::vector<std::unique_ptr<TTelharbourPhoneLine>> provider_lines_;
  std::vector<std::unique_ptr<TIncomingCallReactionF>> prompts_;
  QComboBox* account_combo_ = nullptr;
  // The satellites the compact view hid, shown again with the full view.
  bool restore_dtmf_ = false;
  bool restore_additional_ = false;
  // The hold timer's colour from the skin: a hold under a minute is shown in it (the display's
  // own text colour keeps it readable on the skin's background), a longer one in red.
  QColor hold_color_;
  // The registration label's colour from the skin (a failed registration shows in red).
  QColor registration_color_;
  int blink_counter_ = 0;
  bool hold_blink_phase_ = false;
  bool history_blink_phase_ = false;
  // The history buttons blink (missed calls or new messages are waiting).
  bool history_blinking_ = false;
  // The transfer button acts as transfer (a call talks) rather than forwarding.
  bool transfer_mode_ = false;
  // The faces last set on the history and voice-mail buttons (-1: none yet).
  int history_seen_ = -1;
  int voicemail_quiet_ = -1;
};

} // namespace vkx::app
