// The main window's tray icon and its periodic refresh: the duration, state and registration
// texts of the shown call and account that the duration thread's tick brings up to date.
#include "forms/main_window_view.h"

#include "forms/login_form.h"

#include "account_system.h"
#include "app_globals.h"
#include "audio_system.h"
#include "call.h"
#include "core_binding.h"
#include "external_device_plugin_system.h"
#include "language_system.h"
#include "main_form.h"
#include "phone_lines.h"
#include "skin/skin_image_lists_mervak_form.h"

#include <QDateTime>
#include <QMenu>
#include <QStatusBar>
#include <QSystemTrayIcon>
#include <algorithm>
#include <optional>
#include <utility>

namespace vkx::app {

namespace {

QString Ns(qint64 seconds) {
  seconds = std::max<qint64>(0, seconds);
  return QStringLiteral("%1:%2")
      .arg(seconds / 60 % 60, 2, 10, QLatin1Char('0'))
      .arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

} // namespace

QIcon TrayIconOf(const QImage& picture) {
  // The skin keys the icon's background with magenta; the tray shows it transparent.
  QImage keyed = picture.convertToFormat(QImage::Format_ARGB32);
  for (int y = 0; y < keyed.height(); ++y) {
    auto* row = reinterpret_cast<QRgb*>(keyed.scanLine(y));
    for (int x = 0; x < keyed.width(); ++x) {
      if ((row[x] & 0xFFFFFF) == 0xFF00FF) {
        row[x] = 0;
      }
    }
  }
  // Panels ask for the size they draw at (HiDPI ones up to 64 pixels) and enlarge a smaller
  // picture themselves, blurred: every common size is offered. Whole multiples keep the
  // picture's pixels sharp; the sizes between are smoothed.
  QIcon icon;
  icon.addPixmap(QPixmap::fromImage(keyed));
  for (const int size : kTrayIconSizes) {
    if (size == keyed.width() && size == keyed.height()) {
      continue;
    }
    const bool whole = size % keyed.width() == 0 && size % keyed.height() == 0;
    icon.addPixmap(QPixmap::fromImage(
        keyed.scaled(size, size, Qt::IgnoreAspectRatio,
                     whole ? Qt::FastTransformation : Qt::SmoothTransformation)));
  }
  return icon;
}

bool TMainWindowView::TrayShown() const {
  return Tray && Tray->isVisible() && QSystemTrayIcon::isSystemTrayAvailable();
}

void TMainWindowView::CreateTrayMenu() {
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
}

void TMainWindowView::CreateTrayIcon() {
  if (Tray || !TrayMenu || form_.Terminating) {
    return;
  }
  // The icon is made even while the desktop has no tray: it appears when a tray starts later.
  Tray = new QSystemTrayIcon(&form_);
  if (const QImage* icon = form_.SkinImageLists() ? &form_.SkinImageLists()->TrayIconI : nullptr;
      icon && !icon->isNull()) {
    Tray->setIcon(TrayIconOf(*icon));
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

bool TMainWindowView::DurationNeedsWorker() const {
  if (form_.Terminating || !form_.Globals()) {
    return false;
  }
  if (TPhoneLines* lines = Lines()) {
    for (const auto& line : lines->Lines()) {
      if (!line->Calls().empty()) {
        return true;
      }
    }
  }
  return false;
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
  // The clock is read only where a time is shown or compared: reading the local time looks at
  // the time zone again, and with no call up it was most of what an idle pass cost.
  std::optional<QDateTime> clockRead;
  const auto now = [&clockRead]() -> const QDateTime& {
    if (!clockRead) {
      clockRead = TCall::Now();
    }
    return *clockRead;
  };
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
                              ? call->StartTime.secsTo(now()) - call->SetupDurationMs / 1000
                              : 0;
      QString timer;
      if (call->State == TCallState::Up || call->State == TCallState::Fax) {
        timer = Text("call_info_duration");
        ReplaceTextParam(1, DurationText(talk), timer);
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
        line->StatusTime = now();
      } else if (line->StatusTime.isValid() && line->StatusTime.secsTo(now()) >= 10) {
        error->clear();
        line->StatusText.clear();
      }
    }
    if (call) {
      if (auto* bar = dynamic_cast<QStatusBar*>(Control("SkinMainSB"))) {
        const qint64 since = call->StartTime.isValid() ? call->StartTime.secsTo(now()) : 0;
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
  // Today's date, where the skin has a label for it.
  if (Label("SkinDateL") && now().date() != shown_date_) {
    shown_date_ = now().date();
    SetText("SkinDateL", QLocale::c().toString(now(), QStringLiteral("ddd, MMM d")));
  }
}

} // namespace vkx::app
