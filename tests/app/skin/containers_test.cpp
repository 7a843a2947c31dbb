// Panel border rings, the group box frame with its caption gap, the separator line and the
// picture control (clipping, auto size, and transparent controls seeing the picture).
#include <gtest/gtest.h>

#include <QFontMetrics>

#include "pixel_probe.h"
#include "skin/kv_check_box.h"
#include "skin/kv_group_box.h"
#include "skin/kv_image.h"
#include "skin/kv_line.h"
#include "skin/kv_panel.h"

using namespace vkx::skin;
using namespace vkx::skin::test;
using vkx::ui::TColor;

namespace {

constexpr TColor kGreen = 0x00FF00;
constexpr TColor kFirst = 0x0000FF, kSecond = 0x00FFFF, kThird = 0xFF0000, kFourth = 0xFF00FF;

template <typename T> void PlainBackground(T& control, TColor color) {
  control.SetColor(color);
  control.SetGradientBackground(false);
}

} // namespace

TEST(Panel, BorderPaintsTwoRingsAndTakesTwoPixelsOfTheClientArea) {
  TKovalinPanel panel;
  panel.resize(40, 30);
  PlainBackground(panel, kGreen);
  EXPECT_EQ(panel.contentsRect(), QRect(0, 0, 40, 30));
  panel.SetBorder(true);
  panel.SetFrameFirstColor(kFirst);
  panel.SetFrameSecondColor(kSecond);
  panel.SetFrameThirdColor(kThird);
  panel.SetFrameFourthColor(kFourth);
  EXPECT_EQ(panel.contentsRect(), QRect(2, 2, 36, 26));
  const QImage shot = Shot(panel);
  struct Case {
    int x, y;
    TColor color;
  } cases[] = {
      {0, 29, kFourth}, {20, 29, kFourth}, {39, 29, kFourth}, {39, 15, kFourth}, // bottom, right
      {39, 0, kFirst},  {20, 0, kFirst},   {0, 0, kFirst},    {0, 15, kFirst},   // top, left
      {1, 28, kThird},  {20, 28, kThird},  {38, 28, kThird},  {38, 15, kThird},
      {38, 1, kSecond}, {20, 1, kSecond},  {1, 1, kSecond},   {1, 15, kSecond},
      {2, 2, kGreen},   {37, 27, kGreen},  {20, 15, kGreen},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(At(shot, c.x, c.y), c.color) << c.x << "," << c.y;
  }
}

TEST(Panel, DefaultBorderIsSunken) {
  TKovalinPanel panel;
  panel.resize(20, 20);
  PlainBackground(panel, kGreen);
  panel.SetBorder(true);
  const QImage shot = Shot(panel);
  EXPECT_EQ(At(shot, 5, 0), Resolved(vkx::ui::clBtnShadow));
  EXPECT_EQ(At(shot, 5, 1), Resolved(vkx::ui::clWindowFrame));
  EXPECT_EQ(At(shot, 5, 19), Resolved(vkx::ui::clBtnHighlight));
  EXPECT_EQ(At(shot, 5, 18), Resolved(vkx::ui::clBtnFace));
}

class GroupBoxFrame : public ::testing::Test {
protected:
  void SetUp() override {
    box.SetGradientBackground(false);
    box.SetColor(0xFFFFFF);
    box.SetFrameShadow(kShadow);
    box.SetFrameHighlight(kHighlight);
    vkx::ui::TFont font = box.Font();
    font.Color = kText;
    box.SetFont(font);
    h = QFontMetrics(box.font()).height();
  }
  static constexpr TColor kShadow = 0x800000, kHighlight = 0x00C000, kText = 0x0000FF;
  TKovalinGroupBox box;
  int h = 0;
};

TEST_F(GroupBoxFrame, CaptionStartsAtEightAndLeavesAGapInTheTopEdge) {
  EXPECT_EQ(box.width(), 185);
  EXPECT_EQ(box.height(), 105);
  box.SetCaption(QStringLiteral("Audio"));
  const QImage shot = Shot(box);
  const int top = h / 2 - 1;
  const vkx::ui::TRect c = box.CaptionRect();
  EXPECT_EQ(c.Left, 8);
  EXPECT_EQ(box.FrameRect(), vkx::ui::Rect(0, top, 183, 103));
  // The gap runs from 5 pixels left of the caption to 2 pixels left of its right end.
  EXPECT_EQ(At(shot, 5, top), kShadow);
  EXPECT_EQ(At(shot, 6, top), 0xFFFFFF);
  EXPECT_EQ(At(shot, 7, top), 0xFFFFFF);
  EXPECT_EQ(At(shot, c.Right - 1, top), kShadow);
  EXPECT_EQ(At(shot, 150, top), kShadow);
  // Shadow frame with its highlight copy one pixel down and right.
  EXPECT_EQ(At(shot, 0, 50), kShadow);
  EXPECT_EQ(At(shot, 1, 51), kHighlight);
  EXPECT_EQ(At(shot, 183, 50), kShadow);
  EXPECT_EQ(At(shot, 184, 51), kHighlight);
  EXPECT_EQ(At(shot, 90, 103), kShadow);
  EXPECT_EQ(At(shot, 91, 104), kHighlight);
  // The caption is drawn inside its rectangle, nowhere left of x = 8.
  EXPECT_GT(CountColor(shot, c.ToQRect(), kText), 0);
  EXPECT_EQ(CountColor(shot, QRect(0, 0, 8, h), kText), 0);
  // The client area lies below the text line, inside the frame.
  EXPECT_EQ(box.contentsRect(), QRect(2, h + 2, 181, 105 - h - 4));
}

TEST_F(GroupBoxFrame, WithoutCaptionTheTopEdgeIsClosed) {
  const QImage shot = Shot(box);
  const int top = h / 2 - 1;
  for (int x = 0; x <= 183; x += 7) {
    EXPECT_EQ(At(shot, x, top), kShadow) << x;
  }
}

TEST_F(GroupBoxFrame, DisabledCaptionIsEmbossed) {
  box.SetCaption(QStringLiteral("Audio"));
  box.SetEnabled(false);
  const QImage shot = Shot(box);
  const QRect c = box.CaptionRect().ToQRect().adjusted(0, 0, 1, 1);
  EXPECT_EQ(CountColor(shot, c, kText), 0);
  EXPECT_GT(CountColor(shot, c, vkx::ui::clBtnShadow), 0);
  EXPECT_GT(CountColor(shot, c, vkx::ui::clBtnHighlight), 0);
}

TEST_F(GroupBoxFrame, RightToLeftCaptionEndsEightPixelsBeforeTheRightEdge) {
  box.setLayoutDirection(Qt::RightToLeft);
  box.SetCaption(QStringLiteral("Audio"));
  const vkx::ui::TRect c = box.CaptionRect();
  EXPECT_EQ(c.Right, 183 - 8);
  const QImage shot = Shot(box);
  EXPECT_GT(CountColor(shot, c.ToQRect(), kText), 0);
  EXPECT_EQ(CountColor(shot, QRect(0, 0, 100, h), kText), 0);
}

TEST(Line, HighlightEdgeByOrientationAndThickness) {
  struct Case {
    TTrackBarOrientation orientation;
    int w, h;
    int hx, hy; // a pixel expected in the highlight colour (-1: none)
    int cx, cy; // a pixel expected in the line colour
  } cases[] = {
      {trHorizontal, 30, 1, -1, -1, 10, 0}, {trHorizontal, 30, 2, 10, 1, 10, 0},
      {trHorizontal, 30, 4, 29, 3, 29, 2},  {trVertical, 1, 30, -1, -1, 0, 10},
      {trVertical, 2, 30, 1, 10, 0, 10},
  };
  for (const Case& c : cases) {
    TKovalinLine line;
    line.resize(c.w, c.h);
    line.SetOrientation(c.orientation);
    line.SetColor(0x404040);
    line.SetHighlightColor(0xF0F0F0);
    const QImage shot = Shot(line);
    EXPECT_EQ(At(shot, c.cx, c.cy), 0x404040) << c.w << "x" << c.h;
    if (c.hx >= 0) {
      EXPECT_EQ(At(shot, c.hx, c.hy), 0xF0F0F0) << c.w << "x" << c.h;
    } else {
      EXPECT_EQ(CountColor(shot, shot.rect(), 0xF0F0F0), 0) << c.w << "x" << c.h;
    }
  }
}

namespace {

QImage Pattern(int w, int h) {
  QImage image(w, h, QImage::Format_RGB32);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      image.setPixel(x, y, qRgb(x * 3 % 256, y * 5 % 256, 90));
    }
  }
  return image;
}

} // namespace

TEST(Image, LargerPictureIsClippedAndAutoSizeTakesItsSize) {
  const QImage picture = Pattern(80, 60);
  TKovalinImage clipped;
  clipped.resize(30, 20);
  clipped.SetImage(&picture);
  EXPECT_EQ(clipped.size(), QSize(30, 20));
  QImage shot = Shot(clipped);
  EXPECT_EQ(shot.size(), QSize(30, 20));
  EXPECT_EQ(shot.pixel(29, 19), picture.pixel(29, 19));

  TKovalinImage sized;
  sized.SetAutoSize(true);
  sized.SetImage(&picture);
  EXPECT_EQ(sized.size(), QSize(80, 60));
  shot = Shot(sized);
  EXPECT_EQ(shot.pixel(79, 59), picture.pixel(79, 59));
}

TEST(Image, TransparentPictureLeavesOutItsCornerColour) {
  QImage picture = Pattern(20, 20);
  picture.fill(qRgb(255, 0, 255));
  picture.setPixel(10, 10, qRgb(1, 2, 3));
  TKovalinImage image;
  image.resize(20, 20);
  image.SetColor(kGreen);
  image.SetGradientBackground(false);
  image.SetImage(&picture);
  EXPECT_EQ(At(Shot(image), 3, 3), 0xFF00FF);
  // Transparent: the corner colour is keyed out and the control's parent shows through.
  TKovalinPanel panel;
  panel.resize(40, 40);
  PlainBackground(panel, kGreen);
  auto* keyed = new TKovalinImage(&panel);
  keyed->setGeometry(5, 5, 20, 20);
  keyed->SetImage(&picture);
  keyed->SetTransparent(true);
  const QImage shot = Shot(panel);
  EXPECT_EQ(At(shot, 8, 8), kGreen);
  EXPECT_EQ(At(shot, 15, 15), vkx::ui::RGB(1, 2, 3));
}

TEST(Image, TransparentCheckBoxOnThePictureShowsThePicture) {
  const QImage picture = Pattern(200, 80);
  TKovalinImage image;
  image.resize(200, 80);
  image.SetGradientBackground(false);
  image.SetImage(&picture);
  auto* box = new TKovalinCheckBox(&image);
  box->move(30, 20);
  box->SetTransparent(true);
  image.show();
  const QImage shot = Shot(*box);
  // Far right of the caption-less box: nothing but the picture under it.
  EXPECT_EQ(shot.pixel(90, 1), picture.pixel(120, 21));
  EXPECT_EQ(shot.pixel(40, 15), picture.pixel(70, 35));
  box->move(60, 40);
  EXPECT_EQ(Shot(*box).pixel(90, 1), picture.pixel(150, 41));
}
