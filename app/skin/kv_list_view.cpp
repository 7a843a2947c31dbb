/*
 * Sorts the rows of a tree widget by its own compare and draws the header in one of three ways. A
 * header click reaches ColumnClick through sectionClicked; that picks the column or flips the
 * order, marks the header and, with auto_sort_ on, calls SortBy, which orders the rows by
 * CompareItems. The sorting and the skin-coloured header both read last_sorted_column_ and
 * sort_order_. Layout requests made while the list is hidden are put off until showEvent.
 */
#include "skin/kv_list_view.h"

#include <QCollator>
#include <QIcon>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>
#include <algorithm>

namespace vkx::skin {

TKvListViewHeader::TKvListViewHeader(TKovalinListView* owner)
    : QHeaderView(Qt::Horizontal, owner), owner_(owner) {
  setSectionsClickable(true);
  setSortIndicatorShown(false);
  setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
}

void TKvListViewHeader::paintSection(QPainter* painter, const QRect& rect, int logicalIndex) const {
  const TLVHeaderDrawType type = owner_->HeaderDrawType();
  if (type == hdtNormal) {
    QHeaderView::paintSection(painter, rect, logicalIndex);
    return;
  }
  const bool pressed = pressed_section_ == logicalIndex;
  if (type == hdtEvent) {
    // With hdtEvent and no handler set, the section is left unpainted.
    if (owner_->OnCustomDrawHeaderItem) {
      owner_->OnCustomDrawHeaderItem(owner_, const_cast<TKvListViewHeader*>(this), *painter,
                                     ui::Bounds(rect.x(), rect.y(), rect.width(), rect.height()),
                                     logicalIndex, pressed);
    }
    return;
  }
  painter->drawImage(rect.topLeft(), owner_->DrawHeaderItem(rect, pressed, logicalIndex));
}

void TKvListViewHeader::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) {
    pressed_section_ = logicalIndexAt(event->position().toPoint());
    viewport()->update();
  }
  QHeaderView::mousePressEvent(event);
}

void TKvListViewHeader::mouseReleaseEvent(QMouseEvent* event) {
  // The base class emits sectionClicked from here, so a click has already been through ColumnClick
  // when the pressed state is cleared and OnHeaderReleaseCaptureEvent runs.
  QHeaderView::mouseReleaseEvent(event);
  if (event->button() == Qt::LeftButton) {
    pressed_section_ = -1;
    viewport()->update();
    if (owner_->OnHeaderReleaseCaptureEvent) {
      owner_->OnHeaderReleaseCaptureEvent();
    }
  }
}

TKovalinListView::TKovalinListView(QWidget* parent)
    : QTreeWidget(parent), header_(new TKvListViewHeader(this)) {
  setHeader(header_);
  setRootIsDecorated(false);
  // The view's own sorting is off (it would also make the header unclickable): clicks sort.
  setSortingEnabled(false);
  // Must come after setSortingEnabled(false), which turns section clicks off again; without them
  // sectionClicked would not be emitted.
  header_->setSectionsClickable(true);
  setUniformRowHeights(true);
  connect(header_, &QHeaderView::sectionClicked, this, [this](int c) { ColumnClick(c); });
}

void TKovalinListView::updateGeometries() {
  // Laying the list out measures the header's texts (in their bold face too). A hidden list
  // waits until it shows: windows built at start-up get their texts in the start-up language
  // before the configured one replaces them, and measuring those would load fonts for a
  // language the user may never see.
  if (!isVisible()) {
    geometries_pending_ = true;
    return;
  }
  geometries_pending_ = false;
  QTreeWidget::updateGeometries();
}

void TKovalinListView::showEvent(QShowEvent* event) {
  // Qt marks the widget visible before it sends this event, so updateGeometries gets past its
  // isVisible check and clears the flag.
  if (geometries_pending_) {
    updateGeometries();
  }
  QTreeWidget::showEvent(event);
}

void TKovalinListView::SetHeaderImages(const ui::TImageList* images) {
  header_images_ = images;
  header_->viewport()->update();
}

void TKovalinListView::SetSortOrder(TSortOrder order) {
  sort_order_ = order;
  if (auto_sort_) {
    SortBy(last_sorted_column_);
  }
}

void TKovalinListView::SetAutoSort(bool value) {
  auto_sort_ = value;
  if (auto_sort_) {
    SortBy(last_sorted_column_);
  }
  // DrawHeaderItem shows the sort image only while auto_sort_ is on, so switching it either way
  // changes the header.
  header_->viewport()->update();
}

void TKovalinListView::SetHeaderDrawType(TLVHeaderDrawType value) {
  header_draw_type_ = value;
  header_->viewport()->update();
}

QTreeWidgetItem* TKovalinListView::GetItemAt(int x, int y) const {
  return itemAt(QPoint(x, y));
}

int TKovalinListView::CompareItems(const QTreeWidgetItem* a, const QTreeWidgetItem* b,
                                   int column) const {
  // A row without the column's sub-item compares as empty text.
  const auto text = [column](const QTreeWidgetItem* item) {
    return column < item->columnCount() ? item->text(column) : QString();
  };
  QCollator collator;
  collator.setCaseSensitivity(Qt::CaseInsensitive);
  const int c = collator.compare(text(a), text(b));
  const int sign = c < 0 ? -1 : (c > 0 ? 1 : 0);
  // "apple" against "Banana" gives -1 ascending and 1 descending. Equal texts give 0 both ways, so
  // the stable sort keeps their order in either direction.
  return sort_order_ == soDescending ? -sign : sign;
}

void TKovalinListView::SortBy(int column) {
  const int count = topLevelItemCount();
  if (count < 2) {
    return;
  }
  // Taking rows out of the tree drops their selection and the current item, so both are noted
  // first. The pointers stay valid because takeTopLevelItem does not delete the item.
  QTreeWidgetItem* current = currentItem();
  const QList<QTreeWidgetItem*> selected = selectedItems();
  QList<QTreeWidgetItem*> items;
  items.reserve(count);
  // Going from the last row down keeps the remaining indexes valid, and prepending restores the
  // order: A, B, C are taken as C, B, A and listed as A, B, C. The stable sort relies on this for
  // equal rows.
  for (int i = count - 1; i >= 0; --i) {
    items.prepend(takeTopLevelItem(i));
  }
  std::stable_sort(items.begin(), items.end(),
                   [&](const QTreeWidgetItem* a, const QTreeWidgetItem* b) {
                     return CompareItems(a, b, column) < 0;
                   });
  insertTopLevelItems(0, items);
  for (QTreeWidgetItem* item : selected) {
    item->setSelected(true);
  }
  if (current != nullptr) {
    // NoUpdate moves the current item without disturbing the selection just restored.
    setCurrentItem(current, 0, QItemSelectionModel::NoUpdate);
  }
}

void TKovalinListView::SetHeaderImage(int column, int imageIndex) {
  QTreeWidgetItem* head = headerItem();
  if (head == nullptr || column < 0) {
    return;
  }
  // An index of -1 is how ColumnClick removes a mark; an absent list or an index past its end also
  // clears the icon.
  if (imageIndex < 0 || header_images_ == nullptr || imageIndex >= header_images_->Count()) {
    head->setIcon(column, QIcon());
    return;
  }
  QImage picture(header_images_->Width(), header_images_->Height(), QImage::Format_ARGB32);
  picture.fill(Qt::transparent);
  {
    // The inner scope ends the canvas before the picture is read into a pixmap.
    ui::TCanvas canvas(&picture);
    header_images_->Draw(canvas, 0, 0, imageIndex);
  }
  head->setIcon(column, QIcon(QPixmap::fromImage(picture)));
}

// From the defaults, clicks on columns 0, 0 and 2 give ascending, descending and descending: a
// change of column keeps the order in force.
void TKovalinListView::ColumnClick(int column) {
  // The first click of all counts as a click on a new column, so it sorts ascending even on
  // the column that is sorted last by default.
  if (!column_clicked_ || column != last_sorted_column_) {
    // Only the style-painted header takes its mark from the header item's icon; DrawHeaderItem
    // draws the image itself.
    if (header_draw_type_ == hdtNormal) {
      SetHeaderImage(last_sorted_column_, -1);
    }
    last_sorted_column_ = column;
    header_->viewport()->update();
  } else {
    sort_order_ = sort_order_ == soAscending ? soDescending : soAscending;
  }
  column_clicked_ = true;
  if (header_draw_type_ == hdtNormal) {
    SetHeaderImage(last_sorted_column_, sort_order_ == soAscending ? 0 : 1);
  }
  if (auto_sort_) {
    SortBy(last_sorted_column_);
  }
}

QImage TKovalinListView::DrawHeaderItem(const QRect& rect, bool pressed, int column) const {
  // At least 1 x 1, because a QImage with a zero side is null and cannot be painted on.
  QImage image(std::max(rect.width(), 1), std::max(rect.height(), 1), QImage::Format_RGB32);
  ui::TCanvas canvas(&image);
  // Coordinates are local to the item; paintSection places the image. A 100 x 20 item gives (0, 0,
  // 99, 19), so the frame lines run along x = 99 and y = 19.
  ui::TRect r = ui::Rect(0, 0, rect.width() - 1, rect.height() - 1);
  canvas.SetBrushColor(header_color_);
  canvas.FillRect(r);
  canvas.SetPenColor(header_frame_color_);
  canvas.MoveTo(r.Left, r.Bottom);
  canvas.LineTo(r.Right, r.Bottom);
  canvas.LineTo(r.Right, r.Top - 1);
  // One pixel further in, at x = 98 and y = 18 in that example, comes the shadow line.
  r.Right -= 1;
  r.Bottom -= 1;
  canvas.SetPenColor(header_shadow_color_);
  canvas.MoveTo(r.Left, r.Bottom);
  canvas.LineTo(r.Right, r.Bottom);
  canvas.LineTo(r.Right, r.Top - 1);
  // Using the shadow colour on the left and top edges too makes a pressed item look sunken.
  canvas.SetPenColor(pressed ? header_shadow_color_ : header_highlight_color_);
  canvas.MoveTo(r.Left, r.Bottom - 1);
  canvas.LineTo(r.Left, r.Top);
  canvas.LineTo(r.Right, r.Top);
  int textLeft = 3;
  if (header_images_ != nullptr && auto_sort_ && column == last_sorted_column_) {
    const int top = (r.Height() - header_images_->Height()) / 2 + 1;
    header_images_->Draw(canvas, r.Left, top, sort_order_ == soAscending ? 0 : 1);
    // The caption starts 3 pixels after the image: at 19 for one 16 wide, or at 20 while pressed.
    textLeft = header_images_->Width() + 3;
  }
  const int shift = pressed ? 1 : 0;
  canvas.SetFont(font(), header_font_color_);
  const QString caption = headerItem() != nullptr ? headerItem()->text(column) : QString();
  QPainter& p = canvas.Painter();
  p.setFont(font());
  p.setPen(ui::ToQColor(header_font_color_));
  p.drawText(QRect(textLeft + shift, r.Top + shift, r.Width() - textLeft, r.Height()),
             Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, caption);
  canvas.FreeHandle();
  return image;
}

} // namespace vkx::skin
