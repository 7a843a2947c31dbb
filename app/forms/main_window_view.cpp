#include "forms/main_window_view.h"

#include "forms/login_form.h"

#include "account_system.h"
#include "app_globals.h"
#include "audio_system.h"
#include "config_file.h"
#include "core_binding.h"
#include "core_event_handlers.h"
#include "external_device_plugin_system.h"
#include "language_system.h"
#include "log_service.h"
#include "main_form.h"
#include "phone_lines.h"
#include "skin/kv_track_bar_and_progress_bar.h"
#include "skin/skin_data_parser.h"
#include "skin/skin_image_lists_mervak_form.h"
#include "skin/skin_values.h"
#include "skin/xi_track_bar.h"
#include "ui/modal.h"

#include <QApplication>
#include <QComboBox>
#include <QDateTime>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QListWidget>
#include <QMenu>
#include <QScreen>
#include <QStatusBar>
#include <QSystemTrayIcon>
#include <QTimer>
#include <algorithm>
#include <cmath>
#include <utility>

namespace vkx::app {

namespace {

bool Talking(const TCall* call) {
  return call && (call->State == TCallState::EarlyMedia || call->State == TCallState::Up ||
                  call->State == TCallState::Fax);
}

QString Hms(qint64 seconds) {
  seconds = std::max<qint64>(0, seconds);
  return QStringLiteral("%1:%2:%3")
      .arg(seconds / 3600, 2, 10, QLatin1Char('0'))
      .arg(seconds / 60 % 60, 2, 10, QLatin1Char('0'))
      .arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

QString Ns(qint64 seconds) {
  seconds = std::max<qint64>(0, seconds);
  return QStringLiteral("%1:%2")
      .arg(seconds / 60 % 60, 2, 10, QLatin1Char('0'))
      .arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

// The main window's key pad by DTMF key number (0-9, "*", "#", A-D) with its faces.
constexpr const char* kKeypad[16][2] = {
    {"SkinMainDTMF0B", "btn_digit_0"},     {"SkinMainDTMF1B", "btn_digit_1"},
    {"SkinMainDTMF2B", "btn_digit_2"},     {"SkinMainDTMF3B", "btn_digit_3"},
    {"SkinMainDTMF4B", "btn_digit_4"},     {"SkinMainDTMF5B", "btn_digit_5"},
    {"SkinMainDTMF6B", "btn_digit_6"},     {"SkinMainDTMF7B", "btn_digit_7"},
    {"SkinMainDTMF8B", "btn_digit_8"},     {"SkinMainDTMF9B", "btn_digit_9"},
    {"SkinMainDTMFStarB", "btn_asterisk"}, {"SkinMainDTMFNumberB", "btn_pound"},
    {"SkinMainDTMFAB", "btn_letter_a"},    {"SkinMainDTMFBB", "btn_letter_b"},
    {"SkinMainDTMFCB", "btn_letter_c"},    {"SkinMainDTMFDB", "btn_letter_d"}};
// How long a key pad button shows a key sent from the keyboard.
constexpr int kKeyFlashMs = 400;

// The template each face of a line button shows.
const char* LineTemplate(TLineFace face) {
  switch (face) {
  case TLineFace::Ringing:
    return "btn_middle_line_ringing";
  case TLineFace::Selected:
    return "btn_middle_line_selected";
  case TLineFace::Active:
    return "btn_middle_line_talking";
  case TLineFace::Conference:
    return "btn_middle_line_conference";
  case TLineFace::HoldBlink:
    return "btn_middle_line_hold_blink";
  case TLineFace::Idle:
    break;
  }
  return "btn_middle_line_normal";
}

// The DTMF event of a typed character: 0-9, "*" 10, "#" 11, A-D 12 to 15; -1 for others.
int DtmfKeyOf(QChar c) {
  if (c >= QLatin1Char('0') && c <= QLatin1Char('9')) {
    return c.unicode() - '0';
  }
  if (c == QLatin1Char('*')) {
    return 10;
  }
  if (c == QLatin1Char('#')) {
    return 11;
  }
  const QChar u = c.toUpper();
  if (u >= QLatin1Char('A') && u <= QLatin1Char('D')) {
    return 12 + (u.unicode() - 'A');
  }
  return -1;
}

} // namespace

TMainWindowView::TMainWindowView(TNimbaloMainF& form) : QObject(&form), form_(form) {
  MessageBox = std::make_unique<TMessageBoxF>();
  LogForm = std::make_unique<TLogF>();
  DTMFForm = std::make_unique<TDTMFF>();
  AdditionalForm = std::make_unique<TAdditionalMainF>();
  QuickDialForm = std::make_unique<TQuickDialF>();
  Agent = std::make_unique<TAgentConsole>(this);
  // A failed agent fetch is told from the event loop (its answer may arrive anywhere).
  Agent->ShowError = [this](const QString& message) {
    QTimer::singleShot(0, this, [this, message] { form_.ShowMessage(Text("error"), message); });
  };
}

TMainWindowView::~TMainWindowView() {
  if (Tray) {
    Tray->hide();
  }
}

TGlobalPhoneVariables& TMainWindowView::G() const {
  return *form_.Globals();
}

TPhoneLines* TMainWindowView::Lines() const {
  return form_.Lines();
}

TPhoneLine* TMainWindowView::SelectedLine() const {
  return Lines() ? Lines()->SelectedLine() : nullptr;
}

QString TMainWindowView::Text(const char* key) const {
  return G().LanguageSystem()->GetText(key);
}

QWidget* TMainWindowView::Control(const char* name) const {
  if (!parser_) {
    return nullptr;
  }
  const std::string_view key(name);
  auto it = controls_.find(key);
  if (it == controls_.end() || (it->second.Exists && !it->second.Widget)) {
    QWidget* widget = parser_->GetControl(QLatin1String(name), &form_);
    it =
        controls_.insert_or_assign(std::string(key), FoundControl{widget, widget != nullptr}).first;
  }
  return it->second.Widget.data();
}

skin::TKvBitmapButton* TMainWindowView::Button(const char* name) const {
  return dynamic_cast<skin::TKvBitmapButton*>(Control(name));
}

QLabel* TMainWindowView::Label(const char* name) const {
  return dynamic_cast<QLabel*>(Control(name));
}

void TMainWindowView::SetFaces(skin::TKvBitmapButton* button, const char* faces) {
  if (button && parser_) {
    skin::ApplyButtonImages(button, parser_->GetButtonImages(QLatin1String(faces)));
    button->update();
  }
}

void TMainWindowView::WireButton(const char* control, const char* faces,
                                 std::function<void()> click) {
  skin::TKvBitmapButton* button = Button(control);
  if (!button) {
    return;
  }
  if (faces) {
    SetFaces(button, faces);
  }
  button->OnClick = std::move(click);
}

void TMainWindowView::SetText(const char* label, const QString& text) {
  if (QLabel* l = Label(label); l && l->text() != text) {
    l->setText(text);
  }
}

void TMainWindowView::SetElidedText(const char* label, const QString& text) {
  if (QLabel* l = Label(label)) {
    const QString shown = l->fontMetrics().elidedText(text, Qt::ElideRight, l->width());
    if (l->text() != shown) {
      l->setText(shown);
      l->setToolTip(shown == text ? QString() : text);
    }
  }
}

void TMainWindowView::SetTextColor(QLabel* label, const QColor& color) {
  if (label && label->palette().color(QPalette::WindowText) != color) {
    QPalette p = label->palette();
    p.setColor(QPalette::WindowText, color);
    label->setPalette(p);
  }
}

void TMainWindowView::ApplySkins(skin::TKvSkinDataParser& parser) {
  parser_ = &parser;
  controls_.clear();
  shown_date_ = QDate();
  registration_fitted_width_ = -1;
  TGlobalPhoneVariables& g = G();
  g.CodecSystem()->SetSkinDataParser(&parser);
  g.AudioSystem()->SetSkinDataParser(&parser);
  const QString main = QStringLiteral("main");
  skin::ApplyFormSkin(form_, main, parser);
  parser.ApplyFormControls(main, &form_);

  WireButton("SkinCloseB", "btn_close_window", [this] { form_.close(); });
  WireButton("SkinMinimizeB", "btn_minimize_window", [this] { form_.close(); });
  WireButton("SkinDialB", "btn_dial", [this] { DialBClick(); });
  WireButton("SkinHangupB", "btn_hangup", [this] { HangupBClick(); });
  WireButton("SkinHoldB", "btn_hold", [this] { HoldBClick(); });
  WireButton("SkinTransferB", "btn_forward", [this] { ForwardBClick(); });
  WireButton("SkinHistoryB", "btn_history_normal", [this] { HistoryBClick(); });
  WireButton("SkinRecordToggleB", "btn_record_start", [this] { RecordToggleBClick(); });
  WireButton("SkinVoicemailB", "btn_voicemail", [this] { VoicemailBClick(); });
  WireButton("SkinAddressB", "btn_addressbook", nullptr);
  WireButton("SkinConferenceB", "btn_conference", nullptr);
  WireButton("SkinOptionsB", "btn_options", nullptr);
  WireButton("SkinShowDTMFB", "btn_display_dtmf", [this] { ShowDTMFBClick(); });
  WireButton("SkinShowQuickDialB", "btn_display_quickdial", [this] { ToggleView(); });
  for (const char* name : {"SkinInputVolumeTBPB", "SkinOutputVolumeTBPB"}) {
    const bool input = name[4] == 'I';
    if (auto* slider = dynamic_cast<skin::TKovalinTrackBarAndProgressBar*>(Control(name))) {
      slider->OnChange = [this, input] { input ? InputVolumeTBChange() : OutputVolumeTBChange(); };
    }
  }
  {
    const QString main = QStringLiteral("main");
    const TColor border = TDialogForm::FormColor(parser, main, "track_bar_border_color");
    const TColor inside = TDialogForm::FormColor(parser, main, "track_bar_inside_color");
    for (const char* name : {"SkinInputVolumeTB", "SkinOutputVolumeTB"}) {
      const bool input = name[4] == 'I';
      if (auto* bar = dynamic_cast<skin::TXiTrackBar*>(Control(name))) {
        bar->SetOverThumbBorderColor(border);
        bar->SetSlideBorderColor(border);
        bar->SetThumbBorderColor(border);
        bar->SetTickColor(border);
        bar->SetDownThumbBorderColor(border);
        bar->SetOverThumbFaceColor(inside);
        bar->SetOverThumbGradColor(inside);
        bar->SetSlideFaceColor(inside);
        bar->SetSlideGradColor(inside);
        bar->SetThumbFaceColor(inside);
        bar->SetThumbGradColor(inside);
        bar->SetDownThumbFaceColor(inside);
        bar->SetDownThumbGradColor(inside);
        bar->OnChange = [this, input] { input ? InputVolumeTBChange() : OutputVolumeTBChange(); };
      }
    }
  }
  WireButton("SkinInputMuteB", "btn_microphone_normal", [this] { InputMuteBClick(); });
  WireButton("SkinOutputMuteB", "btn_speaker_normal", [this] { OutputMuteBClick(); });
  for (int key = 0; key < 16; ++key) {
    WireButton(kKeypad[key][0], kKeypad[key][1], [this, key] { SendKey(key); });
    if (skin::TKvBitmapButton* b = Button(kKeypad[key][0])) {
      b->OnDblClick = b->OnClick;
    }
  }
  WireButton("SkinBackspaceB", "btn_backspace", [this] { BackspaceBClick(); });
  WireButton("SkinDNDB", "btn_dnd", [this] { DNDBClick(); });
  WireButton("SkinRegistrationIndicationB", "btn_registration_indication", nullptr);
  WireButton("SkinRedialB", "btn_redial", [this] {
    if (SelectedLine()) {
      G().NumberToDial = G().LastDialedNumber;
      DialBClick();
    }
  });
  WireButton("SkinBalanceB", "btn_balance", [this] { form_.RequestBalance(); });
  WireButton("SkinVostrelReadyB", "btn_vostrel_ready", [this] {
    if (!Agent->Ready(G())) {
      form_.ShowMessageBox(Text("notice"), Text("main_ready_no_url"), 0);
    }
  });
  if (auto* reasons = dynamic_cast<QListWidget*>(Control("SkinVostrelReasonsLB"))) {
    connect(reasons, &QListWidget::itemDoubleClicked, this, [this, reasons] {
      if (reasons->currentRow() >= 0) {
        Agent->ReasonAction(G(), reasons->currentRow());
      }
    });
  }
  if (auto* recent = dynamic_cast<QListWidget*>(Control("SkinVostrelHistoryLB"))) {
    connect(recent, &QListWidget::itemDoubleClicked, this, [this, recent] {
      if (QListWidgetItem* item = recent->currentItem()) {
        DialNumber(item->text(), nullptr);
      }
    });
  }
  if (QLabel* logo = Label("SkinLogoClickL")) {
    logo->setCursor(Qt::PointingHandCursor);
    logo->setText(QStringLiteral("Mervak"));
    logo->installEventFilter(this);
  }
  if (QLabel* hold = Label("SkinHoldDurationL")) {
    hold_color_ = hold->palette().color(QPalette::WindowText);
  }
  if (QLabel* registration = Label("SkinRegistrationL")) {
    registration_color_ = registration->palette().color(QPalette::WindowText);
  }
  account_combo_ = dynamic_cast<QComboBox*>(Control("SkinAccountC"));
  if (account_combo_) {
    connect(account_combo_, qOverload<int>(&QComboBox::activated), this, [this](int row) {
      const auto& accounts = G().AccountSystem()->Accounts();
      if (row >= 0 && row < static_cast<int>(accounts.size())) {
        G().AccountSystem()->SelectAccount(accounts[static_cast<std::size_t>(row)].get());
      }
    });
    G().AccountSystem()->OnChange = [this] { FillAccounts(); };
    FillAccounts();
  }
  if (auto* bar = dynamic_cast<QStatusBar*>(Control("SkinMainSB"))) {
    bar->setSizeGripEnabled(false);
  }
  form_.installEventFilter(this);

  // The dialogs, each followed by its language routine.
  TLanguageSystem& language = *g.LanguageSystem();
  language.RegisterApplyLanguage(this, &TMainWindowView::ApplyLanguage);
  auto onTop = [this] { return form_.Globals() && G().AlwaysOnTop; };
  DTMFForm->AlwaysOnTop = onTop;
  DTMFForm->ApplySkin(parser);
  DTMFForm->OnKey = [this](int key) { SendKey(key); };
  DTMFForm->OnHide = [this] {
    if (DTMFForm->isVisible()) {
      DTMFForm->hide();
      DTMFShown = false;
      PlaceSatellites();
    }
    if (AdditionalForm->isVisible()) {
      AdditionalForm->hide();
      AdditionalShown = false;
    }
  };
  DTMFForm->OnShowAdditional = [this] { ShowAdditionalMainBClick(); };
  DTMFForm->OnReason = [this](int row) { Agent->ReasonAction(G(), row); };
  DTMFForm->OnQuickDial = [this](int row) {
    if (QListWidgetItem* item = DTMFForm->AddressbookLB->item(row)) {
      QuickDialEntryDblClick(item->data(Qt::UserRole).toInt());
    }
  };
  DTMFForm->OnKeyRelease = [this](QKeyEvent* event) { KeyUp(event); };
  language.RegisterApplyLanguage(DTMFForm.get(), &TDTMFF::ApplyLanguage);
  MessageBox->AlwaysOnTop = onTop;
  MessageBox->ApplySkin(parser);
  language.RegisterApplyLanguage(MessageBox.get(), &TMessageBoxF::ApplyLanguage);
  LogForm->AlwaysOnTop = onTop;
  LogForm->ApplySkin(parser);
  language.RegisterApplyLanguage(LogForm.get(), &TLogF::ApplyLanguage);
  AdditionalForm->AlwaysOnTop = onTop;
  AdditionalForm->ApplySkin(parser,
                            {{QStringLiteral("SkinHistoryB"), [this] { HistoryBClick(); }},
                             {QStringLiteral("SkinVoicemailB"), [this] { VoicemailBClick(); }}});
  AdditionalForm->OnHidden = [this] { AdditionalShown = false; };
  language.RegisterApplyLanguage(AdditionalForm.get(), &TAdditionalMainF::ApplyLanguage);
  QuickDialForm->AlwaysOnTop = onTop;
  QuickDialForm->ApplySkin(parser);
  QuickDialForm->OnDial = [this](const QString& number, const QString& account) {
    G().Reasons().ClearCurrentReason();
    DialNumber(number, G().AccountSystem()->FindByName(account));
    form_.raise();
    form_.activateWindow();
  };
  QuickDialForm->OnAttached = [this] { PlaceSatellites(); };
  QuickDialForm->OnKeyRelease = [this](QKeyEvent* event) { KeyUp(event); };
  language.RegisterApplyLanguage(QuickDialForm.get(), &TQuickDialF::ApplyLanguage);
  CreateTray();
  // The menu was made after the language routine first ran: it takes its texts now.
  ApplyLanguage(language);
  UpdateTransferButton(false);
  WatchHintButtons();
}

void TMainWindowView::ShowHint(const QString& name) {
  if (!form_.Globals() || !G().ShowHints) {
    return;
  }
  QTimer::singleShot(0, this, [this, name] {
    TGlobalPhoneVariables& g = G();
    if (!g.ShowHints || !parser_ || form_.Terminating) {
      return;
    }
    if (!HintsForm) {
      HintsForm = std::make_unique<THintsF>();
      HintsForm->AlwaysOnTop = [this] { return form_.Globals() && G().AlwaysOnTop; };
      HintsForm->MainWindow = &form_;
      HintsForm->ApplySkin(*parser_);
      // The program's own folder for its data, never the working folder.
      const QString folder = g.DataFolder.isEmpty() ? g.ExeFolder : g.DataFolder;
      HintsForm->LoadHints(g, folder + QStringLiteral("hints.xml"), [this](const QString& error) {
        form_.ShowMessageBox(QStringLiteral("Error"), error, 0);
      });
    }
    HintsForm->ShowHintByName(name);
  });
}

void TMainWindowView::HistoryBClick() {
  TGlobalPhoneVariables& g = G();
  g.MissedCalls = 0;
  g.NewMessages = 0;
  UpdateHistoryButton(true);
  if (OnShowHistory) {
    OnShowHistory();
  }
  SetText("SkinHistoryInfoL", QString());
}

void TMainWindowView::VoicemailBClick() {
  if (!parser_) {
    return;
  }
  if (!VoicemailForm) {
    VoicemailForm = std::make_unique<TChooseVoicemailF>();
    VoicemailForm->AlwaysOnTop = [this] { return form_.Globals() && G().AlwaysOnTop; };
    VoicemailForm->ApplySkin(*parser_);
    G().LanguageSystem()->RegisterApplyLanguage(VoicemailForm.get(),
                                                &TChooseVoicemailF::ApplyLanguage);
  }
  if (!VoicemailForm->ShowVoicemailChoice(
          *G().AccountSystem(),
          [this](const QString& number, TAccount* account) { DialNumber(number, account); })) {
    form_.ShowMessageBox(Text("notice"), Text("main_voicemail_no_number"), 0);
  }
  G().NewMessages = 0;
  UpdateVoicemailButton(true);
}

void TMainWindowView::UpdateHistoryButton(bool seen) {
  history_seen_ = seen ? 1 : 0;
  for (skin::TKvBitmapButton* b :
       {Button("SkinHistoryB"), AdditionalForm->Button("SkinHistoryB")}) {
    if (b) {
      SetFaces(b, seen ? "btn_history_normal" : "btn_history_blink");
      b->SetHint(G().GetHistoryHint());
    }
  }
}

void TMainWindowView::UpdateVoicemailButton(bool noNewMessages) {
  voicemail_quiet_ = noNewMessages ? 1 : 0;
  for (skin::TKvBitmapButton* b :
       {Button("SkinVoicemailB"), AdditionalForm->Button("SkinVoicemailB")}) {
    if (b) {
      SetFaces(b, noNewMessages ? "btn_voicemail" : "btn_voicemail_blink");
    }
  }
}

void TMainWindowView::UpdateRecordButton(bool recording) {
  if (skin::TKvBitmapButton* b = Button("SkinRecordToggleB")) {
    SetFaces(b, recording ? "btn_record_stop" : "btn_record_start");
  }
}

void TMainWindowView::RecordToggleBClick() {
  TPhoneLine* line = SelectedLine();
  if (!line || !line->CurrentCall) {
    return;
  }
  TCall& call = *line->CurrentCall;
  if (call.Recording) {
    call.StopRecording();
  } else {
    call.StartRecording();
  }
  UpdateRecordButton(call.Recording);
}

void TMainWindowView::AskOpenUrl(const QString& url) {
  if (!parser_) {
    return;
  }
  if (!OpenUrlForm) {
    OpenUrlForm = std::make_unique<TOpenURLF>();
    OpenUrlForm->AlwaysOnTop = [this] { return form_.Globals() && G().AlwaysOnTop; };
    OpenUrlForm->ApplySkin(*parser_);
    OpenUrlForm->OpenWebAddress = [this](const QString& address) {
      return Agent->OpenWebAddress(address);
    };
    G().LanguageSystem()->RegisterApplyLanguage(OpenUrlForm.get(), &TOpenURLF::ApplyLanguage);
  }
  OpenUrlForm->ShowUrl(url);
}

void TMainWindowView::FillAgentLists(const std::vector<THistoryEntry>* history) {
  TAgentConsole::FillReasonList(dynamic_cast<QListWidget*>(Control("SkinVostrelReasonsLB")), G());
  TAgentConsole::FillReasonList(DTMFForm->ReasonsLB, G());
  TAgentConsole::FillQuickDialListBox(DTMFForm->AddressbookLB, G());
  QuickDialForm->FillQuickDialList(G());
  if (history) {
    FillAgentHistory(*history);
  }
}

void TMainWindowView::FillAgentHistory(const std::vector<THistoryEntry>& history) {
  TAgentConsole::FillAgentHistory(dynamic_cast<QListWidget*>(Control("SkinVostrelHistoryLB")),
                                  history);
}

void TMainWindowView::QuickDialEntryDblClick(int entryId) {
  G().Reasons().ClearCurrentReason();
  if (const TAddress* entry = TAgentConsole::QuickDialEntry(G(), entryId)) {
    // An entry whose account is gone dials without one.
    DialNumber(entry->Phone, G().AccountSystem()->FindByName(entry->Account));
  }
}

void TMainWindowView::FillAccounts() {
  if (!account_combo_ || !form_.Globals()) {
    return;
  }
  TAccountSystem& accounts = *G().AccountSystem();
  // Each item names the account, its registration state and its technology; the selected account
  // is shown again, or the first one when none is selected (the first account made in the options
  // dialog shows at once).
  QStringList items;
  int selected = -1;
  for (const auto& account : accounts.Accounts()) {
    QString item = account->Name;
    if (account->RegistrationState == rsRegistering) {
      item += Text("main_registering_account_state");
    } else if (account->RegistrationState == rsRegistered) {
      item += Text("main_registered_account_state");
    }
    item += account->Tech == kTechIax2 ? QStringLiteral(" (IAX)") : QStringLiteral(" (SIP)");
    if (account.get() == accounts.SelectedAccount()) {
      selected = static_cast<int>(items.size());
    }
    items << item;
  }
  if (selected < 0 && !items.isEmpty()) {
    selected = 0;
  }
  // Rebuilt only when something it shows changed.
  QStringList shown;
  for (int i = 0; i < account_combo_->count(); ++i) {
    shown << account_combo_->itemText(i);
  }
  const QSignalBlocker block(account_combo_);
  if (shown != items) {
    account_combo_->clear();
    account_combo_->addItems(items);
  }
  account_combo_->setCurrentIndex(selected);
}

bool TMainWindowView::TrayShown() const {
  return Tray && Tray->isVisible() && QSystemTrayIcon::isSystemTrayAvailable();
}

void TMainWindowView::CreateTray() {
  TrayMenu = new QMenu(&form_);
  TrayMenu->setObjectName(QStringLiteral("TrayPM"));
  auto add = [this](const char* name, const QString& caption, std::function<void()> action) {
    QAction* item = TrayMenu->addAction(caption);
    item->setObjectName(QLatin1String(name));
    connect(item, &QAction::triggered, this, std::move(action));
    return item;
  };
  // Options, the log and Exit answer their keys (Alt+O, Alt+L, Alt+X) on the main window too, and
  // the menu opens with the right button on the window: without a tray they stay reachable.
  add("OptionsPMI", QStringLiteral("Options"), [this] {
    form_.ShowOptionsDialog();
  })->setShortcut(QKeySequence(Qt::ALT | Qt::Key_O));
  QMenu* languages = TrayMenu->addMenu(QStringLiteral("Languages"));
  languages->setObjectName(QStringLiteral("LanguagesPMI"));
  for (const auto& item : G().LanguageSystem()->Languages()) {
    if (item->MenuItem()) {
      languages->addAction(item->MenuItem());
    }
  }
  add("ShowLogPMI", QStringLiteral("Show log"), [this] {
    ShowLogPMIClick();
  })->setShortcut(QKeySequence(Qt::ALT | Qt::Key_L));
  TrayMenu->addSeparator();
  add("AboutPMI", QStringLiteral("About"), [this] { AboutPMIClick(); });
  TrayMenu->addSeparator();
  add("ExitMi", QStringLiteral("Exit"), [this] {
    ExitMIClick();
  })->setShortcut(QKeySequence(Qt::ALT | Qt::Key_X));
  for (QAction* item : TrayMenu->actions()) {
    if (!item->shortcut().isEmpty()) {
      form_.addAction(item);
    }
  }
  form_.setContextMenuPolicy(Qt::CustomContextMenu);
  connect(&form_, &QWidget::customContextMenuRequested, this,
          [this](const QPoint& at) { TrayMenu->popup(form_.mapToGlobal(at)); });
  for (const char* panel : {"SkinExtensionP", "SkinVolumeP", "SkinAccountGB", "SkinLogGB"}) {
    if (QWidget* w = Control(panel)) {
      w->setContextMenuPolicy(Qt::CustomContextMenu);
      connect(w, &QWidget::customContextMenuRequested, this,
              [this, w](const QPoint& at) { TrayMenu->popup(w->mapToGlobal(at)); });
    }
  }
  // The icon is made even while the desktop has no tray: it appears when a tray starts later.
  Tray = new QSystemTrayIcon(&form_);
  if (const QImage* icon = form_.SkinImageLists() ? &form_.SkinImageLists()->TrayIconI : nullptr;
      icon && !icon->isNull()) {
    // The skin keys the icon's background with magenta; the tray shows it transparent.
    QImage keyed = icon->convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < keyed.height(); ++y) {
      auto* row = reinterpret_cast<QRgb*>(keyed.scanLine(y));
      for (int x = 0; x < keyed.width(); ++x) {
        if ((row[x] & 0xFFFFFF) == 0xFF00FF) {
          row[x] = 0;
        }
      }
    }
    Tray->setIcon(QIcon(QPixmap::fromImage(keyed)));
  }
  Tray->setToolTip(QStringLiteral("Mervak"));
  Tray->setContextMenu(TrayMenu);
  connect(Tray, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason why) {
    if (why == QSystemTrayIcon::Trigger) {
      TrayIconClick();
    }
  });
  Tray->show();
}

void TMainWindowView::TrayIconClick() {
  if (form_.Starting) {
    // During the start-up the provisioning login is the one window there is: the tray brings
    // it to the front (hiding it would answer it).
    if (TLoginF* login = form_.LoginForm(); login && login->RunningModally()) {
      login->showNormal();
      login->raise();
      login->activateWindow();
    }
    return;
  }
  ShowMainWindow(!form_.isVisible());
}

void TMainWindowView::ApplyLanguage(TLanguageSystem& language) {
  const std::pair<const char*, const char*> hints[] = {
      {"SkinDialB", "main_hint_dial_b"},
      {"SkinHangupB", "main_hint_hangup_b"},
      {"SkinHoldB", "main_hint_hold_b"},
      {"SkinHistoryB", "main_hint_history_b"},
      {"SkinVoicemailB", "main_hint_voicemail_b"},
      {"SkinAddressB", "main_hint_addressbook_b"},
      {"SkinConferenceB", "main_hint_conference_b"},
      {"SkinOptionsB", "main_hint_options_b"},
      {"SkinInputMuteB", "main_hint_mute_b"},
      {"SkinOutputMuteB", "main_hint_mute_b"},
      {"SkinDNDB", "main_hint_dnd_b"},
      {"SkinBackspaceB", "main_hint_backspace_b"},
      {"SkinBalanceB", "main_hint_balance_b"},
      {"SkinRedialB", "main_hint_redial_b"},
      {"SkinSendFaxB", "main_hint_sendfax_b"},
      {"SkinVostrelReadyB", "main_hint_ready_b"},
      {"SkinRegisterToggleB", "main_hint_login_b"},
      {"SkinShowDTMFB", "mervak_show_dtmf"},
      {"SkinShowQuickDialB", "mervak_shrink"}};
  for (const auto& [control, key] : hints) {
    if (skin::TKvBitmapButton* b = Button(control)) {
      b->SetHint(language.GetText(key));
    }
  }
  const std::pair<const char*, QString> captions[] = {
      {"SkinExtensionL", language.GetText("main_extension_c")},
      {"SkinLinesL", language.GetText("main_lines_title")},
      {"SkinVolumeL", language.GetText("main_volume_title")},
      {"SkinAccountsL", language.GetText("main_account_gb")},
      {"SkinSpeakerL", QStringLiteral("Vol")},
      {"SkinMicL", QStringLiteral("Mic")}};
  for (const auto& [control, text] : captions) {
    SetText(control, text);
  }
  UpdateTransferButton(transfer_mode_);
  for (skin::TKvBitmapButton* b :
       {Button("SkinHistoryB"), AdditionalForm->Button("SkinHistoryB")}) {
    if (b) {
      b->SetHint(G().GetHistoryHint());
    }
  }
  if (TrayMenu) {
    const std::pair<const char*, QString> items[] = {
        {"OptionsPMI", language.GetText("main_menu_options")},
        {"ShowLogPMI", language.GetText("main_menu_log")},
        {"AboutPMI",
         language.GetText("main_menu_about").replace(QLatin1String("%1"), QLatin1String("Mervak"))},
        {"ExitMi", language.GetText("main_menu_exit")}};
    for (const auto& [name, text] : items) {
      if (auto* item = TrayMenu->findChild<QAction*>(QLatin1String(name))) {
        item->setText(text);
      }
    }
    if (auto* menu = TrayMenu->findChild<QMenu*>(QStringLiteral("LanguagesPMI"))) {
      menu->setTitle(language.GetText("main_menu_languages"));
    }
  }
  UpdateLineButtons();
  UpdateCallButtons();
}

void TMainWindowView::LayOutLines() {
  for (skin::TKvBitmapButton* button : line_buttons_) {
    delete button;
  }
  line_buttons_.clear();
  provider_lines_.clear();
  for (auto& prompt : prompts_) {
    if (prompt) {
      prompt->hide();
    }
  }
  TPhoneLines* lines = Lines();
  if (!lines || !parser_) {
    return;
  }
  lines->OnLineState = [this](TPhoneLine& line) { LineStateChanged(line); };
  lines->AskTransfer = [this](TPhoneLine& line, const QString& name, const QString& uri) {
    AskTransfer(line, name, uri);
  };
  lines->ShowHint = [this](const QString& name) { ShowHint(name); };
  const QString main = QStringLiteral("main");
  auto value = [&](const char* key) {
    return skin::ReadIntegerText(
        parser_->GetFormValue(main, QLatin1String(key)).toUtf8().constData(), 0);
  };
  const int x0 = value("lines_origin_x"), y0 = value("lines_origin_y"), w = value("line_width"),
            h = value("line_height"), d = value("line_offset");
  G().LinesHoldBlink = value("lines_hold_blink") == 1;
  const bool vertical =
      parser_->GetFormValue(main, QStringLiteral("lines_style")) == QLatin1String("vertical");
  QWidget* container = form_.Client();
  if (const QString name = parser_->GetFormValue(main, QStringLiteral("lines_container_control"));
      !name.isEmpty()) {
    if (QWidget* c = parser_->GetControl(name, &form_)) {
      container = c;
    }
  }
  const int style = G().EditionStyle;
  int x = x0, y = y0;
  const int count = static_cast<int>(lines->Lines().size());
  for (int i = 0; i < count; ++i) {
    TPhoneLine& line = *lines->Lines()[static_cast<std::size_t>(i)];
    line.OnChange = [this](TPhoneLine& changed) {
      UpdateLineButtons();
      UpdateCallButtons();
      ShowCallInfo(&changed);
    };
    line.OnNumberCleared = [this](TPhoneLine&) {
      if (!provider_lines_.empty() && provider_lines_.front()->NumberLabel) {
        // The provider layout's number label is the first line's.
        provider_lines_.front()->NumberLabel->clear();
      }
      SetText("SkinExtensionDisplayL", QString());
      if (auto* box = dynamic_cast<QComboBox*>(Control("SkinExtensionC"))) {
        box->setEditText(QString());
      }
    };
    if (!vertical && style == 3) {
      // The provider layout: two pictured lines side by side.
      const QString side = i == 0 ? QStringLiteral("left") : QStringLiteral("right");
      auto face = std::make_unique<TTelharbourPhoneLine>(i, container);
      face->SetLayout(*parser_, i * 160, 0,
                      {QStringLiteral("image_lines_top_normal"),
                       QStringLiteral("image_lines_bottom_normal"),
                       QStringLiteral("image_lines_top_selected_") + side,
                       QStringLiteral("image_lines_bottom_selected_") + side,
                       QStringLiteral("image_unregistered"), QStringLiteral("image_registered")});
      const int number = i;
      face->OnClick = [this, number] {
        if (TPhoneLines* l = Lines(); l && l->Line(number)) {
          SelectLine(l->Line(number));
        }
      };
      face->OnNumberClick = [this] { ExtensionCChange(); };
      face->UpdateButton(line);
      provider_lines_.push_back(std::move(face));
      continue;
    }
    if (vertical || style == 0) {
      x = x0;
      y = y0 + i * (h + d);
    } else if (style == 1) {
      // Two per row: the second of a pair beside the first, then a new row.
      x = i % 2 == 0 ? x0 : x + w + 5;
      y = y0 + (i / 2) * (h + 10);
    } else {
      x = x0 + i * (w + d);
      y = y0;
    }
    auto* button = new skin::TKvBitmapButton(container);
    button->setObjectName(QStringLiteral("LineButton%1").arg(i));
    button->setGeometry(FullView ? x : x, FullView ? y : 100, w, h);
    const int number = i;
    button->OnClick = [this, number] {
      if (TPhoneLines* l = Lines(); l && l->Line(number)) {
        SelectLine(l->Line(number));
      }
    };
    button->show();
    line_buttons_.push_back(button);
  }
  if (static_cast<int>(prompts_.size()) < count) {
    prompts_.resize(static_cast<std::size_t>(count));
  }
  if (!CallInfoForm) {
    CallInfoForm = std::make_unique<TNimbaloCallInfoF>();
    CallInfoForm->AlwaysOnTop = [this] { return form_.Globals() && G().AlwaysOnTop; };
    CallInfoForm->MainWindow = &form_;
  }
  CallInfoForm->Init(G(), *lines, *parser_);
  UpdateLineButtons();
  UpdateCallButtons();
  UpdateVolumeControls();
  if (TCoreEventHandlers* handlers = form_.Handlers()) {
    handlers->OnLevels = [this] { UpdateLevelMeters(); };
    handlers->OnVolumeChanged = [this] { UpdateVolumeControls(); };
  }
}

void TMainWindowView::DropLines() {
  for (skin::TKvBitmapButton* button : line_buttons_) {
    delete button;
  }
  line_buttons_.clear();
  provider_lines_.clear();
  prompts_.clear();
  if (CallInfoForm) {
    CallInfoForm->ForgetLines();
    CallInfoForm->hide();
  }
  if (TPhoneLines* lines = Lines()) {
    lines->OnLineState = nullptr;
    lines->AskTransfer = nullptr;
  }
}

void TMainWindowView::UpdateLineButtons() {
  TPhoneLines* lines = Lines();
  if (!lines || !parser_) {
    return;
  }
  for (const auto& face : provider_lines_) {
    if (const TPhoneLine* line = lines->Line(face->LineNumber)) {
      face->UpdateButton(*line);
    }
  }
  for (std::size_t i = 0; i < line_buttons_.size() && i < lines->Lines().size(); ++i) {
    TPhoneLine& line = *lines->Lines()[i];
    skin::TKvBitmapButton* button = line_buttons_[i];
    const char* name = LineTemplate(line.Face);
    // A skin without a face of its own for hold blinking blinks with the talking face.
    if (line.Face == TLineFace::HoldBlink &&
        !parser_->GetButtonTemplate(QLatin1String(name), nullptr)) {
      name = LineTemplate(TLineFace::Active);
    }
    if (button->property("face").toString() != QLatin1String(name)) {
      QString key;
      if (const auto* tmpl = parser_->GetButtonTemplate(QLatin1String(name), &key)) {
        skin::ApplyButtonTemplate(button, tmpl);
      }
      button->setProperty("face", QLatin1String(name));
    }
    // Drawn again only when its face, caption or state changed (the setters ask for it).
    button->SetCaption(line.Caption());
    button->SetHint(line.GetHint());
  }
}

TIncomingCallReactionF* TMainWindowView::Prompt(int lineNumber) const {
  if (lineNumber < 0 || lineNumber >= static_cast<int>(prompts_.size())) {
    return nullptr;
  }
  return prompts_[static_cast<std::size_t>(lineNumber)].get();
}

void TMainWindowView::LineStateChanged(TPhoneLine& line) {
  UpdateLineButtons();
  if (!line.CurrentCall || line.CurrentCall->State == TCallState::Down) {
    for (const auto& face : provider_lines_) {
      if (face->LineNumber == line.LineNumber) {
        face->CallEnded();
      }
    }
  }
  if (&line == SelectedLine()) {
    UpdateCallButtons();
  }
  const TCall* call = line.CurrentCall;
  if (!call) {
    return;
  }
  TGlobalPhoneVariables& g = G();
  if (call->State == TCallState::Ringing) {
    if (g.PopupMenuOnIncomingCall && !g.AutoAnswer && !g.CallForwarding) {
      // The prompt opens from the event loop, never inside the core's poll.
      const int number = line.LineNumber, callId = call->CallId;
      QTimer::singleShot(0, this, [this, number, callId] { ShowPromptForRinging(number, callId); });
    }
  } else if (call->State == TCallState::Up || call->State == TCallState::Down) {
    if (TIncomingCallReactionF* prompt = Prompt(line.LineNumber); prompt && prompt->isVisible()) {
      prompt->hide();
    }
  }
}

void TMainWindowView::ShowPromptForRinging(int lineNumber, int callId) {
  TPhoneLines* lines = Lines();
  TPhoneLine* line = lines ? lines->Line(lineNumber) : nullptr;
  // The call may have been answered or ended meanwhile.
  if (!line || !line->CurrentCall || line->CurrentCall->CallId != callId ||
      line->CurrentCall->State != TCallState::Ringing || !parser_) {
    return;
  }
  if (lineNumber >= static_cast<int>(prompts_.size())) {
    prompts_.resize(static_cast<std::size_t>(lineNumber + 1));
  }
  auto& prompt = prompts_[static_cast<std::size_t>(lineNumber)];
  if (!prompt) {
    prompt = std::make_unique<TIncomingCallReactionF>(*lines);
    prompt->AlwaysOnTop = [this] { return form_.Globals() && G().AlwaysOnTop; };
    prompt->ApplySkin(*parser_);
    G().LanguageSystem()->RegisterApplyLanguage(prompt.get(),
                                                &TIncomingCallReactionF::ApplyLanguage);
  }
  prompt->FillForCall(*line);
  if (!prompt->isVisible()) {
    prompt->move(form_.geometry().center() - prompt->rect().center());
    prompt->ShowForCall(line, false, callId, {}, {});
  }
}

void TMainWindowView::AskTransfer(TPhoneLine& line, const QString& name, const QString& uri) {
  const int number = line.LineNumber;
  const int callId = line.CurrentCall ? line.CurrentCall->CallId : -1;
  if (number >= static_cast<int>(prompts_.size())) {
    prompts_.resize(static_cast<std::size_t>(number + 1));
  }
  auto& prompt = prompts_[static_cast<std::size_t>(number)];
  if (!prompt && parser_) {
    prompt = std::make_unique<TIncomingCallReactionF>(*Lines());
    prompt->AlwaysOnTop = [this] { return form_.Globals() && G().AlwaysOnTop; };
    prompt->ApplySkin(*parser_);
    G().LanguageSystem()->RegisterApplyLanguage(prompt.get(),
                                                &TIncomingCallReactionF::ApplyLanguage);
  }
  if (!prompt) {
    return;
  }
  prompt->FillForTransfer(name, uri);
  prompt->move(form_.geometry().center() - prompt->rect().center());
  prompt->ShowForCall(&line, true, callId, name, uri);
}

void TMainWindowView::SelectLine(TPhoneLine* line) {
  TPhoneLines* lines = Lines();
  if (!lines || !line || line == lines->SelectedLine()) {
    return;
  }
  lines->SelectLine(line);
  UpdateLineButtons();
  UpdateCallButtons();
  ShowCallInfo(line);
}

void TMainWindowView::ShowCallInfo(const TPhoneLine* line) {
  if (!CallInfoForm || !form_.isVisible() || !line) {
    return;
  }
  const QRect main = form_.frameGeometry();
  CallInfoForm->ShowInfo(main.left(), main.top(), "call_info_caption_current_call", SelectedLine(),
                         line, main.height(), main.width());
  PlaceCallInfo();
}

void TMainWindowView::SetFullView(bool full) {
  FullView = full;
  if (!parser_) {
    return;
  }
  form_.SetBackgroundBitmap(parser_->GetImage(full
                                                  ? QStringLiteral("image_main_background")
                                                  : QStringLiteral("image_small_main_background")));
  if (QWidget* w = Control("SkinRegistrationL")) {
    w->setGeometry(full ? 276 : 290, full ? 76 : 10, full ? 160 : 130, w->height());
  }
  if (QWidget* w = Control("SkinExtensionDisplayL")) {
    w->setGeometry(full ? 14 : 118, full ? 76 : 10, full ? 245 : 170, w->height());
  }
  if (QWidget* w = Control("SkinShowDTMFB")) {
    w->move(430, full ? 130 : 10);
  }
  for (skin::TKvBitmapButton* button : line_buttons_) {
    button->move(button->x(), full ? 10 : 100);
  }
  if (!full) {
    // The compact strip hides the key pad and the extra strip; the full view brings back those
    // that were open.
    restore_dtmf_ = restore_dtmf_ || DTMFShown;
    restore_additional_ = restore_additional_ || AdditionalShown;
    if (DTMFForm->isVisible()) {
      DTMFForm->hide();
    }
    if (AdditionalForm->isVisible()) {
      AdditionalForm->hide();
    }
    DTMFShown = false;
    AdditionalShown = false;
    PlaceSatellites();
  } else if (form_.isVisible()) {
    if (std::exchange(restore_dtmf_, false)) {
      ShowDTMFBClick();
    }
    if (std::exchange(restore_additional_, false)) {
      ShowAdditionalMainBClick();
    }
  }
  for (const char* name : {"SkinCallerNumberL", "SkinShowQuickDialB", "SkinInputMuteB",
                           "SkinInputVolumeTBPB", "SkinOutputVolumeTBPB"}) {
    if (QWidget* w = Control(name)) {
      w->setVisible(full);
    }
  }
  form_.update();
}

void TMainWindowView::ToggleView() {
  SetFullView(!FullView);
}

void TMainWindowView::PlaceSatellites() {
  const QRect main = form_.frameGeometry();
  const int style = form_.Globals() ? G().EditionStyle : 2;
  if (style == 3) {
    return;
  }
  const int quickWidth = QuickDialForm->frameGeometry().width();
  if (style == 1 || style == 2) {
    DTMFForm->move(main.left(), main.top() + main.height());
    if (QuickDialForm->Attached) {
      QuickDialForm->move(main.left() + main.width(), main.top() + 15);
    }
  } else {
    const int left = main.left() >= DTMFForm->width() ? main.left() - DTMFForm->width()
                                                      : main.left() + main.width();
    const int top = main.top() + main.height() - form_.ClientHeight();
    DTMFForm->move(left, top);
    if (QuickDialForm->Attached) {
      const QScreen* screen = QGuiApplication::primaryScreen();
      const bool right = !screen || main.right() + 1 + quickWidth <= screen->geometry().width();
      const bool lowered =
          DTMFShown && QuickDialForm->isVisible() && (!right || left > main.left());
      QuickDialForm->move(right ? main.left() + main.width() : main.left() - quickWidth,
                          top + (lowered ? DTMFForm->height() : 0));
    }
  }
  const QRect dtmf = DTMFForm->frameGeometry();
  AdditionalForm->SetPosition(dtmf.left(), dtmf.top(), dtmf.height(), dtmf.width());
  PlaceCallInfo();
}

void TMainWindowView::PlaceCallInfo() {
  if (!CallInfoForm || !CallInfoForm->isVisible()) {
    return;
  }
  // Where it cannot sit above the main window it goes under it, below the satellites that hang
  // there.
  const QRect main = form_.frameGeometry();
  int below = main.bottom() + 1;
  for (const QWidget* w :
       {static_cast<QWidget*>(DTMFForm.get()), static_cast<QWidget*>(AdditionalForm.get())}) {
    const QRect r = w->frameGeometry();
    if (w->isVisible() && r.top() == below && r.left() < main.right() && r.right() > main.left()) {
      below = r.bottom() + 1;
    }
  }
  CallInfoForm->Place(main, below);
}

void TMainWindowView::ShowMainWindow(bool show) {
  if (show) {
    form_.showNormal();
    form_.raise();
    form_.activateWindow();
    if (DTMFShown) {
      DTMFForm->show();
    }
    if (AdditionalShown) {
      AdditionalForm->show();
    }
    form_.ApplyAlwaysOnTop();
    PlaceSatellites();
  } else {
    form_.hide();
    DTMFForm->hide();
    AdditionalForm->hide();
  }
}

// Commands.

void TMainWindowView::DialBClick() {
  G().Reasons().ClearCurrentReason();
  if (TPhoneLine* line = SelectedLine()) {
    line->DialOrAnswer(nullptr, false);
  }
  if (CallInfoForm) {
    CallInfoForm->UpdateInfo();
  }
  UpdateLineButtons();
  UpdateCallButtons();
}

void TMainWindowView::HangupBClick() {
  G().Reasons().ClearCurrentReason();
  TPhoneLine* line = SelectedLine();
  if (!line) {
    return;
  }
  if (!line->CurrentCall) {
    SetText("SkinExtensionDisplayL", QString());
    line->NumberText.clear();
    ExtensionCChange();
  } else {
    line->Hangup();
  }
  UpdateLineButtons();
  UpdateCallButtons();
}

void TMainWindowView::HoldBClick() {
  G().Reasons().ClearCurrentReason();
  TPhoneLine* line = SelectedLine();
  if (!line) {
    return;
  }
  line->ToggleHold();
  if (line->CurrentCall) {
    if (skin::TKvBitmapButton* hold = Button("SkinHoldB")) {
      hold->SetPressed(line->CurrentCall->OnHold);
    }
  }
  UpdateLineButtons();
}

void TMainWindowView::TransferBClick() {
  G().Reasons().ClearCurrentReason();
  TPhoneLine* line = SelectedLine();
  if (!line || !line->CurrentCall || !Lines()) {
    return;
  }
  const TCall& call = *line->CurrentCall;
  QString target;
  if (call.IsIncoming) {
    target = Text("attended_transfer_caller");
    ReplaceTextParam(1, QString::number(line->LineNumber + 1), target);
    ReplaceTextParam(2, call.CallerIdName, target);
    ReplaceTextParam(3, call.CallerIdNumber, target);
  } else {
    target = Text("attended_transfer_callee");
    ReplaceTextParam(1, QString::number(line->LineNumber + 1), target);
    ReplaceTextParam(2, call.CallerIdNumber.isEmpty() ? call.CallerIdName : call.CallerIdNumber,
                     target);
  }
  if (!TransferForm) {
    TransferForm = std::make_unique<TAttendedTransferF>();
    TransferForm->AlwaysOnTop = [this] { return form_.Globals() && G().AlwaysOnTop; };
    TransferForm->ApplySkin(*parser_);
    G().LanguageSystem()->RegisterApplyLanguage(TransferForm.get(),
                                                &TAttendedTransferF::ApplyLanguage);
  }
  TransferForm->ShowTransfer(target, G(), *Lines());
}

void TMainWindowView::ForwardBClick() {
  TGlobalPhoneVariables& g = G();
  skin::TKvBitmapButton* b = Button("SkinTransferB");
  if (g.CallForwarding || g.AutoAnswer) {
    g.CallForwarding = false;
    g.AutoAnswer = false;
    if (b) {
      b->SetPressed(false);
      b->SetHint(Text("main_hint_forwarding_auto_answer_disabled"));
    }
    return;
  }
  if (form_.ModalActive || form_.ShowForwardingDialog() != ui::mrOk) {
    return;
  }
  // Forwarding modes (0, 1) switch forwarding on, the auto-answer modes (2, 3) auto answer.
  const bool forwarding = g.ForwardType < 2;
  g.CallForwarding = forwarding;
  g.AutoAnswer = !forwarding;
  if (b) {
    b->SetPressed(true);
    b->SetHint(Text(forwarding ? "main_hint_forwarding_enabled" : "main_hint_auto_answer_enabled"));
  }
  form_.ActivateAdditionalGeneralOptions();
  form_.SaveConfiguration();
}

void TMainWindowView::DNDBClick() {
  TGlobalPhoneVariables& g = G();
  for (const auto& account : g.AccountSystem()->Accounts()) {
    if (account->DndStyle == 1 && !account->DndEnableExtension.isEmpty() &&
        !account->DndDisableExtension.isEmpty() && Voip().CallCreate) {
      const QByteArray target =
          (g.DoNotDisturb ? account->DndDisableExtension : account->DndEnableExtension).toUtf8();
      int id = VOIP_INVALID_ID;
      Voip().CallCreate(account->UserId, target.constData(), &id);
    }
  }
  g.DoNotDisturb = !g.DoNotDisturb;
  ShowDoNotDisturb();
}

void TMainWindowView::InputMuteBClick() {
  G().Reasons().ClearCurrentReason();
  TPhoneLine* line = SelectedLine();
  if (!line || !line->CurrentCall) {
    return;
  }
  line->InputMuted = !line->InputMuted;
  if (Voip().SetInputMute) {
    Voip().SetInputMute(line->CurrentCall->CallId, line->InputMuted ? 1 : 0);
  }
  UpdateMicrophoneButton(line->InputMuted);
  MicrophoneMuted = line->InputMuted;
}

void TMainWindowView::OutputMuteBClick() {
  TPhoneLine* line = SelectedLine();
  if (!line || !line->CurrentCall) {
    return;
  }
  line->OutputMuted = !line->OutputMuted;
  if (Voip().SetOutputMute) {
    Voip().SetOutputMute(line->CurrentCall->CallId, line->OutputMuted ? 1 : 0);
  }
  UpdateSpeakerButton(line->OutputMuted);
  SpeakerMuted = line->OutputMuted;
}

void TMainWindowView::BackspaceBClick() {
  if (QLabel* display = Label("SkinExtensionDisplayL")) {
    display->setText(display->text().left(std::max<qsizetype>(0, display->text().size() - 1)));
  }
  ExtensionCChange();
}

void TMainWindowView::SendKey(int key) {
  G().Reasons().ClearCurrentReason();
  if (TPhoneLine* line = SelectedLine()) {
    line->SendDTMF(key, true, true);
    if (!line->CurrentCall) {
      SetText("SkinExtensionDisplayL", line->NumberText);
    }
  }
}

void TMainWindowView::ShowDTMFBClick() {
  if (!FullView) {
    SetFullView(true);
    return;
  }
  if (!DTMFForm->isVisible()) {
    DTMFShown = true;
    DTMFForm->show();
    PlaceSatellites();
    form_.ApplyAlwaysOnTop();
    form_.raise();
  }
}

void TMainWindowView::ShowAdditionalMainBClick() {
  if (!AdditionalForm->isVisible()) {
    AdditionalShown = true;
    AdditionalForm->show();
    PlaceSatellites();
    form_.ApplyAlwaysOnTop();
    form_.raise();
  }
}

void TMainWindowView::ShowLogPMIClick() {
  LogForm->show();
  LogForm->raise();
}

void TMainWindowView::AboutPMIClick() {
  if (form_.ModalActive || !parser_) {
    return;
  }
  if (!AboutForm) {
    AboutForm = std::make_unique<TAboutF>();
    AboutForm->AlwaysOnTop = [this] { return form_.Globals() && G().AlwaysOnTop; };
    AboutForm->ApplySkin(*parser_);
    G().LanguageSystem()->RegisterApplyLanguage(AboutForm.get(), &TAboutF::ApplyLanguage);
  }
  AboutForm->move(form_.geometry().center() - AboutForm->rect().center());
  form_.ModalActive = true;
  AboutForm->ShowModal();
  form_.ModalActive = false;
}

void TMainWindowView::ExitMIClick() {
  if (form_.ModalActive) {
    return;
  }
  form_.Exit();
}

void TMainWindowView::ExtensionCChange() {
  TGlobalPhoneVariables& g = G();
  if (QLabel* display = Label("SkinExtensionDisplayL")) {
    g.NumberToDial = display->text().trimmed();
  }
  TPhoneLine* line = SelectedLine();
  if (!line) {
    return;
  }
  if (!line->CurrentCall) {
    line->NumberText = g.NumberToDial;
  }
  TAccount* account = g.AccountSystem()->SelectedAccount();
  if (account && account->UseOverlapDialing && !line->CurrentCall && !g.NumberToDial.isEmpty()) {
    DialBClick();
    return;
  }
  if (!line->CurrentCall && !g.NumberToDial.isEmpty() && form_.DialRegexId != VOIP_INVALID_ID &&
      Voip().RegexMatch && [&] {
        int start = 0, end = 0;
        return Voip().RegexMatch(form_.DialRegexId, g.NumberToDial.toUtf8().constData(), &start,
                                 &end) == VOIP_OK;
      }()) {
    DialBClick();
  }
}

void TMainWindowView::ShowNumber(const QString& text) {
  if (!Label("SkinExtensionDisplayL")) {
    G().NumberToDial = text.trimmed();
    return;
  }
  SetText("SkinExtensionDisplayL", text);
  ExtensionCChange();
}

TPhoneLine* TMainWindowView::DialNumber(const QString& number, TAccount* account) {
  SetText("SkinExtensionDisplayL", number);
  G().NumberToDial = number.trimmed();
  TPhoneLine* line = SelectedLine();
  if (!line) {
    return nullptr;
  }
  if (line->CurrentCall) {
    line = Lines()->FindLineToDial();
    if (!line) {
      return nullptr;
    }
    SelectLine(line);
  }
  line->DialOrAnswer(account, false);
  UpdateLineButtons();
  UpdateCallButtons();
  return line;
}

void TMainWindowView::KeyUp(QKeyEvent* event) {
  if (event->isAutoRepeat()) {
    return;
  }
  TPhoneLine* line = SelectedLine();
  if (!line) {
    return;
  }
  TGlobalPhoneVariables& g = G();
  const QString text = event->text();
  bool handled = false;
  const TCall* call = line->CurrentCall;
  if (Talking(call)) {
    int key = -1;
    if (event->key() == Qt::Key_Backspace) {
      key = 16;
    } else if (!text.isEmpty()) {
      key = DtmfKeyOf(text.at(0));
    }
    if (key >= 0 && key <= 15) {
      line->SendDTMF(key, true, true);
      DTMFForm->ShowKeyPressed(key);
      FlashKeypadKey(key);
      handled = true;
    } else if (key == 16) {
      handled = true;
    }
  }
  const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
  if (enter && !line->CurrentCall &&
      !g.Restrictions.test(RestrictionIndex(QStringLiteral("dial")))) {
    line->DialOrAnswer(nullptr, false);
    UpdateLineButtons();
    UpdateCallButtons();
    handled = true;
  }
  if (event->key() == Qt::Key_F9 && line->CurrentCall) {
    line->Hangup();
    return;
  }
  if (QLabel* display = Label("SkinExtensionDisplayL")) {
    if (event->key() == Qt::Key_Backspace) {
      display->setText(display->text().left(std::max<qsizetype>(0, display->text().size() - 1)));
      ExtensionCChange();
    } else if (!handled && !text.isEmpty() && text.at(0).unicode() >= 32) {
      display->setText(display->text() + text);
      ExtensionCChange();
    }
  }
}

void TMainWindowView::UpdateCallButtons() {
  TPhoneLine* line = SelectedLine();
  if (!line || !form_.Globals()) {
    return;
  }
  TGlobalPhoneVariables& g = G();
  auto restricted = [&](const char* name) {
    return g.Restrictions.test(RestrictionIndex(QLatin1String(name)));
  };
  skin::TKvBitmapButton* dial = restricted("dial") ? nullptr : Button("SkinDialB");
  skin::TKvBitmapButton* hangup = restricted("hangup") ? nullptr : Button("SkinHangupB");
  skin::TKvBitmapButton* hold = restricted("hold") ? nullptr : Button("SkinHoldB");
  skin::TKvBitmapButton* fax = Button("SkinSendFaxB");
  skin::TKvBitmapButton* transfer = Button("SkinTransferB");
  auto toForwarding = [&] {
    if (transfer && transfer_mode_) {
      UpdateTransferButton(false);
    }
  };
  const TCall* call = line->CurrentCall;
  const TCallState state = call ? call->State : TCallState::Down;
  if (call && (state == TCallState::Down || state == TCallState::ResolvingPort)) {
    return;
  }
  auto set = [](skin::TKvBitmapButton* b, bool enabled) {
    if (b) {
      b->SetEnabled(enabled);
    }
  };
  const QString dialHint = Text("main_hint_dial_b");
  if (!call) {
    set(dial, true);
    set(hangup, true);
    set(hold, false);
    set(fax, g.FaxEnabled);
    toForwarding();
  } else if (state == TCallState::Ringing) {
    set(dial, true);
    set(hangup, true);
    set(hold, false);
    set(fax, false);
    toForwarding();
  } else if (state == TCallState::EarlyMedia) {
    set(dial, true);
    set(hangup, true);
    set(hold, false);
    set(fax, false);
    toForwarding();
  } else if (state == TCallState::Up || state == TCallState::Fax) {
    set(dial, false);
    set(hangup, true);
    set(hold, true);
    if (hold) {
      hold->SetPressed(call->OnHold);
    }
    set(fax, false);
    if (transfer && !transfer_mode_) {
      UpdateTransferButton(true);
    }
  } else {
    set(dial, false);
    set(hangup, true);
    set(hold, false);
    set(fax, false);
    toForwarding();
  }
  if (dial) {
    dial->SetHint(state == TCallState::Ringing && call ? Text("main_hint_accept_call_b")
                                                       : dialHint);
  }
}

void TMainWindowView::UpdateTransferButton(bool transferMode) {
  skin::TKvBitmapButton* b = Button("SkinTransferB");
  if (!b || !form_.Globals()) {
    return;
  }
  TGlobalPhoneVariables& g = G();
  transfer_mode_ = transferMode;
  if (transferMode) {
    SetFaces(b, "btn_transfer");
    b->SetHint(Text("main_hint_transfer_b"));
    b->OnClick = [this] { TransferBClick(); };
    b->SetPressed(false);
    b->SetEnabled(!g.Restrictions.test(RestrictionIndex(QStringLiteral("transfer"))));
  } else {
    SetFaces(b, "btn_forward");
    b->SetHint(Text(g.CallForwarding ? "main_hint_forwarding_enabled"
                    : g.AutoAnswer   ? "main_hint_auto_answer_enabled"
                                     : "main_hint_forwarding_auto_answer_disabled"));
    b->OnClick = [this] { ForwardBClick(); };
    b->SetPressed(g.CallForwarding || g.AutoAnswer);
    b->SetEnabled(!g.Restrictions.test(RestrictionIndex(QStringLiteral("forwarding_autoanswer"))));
  }
  b->update();
}

void TMainWindowView::FlashKeypadKey(int key) {
  if (key < 0 || key > 15) {
    return;
  }
  if (skin::TKvBitmapButton* b = Button(kKeypad[key][0])) {
    b->ShowPressed(kKeyFlashMs);
  }
}

void TMainWindowView::ShowForwardingState() {
  if (!transfer_mode_) {
    UpdateTransferButton(false);
  }
}

void TMainWindowView::ShowDoNotDisturb() {
  if (skin::TKvBitmapButton* b = Button("SkinDNDB"); b && form_.Globals()) {
    b->SetPressed(G().DoNotDisturb);
  }
}

void TMainWindowView::UpdateVolumeControls() {
  if (!form_.Globals()) {
    return;
  }
  const bool reversed = G().EditionStyle == 1;
  TAudioSystem& audio = *G().AudioSystem();
  const std::pair<const char*, double> sides[] = {{"Input", audio.InputVolume()},
                                                  {"Output", audio.OutputVolume()}};
  for (const auto& [side, volume] : sides) {
    // Rounded half to even (the default rounding mode).
    const int position = static_cast<int>(std::nearbyint(100 * volume));
    const QByteArray plain = QByteArray("Skin") + side + "VolumeTB";
    if (auto* bar = dynamic_cast<skin::TXiTrackBar*>(Control(plain.constData()))) {
      // Setting the position fires the bar's change handler: the shown value is not stored back.
      const auto handler = std::move(bar->OnChange);
      bar->OnChange = nullptr;
      bar->SetPosition(reversed ? 100 - position : position);
      bar->OnChange = handler;
    }
    const QByteArray slider = plain + "PB";
    if (auto* s =
            dynamic_cast<skin::TKovalinTrackBarAndProgressBar*>(Control(slider.constData()))) {
      s->SetTrackBarPosition(position);
    }
  }
}

void TMainWindowView::UpdateLevelMeters() {
  TCoreEventHandlers* handlers = form_.Handlers();
  if (!handlers) {
    return;
  }
  if (auto* s =
          dynamic_cast<skin::TKovalinTrackBarAndProgressBar*>(Control("SkinInputVolumeTBPB"))) {
    s->SetProgressBarPosition(handlers->InputLevel.Position);
  }
  if (auto* s =
          dynamic_cast<skin::TKovalinTrackBarAndProgressBar*>(Control("SkinOutputVolumeTBPB"))) {
    s->SetProgressBarPosition(handlers->OutputLevel.Position);
  }
}

void TMainWindowView::InputVolumeTBChange() {
  TAudioSystem& audio = *G().AudioSystem();
  const bool reversed = G().EditionStyle == 1;
  if (auto* bar = dynamic_cast<skin::TXiTrackBar*>(Control("SkinInputVolumeTB"))) {
    audio.SetInputVolume((reversed ? 100 - bar->Position() : bar->Position()) / 100.0);
  }
  if (auto* s =
          dynamic_cast<skin::TKovalinTrackBarAndProgressBar*>(Control("SkinInputVolumeTBPB"))) {
    audio.SetInputVolume(s->TrackBarPosition() / 100.0);
  }
}

void TMainWindowView::OutputVolumeTBChange() {
  TAudioSystem& audio = *G().AudioSystem();
  const bool reversed = G().EditionStyle == 1;
  if (auto* bar = dynamic_cast<skin::TXiTrackBar*>(Control("SkinOutputVolumeTB"))) {
    audio.SetOutputVolume((reversed ? 100 - bar->Position() : bar->Position()) / 100.0);
  }
  if (auto* s =
          dynamic_cast<skin::TKovalinTrackBarAndProgressBar*>(Control("SkinOutputVolumeTBPB"))) {
    audio.SetOutputVolume(s->TrackBarPosition() / 100.0);
  }
}

void TMainWindowView::UpdateSpeakerButton(bool muted) {
  if (skin::TKvBitmapButton* b = Button("SkinOutputMuteB")) {
    SetFaces(b, muted ? "btn_speaker_disabled" : "btn_speaker_normal");
    b->SetHint(Text(muted ? "main_hint_unmute_b" : "main_hint_mute_b"));
  }
  if (QLabel* l = Label("SkinSpeakerL")) {
    QPalette p = l->palette();
    p.setColor(QPalette::WindowText, ui::ToQColor(muted ? 0x003332CE : 0x001C1719));
    l->setPalette(p);
  }
}

void TMainWindowView::UpdateMicrophoneButton(bool muted) {
  if (skin::TKvBitmapButton* b = Button("SkinInputMuteB")) {
    SetFaces(b, muted ? "btn_microphone_disabled" : "btn_microphone_normal");
    b->SetHint(Text(muted ? "main_hint_unmute_b" : "main_hint_mute_b"));
  }
  if (QLabel* l = Label("SkinMicL")) {
    QPalette p = l->palette();
    p.setColor(QPalette::WindowText, ui::ToQColor(muted ? 0x003332CE : 0x001C1719));
    l->setPalette(p);
  }
}

void TMainWindowView::DurationRefresh() {
  if (form_.Terminating || !form_.Globals()) {
    return;
  }
  TGlobalPhoneVariables& g = G();
  TPhoneLines* lines = Lines();
  // The handset plug-ins are polled with every pass of the refresh.
  if (TExternalDevicePluginSystem* devices = g.AudioSystem()->ExternalDevices()) {
    devices->Poll(0);
  }
  // The provider lines' durations run and their registration pictures follow the default
  // account.
  if (!provider_lines_.empty() && lines) {
    const TAccount* account = g.AccountSystem()->DefaultAccount();
    const bool registered = account && account->RegistrationState == rsRegistered;
    for (const auto& face : provider_lines_) {
      if (const TPhoneLine* provider = lines->Line(face->LineNumber)) {
        face->UpdateDuration(*provider);
      }
      face->UpdateRegistration(registered);
    }
  }
  // Missed calls and new messages make the history button blink (below) until it is pressed;
  // the blinking face shows at once.
  const bool unseen = g.MissedCalls != 0 || g.NewMessages != 0;
  bool blinkStarted = false;
  if (!unseen) {
    if (history_seen_ != 1 || history_blinking_) {
      UpdateHistoryButton(true);
    }
    history_blinking_ = false;
  } else if (!history_blinking_) {
    history_blinking_ = true;
    blinkStarted = true;
    history_blink_phase_ = false;
    UpdateHistoryButton(false);
  }
  if (const int quiet = g.NewMessages == 0; quiet != voicemail_quiet_) {
    UpdateVoicemailButton(quiet);
  }
  const QDateTime now = TCall::Now();
  TPhoneLine* line = SelectedLine();
  if (line) {
    const TCall* call = line->CurrentCall;
    QString state = Text("call_info_state");
    if (!call) {
      for (const char* name : {"SkinCallerIDL", "SkinCallerNameL", "SkinCallerNumberL",
                               "SkinCallTimerL", "SkinHoldDurationL", "SkinMainCodecL"}) {
        SetText(name, QString());
      }
      ReplaceTextParam(1, Text("call_info_state_down"), state);
      SetText("SkinMainStateL", state);
    } else {
      QString who = Text(call->IsIncoming ? "main_caller" : "main_callee");
      ReplaceTextParam(1, call->GetCallerIdText(), who);
      SetElidedText("SkinCallerIDL", who);
      SetText("SkinCallerNameL", call->CallerIdName);
      SetText("SkinCallerNumberL", call->CallerIdNumber);
      const qint64 talk = call->StartTime.isValid()
                              ? call->StartTime.secsTo(now) - call->SetupDurationMs / 1000
                              : 0;
      QString timer;
      if (call->State == TCallState::Up || call->State == TCallState::Fax) {
        timer = Text("call_info_duration");
        ReplaceTextParam(1, Hms(talk), timer);
      } else if (call->State == TCallState::Down) {
        timer = Text("call_info_duration");
        ReplaceTextParam(1, QStringLiteral("00:00:00"), timer);
      }
      SetText("SkinCallTimerL", timer);
      if (QLabel* hold = Label("SkinHoldDurationL")) {
        SetText("SkinHoldDurationL", call->GetHoldTimeText());
        SetTextColor(hold, call->IsHeldOverMinute() ? QColor(Qt::red) : hold_color_);
      }
      ReplaceTextParam(1, Text(call->StateTextKey()), state);
      SetText("SkinMainStateL", state);
      SetText("SkinMainCodecL",
              call->Format >= 0 ? QString::fromStdString(CodecIdToName(call->Format)) : QString());
    }
    // The line's status text stays 10 seconds.
    if (QLabel* error = Label("SkinErrorL")) {
      if (error->text() != line->StatusText) {
        error->setText(line->StatusText);
        line->StatusTime = now;
      } else if (line->StatusTime.isValid() && line->StatusTime.secsTo(now) >= 10) {
        error->clear();
        line->StatusText.clear();
      }
    }
    if (call) {
      if (auto* bar = dynamic_cast<QStatusBar*>(Control("SkinMainSB"))) {
        const qint64 since = call->StartTime.isValid() ? call->StartTime.secsTo(now) : 0;
        const bool talking = call->State == TCallState::Up || call->State == TCallState::Fax;
        bar->showMessage(Ns(talking ? since - call->SetupDurationMs / 1000 : since));
      }
    }
  }
  // Ready reason.
  if (const QString elapsed = g.Reasons().GetElapsedTimeText(); g.Reasons().CurrentReason()) {
    if (QLabel* hold = Label("SkinHoldDurationL")) {
      SetText("SkinHoldDurationL", elapsed);
      SetTextColor(hold, Qt::red);
    }
  }
  if (line) {
    if (SpeakerMuted != line->OutputMuted) {
      UpdateSpeakerButton(line->OutputMuted);
      SpeakerMuted = line->OutputMuted;
    }
    if (MicrophoneMuted != line->InputMuted) {
      UpdateMicrophoneButton(line->InputMuted);
      MicrophoneMuted = line->InputMuted;
    }
    if (CallInfoForm) {
      CallInfoForm->UpdateInfo();
    }
    UpdateCallButtons();
  }
  // Timed forwarding and automatic answer: at most one call is answered per pass.
  if (lines) {
    bool answered = false;
    for (const auto& l : lines->Lines()) {
      if (g.CallForwarding && g.ForwardType == 1) {
        l->CheckCallForwarding();
      }
      if (g.AutoAnswer) {
        if (!answered && !lines->AnyLineBusy()) {
          answered = l->CheckAutoAnswer();
        }
      } else if (l->ServerAutoAnswerPending) {
        l->CheckAutoAnswer();
      }
    }
  }
  // Blinking, once a second: the history button between its faces, held lines, and the
  // selected line's ringing or conference call.
  if (++blink_counter_ >= 2) {
    blink_counter_ = 0;
    if (unseen && !blinkStarted) {
      history_blink_phase_ = !history_blink_phase_;
      UpdateHistoryButton(history_blink_phase_);
    }
    hold_blink_phase_ = !hold_blink_phase_;
    if (lines) {
      for (const auto& l : lines->Lines()) {
        l->UpdateHoldBlink(hold_blink_phase_);
        l->Blink();
      }
    }
  }
  if (lines) {
    UpdateLineButtons();
  }
  // The default account's registration.
  TAccount* account = g.AccountSystem()->DefaultAccount();
  if (skin::TKvBitmapButton* b = Button("SkinRegistrationIndicationB")) {
    b->SetEnabled(account && account->RegistrationState == rsRegistered);
  }
  if (account) {
    QString text = account->Name;
    QString notice;
    if (account->RegistrationState == rsRegistered) {
      text += QLatin1Char(' ') + Text("account_overview_registered");
    } else if (!account->RegistrationFailure.isEmpty()) {
      // A failed registration says why, in red; the whole notice is the label's hint.
      text += QStringLiteral(" (") + account->RegistrationFailure + QLatin1Char(')');
      notice = account->RegistrationFailureNotice;
    }
    const QString fitting = text + QLatin1Char('\n') + notice;
    if (QLabel* label = Label("SkinRegistrationL");
        label &&
        (fitting != registration_fitted_ || label->width() != registration_fitted_width_)) {
      registration_fitted_ = fitting;
      registration_fitted_width_ = label->width();
      // A reason too long for the label ends in an ellipsis rather than being cut.
      text = label->fontMetrics().elidedText(text, Qt::ElideRight, label->width());
      if (label->text() != text) {
        label->setText(text);
        label->setToolTip(notice);
        SetTextColor(label, notice.isEmpty() ? registration_color_ : QColor(Qt::red));
      }
    }
  }
  if (now.date() != shown_date_) {
    shown_date_ = now.date();
    SetText("SkinDateL", QLocale::c().toString(now, QStringLiteral("ddd, MMM d")));
  }
}

namespace {
// The buttons whose hint shows when the pointer reaches them.
constexpr std::pair<const char*, const char*> kButtonHints[] = {
    {"SkinAddressB", "addressbook button"},
    {"SkinDialB", "dial button"},
    {"SkinHangupB", "hangup button"},
    {"SkinHistoryB", "history button"},
    {"SkinHoldB", "hold button"},
    {"SkinInputMuteB", "mic mute button"},
    {"SkinShowQuickDialB", "quickdial button"},
    {"SkinShowDTMFB", "showdtmf button"},
    {"SkinOutputMuteB", "speakers mute button"},
    {"SkinTransferB", "transfer button"}};
} // namespace

void TMainWindowView::WatchHintButtons() {
  for (const auto& [control, hint] : kButtonHints) {
    for (QWidget* w : {static_cast<QWidget*>(Button(control)),
                       static_cast<QWidget*>(AdditionalForm->Button(control))}) {
      if (w) {
        w->setProperty("hint_name", QLatin1String(hint));
        w->installEventFilter(this);
      }
    }
  }
}

bool TMainWindowView::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::Enter) {
    if (const QVariant hint = watched->property("hint_name"); hint.isValid()) {
      ShowHint(hint.toString());
    }
  }
  if (event->type() == QEvent::MouseButtonRelease && watched == Label("SkinLogoClickL")) {
    ToggleView();
    return true;
  }
  if (event->type() == QEvent::KeyRelease && watched == &form_) {
    KeyUp(static_cast<QKeyEvent*>(event));
    return true;
  }
  return QObject::eventFilter(watched, event);
}

} // namespace vkx::app
