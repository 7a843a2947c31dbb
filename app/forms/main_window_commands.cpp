// The main window's commands: what its buttons, number box, key presses and menus do, and the
// routines through which the rest of the program changes the window (line selection, dialling,
// the button states that follow the selected line's call, the volume controls).
#include "forms/main_window_view.h"

#include "account_system.h"
#include "app_globals.h"
#include "audio_system.h"
#include "core_binding.h"
#include "core_event_handlers.h"
#include "language_system.h"
#include "main_form.h"
#include "phone_lines.h"
#include "skin/kv_track_bar_and_progress_bar.h"
#include "skin/xi_track_bar.h"
#include "ui/modal.h"

#include <QKeyEvent>
#include <QListWidget>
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
    prompt->PlaceOver(&form_);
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
  prompt->PlaceOver(&form_);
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
    // Saved at once, as switching on is: with the settings kept after a restart, a session
    // that ends without the exit command must not bring back forwarding the user switched off.
    form_.SaveConfiguration();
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
  AboutForm->PlaceOver(&form_);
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
  // The character the key typed, with the modifiers held when it went down.
  bool pressedHere = false;
  const QString text = typed_keys_.Release(*event, &pressedHere);
  TPhoneLine* line = SelectedLine();
  if (!line) {
    return;
  }
  TGlobalPhoneVariables& g = G();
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
  // An Enter whose press went to another window (it chose an item in an open drop-down list,
  // it closed a dialog) is not this window's.
  const bool enter =
      pressedHere && (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter);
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
  // Looked up once: the refresh runs this twice a second.
  static const std::uint8_t kDial = RestrictionIndex(QStringLiteral("dial"));
  static const std::uint8_t kHangup = RestrictionIndex(QStringLiteral("hangup"));
  static const std::uint8_t kHold = RestrictionIndex(QStringLiteral("hold"));
  skin::TKvBitmapButton* dial = g.Restrictions.test(kDial) ? nullptr : Button("SkinDialB");
  skin::TKvBitmapButton* hangup = g.Restrictions.test(kHangup) ? nullptr : Button("SkinHangupB");
  skin::TKvBitmapButton* hold = g.Restrictions.test(kHold) ? nullptr : Button("SkinHoldB");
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

} // namespace vkx::app
