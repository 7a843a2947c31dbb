/*
 * Binds the main window's skinned controls to the phone's state and keeps buttons, labels and
 * companion windows in step with it. ApplySkins has to run first: it stores the parser through
 * which Control, Button and Label find widgets by name, wires the click handlers and prepares the
 * dialogs. LayOutLines then builds the line buttons once the lines exist, and the callbacks it
 * installs lead back to UpdateLineButtons; DropLines removes those buttons again. SetFullView,
 * ShowMainWindow and PlaceSatellites share the flags that say which satellite windows are open.
 * Keys released in the window pass through eventFilter to KeyUp.
 */
#include "forms/main_window_view.h"

#include "account_system.h"
#include "app_globals.h"
#include "audio_system.h"
#include "core_event_handlers.h"
#include "language_system.h"
#include "main_form.h"
#include "phone_lines.h"
#include "skin/kv_track_bar_and_progress_bar.h"
#include "skin/skin_data_parser.h"
#include "skin/skin_values.h"
#include "skin/xi_track_bar.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QListWidget>
#include <QMenu>
#include <QScreen>
#include <QStatusBar>
#include <QSystemTrayIcon>
#include <QTimer>
#include <utility>

namespace vkx::app {

namespace {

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
  // Leaves the switch for the normal face, which also serves a value outside the listed ones. Each
  // case hands out one string literal, so UpdateLineButtons can keep the returned pointer and
  // compare it cheaply later.
  case TLineFace::Idle:
    break;
  }
  return "btn_middle_line_normal";
}

} // namespace

TMainWindowView::TMainWindowView(TNimbaloMainF& form)
    : QObject(&form), form_(form), typed_keys_([this](const QWidget* window) {
        // Keys typed in the DTMF and quick-dial windows are the main window's as well.
        return window == &form_ || window == DTMFForm.get() || window == QuickDialForm.get();
      }) {
  MessageBox = std::make_unique<TMessageBoxF>();
  LogForm = std::make_unique<TLogF>();
  DTMFForm = std::make_unique<TDTMFF>();
  AdditionalForm = std::make_unique<TAdditionalMainF>();
  QuickDialForm = std::make_unique<TQuickDialF>();
  Agent = std::make_unique<TAgentConsole>(this);
  // A failed agent fetch is told from the event loop (its answer may arrive anywhere).
  Agent->ShowError = [this](const QString& message) {
    // The timer has this view as its context object, so a message still waiting when the view is
    // destroyed is dropped instead of running on a dead object. The text is captured by value
    // because the reference ends with the call.
    QTimer::singleShot(0, this, [this, message] { form_.ShowMessage(Text("error"), message); });
  };
}

TMainWindowView::~TMainWindowView() {
  // Tray is null when no tray icon was created, so it is tested first.
  if (Tray) {
    Tray->hide();
  }
}

TGlobalPhoneVariables& TMainWindowView::G() const {
  // Dereferences without a test, so a caller that can run while the form has no globals must check
  // form_.Globals() first, as FillAccounts, PlaceSatellites and the AlwaysOnTop callbacks do.
  return *form_.Globals();
}

TPhoneLines* TMainWindowView::Lines() const {
  return form_.Lines();
}

TPhoneLine* TMainWindowView::SelectedLine() const {
  // Null both when there are no lines and when none is selected; callers such as the redial button
  // test the result once for both cases.
  return Lines() ? Lines()->SelectedLine() : nullptr;
}

QString TMainWindowView::Text(const char* key) const {
  return G().LanguageSystem()->GetText(key);
}

QWidget* TMainWindowView::Control(const char* name) const {
  // Before ApplySkins there is no parser, and every lookup answers null without being cached, so
  // nothing wrong is remembered for later.
  if (!parser_) {
    return nullptr;
  }
  const std::string_view key(name);
  auto it = controls_.find(key);
  // A name is looked up when it is new, or when its widget was found once and has since been
  // destroyed. A name the skin lacks is remembered with Exists false and not searched for again
  // until ApplySkins clears the cache, which keeps repeated refreshes cheap on skins without that
  // control.
  if (it == controls_.end() || (it->second.Exists && !it->second.Widget)) {
    QWidget* widget = parser_->GetControl(QLatin1String(name), &form_);
    it =
        controls_.insert_or_assign(std::string(key), FoundControl{widget, widget != nullptr}).first;
  }
  return it->second.Widget.data();
}

skin::TKvBitmapButton* TMainWindowView::Button(const char* name) const {
  // Gives null for a control that is absent as well as for one of another type, so one test by the
  // caller covers both. Label works the same way.
  return dynamic_cast<skin::TKvBitmapButton*>(Control(name));
}

QLabel* TMainWindowView::Label(const char* name) const {
  return dynamic_cast<QLabel*>(Control(name));
}

void TMainWindowView::SetFaces(skin::TKvBitmapButton* button, const char* faces) {
  // Does nothing for a missing button, so callers may pass the result of a lookup straight in.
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
  // Null faces leave the pictures the button already has; a null click leaves the button with no
  // handler, replacing an earlier one. A control the skin does not have is passed over without an
  // error, so one wiring list serves skins with different sets of buttons.
  if (faces) {
    SetFaces(button, faces);
  }
  button->OnClick = std::move(click);
}

void TMainWindowView::SetText(const char* label, const QString& text) {
  // Comparing first avoids a needless repaint when a periodic refresh sets the same text again.
  if (QLabel* l = Label(label); l && l->text() != text) {
    l->setText(text);
  }
}

void TMainWindowView::SetElidedText(const char* label, const QString& text) {
  if (QLabel* l = Label(label)) {
    // The text is cut to the label's present width and font, so a label must have its final
    // geometry before this is called. The comparison below is made with the cut text, since that
    // is what the label holds.
    const QString shown = l->fontMetrics().elidedText(text, Qt::ElideRight, l->width());
    if (l->text() != shown) {
      l->setText(shown);
      // The full text becomes the tool tip only when something was cut off; a text that fits
      // clears the tip left by an earlier, longer one.
      l->setToolTip(shown == text ? QString() : text);
    }
  }
}

void TMainWindowView::SetTextColor(QLabel* label, const QColor& color) {
  // Setting a palette makes Qt repaint and pass the change on to child widgets, so it is done only
  // for a colour that differs.
  if (label && label->palette().color(QPalette::WindowText) != color) {
    QPalette p = label->palette();
    p.setColor(QPalette::WindowText, color);
    label->setPalette(p);
  }
}

void TMainWindowView::ApplySkins(skin::TKvSkinDataParser& parser) {
  // Only the address is kept, so the parser must outlive its use by this view. It is stored and
  // the cache cleared before any control is looked up; otherwise names would still lead to the
  // widgets found for an earlier skin.
  parser_ = &parser;
  controls_.clear();
  shown_date_ = QDate();
  registration_fitted_width_ = -1;
  TGlobalPhoneVariables& g = G();
  g.CodecSystem()->SetSkinDataParser(&parser);
  g.AudioSystem()->SetSkinDataParser(&parser);
  const QString main = QStringLiteral("main");
  skin::ApplyFormSkin(form_, main, parser);
  // Has to come before the wiring below: the handlers, colours and event filters are attached to
  // the controls as this call leaves them.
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
    // The fifth character tells the two sliders apart: "SkinInputVolumeTBPB" has 'I' at index 4,
    // "SkinOutputVolumeTBPB" has 'O'. The result is captured by value, so each handler keeps its
    // own direction after the loop ends. The loop over the plain track bars below uses the same
    // test.
    const bool input = name[4] == 'I';
    if (auto* slider = dynamic_cast<skin::TKovalinTrackBarAndProgressBar*>(Control(name))) {
      slider->OnChange = [this, input] { input ? InputVolumeTBChange() : OutputVolumeTBChange(); };
    }
  }
  {
    const QString main = QStringLiteral("main");
    // The skin gives just two colours for a track bar. The border colour goes to the outlines and
    // ticks in each state, the inside colour to both the face and the gradient end, which makes
    // the fill one even colour.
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
    // The key number is captured by value, so each button sends its own index in kKeypad: index 10
    // is "*" and index 11 is "#".
    WireButton(kKeypad[key][0], kKeypad[key][1], [this, key] { SendKey(key); });
    if (skin::TKvBitmapButton* b = Button(kKeypad[key][0])) {
      // Qt reports the second press of a fast pair as a double click. Giving it the click handler
      // keeps quickly repeated digits, such as the "00" of a number, from losing their second key.
      b->OnDblClick = b->OnClick;
    }
  }
  WireButton("SkinBackspaceB", "btn_backspace", [this] { BackspaceBClick(); });
  WireButton("SkinDNDB", "btn_dnd", [this] { DNDBClick(); });
  WireButton("SkinRegistrationIndicationB", "btn_registration_indication", nullptr);
  WireButton("SkinRedialB", "btn_redial", [this] {
    // Without a selected line nothing happens, and NumberToDial keeps its value. Otherwise the
    // last number is put there before DialBClick runs.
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
      // The current row is -1 when the list has no current item, so it is tested before it is used
      // as a reason index.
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
    // A QLabel has no click signal, so the view watches its events; eventFilter toggles the view
    // when a mouse button is released over this label.
    logo->installEventFilter(this);
  }
  if (QLabel* hold = Label("SkinHoldDurationL")) {
    // The skin's own text colour is noted here, so that it can be put back after SetTextColor has
    // changed the label. The registration label below is treated alike.
    hold_color_ = hold->palette().color(QPalette::WindowText);
  }
  if (QLabel* registration = Label("SkinRegistrationL")) {
    registration_color_ = registration->palette().color(QPalette::WindowText);
  }
  account_combo_ = dynamic_cast<QComboBox*>(Control("SkinAccountC"));
  if (account_combo_) {
    // The activated signal comes only from a choice made by the user, so the index FillAccounts
    // sets does not count as a change of account. The row can serve as an index into Accounts
    // because FillAccounts adds one item per account in the same order; the range test covers a
    // list that has changed since.
    connect(account_combo_, qOverload<int>(&QComboBox::activated), this, [this](int row) {
      const auto& accounts = G().AccountSystem()->Accounts();
      if (row >= 0 && row < static_cast<int>(accounts.size())) {
        G().AccountSystem()->AccountComboChange(accounts[static_cast<std::size_t>(row)].get());
      }
    });
    G().AccountSystem()->OnChange = [this] { FillAccounts(); };
    FillAccounts();
  }
  if (auto* bar = dynamic_cast<QStatusBar*>(Control("SkinMainSB"))) {
    bar->setSizeGripEnabled(false);
  }
  // Brings the window's own key releases to eventFilter. Qt keeps a single entry for a filter
  // installed twice on the same object, so applying another skin does not deliver each event
  // twice.
  form_.installEventFilter(this);

  // The dialogs, each followed by its language routine.
  TLanguageSystem& language = *g.LanguageSystem();
  language.RegisterApplyLanguage(this, &TMainWindowView::ApplyLanguage);
  // Asked each time it is needed instead of being copied once, so the dialogs follow a later
  // change of the setting. Without globals the answer is false.
  auto onTop = [this] { return form_.Globals() && G().AlwaysOnTop; };
  DTMFForm->AlwaysOnTop = onTop;
  DTMFForm->ApplySkin(parser);
  DTMFForm->OnKey = [this](int key) { SendKey(key); };
  DTMFForm->OnHide = [this] {
    if (DTMFForm->isVisible()) {
      DTMFForm->hide();
      // The flag is cleared before PlaceSatellites, which reads it to decide whether the
      // quick-dial window must make room for the pad. The extra strip is placed by the pad's
      // frame, so it is hidden along with it.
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
    // The entry is taken from the item's user data and not from the row, so the row number need
    // not match the entry's number. A row outside the list gives a null item and is ignored.
    if (QListWidgetItem* item = DTMFForm->AddressbookLB->item(row)) {
      QuickDialEntryDblClick(item->data(Qt::UserRole).toInt());
    }
  };
  // Releases in the pad go to the same KeyUp as those of the main window, so typing works
  // whichever of the two windows has the focus. The quick-dial window is connected the same way.
  DTMFForm->OnKeyRelease = [this](QKeyEvent* event) { KeyUp(event); };
  // The pad's lists are made when it first shows: they take the reasons and the quick-dial
  // entries then, and the pad its texts.
  DTMFForm->OnBuilt = [this] {
    DTMFForm->ApplyLanguage(*G().LanguageSystem());
    TAgentConsole::FillReasonList(DTMFForm->ReasonsLB, G());
    TAgentConsole::FillQuickDialListBox(DTMFForm->AddressbookLB, G());
    // Placed at its skinned size before it maps.
    PlaceSatellites();
  };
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
  // The strip's buttons are made when it first shows: they take the texts, the faces the
  // history and voice-mail buttons show now and the hints the pointer brings up.
  AdditionalForm->OnBuilt = [this] {
    AdditionalForm->ApplyLanguage(*G().LanguageSystem());
    if (skin::TKvBitmapButton* b = AdditionalForm->Button("SkinHistoryB")) {
      if (history_seen_ == 0) {
        SetFaces(b, "btn_history_blink");
      }
      b->SetHint(G().GetHistoryHint());
    }
    if (skin::TKvBitmapButton* b = AdditionalForm->Button("SkinVoicemailB");
        b && voicemail_quiet_ == 0) {
      SetFaces(b, "btn_voicemail_blink");
    }
    WatchHintButtons([this](const char* name) -> QWidget* { return AdditionalForm->Button(name); });
    PlaceSatellites();
  };
  language.RegisterApplyLanguage(AdditionalForm.get(), &TAdditionalMainF::ApplyLanguage);
  QuickDialForm->AlwaysOnTop = onTop;
  QuickDialForm->ApplySkin(parser);
  QuickDialForm->OnDial = [this](const QString& number, const QString& account) {
    // The current reason is cleared before the call is made, then the main window is brought
    // forward so that the user sees the line that dials.
    G().Reasons().ClearCurrentReason();
    DialNumber(number, G().AccountSystem()->FindByName(account));
    form_.raise();
    form_.activateWindow();
  };
  QuickDialForm->OnAttached = [this] { PlaceSatellites(); };
  QuickDialForm->OnKeyRelease = [this](QKeyEvent* event) { KeyUp(event); };
  QuickDialForm->OnBuilt = [this] { QuickDialForm->ApplyLanguage(*G().LanguageSystem()); };
  language.RegisterApplyLanguage(QuickDialForm.get(), &TQuickDialF::ApplyLanguage);
  CreateTrayMenu();
  // The menu was made after the language routine first ran: it takes its texts now.
  ApplyLanguage(language);
  UpdateTransferButton(false);
  // These two calls search for widgets that already exist, so they come last, after the skin has
  // been applied. Buttons of the extra strip are made later and are watched from its own OnBuilt
  // callback.
  WatchHintButtons([this](const char* name) -> QWidget* { return Button(name); });
  WatchTypedCharacters();
}

void TMainWindowView::FillAccounts() {
  // The account system can report a change when the skin has no account list or the form no
  // globals; there is nothing to fill then.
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
      // The size before the item is appended is the row it will get: for the third account the
      // list holds two items, so selected becomes 2.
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
  // Clearing and refilling would otherwise emit index changes for rows the user never chose. The
  // block lasts to the end of the method and so covers setCurrentIndex too; with no accounts that
  // call gets -1, which leaves the box without a selection.
  const QSignalBlocker block(account_combo_);
  if (shown != items) {
    account_combo_->clear();
    account_combo_->addItems(items);
  }
  account_combo_->setCurrentIndex(selected);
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
    // Controls the skin does not define are passed over, so the table may name buttons that only
    // some skins have.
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
  // The volume sliders have neither caption nor hint: assistive technology reads the labels
  // beside them.
  for (const auto& [control, text] :
       {std::pair<const char*, QString>{"SkinInputVolumeTBPB", QStringLiteral("Mic")},
        {"SkinOutputVolumeTBPB", QStringLiteral("Vol")},
        {"SkinInputVolumeTB", QStringLiteral("Mic")},
        {"SkinOutputVolumeTB", QStringLiteral("Vol")}}) {
    if (QWidget* slider = Control(control)) {
      slider->setAccessibleName(text);
    }
  }
  // Passing the present mode back renews the button's wording without leaving or entering transfer
  // mode.
  UpdateTransferButton(transfer_mode_);
  // Runs after the table above, because it replaces the general history hint set there with the
  // one from GetHistoryHint. The strip's button is null until the strip has been built; its
  // OnBuilt callback then sets the same hint.
  for (skin::TKvBitmapButton* b :
       {Button("SkinHistoryB"), AdditionalForm->Button("SkinHistoryB")}) {
    if (b) {
      b->SetHint(G().GetHistoryHint());
    }
  }
  // The menu does not exist yet when the language routine runs early in ApplySkins, which is why
  // ApplySkins calls this method again after CreateTrayMenu.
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
  // The accounts' states and a failed registration's reason are told in the new language now,
  // not at their next registration event.
  if (TCoreEventHandlers* handlers = form_.Handlers()) {
    handlers->RetellRegistrationFailures();
  }
  FillAccounts();
  UpdateLineButtons();
  UpdateCallButtons();
}

void TMainWindowView::LayOutLines() {
  // The buttons are deleted before the list is cleared, as the list holds plain pointers. Faces
  // are cleared along with them: a remembered face would make UpdateLineButtons skip the drawing
  // of a new button at the same index.
  for (skin::TKvBitmapButton* button : line_buttons_) {
    delete button;
  }
  line_buttons_.clear();
  line_faces_.clear();
  provider_lines_.clear();
  for (auto& prompt : prompts_) {
    if (prompt) {
      prompt->hide();
    }
  }
  TPhoneLines* lines = Lines();
  // With no lines the method ends here, after the old buttons are gone, so it can also be called
  // to empty the window.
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
  // Line buttons go into the form's client area unless the skin names a container control that can
  // be found.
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
      // One changed line refreshes the whole row of buttons; UpdateLineButtons skips the faces
      // that are already right, so this costs little.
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
      // The line's number is captured, not the line itself. The click looks the line up again, so
      // it does nothing when the lines have gone in the meantime. The ordinary line buttons below
      // do the same.
      const int number = i;
      face->OnClick = [this, number] {
        if (TPhoneLines* l = Lines(); l && l->Line(number)) {
          SelectLine(l->Line(number));
        }
      };
      face->OnNumberClick = [this] { ExtensionCChange(); };
      face->UpdateButton(line);
      provider_lines_.push_back(std::move(face));
      // This layout places its faces 160 pixels apart and adds no entry to line_buttons_, so the
      // later loops over that list have nothing to do here.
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
    // In the compact view a new button goes to y = 100, the same height SetFullView moves the
    // existing ones to, so building the lines while compact gives the same result.
    button->setGeometry(FullView ? x : x, FullView ? y : 100, w, h);
    const int number = i;
    button->OnClick = [this, number] {
      if (TPhoneLines* l = Lines(); l && l->Line(number)) {
        SelectLine(l->Line(number));
      }
    };
    // A child added to a window that is already visible stays hidden until it is shown itself.
    button->show();
    line_buttons_.push_back(button);
  }
  // The list only grows here: prompts of lines that no longer exist stay in it, hidden at the top
  // of this method, and DropLines clears them all.
  if (static_cast<int>(prompts_.size()) < count) {
    prompts_.resize(static_cast<std::size_t>(count));
  }
  if (!CallInfoForm) {
    CallInfoForm = std::make_unique<TNimbaloCallInfoF>();
    CallInfoForm->AlwaysOnTop = [this] { return form_.Globals() && G().AlwaysOnTop; };
    CallInfoForm->MainWindow = &form_;
  }
  // The form is created once but initialised at each layout, because the lines and the skin may
  // have changed since.
  CallInfoForm->Init(G(), *lines, *parser_);
  UpdateLineButtons();
  UpdateCallButtons();
  UpdateVolumeControls();
  // These updates arrive through the handlers object, so they are connected only when there is
  // one.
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
  line_faces_.clear();
  provider_lines_.clear();
  prompts_.clear();
  if (CallInfoForm) {
    // The form must let go of the lines before it is hidden and before they are destroyed by
    // whoever drops them.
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
  // A null entry means that no face has been put on the button yet; it differs from any template
  // name, so a new button gets its face on the first pass.
  line_faces_.resize(line_buttons_.size(), nullptr);
  // Bounded by both lists, as the buttons may not match the lines in number, for instance in the
  // provider layout, which has no such buttons.
  for (std::size_t i = 0; i < line_buttons_.size() && i < lines->Lines().size(); ++i) {
    TPhoneLine& line = *lines->Lines()[i];
    skin::TKvBitmapButton* button = line_buttons_[i];
    const char* name = LineTemplate(line.Face);
    // A skin without a face of its own for hold blinking blinks with the talking face.
    if (line.Face == TLineFace::HoldBlink &&
        !parser_->GetButtonTemplate(QLatin1String(name), nullptr)) {
      // Because the name is replaced before the comparison below, a line going from talking to
      // hold blinking on such a skin needs no new picture.
      name = LineTemplate(TLineFace::Active);
    }
    // The face last put on the button is kept beside it: reading it back from the button's
    // dynamic property on every pass of the refresh cost more than the rest of this loop.
    if (line_faces_[i] != name) {
      if (button->property("face").toString() != QLatin1String(name)) {
        QString key;
        if (const auto* tmpl = parser_->GetButtonTemplate(QLatin1String(name), &key)) {
          skin::ApplyButtonTemplate(button, tmpl);
        }
        // Recorded even when the skin has no such template, so that the search is not repeated at
        // each refresh.
        button->setProperty("face", QLatin1String(name));
      }
      line_faces_[i] = name;
    }
    // Drawn again only when its face, caption or state changed (the setters ask for it).
    button->SetCaption(line.Caption());
    button->SetHint(line.GetHint());
  }
}

void TMainWindowView::SetFullView(bool full) {
  // Stored before the parser is tested, so a view chosen before any skin is applied still counts
  // when LayOutLines places the buttons.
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
    // Reads the flag and clears it in one step, so the pad is reopened once. While the main window
    // is hidden the flags are left alone and wait for a later switch to the full view.
    if (std::exchange(restore_dtmf_, false)) {
      ShowDTMFBClick();
    }
    if (std::exchange(restore_additional_, false)) {
      ShowAdditionalMainBClick();
    }
  }
  // These controls have no place in the compact strip. The key pad button is not among them: it
  // stays visible and was only moved above.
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
  // Without globals the windows are placed as for style 2. Style 3 returns at once and leaves all
  // of them, the call information included, where they are.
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
    // The pad goes to the left of the main window if it fits there, otherwise to the right. With a
    // pad 200 wide, a window at x 300 puts it at 100; a window at x 150 and 400 wide puts it at
    // 550.
    const int left = main.left() >= DTMFForm->width() ? main.left() - DTMFForm->width()
                                                      : main.left() + main.width();
    // Lines the pad up with the client area, below the title bar: a frame at y 100 that is 430
    // high, with a client height of 400, gives 130.
    const int top = main.top() + main.height() - form_.ClientHeight();
    DTMFForm->move(left, top);
    if (QuickDialForm->Attached) {
      const QScreen* screen = QGuiApplication::primaryScreen();
      // QRect::right() is the last column inside the rectangle, hence the 1. On a screen 1920
      // wide, a window from 1000 to 1499 and a quick-dial width of 300 end at 1800 and fit; a
      // window ending at 1799 gives 2100, so the quick-dial window goes to the left.
      const bool right = !screen || main.right() + 1 + quickWidth <= screen->geometry().width();
      // The quick-dial window is moved down by the pad's height while both are showing and either
      // it goes to the left or the pad stands on the right, which keeps it from covering the pad
      // on a shared side.
      const bool lowered =
          DTMFShown && QuickDialForm->isVisible() && (!right || left > main.left());
      QuickDialForm->move(right ? main.left() + main.width() : main.left() - quickWidth,
                          top + (lowered ? DTMFForm->height() : 0));
    }
  }
  // Read after the pad has been moved, because the extra strip is placed by it. The call
  // information comes last, since it measures where the pad and the strip ended up.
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
  // This is the same row PlaceSatellites gives a window hung under the main one, so the test for
  // equal tops below can find it.
  int below = main.bottom() + 1;
  for (const QWidget* w :
       {static_cast<QWidget*>(DTMFForm.get()), static_cast<QWidget*>(AdditionalForm.get())}) {
    const QRect r = w->frameGeometry();
    // Only a visible window that starts exactly at the free row and overlaps the main window
    // sideways pushes the row down. With the free row at 500, a pad 200 high moves it to 700; a
    // strip starting at 700 would then move it further. The pad is tested first for that reason.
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
    // Hiding below leaves DTMFShown as it is, so the pad returns with the main window.
    if (DTMFShown) {
      DTMFForm->show();
    }
    if (AdditionalShown) {
      AdditionalForm->show();
    }
    form_.ApplyAlwaysOnTop();
    // Comes after the windows are shown, as a frame's size includes the title bar and borders only
    // once the window system has added them.
    PlaceSatellites();
  } else {
    form_.hide();
    DTMFForm->hide();
    AdditionalForm->hide();
  }
}

void TMainWindowView::FlashKeypadKey(int key) {
  // Keeps the index inside the sixteen entries of kKeypad; other key numbers are ignored.
  if (key < 0 || key > 15) {
    return;
  }
  if (skin::TKvBitmapButton* b = Button(kKeypad[key][0])) {
    b->ShowPressed(kKeyFlashMs);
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

void TMainWindowView::WatchHintButtons(const std::function<QWidget*(const char*)>& button) {
  for (const auto& [control, hint] : kButtonHints) {
    // The caller supplies the search, so the same table serves the main window and the extra
    // strip. The hint's name is stored on the widget itself, where eventFilter reads it without
    // knowing which window the button belongs to.
    if (QWidget* w = button(control)) {
      w->setProperty("hint_name", QLatin1String(hint));
      w->installEventFilter(this);
    }
  }
}

void TMainWindowView::WatchTypedCharacters() {
  // A drop-down or a list of the window keeps the keyboard after it was used, and would take a
  // typed character for its own search (a Space opens a drop-down): the number display is where
  // the window's typing goes. Their lists, once open, are windows of their own and keep their keys.
  for (QWidget* w : form_.findChildren<QWidget*>()) {
    // The window test leaves out widgets that belong to a separate window parented to this one.
    if (w->window() == &form_ &&
        (qobject_cast<QComboBox*>(w) || qobject_cast<QAbstractItemView*>(w))) {
      w->installEventFilter(this);
    }
  }
}

bool TMainWindowView::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::KeyPress && watched != &form_ &&
      (qobject_cast<QComboBox*>(watched) || qobject_cast<QAbstractItemView*>(watched))) {
    const auto* key = static_cast<QKeyEvent*>(event);
    // Only printable text without Ctrl, Alt or Meta is taken: "5" and Space (32) are, while Enter
    // (13), Ctrl+C and the arrow keys, which carry no text, still work in the control.
    if (!key->text().isEmpty() && key->text().at(0).unicode() >= 32 &&
        !(key->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier))) {
      // Taken from the control; the release reaches the window, which appends the character.
      return true;
    }
  }
  if (event->type() == QEvent::Enter) {
    // The event is not consumed, so the button still gets it and can show its hover state.
    if (const QVariant hint = watched->property("hint_name"); hint.isValid()) {
      ShowHint(hint.toString());
    }
  }
  if (event->type() == QEvent::MouseButtonRelease && watched == Label("SkinLogoClickL")) {
    ToggleView();
    return true;
  }
  // Keys act on release, not on press. A release that a child control does not accept travels up
  // to its parents and so arrives here. Returning true stops the form from handling it a second
  // time.
  if (event->type() == QEvent::KeyRelease && watched == &form_) {
    KeyUp(static_cast<QKeyEvent*>(event));
    return true;
  }
  return QObject::eventFilter(watched, event);
}

} // namespace vkx::app
