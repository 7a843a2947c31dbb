#include "forms/nimbalo_call_info_form.h"

#include "account_system.h"
#include "app_globals.h"
#include "call.h"
#include "core_binding.h"
#include "language_system.h"
#include "phone_lines.h"
#include "skin/skin_data_parser.h"

#include <QGuiApplication>
#include <QScreen>
#include <algorithm>

namespace vkx::app {

namespace {

constexpr int kTimerMs = 5000;
constexpr int kCloseSoonMs = 500;
constexpr int kCloseAfterCallMs = 6000;

} // namespace

TNimbaloCallInfoF::TNimbaloCallInfoF(QWidget* parent) : TDialogForm(parent) {
  setObjectName(QStringLiteral("NimbaloCallInfoF"));
  SetBorderStyle(skin::bsNone);
  SetClientWidth(420);
  SetClientHeight(304);
  SetCaption(QStringLiteral("Call Info"));
  setAttribute(Qt::WA_ShowWithoutActivating);
  const ui::TTimerFactory factory = ui::DefaultTimerFactory();
  close_t_ = factory();
  close_t_->SetInterval(kTimerMs);
  close_t_->SetOnTimer([this] {
    close_t_->SetEnabled(false);
    hide();
  });
  delete_error_t_ = factory();
  delete_error_t_->SetInterval(kTimerMs);
  delete_error_t_->SetOnTimer([this] {
    if (TPhoneLine* line = LineAt(error_line_)) {
      line->StatusText.clear();
    }
    error_line_ = -1;
    delete_error_t_->SetEnabled(false);
  });
}

void TNimbaloCallInfoF::Init(TGlobalPhoneVariables& globals, TPhoneLines& lines,
                             skin::TKvSkinDataParser& parser) {
  globals_ = &globals;
  lines_ = &lines;
  error_line_ = -1;
  parser_ = &parser;
}

void TNimbaloCallInfoF::ForgetLines() {
  shown_line_ = -1;
  error_line_ = -1;
  delete_error_t_->SetEnabled(false);
}

TPhoneLine* TNimbaloCallInfoF::LineAt(int number) const {
  return lines_ && number >= 0 ? lines_->Line(number) : nullptr;
}

QLabel* TNimbaloCallInfoF::Label(const char* name) const {
  return parser_ ? dynamic_cast<QLabel*>(parser_->GetControl(QLatin1String(name), this)) : nullptr;
}

void TNimbaloCallInfoF::Set(const char* label, const QString& text) {
  if (QLabel* l = Label(label)) {
    l->setText(text);
  }
}

void TNimbaloCallInfoF::ShowInfo(int mainLeft, int mainTop, const char* titleKey,
                                 const TPhoneLine* selectedLine, const TPhoneLine* line,
                                 int mainHeight, int mainWidth) {
  if (!globals_) {
    return;
  }
  if (line && line->CurrentCall) {
    if (!skinned_ && parser_) {
      skinned_ = true;
      const QString form = QStringLiteral("call_info");
      skin::ApplyFormSkin(*this, form, *parser_);
      parser_->ApplyFormControls(form, this);
    }
    Set("SkinTitleL", globals_->LanguageSystem()->GetText(titleKey));
    shown_line_ = line->LineNumber;
    UpdateInfo();
    Place(QRect(mainLeft, mainTop, mainWidth, mainHeight), mainTop + mainHeight);
    close_t_->SetEnabled(false);
    show();
    if (MainWindow && MainWindow->isVisible()) {
      MainWindow->activateWindow();
    }
  } else if (LineAt(shown_line_) != selectedLine) {
    close_t_->SetEnabled(false);
    close_t_->SetInterval(kCloseSoonMs);
    close_t_->SetEnabled(true);
  }
}

void TNimbaloCallInfoF::Place(const QRect& main, int below) {
  const QSize size = frameGeometry().size();
  QPoint at(main.left() + main.width() / 2 - size.width() / 2, main.top() - size.height());
  const QScreen* screen = QGuiApplication::screenAt(main.center());
  if (!screen) {
    screen = QGuiApplication::primaryScreen();
  }
  if (screen && at.y() < screen->availableGeometry().top()) {
    at.setY(below);
  }
  move(KeptOnScreen(at, size, screen));
}

void TNimbaloCallInfoF::UpdateInfo() {
  TPhoneLine* line = LineAt(shown_line_);
  if (!line || !globals_) {
    return;
  }
  TLanguageSystem& language = *globals_->LanguageSystem();
  auto text = [&language](const char* key, const QString& p1) {
    QString t = language.GetText(key);
    ReplaceTextParam(1, p1, t);
    return t;
  };
  Set("SkinInfoTextL", text("call_info_speaking_to", QString::number(line->LineNumber + 1)));
  const TCall* call = line->CurrentCall;
  if (call) {
    QString caller = QStringLiteral("  ") + call->GetCallerIdText();
    if (!call->Dnid.isEmpty()) {
      caller += QStringLiteral(" DNID : ") + call->Dnid;
    }
    Set("SkinCallerL", caller);
    Set("SkinCallerwoDNIDL", QStringLiteral("CID : ") + call->GetCallerIdText());
    Set("SkinCallerNameL", call->CallerIdName);
    Set("SkinCallerNumberL", call->CallerIdNumber);
    Set("SkinCallerDNIDL",
        call->Dnid.isEmpty() ? QString() : QStringLiteral("DNID : ") + call->Dnid);
    Set("SkinCodecUsedL",
        text("call_info_codec",
             call->Format >= 0 ? QString::fromStdString(CodecIdToName(call->Format)) : QString()));
    const int tech = call->GetTech();
    Set("SkinTechL", text("call_info_tech", tech == 0   ? QStringLiteral("SIP")
                                            : tech == 1 ? QStringLiteral("IAX")
                                                        : QStringLiteral("-")));
    if (call->State == TCallState::Up) {
      Set("SkinTitleL", language.GetText("call_info_caption_current_call"));
    }
    Set("SkinStateL", text("call_info_state", language.GetText(call->StateTextKey())));
    Set("SkinAccountL",
        text("call_info_account", call->Account ? call->Account->Name : QStringLiteral("-")));
    const QDateTime now = TCall::Now();
    const qint64 since = call->StartTime.isValid() ? call->StartTime.secsTo(now) : 0;
    QString duration;
    switch (call->State) {
    case TCallState::Up:
    case TCallState::Fax:
      duration = DurationText(since - call->SetupDurationMs / 1000);
      break;
    case TCallState::Down:
      duration = QStringLiteral("00:00:00");
      break;
    case TCallState::ResolvingPort:
      break;
    default:
      duration = DurationText(since);
      break;
    }
    Set("SkinDurationL", text("call_info_duration", duration));
  } else {
    Set("SkinStateL", text("call_info_state", language.GetText("call_info_state_down")));
    if (!close_t_->Enabled() && isVisible()) {
      close_t_->SetInterval(kCloseAfterCallMs);
      close_t_->SetEnabled(true);
    }
  }
  Set("SkinErrorInfoL", line->StatusText);
  if (!line->StatusText.isEmpty() && !delete_error_t_->Enabled()) {
    delete_error_t_->SetEnabled(true);
    error_line_ = line->LineNumber;
  }
}

} // namespace vkx::app
