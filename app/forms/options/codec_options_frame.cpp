#include "forms/options/codec_options_frame.h"

#include "app_globals.h"
#include "codec_system.h"
#include "core_binding.h"
#include "forms/options/option_page_buttons.h"
#include "language_system.h"
#include "skin/kv_bitmap_button.h"
#include "skin/kv_group_box.h"
#include "skin/kv_panel.h"

#include <QHeaderView>
#include <QMouseEvent>
#include <QTableWidget>

namespace vkx::app {

namespace {

constexpr int kGridTop = 20;
constexpr int kGridHeight = 200;
constexpr int kRowHeight = 16;

QTableWidget* MakeGrid(QWidget* parent, const char* name) {
  auto* grid = new QTableWidget(0, 2, parent);
  grid->setObjectName(QLatin1String(name));
  grid->horizontalHeader()->setVisible(false);
  grid->verticalHeader()->setVisible(false);
  grid->verticalHeader()->setDefaultSectionSize(kRowHeight);
  grid->verticalHeader()->setMinimumSectionSize(kRowHeight);
  grid->setSelectionBehavior(QAbstractItemView::SelectRows);
  grid->setSelectionMode(QAbstractItemView::SingleSelection);
  grid->setEditTriggers(QAbstractItemView::NoEditTriggers);
  grid->setShowGrid(true);
  grid->setGeometry(8, kGridTop, 150, kGridHeight);
  return grid;
}

} // namespace

TCodecOptionsFr::TCodecOptionsFr(QWidget* parent) : TOptionsBaseFrame(parent) {
  setObjectName(QStringLiteral("CodecOptionsFr"));
  CaptionKey(NormalOptionsGB, "codec_options_caption");
  NormalOptionsGB->resize(NormalOptionsGB->width(), kGridTop + kGridHeight + 60);
  KovalinPanel1->resize(KovalinPanel1->width(),
                        NormalOptionsGB->y() + NormalOptionsGB->height() + 4);
  GroupBox1 = new skin::TKovalinGroupBox(NormalOptionsGB);
  GroupBox1->setObjectName(QStringLiteral("GroupBox1"));
  CaptionKey(GroupBox1, "codec_options_available");
  GroupBox2 = new skin::TKovalinGroupBox(NormalOptionsGB);
  GroupBox2->setObjectName(QStringLiteral("GroupBox2"));
  CaptionKey(GroupBox2, "codec_options_selected");
  for (skin::TKovalinGroupBox* group : {GroupBox1, GroupBox2}) {
    group->setGeometry(10, 22, 190, kGridTop + kGridHeight + 10);
  }
  AvailableCodecsG = MakeGrid(GroupBox1, "AvailableCodecsG");
  SelectedCodecsG = MakeGrid(GroupBox2, "SelectedCodecsG");
  SelectedCodecsG->viewport()->installEventFilter(this);
  // The two arrows are picture buttons of the skin (their faces come with ApplySkin).
  SelectCodecB = new skin::TKvBitmapButton(NormalOptionsGB);
  SelectCodecB->setObjectName(QStringLiteral("SelectCodecB"));
  DeselectCodecB = new skin::TKvBitmapButton(NormalOptionsGB);
  // Pictures without caption or hint: what assistive technology reads.
  SelectCodecB->setAccessibleName(QStringLiteral("Use the codec"));
  DeselectCodecB->setAccessibleName(QStringLiteral("Do not use the codec"));
  DeselectCodecB->setObjectName(QStringLiteral("DeselectCodecB"));
  SelectCodecB->resize(40, 19);
  DeselectCodecB->resize(40, 19);
  SelectCodecB->OnClick = [this] { SelectCodecBClick(); };
  DeselectCodecB->OnClick = [this] { DeselectCodecBClick(); };
  FrameResize();
}

void TCodecOptionsFr::AppendRow(QTableWidget* grid, int codecId) {
  const int row = grid->rowCount();
  grid->insertRow(row);
  auto* name = new QTableWidgetItem(QString::fromStdString(CodecIdToName(codecId)));
  name->setData(Qt::UserRole, codecId);
  grid->setItem(row, 0, new QTableWidgetItem(QString::number(row + 1)));
  grid->setItem(row, 1, name);
  grid->setRowHeight(row, kRowHeight);
}

int TCodecOptionsFr::TakeRow(QTableWidget* grid, int row) {
  const QTableWidgetItem* item = grid->item(row, 1);
  const int id = item ? item->data(Qt::UserRole).toInt() : -1;
  grid->removeRow(row);
  return id;
}

void TCodecOptionsFr::Renumber(QTableWidget* grid) {
  for (int row = 0; row < grid->rowCount(); ++row) {
    if (QTableWidgetItem* item = grid->item(row, 0)) {
      item->setText(QString::number(row + 1));
    }
  }
}

std::vector<int> TCodecOptionsFr::GridCodecs(const QTableWidget* grid) {
  std::vector<int> ids;
  for (int row = 0; row < grid->rowCount(); ++row) {
    if (const QTableWidgetItem* item = grid->item(row, 1)) {
      ids.push_back(item->data(Qt::UserRole).toInt());
    }
  }
  return ids;
}

int TCodecOptionsFr::LoadOptions(TGlobalPhoneVariables& globals, std::uint8_t callActivity,
                                 const TOptionsContext& context) {
  if (!context.Codecs) {
    return 0;
  }
  TOptionsBaseFrame::LoadOptions(globals, callActivity, context);
  codecs_ = context.Codecs;
  AvailableCodecsG->setRowCount(0);
  SelectedCodecsG->setRowCount(0);
  available_count_ = 0;
  for (const auto& codec : codecs_->Codecs()) {
    if (codec->Enabled) {
      AppendRow(SelectedCodecsG, codec->CodecId);
    } else {
      AppendRow(AvailableCodecsG, codec->CodecId);
      ++available_count_;
    }
  }
  for (QTableWidget* grid : {AvailableCodecsG, SelectedCodecsG}) {
    if (grid->rowCount() > 0) {
      grid->setCurrentCell(0, 1);
    }
  }
  SelectCodecB->setEnabled(available_count_ > 0);
  // The change flags stay as they are: an account's new own list is still to be applied.
  return 0;
}

void TCodecOptionsFr::SelectCodecBClick() {
  if (available_count_ <= 0 || AvailableCodecsG->currentRow() < 0) {
    return;
  }
  const int row = AvailableCodecsG->currentRow();
  AppendRow(SelectedCodecsG, TakeRow(AvailableCodecsG, row));
  Renumber(AvailableCodecsG);
  Renumber(SelectedCodecsG);
  --available_count_;
  if (available_count_ == 0) {
    SelectCodecB->setEnabled(false);
  } else {
    AvailableCodecsG->setCurrentCell(std::min(row, AvailableCodecsG->rowCount() - 1), 1);
  }
  Modified = true;
}

void TCodecOptionsFr::DeselectCodecBClick() {
  if (SelectedCodecsG->rowCount() <= 1) {
    if (Globals && Globals->ShowMessage) {
      Globals->ShowMessage(Globals->LanguageSystem()->GetText("notice"),
                           QStringLiteral("There should be at least one codec selected."));
    }
    return;
  }
  const int row = SelectedCodecsG->currentRow();
  if (row < 0) {
    return;
  }
  AppendRow(AvailableCodecsG, TakeRow(SelectedCodecsG, row));
  ++available_count_;
  SelectCodecB->setEnabled(true);
  Renumber(AvailableCodecsG);
  Renumber(SelectedCodecsG);
  SelectedCodecsG->setCurrentCell(std::min(row, SelectedCodecsG->rowCount() - 1), 1);
  Modified = true;
}

void TCodecOptionsFr::MoveSelectedRow(int from, int to) {
  const int rows = SelectedCodecsG->rowCount();
  if (from < 0 || from >= rows || to < 0 || to >= rows || from == to) {
    return;
  }
  const int id = TakeRow(SelectedCodecsG, from);
  SelectedCodecsG->insertRow(to);
  auto* name = new QTableWidgetItem(QString::fromStdString(CodecIdToName(id)));
  name->setData(Qt::UserRole, id);
  SelectedCodecsG->setItem(to, 0, new QTableWidgetItem);
  SelectedCodecsG->setItem(to, 1, name);
  SelectedCodecsG->setRowHeight(to, kRowHeight);
  Renumber(SelectedCodecsG);
  SelectedCodecsG->setCurrentCell(to, 1);
  Modified = true;
}

bool TCodecOptionsFr::eventFilter(QObject* watched, QEvent* event) {
  if (watched == SelectedCodecsG->viewport()) {
    if (event->type() == QEvent::MouseButtonPress) {
      const auto* mouse = static_cast<QMouseEvent*>(event);
      drag_row_ = mouse->button() == Qt::LeftButton
                      ? SelectedCodecsG->rowAt(mouse->position().toPoint().y())
                      : -1;
    } else if (event->type() == QEvent::MouseButtonRelease && drag_row_ >= 0) {
      const auto* mouse = static_cast<QMouseEvent*>(event);
      const int target = SelectedCodecsG->rowAt(mouse->position().toPoint().y());
      const int from = drag_row_;
      drag_row_ = -1;
      if (target >= 0 && target != from) {
        MoveSelectedRow(from, target);
        return true;
      }
    }
  }
  return TOptionsBaseFrame::eventFilter(watched, event);
}

void TCodecOptionsFr::SaveOptions() {
  if (codecs_) {
    const std::vector<int> selected = GridCodecs(SelectedCodecsG);
    for (std::size_t i = 0; i < selected.size(); ++i) {
      if (TCodec* codec = codecs_->FindCodec(selected[i])) {
        codec->Enabled = true;
        codec->Priority = static_cast<int>(i) + 1;
      }
    }
    for (int id : GridCodecs(AvailableCodecsG)) {
      if (TCodec* codec = codecs_->FindCodec(id)) {
        codec->Enabled = false;
        codec->Priority = kUnusedPriority;
      }
    }
    codecs_->Sort();
  }
  TOptionsBaseFrame::SaveOptions();
}

void TCodecOptionsFr::ApplySkin(skin::TKvSkinDataParser& parser) {
  TOptionsBaseFrame::ApplySkin(parser);
  ApplyPictureButton(parser, SelectCodecB, "btn_move_right");
  ApplyPictureButton(parser, DeselectCodecB, "btn_move_left");
}

void TCodecOptionsFr::Relayout() {
  TOptionsBaseFrame::Relayout();
  SelectCodecB->UpdateShape();
  DeselectCodecB->UpdateShape();
}

void TCodecOptionsFr::resizeEvent(QResizeEvent* event) {
  TOptionsBaseFrame::resizeEvent(event);
  FrameResize();
}

void TCodecOptionsFr::FrameResize() {
  const int w = (NormalOptionsGB->width() - 78) / 2;
  GroupBox1->setGeometry(10, GroupBox1->y(), w, GroupBox1->height());
  GroupBox2->setGeometry(w + 65, GroupBox2->y(), w, GroupBox2->height());
  SelectCodecB->move(w + 18, GroupBox1->y() + 70);
  DeselectCodecB->move(w + 18, GroupBox1->y() + 110);
  for (QTableWidget* grid : {AvailableCodecsG, SelectedCodecsG}) {
    grid->resize(w - 16, grid->height());
    grid->setColumnWidth(0, 24);
    grid->setColumnWidth(1, std::max(10, w - 16 - 24 - 4));
  }
}

} // namespace vkx::app
