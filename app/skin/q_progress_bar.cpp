/*
 * Turns a position into a filled pixel length and paints the bar from colour columns worked out
 * beforehand. The steps depend on each other: the border gives the bar length, the length sizes
 * the block mask and the colour columns, and setPosition scales the position to that length.
 * Setters redo the steps their value affects and ask for a repaint. Paint reads the stored results
 * and, with an automatic caption, also updates the caption text. The colour helpers at the top
 * convert to hue, lightness and saturation so that shading can change lightness alone.
 */
#include "skin/q_progress_bar.h"

#include <QFontMetrics>
#include <QPointer>
#include <QTimer>
#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "skin/kv_paint_utils.h"
#include "ui/gdi_math.h"

namespace vkx::skin {

namespace {

constexpr int kHlsMax = 240;
constexpr int kRgbMax = 255;
// Hue given to greys, 240 * 2 / 3 = 160. ColorHLSToRGB ignores it when the saturation is 0.
constexpr int kUndefinedHue = kHlsMax * 2 / 3;

// Gives one channel from the hue circle: it climbs from n1 to n2 over hues 0 to 40, stays at n2 up
// to 120, falls back by 160 and rests at n1. Callers shift a hue by at most 80 either way, so one
// wrap is enough. Adding 20 before dividing by 40 rounds to nearest: n1 = 0, n2 = 240, hue = 20
// gives 4820 / 40 = 120.
int HueToRGB(int n1, int n2, int hue) {
  if (hue < 0) {
    hue += kHlsMax;
  }
  if (hue > kHlsMax) {
    hue -= kHlsMax;
  }
  if (hue < kHlsMax / 6) {
    return n1 + ((n2 - n1) * hue + kHlsMax / 12) / (kHlsMax / 6);
  }
  if (hue < kHlsMax / 2) {
    return n2;
  }
  if (hue < kHlsMax * 2 / 3) {
    return n1 + ((n2 - n1) * (kHlsMax * 2 / 3 - hue) + kHlsMax / 12) / (kHlsMax / 6);
  }
  return n1;
}

// The lightness profile across a cylinder, x from 0 (top) to 1 (bottom).
double CylinderProfile(double x) {
  // Starts at 164.6, peaks near 203 around x = 0.3, dips to about 145 near 0.7 and ends near 178,
  // which makes a highlight in the upper part and a shadow in the lower.
  return -4342.9 * std::pow(x, 5) + 10543 * std::pow(x, 4) - 8216 * std::pow(x, 3) +
         2018.1 * x * x + 11.096 * x + 164.6;
}

} // namespace

// Works in integers, adding half the divisor to round. Pure green (0, 255, 0) gives lightness
// 61455 / 510 = 120, saturation 240 and hue 80 + 40 - 40 = 80.
THls ColorRGBToHLS(ui::TColor color) {
  const ui::TColor c = ui::ColorToRGB(color);
  const int r = ui::GetRValue(c);
  const int g = ui::GetGValue(c);
  const int b = ui::GetBValue(c);
  const int cMax = std::max({r, g, b});
  const int cMin = std::min({r, g, b});
  THls hls;
  hls.Lightness = ((cMax + cMin) * kHlsMax + kRgbMax) / (2 * kRgbMax);
  // Greys must leave here: diff is 0 and is a divisor below, and for black or white the saturation
  // divisor would be 0 too.
  if (cMax == cMin) {
    hls.Saturation = 0;
    hls.Hue = kUndefinedHue;
    return hls;
  }
  const int sum = cMax + cMin;
  const int diff = cMax - cMin;
  if (hls.Lightness <= kHlsMax / 2) {
    hls.Saturation = (diff * kHlsMax + sum / 2) / sum;
  } else {
    hls.Saturation = (diff * kHlsMax + (2 * kRgbMax - sum) / 2) / (2 * kRgbMax - sum);
  }
  // Each delta is the channel's distance from the largest one, scaled to 0..40. The largest
  // channel picks the base hue (red 0, green 80, blue 160) and the other two move it by up to 40.
  // Red with more blue than green goes negative and wraps.
  const int rDelta = ((cMax - r) * (kHlsMax / 6) + diff / 2) / diff;
  const int gDelta = ((cMax - g) * (kHlsMax / 6) + diff / 2) / diff;
  const int bDelta = ((cMax - b) * (kHlsMax / 6) + diff / 2) / diff;
  if (r == cMax) {
    hls.Hue = bDelta - gDelta;
  } else if (g == cMax) {
    hls.Hue = kHlsMax / 3 + rDelta - bDelta;
  } else {
    hls.Hue = 2 * kHlsMax / 3 + gDelta - rDelta;
  }
  if (hls.Hue < 0) {
    hls.Hue += kHlsMax;
  }
  if (hls.Hue > kHlsMax) {
    hls.Hue -= kHlsMax;
  }
  return hls;
}

ui::TColor ColorHLSToRGB(const THls& hls) {
  const int lum = hls.Lightness;
  const int sat = hls.Saturation;
  if (sat == 0) {
    const int v = std::clamp(lum * kRgbMax / kHlsMax, 0, 255);
    return ui::RGB(v, v, v);
  }
  // magic2 is the highest channel level and magic1 the lowest, placed so that their average is the
  // lightness. Full green (lightness 120, saturation 240) gives 240 and 0.
  const int magic2 = lum <= kHlsMax / 2 ? (lum * (kHlsMax + sat) + kHlsMax / 2) / kHlsMax
                                        : lum + sat - (lum * sat + kHlsMax / 2) / kHlsMax;
  const int magic1 = 2 * lum - magic2;
  const auto channel = [&](int hue) {
    return std::clamp((HueToRGB(magic1, magic2, hue) * kRgbMax + kHlsMax / 2) / kHlsMax, 0, 255);
  };
  // Red, green and blue read the same curve a third of the circle, 80 steps, apart.
  return ui::RGB(channel(hls.Hue + kHlsMax / 3), channel(hls.Hue), channel(hls.Hue - kHlsMax / 3));
}

TQProgressBar::TQProgressBar(QWidget* parent) : QWidget(parent) {
  setFocusPolicy(Qt::NoFocus);
  resize(64, 16);
  // A widget not yet shown gets its resize event only when it is shown, so the lengths and colours
  // are built here, lengths first.
  RecomputeLengths();
  BuildColors();
}

void TQProgressBar::RecomputeLengths() {
  const int along = orientation_ == trHorizontal ? width() : height();
  bar_length_ = std::max(along - 2 * bar_border_, 0);
  // Painting starts at pixel 2B - 1, so with B = 2 the smallest fill of 5 still shows pixels 3, 4
  // and 5.
  minimum_fill_ = 2 * bar_border_ + 1;
}

ui::TColor TQProgressBar::ColorAt(int i) const {
  // Also keeps an empty bar away from the division by bar_length_ below.
  if (single_color_ || bar_length_ == 0) {
    return ui::ColorToRGB(start_color_);
  }
  if (i >= bar_length_) {
    return ui::ColorToRGB(final_color_);
  }
  const double f = static_cast<double>(i) / bar_length_;
  const ui::TColor s = ui::ColorToRGB(start_color_);
  const ui::TColor e = ui::ColorToRGB(final_color_);
  const auto channel = [f](int from, int to) {
    // The size of the step is rounded and its sign applied afterwards, so rising and falling
    // channels round alike. From 200 to 100, a quarter of the way along, the step is 25 and the
    // result 175.
    const int step = ui::Round(std::abs(to - from) * f);
    return to >= from ? from + step : from - step;
  };
  return ui::RGB(channel(ui::GetRValue(s), ui::GetRValue(e)),
                 channel(ui::GetGValue(s), ui::GetGValue(e)),
                 channel(ui::GetBValue(s), ui::GetBValue(e)));
}

TQProgressBar::TColorColumn TQProgressBar::ShadedColumn(ui::TColor color, int count) const {
  TColorColumn column(static_cast<std::size_t>(std::max(count, 0)));
  const THls base = ColorRGBToHLS(color);
  for (int k = 0; k < count; ++k) {
    const double f = CylinderProfile(static_cast<double>(k) / count);
    THls hls = base;
    // Glass takes its lightness from the profile alone, keeping only hue and saturation of the
    // colour. Metal shifts the colour's own lightness by the profile less 212: pure green at 120
    // becomes 120 - 212 + 164 = 72 at the top edge.
    if (bar_look_ == blGlass) {
      hls.Lightness = std::clamp(ui::Round(f), 0, kHlsMax);
    } else {
      hls.Lightness =
          std::clamp(base.Lightness - 212 + static_cast<int>(std::trunc(f)), 0, kHlsMax);
    }
    column[k] = ColorHLSToRGB(hls);
  }
  return column;
}

void TQProgressBar::BuildColors() {
  // Paint indexes a column by the pixel's own coordinate, up to thickness - 2B, hence the extra
  // entry. A thickness of 16 with B = 2 gives 13 entries, of which 3 to 12 are read.
  const int thick = (orientation_ == trHorizontal ? height() : width()) - 2 * bar_border_ + 1;
  const int count = std::max(thick, 0);
  // One more than the length, because the fill may reach bar_length_ itself; it also means there
  // is at least one column to clamp to.
  columns_.assign(static_cast<std::size_t>(bar_length_) + 1, TColorColumn{});
  for (int i = 0; i <= bar_length_; ++i) {
    const ui::TColor c = ColorAt(i);
    columns_[i] = bar_kind_ == bkFlat ? TColorColumn(count, c) : ShadedColumn(c, count);
  }
  if (height() - 2 * bar_border_ < 1) {
    inactive_column_.assign(1, ui::ColorToRGB(inactive_pos_color_));
  } else if (bar_kind_ == bkFlat) {
    inactive_column_.assign(count, ui::ColorToRGB(inactive_pos_color_));
  } else {
    inactive_column_ = ShadedColumn(inactive_pos_color_, count);
    if (invert_inact_pos_) {
      for (ui::TColor& entry : inactive_column_) {
        THls hls = ColorRGBToHLS(entry);
        // Mirrors the lightness around the middle, so 72 becomes 168 and highlights swap with
        // shadows.
        hls.Lightness = kHlsMax - hls.Lightness;
        entry = ColorHLSToRGB(hls);
      }
    }
  }
}

// Marks for each pixel along the bar whether it lies in a block, and where that block ends, so
// Paint can tell whether a block is complete.
void TQProgressBar::BuildBlockMask() {
  const int last = bar_length_;
  block_mask_.assign(static_cast<std::size_t>(last) + 1, TBlockEntry{});
  if (!has_blocks_) {
    return;
  }
  if (orientation_ == trHorizontal) {
    // With length 60, blocks of 10 and spaces of 2, the blocks are 3..12, 15..24 and so on. The
    // last one is cut at the bar's end. Pixels in a gap already carry the end of the next block.
    int start = 3;
    int end = std::min(block_size_ + 2, last);
    for (int p = 1; p <= last; ++p) {
      if (p > end) {
        start = end + space_size_ + 1;
        end = std::min(start + block_size_ - 1, last);
      }
      block_mask_[p].InBlock = p >= start && p <= end;
      block_mask_[p].BlockEnd = end;
    }
  } else {
    const int lowest = 2 * bar_border_;
    // Vertical bars fill upwards, so blocks are laid from the bottom and BlockEnd is the smaller,
    // upper coordinate. With length 60, blocks of 10 and spaces of 2 they are 57..48, then 45..36.
    int start = last - 3;
    int end = std::max(start - block_size_ + 1, lowest);
    for (int p = last - 1; p >= 0; --p) {
      if (p < end) {
        start = end - space_size_ - 1;
        end = std::max(start - block_size_ + 1, lowest);
      }
      block_mask_[p].InBlock = p <= start && p >= end && p >= lowest;
      block_mask_[p].BlockEnd = end;
    }
  }
}

void TQProgressBar::setOrientation(TTrackBarOrientation value) {
  // resize() may run resizeEvent right away, while orientation_ still has the old value. The lock
  // limits that event to the lengths; the rest is built below once the new orientation is in
  // place.
  locked_ = true;
  if (value != orientation_) {
    // The sides are swapped only if the longer one would not lie along the new direction: a 64 by
    // 16 bar turned vertical becomes 16 by 64, while one already tall keeps its size.
    const bool longSideFollows = value == trHorizontal ? width() >= height() : height() >= width();
    if (!longSideFollows) {
      resize(height(), width());
    }
    orientation_ = value;
  }
  const int thickness = orientation_ == trHorizontal ? height() : width();
  bar_border_ = thickness < 10 ? 1 : 2;
  // Needs the new border, and the mask and colours below need its result.
  RecomputeLengths();
  locked_ = false;
  BuildBlockMask();
  BuildColors();
  update();
}

void TQProgressBar::setBarKind(TQBarKind value) {
  bar_kind_ = value;
  BuildColors();
  update();
}

void TQProgressBar::setBarLook(TQBarLook value) {
  bar_look_ = value;
  BuildColors();
  update();
}

void TQProgressBar::setRoundCorner(bool value) {
  corner_radius_ = value ? 5 : 0;
  update();
}

void TQProgressBar::setBackgroundColor(ui::TColor color) {
  background_color_ = color;
  update();
}

void TQProgressBar::setBarColor(ui::TColor color) {
  single_color_ = true;
  start_color_ = color;
  final_color_ = color;
  BuildColors();
  update();
}

void TQProgressBar::setStartColor(ui::TColor color) {
  start_color_ = color;
  // Equal ends make a single colour, which lets ColorAt skip the interpolation.
  single_color_ = start_color_ == final_color_;
  BuildColors();
  update();
}

void TQProgressBar::setFinalColor(ui::TColor color) {
  final_color_ = color;
  single_color_ = start_color_ == final_color_;
  BuildColors();
  update();
}

void TQProgressBar::setShowInactivePos(bool value) {
  show_inactive_pos_ = value;
  BuildColors();
  update();
}

void TQProgressBar::setInvertInactPos(bool value) {
  invert_inact_pos_ = value;
  BuildColors();
  update();
}

void TQProgressBar::setInactivePosColor(ui::TColor color) {
  inactive_pos_color_ = color;
  BuildColors();
  update();
}

void TQProgressBar::setShaped(bool value) {
  shaped_ = value;
  update();
}

void TQProgressBar::setShapeColor(ui::TColor color) {
  shape_color_ = color;
  update();
}

void TQProgressBar::setBlockSize(int value) {
  // The size is a length: its magnitude is what must fit the bar.
  const int size = std::abs(value);
  const int extent = (orientation_ == trHorizontal ? width() : height()) - 2 * bar_border_;
  // A size longer than the bar is ignored and the previous one stays in force.
  if (size > extent) {
    return;
  }
  block_size_ = size;
  // Blocks need both a size and a space, so setting one alone leaves the bar solid. The mask is
  // left as it is while blocks are off, since Paint then does not read it.
  has_blocks_ = block_size_ >= 1 && space_size_ > 0;
  if (has_blocks_) {
    BuildBlockMask();
  }
  BuildColors();
  update();
}

void TQProgressBar::setSpaceSize(int value) {
  const int size = std::abs(value);
  const int extent = (orientation_ == trHorizontal ? width() : height()) - 2 * bar_border_;
  if (size > extent) {
    return;
  }
  space_size_ = size;
  // Same rule as in setBlockSize, so the two can be set in either order; a space of 0 turns the
  // blocks off.
  has_blocks_ = block_size_ >= 1 && space_size_ > 0;
  if (has_blocks_) {
    BuildBlockMask();
  }
  BuildColors();
  update();
}

void TQProgressBar::setShowFullBlock(bool value) {
  show_full_block_ = value;
  if (value) {
    BuildBlockMask();
  }
  BuildColors();
  update();
}

void TQProgressBar::setMaximum(int value) {
  // A maximum of 0 means there is no range, and setPosition then leaves the fill alone.
  maximum_ = std::max(value, 0);
  update();
}

QString TQProgressBar::PositionText() const {
  // The format drops trailing zeros: a quarter reads 25, a third 33.3333333333333.
  return show_pos_as_pct_ ? QString::number(percent_, 'g', 15) : QString::number(position_);
}

void TQProgressBar::setPosition(int value) {
  // Stored as given, even outside the range; only the fill is clamped, so position() returns the
  // caller's value.
  position_ = value;
  if (maximum_ == 0) {
    return;
  }
  int clamped = 0;
  if (value > 0) {
    clamped = std::min(value, maximum_);
    percent_ = static_cast<double>(clamped * 100) / maximum_;
    const double p = bar_length_ * percent_ / 100.0;
    // Small positions are raised to the minimum so that progress is visible at once. With length
    // 60 and maximum 100, position 5 works out at 3 pixels and is drawn as 5, while position 50
    // gives 30.
    if (p > 0 && p < minimum_fill_) {
      filled_length_ = minimum_fill_;
    } else {
      filled_length_ = p <= bar_length_ ? ui::Round(p) : bar_length_;
    }
    if (auto_hint_) {
      setToolTip(show_pos_as_pct_ ? PositionText() + QStringLiteral(" %") : PositionText());
    }
  } else {
    filled_length_ = 0;
  }
  update();
  // Only a position that reaches the maximum hides the bar. The timer has this widget as its
  // context, so it does not run once the bar is destroyed.
  if (hide_on_terminate_ && value > 0 && clamped == maximum_) {
    // Hidden a moment later by the event loop; the GUI thread never sleeps for it.
    QTimer::singleShot(100, this, [this] { hide(); });
  }
}

// Stores the text and measures where it goes. Text wider than the bar gets a negative x when
// centred: 80 pixels in 64 start at -8. Paint passes repaint as false, since asking for an update
// there would schedule another paint.
void TQProgressBar::ApplyCaption(const QString& caption, bool repaint) {
  caption_ = caption;
  has_caption_ = !caption_.isEmpty();
  if (has_caption_) {
    const QFontMetrics metrics(caption_font_.ToQFont());
    caption_y_ = (height() - metrics.height()) / 2;
    const int textWidth = metrics.horizontalAdvance(caption_);
    switch (caption_align_) {
    case taLeftJustify:
      caption_x_ = 0;
      break;
    case taCenter:
      caption_x_ = (width() - textWidth) / 2;
      break;
    case taRightJustify:
      caption_x_ = width() - textWidth - 1;
      break;
    }
  }
  if (repaint) {
    update();
  }
}

void TQProgressBar::setCaption(const QString& caption) {
  ApplyCaption(caption, true);
}

void TQProgressBar::setCaptionAlign(TAlignment value) {
  caption_align_ = value;
  // The text stays the same, but its place depends on the alignment and has to be measured again.
  ApplyCaption(caption_, true);
}

void TQProgressBar::setFont(const ui::TFont& font) {
  caption_font_ = font;
  ApplyCaption(caption_, true);
}

void TQProgressBar::SetAutoCaption(bool value) {
  auto_caption_ = value;
  // The text itself is made during the next paint.
  update();
}

void TQProgressBar::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  if (!locked_) {
    // The border follows the thickness, as when the orientation is set.
    const int thickness = orientation_ == trHorizontal ? height() : width();
    bar_border_ = thickness < 10 ? 1 : 2;
  }
  // Runs even while locked, and after the border is known, because the length is taken from it.
  RecomputeLengths();
  if (!locked_) {
    if (has_blocks_) {
      BuildBlockMask();
    }
    BuildColors();
    // The filled length is in pixels, so the same position has to be scaled again to the new bar
    // length.
    setPosition(position_);
  }
}

void TQProgressBar::Paint(ui::TCanvas& canvas) {
  const int w = width();
  const int h = height();
  const int b2 = 2 * bar_border_;
  if (shaped_) {
    canvas.SetPenColor(shape_color_);
    canvas.SetBrushColor(background_color_);
    RoundRect(canvas, ui::Rect(0, 0, w, h), corner_radius_, corner_radius_);
  }
  // On an image the pixels are set directly; on another device through the painter.
  QPaintDevice* device = canvas.Painter().device();
  QImage* image = device->devType() == QInternal::Image ? static_cast<QImage*>(device) : nullptr;
  if (image != nullptr) {
    canvas.FreeHandle();
  }
  const auto put = [&](int x, int y, ui::TColor c) {
    // QImage::setPixel accepts only coordinates inside the image.
    if (x < 0 || y < 0 || x >= w || y >= h) {
      return;
    }
    if (image != nullptr) {
      image->setPixel(x, y, ui::ToQRgb(c));
    } else {
      canvas.SetPixel(x, y, c);
    }
  };
  const auto column = [&](int i) -> const TColorColumn& {
    // Lookups clamp their index, so a coordinate beyond the stored data repeats the nearest entry
    // instead of reading outside the vector.
    return columns_[std::clamp(i, 0, static_cast<int>(columns_.size()) - 1)];
  };
  const auto entry = [](const TColorColumn& col, int k) {
    return col.empty() ? ui::clBlack : col[std::clamp(k, 0, static_cast<int>(col.size()) - 1)];
  };
  const auto mask = [&](int i) {
    return block_mask_[std::clamp(i, 0, static_cast<int>(block_mask_.size()) - 1)];
  };
  if (orientation_ == trHorizontal) {
    const auto paintColumn = [&](int x, const TColorColumn& col) {
      for (int y = b2 - 1; y <= h - b2; ++y) {
        put(x, y, entry(col, y));
      }
    };
    for (int x = b2 - 1; x <= filled_length_; ++x) {
      if (has_blocks_) {
        const TBlockEntry e = mask(x);
        if (!e.InBlock) {
          continue;
        }
        // A block counts as reached only when its last pixel is filled: with block 15..24 and a
        // fill of 20, the whole block is shown as inactive or left out.
        if (show_full_block_ && e.BlockEnd > filled_length_) {
          if (show_inactive_pos_) {
            paintColumn(x, inactive_column_);
          }
          continue;
        }
      }
      paintColumn(x, column(x));
    }
    if (show_inactive_pos_) {
      // Continues right after the fill, but not before pixel 3, where the bar area begins when
      // nothing is filled.
      for (int x = std::max(3, filled_length_ + 1); x <= bar_length_; ++x) {
        if (!has_blocks_ || mask(x).InBlock) {
          paintColumn(x, inactive_column_);
        }
      }
    }
  } else {
    const auto paintRow = [&](int y, const TColorColumn& col) {
      for (int x = b2 - 1; x <= w - b2; ++x) {
        put(x, y, entry(col, x));
      }
    };
    // Filling runs from the bottom up, so this is the topmost filled row: height 64 with 30 filled
    // gives 34. Colours are still looked up by y, which puts the start colour at the upper end.
    const int reached = h - filled_length_;
    for (int y = bar_length_ - 1; y >= reached; --y) {
      if (has_blocks_) {
        const TBlockEntry e = mask(y);
        if (!e.InBlock) {
          continue;
        }
        // BlockEnd is the block's upper edge here, so a block is incomplete when that edge lies
        // above the filled part.
        if (show_full_block_ && e.BlockEnd < reached) {
          if (show_inactive_pos_) {
            paintRow(y, inactive_column_);
          }
          continue;
        }
      }
      paintRow(y, column(y));
    }
    if (show_inactive_pos_) {
      // Starts just above the fill, or from the bottom of the bar when fewer than 3 pixels are
      // filled.
      const int from = filled_length_ >= 3 ? reached - 1 : bar_length_;
      for (int y = from; y >= b2; --y) {
        if (!has_blocks_ || mask(y).InBlock) {
          paintRow(y, inactive_column_);
        }
      }
    }
  }
  // Comes before the caption is drawn, so a new position shows in this same paint.
  if (auto_caption_) {
    const QString text = show_pos_as_pct_ ? PositionText() + QStringLiteral("%") : PositionText();
    // Painting sets the caption without asking for another paint, so it settles at once.
    if (text != caption_) {
      ApplyCaption(text, false);
      ++auto_caption_changes_;
    }
  }
  if (has_caption_) {
    canvas.SetFont(caption_font_.ToQFont(), caption_font_.Color);
    canvas.TextOut(caption_x_, caption_y_, caption_);
  }
}

void TQProgressBar::paintEvent(QPaintEvent*) {
  // Drawn into an image first: the bar is set pixel by pixel.
  QImage image(std::max(width(), 1), std::max(height(), 1), QImage::Format_ARGB32);
  // Pixels outside the frame and bar stay transparent and let what is behind the widget show
  // through.
  image.fill(Qt::transparent);
  {
    // The inner scope ends the canvas before the image is drawn onto the widget.
    ui::TCanvas canvas(&image);
    Paint(canvas);
  }
  QPainter painter(this);
  painter.drawImage(0, 0, image);
}

} // namespace vkx::skin
