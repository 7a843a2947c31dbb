#include "forms/conference_form.h"

#include "app_globals.h"
#include "core_binding.h"
#include "language_system.h"
#include "log_service.h"
#include "phone_lines.h"
#include "skin/skin_data_parser.h"
#include "ui/modal.h"

#include <QLabel>
#include <QListWidget>
#include <QMouseEvent>
#include <QPainter>
#include <QStyledItemDelegate>

namespace vkx::app {

namespace {
constexpr int kClientWidth = 383;
constexpr int kClientHeight = 180;
constexpr int kBottomHeight = 32;
constexpr int kRowHeight = 18;
constexpr int kLineRole = Qt::UserRole + 1;
constexpr int kCallRole = Qt::UserRole + 2;

QImage TransparentByTopLeft(QImage image) {
  if (image.isNull()) {
    return image;
  }
  image = image.convertToFormat(QImage::Format_ARGB32);
  const QRgb key = image.pixel(0, 0);
  for (int y = 0; y < image.height(); ++y) {
    auto* row = reinterpret_cast<QRgb*>(image.scanLine(y));
    for (int x = 0; x < image.width(); ++x) {
      if (row[x] == key) {
        row[x] = 0;
      }
    }
  }
  return image;
}

// Rows of the participants' list: selected rows on pure blue, the participant's talking or
// muted icon at the left, the text on one line, vertically centred.
class TParticipantDelegate : public QStyledItemDelegate {
public:
  TParticipantDelegate(TConferenceF& form, std::function<bool(int line)> muted)
      : QStyledItemDelegate(&form), form_(form), muted_(std::move(muted)) {}
  void paint(QPainter* painter, const QStyleOptionViewItem& option,
             const QModelIndex& index) const override {
    const bool selected = option.state.testFlag(QStyle::State_Selected);
    const QPalette& palette = option.palette;
    painter->fillRect(option.rect, selected ? QColor(0, 0, 255) : palette.color(QPalette::Base));
    QRect text = option.rect;
    const QImage& icon =
        muted_(index.data(kLineRole).toInt()) ? form_.MutedIcon : form_.TalkingIcon;
    if (!icon.isNull()) {
      painter->drawImage(QPoint(text.left(), text.top() + (text.height() - icon.height()) / 2),
                         icon);
      text.setLeft(text.left() + icon.width() + 2);
    }
    painter->setPen(palette.color(selected ? QPalette::HighlightedText : QPalette::Text));
    painter->drawText(text, Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine,
                      index.data(Qt::DisplayRole).toString());
  }
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    return {QStyledItemDelegate::sizeHint(option, index).width(), kRowHeight};
  }

private:
  TConferenceF& form_;
  std::function<bool(int)> muted_;
};

QListWidget* MakeList(QWidget* parent, const char* name) {
  auto* list = new QListWidget(parent);
  list->setObjectName(QLatin1String(name));
  list->setSelectionMode(QAbstractItemView::MultiSelection);
  list->setSortingEnabled(true);
  list->setUniformItemSizes(true);
  list->setEditTriggers(QAbstractItemView::NoEditTriggers);
  return list;
}
} // namespace

TConferenceF::TConferenceF(QWidget* parent) : TDialogForm(parent) {
  setObjectName(QStringLiteral("ConferenceF"));
  SetClientWidth(kClientWidth);
  SetClientHeight(kClientHeight);
  SetCaption(QStringLiteral("Conference"));
  QWidget* client = Client();
  ContainerP = new skin::TKvTransparentControl(client);
  ContainerP->setObjectName(QStringLiteral("ContainerP"));
  ContainerP->setGeometry(0, 0, kClientWidth, kClientHeight - kBottomHeight);
  ParticipantsGB = new skin::TKovalinGroupBox(ContainerP);
  ParticipantsGB->setObjectName(QStringLiteral("ParticipantsGB"));
  ParticipantsGB->SetCaption(QStringLiteral("Participants"));
  ParticipantsGB->setGeometry(4, 2, kClientWidth - 8, kClientHeight - kBottomHeight - 4);
  CurrentL = new QLabel(QStringLiteral("Current"), ParticipantsGB);
  CurrentL->setObjectName(QStringLiteral("CurrentL"));
  CurrentLB = MakeList(ParticipantsGB, "CurrentLB");
  CurrentLB->setItemDelegate(new TParticipantDelegate(*this, [this](int n) {
    TPhoneLine* line = lines_ ? lines_->Line(n) : nullptr;
    return line && line->CurrentCall && line->CurrentCall->ConferenceMuted;
  }));
  CurrentLB->viewport()->installEventFilter(this);
  // The arrows are shaped to their faces: the faces' corner colour never shows.
  AddToConferenceB = new skin::TKvBitmapButton(ParticipantsGB);
  AddToConferenceB->setObjectName(QStringLiteral("AddToConferenceB"));
  AddToConferenceB->resize(40, 19);
  AddToConferenceB->SetPaintMode(skin::pmCrop);
  AddToConferenceB->SetCaption(QStringLiteral("<<"));
  AddToConferenceB->OnClick = [this] { AddToConferenceBClick(); };
  RemoveFromConferenceB = new skin::TKvBitmapButton(ParticipantsGB);
  RemoveFromConferenceB->setObjectName(QStringLiteral("RemoveFromConferenceB"));
  RemoveFromConferenceB->resize(40, 19);
  RemoveFromConferenceB->SetPaintMode(skin::pmCrop);
  RemoveFromConferenceB->SetCaption(QStringLiteral(">>"));
  RemoveFromConferenceB->OnClick = [this] { RemoveFromConferenceBClick(); };
  AvailableL = new QLabel(QStringLiteral("Available"), ParticipantsGB);
  AvailableL->setObjectName(QStringLiteral("AvailableL"));
  AvailableLB = MakeList(ParticipantsGB, "AvailableLB");
  LayOutParticipants();
  for (QListWidget* list : {CurrentLB, AvailableLB}) {
    connect(list, &QListWidget::itemSelectionChanged, this, [this] { UpdateButtons(); });
  }

  KovalinPanel1 = new skin::TKvTransparentControl(client);
  KovalinPanel1->setObjectName(QStringLiteral("KovalinPanel1"));
  KovalinPanel1->setGeometry(0, kClientHeight - kBottomHeight, kClientWidth, kBottomHeight);
  CloseB = new skin::TKvBitmapButton(KovalinPanel1);
  CloseB->setObjectName(QStringLiteral("CloseB"));
  CloseB->setGeometry(kClientWidth - 84, 4, 78, 25);
  CloseB->SetCaption(QStringLiteral("Close"));
  CloseB->OnClick = [this] { CloseBClick(); };
  // Between the lists, the arrows are reached in reading order; Close comes last.
  AddToConferenceB->SetTabStop(true);
  RemoveFromConferenceB->SetTabStop(true);
  MakeCommandButton(CloseB);
  UpdateButtons();
}

void TConferenceF::LayOutParticipants() {
  // Three columns under the group's caption: the current list (161 wide), the two arrows with
  // the column's top 36 and 76 pixels above them, and the available list (157 wide). The
  // captions of the lists sit on their own row, inside the frame.
  const QRect inner = ParticipantsGB->contentsRect().adjusted(2, 2, -2, -3);
  const int labelHeight = CurrentL->fontMetrics().height() + 1;
  const int listTop = inner.top() + labelHeight + 2;
  const int listHeight = inner.bottom() + 1 - listTop;
  CurrentL->setGeometry(inner.left(), inner.top(), 161, labelHeight);
  CurrentLB->setGeometry(inner.left(), listTop, 161, listHeight);
  const int right = inner.right() + 1 - 157;
  AvailableL->setGeometry(right, inner.top(), 157, labelHeight);
  AvailableLB->setGeometry(right, listTop, 157, listHeight);
  const int middle = inner.left() + 161;
  const int arrowLeft = middle + (right - middle - AddToConferenceB->width()) / 2;
  AddToConferenceB->move(arrowLeft, inner.top() + 36);
  RemoveFromConferenceB->move(arrowLeft, inner.top() + 76);
}

void TConferenceF::Init(TPhoneLines& lines, TGlobalPhoneVariables& globals) {
  lines_ = &lines;
  globals_ = &globals;
}

QString TConferenceF::ItemText(const TPhoneLine& line) const {
  QString text = language_ ? language_->GetText("conference_line") : QStringLiteral("Line %1 : %2");
  ReplaceTextParam(1, QString::number(line.LineNumber + 1), text);
  ReplaceTextParam(2, line.CurrentCall ? line.CurrentCall->GetCallerIdText() : QString(), text);
  return text;
}

TPhoneLine* TConferenceF::LineOf(const QListWidgetItem* item) const {
  if (!item || !lines_) {
    return nullptr;
  }
  TPhoneLine* line = lines_->Line(item->data(kLineRole).toInt());
  // The row stands for the call it was made for: once that call is gone it is stale.
  if (!line || !line->CurrentCall || line->CurrentCall->CallId == VOIP_INVALID_ID ||
      line->CurrentCall->CallId != item->data(kCallRole).toInt()) {
    return nullptr;
  }
  return line;
}

void TConferenceF::ShowConference(TPhoneLines& lines, TGlobalPhoneVariables& globals) {
  Init(lines, globals);
  CurrentLB->clear();
  AvailableLB->clear();
  for (const auto& line : lines.Lines()) {
    if (line->CurrentCall && line->CurrentCall->CallId != VOIP_INVALID_ID) {
      AddLineToList(*line);
    }
  }
  UpdateButtons();
  show();
  raise();
}

void TConferenceF::AddLineToList(TPhoneLine& line) {
  // One row per line: a line already listed (early media, then the answer) moves.
  RemoveLineFromLists(line);
  TCall* call = line.CurrentCall;
  if (!call || call->CallId == VOIP_INVALID_ID) {
    UpdateButtons();
    return;
  }
  auto* item = new QListWidgetItem(ItemText(line));
  item->setData(kLineRole, line.LineNumber);
  item->setData(kCallRole, call->CallId);
  (call->IsInConference() ? CurrentLB : AvailableLB)->addItem(item);
  UpdateButtons();
}

void TConferenceF::RemoveLineFromLists(const TPhoneLine& line) {
  for (QListWidget* list : {CurrentLB, AvailableLB}) {
    for (int i = list->count() - 1; i >= 0; --i) {
      if (list->item(i)->data(kLineRole).toInt() == line.LineNumber) {
        delete list->takeItem(i);
      }
    }
  }
  UpdateButtons();
}

void TConferenceF::EnsureConference() {
  if (!globals_ || globals_->ConferenceId != VOIP_INVALID_ID) {
    return;
  }
  const VoipEntries& core = Voip();
  if (!core.ConferenceCreate) {
    return;
  }
  const int input = core.GetInputDevice ? core.GetInputDevice() : -1;
  const int output = core.GetOutputDevice ? core.GetOutputDevice() : -1;
  const int id = core.ConferenceCreate(input, output);
  if (id < 0) {
    Log(globals_->Log(), QStringLiteral("Conference : the core refused to create one"), 3);
    return;
  }
  globals_->ConferenceId = id;
  if (core.ConferenceStart) {
    core.ConferenceStart(id);
  }
  if (core.ConferenceHold) {
    core.ConferenceHold(id);
  }
}

void TConferenceF::RefreshLineButton(TPhoneLine& line) {
  line.UpdateButton();
  if (line.OnChange) {
    line.OnChange(line);
  }
}

bool TConferenceF::AddToConference(TPhoneLine& line) {
  EnsureConference();
  TCall* call = line.CurrentCall;
  if (!globals_ || !call || call->CallId == VOIP_INVALID_ID || call->IsInConference() ||
      globals_->ConferenceId == VOIP_INVALID_ID) {
    return false;
  }
  const VoipEntries& core = Voip();
  if (!core.ConferenceAddCall ||
      core.ConferenceAddCall(globals_->ConferenceId, call->CallId) != 0) {
    return false;
  }
  call->ConferenceMuted = false;
  if (!call->OnHold) {
    SetConferenceHold(false);
  }
  AddLineToList(line);
  RefreshLineButton(line);
  return true;
}

bool TConferenceF::RemoveFromConference(TPhoneLine& line) {
  TCall* call = line.CurrentCall;
  if (!globals_ || !call || !call->IsInConference()) {
    return false;
  }
  const VoipEntries& core = Voip();
  if (!core.ConferenceRemoveCall ||
      core.ConferenceRemoveCall(globals_->ConferenceId, call->CallId) != 0) {
    return false;
  }
  call->ConferenceMuted = false;
  if (lines_ && lines_->SelectedLine() == &line) {
    SetConferenceHold(true);
  }
  AddLineToList(line);
  RefreshLineButton(line);
  return true;
}

void TConferenceF::SetConferenceHold(bool hold) {
  if (!globals_ || globals_->ConferenceId == VOIP_INVALID_ID) {
    return;
  }
  const VoipEntries& core = Voip();
  if (auto entry = hold ? core.ConferenceHold : core.ConferenceUnhold) {
    entry(globals_->ConferenceId);
  }
  if (!lines_) {
    return;
  }
  for (const auto& line : lines_->Lines()) {
    if (line->CurrentCall && line->CurrentCall->IsInConference()) {
      line->CurrentCall->SetOnHold(hold);
      RefreshLineButton(*line);
    }
  }
}

void TConferenceF::DestroyConferenceIfEmpty() {
  if (!globals_ || globals_->ConferenceId == VOIP_INVALID_ID) {
    return;
  }
  const VoipEntries& core = Voip();
  char count = 0;
  if (!core.ConferenceGetPeerCount ||
      core.ConferenceGetPeerCount(globals_->ConferenceId, &count) != 0 || count != 0) {
    return;
  }
  if (core.ConferenceStop) {
    core.ConferenceStop(globals_->ConferenceId);
  }
  if (core.ConferenceDestroy) {
    core.ConferenceDestroy(globals_->ConferenceId);
  }
  globals_->ConferenceId = VOIP_INVALID_ID;
}

void TConferenceF::UpdateButtons() {
  RemoveFromConferenceB->SetEnabled(CurrentLB->count() > 0);
  AddToConferenceB->SetEnabled(AvailableLB->count() > 0);
}

void TConferenceF::AddToConferenceBClick() {
  for (int i = 0; i < AvailableLB->count();) {
    QListWidgetItem* item = AvailableLB->item(i);
    TPhoneLine* line = LineOf(item);
    if (item->isSelected() && line && AddToConference(*line)) {
      continue; // the row left the list: the same index holds the next one
    }
    if (item->isSelected() && !line) {
      delete AvailableLB->takeItem(i); // its call is gone
      continue;
    }
    ++i;
  }
  UpdateButtons();
}

void TConferenceF::RemoveFromConferenceBClick() {
  for (int i = 0; i < CurrentLB->count();) {
    QListWidgetItem* item = CurrentLB->item(i);
    TPhoneLine* line = LineOf(item);
    if (item->isSelected() && line && RemoveFromConference(*line)) {
      continue;
    }
    if (item->isSelected() && !line) {
      delete CurrentLB->takeItem(i);
      continue;
    }
    ++i;
  }
  DestroyConferenceIfEmpty();
  UpdateButtons();
}

void TConferenceF::CloseBClick() {
  DestroyConferenceIfEmpty();
  EndModal(ui::mrOk);
}

bool TConferenceF::KeyUp(int key) {
  if (key == Qt::Key_Escape) {
    CloseBClick();
    return true;
  }
  return false;
}

QList<int> TConferenceF::CurrentLines() const {
  QList<int> out;
  for (int i = 0; i < CurrentLB->count(); ++i) {
    out << CurrentLB->item(i)->data(kLineRole).toInt();
  }
  return out;
}

QList<int> TConferenceF::AvailableLines() const {
  QList<int> out;
  for (int i = 0; i < AvailableLB->count(); ++i) {
    out << AvailableLB->item(i)->data(kLineRole).toInt();
  }
  return out;
}

void TConferenceF::ToggleMute(int row) {
  TPhoneLine* line = LineOf(CurrentLB->item(row));
  if (!line || !globals_) {
    return;
  }
  TCall* call = line->CurrentCall;
  const VoipEntries& core = Voip();
  const bool mute = !call->ConferenceMuted;
  // The core decides: a refused change leaves the flag as it was.
  auto entry = mute ? core.ConferenceMuteCall : core.ConferenceUnmuteCall;
  if (entry && entry(globals_->ConferenceId, call->CallId) == 0) {
    call->ConferenceMuted = mute;
  }
  CurrentLB->viewport()->update();
}

bool TConferenceF::eventFilter(QObject* watched, QEvent* event) {
  if (watched == CurrentLB->viewport() && event->type() == QEvent::MouseButtonRelease) {
    const auto* mouse = static_cast<QMouseEvent*>(event);
    const QPoint at = mouse->position().toPoint();
    QListWidgetItem* item = CurrentLB->itemAt(at);
    const int iconWidth = TalkingIcon.isNull() ? 16 : TalkingIcon.width();
    if (item) {
      const QRect row = CurrentLB->visualItemRect(item);
      if (at.x() > row.left() && at.x() < row.left() + iconWidth) {
        ToggleMute(CurrentLB->row(item));
      }
    }
    UpdateButtons();
  }
  return TDialogForm::eventFilter(watched, event);
}

void TConferenceF::ApplySkin(skin::TKvSkinDataParser& parser) {
  const QString form = QStringLiteral("conference");
  skin::ApplyFormSkin(*this, form, parser);
  SetPanelGradient(KovalinPanel1, FormColor(parser, form, "dialog_bottom_gradient_begin"),
                   FormColor(parser, form, "dialog_bottom_gradient_end"));
  SetPanelGradient(ContainerP, FormColor(parser, form, "body_gradient_begin"),
                   FormColor(parser, form, "body_gradient_end"));
  ParticipantsGB->SetFont(Font());
  ParticipantsGB->SetFrameShadow(FormColor(parser, form, "border_color"));
  ParticipantsGB->SetFrameHighlight(FormColor(parser, form, "border_highlight_color"));
  const QColor font = ui::ToQColor(Font().Color);
  for (QWidget* w : std::initializer_list<QWidget*>{CurrentL, AvailableL}) {
    QPalette palette = w->palette();
    palette.setColor(QPalette::WindowText, font);
    w->setPalette(palette);
  }
  for (QListWidget* list : {CurrentLB, AvailableLB}) {
    QPalette palette = list->palette();
    palette.setColor(QPalette::Base,
                     ui::ToQColor(FormColor(parser, form, "control_background_color", 0xffffff)));
    palette.setColor(QPalette::Text, font);
    list->setPalette(palette);
  }
  ApplyTemplate(parser, CloseB, "btn_close", &close_key_);
  ApplyFaces(parser, AddToConferenceB, "btn_move_left");
  ApplyFaces(parser, RemoveFromConferenceB, "btn_move_right");
  for (auto* button : {AddToConferenceB, RemoveFromConferenceB}) {
    button->SetCaption(QString());
  }
  auto icon = [&parser](const char* name) {
    std::unique_ptr<QImage> image = parser.GetImageCopy(QLatin1String(name));
    return image ? TransparentByTopLeft(*image) : QImage();
  };
  TalkingIcon = icon("icon_conference_talking");
  MutedIcon = icon("icon_conference_muted");
  LayOutParticipants();
}

void TConferenceF::ApplyLanguage(TLanguageSystem& language) {
  language_ = &language;
  SetCaption(language.GetText("conference_caption"));
  ParticipantsGB->SetCaption(language.GetText("conference_participants"));
  CurrentL->setText(language.GetText("conference_current"));
  AvailableL->setText(language.GetText("conference_available"));
  if (!close_key_.isEmpty()) {
    CloseB->SetCaption(language.GetText(close_key_));
  }
}

} // namespace vkx::app
