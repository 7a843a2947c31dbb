#include "forms/incoming_call_reaction_form.h"

#include "app_globals.h"
#include "language_system.h"
#include "phone_lines.h"
#include "skin/skin_data_parser.h"
#include "ui/modal.h"

#include <QEvent>
#include <QLabel>

namespace vkx::app {

namespace {
// The result the prompt ends with when the user asks to answer with video.
constexpr int kAcceptVideoResult = 6;
constexpr int kRejectResult = 3;
constexpr int kIgnoreResult = 2;

// A text longer than its label ends in "…" rather than being cut mid-letter at the label's edge;
// the whole text is then the label's hint.
void SetFitted(QLabel* label, const QString& text) {
  if (!label) {
    return;
  }
  const QString shown = label->fontMetrics().elidedText(text, Qt::ElideRight, label->width());
  label->setText(shown);
  label->setToolTip(shown == text ? QString() : text);
}
} // namespace

TIncomingCallReactionF::TIncomingCallReactionF(TPhoneLines& lines, QWidget* parent)
    : TDialogForm(parent), lines_(lines) {
  setObjectName(QStringLiteral("IncomingCallReactionF"));
  SetClientWidth(422);
  SetClientHeight(86);
  SetCaption(QStringLiteral("Incoming call"));
}

void TIncomingCallReactionF::ApplySkin(skin::TKvSkinDataParser& parser) {
  const QString form = QStringLiteral("incoming_call_reaction");
  skin::ApplyFormSkin(*this, form, parser);
  parser.ApplyFormControls(form, this);
  GroupBox = parser.GetControl(QStringLiteral("SkinReactionGroupBox"), this);
  SetPanelGradient(dynamic_cast<skin::TKvTransparentControl*>(GroupBox),
                   FormColor(parser, form, "body_gradient_begin"),
                   FormColor(parser, form, "body_gradient_end"));
  ButtonPanel = parser.GetControl(QStringLiteral("SkinReactionPanel"), this);
  SetPanelGradient(dynamic_cast<skin::TKvTransparentControl*>(ButtonPanel),
                   FormColor(parser, form, "dialog_bottom_gradient_begin"),
                   FormColor(parser, form, "dialog_bottom_gradient_end"));
  auto label = [&](const char* name) {
    return dynamic_cast<QLabel*>(parser.GetControl(QLatin1String(name), this));
  };
  ReactionCallerL = label("SkinReactionCallerL");
  CallerwoDNIDL = label("SkinCallerwoDNIDL");
  CallerNameL = label("SkinCallerNameL");
  CallerNumberL = label("SkinCallerNumberL");
  CallerDNIDL = label("SkinCallerDNIDL");
  // A skin without a window frame shows no caption: the prompt then says what it asks inside,
  // above the caller, in the caller labels' font.
  if (BorderStyle() == skin::bsNone && !GroupBox && !TitleL) {
    TitleL = new QLabel(this);
    TitleL->setObjectName(QStringLiteral("TitleL"));
    if (CallerwoDNIDL) {
      TitleL->setFont(CallerwoDNIDL->font());
      TitleL->setPalette(CallerwoDNIDL->palette());
      TitleL->setGeometry(CallerwoDNIDL->x(), 10, width() - 2 * CallerwoDNIDL->x(), 22);
    } else {
      TitleL->setGeometry(16, 10, width() - 32, 22);
    }
    TitleL->setText(Caption());
  }
  parser.GetButtonTemplate(QStringLiteral("btn_accept"), &accept_key_);
  parser.GetButtonTemplate(QStringLiteral("btn_reject"), &reject_key_);
  parser.GetButtonTemplate(QStringLiteral("btn_ignore"), &ignore_key_);
  auto button = [&](const char* name) {
    return dynamic_cast<skin::TKvBitmapButton*>(parser.GetControl(QLatin1String(name), this));
  };
  if ((AcceptB = button("SkinReactionAcceptB"))) {
    ApplyFaces(parser, AcceptB, "btn_vostrel_accept");
    AcceptB->OnClick = [this] { AcceptBClick(); };
  }
  if ((AcceptVideoB = button("SkinReactionAcceptVideoB"))) {
    ApplyTemplate(parser, AcceptVideoB, "btn_accept_video", &accept_video_key_);
    AcceptVideoB->OnClick = [this] { AcceptVideoBClick(); };
  }
  if ((RejectB = button("SkinReactionRejectB"))) {
    ApplyFaces(parser, RejectB, "btn_vostrel_reject");
    RejectB->OnClick = [this] { RejectBClick(); };
  }
  if ((IgnoreB = button("SkinReactionIgnoreB"))) {
    ApplyFaces(parser, IgnoreB, "btn_vostrel_ignore");
    IgnoreB->OnClick = [this] { IgnoreBClick(); };
  }
}

void TIncomingCallReactionF::changeEvent(QEvent* event) {
  TDialogForm::changeEvent(event);
  if (event->type() == QEvent::WindowTitleChange && TitleL) {
    TitleL->setText(Caption());
  }
}

void TIncomingCallReactionF::SetGroupCaption(const QString& text) {
  if (GroupBox) {
    GroupBox->setWindowTitle(text);
    GroupBox->setAccessibleName(text);
  }
}

void TIncomingCallReactionF::ApplyLanguage(TLanguageSystem& language) {
  language_ = &language;
  SetCaption(language.GetText("incoming_call_caption"));
  SetGroupCaption(language.GetText("incoming_call_caller"));
  if (AcceptVideoB && !accept_video_key_.isEmpty()) {
    AcceptVideoB->SetCaption(language.GetText(accept_video_key_));
  }
}

void TIncomingCallReactionF::FillForCall(const TPhoneLine& line) {
  const TCall* call = line.CurrentCall;
  if (!call) {
    return;
  }
  const std::pair<QLabel*, QString> texts[] = {
      {ReactionCallerL, line.GetHint()},
      {CallerwoDNIDL, call->GetCallerIdText()},
      {CallerNameL, call->CallerIdName},
      {CallerNumberL, call->CallerIdNumber},
      {CallerDNIDL, QStringLiteral("DNID : ") + call->Dnid}};
  for (const auto& [label, text] : texts) {
    SetFitted(label, text);
  }
}

void TIncomingCallReactionF::FillForTransfer(const QString& name, const QString& address) {
  SetFitted(ReactionCallerL, name + QLatin1Char('<') + address + QLatin1Char('>'));
  // The transfer target is shown where the built-in skin has its caller labels.
  if (!ReactionCallerL) {
    SetFitted(CallerwoDNIDL, name);
    SetFitted(CallerDNIDL, address);
  }
}

void TIncomingCallReactionF::ShowForCall(TPhoneLine* line, bool isTransferRequest, int callHandle,
                                         const QString& targetName, const QString& targetAddress) {
  LineNumber = line ? line->LineNumber : -1;
  CallHandle = callHandle;
  TransferRequest = isTransferRequest;
  TargetName = targetName;
  TargetAddress = targetAddress;
  if (line) {
    TLanguageSystem* language = line->Globals.LanguageSystem();
    if (isTransferRequest) {
      SetCaption(language->GetText("incoming_call_transfer_request_caption"));
      SetGroupCaption(language->GetText("incoming_call_transfer_request_target"));
      if (IgnoreB) {
        IgnoreB->hide();
      }
    } else {
      SetCaption(language->GetText("incoming_call_caption"));
      SetGroupCaption(language->GetText("incoming_call_caller"));
      if (IgnoreB) {
        IgnoreB->show();
      }
    }
  }
  show();
  raise();
}

TPhoneLine* TIncomingCallReactionF::StoredLine() const {
  return LineNumber < 0 ? nullptr : lines_.Line(LineNumber);
}

void TIncomingCallReactionF::AcceptBClick() {
  if (TPhoneLine* line = StoredLine()) {
    if (!TransferRequest) {
      if (TCall* call = line->FindCall(CallHandle)) {
        if (line->OnChange) {
          line->OnChange(*line);
        }
        line->AcceptCall(call);
      }
    } else {
      line->Transfer(true, TargetName, TargetAddress);
    }
  }
  LineNumber = -1;
  EndModal(ui::mrOk);
}

void TIncomingCallReactionF::RejectBClick() {
  if (TPhoneLine* line = StoredLine()) {
    if (!TransferRequest) {
      line->Hangup();
    } else {
      line->Transfer(false, TargetName, TargetAddress);
    }
  }
  LineNumber = -1;
  EndModal(kRejectResult);
}

void TIncomingCallReactionF::IgnoreBClick() {
  EndModal(kIgnoreResult);
}

void TIncomingCallReactionF::AcceptVideoBClick() {
  EndModal(kAcceptVideoResult);
}

bool TIncomingCallReactionF::KeyUp(int key) {
  if (key == Qt::Key_Return || key == Qt::Key_Enter) {
    AcceptBClick();
    return true;
  }
  if (key == Qt::Key_Escape) {
    IgnoreBClick();
    return true;
  }
  return false;
}

} // namespace vkx::app
