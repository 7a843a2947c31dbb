/*
 * Produces a small gradient picture that its owner stretches over the area to be filled. Setters
 * store a value and mark the picture as stale; Pattern then builds a table of 256 colours and
 * draws the pixels when someone asks. Each style is a size and a function that maps a pixel to a
 * table index, so shape and colour stay independent. Shift, rotation and reversal act only on the
 * table.
 */
#include "skin/kv_gradient.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "ui/gdi_math.h"

namespace vkx::skin {

namespace {

int Clamp100(int value) {
  return std::clamp(value, -100, 100);
}

// Distance from the middle of a 362-pixel run.
int Dist(int i) {
  // Pixels 180 and 181 both give 0 and the ends 0 and 361 both give 180, so the run is symmetrical
  // about its two middle pixels.
  return i <= 180 ? 180 - i : i - 181;
}

// The distance of (a, b) from the origin, rounded, for |a|, |b| <= 181: worked out once, so that
// a radial pattern (the skin builds dozens of them at start, one per change of a value) costs a
// table read per pixel instead of a square root.
class RadialTable {
public:
  RadialTable() {
    for (int a = 0; a < kSide; ++a) {
      for (int b = 0; b < kSide; ++b) {
        // The farthest point a shape reads is (180, 181), at about 255.3, which rounds to 255 and
        // still fits the byte.
        index_[a * kSide + b] = static_cast<std::uint8_t>(
            ui::Round(std::sqrt(static_cast<double>(a * a + b * b))) & 0xFF);
      }
    }
  }
  int operator()(int a, int b) const { return index_[std::abs(a) * kSide + std::abs(b)]; }

private:
  // One more than the largest offset: row 361 of the first shape gives 180 - 361 = -181, which the
  // lookup turns into 181.
  static constexpr int kSide = 182;
  std::uint8_t index_[kSide * kSide];
};

int RadialIndex(int a, int b) {
  // Built on the first radial lookup and shared by all gradients afterwards; C++ makes this
  // initialisation thread-safe.
  static const RadialTable table;
  return table(a, b);
}

// The index of pixel (x, y) and the pattern size of each style.
struct StyleShape {
  int width;
  int height;
  int (*index)(int x, int y);
};

// The position in this array is the style number, so reordering entries changes what a style value
// draws. The sizes are chosen so that the indices stay within 0 to 255: at 128 x 129, x + y ends
// at 127 + 128 = 255.
const StyleShape kShapes[kGradientStyleCount] = {
    {362, 362, [](int x, int y) { return RadialIndex(Dist(x), 180 - y); }},
    {362, 181, [](int x, int y) { return RadialIndex(Dist(x), y); }},
    {362, 181, [](int x, int y) { return RadialIndex(Dist(x), 180 - y); }},
    {181, 362, [](int x, int y) { return RadialIndex(x, Dist(y)); }},
    {181, 362, [](int x, int y) { return RadialIndex(180 - x, Dist(y)); }},
    {181, 181, [](int x, int y) { return RadialIndex(x, y); }},
    {181, 181, [](int x, int y) { return RadialIndex(180 - x, y); }},
    {181, 181, [](int x, int y) { return RadialIndex(x, 180 - y); }},
    {181, 181, [](int x, int y) { return RadialIndex(180 - x, 180 - y); }},
    {256, 1, [](int x, int) { return x; }},
    {1, 256, [](int, int y) { return y; }},
    {1, 512, [](int, int y) { return y <= 255 ? 255 - y : y - 256; }},
    {512, 1, [](int x, int) { return x <= 255 ? 255 - x : x - 256; }},
    {128, 129, [](int x, int y) { return x + y; }},
    {128, 129, [](int x, int y) { return 127 + y - x; }},
    {256, 256, [](int x, int y) { return x + y < 255 ? 255 - (x + y) : x + y - 255; }},
    {256, 256, [](int x, int y) { return std::abs(y - x); }},
    {129, 256, [](int x, int y) { return y <= 127 ? 255 - (x + y) : y - x; }},
    {129, 256, [](int x, int y) { return y <= 127 ? 127 + x - y : x + y - 128; }},
    {256, 129, [](int x, int y) { return x <= 127 ? 255 - (x + y) : x - y; }},
    {256, 129, [](int x, int y) { return x <= 127 ? 127 + y - x : x + y - 128; }},
    {256, 256,
     [](int x, int y) {
       // The four quadrants form a diamond: the corners give 255 and the pixels around the centre
       // give 1, so without rotation the first colour lies in the middle.
       if (x < 128 && y < 128) {
         return 255 - (x + y);
       }
       if (y < 128) {
         return x - y;
       }
       if (x < 128) {
         return y - x;
       }
       return x + y - 255;
     }},
    {256, 256,
     [](int x, int y) {
       // Here the high end lies at the middle of the top and bottom edges and the low end at the
       // middle of the sides: (127, 0) gives 255 and (0, 127) gives 1.
       if (x < 128 && y < 128) {
         return 128 + x - y;
       }
       if (y < 128) {
         return 383 - (x + y);
       }
       if (x < 128) {
         return x + y - 128;
       }
       return 128 + y - x;
     }},
};

} // namespace

TKovalinGradient::TKovalinGradient() = default;

TKovalinGradient::~TKovalinGradient() = default;

void TKovalinGradient::SetColorBegin(TColor value) {
  if (value != color_begin_) {
    color_begin_ = value;
    Update();
  }
}

void TKovalinGradient::SetColorEnd(TColor value) {
  if (value != color_end_) {
    color_end_ = value;
    Update();
  }
}

void TKovalinGradient::SetStyle(TGradientStyle value) {
  if (value != style_) {
    style_ = value;
    Update();
  }
}

void TKovalinGradient::SetShift(int value) {
  // Clamping before the comparison means that 150 after a stored 100 counts as no change.
  value = Clamp100(value);
  if (value != shift_) {
    shift_ = static_cast<TGradientShift>(value);
    Update();
  }
}

void TKovalinGradient::SetRotation(int value) {
  value = Clamp100(value);
  if (value != rotation_) {
    rotation_ = static_cast<TGradientRotation>(value);
    Update();
  }
}

void TKovalinGradient::SetReverse(bool value) {
  if (value != reverse_) {
    reverse_ = value;
    Update();
  }
}

void TKovalinGradient::SetActive(bool value) {
  active_ = value;
  if (!value) {
    // Frees the pixels, so a pointer obtained from Pattern earlier is no longer valid. Switching
    // on again marks the pattern stale and picks up values set in the meantime.
    pattern_.reset();
  }
  Update();
}

TKovalinGradient::ColorTable TKovalinGradient::BuildColorTable() const {
  const TColor first = ui::ColorToRGB(reverse_ ? color_end_ : color_begin_);
  const TColor second = ui::ColorToRGB(reverse_ ? color_begin_ : color_end_);
  int c1[3] = {ui::GetRValue(first), ui::GetGValue(first), ui::GetBValue(first)};
  int c2[3] = {ui::GetRValue(second), ui::GetGValue(second), ui::GetBValue(second)};
  for (int ch = 0; ch < 3; ++ch) {
    // A positive shift pulls the first colour towards the second, a negative one the second
    // towards the first. With channels 0 and 200, a shift of 50 makes the first 100, and -50 makes
    // the second 100.
    if (shift_ > 0) {
      c1[ch] = (c1[ch] + ui::MulDiv(c2[ch] - c1[ch], shift_, 100)) & 0xFF;
    } else if (shift_ < 0) {
      c2[ch] = (c2[ch] + ui::MulDiv(c2[ch] - c1[ch], shift_, 100)) & 0xFF;
    }
  }
  // Rotation moves the turning point of the ramp. At 50, r is 128: the table climbs from the first
  // colour to the second at entry 127 and returns to the first at 255. Negative values start and
  // end at the second colour instead.
  const int r = ui::MulDiv(255, rotation_, 100);
  ColorTable table{};
  for (int i = 0; i < 256; ++i) {
    int v[3];
    for (int ch = 0; ch < 3; ++ch) {
      const int d = c2[ch] - c1[ch];
      int value;
      if (r == 0) {
        value = c1[ch] + (i * d) / 255;
      } else if (r > 0) {
        const int m = 255 - r;
        // At rotation 100, m is 0, but then no i is below it and the division by m is never
        // reached. The negative branch is protected alike when k is 255.
        value = i < m ? c1[ch] + (i * d) / m : c1[ch] + ((255 - i) * d) / r;
      } else {
        const int k = -r;
        value = i <= k ? c2[ch] - (i * d) / k : c2[ch] - ((255 - i) * d) / (255 - k);
      }
      v[ch] = value & 0xFF;
    }
    table[i] = qRgb(v[0], v[1], v[2]);
  }
  return table;
}

namespace {
// Draws the pattern of `style` into `pattern`, which is made anew only when its size or format
// differs: an owner changing one value after another regenerates into the same pixels instead
// of mapping fresh pages for each step.
void DrawGradientPattern(QImage& pattern, TGradientStyle style,
                         const TKovalinGradient::ColorTable& table) {
  // An unknown style number falls back to the first shape instead of reading past the array.
  const StyleShape& shape = kShapes[style < kGradientStyleCount ? style : 0];
  if (pattern.width() != shape.width || pattern.height() != shape.height ||
      pattern.format() != QImage::Format_RGB888) {
    pattern = QImage(shape.width, shape.height, QImage::Format_RGB888);
  }
  for (int y = 0; y < shape.height; ++y) {
    // Each row is fetched separately because QImage pads rows to four bytes: 181 pixels take 543
    // bytes but occupy 544.
    uchar* line = pattern.scanLine(y);
    for (int x = 0; x < shape.width; ++x) {
      const QRgb c = table[static_cast<std::size_t>(shape.index(x, y)) & 0xFF];
      line[3 * x] = static_cast<uchar>(qRed(c));
      line[3 * x + 1] = static_cast<uchar>(qGreen(c));
      line[3 * x + 2] = static_cast<uchar>(qBlue(c));
    }
  }
}
} // namespace

void TKovalinGradient::Update() {
  if (!active_) {
    return;
  }
  // Nothing is drawn here, so a run of changes costs one drawing at the next call of Pattern.
  stale_ = true;
  ++update_count_;
}

// The returned image belongs to the gradient and is drawn over in place after later changes, so
// callers should use it at once rather than keep it. With the updating flag set, the result is the
// existing picture, or null if there is none yet.
const QImage* TKovalinGradient::Pattern() const {
  if (!active_) {
    return nullptr;
  }
  // While it is being drawn or its owner is being destroyed, nothing is drawn.
  if ((stale_ || !pattern_) && !updating_) {
    if (!pattern_) {
      pattern_ = std::make_unique<QImage>();
    }
    updating_ = true;
    DrawGradientPattern(*pattern_, style_, BuildColorTable());
    updating_ = false;
    stale_ = false;
    ++draw_count_;
  }
  return pattern_.get();
}

} // namespace vkx::skin
