// TKovalinTrackBarAndProgressBar: the volume control: a slider (the thumb sets
// TrackBarPosition in Min..Max) and a level meter (ProgressBarPosition, a bar along the same
// track) in one control. Slide, meter and thumb are drawn from colours or from pictures. The
// track runs from TrackStart to TrackEnd, half a thumb in from each end of the slide; a slide
// too short for a thumb has a track of length 0 and everything sits at its start.
#pragma once

#include <QImage>

#include "skin/kv_bitmap_button.h"
#include "skin/kv_control_types.h"
#include "skin/kv_slider_input.h"

namespace vkx::skin {

class TKovalinTrackBarAndProgressBar : public TKvSliderInput {
  Q_OBJECT
public:
  enum : int { tsNormal = 0, tsOver = 1, tsPressed = 2 };

  explicit TKovalinTrackBarAndProgressBar(QWidget* parent = nullptr);

  // Meter level in the units of the track, shown clamped to Min..Max.
  int ProgressBarPosition() const { return progress_bar_position_; }
  void SetProgressBarPosition(int value);
  // Slider value; a value outside Min..Max is ignored.
  int TrackBarPosition() const { return track_bar_position_; }
  void SetTrackBarPosition(int value);
  int Min() const { return min_; }
  // Accepted only below Max.
  void SetMin(int value);
  int Max() const { return max_; }
  // Accepted only above Min.
  void SetMax(int value);

#define VKX_TBPB_VALUE(Type, Name, field)                                                          \
  Type Name() const {                                                                              \
    return field;                                                                                  \
  }                                                                                                \
  void Set##Name(Type value) {                                                                     \
    if (value != field) {                                                                          \
      field = value;                                                                               \
      update();                                                                                    \
    }                                                                                              \
  }
  VKX_TBPB_VALUE(TColor, ProgressBarGradientColorBegin, pb_begin_)
  VKX_TBPB_VALUE(TColor, ProgressBarGradientColorEnd, pb_end_)
  VKX_TBPB_VALUE(TDrawStyle, ProgressBarStyle, pb_style_)
  VKX_TBPB_VALUE(TPaintMode, ProgressBarPaintMode, pb_paint_mode_)
  VKX_TBPB_VALUE(bool, ReversePosition, reverse_position_)
  VKX_TBPB_VALUE(TTrackBarOrientation, Orientation, orientation_)
  VKX_TBPB_VALUE(TColor, TickColor, tick_color_)
  VKX_TBPB_VALUE(TColor, DisabledTickColor, disabled_tick_color_)
  VKX_TBPB_VALUE(int, Frequency, frequency_)
  VKX_TBPB_VALUE(TTickMark, TickMarks, tick_marks_)
  VKX_TBPB_VALUE(TTickStyle, TickStyle, tick_style_)
  VKX_TBPB_VALUE(TDrawStyle, ThumbStyle, thumb_style_)
  VKX_TBPB_VALUE(TColor, ThumbBorderColor, thumb_border_)
  VKX_TBPB_VALUE(TColor, ThumbFaceColor, thumb_face_)
  VKX_TBPB_VALUE(TColor, OverThumbBorderColor, over_thumb_border_)
  VKX_TBPB_VALUE(TColor, OverThumbFaceColor, over_thumb_face_)
  VKX_TBPB_VALUE(TColor, DownThumbBorderColor, down_thumb_border_)
  VKX_TBPB_VALUE(TColor, DownThumbFaceColor, down_thumb_face_)
  VKX_TBPB_VALUE(TColor, DisabledThumbBorderColor, disabled_thumb_border_)
  VKX_TBPB_VALUE(TColor, DisabledThumbFaceColor, disabled_thumb_face_)
  VKX_TBPB_VALUE(TPaintMode, ThumbPaintMode, thumb_paint_mode_)
  VKX_TBPB_VALUE(TDrawStyle, SlideStyle, slide_style_)
  VKX_TBPB_VALUE(TPaintMode, SlidePaintMode, slide_paint_mode_)
  VKX_TBPB_VALUE(TColor, SlideBorderColor, slide_border_)
  VKX_TBPB_VALUE(TColor, SlideFaceColor, slide_face_)
  VKX_TBPB_VALUE(TColor, DisabledSlideBorderColor, disabled_slide_border_)
  VKX_TBPB_VALUE(TColor, DisabledSlideFaceColor, disabled_slide_face_)
#undef VKX_TBPB_VALUE

  // Pictures: a copy is taken and marked loaded; null marks the picture not loaded (the old one
  // stays but is not used). The slide picture also sets the control's length along the track.
  const QImage& ProgressBarImage() const {
    return pb_image_.image;
  }
  void SetProgressBarImage(const QImage* image) {
    SetPicture(pb_image_, image);
  }
  const QImage& SlideImage() const {
    return slide_image_.image;
  }
  void SetSlideImage(const QImage* image);
  const QImage& ThumbImageNormal() const {
    return thumb_normal_.image;
  }
  void SetThumbImageNormal(const QImage* image) {
    SetPicture(thumb_normal_, image);
  }
  const QImage& ThumbImageHover() const {
    return thumb_hover_.image;
  }
  void SetThumbImageHover(const QImage* image) {
    SetPicture(thumb_hover_, image);
  }
  const QImage& ThumbImagePressed() const {
    return thumb_pressed_.image;
  }
  void SetThumbImagePressed(const QImage* image) {
    SetPicture(thumb_pressed_, image);
  }
  const QImage& ThumbImageDisabled() const {
    return thumb_disabled_.image;
  }
  void SetThumbImageDisabled(const QImage* image) {
    SetPicture(thumb_disabled_, image);
  }

  // The layout (valid after Layout(), which every paint runs first).
  void Layout();
  int ThumbState() const {
    return thumb_state_;
  }
  ui::TRect ThumbRect() const {
    return thumb_rect_;
  }
  ui::TRect SlideRect() const {
    return slide_rect_;
  }
  int ThumbLength() const {
    return thumb_length_;
  }
  int ThumbThickness() const {
    return thumb_thickness_;
  }
  int ThumbPixel() const {
    return thumb_pixel_;
  }
  int MeterPixel() const {
    return meter_pixel_;
  }
  int TrackStart() const {
    return track_start_;
  }
  int TrackEnd() const {
    return track_end_;
  }
  int TrackLength() const {
    return track_length_;
  }

  // Fired when the user moves the slider (drag, click on the slide, keys, wheel).
  TNotifyEvent OnChange;

protected:
  void Paint(ui::TCanvas& canvas) override;
  void changeEvent(QEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void StepBy(int step) override;

private:
  struct Picture {
    QImage image;
    bool loaded = false;
  };
  void SetPicture(Picture& picture, const QImage* image);
  // The slider value at a point along the track (clamped to the track).
  int PositionAt(int x, int y) const;
  const Picture* ThumbPicture() const;
  void DrawPicture(ui::TCanvas& canvas, const ui::TRect& dest, const QImage& image,
                   const ui::TRect& src, bool transparent) const;

  int progress_bar_position_ = 0;
  TColor pb_begin_ = 0xFFFFFF;
  TColor pb_end_ = 0x0000FF;
  TDrawStyle pb_style_ = dsDraw;
  TPaintMode pb_paint_mode_ = pmNormal;
  Picture pb_image_;
  int track_bar_position_ = 0;
  int min_ = 0;
  int max_ = 100;
  bool reverse_position_ = false;
  TTrackBarOrientation orientation_ = trHorizontal;
  TColor tick_color_ = 0xFF0000;
  TColor disabled_tick_color_ = 0x808080;
  int frequency_ = 10;
  TTickMark tick_marks_ = tmBoth;
  TTickStyle tick_style_ = tsAuto;
  TDrawStyle thumb_style_ = dsDraw;
  TColor thumb_border_ = 0xFF0000, thumb_face_ = 0xFFFFFF;
  TColor over_thumb_border_ = 0x800000, over_thumb_face_ = 0xFFFFFF;
  TColor down_thumb_border_ = 0x000000, down_thumb_face_ = 0x808080;
  TColor disabled_thumb_border_ = 0x808080, disabled_thumb_face_ = 0x808080;
  TPaintMode thumb_paint_mode_ = pmNormal;
  Picture thumb_normal_, thumb_hover_, thumb_pressed_, thumb_disabled_;
  int thumb_state_ = tsNormal;
  ui::TRect thumb_rect_;
  int thumb_length_ = 10;
  int thumb_thickness_ = 20;
  int thumb_pixel_ = 0;
  int meter_pixel_ = 0;
  TDrawStyle slide_style_ = dsDraw;
  Picture slide_image_;
  TPaintMode slide_paint_mode_ = pmNormal;
  TColor slide_border_ = 0xFF0000, slide_face_ = 0xFFFFFF;
  TColor disabled_slide_border_ = 0x808080, disabled_slide_face_ = 0x808080;
  ui::TRect slide_rect_;
  int track_start_ = 0;
  int track_end_ = 0;
  int track_length_ = 0;
};

} // namespace vkx::skin
