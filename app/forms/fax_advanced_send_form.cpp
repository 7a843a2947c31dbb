/*
 * Runs a modal dialog that sends a fax: the user picks a prepared fax from the inbox folder or
 * browses for a file, then picks or types a recipient. ShowFaxSend resets the state, fills both
 * lists and starts the modal run; each change of choice passes through UpdateControls, which
 * decides whether Send and Delete are enabled. SendBClick hands the fax to a free line and ends
 * the run only once that line has a call. List rows refer to documents_ by an index stored in the
 * row, and a browsed file takes precedence over the selected row.
 */
#include "forms/fax_advanced_send_form.h"

#include "account_system.h"
#include "app_globals.h"
#include "core_binding.h"
#include "fax_inbox.h"
#include "language_system.h"
#include "log_service.h"
#include "phone_lines.h"
#include "skin/al_combo_box.h"
#include "skin/skin_data_parser.h"
#include "ui/modal.h"

#include <QFileDialog>
#include <QFileInfo>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <algorithm>

namespace vkx::app {

namespace {
// The body takes the height above the button strip: 286 - 33 = 253, which is also the strip's top.
constexpr int kClientWidth = 521;
constexpr int kClientHeight = 286;
constexpr int kBottomHeight = 33;
// Item data under this role holds the row's index in documents_.
constexpr int kDocumentRole = Qt::UserRole + 1;

// Blanks and control characters at either end go; those inside stay.
QString TrimBlanksAndControls(const QString& text) {
  // The category test adds what lies above 0x20, such as DEL (0x7F). A tab, "555 12" and a line
  // break come out as "555 12".
  auto strip = [](QChar c) { return c.unicode() <= 0x20 || c.category() == QChar::Other_Control; };
  qsizetype begin = 0, end = text.size();
  while (begin < end && strip(text[begin])) {
    ++begin;
  }
  while (end > begin && strip(text[end - 1])) {
    --end;
  }
  return text.mid(begin, end - begin);
}
} // namespace

// Fills Title and Pages from the file at Path through the core. When the core lacks the entry or
// reports a failure, both keep their old values, and `error`, which may be null, gets the message.
bool TFaxDocument::Read(QString* error) {
  const VoipEntries& core = Voip();
  char name[256] = {};
  int pages = 0;
  const QByteArray path = Path.toUtf8();
  if (!core.GetTiffDocumentInfo ||
      core.GetTiffDocumentInfo(path.constData(), name, int(sizeof name), &pages) != VOIP_OK) {
    if (error) {
      *error = QStringLiteral("Error reading file : ") + Path;
    }
    return false;
  }
  // Ends the text even if the core filled all 256 bytes; fromUtf8 reads up to the first zero.
  name[sizeof name - 1] = '\0';
  Title = QString::fromUtf8(name);
  Pages = pages;
  return true;
}

// A title of blanks counts as none and gives way to the file name; any other title is shown
// untrimmed.
QString TFaxDocument::ShownName() const {
  return Title.trimmed().isEmpty() ? QFileInfo(Path).fileName() : Title;
}

TFaxAdvancedSendF::TFaxAdvancedSendF(QWidget* parent) : TDialogForm(parent) {
  setObjectName(QStringLiteral("FaxAdvancedSendF"));
  SetClientWidth(kClientWidth);
  SetClientHeight(kClientHeight);
  SetCaption(QStringLiteral("Send fax"));
  QWidget* client = Client();
  KovalinPanel1 = new skin::TKvTransparentControl(client);
  KovalinPanel1->setObjectName(QStringLiteral("KovalinPanel1"));
  KovalinPanel1->setGeometry(0, 0, kClientWidth, kClientHeight - kBottomHeight);
  AvailableFaxesGB = new QGroupBox(QStringLiteral("Available faxes"), KovalinPanel1);
  AvailableFaxesGB->setObjectName(QStringLiteral("AvailableFaxesGB"));
  AvailableFaxesGB->setGeometry(6, 2, kClientWidth - 12, 184);
  AvailableFaxesLV = new QTreeWidget(AvailableFaxesGB);
  AvailableFaxesLV->setObjectName(QStringLiteral("AvailableFaxesLV"));
  AvailableFaxesLV->setColumnCount(2);
  AvailableFaxesLV->setHeaderLabels({QStringLiteral("Name"), QStringLiteral("Pages")});
  AvailableFaxesLV->setColumnWidth(0, 385);
  AvailableFaxesLV->setRootIsDecorated(false);
  AvailableFaxesLV->setSelectionMode(QAbstractItemView::SingleSelection);
  AvailableFaxesLV->setSelectionBehavior(QAbstractItemView::SelectRows);
  AvailableFaxesLV->setEditTriggers(QAbstractItemView::NoEditTriggers);
  AvailableFaxesLV->setGeometry(8, 18, kClientWidth - 28, 128);
  // Fires for changes made by mouse, keyboard or code alike, which is why RefreshAvailableFaxes
  // blocks the list's signals while it rebuilds the rows.
  connect(AvailableFaxesLV, &QTreeWidget::itemSelectionChanged, this,
          [this] { AvailableFaxesLVClick(); });
  DeleteB = new skin::TKvBitmapButton(AvailableFaxesGB);
  DeleteB->setObjectName(QStringLiteral("DeleteB"));
  DeleteB->setGeometry(8, 152, 113, 25);
  DeleteB->SetCaption(QStringLiteral("Delete"));
  DeleteB->OnClick = [this] { DeleteBClick(); };
  BrowseB = new skin::TKvBitmapButton(AvailableFaxesGB);
  BrowseB->setObjectName(QStringLiteral("BrowseB"));
  // The group box is 509 wide, so the button runs from 252 to 501 and leaves the same margin of 8
  // as the list above it.
  BrowseB->setGeometry(kClientWidth - 12 - 8 - 249, 152, 249, 25);
  BrowseB->SetCaption(QStringLiteral("Browse for TIFF file"));
  BrowseB->OnClick = [this] { BrowseBClick(); };

  Label1 = new QLabel(QStringLiteral("Fax to send :"), KovalinPanel1);
  Label1->setObjectName(QStringLiteral("Label1"));
  Label1->setGeometry(12, 194, 110, 18);
  FaxNameL = new QLabel(KovalinPanel1);
  FaxNameL->setObjectName(QStringLiteral("FaxNameL"));
  FaxNameL->setGeometry(126, 194, kClientWidth - 138, 18);
  Label2 = new QLabel(QStringLiteral("Recipient :"), KovalinPanel1);
  Label2->setObjectName(QStringLiteral("Label2"));
  Label2->setGeometry(12, 222, 110, 18);
  AddressbookC = new skin::TALComboBox(KovalinPanel1);
  AddressbookC->setObjectName(QStringLiteral("AddressbookC"));
  AddressbookC->setEditable(true);
  AddressbookC->setMaxVisibleItems(10);
  AddressbookC->setGeometry(126, 220, kClientWidth - 138, 21);
  // Typing and picking an entry both have to re-check Send. UpdateControls uses DeleteB and SendB,
  // so neither signal may fire before those are created further down.
  connect(AddressbookC, &QComboBox::editTextChanged, this, [this] { UpdateControls(); });
  connect(AddressbookC, &QComboBox::currentIndexChanged, this, [this] { UpdateControls(); });

  Panel1 = new skin::TKvTransparentControl(client);
  Panel1->setObjectName(QStringLiteral("Panel1"));
  Panel1->setGeometry(0, kClientHeight - kBottomHeight, kClientWidth, kBottomHeight);
  SendB = new skin::TKvBitmapButton(Panel1);
  SendB->setObjectName(QStringLiteral("SendB"));
  // Send covers 357 to 435 and Cancel 437 to 515, which leaves 6 at the right edge.
  SendB->setGeometry(kClientWidth - 164, 4, 78, 25);
  SendB->SetCaption(QStringLiteral("Send"));
  SendB->OnClick = [this] { SendBClick(); };
  CancelB = new skin::TKvBitmapButton(Panel1);
  CancelB->setObjectName(QStringLiteral("CancelB"));
  CancelB->setGeometry(kClientWidth - 84, 4, 78, 25);
  CancelB->SetCaption(QStringLiteral("Cancel"));
  CancelB->OnClick = [this] { EndModal(ui::mrCancel); };
  SendB->SetEnabled(false);
  DeleteB->SetEnabled(false);
  // Delete and Browse are plain tab stops, reached in reading order; Send and Cancel, as command
  // buttons, come after them.
  DeleteB->SetTabStop(true);
  BrowseB->SetTabStop(true);
  MakeCommandButton(SendB);
  MakeCommandButton(CancelB);

  // A replaceable member: BrowseBClick takes an empty answer as a cancelled choice, so a
  // substitute has to answer the same way.
  AskOpenFile = [this](const QString& title, const QString& filter) {
    return QFileDialog::getOpenFileName(this, title, QString(), filter);
  };
}

// Before ApplyLanguage has run, the key itself stands in for the text.
QString TFaxAdvancedSendF::Text(const char* key) const {
  return language_ ? language_->GetText(key) : QString::fromLatin1(key);
}

// The pointer leads into documents_ and is good only until the next RefreshAvailableFaxes, which
// empties that list. Null when no row is selected.
const TFaxDocument* TFaxAdvancedSendF::SelectedDocument() const {
  const QList<QTreeWidgetItem*> items = AvailableFaxesLV->selectedItems();
  if (items.isEmpty()) {
    return nullptr;
  }
  const int index = items.first()->data(0, kDocumentRole).toInt();
  return index >= 0 && index < int(documents_.size()) ? &documents_[std::size_t(index)] : nullptr;
}

// The one place that decides which file is sent: a browsed file wins over the selected row, and an
// empty answer means there is no fax.
QString TFaxAdvancedSendF::ChosenFax() const {
  if (browsed_) {
    return browsed_path_;
  }
  const TFaxDocument* document = SelectedDocument();
  return document ? document->Path : QString();
}

// Answers the modal result: mrOk once a line has taken the fax. `globals` and `lines` are kept as
// pointers after the return, so they have to outlive the form's further use.
int TFaxAdvancedSendF::ShowFaxSend(const QString& faxPath, TGlobalPhoneVariables& globals,
                                   TPhoneLines& lines) {
  globals_ = &globals;
  lines_ = &lines;
  FaxNameL->setText(faxPath);
  // Keeps UpdateControls from running on each step while the box is half filled.
  AddressbookC->blockSignals(true);
  AddressbookC->clear();
  for (std::size_t i = 0; i < globals.Addresses().size(); ++i) {
    const TAddress& a = *globals.Addresses()[i];
    // The item data is the index in Addresses(), which SendBClick uses to find the entry again.
    AddressbookC->addItem(a.Name + QLatin1Char(' ') + a.FirstName, int(i));
  }
  // QComboBox makes the first item added to an empty box the current one; without this the first
  // address would stand as the recipient unasked.
  AddressbookC->setCurrentIndex(-1);
  AddressbookC->setEditText(QString());
  AddressbookC->blockSignals(false);
  SendB->SetEnabled(false);
  select_on_show_.clear();
  browsed_ = false;
  browsed_path_.clear();
  // Has to come before the refresh, which prefers the selected row to `faxPath`: a row left
  // selected would win over the fax asked for.
  AvailableFaxesLV->clearSelection();
  RefreshAvailableFaxes(faxPath);
  UpdateControls();
  const int result = ShowModal();
  AvailableFaxesLV->clearSelection();
  return result;
}

// Rebuilds the rows and documents_ together from the inbox folder, then selects the fax that was
// selected before, or else `faxPath`. A file is read through the core only if it is new or has
// changed since the last refresh.
void TFaxAdvancedSendF::RefreshAvailableFaxes(const QString& faxPath) {
  const TFaxDocument* selected = SelectedDocument();
  // Copied as a string, because `selected` points into documents_, which is emptied below.
  const QString keep = selected ? selected->Path : faxPath;
  AvailableFaxesLV->blockSignals(true);
  AvailableFaxesLV->clear();
  documents_.clear();
  QTreeWidgetItem* toSelect = nullptr;
  QHash<QString, ReadFax> read; // the files listed now
  if (globals_) {
    // The printer publishes each fax whole under its final name (hidden ".part" files while
    // it writes), so every "*.vkf" listed here is complete.
    const std::vector<TPreparedFax> faxes = TFaxInbox(globals_->FaxInboxFolder).PreparedFaxes();
    read.reserve(qsizetype(faxes.size()));
    // Oldest first from the inbox: inserting each at the top lists the newest first.
    for (const TPreparedFax& fax : faxes) {
      auto known = read_.constFind(fax.Path);
      ReadFax& entry = read[fax.Path];
      // Same path, write time and size mean the earlier result still holds, a failed read
      // included. An unreadable file is therefore logged once, not on every refresh, until it
      // changes.
      if (known != read_.constEnd() && known->LastWrite == fax.LastWrite &&
          known->Size == fax.Size) {
        entry = *known;
      } else {
        entry = {fax.LastWrite, fax.Size, false, TFaxDocument{fax.Path, {}, 0, fax.LastWrite}};
        QString error;
        entry.Readable = entry.Document.Read(&error);
        if (!entry.Readable) {
          Log(globals_->Log(), error, 3);
        }
      }
      if (!entry.Readable) {
        continue;
      }
      const TFaxDocument& document = entry.Document;
      documents_.push_back(document);
      auto* item =
          new QTreeWidgetItem(QStringList{document.ShownName(), QString::number(document.Pages)});
      // The index is stored because rows run the other way from documents_: after three faxes the
      // rows from the top hold 2, 1 and 0.
      item->setData(0, kDocumentRole, int(documents_.size()) - 1);
      AvailableFaxesLV->insertTopLevelItem(0, item);
      // Comparing QFileInfo rather than strings also matches one file whose path is written in two
      // ways.
      if (!keep.isEmpty() && QFileInfo(document.Path) == QFileInfo(keep)) {
        toSelect = item;
      }
    }
  }
  AvailableFaxesLV->blockSignals(false);
  // Replaces the whole cache, so entries of files no longer in the folder go with it.
  read_ = std::move(read);
  if (toSelect) {
    AvailableFaxesLV->setCurrentItem(toSelect);
    AvailableFaxesLV->scrollToItem(toSelect);
    // Remembered for showEvent, since the refresh in ShowFaxSend runs before the form is shown.
    select_on_show_ = documents_[std::size_t(toSelect->data(0, kDocumentRole).toInt())].Path;
    AvailableFaxesLVClick();
  } else {
    UpdateControls();
  }
}

// Selects the remembered fax again once the base class has handled the show, then forgets it, so a
// later show does not override the user's own choice.
void TFaxAdvancedSendF::showEvent(QShowEvent* event) {
  TDialogForm::showEvent(event);
  if (select_on_show_.isEmpty()) {
    return;
  }
  for (int i = 0; i < AvailableFaxesLV->topLevelItemCount(); ++i) {
    QTreeWidgetItem* item = AvailableFaxesLV->topLevelItem(i);
    const int index = item->data(0, kDocumentRole).toInt();
    if (documents_[std::size_t(index)].Path == select_on_show_) {
      AvailableFaxesLV->setCurrentItem(item);
      AvailableFaxesLV->scrollToItem(item);
      AvailableFaxesLVClick();
      break;
    }
  }
  select_on_show_.clear();
}

void TFaxAdvancedSendF::AvailableFaxesLVClick() {
  const TFaxDocument* document = SelectedDocument();
  // A click on the list replaces a browsed file as the fax to send.
  if (document) {
    browsed_ = false;
    browsed_path_.clear();
  }
  // Three cases: a selected row shows its name; with no row but a browsed file the label keeps
  // that file's name; with neither it is emptied. A selected row has already cleared browsed_
  // above, so ChosenFax agrees with the label.
  FaxNameL->setText(document ? document->ShownName() : (browsed_ ? FaxNameL->text() : QString()));
  UpdateControls();
}

// Has to run after each change of fax or recipient, as Enter and SendBClick both go by the
// button's state. Text of blanks alone counts as a recipient here; SendBClick trims it and stops
// without dialling.
void TFaxAdvancedSendF::UpdateControls() {
  DeleteB->SetEnabled(SelectedDocument() != nullptr);
  const bool recipient =
      AddressbookC->currentIndex() >= 0 || !AddressbookC->currentText().isEmpty();
  SendB->SetEnabled(!ChosenFax().isEmpty() && recipient);
}

void TFaxAdvancedSendF::BrowseBClick() {
  if (!AskOpenFile) {
    return;
  }
  const QString file = AskOpenFile(QStringLiteral("Open TIFF file"),
                                   QStringLiteral("TIFF files (*.tiff *.tif);;All files (*)"));
  // A cancelled choice leaves the former fax in place.
  if (file.isEmpty()) {
    return;
  }
  // The list keeps its selected row, so Delete still acts on that row while Send takes the browsed
  // file.
  browsed_ = true;
  browsed_path_ = QFileInfo(file).absoluteFilePath();
  FaxNameL->setText(QFileInfo(file).fileName());
  UpdateControls();
}

void TFaxAdvancedSendF::SendBClick() {
  // Nothing is sent, and nothing reported as sent, without a fax and a recipient.
  if (!globals_ || !lines_ || !SendB->Enabled()) {
    return;
  }
  const QString fax = ChosenFax();
  QString number;
  TAccount* account = nullptr;
  const int index = AddressbookC->currentIndex();
  // An editable box can keep its current index while the text is changed, so the index counts only
  // if the text still matches. With entry 2 picked and "5551234" typed over it, `entry` is -1 and
  // the typed text is dialled, with no account.
  const int entry = index >= 0 && AddressbookC->currentText() == AddressbookC->itemText(index)
                        ? AddressbookC->itemData(index).toInt()
                        : -1;
  // The upper bound covers an address list that has become shorter since ShowFaxSend filled the
  // box.
  if (entry >= 0 && entry < int(globals_->Addresses().size())) {
    const TAddress& address = *globals_->Addresses()[std::size_t(entry)];
    number = address.Phone;
    account = globals_->AccountSystem()->FindByName(address.Account);
  } else {
    number = AddressbookC->currentText();
  }
  number = TrimBlanksAndControls(number);
  if (number.isEmpty() || fax.isEmpty()) {
    return;
  }
  TPhoneLine* line = lines_->FindFreeLine();
  if (!line) {
    if (MessageBox) {
      MessageBox(Text("error"), Text("fax_advanced_send_no_free_lines"), 0);
    }
    return;
  }
  // DialOrAnswer takes no number as an argument, so the number is put here before the call.
  globals_->NumberToDial = number;
  line->DialOrAnswer(account, true, fax);
  if (!line->CurrentCall) {
    // The core refused the fax (or faxes are off): say so and let the user try again.
    QString text = line->StatusText;
    if (text.isEmpty()) {
      text = Text("call_info_fax_error_prepare_image");
    }
    Log(globals_->Log(), QStringLiteral("Fax not sent : ") + text, 3);
    if (MessageBox) {
      MessageBox(Text("error"), text, 0);
    }
    return;
  }
  // Reached only with a call on the line; the earlier returns leave the dialog open with the
  // user's choices intact.
  EndModal(ui::mrOk);
}

void TFaxAdvancedSendF::DeleteBClick() {
  const TFaxDocument* document = SelectedDocument();
  if (!document || !globals_) {
    UpdateControls();
    return;
  }
  // A copy, because a refresh while the question is open would empty documents_ and leave
  // `document` dangling.
  const TFaxDocument doc = *document;
  QString question = Text("fax_advanced_send_delete_confirm");
  ReplaceTextParam(1, doc.ShownName(), question);
  // Without a MessageBox handler nobody can confirm, so nothing is deleted.
  if (MessageBox && MessageBox(Text("warning"), question, 1) == ui::mrYes) {
    if (TFaxInbox(globals_->FaxInboxFolder).Delete(doc.Path)) {
      // Deleting the item takes its row out of the tree. Its entry in documents_ stays, so the
      // indexes stored in the other rows remain right.
      delete AvailableFaxesLV->selectedItems().first();
    } else {
      QString failed = Text("fax_advanced_send_delete_failed");
      ReplaceTextParam(1, doc.ShownName(), failed);
      ReplaceTextParam(2, doc.Path, failed);
      Log(globals_->Log(), failed, 3);
      MessageBox(Text("error"), failed, 0);
    }
  }
  UpdateControls();
}

// Enter sends only while Send is enabled but is taken either way. Delete removes a fax only when
// the list has the focus, so in the recipient field it goes on editing text.
bool TFaxAdvancedSendF::KeyUp(int key) {
  if (EnterOrEscape(key, SendB->Enabled(), [this] { SendBClick(); })) {
    return true;
  }
  if (key == Qt::Key_Delete && AvailableFaxesLV->hasFocus()) {
    DeleteBClick();
    return true;
  }
  return false;
}

void TFaxAdvancedSendF::ApplySkin(skin::TKvSkinDataParser& parser) {
  const QString form = QStringLiteral("fax_advanced_send");
  skin::ApplyFormSkin(*this, form, parser);
  SetPanelGradient(Panel1, FormColor(parser, form, "dialog_bottom_gradient_begin"),
                   FormColor(parser, form, "dialog_bottom_gradient_end"));
  SetPanelGradient(KovalinPanel1, FormColor(parser, form, "body_gradient_begin"),
                   FormColor(parser, form, "body_gradient_end"));
  // Read after ApplyFormSkin, so that a font colour set there reaches the labels and the list.
  const QColor font = ui::ToQColor(Font().Color);
  for (QWidget* w : std::initializer_list<QWidget*>{Label1, Label2, FaxNameL, AvailableFaxesGB}) {
    QPalette palette = w->palette();
    palette.setColor(QPalette::WindowText, font);
    w->setPalette(palette);
  }
  QPalette list = AvailableFaxesLV->palette();
  list.setColor(QPalette::Base,
                ui::ToQColor(FormColor(parser, form, "control_background_color", 0xffffff)));
  list.setColor(QPalette::Text, font);
  AvailableFaxesLV->setPalette(list);
  QPalette header = AvailableFaxesLV->header()->palette();
  header.setColor(QPalette::Button,
                  ui::ToQColor(FormColor(parser, form, "header_color", 0xf0f0f0)));
  header.setColor(QPalette::ButtonText, ui::ToQColor(FormColor(parser, form, "header_font_color")));
  AvailableFaxesLV->header()->setPalette(header);
  AddressbookC->SetBorderColor(FormColor(parser, form, "border_color"));
  AddressbookC->SetColor(FormColor(parser, form, "control_background_color", 0xffffff));
  ApplyTemplate(parser, SendB, "btn_send", &send_key_);
  ApplyTemplate(parser, CancelB, "btn_cancel", &cancel_key_);
  // Browse borrows the cancel button's template for its look; its caption comes from
  // ApplyLanguage, not from browse_key_.
  ApplyTemplate(parser, BrowseB, "btn_cancel", &browse_key_);
  ApplyTemplate(parser, DeleteB, "btn_delete", &delete_key_);
}

// Belongs after ApplySkin, which stores the caption keys used at the end. The language system is
// kept by pointer for the messages Text fetches later, so it has to stay alive as long as the form
// is used.
void TFaxAdvancedSendF::ApplyLanguage(TLanguageSystem& language) {
  language_ = &language;
  SetCaption(language.GetText("fax_advanced_send_caption"));
  Label1->setText(language.GetText("fax_advanced_send_fax_to_send"));
  Label2->setText(language.GetText("fax_advanced_send_recipient"));
  AvailableFaxesGB->setTitle(language.GetText("fax_advanced_send_available"));
  AvailableFaxesLV->setHeaderLabels({language.GetText("fax_advanced_send_header_title"),
                                     language.GetText("fax_advanced_send_header_pages")});
  BrowseB->SetCaption(language.GetText("fax_advanced_send_browse_for_tiff"));
  ApplyTemplateCaptions(language,
                        {{SendB, &send_key_}, {CancelB, &cancel_key_}, {DeleteB, &delete_key_}});
}

} // namespace vkx::app
