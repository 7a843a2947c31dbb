#include "forms/options/vostrel_options_addressbook_frame.h"

#include "app_globals.h"
#include "forms/dialog_form.h"
#include "forms/options/vostrel_frame_rows.h"
#include "language_system.h"
#include "skin/kv_bitmap_button.h"
#include "skin/kv_check_box.h"

namespace vkx::app {

using namespace vostrel_rows;

TVostrelAddressbookFrame::TVostrelAddressbookFrame(TAddress* entry, QWidget* page,
                                                   TGlobalPhoneVariables& globals)
    : QFrame(page), entry_(entry) {
  setObjectName(QStringLiteral("VostrelAddressbookFrame"));
  setFrameShape(QFrame::StyledPanel);
  const TLanguageSystem& language = *globals.LanguageSystem();
  Label1 = Label(this, "Label1", language.GetText("addressbook_edit_name"), kLabel1, 0);
  NameE = Edit(this, "NameE", entry->Name, kField1, 0);
  Label2 = Label(this, "Label2", language.GetText("addressbook_edit_phone"), kLabel2, 0);
  PhoneE = Edit(this, "PhoneE", entry->Phone, kField2, 0);
  Label3 = Label(this, "Label3", language.GetText("addressbook_edit_info"), kLabel1, 1);
  InfoE = Edit(this, "InfoE", entry->Info, kField1, 1);
  Label4 = Label(this, "Label4", language.GetText("addressbook_edit_quick"), kLabel2, 1);
  QuickCB = new skin::TKovalinCheckBox(this);
  QuickCB->setObjectName(QStringLiteral("QuickCB"));
  QuickCB->setGeometry(kField2, RowTop(1) + 2, 17, 17);
  QuickCB->SetChecked(entry->QuickDial);
  AddressDeleteB = new skin::TKvBitmapButton(this);
  AddressDeleteB->setObjectName(QStringLiteral("AddressDeleteB"));
  AddressDeleteB->setGeometry(kDeleteLeft, RowTop(0) - 2, 56, 25);
  QString captionKey = QStringLiteral("button_delete_caption");
  if (globals.SkinDataParser) {
    TDialogForm::ApplyTemplate(*globals.SkinDataParser, AddressDeleteB, "btn_delete", &captionKey);
  }
  AddressDeleteB->SetCaption(language.GetText(captionKey));
  setFixedSize(kFrameWidth, kFrameHeight);

  connect(NameE, &QLineEdit::textChanged, this, [this](const QString& text) {
    if (entry_) {
      entry_->Name = text;
    }
  });
  connect(PhoneE, &QLineEdit::textChanged, this, [this](const QString& text) {
    if (entry_) {
      entry_->Phone = text;
    }
  });
  connect(InfoE, &QLineEdit::textChanged, this, [this](const QString& text) {
    if (entry_) {
      entry_->Info = text;
    }
  });
  QuickCB->OnClick = [this] {
    if (entry_) {
      entry_->QuickDial = QuickCB->GetChecked();
    }
  };
  AddressDeleteB->OnClick = [this] {
    if (entry_ && OnDelete) {
      OnDelete(entry_);
    }
  };
}

void TVostrelAddressbookFrame::Detach() {
  entry_ = nullptr;
  hide();
  deleteLater();
}

} // namespace vkx::app
