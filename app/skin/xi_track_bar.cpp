/*
 * Paints a slider and turns mouse input and steps into a new position. Input ends in SetPosition,
 * which clamps the value, has UpdateTrack derive the track length and thumb offset from it and
 * from the widget size, asks for a repaint and then calls OnChange. Painting and hit testing share
 * ThumbRect and SlideRect, so what is drawn is what can be grabbed. Colours sit in one sparse
 * array by index, filled from a scheme table or one at a time, and Paint chooses among them by the
 * enabled and thumb states.
 */
#include "skin/xi_track_bar.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QWheelEvent>
#include <algorithm>
#include <cstdlib>

#include "skin/kv_paint_utils.h"
#include "skin/kv_slider_input.h"
#include "ui/gdi_math.h"

namespace vkx::skin {

namespace {

// Colours of a scheme in the order of the indices below.
constexpr std::array<int, 20> kSchemeIndices = {1,  2,  10, 11, 12, 13, 14, 15, 20, 21,
                                                22, 30, 31, 32, 40, 41, 42, 16, 17, 18};
// Column i of a row belongs to index kSchemeIndices[i], so both must change together: the fourth
// value of csDesert, 0x28B9FF, goes to index 11, the slide face. Rows follow the order of
// TColorScheme from csDesert on. Index 0 has no column because SetColorScheme sets it by itself.
constexpr TColor kSchemes[6][20] = {
    // csDesert
    {0x006A9D, 0xC0C0C0, 0x0082BF, 0x28B9FF, 0xBBE9FF, 0xBEBEBE, 0xD8D8D8,
     0xE8E8E8, 0x005B88, 0x8CDAFF, 0x0093D9, 0x005680, 0x5ECBFF, 0x007BB7,
     0x005680, 0x0083C1, 0x1AB5FF, 0xB5B5B5, 0xEAEAEA, 0xCFCFCF},
    // csGrass
    {0x1D9A4B, 0xC0C0C0, 0x20A452, 0x3ED978, 0xC1F4D6, 0xBEBEBE, 0xD8D8D8,
     0xE8E8E8, 0x126732, 0x82E8AA, 0x21AB55, 0x156F37, 0x7CE7A7, 0x1E954A,
     0x156F37, 0x20A251, 0x5EE193, 0xB5B5B5, 0xEAEAEA, 0xCFCFCF},
    // csSilver
    {0x888888, 0xC0C0C0, 0x727272, 0xC0C0C0, 0xEAEAEA, 0xBEBEBE, 0xD8D8D8,
     0xE8E8E8, 0x616161, 0xE1E1E1, 0xA3A3A3, 0x747474, 0xD1D1D1, 0x959595,
     0x747474, 0x999999, 0xC1C1C1, 0xB5B5B5, 0xEAEAEA, 0xCFCFCF},
    // csSky
    {0xC88D2D, 0xC0C0C0, 0xF47A00, 0xFFBA75, 0xFFE9D2, 0xBEBEBE, 0xD8D8D8,
     0xE8E8E8, 0xC66300, 0xFFD9B3, 0xFF9224, 0xB35900, 0xFFCF9F, 0xF97C00,
     0xB35900, 0xFF8C1A, 0xFFBF80, 0xB5B5B5, 0xEAEAEA, 0xCFCFCF},
    // csRose
    {0x5B5BFF, 0xC0C0C0, 0x4242FF, 0x8282FF, 0xC6DBFF, 0xBEBEBE, 0xD8D8D8,
     0xE8E8E8, 0x0000D7, 0x9DC2FF, 0x6666FF, 0x0000D7, 0x8CB8FF, 0x5151FF,
     0x0000D7, 0x6666FF, 0x8CB8FF, 0xB5B5B5, 0xEAEAEA, 0xCFCFCF},
    // csSun
    {0x00A4A4, 0xC0C0C0, 0x0077AA, 0x1AD9FB, 0xDAFAFE, 0xBEBEBE, 0xD8D8D8,
     0xE8E8E8, 0x004F84, 0xC6FFFF, 0x00B8E6, 0x004F84, 0x6AFFFF, 0x009CC4,
     0x004F84, 0x00B8E6, 0x91E9FF, 0xB5B5B5, 0xEAEAEA, 0xCFCFCF},
};

// The indices have gaps, so a range test is not enough: 5 lies inside the colour array but names
// no colour.
bool ValidColorIndex(int index) {
  return index == 0 ||
         std::find(kSchemeIndices.begin(), kSchemeIndices.end(), index) != kSchemeIndices.end();
}

// Lines from start to end colour, one per row (horizontal lines) or column (vertical lines).
void LineGradient(ui::TCanvas& canvas, const ui::TRect& r, TColor start, TColor end,
                  bool horizontalLines) {
  const int n = horizontalLines ? r.Height() : r.Width();
  if (n <= 0 || r.IsEmpty()) {
    return;
  }
  const TColor s = ui::ColorToRGB(start);
  const TColor e = ui::ColorToRGB(end);
  // Divided by n, not n - 1, so the last line stops one step short of the end colour: a channel
  // going from 0 to 100 over 4 lines takes 0, 25, 50 and 75.
  const double stepR = static_cast<double>(ui::GetRValue(e) - ui::GetRValue(s)) / n;
  const double stepG = static_cast<double>(ui::GetGValue(e) - ui::GetGValue(s)) / n;
  const double stepB = static_cast<double>(ui::GetBValue(e) - ui::GetBValue(s)) / n;
  for (int k = 0; k < n; ++k) {
    canvas.SetPenColor(ui::RGB(ui::Round(ui::GetRValue(s) + k * stepR),
                               ui::Round(ui::GetGValue(s) + k * stepG),
                               ui::Round(ui::GetBValue(s) + k * stepB)));
    if (horizontalLines) {
      canvas.MoveTo(r.Left, r.Top + k);
      canvas.LineTo(r.Right, r.Top + k);
    } else {
      canvas.MoveTo(r.Left + k, r.Top);
      canvas.LineTo(r.Left + k, r.Bottom);
    }
  }
}

void Outline(ui::TCanvas& canvas, const ui::TRect& r, TColor color, bool smooth, TColor back) {
  if (r.IsEmpty()) {
    return;
  }
  canvas.SetPenColor(color);
  canvas.MoveTo(r.Left, r.Top);
  canvas.LineTo(r.Right - 1, r.Top);
  canvas.LineTo(r.Right - 1, r.Bottom - 1);
  canvas.LineTo(r.Left, r.Bottom - 1);
  canvas.LineTo(r.Left, r.Top);
  // The corners are painted over after the lines, since the lines would cover them again. The
  // rounding shows only when back matches what lies behind the rectangle.
  if (smooth) {
    canvas.SetPixel(r.Left, r.Top, back);
    canvas.SetPixel(r.Right - 1, r.Top, back);
    canvas.SetPixel(r.Left, r.Bottom - 1, back);
    canvas.SetPixel(r.Right - 1, r.Bottom - 1, back);
  }
}

} // namespace

TXiTrackBar::TXiTrackBar(QWidget* parent) : TKvSliderInput(parent) {
  setFocusPolicy(Qt::StrongFocus);
  // Without tracking, moves would arrive only while a button is held and the thumb could not show
  // its hover state.
  setMouseTracking(true);
  colors_[0] = ui::clBtnFace;
  SetColorScheme(csDesert);
  resize(100, 28);
  // A hidden widget gets no resize event at once, so the track is worked out here. At 100 by 28
  // the thumb is 20 thick and 10 long, which leaves a track of 90.
  UpdateTrack();
}

TColor TXiTrackBar::IndexedColor(int index) const {
  return index >= 0 && index < static_cast<int>(colors_.size()) ? colors_[index] : ui::clNone;
}

void TXiTrackBar::SetIndexedColor(int index, TColor color) {
  // A refused index leaves the scheme as it was, too.
  if (!ValidColorIndex(index)) {
    return;
  }
  colors_[index] = color;
  color_scheme_ = csCustom;
  if (index == 0) {
    SetColor(color);
  }
  update();
}

void TXiTrackBar::SetColorScheme(TColorScheme scheme) {
  color_scheme_ = scheme;
  // csCustom has no row in the table: choosing it keeps the present colours as a starting point. A
  // real scheme overwrites them all, the background included.
  if (scheme != csCustom) {
    const TColor* values = kSchemes[scheme - csDesert];
    for (std::size_t i = 0; i < kSchemeIndices.size(); ++i) {
      colors_[kSchemeIndices[i]] = values[i];
    }
    colors_[0] = ui::clBtnFace;
    SetColor(ui::clBtnFace);
  }
  update();
}

// Leaves 4 pixels free on either side of the thumb, where ThumbRect starts it. The result is
// negative when the control is less than 8 pixels across.
int TXiTrackBar::ThumbThickness() const {
  return (orientation_ == trHorizontal ? height() : width()) - 8;
}

int TXiTrackBar::ThumbLength() const {
  return ThumbThickness() / 2;
}

int TXiTrackBar::OffsetOf(int position) const {
  const int range = max_ - min_;
  if (range <= 0 || track_length_ <= 0) {
    return 0;
  }
  // With a track of 90 and a range of 0 to 100, position 50 lies at offset 45. The division is
  // done in double, as an integer one would give 0 here.
  return ui::Round(static_cast<double>(track_length_) / range * (position - min_));
}

// Must run after a change of size, orientation, range or position. The length comes first because
// OffsetOf reads it.
void TXiTrackBar::UpdateTrack() {
  track_length_ = (orientation_ == trHorizontal ? width() : height()) - ThumbLength();
  thumb_offset_ = OffsetOf(position_);
}

void TXiTrackBar::SetPosition(int value) {
  // The upper end never lies below the lower one, whatever Min and Max hold.
  value = std::clamp(value, min_, std::max(min_, max_));
  position_ = value;
  UpdateTrack();
  update();
  // Called last, so the handler finds position and offset already in step.
  if (OnChange) {
    OnChange();
  }
}

// May move the position without firing OnChange. A Min above Max is accepted: the position follows
// Min, and the offset stays 0 until the range is positive again.
void TXiTrackBar::SetMin(int value) {
  min_ = value;
  if (position_ < min_) {
    position_ = min_;
  }
  UpdateTrack();
  update();
}

void TXiTrackBar::SetMax(int value) {
  max_ = value;
  if (position_ > max_) {
    // Never goes below Min: with Min 10 and position 50, a Max of 5 leaves the position at 10.
    position_ = std::max(max_, min_);
  }
  UpdateTrack();
  update();
}

void TXiTrackBar::SetFrequency(int value) {
  frequency_ = value;
  update();
}

void TXiTrackBar::SetOrientation(TTrackBarOrientation value) {
  orientation_ = value;
  // The track now runs along the other side of the widget, whose width and height are not swapped
  // here.
  UpdateTrack();
  update();
}

void TXiTrackBar::SetTickMarks(TTickMark value) {
  tick_marks_ = value;
  update();
}

void TXiTrackBar::SetTickStyle(TTickStyle value) {
  tick_style_ = value;
  update();
}

void TXiTrackBar::SetSmoothCorners(bool value) {
  smooth_corners_ = value;
  update();
}

ui::TRect TXiTrackBar::ThumbRect() const {
  const int tt = ThumbThickness();
  const int tl = ThumbLength();
  if (orientation_ == trHorizontal) {
    return ui::Rect(thumb_offset_, 4, thumb_offset_ + tt / 2, 4 + tt);
  }
  return ui::Rect(4, thumb_offset_, 4 + tt, thumb_offset_ + tl);
}

ui::TRect TXiTrackBar::SlideRect() const {
  const int cw = width();
  const int ch = height();
  if (orientation_ == trHorizontal) {
    // At a height of 28 the slide covers rows 10 up to 18, with the same margin above and below.
    return ui::Rect(0, ch / 3 + 1, cw, ch - (ch / 3 + 1));
  }
  return ui::Rect(cw / 3 + 1, 0, cw - (cw / 3 + 1), ch);
}

void TXiTrackBar::Paint(ui::TCanvas& canvas) {
  if (Color() != BackColor()) {
    SetColor(BackColor());
  }
  TKvTransparentControl::Paint(canvas);
  // The size may have changed while hidden; the offset follows the position, never the reverse.
  UpdateTrack();
  const bool enabled = isEnabled();
  TColor slideBorder = SlideBorderColor(), slideFace = SlideFaceColor(),
         slideGrad = SlideGradColor(), tick = TickColor();
  TColor thumbBorder = ThumbBorderColor(), thumbFace = ThumbFaceColor(),
         thumbGrad = ThumbGradColor();
  if (thumb_state_ == stOver) {
    thumbBorder = OverThumbBorderColor();
    thumbFace = OverThumbFaceColor();
    thumbGrad = OverThumbGradColor();
  } else if (thumb_state_ == stPressed) {
    thumbBorder = DownThumbBorderColor();
    thumbFace = DownThumbFaceColor();
    thumbGrad = DownThumbGradColor();
  }
  // Comes after the hover and pressed choice so that it overrides it: a control disabled under the
  // pointer is still drawn as disabled.
  if (!enabled) {
    slideBorder = DisabledSlideBorderColor();
    slideFace = DisabledSlideFaceColor();
    slideGrad = DisabledSlideGradColor();
    thumbBorder = DisabledThumbBorderColor();
    thumbFace = DisabledThumbFaceColor();
    thumbGrad = DisabledThumbGradColor();
    tick = DisabledTickColor();
  }
  const bool horizontal = orientation_ == trHorizontal;
  const ui::TRect slide = SlideRect();
  const ui::TRect thumb = ThumbRect();
  if (Focused()) {
    DrawFocusRect(canvas, ui::Rect(slide.Left, slide.Top - 3, slide.Right, slide.Bottom + 3));
  }
  LineGradient(canvas, slide, slideFace, slideGrad, horizontal);
  Outline(canvas, slide, slideBorder, smooth_corners_, BackColor());
  // Drawn after the slide, which it overlaps. Its gradient runs along the direction of travel,
  // while the slide's runs across it.
  LineGradient(canvas, thumb, thumbFace, thumbGrad, !horizontal);
  Outline(canvas, thumb, thumbBorder, smooth_corners_, BackColor());

  const int range = max_ - min_;
  if (tick_style_ == tsNone || range <= 0) {
    return;
  }
  const int l = track_length_;
  const int tl = ThumbLength();
  const int w = width();
  const int h = height();
  canvas.SetPenColor(tick);
  // Only the values that get a tick are visited: every Frequency-th (all with 0) and the last,
  // or the two ends with manual ticks. Where ticks are denser than half a pixel, a coarser step
  // marks the same pixels without visiting every value of a huge range.
  int step = tick_style_ == tsManual ? range : (frequency_ != 0 ? std::abs(frequency_) : 1);
  if (tick_style_ != tsManual && l > 0) {
    // The maximum keeps the step at 1 or more when the quotient is 0, without which the loop would
    // not advance. A range of 1000000 on a track of 90 gives a step of 5555.
    step = std::max(step, static_cast<int>(range / (2LL * l)));
  }
  // The sum is made in 64 bits because it can pass the largest int, then capped at range so that
  // the end gets its tick: range 100 with step 30 visits 0, 30, 60, 90 and 100.
  for (int i = 0;;
       i = static_cast<int>(std::min<long long>(static_cast<long long>(i) + step, range))) {
    const int p = ui::Round(static_cast<double>(l) * i / range);
    const bool first = tick_marks_ == tmTopLeft || tick_marks_ == tmBoth;
    const bool second = tick_marks_ == tmBottomRight || tick_marks_ == tmBoth;
    if (horizontal) {
      if (first) {
        const int x = ui::Round(static_cast<double>(l) * i / range + tl / 2);
        canvas.MoveTo(x, 0);
        canvas.LineTo(x, 3);
      }
      if (second) {
        canvas.MoveTo(p + tl / 2, h - 3);
        canvas.LineTo(p + tl / 2, h);
      }
    } else {
      // Half a thumb length is added so that a tick lines up with the middle of the thumb at that
      // value.
      const int y = p + tl / 2;
      if (first) {
        canvas.MoveTo(0, y);
        canvas.LineTo(3, y);
      }
      if (second) {
        canvas.MoveTo(w - 3, y);
        canvas.LineTo(w, y);
      }
    }
    if (i >= range) {
      break;
    }
  }
}

void TXiTrackBar::resizeEvent(QResizeEvent* event) {
  TKvTransparentControl::resizeEvent(event);
  UpdateTrack();
  update();
}

void TXiTrackBar::changeEvent(QEvent* event) {
  TKvTransparentControl::changeEvent(event);
  if (event->type() == QEvent::EnabledChange) {
    update();
  }
}

// SetPosition derives the offset again from the rounded value, so the thumb snaps to whole
// positions. With a range of 0 to 4 on a horizontal track of 90 and a thumb of 10, x = 45 gives
// offset 40, value 2 and a final offset of 45.
void TXiTrackBar::DragTo(int x, int y) {
  UpdateTrack();
  const int l = std::max(track_length_, 0);
  const int along = orientation_ == trHorizontal ? x - ThumbLength() / 2 : y - 5;
  const int offset = std::clamp(along, 0, l);
  const int range = max_ - min_;
  const int value =
      (l > 0 && range > 0) ? min_ + ui::Round(static_cast<double>(range) * offset / l) : min_;
  SetPosition(value);
}

void TXiTrackBar::mousePressEvent(QMouseEvent* event) {
  if (!isEnabled()) {
    return;
  }
  UpdateTrack();
  if (!hasFocus()) {
    setFocus(Qt::MouseFocusReason);
  }
  const QPoint p = event->position().toPoint();
  if (event->button() == Qt::LeftButton) {
    // A press only records what was hit and moves nothing. Where thumb and slide overlap, both
    // become pressed.
    if (StrictlyInside(ThumbRect(), p.x(), p.y())) {
      thumb_state_ = stPressed;
    }
    if (StrictlyInside(SlideRect(), p.x(), p.y())) {
      slide_state_ = stPressed;
    }
  }
  update();
}

void TXiTrackBar::mouseMoveEvent(QMouseEvent* event) {
  if (!isEnabled()) {
    return;
  }
  const QPoint p = event->position().toPoint();
  // While pressed, the thumb is not hit-tested again, so a drag goes on when the pointer runs
  // ahead of it or off it.
  if (thumb_state_ != stPressed) {
    thumb_state_ = StrictlyInside(ThumbRect(), p.x(), p.y()) ? stOver : stNormal;
  } else {
    DragTo(p.x(), p.y());
  }
  update();
}

void TXiTrackBar::mouseReleaseEvent(QMouseEvent* event) {
  if (!isEnabled() || event->button() != Qt::LeftButton) {
    return;
  }
  const QPoint p = event->position().toPoint();
  // Ends a drag, and is judged against the thumb as it stands before a click on the slide moves
  // it.
  thumb_state_ = StrictlyInside(ThumbRect(), p.x(), p.y()) ? stOver : stNormal;
  if (StrictlyInside(SlideRect(), p.x(), p.y())) {
    // The slide acts on release, and only if the press began on it too; letting go outside cancels
    // the click.
    if (slide_state_ == stPressed) {
      DragTo(p.x(), p.y());
      slide_state_ = stOver;
    }
  } else {
    slide_state_ = stNormal;
  }
  update();
}

void TXiTrackBar::leaveEvent(QEvent* event) {
  TKvTransparentControl::leaveEvent(event);
  // Pressed states outlive the pointer's leaving, and the release settles them.
  if (thumb_state_ != stPressed) {
    thumb_state_ = stNormal;
  }
  if (slide_state_ != stPressed) {
    slide_state_ = stNormal;
  }
  update();
}

void TXiTrackBar::enterEvent(QEnterEvent* event) {
  TKvTransparentControl::enterEvent(event);
  update();
}

void TXiTrackBar::StepBy(int step) {
  // Clamped like any other position: a step of 5 from 98 with Max 100 ends at 100, and a further
  // step still fires OnChange.
  SetPosition(position_ + step);
}

} // namespace vkx::skin
