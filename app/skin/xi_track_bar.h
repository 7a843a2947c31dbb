// TXiTrackBar: a painted slider: a gradient slide across the middle third, a gradient thumb
// TL = (thickness - 8) / 2 long that travels a track of the client length minus TL, optional
// tick marks, in one of six colour schemes or custom colours. Position is the model: the thumb
// offset is derived from it (never the other way round outside a drag), and a range or track
// of no length puts the thumb at the start instead of dividing by zero.
#pragma once

#include <array>

#include "skin/kv_bitmap_button.h"
#include "skin/kv_control_types.h"
#include "skin/kv_slider_input.h"

namespace vkx::skin {

enum TColorScheme : std::uint8_t { csCustom, csDesert, csGrass, csSilver, csSky, csRose, csSun };

class TXiTrackBar : public TKvSliderInput {
  Q_OBJECT
public:
  // Thumb and slide states.
  enum : int { stOver = 1, stPressed = 2, stNormal = 3 };

  explicit TXiTrackBar(QWidget* parent = nullptr);

  // Every colour by its index; setting one switches the scheme to csCustom.
  TColor IndexedColor(int index) const;
  void SetIndexedColor(int index, TColor color);

#define VKX_XI_COLOR(Name, Index)                                                                  \
  TColor Name() const {                                                                            \
    return IndexedColor(Index);                                                                    \
  }                                                                                                \
  void Set##Name(TColor color) {                                                                   \
    SetIndexedColor(Index, color);                                                                 \
  }
  VKX_XI_COLOR(BackColor, 0)
  VKX_XI_COLOR(TickColor, 1)
  VKX_XI_COLOR(DisabledTickColor, 2)
  VKX_XI_COLOR(SlideBorderColor, 10)
  VKX_XI_COLOR(SlideFaceColor, 11)
  VKX_XI_COLOR(SlideGradColor, 12)
  VKX_XI_COLOR(DisabledSlideBorderColor, 13)
  VKX_XI_COLOR(DisabledSlideFaceColor, 14)
  VKX_XI_COLOR(DisabledSlideGradColor, 15)
  VKX_XI_COLOR(DisabledThumbBorderColor, 16)
  VKX_XI_COLOR(DisabledThumbFaceColor, 17)
  VKX_XI_COLOR(DisabledThumbGradColor, 18)
  VKX_XI_COLOR(ThumbBorderColor, 20)
  VKX_XI_COLOR(ThumbFaceColor, 21)
  VKX_XI_COLOR(ThumbGradColor, 22)
  VKX_XI_COLOR(OverThumbBorderColor, 30)
  VKX_XI_COLOR(OverThumbFaceColor, 31)
  VKX_XI_COLOR(OverThumbGradColor, 32)
  VKX_XI_COLOR(DownThumbBorderColor, 40)
  VKX_XI_COLOR(DownThumbFaceColor, 41)
  VKX_XI_COLOR(DownThumbGradColor, 42)
#undef VKX_XI_COLOR

  TColorScheme ColorScheme() const {
    return color_scheme_;
  }
  void SetColorScheme(TColorScheme scheme);

  int Position() const {
    return position_;
  }
  // Clamps to Min..Max, moves the thumb, fires OnChange (also when the value stays).
  void SetPosition(int value);
  int Min() const {
    return min_;
  }
  void SetMin(int value);
  int Max() const {
    return max_;
  }
  void SetMax(int value);
  int Frequency() const {
    return frequency_;
  }
  void SetFrequency(int value);
  TTrackBarOrientation Orientation() const {
    return orientation_;
  }
  void SetOrientation(TTrackBarOrientation value);
  TTickMark TickMarks() const {
    return tick_marks_;
  }
  void SetTickMarks(TTickMark value);
  TTickStyle TickStyle() const {
    return tick_style_;
  }
  void SetTickStyle(TTickStyle value);
  bool SmoothCorners() const {
    return smooth_corners_;
  }
  void SetSmoothCorners(bool value);

  int ThumbState() const {
    return thumb_state_;
  }
  int SlideState() const {
    return slide_state_;
  }
  int ThumbOffset() const {
    return thumb_offset_;
  }
  // Length of the track the thumb travels (may be 0 or less on a control too short for it).
  int TrackLength() const {
    return track_length_;
  }
  int ThumbLength() const;
  int ThumbThickness() const;
  ui::TRect ThumbRect() const;
  ui::TRect SlideRect() const;

  TNotifyEvent OnChange;

protected:
  void Paint(ui::TCanvas& canvas) override;
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void StepBy(int step) override;

private:
  void UpdateTrack();
  int OffsetOf(int position) const;
  // Moves the thumb to a point along the track as a drag does and fires OnChange once.
  void DragTo(int x, int y);
  bool StrictlyInside(const ui::TRect& r, int x, int y) const {
    return x > r.Left && x < r.Right && y > r.Top && y < r.Bottom;
  }

  std::array<TColor, 43> colors_{};
  TColorScheme color_scheme_ = csDesert;
  int position_ = 0;
  int min_ = 0;
  int max_ = 100;
  int frequency_ = 1;
  TTrackBarOrientation orientation_ = trHorizontal;
  TTickMark tick_marks_ = tmBottomRight;
  TTickStyle tick_style_ = tsNone;
  bool smooth_corners_ = true;
  int thumb_state_ = stNormal;
  int slide_state_ = stNormal;
  int track_length_ = 0;
  int thumb_offset_ = 0;
};

} // namespace vkx::skin
