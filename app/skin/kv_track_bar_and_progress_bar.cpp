/*
 * Draws a slider and a level meter on one shared track and turns mouse, key and wheel input into
 * slider values. Setters store a value and request a repaint; Layout then converts the stored
 * values to pixel positions and rectangles, which Paint draws from and PositionAt reads backwards.
 * Paint and the mouse handlers run Layout first, because a setter may have left those pixels out
 * of date. User input goes through SetTrackBarPosition and then fires OnChange, whereas a call to
 * the setter from code changes the value silently.
 */
#include "skin/kv_track_bar_and_progress_bar.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QWheelEvent>
#include <algorithm>
#include <cstdlib>

#include "skin/kv_paint_utils.h"
#include "skin/kv_slider_input.h"
#include "ui/gdi_math.h"

namespace vkx::skin {

TKovalinTrackBarAndProgressBar::TKovalinTrackBarAndProgressBar(QWidget* parent)
    : TKvSliderInput(parent) {
  setFocusPolicy(Qt::StrongFocus);
  // Without tracking, Qt sends move events only while a button is held, and the hover state would
  // not follow the pointer.
  setMouseTracking(true);
  resize(100, 28);
}

void TKovalinTrackBarAndProgressBar::SetProgressBarPosition(int value) {
  if (value != progress_bar_position_) {
    progress_bar_position_ = value;
    update();
  }
}

void TKovalinTrackBarAndProgressBar::SetTrackBarPosition(int value) {
  if (value != track_bar_position_ && value >= min_ && value <= max_) {
    track_bar_position_ = value;
    update();
  }
}

// SetMin and SetMax together keep min_ below max_, which the divisions by the range in Layout and
// Paint rely on. The order of calls matters: going from 0..100 to 200..300 needs SetMax first,
// since SetMin(200) is ignored while the maximum is still 100.
void TKovalinTrackBarAndProgressBar::SetMin(int value) {
  if (value != min_ && value < max_) {
    min_ = value;
    update();
  }
}

void TKovalinTrackBarAndProgressBar::SetMax(int value) {
  if (value != max_ && value > min_) {
    max_ = value;
    update();
  }
}

void TKovalinTrackBarAndProgressBar::SetPicture(Picture& picture, const QImage* image) {
  if (image != nullptr && !image->isNull()) {
    // RGB32 carries no alpha, so transparency comes from the colour key that DrawPicture takes
    // from the picture's corner.
    picture.image = image->convertToFormat(QImage::Format_RGB32);
    picture.loaded = true;
  } else {
    picture.loaded = false;
  }
  update();
}

// Uses the orientation in force at the time of the call; changing the orientation later only
// repaints and does not resize. A 150 x 12 picture on the default horizontal 100 x 28 control
// makes it 150 x 28.
void TKovalinTrackBarAndProgressBar::SetSlideImage(const QImage* image) {
  SetPicture(slide_image_, image);
  if (slide_image_.loaded) {
    // The control takes the picture's length along the track.
    if (orientation_ == trVertical) {
      resize(width(), slide_image_.image.height());
    } else {
      resize(slide_image_.image.width(), height());
    }
  }
}

// Worked example for the default 100 x 28 drawn control: the thumb is 20 thick and 11 long, the
// slide spans 10 to 18 down, and the track runs from 6 to 95, a length of 89. Value 25 lies 22
// pixels along, so thumb_pixel_ is 28, or 73 when reversed.
void TKovalinTrackBarAndProgressBar::Layout() {
  const int cw = width();
  const int ch = height();
  const bool horizontal = orientation_ == trHorizontal;
  if (thumb_style_ == dsDraw) {
    thumb_thickness_ = (horizontal ? ch : cw) - 8;
    thumb_length_ = thumb_thickness_ / 2 + 1;
  } else if (thumb_normal_.loaded) {
    // The normal picture alone sizes the thumb; the hover, pressed and disabled pictures are drawn
    // into the same rectangle. With no normal picture, the previous length and thickness stay in
    // use.
    const QImage& img = thumb_normal_.image;
    thumb_thickness_ = horizontal ? img.height() : img.width();
    thumb_length_ = horizontal ? img.width() : img.height();
  }
  const auto drawnSlide = [&] {
    return horizontal ? ui::Rect(0, ch / 3 + 1, cw, ch - (ch / 3 + 1))
                      : ui::Rect(cw / 3 + 1, 0, cw - (cw / 3 + 1), ch);
  };
  if (slide_style_ == dsDraw) {
    slide_rect_ = drawnSlide();
  } else if (slide_image_.loaded) {
    const QImage& img = slide_image_.image;
    if (horizontal) {
      // Centres the picture across the control: height 28 and a picture 12 high give a slide from
      // 8 to 20.
      const int top = ch / 2 - img.height() / 2;
      slide_rect_ = ui::Rect(0, top, cw, ch - top);
    } else {
      const int left = cw / 2 - img.width() / 2;
      slide_rect_ = ui::Rect(left, 0, cw - left, ch);
    }
  } else if (slide_rect_.IsEmpty()) {
    slide_rect_ = drawnSlide();
  }
  const int slideStart = horizontal ? slide_rect_.Left : slide_rect_.Top;
  const int slideEnd = horizontal ? slide_rect_.Right : slide_rect_.Bottom;
  track_start_ = slideStart + thumb_length_ / 2 + 1;
  // A slide too short for the thumb leaves a track of no length rather than a reversed one.
  track_end_ = std::max(slideEnd - thumb_length_ / 2, track_start_);
  track_length_ = track_end_ - track_start_;
  const double scale = static_cast<double>(track_length_) / (max_ - min_);
  const int thumbSteps = ui::Round(scale * (track_bar_position_ - min_));
  // The meter's setter accepts any value, so the clamp here is what keeps the bar within the
  // track.
  const int level = std::clamp(progress_bar_position_, min_, max_);
  const int meterSteps = ui::Round(scale * (level - min_));
  thumb_pixel_ = reverse_position_ ? track_end_ - thumbSteps : track_start_ + thumbSteps;
  meter_pixel_ = reverse_position_ ? track_end_ - meterSteps : track_start_ + meterSteps;
  // Takes back the offset that track_start_ added, so the thumb touches the slide's ends at the
  // extremes: in the example above, pixel 6 puts it at 0 to 11 and pixel 95 at 89 to 100.
  const int along = slideStart + thumb_pixel_ - (thumb_length_ / 2 + 1);
  int acrossStart = 4;
  int acrossEnd = 4 + thumb_thickness_;
  if (thumb_style_ == dsImage) {
    const int extent = horizontal ? ch : cw;
    acrossStart = extent / 2 - thumb_thickness_ / 2;
    acrossEnd = extent - acrossStart;
  }
  thumb_rect_ = horizontal ? ui::Rect(along, acrossStart, along + thumb_length_, acrossEnd)
                           : ui::Rect(acrossStart, along, acrossEnd, along + thumb_length_);
}

// A state without its own picture falls back to the normal one. The result is null when that is
// not loaded either, and Paint then draws no thumb.
const TKovalinTrackBarAndProgressBar::Picture*
TKovalinTrackBarAndProgressBar::ThumbPicture() const {
  const Picture* normal = thumb_normal_.loaded ? &thumb_normal_ : nullptr;
  if (!isEnabled()) {
    return thumb_disabled_.loaded ? &thumb_disabled_ : normal;
  }
  if (thumb_state_ == tsOver) {
    return thumb_hover_.loaded ? &thumb_hover_ : normal;
  }
  if (thumb_state_ == tsPressed) {
    return thumb_pressed_.loaded ? &thumb_pressed_ : normal;
  }
  return normal;
}

void TKovalinTrackBarAndProgressBar::DrawPicture(ui::TCanvas& canvas, const ui::TRect& dest,
                                                 const QImage& image, const ui::TRect& src,
                                                 bool transparent) const {
  if (dest.IsEmpty() || src.IsEmpty() || image.isNull()) {
    return;
  }
  if (!transparent) {
    canvas.CopyRect(dest, image, src);
    return;
  }
  const QImage part = src.Width() == dest.Width() && src.Height() == dest.Height()
                          ? image.copy(src.ToQRect())
                          : ui::ScaleNearest(image, src, dest.Width(), dest.Height());
  // The key colour is pixel (0, 0) of the whole picture, not of the part being drawn, so it stays
  // the same as the meter's level moves the source rectangle. The null check above must come
  // before this read.
  canvas.DrawTransparent(dest.Left, dest.Top, part, ui::FromQRgb(image.pixel(0, 0)));
}

void TKovalinTrackBarAndProgressBar::Paint(ui::TCanvas& canvas) {
  TKvTransparentControl::Paint(canvas);
  Layout();
  const bool enabled = isEnabled();
  const bool horizontal = orientation_ == trHorizontal;
  const int cw = width();
  const int ch = height();

  // Slide.
  if (slide_style_ == dsDraw) {
    canvas.SetBrushColor(enabled ? slide_face_ : disabled_slide_face_);
    canvas.SetPenColor(enabled ? slide_border_ : disabled_slide_border_);
    RoundRect(canvas, slide_rect_, 3, 3);
  } else if (slide_image_.loaded) {
    const QImage& img = slide_image_.image;
    DrawPicture(canvas, slide_rect_, img, ui::Rect(0, 0, img.width(), img.height()),
                slide_paint_mode_ == pmTransparent);
  }

  // Meter.
  if (pb_style_ == dsDraw) {
    // The inset of 2 keeps the meter's lines inside the slide's border.
    const ui::TRect inner = ui::Rect(slide_rect_.Left + 2, slide_rect_.Top + 2,
                                     slide_rect_.Right - 2, slide_rect_.Bottom - 2);
    const TColor b = ui::ColorToRGB(pb_begin_);
    const TColor e = ui::ColorToRGB(pb_end_);
    // A track of length 0 would divide by zero, so 1 stands in for it.
    const double n = track_length_ > 0 ? track_length_ : 1;
    const double stepR = (ui::GetRValue(e) - ui::GetRValue(b)) / n;
    const double stepG = (ui::GetGValue(e) - ui::GetGValue(b)) / n;
    const double stepB = (ui::GetBValue(e) - ui::GetBValue(b)) / n;
    const int from = reverse_position_ ? meter_pixel_ : track_start_;
    const int to = reverse_position_ ? track_end_ : meter_pixel_;
    // The gradient spans the full track, so a low level shows only its first colours instead of a
    // squeezed gradient. A channel falling from 255 to 0 over 89 pixels is 169 at d = 30. Both
    // ends are included, so a level at the minimum still draws one line.
    for (int i = from; i <= to; ++i) {
      const int d = reverse_position_ ? track_end_ - i : i - track_start_;
      canvas.SetPenColor(ui::RGB(ui::Round(ui::GetRValue(b) + stepR * d),
                                 ui::Round(ui::GetGValue(b) + stepG * d),
                                 ui::Round(ui::GetBValue(b) + stepB * d)));
      if (horizontal) {
        canvas.MoveTo(i, inner.Top);
        canvas.LineTo(i, inner.Bottom);
      } else {
        canvas.MoveTo(inner.Left, i);
        canvas.LineTo(inner.Right, i);
      }
    }
  } else if (pb_image_.loaded) {
    const QImage& img = pb_image_.image;
    // A level picture drawn transparently leaves out its corner colour in every orientation,
    // so a picture cut to the groove's shape shows the window around the groove.
    const bool keyed = pb_paint_mode_ == pmTransparent;
    const ui::TRect bounds = ui::Rect(0, 0, img.width(), img.height());
    const auto clip = [&](ui::TRect r) {
      return ui::Rect(std::max(r.Left, bounds.Left), std::max(r.Top, bounds.Top),
                      std::min(r.Right, bounds.Right), std::min(r.Bottom, bounds.Bottom));
    };
    if (horizontal) {
      // Source and destination are the same rectangle, so the picture is read in the control's own
      // coordinates and the level uncovers it without shifting or scaling. With the meter at pixel
      // 28, columns 6 to 28 of the picture land on those same columns. Clipping keeps the source
      // within the picture, and DrawPicture skips an empty result.
      const ui::TRect r =
          clip(reverse_position_
                   ? ui::Rect(meter_pixel_, slide_rect_.Top, track_end_, slide_rect_.Bottom)
                   : ui::Rect(track_start_, slide_rect_.Top, meter_pixel_, slide_rect_.Bottom));
      DrawPicture(canvas, r, img, r, keyed);
    } else if (!reverse_position_) {
      const ui::TRect r =
          clip(ui::Rect(slide_rect_.Left, track_start_, slide_rect_.Right, meter_pixel_));
      DrawPicture(canvas, r, img, r, keyed);
    } else {
      // Here the picture's full width is mapped onto the slide's width; only the vertical position
      // is shared with the control.
      const ui::TRect src = clip(ui::Rect(0, meter_pixel_, img.width(), track_end_));
      DrawPicture(canvas, ui::Rect(slide_rect_.Left, meter_pixel_, slide_rect_.Right, track_end_),
                  img, src, keyed);
    }
  }

  // Thumb.
  if (thumb_style_ == dsDraw) {
    TColor face = thumb_face_;
    TColor border = thumb_border_;
    // Disabled is tested before the mouse state, as in ThumbPicture, because the mouse handlers
    // return early on a disabled control and can leave an old state behind.
    if (!enabled) {
      face = disabled_thumb_face_;
      border = disabled_thumb_border_;
    } else if (thumb_state_ == tsOver) {
      face = over_thumb_face_;
      border = over_thumb_border_;
    } else if (thumb_state_ == tsPressed) {
      face = down_thumb_face_;
      border = down_thumb_border_;
    }
    canvas.SetBrushColor(face);
    canvas.SetPenColor(border);
    RoundRect(canvas, thumb_rect_, 3, 3);
  } else if (const Picture* picture = ThumbPicture()) {
    const QImage& img = picture->image;
    DrawPicture(canvas, thumb_rect_, img, ui::Rect(0, 0, img.width(), img.height()),
                thumb_paint_mode_ == pmTransparent);
  }

  // Ticks.
  if (tick_style_ != tsAuto) {
    return;
  }
  const int range = max_ - min_;
  const double scale = static_cast<double>(track_length_) / range;
  canvas.SetPenColor(enabled ? tick_color_ : disabled_tick_color_);
  const bool first = tick_marks_ == tmTopLeft || tick_marks_ == tmBoth;
  const bool second = tick_marks_ == tmBottomRight || tick_marks_ == tmBoth;
  // Every Frequency-th value (all with 0) and the last; where ticks are denser than half a
  // pixel, a coarser step marks the same pixels without visiting every value of a huge range.
  int step = frequency_ != 0 ? std::abs(frequency_) : 1;
  if (track_length_ > 0) {
    // A range of 1000000 on a track of 89 pixels gives a step of 5617 in place of 10.
    step = std::max(step, static_cast<int>(range / (2LL * track_length_)));
  }
  for (int i = 0;;
       i = static_cast<int>(std::min<long long>(static_cast<long long>(i) + step, range))) {
    // i counts from min_, not from 0. With 0..100 on the 89-pixel track, the tick for 10 falls at
    // 9 + 6 - 1 = 14.
    const int p = ui::Round(scale * i) + track_start_ - 1;
    if (horizontal) {
      if (first) {
        canvas.MoveTo(p, 0);
        canvas.LineTo(p, 3);
      }
      if (second) {
        canvas.MoveTo(p, ch - 3);
        canvas.LineTo(p, ch);
      }
    } else {
      if (first) {
        canvas.MoveTo(0, p);
        canvas.LineTo(3, p);
      }
      if (second) {
        canvas.MoveTo(cw - 3, p);
        canvas.LineTo(cw, p);
      }
    }
    // The advance is capped at range, so the last value gets its tick even when the step does not
    // divide the range, and the loop then ends.
    if (i >= range) {
      break;
    }
  }
}

// Inverse of the mapping in Layout, whose track fields must be current. On the track from 6 to 95
// with 0..100, x = 50 is 44 pixels along and gives 49; points beyond the track give an end value.
int TKovalinTrackBarAndProgressBar::PositionAt(int x, int y) const {
  const int pixel = std::clamp(orientation_ == trHorizontal ? x : y, track_start_, track_end_);
  if (track_length_ <= 0) {
    return min_;
  }
  const int distance = reverse_position_ ? track_end_ - pixel : pixel - track_start_;
  return min_ + ui::Round(static_cast<double>(distance) * (max_ - min_) / track_length_);
}

void TKovalinTrackBarAndProgressBar::changeEvent(QEvent* event) {
  TKvTransparentControl::changeEvent(event);
  if (event->type() == QEvent::EnabledChange) {
    update();
  }
}

void TKovalinTrackBarAndProgressBar::mousePressEvent(QMouseEvent* event) {
  if (!isEnabled()) {
    return;
  }
  if (!hasFocus()) {
    setFocus(Qt::MouseFocusReason);
  }
  Layout();
  const QPoint p = event->position().toPoint();
  // Only a press on the thumb starts a drag; a press elsewhere on the slide takes effect on
  // release.
  if (event->button() == Qt::LeftButton && thumb_rect_.Contains(p.x(), p.y())) {
    thumb_state_ = tsPressed;
  }
  update();
}

void TKovalinTrackBarAndProgressBar::mouseMoveEvent(QMouseEvent* event) {
  if (!isEnabled()) {
    return;
  }
  Layout();
  const QPoint p = event->position().toPoint();
  if (thumb_state_ == tsPressed) {
    // The value comes from the pointer itself, not from the distance moved, so dragging past an
    // end holds the slider there. OnChange fires on each move, even if the value stays the same.
    SetTrackBarPosition(PositionAt(p.x(), p.y()));
    if (OnChange) {
      OnChange();
    }
  } else {
    thumb_state_ = thumb_rect_.Contains(p.x(), p.y()) ? tsOver : tsNormal;
  }
  update();
}

void TKovalinTrackBarAndProgressBar::mouseReleaseEvent(QMouseEvent* event) {
  if (!isEnabled() || event->button() != Qt::LeftButton) {
    return;
  }
  Layout();
  const QPoint p = event->position().toPoint();
  thumb_state_ = thumb_rect_.Contains(p.x(), p.y()) ? tsOver : tsNormal;
  // A click on the slide jumps to that point. A drag released off the slide keeps the value from
  // its last move.
  if (slide_rect_.Contains(p.x(), p.y())) {
    SetTrackBarPosition(PositionAt(p.x(), p.y()));
    if (OnChange) {
      OnChange();
    }
  }
  update();
}

void TKovalinTrackBarAndProgressBar::leaveEvent(QEvent* event) {
  TKvTransparentControl::leaveEvent(event);
  // Only the hover state is cleared; a pressed thumb keeps its state so that leaving does not end
  // a drag.
  if (thumb_state_ == tsOver) {
    thumb_state_ = tsNormal;
    update();
  }
}

// At an end the setter ignores the step, yet OnChange still fires: from 100 with a maximum of 100,
// a step up leaves 100 and notifies the listener. A step of +1 raises the value even when the
// track is reversed.
void TKovalinTrackBarAndProgressBar::StepBy(int step) {
  SetTrackBarPosition(track_bar_position_ + step);
  if (OnChange) {
    OnChange();
  }
}

} // namespace vkx::skin
