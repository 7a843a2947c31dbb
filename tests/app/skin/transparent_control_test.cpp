// Backgrounds of the painted controls: default gradient, plain colour, and the parent's
// background seen through a transparent control.
#include <gtest/gtest.h>

#include "skin/kv_form.h"
#include "skin/kv_transparent_control.h"

using namespace vkx::skin;

TEST(TransparentControl, NewControlPaintsTheDefaultGradient) {
  TKvTransparentControl control;
  control.resize(40, 40);
  control.show();
  const QImage shot = control.grab().toImage();
  // gsRadialC from white (centre) to the button face (corners).
  EXPECT_GE(qRed(shot.pixel(20, 20)), 250);
  EXPECT_GE(qBlue(shot.pixel(20, 20)), 250);
  EXPECT_EQ(shot.pixel(0, 0) & 0xFFFFFF, vkx::ui::ToQRgb(vkx::ui::clBtnFace) & 0xFFFFFF);
  EXPECT_EQ(control.GradientStyle(), gsRadialC);
}

TEST(TransparentControl, PlainColourFreesTheCache) {
  TKvTransparentControl control;
  control.resize(20, 20);
  control.show();
  control.SetColor(0x00FF00);
  control.SetGradientBackground(false);
  EXPECT_EQ(control.BackgroundCache(), nullptr);
  EXPECT_EQ(control.grab().toImage().pixel(5, 5), qRgb(0, 255, 0));
}

TEST(TransparentControl, ShowsTheFormBackgroundUnderItAndFollowsMoves) {
  QImage background(300, 200, QImage::Format_RGB32);
  for (int y = 0; y < 200; ++y) {
    for (int x = 0; x < 300; ++x) {
      background.setPixel(x, y, qRgb(x % 256, y, 77));
    }
  }
  TKovalinForm form;
  form.SetBorderStyle(bsNone);
  form.SetBackgroundBitmap(&background);
  auto* control = new TKvTransparentControl(form.Client());
  control->setGeometry(10, 20, 30, 30);
  control->SetTransparent(true);
  form.show();
  QImage shot = control->grab().toImage();
  EXPECT_EQ(shot.pixel(0, 0), background.pixel(10, 20));
  EXPECT_EQ(shot.pixel(29, 29), background.pixel(39, 49));
  control->move(100, 120);
  shot = control->grab().toImage();
  EXPECT_EQ(shot.pixel(5, 5), background.pixel(105, 125));
}

TEST(TransparentControl, TransparentChildShowsTheParentsGradient) {
  TKvTransparentControl panel;
  panel.resize(100, 100);
  panel.SetGradientStyle(gsLinearH);
  panel.SetGradientColorBegin(0x000000);
  panel.SetGradientColorEnd(0xFFFFFF);
  auto* child = new TKvTransparentControl(&panel);
  child->setGeometry(50, 10, 20, 20);
  child->SetTransparent(true);
  panel.show();
  ASSERT_TRUE(panel.UpdateBackground());
  const QImage shot = child->grab().toImage();
  EXPECT_EQ(shot.pixel(0, 0), panel.BackgroundCache()->pixel(50, 10));
}

TEST(TransparentControl, EqualGradientValueDoesNotRebuild) {
  TKvTransparentControl control;
  control.resize(20, 20);
  control.show();
  control.UpdateBackground();
  const int before = control.RebuildCount();
  control.SetGradientColorBegin(control.GradientColorBegin());
  EXPECT_EQ(control.RebuildCount(), before);
  control.SetGradientBackground(true); // same value: still rebuilds
  EXPECT_EQ(control.RebuildCount(), before + 1);
  control.SetGradientRotation(150);
  EXPECT_EQ(control.GradientRotation(), 100);
}

TEST(TransparentControl, HiddenParentGivesNoBackgroundUntilShown) {
  TKvTransparentControl panel;
  panel.resize(50, 50);
  auto* child = new TKvTransparentControl(&panel);
  child->setGeometry(5, 5, 10, 10);
  child->SetTransparent(true);
  EXPECT_FALSE(child->BackgroundValid());
  panel.show();
  panel.UpdateBackground();
  EXPECT_TRUE(child->UpdateBackground());
}

// The gradient background is drawn at the control's first paint, not when it is created: a
// control that stays hidden, or is made transparent before it shows, never draws its pattern;
// one whose values change while it is hidden shows the last values; one that is changed after
// its first paint shows the change. A 256-pixel wide horizontal ramp from black to a colour
// gives each column its own expected colour.
TEST(TransparentControl, GradientIsDrawnAtFirstPaintOfTheLatestValues) {
  struct Case {
    const char* what;
    bool transparent; // made transparent before it shows (the skin's usual choice)
    bool show;
    TColor end_after_paint; // a skin change after the first paint, or clNone
    int draws;              // pattern drawings after all
  };
  const Case cases[] = {
      {"created and never shown", false, false, vkx::ui::clNone, 0},
      {"made transparent before it shows", true, true, vkx::ui::clNone, 0},
      {"values changed while hidden, then shown", false, true, vkx::ui::clNone, 1},
      {"changed after the first paint", false, true, 0x0000FF, 2},
  };
  for (const Case& c : cases) {
    TKvTransparentControl control;
    control.resize(256, 8);
    EXPECT_FALSE(control.Gradient().PatternHeld()) << c.what;
    control.SetGradientStyle(gsLinearH);
    control.SetGradientColorBegin(0x000000);
    control.SetGradientColorEnd(0xFFFFFF);
    control.SetTransparent(c.transparent);
    if (c.show) {
      control.show();
      const QImage shot = control.grab().toImage();
      if (!c.transparent) {
        for (int x : {0, 77, 255}) {
          EXPECT_EQ(shot.pixel(x, 4) & 0xFFFFFF, qRgb(x, x, x) & 0xFFFFFFu) << c.what << " " << x;
        }
      }
    }
    if (c.end_after_paint != vkx::ui::clNone) {
      control.SetGradientColorEnd(c.end_after_paint); // pure red
      const QImage shot = control.grab().toImage();
      for (int x : {0, 77, 255}) {
        EXPECT_EQ(shot.pixel(x, 4) & 0xFFFFFF, qRgb(x, 0, 0) & 0xFFFFFFu) << c.what << " " << x;
      }
    }
    EXPECT_EQ(control.Gradient().DrawCount(), c.draws) << c.what;
    EXPECT_EQ(control.Gradient().PatternHeld(), c.draws > 0) << c.what;
  }
}
