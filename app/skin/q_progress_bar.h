// TQProgressBar: a progress bar with a rounded frame and a bar whose colour runs from startColor
// to finalColor along its length, flat or shaded like a cylinder (metal or glass), optionally
// cut into blocks, with an inactive colour for the part not reached and an optional caption.
// B (1 or 2) is the border; bar pixels run from 2B - 1 to the filled length along the bar and
// from 2B - 1 to the thickness - 2B across it. Every colour is computed when a look property,
// the size or the orientation changes; painting only copies the precomputed columns.
#pragma once

#include <QString>
#include <QWidget>
#include <vector>

#include "skin/kv_control_types.h"
#include "ui/canvas.h"
#include "ui/color.h"
#include "ui/font.h"

namespace vkx::skin {

enum TQBarKind : std::uint8_t { bkFlat = 0, bkCylinder = 1 };
enum TQBarLook : std::uint8_t { blMetal = 0, blGlass = 1 };

// The classic hue, lightness and saturation on the 0..240 scale of the colour dialog.
struct THls {
  int Hue = 0;
  int Lightness = 0;
  int Saturation = 0;
};
THls ColorRGBToHLS(ui::TColor color);
ui::TColor ColorHLSToRGB(const THls& hls);

class TQProgressBar : public QWidget {
  Q_OBJECT
public:
  struct TBlockEntry {
    bool InBlock = false;
    int BlockEnd = 0;
  };
  using TColorColumn = std::vector<ui::TColor>;

  explicit TQProgressBar(QWidget* parent = nullptr);

  TTrackBarOrientation orientation() const { return orientation_; }
  void setOrientation(TTrackBarOrientation value);
  TQBarKind barKind() const { return bar_kind_; }
  void setBarKind(TQBarKind value);
  TQBarLook barLook() const { return bar_look_; }
  void setBarLook(TQBarLook value);
  bool roundCorner() const { return corner_radius_ > 0; }
  void setRoundCorner(bool value);
  ui::TColor backgroundColor() const { return background_color_; }
  void setBackgroundColor(ui::TColor color);
  ui::TColor barColor() const { return start_color_; }
  void setBarColor(ui::TColor color);
  ui::TColor startColor() const { return start_color_; }
  void setStartColor(ui::TColor color);
  ui::TColor finalColor() const { return final_color_; }
  void setFinalColor(ui::TColor color);
  bool showInactivePos() const { return show_inactive_pos_; }
  void setShowInactivePos(bool value);
  bool invertInactPos() const { return invert_inact_pos_; }
  void setInvertInactPos(bool value);
  ui::TColor inactivePosColor() const { return inactive_pos_color_; }
  void setInactivePosColor(ui::TColor color);
  bool shaped() const { return shaped_; }
  void setShaped(bool value);
  ui::TColor shapeColor() const { return shape_color_; }
  void setShapeColor(ui::TColor color);
  int blockSize() const { return block_size_; }
  void setBlockSize(int value);
  int spaceSize() const { return space_size_; }
  void setSpaceSize(int value);
  bool showFullBlock() const { return show_full_block_; }
  void setShowFullBlock(bool value);
  int maximum() const { return maximum_; }
  void setMaximum(int value);
  int position() const { return position_; }
  void setPosition(int value);
  bool hideOnTerminate() const { return hide_on_terminate_; }
  void setHideOnTerminate(bool value) { hide_on_terminate_ = value; }
  QString caption() const { return caption_; }
  void setCaption(const QString& caption);
  TAlignment captionAlign() const { return caption_align_; }
  void setCaptionAlign(TAlignment value);
  // The published font object; painting uses the caption font that setFont fills.
  ui::TFont& font() { return font_; }
  const ui::TFont& font() const { return font_; }
  void setFont(const ui::TFont& font);
  const ui::TFont& CaptionFont() const { return caption_font_; }
  bool AutoCaption() const { return auto_caption_; }
  void SetAutoCaption(bool value);
  bool AutoHint() const { return auto_hint_; }
  void SetAutoHint(bool value) { auto_hint_ = value; }
  bool ShowPosAsPct() const { return show_pos_as_pct_; }
  void SetShowPosAsPct(bool value) { show_pos_as_pct_ = value; }

  // Read-only state.
  int BarBorder() const { return bar_border_; }
  int BarLength() const { return bar_length_; }
  int CornerRadius() const { return corner_radius_; }
  int FilledLength() const { return filled_length_; }
  int MinimumFill() const { return minimum_fill_; }
  double Percent() const { return percent_; }
  bool HasBlocks() const { return has_blocks_; }
  bool HasCaption() const { return has_caption_; }
  bool SingleColor() const { return single_color_; }
  int CaptionX() const { return caption_x_; }
  int CaptionY() const { return caption_y_; }
  const std::vector<TBlockEntry>& BlockMask() const { return block_mask_; }
  const std::vector<TColorColumn>& Columns() const { return columns_; }
  const TColorColumn& InactiveColumn() const { return inactive_column_; }
  // The colour of bar column i of the colour run.
  ui::TColor ColorAt(int i) const;
  // Number of caption changes made by painting (a stable caption makes none).
  int AutoCaptionChanges() const { return auto_caption_changes_; }

protected:
  virtual void Paint(ui::TCanvas& canvas);
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

private:
  void BuildColors();
  void BuildBlockMask();
  TColorColumn ShadedColumn(ui::TColor color, int count) const;
  void ApplyCaption(const QString& caption, bool repaint);
  void RecomputeLengths();
  QString PositionText() const;

  std::vector<TBlockEntry> block_mask_{TBlockEntry{}};
  std::vector<TColorColumn> columns_;
  TColorColumn inactive_column_;
  bool locked_ = false;
  TQBarKind bar_kind_ = bkFlat;
  TQBarLook bar_look_ = blMetal;
  TTrackBarOrientation orientation_ = trHorizontal;
  int bar_border_ = 2;
  int bar_length_ = 0;
  bool shaped_ = true;
  ui::TColor shape_color_ = 0x743C00;
  int corner_radius_ = 5;
  ui::TColor start_color_ = 0x00FF00;
  ui::TColor final_color_ = 0x00FF00;
  ui::TColor background_color_ = 0xFFFFFF;
  bool single_color_ = true;
  bool invert_inact_pos_ = false;
  bool show_inactive_pos_ = false;
  ui::TColor inactive_pos_color_ = 0x808080;
  double percent_ = 0;
  int position_ = 0;
  int filled_length_ = 0;
  int minimum_fill_ = 5;
  int maximum_ = 100;
  bool has_blocks_ = false;
  bool show_full_block_ = false;
  int space_size_ = 0;
  int block_size_ = 0;
  bool hide_on_terminate_ = false;
  QString caption_;
  TAlignment caption_align_ = taLeftJustify;
  int caption_x_ = 0;
  int caption_y_ = 0;
  bool has_caption_ = false;
  ui::TFont font_;
  ui::TFont caption_font_;
  bool show_pos_as_pct_ = false;
  bool auto_caption_ = false;
  bool auto_hint_ = false;
  int auto_caption_changes_ = 0;
};

} // namespace vkx::skin
