// TKovalinListView: a report list whose columns sort on a click (first click ascending, the
// same column again flips the order), comparing case-insensitively by the user's locale, with
// images 0 (ascending) and 1 (descending) in the sorted column's header. The header can be
// painted in skin colours or by a handler instead of the style.
#pragma once

#include <QHeaderView>
#include <QTreeWidget>
#include <functional>

#include "skin/kv_bitmap_button.h"
#include "ui/canvas.h"
#include "ui/color.h"
#include "ui/image_list.h"

namespace vkx::skin {

enum TSortOrder : std::uint8_t { soAscending = 0, soDescending = 1 };
enum TLVHeaderDrawType : std::uint8_t { hdtNormal = 0, hdtCustom = 1, hdtEvent = 2 };

class TKovalinListView;

// Sender, the header, a painter on it, the item's rectangle, its index and pressed state.
using TLVCustomDrawHeaderItemEvent =
    std::function<void(TKovalinListView* sender, QHeaderView* header, QPainter& painter,
                       const ui::TRect& rect, int index, bool selected)>;

// The list view's header: paints its items as the list view's draw type asks.
class TKvListViewHeader : public QHeaderView {
  Q_OBJECT
public:
  explicit TKvListViewHeader(TKovalinListView* owner);
  // The section under the pressed mouse button, or -1.
  int PressedSection() const { return pressed_section_; }

protected:
  void paintSection(QPainter* painter, const QRect& rect, int logicalIndex) const override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

private:
  TKovalinListView* owner_;
  int pressed_section_ = -1;
};

class TKovalinListView : public QTreeWidget {
  Q_OBJECT
public:
  explicit TKovalinListView(QWidget* parent = nullptr);

  const ui::TImageList* HeaderImages() const { return header_images_; }
  // Not owned.
  void SetHeaderImages(const ui::TImageList* images);
  int LastSortedColumn() const { return last_sorted_column_; }
  TSortOrder SortOrder() const { return sort_order_; }
  // Stores the order and sorts by the last sorted column (with AutoSort).
  void SetSortOrder(TSortOrder order);
  bool AutoSort() const { return auto_sort_; }
  // On: sorts at once and on every column click; off: clicks only mark the header.
  void SetAutoSort(bool value);
  TLVHeaderDrawType HeaderDrawType() const { return header_draw_type_; }
  void SetHeaderDrawType(TLVHeaderDrawType value);
  TKvListViewHeader* HeaderHandle() const { return header_; }

#define VKX_LV_COLOR(Name, field)                                                                  \
  ui::TColor Name() const {                                                                        \
    return field;                                                                                  \
  }                                                                                                \
  void Set##Name(ui::TColor color) {                                                               \
    field = color;                                                                                 \
    header_->viewport()->update();                                                                 \
  }
  VKX_LV_COLOR(HeaderHighlightColor, header_highlight_color_)
  VKX_LV_COLOR(HeaderFrameColor, header_frame_color_)
  VKX_LV_COLOR(HeaderShadowColor, header_shadow_color_)
  VKX_LV_COLOR(HeaderColor, header_color_)
  VKX_LV_COLOR(HeaderFontColor, header_font_color_)
#undef VKX_LV_COLOR

  // The item at a point of the list area, or null.
  QTreeWidgetItem* GetItemAt(int x, int y) const;
  // The column compare: -1, 0 or 1, negated for a descending order. Column 0 compares the
  // captions, column n the n-th sub-item (missing sub-items compare as empty text).
  int CompareItems(const QTreeWidgetItem* a, const QTreeWidgetItem* b, int column) const;
  // Sorts the rows by a column in the current order (stable: equal rows keep their order).
  void SortBy(int column);
  // The column-click handling (the header's section clicks call it).
  void ColumnClick(int column);

  TLVCustomDrawHeaderItemEvent OnCustomDrawHeaderItem;
  TNotifyEvent OnHeaderReleaseCaptureEvent;

protected:
  // A hidden list lays itself out when it shows (see the definition).
  void updateGeometries() override;
  void showEvent(QShowEvent* event) override;

private:
  friend class TKvListViewHeader;
  // Draws one header item in the skin colours on an image of the item's size.
  QImage DrawHeaderItem(const QRect& rect, bool pressed, int column) const;
  void SetHeaderImage(int column, int imageIndex);

  TKvListViewHeader* header_;
  // The layout was asked for while the list was hidden: done when it shows.
  bool geometries_pending_ = false;
  const ui::TImageList* header_images_ = nullptr;
  int last_sorted_column_ = 0;
  bool column_clicked_ = false;
  TSortOrder sort_order_ = soAscending;
  bool auto_sort_ = false;
  TLVHeaderDrawType header_draw_type_ = hdtNormal;
  ui::TColor header_highlight_color_ = ui::clBtnHighlight;
  ui::TColor header_frame_color_ = ui::clBlack;
  ui::TColor header_shadow_color_ = ui::clBtnShadow;
  ui::TColor header_color_ = ui::clBtnFace;
  ui::TColor header_font_color_ = ui::clBlack;
};

} // namespace vkx::skin
