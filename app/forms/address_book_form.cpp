#include "forms/address_book_form.h"

#include "account_system.h"
#include "address_book_file.h"
#include "app_globals.h"
#include "forms/address_book_edit_form.h"
#include "language_system.h"
#include "log_service.h"
#include "skin/skin_data_parser.h"
#include "ui/modal.h"

#include <QComboBox>
#include <QFile>
#include <QFileDialog>
#include <QGroupBox>
#include <QHeaderView>
#include <QSaveFile>
#include <QTreeWidget>
#include <algorithm>

namespace vkx::app {

namespace {
constexpr int kClientWidth = 614;
constexpr int kClientHeight = 407;
constexpr int kBottomHeight = 33;
constexpr int kEntryRole = Qt::UserRole + 1;
// Button template, caption key slot.
enum { kDial, kClose, kNew, kEdit, kDelete, kImport, kExport };
} // namespace

TAddressBookF::TAddressBookF(QWidget* parent) : TDialogForm(parent) {
  setObjectName(QStringLiteral("AddressBookF"));
  SetClientWidth(kClientWidth);
  SetClientHeight(kClientHeight);
  SetCaption(QStringLiteral("Address book"));
  QWidget* client = Client();
  BodyP = new skin::TKvTransparentControl(client);
  BodyP->setObjectName(QStringLiteral("BodyP"));
  BodyP->setGeometry(0, 0, kClientWidth, kClientHeight - kBottomHeight);
  AddressBookGB = new QGroupBox(QStringLiteral("Entries"), BodyP);
  AddressBookGB->setObjectName(QStringLiteral("AddressBookGB"));
  AddressBookGB->setGeometry(6, 4, kClientWidth - 12, kClientHeight - kBottomHeight - 8);
  AddressBookLV = new QTreeWidget(AddressBookGB);
  AddressBookLV->setObjectName(QStringLiteral("AddressBookLV"));
  AddressBookLV->setColumnCount(8);
  AddressBookLV->setHeaderLabels({"Last name", "First name", "Phone", "Mailbox", "Department",
                                  "Info", "Dial account", "Quick dial"});
  AddressBookLV->setRootIsDecorated(false);
  AddressBookLV->setSelectionMode(QAbstractItemView::SingleSelection);
  AddressBookLV->setSelectionBehavior(QAbstractItemView::SelectRows);
  AddressBookLV->setEditTriggers(QAbstractItemView::NoEditTriggers);
  AddressBookLV->setGeometry(8, 18, AddressBookGB->width() - 16, AddressBookGB->height() - 56);
  // The column widths are set when the window is first shown (FitColumns): a width set now would
  // make the hidden list lay its headings out.
  // Sorted by last name until the user clicks another column.
  AddressBookLV->header()->setSortIndicator(0, Qt::AscendingOrder);
  connect(AddressBookLV, &QTreeWidget::itemSelectionChanged, this,
          [this] { AddressBookLVClick(); });
  connect(AddressBookLV, &QTreeWidget::itemDoubleClicked, this, [this] {
    if (DialB->Enabled()) {
      DialBClick();
    }
  });
  auto button = [](QWidget* parent, const char* name, const char* caption, int left, int top) {
    auto* b = new skin::TKvBitmapButton(parent);
    b->setObjectName(QLatin1String(name));
    b->setGeometry(left, top, 78, 25);
    b->SetCaption(QLatin1String(caption));
    return b;
  };
  const int under = AddressBookGB->height() - 33;
  AddB = button(AddressBookGB, "AddB", "New", 8, under);
  EditB = button(AddressBookGB, "EditB", "Edit", 90, under);
  DeleteB = button(AddressBookGB, "DeleteB", "Delete", 172, under);
  BottomP = new skin::TKvTransparentControl(client);
  BottomP->setObjectName(QStringLiteral("BottomP"));
  BottomP->setGeometry(0, kClientHeight - kBottomHeight, kClientWidth, kBottomHeight);
  DialB = button(BottomP, "DialB", "Dial", 8, 4);
  ImportB = button(BottomP, "ImportB", "Import", kClientWidth - 3 * 82 - 4, 4);
  ExportB = button(BottomP, "ExportB", "Export", kClientWidth - 2 * 82 - 4, 4);
  CloseB = button(BottomP, "CloseB", "Close", kClientWidth - 82 - 4, 4);
  // The list's buttons follow the list; the strip's come last.
  for (auto* b : {AddB, EditB, DeleteB}) {
    b->SetTabStop(true);
  }
  for (auto* b : {DialB, ImportB, ExportB, CloseB}) {
    MakeCommandButton(b);
  }
  AddB->OnClick = [this] { AddBClick(); };
  EditB->OnClick = [this] { EditBClick(); };
  DeleteB->OnClick = [this] { DeleteBClick(); };
  DialB->OnClick = [this] { DialBClick(); };
  ImportB->OnClick = [this] { ImportCsv(); };
  ExportB->OnClick = [this] { ExportCsv(); };
  CloseB->OnClick = [this] { EndModal(ui::mrCancel); };
  for (auto* b : {DialB, EditB, DeleteB}) {
    b->SetEnabled(false);
  }
  AskOpenFile = [this](const QString& title, const QString& filter) {
    return QFileDialog::getOpenFileName(this, title, QString(), filter);
  };
  AskSaveFile = [this](const QString& title, const QString& filter) {
    return QFileDialog::getSaveFileName(this, title, QString(), filter);
  };
}

TAddressBookF::~TAddressBookF() = default;

void TAddressBookF::Init(TGlobalPhoneVariables& globals) {
  globals_ = &globals;
}

QString TAddressBookF::Text(const char* key) const {
  return language_ ? language_->GetText(key) : QString::fromLatin1(key);
}

void TAddressBookF::DisplayAddressBook() {
  AddressBookLV->setSortingEnabled(false);
  AddressBookLV->clear();
  if (globals_) {
    // All rows at once (see the quick-dial list).
    QList<QTreeWidgetItem*> items;
    const QString yes = Text("true");
    const QString no = Text("false");
    for (const auto& entry : globals_->Addresses()) {
      const TAddress& a = *entry;
      auto* item =
          new QTreeWidgetItem(QStringList{a.Name, a.FirstName, a.Phone, a.Mailbox, a.Department,
                                          a.Info, a.Account, a.QuickDial ? yes : no});
      item->setData(0, kEntryRole, QVariant::fromValue(reinterpret_cast<quintptr>(entry.get())));
      items.append(item);
    }
    AddressBookLV->addTopLevelItems(items);
  }
  AddressBookLV->setSortingEnabled(true);
  AddressBookLVClick();
}

TAddress* TAddressBookF::SelectedEntry() const {
  const QList<QTreeWidgetItem*> items = AddressBookLV->selectedItems();
  if (items.isEmpty() || !globals_) {
    return nullptr;
  }
  const auto wanted = items.first()->data(0, kEntryRole).value<quintptr>();
  // Only an entry still in the list counts: rows never reach an entry that was removed.
  for (const auto& entry : globals_->Addresses()) {
    if (reinterpret_cast<quintptr>(entry.get()) == wanted) {
      return entry.get();
    }
  }
  return nullptr;
}

void TAddressBookF::AddressBookLVClick() {
  const bool selected = SelectedEntry() != nullptr;
  DialB->SetEnabled(selected && (!DialAllowed || DialAllowed()));
  EditB->SetEnabled(selected);
  DeleteB->SetEnabled(selected);
}

void TAddressBookF::showEvent(QShowEvent* event) {
  if (!columns_fitted_) {
    FitColumns();
  }
  TDialogForm::showEvent(event);
  AddressBookLVClick();
}

void TAddressBookF::DialBClick() {
  TAddress* entry = SelectedEntry();
  if (!entry || !globals_ || !OnDial) {
    return;
  }
  OnDial(entry->Phone, globals_->AccountSystem()->FindByName(entry->Account));
}

void TAddressBookF::FillAccountList() {
  TAddressBookEditF& editor = EnsureEditor();
  editor.AccountC->clear();
  if (globals_) {
    for (const auto& account : globals_->AccountSystem()->Accounts()) {
      editor.AccountC->addItem(account->Name);
    }
  }
  editor.AccountC->setCurrentIndex(-1);
}

TAddressBookEditF& TAddressBookF::EnsureEditor() {
  if (!editor_) {
    editor_ = std::make_unique<TAddressBookEditF>();
    editor_->AlwaysOnTop = AlwaysOnTop;
    if (parser_) {
      editor_->ApplySkin(*parser_);
    }
    if (language_) {
      editor_->ApplyLanguage(*language_);
      language_->RegisterApplyLanguage(editor_.get(), &TAddressBookEditF::ApplyLanguage);
    }
  }
  return *editor_;
}

void TAddressBookF::SaveAndRefresh() {
  if (SaveList && !SaveList() && MessageBox) {
    MessageBox(Text("error"), Text("error_saving_addressbook_file"), 0);
  }
  if (OnListChanged) {
    OnListChanged();
  }
  DisplayAddressBook();
}

void TAddressBookF::AddBClick() {
  if (!globals_) {
    return;
  }
  TAddressBookEditF& editor = EnsureEditor();
  FillAccountList();
  editor.SetCaption(Text("addressbook_edit_caption_new"));
  editor.ClearFields();
  if (editor.ShowModal() != ui::mrOk) {
    return;
  }
  auto entry = std::make_unique<TAddress>();
  editor.StoreEntry(*entry);
  globals_->Addresses().push_back(std::move(entry));
  SaveAndRefresh();
}

void TAddressBookF::EditBClick() {
  TAddress* entry = SelectedEntry();
  if (!entry) {
    return;
  }
  TAddressBookEditF& editor = EnsureEditor();
  FillAccountList();
  editor.SetCaption(Text("addressbook_edit_caption_edit"));
  editor.ShowEntry(*entry);
  if (editor.ShowModal() != ui::mrOk) {
    return;
  }
  // The entry may have gone while the editor was open (an import that replaced the list).
  if (SelectedEntry() != entry) {
    return;
  }
  editor.StoreEntry(*entry);
  SaveAndRefresh();
}

void TAddressBookF::DeleteBClick() {
  TAddress* entry = SelectedEntry();
  if (!entry || !globals_) {
    return;
  }
  QString question = Text("addressbook_msg_delete_entry");
  ReplaceTextParam(1, (entry->FirstName + QLatin1Char(' ') + entry->Name).trimmed(), question);
  if (!MessageBox || MessageBox(Text("notice"), question, 1) != ui::mrYes) {
    return;
  }
  auto& list = globals_->Addresses();
  list.erase(
      std::remove_if(list.begin(), list.end(), [entry](const auto& e) { return e.get() == entry; }),
      list.end());
  SaveAndRefresh();
}

void TAddressBookF::ImportCsv() {
  if (!globals_) {
    return;
  }
  const bool replace =
      MessageBox &&
      MessageBox(Text("warning"), Text("addressbook_erase_on_import_query"), 1) == ui::mrYes;
  const QString file =
      AskOpenFile
          ? AskOpenFile(Text("addressbook_import_caption"),
                        QStringLiteral("(CSV) Comma separated values (*.csv);;All files (*)"))
          : QString();
  if (file.isEmpty()) {
    return;
  }
  QFile in(file);
  if (!in.open(QIODevice::ReadOnly)) {
    Log(globals_->Log(), QStringLiteral("Address book : cannot read ") + file, 0);
    if (MessageBox) {
      MessageBox(Text("error"), in.errorString() + QStringLiteral("\n") + file, 0);
    }
    return;
  }
  const QByteArray text = in.readAll();
  if (replace) {
    globals_->Addresses().clear();
  }
  TAddressBookFile::ImportCsv(text, globals_->Addresses());
  SaveAndRefresh();
}

void TAddressBookF::ExportCsv() {
  if (!globals_ || !AskSaveFile) {
    return;
  }
  const QString file =
      AskSaveFile(Text("addressbook_export_caption"),
                  QStringLiteral("Comma separated values file (*.csv);;All files (*)"));
  if (file.isEmpty()) {
    return;
  }
  QSaveFile out(file);
  const QByteArray text = TAddressBookFile::ExportCsv(globals_->Addresses());
  if (!out.open(QIODevice::WriteOnly) || out.write(text) != text.size() || !out.commit()) {
    Log(globals_->Log(), QStringLiteral("Address book : cannot write ") + file, 0);
    if (MessageBox) {
      MessageBox(Text("error"), out.errorString() + QStringLiteral("\n") + file, 0);
    }
  }
}

bool TAddressBookF::KeyUp(int key) {
  return EnterOrEscape(key, DialB->Enabled(), [this] { DialBClick(); });
}

void TAddressBookF::ApplySkin(skin::TKvSkinDataParser& parser) {
  parser_ = &parser;
  const QString form = QStringLiteral("addressbook");
  skin::ApplyFormSkin(*this, form, parser);
  SetPanelGradient(BottomP, FormColor(parser, form, "dialog_bottom_gradient_begin"),
                   FormColor(parser, form, "dialog_bottom_gradient_end"));
  SetPanelGradient(BodyP, FormColor(parser, form, "body_gradient_begin"),
                   FormColor(parser, form, "body_gradient_end"));
  const QColor font = ui::ToQColor(Font().Color);
  QPalette group = AddressBookGB->palette();
  group.setColor(QPalette::WindowText, font);
  AddressBookGB->setPalette(group);
  QPalette list = AddressBookLV->palette();
  list.setColor(QPalette::Base,
                ui::ToQColor(FormColor(parser, form, "control_background_color", 0xffffff)));
  list.setColor(QPalette::Text, font);
  AddressBookLV->setPalette(list);
  QPalette header = AddressBookLV->header()->palette();
  header.setColor(QPalette::Button,
                  ui::ToQColor(FormColor(parser, form, "header_color", 0xf0f0f0)));
  header.setColor(QPalette::ButtonText, ui::ToQColor(FormColor(parser, form, "header_font_color")));
  AddressBookLV->header()->setPalette(header);
  const std::pair<skin::TKvBitmapButton*, const char*> templates[] = {
      {DialB, "btn_text_dial"}, {CloseB, "btn_close"},   {AddB, "btn_new"},
      {EditB, "btn_edit"},      {DeleteB, "btn_delete"}, {ImportB, "btn_import"},
      {ExportB, "btn_export"}};
  for (int i = 0; i < 7; ++i) {
    ApplyTemplate(parser, templates[i].first, templates[i].second, &keys_[i]);
  }
  if (editor_) {
    editor_->ApplySkin(parser);
  }
}

void TAddressBookF::FitColumns() {
  // Every heading is shown whole, with room for the sort arrow.
  const QFontMetrics heading(AddressBookLV->header()->font());
  for (int i = 0; i < AddressBookLV->columnCount(); ++i) {
    const int needed = heading.horizontalAdvance(AddressBookLV->headerItem()->text(i)) + 26;
    AddressBookLV->setColumnWidth(i, std::max(i < 3 ? 90 : 70, needed));
  }
  columns_fitted_ = true;
}

void TAddressBookF::ApplyLanguage(TLanguageSystem& language) {
  language_ = &language;
  SetCaption(language.GetText("addressbook_caption"));
  AddressBookGB->setTitle(language.GetText("addressbook_groupbox_caption"));
  AddressBookLV->setHeaderLabels({language.GetText("addressbook_edit_last_name"),
                                  language.GetText("addressbook_edit_first_name"),
                                  language.GetText("addressbook_edit_phone_ext"),
                                  language.GetText("addressbook_edit_mail_ext"),
                                  language.GetText("addressbook_edit_department"),
                                  language.GetText("addressbook_edit_info"),
                                  language.GetText("addressbook_edit_account"),
                                  language.GetText("addressbook_edit_quick_dial")});
  // The headings are measured for a window that shows: a hidden one waits for its next show, so
  // the texts of a language the window is never shown in (the start-up language, replaced by
  // the configured one) load no fonts and lay nothing out.
  columns_fitted_ = false;
  if (isVisible()) {
    FitColumns();
  }
  skin::TKvBitmapButton* buttons[] = {DialB, CloseB, AddB, EditB, DeleteB, ImportB, ExportB};
  for (int i = 0; i < 7; ++i) {
    if (!keys_[i].isEmpty()) {
      buttons[i]->SetCaption(language.GetText(keys_[i]));
    }
  }
  DisplayAddressBook();
}

} // namespace vkx::app
