#include "forms/history_form.h"

#include "language_system.h"
#include "skin/skin_data_parser.h"
#include "ui/modal.h"

#include <QGroupBox>
#include <QHeaderView>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace vkx::app {

namespace {
constexpr int kBottomHeight = 33;
constexpr int kEntryRole = Qt::UserRole + 1;
} // namespace

THistoryF::THistoryF(QWidget* parent) : TDialogForm(parent) {
  setObjectName(QStringLiteral("HistoryF"));
  SetClientWidth(723);
  SetClientHeight(374);
  SetCaption(QStringLiteral("History"));
  QWidget* client = Client();
  BodyP = new skin::TKvTransparentControl(client);
  BodyP->setObjectName(QStringLiteral("BodyP"));
  BodyP->setGeometry(0, 0, 723, 374 - kBottomHeight);
  HistoryGB = new QGroupBox(QStringLiteral("Entries"), BodyP);
  HistoryGB->setObjectName(QStringLiteral("HistoryGB"));
  HistoryGB->setGeometry(6, 4, 711, 374 - kBottomHeight - 8);
  HistoryLV = new QTreeWidget(HistoryGB);
  HistoryLV->setObjectName(QStringLiteral("HistoryLV"));
  HistoryLV->setColumnCount(5);
  HistoryLV->setHeaderHidden(true);
  HistoryLV->setRootIsDecorated(false);
  HistoryLV->setSelectionMode(QAbstractItemView::SingleSelection);
  HistoryLV->setSelectionBehavior(QAbstractItemView::SelectRows);
  HistoryLV->setEditTriggers(QAbstractItemView::NoEditTriggers);
  const int widths[] = {120, 140, 190, 150, 100};
  for (int i = 0; i < 5; ++i) {
    HistoryLV->setColumnWidth(i, widths[i]);
  }
  auto* layout = new QVBoxLayout(HistoryGB);
  layout->setContentsMargins(8, 18, 8, 8);
  layout->addWidget(HistoryLV);
  connect(HistoryLV, &QTreeWidget::itemSelectionChanged, this, [this] { HistoryLVClick(); });
  connect(HistoryLV, &QTreeWidget::itemDoubleClicked, this, [this] {
    if (!DialAllowed || DialAllowed()) {
      DialBClick();
    }
  });

  BottomP = new skin::TKvTransparentControl(client);
  BottomP->setObjectName(QStringLiteral("BottomP"));
  BottomP->setGeometry(0, 374 - kBottomHeight, 723, kBottomHeight);
  auto button = [this](const char* name, const char* caption, int left) {
    auto* b = new skin::TKvBitmapButton(BottomP);
    b->setObjectName(QLatin1String(name));
    b->setGeometry(left, 4, 78, 25);
    b->SetCaption(QLatin1String(caption));
    MakeCommandButton(b);
    return b;
  };
  DialB = button("DialB", "Dial", 8);
  ClearB = button("ClearB", "Clear", 555);
  CloseB = button("CloseB", "Close", 637);
  DialB->SetEnabled(false);
  DialB->OnClick = [this] { DialBClick(); };
  ClearB->OnClick = [this] { ClearBClick(); };
  CloseB->OnClick = [this] { EndModal(ui::mrCancel); };
}

void THistoryF::SetStore(THistoryStore* store) {
  store_ = store;
  DisplayHistory();
}

void THistoryF::DisplayHistory() {
  HistoryLV->clear();
  selected_ = -1;
  if (store_) {
    // Newest on top: the rows are made in file order and handed over at once, newest first.
    const auto& entries = store_->Entries();
    QList<QTreeWidgetItem*> items;
    items.reserve(qsizetype(entries.size()));
    for (std::size_t i = entries.size(); i-- > 0;) {
      items.append(MakeRow(entries[i], i));
    }
    HistoryLV->addTopLevelItems(items);
    if (!items.isEmpty()) {
      FitDateColumn(items.first()->text(0));
    }
  }
  HistoryLVClick();
}

QString THistoryF::DurationText(const THistoryEntry& entry) const {
  if (entry.Line <= 0) {
    // Widened before it is negated: the most negative number a file can hold has no int opposite.
    return QString::number(-static_cast<qint64>(entry.Line));
  }
  if (!language_) {
    return entry.DurationMs > 0 ? THistoryFile::FormatDuration(entry.DurationMs) : QString();
  }
  QString text =
      language_->GetText(entry.DurationMs > 0 ? "main_history_line_duration" : "main_history_line");
  ReplaceTextParam(1, QString::number(entry.Line), text);
  if (entry.DurationMs > 0) {
    ReplaceTextParam(2, THistoryFile::FormatDuration(entry.DurationMs), text);
  }
  return text;
}

QTreeWidgetItem* THistoryF::MakeRow(const THistoryEntry& entry, std::size_t index) const {
  QString number = entry.Number.isEmpty()
                       ? entry.Name
                       : entry.Name + QLatin1Char('<') + entry.Number + QLatin1Char('>');
  // A row holds one text line: control characters of a caller's name show as blanks.
  for (QChar& c : number) {
    if (c.category() == QChar::Other_Control) {
      c = QLatin1Char(' ');
    }
  }
  auto* item =
      new QTreeWidgetItem(QStringList{entry.Time.toString("yyyy-MM-dd HH:mm:ss"), entry.Kind,
                                      number, DurationText(entry), entry.Account});
  // Rows name their entry by its lasting number (place plus the entries dropped before it),
  // never by a pointer, so appends and the oldest entries leaving keep every row valid.
  item->setData(0, kEntryRole, QVariant::fromValue<qulonglong>(store_->Dropped() + index));
  return item;
}

void THistoryF::FitDateColumn(const QString& text) {
  // The date column is at least as wide as its text (the font of the skin decides); every date
  // has the same form, so one is measured.
  const int date = HistoryLV->fontMetrics().horizontalAdvance(text) + 14;
  if (HistoryLV->columnWidth(0) < date) {
    HistoryLV->setColumnWidth(0, date);
  }
}

void THistoryF::DisplayEntry(const THistoryEntry& entry) {
  if (!store_) {
    return;
  }
  // The entry's place in the store: normally the newest, so it is looked for from the end.
  const auto& entries = store_->Entries();
  std::size_t index = entries.empty() ? 0 : entries.size() - 1;
  for (std::size_t i = entries.size(); i-- > 0;) {
    if (&entries[i] == &entry) {
      index = i;
      break;
    }
  }
  QTreeWidgetItem* item = MakeRow(entry, index);
  HistoryLV->insertTopLevelItem(0, item);
  FitDateColumn(item->text(0));
  // The rows of entries the store let go leave from the bottom.
  bool selectionGone = false;
  while (HistoryLV->topLevelItemCount() > 0) {
    QTreeWidgetItem* last = HistoryLV->topLevelItem(HistoryLV->topLevelItemCount() - 1);
    if (last->data(0, kEntryRole).toULongLong() >= store_->Dropped()) {
      break;
    }
    selectionGone = selectionGone || last->isSelected();
    delete last;
  }
  if (selectionGone) {
    HistoryLVClick();
  }
}

const THistoryEntry* THistoryF::SelectedEntry() const {
  if (selected_ < 0 || !store_ || std::size_t(selected_) < store_->Dropped()) {
    return nullptr;
  }
  const std::size_t index = std::size_t(selected_) - store_->Dropped();
  return index < store_->Entries().size() ? &store_->Entries()[index] : nullptr;
}

void THistoryF::HistoryLVClick() {
  const QList<QTreeWidgetItem*> items = HistoryLV->selectedItems();
  selected_ = items.isEmpty() ? -1 : qint64(items.first()->data(0, kEntryRole).toULongLong());
  const THistoryEntry* entry = SelectedEntry();
  if (!entry) {
    selected_ = -1;
  }
  DialB->SetEnabled(entry && !entry->Number.isEmpty() && (!DialAllowed || DialAllowed()));
}

void THistoryF::DialBClick() {
  const THistoryEntry* entry = SelectedEntry();
  if (entry && !entry->Number.isEmpty() && OnDial) {
    OnDial(entry->Number, entry->Account);
  }
}

void THistoryF::ClearBClick() {
  HistoryLV->clear();
  if (store_) {
    store_->Clear();
  }
  HistoryLVClick();
}

bool THistoryF::KeyUp(int key) {
  return EnterOrEscape(key, DialB->Enabled(), [this] { DialBClick(); });
}

void THistoryF::ApplySkin(skin::TKvSkinDataParser& parser) {
  const QString form = QStringLiteral("history");
  skin::ApplyFormSkin(*this, form, parser);
  SetPanelGradient(BottomP, FormColor(parser, form, "dialog_bottom_gradient_begin"),
                   FormColor(parser, form, "dialog_bottom_gradient_end"));
  SetPanelGradient(BodyP, FormColor(parser, form, "body_gradient_begin"),
                   FormColor(parser, form, "body_gradient_end"));
  QPalette palette = HistoryLV->palette();
  palette.setColor(QPalette::Base,
                   ui::ToQColor(FormColor(parser, form, "control_background_color", 0xffffff)));
  palette.setColor(QPalette::Text, ui::ToQColor(Font().Color));
  HistoryLV->setPalette(palette);
  QPalette group = HistoryGB->palette();
  group.setColor(QPalette::WindowText, ui::ToQColor(Font().Color));
  HistoryGB->setPalette(group);
  ApplyTemplate(parser, DialB, "btn_text_dial", &dial_key_);
  ApplyTemplate(parser, CloseB, "btn_close", &close_key_);
  ApplyTemplate(parser, ClearB, "btn_clear", &clear_key_);
}

void THistoryF::ApplyLanguage(TLanguageSystem& language) {
  language_ = &language;
  SetCaption(language.GetText("history_caption"));
  HistoryGB->setTitle(language.GetText("history_entries"));
  const std::pair<skin::TKvBitmapButton*, const QString*> captions[] = {
      {DialB, &dial_key_}, {ClearB, &clear_key_}, {CloseB, &close_key_}};
  for (const auto& [button, key] : captions) {
    if (!key->isEmpty()) {
      button->SetCaption(language.GetText(*key));
    }
  }
  DisplayHistory();
}

} // namespace vkx::app
