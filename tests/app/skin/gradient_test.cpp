// The gradient's colour table and the patterns of all 23 styles, pixel by pixel, against the
// formulas of the painter.
#include <gtest/gtest.h>

#include <cmath>

#include "skin/kv_gradient.h"

using namespace vkx::skin;
using vkx::ui::TColor;

namespace {

int RefMulDiv(int a, int b, int c) {
  const double exact = static_cast<double>(a) * b / c;
  return static_cast<int>(exact < 0 ? -std::floor(-exact + 0.5) : std::floor(exact + 0.5));
}

struct Rgb {
  int c[3];
};

// The colour table as the formulas define it.
std::array<Rgb, 256> RefTable(TColor begin, TColor end, int shift, int rotation, bool reverse) {
  const TColor a = reverse ? end : begin;
  const TColor b = reverse ? begin : end;
  int c1[3] = {a & 0xFF, (a >> 8) & 0xFF, (a >> 16) & 0xFF};
  int c2[3] = {b & 0xFF, (b >> 8) & 0xFF, (b >> 16) & 0xFF};
  for (int ch = 0; ch < 3; ++ch) {
    if (shift > 0) {
      c1[ch] = (c1[ch] + RefMulDiv(c2[ch] - c1[ch], shift, 100)) & 0xFF;
    }
    if (shift < 0) {
      c2[ch] = (c2[ch] + RefMulDiv(c2[ch] - c1[ch], shift, 100)) & 0xFF;
    }
  }
  const int r = RefMulDiv(255, rotation, 100);
  std::array<Rgb, 256> t{};
  for (int i = 0; i < 256; ++i) {
    for (int ch = 0; ch < 3; ++ch) {
      const int d = c2[ch] - c1[ch];
      int v;
      if (r == 0) {
        v = c1[ch] + (i * d) / 255;
      } else if (r > 0) {
        const int m = 255 - r;
        v = i < m ? c1[ch] + (i * d) / m : c1[ch] + ((255 - i) * d) / r;
      } else {
        const int k = -r;
        v = i <= k ? c2[ch] - (i * d) / k : c2[ch] - ((255 - i) * d) / (255 - k);
      }
      t[i].c[ch] = ((v % 256) + 256) % 256;
    }
  }
  return t;
}

int D(int i) {
  return i <= 180 ? 180 - i : i - 181;
}
int Rad(int a, int b) {
  return static_cast<int>(std::nearbyint(std::sqrt(double(a * a + b * b))));
}

struct StyleRef {
  TGradientStyle style;
  int w, h;
  std::function<int(int, int)> index;
};

std::vector<StyleRef> StyleTable() {
  return {
      {gsRadialC, 362, 362, [](int x, int y) { return Rad(D(x), 180 - y); }},
      {gsRadialT, 362, 181, [](int x, int y) { return Rad(D(x), y); }},
      {gsRadialB, 362, 181, [](int x, int y) { return Rad(D(x), 180 - y); }},
      {gsRadialL, 181, 362, [](int x, int y) { return Rad(x, D(y)); }},
      {gsRadialR, 181, 362, [](int x, int y) { return Rad(180 - x, D(y)); }},
      {gsRadialTL, 181, 181, [](int x, int y) { return Rad(x, y); }},
      {gsRadialTR, 181, 181, [](int x, int y) { return Rad(180 - x, y); }},
      {gsRadialBL, 181, 181, [](int x, int y) { return Rad(x, 180 - y); }},
      {gsRadialBR, 181, 181, [](int x, int y) { return Rad(180 - x, 180 - y); }},
      {gsLinearH, 256, 1, [](int x, int) { return x; }},
      {gsLinearV, 1, 256, [](int, int y) { return y; }},
      {gsReflectedH, 1, 512, [](int, int y) { return y <= 255 ? 255 - y : y - 256; }},
      {gsReflectedV, 512, 1, [](int x, int) { return x <= 255 ? 255 - x : x - 256; }},
      {gsDiagonalLF, 128, 129, [](int x, int y) { return x + y; }},
      {gsDiagonalLB, 128, 129, [](int x, int y) { return 127 + y - x; }},
      {gsDiagonalRF, 256, 256,
       [](int x, int y) { return x + y < 255 ? 255 - (x + y) : x + y - 255; }},
      {gsDiagonalRB, 256, 256, [](int x, int y) { return std::abs(y - x); }},
      {gsArrowL, 129, 256, [](int x, int y) { return y < 128 ? 255 - (x + y) : y - x; }},
      {gsArrowR, 129, 256, [](int x, int y) { return y < 128 ? 127 + x - y : x + y - 128; }},
      {gsArrowU, 256, 129, [](int x, int y) { return x < 128 ? 255 - (x + y) : x - y; }},
      {gsArrowD, 256, 129, [](int x, int y) { return x < 128 ? 127 + y - x : x + y - 128; }},
      {gsDiamond, 256, 256,
       [](int x, int y) {
         if (x < 128 && y < 128)
           return 255 - (x + y);
         if (x >= 128 && y < 128)
           return x - y;
         if (x < 128)
           return y - x;
         return x + y - 255;
       }},
      {gsButterfly, 256, 256,
       [](int x, int y) {
         if (x < 128 && y < 128)
           return 128 + x - y;
         if (x >= 128 && y < 128)
           return 383 - (x + y);
         if (x < 128)
           return x + y - 128;
         return 128 + y - x;
       }},
  };
}

struct Params {
  TColor begin, end;
  int shift, rotation;
  bool reverse;
};

} // namespace

TEST(GradientPattern, EveryStyleMatchesTheFormulasPixelByPixel) {
  const Params params[] = {{0x0000FF, 0xFF8000, 0, 0, false},
                           {0x102030, 0xF0E0D0, 40, -30, false},
                           {0x00FF00, 0x0000FF, -55, 100, true},
                           {0xFFFFFF, 0x000000, 0, -100, false}};
  const auto styles = StyleTable();
  ASSERT_EQ(styles.size(), 23u);
  for (const Params& p : params) {
    TKovalinGradient g;
    g.SetActive(true);
    g.SetColorBegin(p.begin);
    g.SetColorEnd(p.end);
    g.SetShift(p.shift);
    g.SetRotation(p.rotation);
    g.SetReverse(p.reverse);
    const auto table = RefTable(p.begin, p.end, p.shift, p.rotation, p.reverse);
    for (const StyleRef& s : styles) {
      g.SetStyle(s.style);
      const QImage& pattern = *g.Pattern();
      ASSERT_EQ(pattern.width(), s.w) << "style " << int(s.style);
      ASSERT_EQ(pattern.height(), s.h) << "style " << int(s.style);
      int mismatches = 0;
      for (int y = 0; y < s.h && mismatches == 0; ++y) {
        for (int x = 0; x < s.w; ++x) {
          const int index = s.index(x, y);
          ASSERT_GE(index, 0);
          ASSERT_LE(index, 255);
          const QRgb px = pattern.pixel(x, y);
          const Rgb& e = table[index];
          if (qRed(px) != e.c[0] || qGreen(px) != e.c[1] || qBlue(px) != e.c[2]) {
            ADD_FAILURE() << "style " << int(s.style) << " pixel " << x << "," << y;
            ++mismatches;
            break;
          }
        }
      }
    }
  }
}

TEST(GradientPattern, RampEndsAndRotationExtremes) {
  TKovalinGradient g;
  g.SetActive(true);
  g.SetStyle(gsLinearH);
  g.SetColorBegin(0x000000);
  g.SetColorEnd(0xFFFFFF);
  EXPECT_EQ(g.Pattern()->pixel(0, 0) & 0xFFFFFF, 0x000000u);
  EXPECT_EQ(g.Pattern()->pixel(255, 0) & 0xFFFFFF, 0xFFFFFFu);
  g.SetReverse(true);
  EXPECT_EQ(g.Pattern()->pixel(0, 0) & 0xFFFFFF, 0xFFFFFFu);
  g.SetReverse(false);
  g.SetRotation(100); // the reversed ramp
  EXPECT_EQ(g.Pattern()->pixel(0, 0) & 0xFFFFFF, 0xFFFFFFu);
  EXPECT_EQ(g.Pattern()->pixel(255, 0) & 0xFFFFFF, 0x000000u);
  g.SetRotation(-100); // from C2 down to C1
  EXPECT_EQ(g.Pattern()->pixel(0, 0) & 0xFFFFFF, 0xFFFFFFu);
  EXPECT_EQ(g.Pattern()->pixel(255, 0) & 0xFFFFFF, 0x000000u);
}

TEST(GradientValues, ClampsAndSkipsEqualValues) {
  TKovalinGradient g;
  g.SetShift(120);
  EXPECT_EQ(g.Shift(), 100);
  g.SetShift(-120);
  EXPECT_EQ(g.Shift(), -100);
  g.SetRotation(150);
  EXPECT_EQ(g.Rotation(), 100);
  EXPECT_EQ(g.Pattern(), nullptr); // not active: values kept, no pattern
  g.SetColorBegin(0x123456);
  g.SetActive(true);
  ASSERT_NE(g.Pattern(), nullptr);
  const int updates = g.UpdateCount();
  g.SetColorBegin(0x123456);
  g.SetStyle(g.Style());
  EXPECT_EQ(g.UpdateCount(), updates);
  g.SetColorEnd(0x654321);
  EXPECT_EQ(g.UpdateCount(), updates + 1);
  g.SetActive(false);
  EXPECT_EQ(g.Pattern(), nullptr);
}

TEST(GradientValues, SystemColourResolvesThroughTheFixedTable) {
  TKovalinGradient g; // white to clBtnFace
  g.SetActive(true);
  g.SetStyle(gsLinearH);
  EXPECT_EQ(g.Pattern()->pixel(255, 0) & 0xFFFFFF, vkx::ui::ToQRgb(vkx::ui::clBtnFace) & 0xFFFFFF);
}

// The pattern is drawn when it is asked for, once per change, and always of the latest values:
// an owner that changes several values before it paints (a skin applied to a new control) gets
// the pixels of the last values, and one that never paints holds no pixels.
TEST(GradientPattern, DrawnWhenAskedForOfTheLatestValues) {
  const auto styles = StyleTable();
  const auto matches = [&](const TKovalinGradient& g, const Params& p, TGradientStyle style) {
    const StyleRef& s = styles[style];
    const QImage* pattern = g.Pattern();
    if (pattern == nullptr || pattern->width() != s.w || pattern->height() != s.h) {
      return false;
    }
    const auto table = RefTable(p.begin, p.end, p.shift, p.rotation, p.reverse);
    for (int y = 0; y < s.h; ++y) {
      for (int x = 0; x < s.w; ++x) {
        const QRgb px = pattern->pixel(x, y);
        const Rgb& e = table[s.index(x, y)];
        if (qRed(px) != e.c[0] || qGreen(px) != e.c[1] || qBlue(px) != e.c[2]) {
          return false;
        }
      }
    }
    return true;
  };
  struct Step {
    const char* what;
    std::function<void(TKovalinGradient&, Params&, TGradientStyle&)> change;
    bool ask;  // the owner paints after the change
    int draws; // pattern drawings so far, after the step (and the ask)
  };
  const Step steps[] = {
      {"activated, not painted", [](auto& g, auto&, auto&) { g.SetActive(true); }, false, 0},
      {"values set before the first paint",
       [](auto& g, auto& p, auto& s) {
         g.SetColorBegin(p.begin = 0x0000FF);
         g.SetColorEnd(p.end = 0xFF8000);
         g.SetStyle(s = gsDiagonalRF);
       },
       false, 0},
      {"first paint", [](auto&, auto&, auto&) {}, true, 1},
      {"painted again without a change", [](auto&, auto&, auto&) {}, true, 1},
      {"an equal value", [](auto& g, auto& p, auto&) { g.SetShift(p.shift); }, true, 1},
      {"shift and rotation, then a paint",
       [](auto& g, auto& p, auto&) {
         g.SetShift(p.shift = 40);
         g.SetRotation(p.rotation = -30);
       },
       true, 2},
      {"a style of another size", [](auto& g, auto&, auto& s) { g.SetStyle(s = gsRadialC); }, true,
       3},
      {"values changed while inactive",
       [](auto& g, auto& p, auto& s) {
         g.SetActive(false);
         g.SetReverse(p.reverse = true);
         g.SetStyle(s = gsArrowU);
         g.SetActive(true);
       },
       true, 4},
  };
  TKovalinGradient g;
  Params p{g.ColorBegin(), g.ColorEnd(), 0, 0, false};
  TGradientStyle style = g.Style();
  for (const Step& step : steps) {
    step.change(g, p, style);
    if (step.ask) {
      EXPECT_TRUE(matches(g, p, style)) << step.what;
    } else {
      EXPECT_FALSE(g.PatternHeld()) << step.what;
    }
    EXPECT_EQ(g.DrawCount(), step.draws) << step.what;
  }
  g.SetActive(false);
  EXPECT_FALSE(g.PatternHeld());
  EXPECT_EQ(g.Pattern(), nullptr);
}
