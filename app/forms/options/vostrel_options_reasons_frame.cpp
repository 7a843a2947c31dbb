#include "forms/options/vostrel_options_reasons_frame.h"

#include "app_globals.h"
#include "forms/dialog_form.h"
#include "forms/options/vostrel_frame_rows.h"
#include "language_system.h"
#include "skin/kv_bitmap_button.h"
#include "skin/kv_check_box.h"

namespace vkx::app {

using namespace vostrel_rows;

TVostrelReasonFrame::TVostrelReasonFrame(TReason* reason, QWidget* page,
                                         TGlobalPhoneVariables& globals)
    : QFrame(page), reason_(reason) {
  setObjectName(QStringLiteral("VostrelReasonFrame"));
  setFrameShape(QFrame::StyledPanel);
  const TLanguageSystem& language = *globals.LanguageSystem();
  Label1 = Label(this, "Label1", language.GetText("reason_name"), kLabel1, 0);
  NameE = Edit(this, "NameE", reason->Name, kField1, 0);
  Label3 = Label(this, "Label3", language.GetText("reason_url"), kLabel2, 0);
  URLE = Edit(this, "URLE", reason->OpenUrl, kField2, 0);
  Label4 = Label(this, "Label4", language.GetText("general_options_ready_button_url_open_browser"),
                 kLabel1, 1);
  Label4->setFixedWidth(kField2 - kLabel1 - 30);
  OpenBrowserCB = new skin::TKovalinCheckBox(this);
  OpenBrowserCB->setObjectName(QStringLiteral("OpenBrowserCB"));
  OpenBrowserCB->setGeometry(kField2 - 24, RowTop(1) + 2, 17, 17);
  OpenBrowserCB->SetChecked(reason->OpenBrowser);
  Label5 = Label(this, "Label5", language.GetText("reason_show_elapsed_time"), kField2, 1);
  Label5->setFixedWidth(kDeleteLeft - kField2 - 24);
  ShowElapsedTimeCB = new skin::TKovalinCheckBox(this);
  ShowElapsedTimeCB->setObjectName(QStringLiteral("ShowElapsedTimeCB"));
  ShowElapsedTimeCB->setGeometry(kDeleteLeft - 20, RowTop(1) + 2, 17, 17);
  ShowElapsedTimeCB->SetChecked(reason->ShowElapsedTime);
  ReasonDeleteB = new skin::TKvBitmapButton(this);
  ReasonDeleteB->setObjectName(QStringLiteral("ReasonDeleteB"));
  ReasonDeleteB->setGeometry(kDeleteLeft, RowTop(0) - 2, 56, 25);
  QString captionKey = QStringLiteral("button_delete_caption");
  if (globals.SkinDataParser) {
    TDialogForm::ApplyTemplate(*globals.SkinDataParser, ReasonDeleteB, "btn_delete", &captionKey);
  }
  ReasonDeleteB->SetCaption(language.GetText(captionKey));
  setFixedSize(kFrameWidth, kFrameHeight);

  // Every edit lands in the reason at once (the page's save writes the file).
  connect(NameE, &QLineEdit::textChanged, this, [this](const QString& text) {
    if (reason_) {
      reason_->Name = text;
    }
  });
  connect(URLE, &QLineEdit::textChanged, this, [this](const QString& text) {
    if (reason_) {
      reason_->OpenUrl = text;
    }
  });
  OpenBrowserCB->OnClick = [this] {
    if (reason_) {
      reason_->OpenBrowser = OpenBrowserCB->GetChecked();
    }
  };
  ShowElapsedTimeCB->OnClick = [this] {
    if (reason_) {
      reason_->ShowElapsedTime = ShowElapsedTimeCB->GetChecked();
    }
  };
  ReasonDeleteB->OnClick = [this] {
    if (reason_ && OnDelete) {
      OnDelete(reason_);
    }
  };
}

void TVostrelReasonFrame::Detach() {
  reason_ = nullptr;
  hide();
  // The frame may be inside its own delete button's click: it goes once that returns.
  deleteLater();
}

} // namespace vkx::app
