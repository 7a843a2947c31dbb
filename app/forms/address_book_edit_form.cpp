#include "forms/address_book_edit_form.h"

#include "address_book_file.h"
#include "app_globals.h"
#include "language_system.h"
#include "skin/skin_data_parser.h"
#include "ui/modal.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>

namespace vkx::app {

namespace {
constexpr int kClientWidth = 533;
constexpr int kClientHeight = 321;
constexpr int kBottomHeight = 33;
} // namespace

TAddressBookEditF::TAddressBookEditF(QWidget* parent) : TDialogForm(parent) {
  setObjectName(QStringLiteral("AddressBookEditF"));
  SetClientWidth(kClientWidth);
  SetClientHeight(kClientHeight);
  SetCaption(QStringLiteral("Contact"));
  QWidget* client = Client();
  BodyP = new skin::TKvTransparentControl(client);
  BodyP->setObjectName(QStringLiteral("BodyP"));
  BodyP->setGeometry(0, 0, kClientWidth, kClientHeight - kBottomHeight);
  int top = 16;
  auto row = [this, &top](const char* label, const char* name, QLabel** l) {
    *l = new QLabel(QLatin1String(label), BodyP);
    (*l)->setGeometry(16, top + 2, 150, 18);
    auto* edit = new QLineEdit(BodyP);
    edit->setObjectName(QLatin1String(name));
    // One limit for every editor of entries, so an entry typed in one is never cut in another.
    edit->setMaxLength(TAddressBookFile::kFieldMaxLength);
    edit->setGeometry(176, top, kClientWidth - 192, 22);
    connect(edit, &QLineEdit::textChanged, this, [this] { UpdateOk(); });
    top += 32;
    return edit;
  };
  FirstNameE = row("*First name", "FirstNameE", &FirstNameL);
  LastNameE = row("Last name", "LastNameE", &LastNameL);
  PhoneE = row("*Phone", "PhoneE", &PhoneL);
  MailboxE = row("Mailbox", "MailboxE", &MailboxL);
  DepartmentE = row("Department", "DepartmentE", &DepartmentL);
  InfoE = row("Information", "InfoE", &InfoL);
  AccountL = new QLabel(QStringLiteral("Account"), BodyP);
  AccountL->setGeometry(16, top + 2, 150, 18);
  AccountC = new QComboBox(BodyP);
  AccountC->setObjectName(QStringLiteral("AccountC"));
  AccountC->setEditable(false);
  AccountC->setGeometry(176, top, kClientWidth - 192, 22);
  top += 32;
  QuickDialCB = new QCheckBox(QStringLiteral("Quick dial"), BodyP);
  QuickDialCB->setObjectName(QStringLiteral("QuickDialCB"));
  QuickDialCB->setGeometry(176, top, 250, 20);

  BottomP = new skin::TKvTransparentControl(client);
  BottomP->setObjectName(QStringLiteral("BottomP"));
  BottomP->setGeometry(0, kClientHeight - kBottomHeight, kClientWidth, kBottomHeight);
  OkB = new skin::TKvBitmapButton(BottomP);
  OkB->setObjectName(QStringLiteral("OkB"));
  OkB->setGeometry(kClientWidth - 164, 4, 78, 25);
  OkB->SetCaption(QStringLiteral("OK"));
  OkB->OnClick = [this] {
    if (OkB->Enabled()) {
      EndModal(ui::mrOk);
    }
  };
  CancelB = new skin::TKvBitmapButton(BottomP);
  CancelB->setObjectName(QStringLiteral("CancelB"));
  CancelB->setGeometry(kClientWidth - 84, 4, 78, 25);
  CancelB->SetCaption(QStringLiteral("Cancel"));
  CancelB->OnClick = [this] { EndModal(ui::mrCancel); };
  UpdateOk();
}

void TAddressBookEditF::ClearFields() {
  for (QLineEdit* edit : {FirstNameE, LastNameE, PhoneE, MailboxE, DepartmentE, InfoE}) {
    edit->clear();
  }
  AccountC->setCurrentIndex(-1);
  QuickDialCB->setChecked(false);
  UpdateOk();
}

void TAddressBookEditF::ShowEntry(const TAddress& entry) {
  FirstNameE->setText(entry.FirstName);
  LastNameE->setText(entry.Name);
  PhoneE->setText(entry.Phone);
  MailboxE->setText(entry.Mailbox);
  DepartmentE->setText(entry.Department);
  InfoE->setText(entry.Info);
  AccountC->setCurrentIndex(entry.Account.isEmpty() ? -1 : AccountC->findText(entry.Account));
  QuickDialCB->setChecked(entry.QuickDial);
  UpdateOk();
}

void TAddressBookEditF::StoreEntry(TAddress& entry) const {
  entry.FirstName = FirstNameE->text();
  entry.Name = LastNameE->text();
  entry.Phone = PhoneE->text();
  entry.Mailbox = MailboxE->text();
  entry.Department = DepartmentE->text();
  entry.Info = InfoE->text();
  entry.Account = AccountC->currentIndex() >= 0 ? AccountC->currentText() : QString();
  entry.QuickDial = QuickDialCB->isChecked();
}

void TAddressBookEditF::UpdateOk() {
  OkB->SetEnabled(!FirstNameE->text().isEmpty() && !PhoneE->text().isEmpty());
}

bool TAddressBookEditF::KeyUp(int key) {
  return EnterOrEscape(key, OkB->Enabled(), [this] { EndModal(ui::mrOk); });
}

void TAddressBookEditF::ApplySkin(skin::TKvSkinDataParser& parser) {
  const QString form = QStringLiteral("addressbook_edit");
  skin::ApplyFormSkin(*this, form, parser);
  SetPanelGradient(BottomP, FormColor(parser, form, "dialog_bottom_gradient_begin"),
                   FormColor(parser, form, "dialog_bottom_gradient_end"));
  SetPanelGradient(BodyP, FormColor(parser, form, "body_gradient_begin"),
                   FormColor(parser, form, "body_gradient_end"));
  const QColor font = ui::ToQColor(Font().Color);
  const QColor background =
      ui::ToQColor(FormColor(parser, form, "control_background_color", 0xffffff));
  for (QLabel* label : {FirstNameL, LastNameL, PhoneL, MailboxL, DepartmentL, InfoL, AccountL}) {
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, font);
    label->setPalette(palette);
  }
  QPalette check = QuickDialCB->palette();
  check.setColor(QPalette::WindowText, font);
  QuickDialCB->setPalette(check);
  for (QWidget* w : std::initializer_list<QWidget*>{FirstNameE, LastNameE, PhoneE, MailboxE,
                                                    DepartmentE, InfoE, AccountC}) {
    QPalette palette = w->palette();
    palette.setColor(QPalette::Base, background);
    palette.setColor(QPalette::Text, font);
    w->setPalette(palette);
  }
  ApplyTemplate(parser, OkB, "btn_ok", &ok_key_);
  ApplyTemplate(parser, CancelB, "btn_cancel", &cancel_key_);
}

void TAddressBookEditF::ApplyLanguage(TLanguageSystem& language) {
  FirstNameL->setText(QStringLiteral("*") + language.GetText("addressbook_edit_first_name"));
  LastNameL->setText(language.GetText("addressbook_edit_last_name"));
  PhoneL->setText(QStringLiteral("*") + language.GetText("addressbook_edit_phone_ext"));
  MailboxL->setText(language.GetText("addressbook_edit_mail_ext"));
  DepartmentL->setText(language.GetText("addressbook_edit_department"));
  InfoL->setText(language.GetText("addressbook_edit_info"));
  AccountL->setText(language.GetText("addressbook_edit_account"));
  QuickDialCB->setText(language.GetText("addressbook_edit_quick_dial"));
  ApplyTemplateCaptions(language, {{OkB, &ok_key_}, {CancelB, &cancel_key_}});
}

} // namespace vkx::app
