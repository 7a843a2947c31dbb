#include "forms/quickdial_form.h"

#include "app_globals.h"
#include "language_system.h"
#include "skin/kv_list_view.h"
#include "skin/kv_panel.h"
#include "skin/skin_data_parser.h"

#include <QHeaderView>
#include <QKeyEvent>

namespace vkx::app {

namespace {
constexpr int kEntryIdRole = Qt::UserRole;
} // namespace

TQuickDialF::TQuickDialF(QWidget* parent) : TDialogForm(parent) {
  setObjectName(QStringLiteral("QuickDialF"));
  SetBorderStyle(skin::bsNone);
  SetClientWidth(140);
  SetClientHeight(189);
}

void TQuickDialF::MakeList() {
  // A list view with its header costs milliseconds to make: the window is hidden at start-up, so
  // it is made with the window's face, not with the window.
  QuickDialLV = new skin::TKovalinListView(Client());
  QuickDialLV->setObjectName(QStringLiteral("QuickDialLV"));
  QuickDialLV->setColumnCount(1);
  QuickDialLV->setHeaderLabels({caption_});
  QuickDialLV->setRootIsDecorated(false);
  QuickDialLV->setSelectionBehavior(QAbstractItemView::SelectRows);
  QuickDialLV->setEditTriggers(QAbstractItemView::NoEditTriggers);
  QuickDialLV->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // The single column always fills the list.
  QuickDialLV->header()->setStretchLastSection(true);
  QuickDialLV->setGeometry(0, 0, ClientWidth(), ClientHeight());
  connect(QuickDialLV, &QTreeWidget::itemDoubleClicked, this, [this] { QuickDialLVDblClick(); });
  if (!rows_.empty()) {
    ShowRows();
  }
}

void TQuickDialF::resizeEvent(QResizeEvent* event) {
  TDialogForm::resizeEvent(event);
  if (QuickDialLV && !SkinQuickDialP) {
    QuickDialLV->setGeometry(0, 0, ClientWidth(), ClientHeight());
  }
}

void TQuickDialF::keyReleaseEvent(QKeyEvent* event) {
  // Keys go to the main window's key handling.
  if (OnKeyRelease) {
    OnKeyRelease(event);
  }
}

void TQuickDialF::FillQuickDialList(TGlobalPhoneVariables& g) {
  globals_ = &g;
  rows_.clear();
  for (const auto& entry : g.Addresses()) {
    if (!entry->QuickDial) {
      continue;
    }
    rows_.push_back({entry->FirstName.isEmpty() ? entry->Name
                                                : entry->Name + QLatin1Char(' ') + entry->FirstName,
                     entry->Id});
  }
  if (QuickDialLV) {
    ShowRows();
  }
}

void TQuickDialF::ShowRows() {
  QuickDialLV->setSortingEnabled(false);
  QuickDialLV->clear();
  // The rows go in all at once: one by one, each insertion costs the list more the longer it
  // already is.
  QList<QTreeWidgetItem*> items;
  items.reserve(static_cast<qsizetype>(rows_.size()));
  for (TRow& row : rows_) {
    auto* item = new QTreeWidgetItem(QStringList{std::move(row.Caption)});
    item->setData(0, kEntryIdRole, row.EntryId);
    items.append(item);
  }
  std::vector<TRow>().swap(rows_);
  QuickDialLV->addTopLevelItems(items);
  QuickDialLV->setSortingEnabled(true);
  QuickDialLV->sortItems(0, Qt::AscendingOrder);
}

void TQuickDialF::QuickDialLVDblClick() {
  if (!QuickDialLV) {
    return;
  }
  const QList<QTreeWidgetItem*> selected = QuickDialLV->selectedItems();
  if (selected.isEmpty() || !globals_ || !OnDial) {
    return;
  }
  const int id = selected.front()->data(0, kEntryIdRole).toInt();
  for (const auto& entry : globals_->Addresses()) {
    if (entry->Id == id) {
      OnDial(entry->Phone, entry->Account);
      return;
    }
  }
}

void TQuickDialF::AttachDetachBClick() {
  Attached = !Attached;
  UpdateAttachState();
}

void TQuickDialF::UpdateAttachState() {
  if (Attached) {
    SetBackgroundBitmap(background_);
    SetFullWindowMoving(false);
    if (SkinAttachDetachB) {
      SkinAttachDetachB->SetCaption(QStringLiteral("Detach"));
    }
    if (OnAttached) {
      OnAttached();
    }
  } else {
    SetBackgroundBitmap(background_alternate_ ? background_alternate_ : background_);
    SetFullWindowMoving(true);
    if (SkinAttachDetachB) {
      SkinAttachDetachB->SetCaption(QStringLiteral("Attach"));
    }
  }
}

void TQuickDialF::ApplySkin(skin::TKvSkinDataParser& parser) {
  BuildOnFirstShow([this, &parser] { BuildFace(parser); });
}

void TQuickDialF::BuildFace(skin::TKvSkinDataParser& parser) {
  MakeList();
  const QString form = QStringLiteral("quickdial");
  skin::ApplyFormSkin(*this, form, parser);
  const QColor font = palette().color(QPalette::WindowText);
  QPalette p = QuickDialLV->palette();
  p.setColor(QPalette::Text, font);
  p.setColor(QPalette::Base,
             ui::ToQColor(FormColor(parser, form, "control_background_color", 0xffffff)));
  QuickDialLV->setPalette(p);
  parser.ApplyFormControls(form, this);
  SkinQuickDialP = parser.GetControl(QStringLiteral("SkinQuickDialP"), this);
  if (auto* panel = dynamic_cast<skin::TKovalinPanel*>(SkinQuickDialP)) {
    SetPanelGradient(panel, FormColor(parser, form, "quickdial_gradient_begin"),
                     FormColor(parser, form, "quickdial_gradient_end"));
    panel->SetFrameFirstColor(FormColor(parser, form, "first_frame_color"));
    panel->SetFrameSecondColor(FormColor(parser, form, "second_frame_color"));
    panel->SetFrameThirdColor(FormColor(parser, form, "third_frame_color"));
    panel->SetFrameFourthColor(FormColor(parser, form, "fourth_frame_color"));
    panel->SetBorder(true);
  }
  if (SkinQuickDialP) {
    QuickDialLV->setParent(SkinQuickDialP);
    QuickDialLV->setGeometry(SkinQuickDialP->rect().adjusted(2, 2, -2, -2));
    QuickDialLV->show();
  }
  SkinQuickDialTitleL =
      dynamic_cast<QLabel*>(parser.GetControl(QStringLiteral("SkinQuickDialTitleL"), this));
  SkinAttachDetachB = dynamic_cast<skin::TKvBitmapButton*>(
      parser.GetControl(QStringLiteral("SkinAttachDetachB"), this));
  if (SkinAttachDetachB) {
    ApplyTemplate(parser, SkinAttachDetachB, "btn_attach_detach", nullptr);
    SkinAttachDetachB->OnClick = [this] { AttachDetachBClick(); };
  }
  background_ = parser.GetImage(parser.GetFormValue(form, QStringLiteral("background_image")));
  const QString alternate = parser.GetFormValue(form, QStringLiteral("background_image_alternate"));
  background_alternate_ = alternate.isEmpty() ? nullptr : parser.GetImage(alternate);
  SetBackgroundBitmap(background_);
}

void TQuickDialF::ApplyLanguage(TLanguageSystem& language) {
  caption_ = language.GetText("quick_dial_caption");
  if (QuickDialLV) {
    QuickDialLV->setHeaderLabels({caption_});
  }
  UpdateAttachState();
}

} // namespace vkx::app
