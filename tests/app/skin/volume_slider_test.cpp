// The volume slider with its level meter: track geometry from pictures and colours, the meter's
// colour run and clamping, guarded short tracks, and the slider under mouse, keys and wheel.
#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>
#include <QWheelEvent>

#include "pixel_probe.h"
#include "skin/kv_track_bar_and_progress_bar.h"
#include "ui/gdi_math.h"

using namespace vkx::skin;
using namespace vkx::skin::test;
using vkx::ui::TColor;

namespace {

// Checks the volume slider, whose track carries two values: the thumb's position, which the user
// moves, and the level of a meter drawn in the slide. Both are mapped to pixels between TrackStart
// and TrackEnd, and the tests read that geometry only after Layout or a paint. OnChange reports
// user input, while values set from code stay silent, so a counter needs no reset after them.
// Positions outside the range are ignored, but levels are clamped to it. Pictures of one flat
// colour let a single pixel tell which part was painted.
QImage Filled(int w, int h, QRgb color) {
  QImage image(w, h, QImage::Format_RGB32);
  image.fill(color);
  return image;
}

// A 69 x 21 slider with a 69 x 9 slide picture and an 11 x 11 thumb picture.
struct PictureSlider {
  PictureSlider() {
    // The width of 100 is there to be overruled: the slide picture brings it to 69.
    slider.resize(100, 21);
    slider.SetGradientBackground(false);
    slider.SetColor(0xFFFFFF);
    slider.SetSlideStyle(dsImage);
    slider.SetThumbStyle(dsImage);
    const QImage slide = Filled(69, 9, qRgb(0, 0, 200));
    const QImage thumb = Filled(11, 11, qRgb(200, 0, 0));
    // Both pictures are locals that end with the constructor, while the slider paints later, so
    // the tests rely on the slider keeping images of its own.
    slider.SetSlideImage(&slide);
    slider.SetThumbImageNormal(&thumb);
  }
  TKovalinTrackBarAndProgressBar slider;
};

} // namespace

// The thumb shortens the track to 69 - 11 = 58, from 6 to 64. Position 50 gives 6 + 58 * 50 / 100
// = 35, and the thumb starts 6 pixels before that, at 29. The rows come from centring: (21 - 9) /
// 2 = 6 for the slide and (21 - 11) / 2 = 5 for the thumb.
TEST(VolumeSlider, PictureGeometryPutsTheThumbCentreAt35) {
  PictureSlider s;
  auto& slider = s.slider;
  EXPECT_EQ(slider.size(), QSize(69, 21)); // the slide picture sets the length
  slider.SetTrackBarPosition(50);
  slider.Layout();
  EXPECT_EQ(slider.SlideRect(), vkx::ui::Rect(0, 6, 69, 15));
  EXPECT_EQ(slider.TrackStart(), 6);
  EXPECT_EQ(slider.TrackEnd(), 64);
  EXPECT_EQ(slider.TrackLength(), 58);
  EXPECT_EQ(slider.ThumbPixel(), 35);
  EXPECT_EQ(slider.ThumbRect(), vkx::ui::Rect(29, 5, 40, 16));
  const QImage shot = Shot(slider);
  EXPECT_EQ(At(shot, 29, 5), vkx::ui::RGB(200, 0, 0));
  EXPECT_EQ(At(shot, 39, 15), vkx::ui::RGB(200, 0, 0));
  // Column 28 is the first one left of the thumb and shows the slide. Rows 5 and 15 below are the
  // first ones outside the slide's 6 to 14.
  EXPECT_EQ(At(shot, 28, 10), vkx::ui::RGB(0, 0, 200));
  EXPECT_EQ(At(shot, 10, 5), 0xFFFFFF);
  EXPECT_EQ(At(shot, 10, 15), 0xFFFFFF);
}

// A slider drawn without pictures on plain white, with a meter from red to blue, as TColor keeps
// red in the low byte. Ticks are off because their colour, 0xFF0000 in the tick test, equals kEnd.
class DrawnSlider : public ::testing::Test {
protected:
  void SetUp() override {
    slider.SetGradientBackground(false);
    slider.SetColor(0xFFFFFF);
    slider.SetProgressBarGradientColorBegin(kBegin);
    slider.SetProgressBarGradientColorEnd(kEnd);
    slider.SetTickStyle(tsNone);
    slider.OnChange = [this] { ++changes; };
  }
  static constexpr TColor kBegin = 0x0000FF, kEnd = 0xFF0000;
  TKovalinTrackBarAndProgressBar slider; // 100 x 28: thumb 11 long, track 6..95
  int changes = 0;
};

TEST_F(DrawnSlider, MeterRunsFromTheBeginColourAtTrackStartToTheEndColour) {
  slider.Layout();
  EXPECT_EQ(slider.TrackStart(), 6);
  EXPECT_EQ(slider.TrackEnd(), 95);
  slider.SetTrackBarPosition(100); // thumb out of the way at the right
  QImage shot = Shot(slider);
  // Level 0: one line at the track start, rows 12..15 (the slide shrunk by 2).
  EXPECT_EQ(At(shot, 6, 12), kBegin);
  EXPECT_EQ(At(shot, 6, 15), kBegin);
  EXPECT_NE(At(shot, 6, 16), kBegin);
  EXPECT_EQ(At(shot, 7, 13), 0xFFFFFF);
  slider.SetTrackBarPosition(0);
  slider.SetProgressBarPosition(100);
  shot = Shot(slider);
  EXPECT_EQ(At(shot, 95, 13), kEnd);
  // The colour depends on the distance d from the track start over the full length 95 - 6 = 89. At
  // x = 50, d is 44 and 255 / 89 * 44 = 126.07, so blue is 126 and red 129.
  const auto expected = [](int d) {
    return vkx::ui::RGB(vkx::ui::Round(255 - 255.0 / 89 * d), 0, vkx::ui::Round(255.0 / 89 * d));
  };
  EXPECT_EQ(At(shot, 50, 13), expected(44));
  EXPECT_EQ(At(shot, 20, 14), expected(14));
  EXPECT_EQ(At(shot, 96, 13), 0xFFFFFF);
  EXPECT_EQ(changes, 0); // code never announces
}

// Level 70 lies 50 above Min in a range of 100, so 89 * 50 / 100 = 44.5 pixels; the expected value
// goes through Round too, which settles the half by the same rule. Levels -10 and 0 count as 20,
// and 500 as 120.
TEST_F(DrawnSlider, LevelIsClampedToTheRangeAndCountedFromMin) {
  slider.SetMax(120);
  slider.SetMin(20);
  struct Case {
    int level;
    int pixel;
  } cases[] = {{20, 6}, {-10, 6}, {0, 6}, {120, 95}, {500, 95}, {70, 6 + vkx::ui::Round(44.5)}};
  for (const Case& c : cases) {
    slider.SetProgressBarPosition(c.level);
    slider.Layout();
    EXPECT_EQ(slider.MeterPixel(), c.pixel) << c.level;
  }
}

// A refused value leaves the old one standing: 120 and -1 do not pull the position to an end. Min
// must stay strictly below Max, so a limit equal to the other one is refused as well.
TEST_F(DrawnSlider, ValuesOutsideTheRangeAreIgnored) {
  slider.SetTrackBarPosition(40);
  slider.SetTrackBarPosition(120);
  slider.SetTrackBarPosition(-1);
  EXPECT_EQ(slider.TrackBarPosition(), 40);
  slider.SetMin(100); // not below Max
  slider.SetMax(0);   // not above Min
  EXPECT_EQ(slider.Min(), 0);
  EXPECT_EQ(slider.Max(), 100);
  slider.SetMin(-50);
  EXPECT_EQ(slider.Min(), -50);
}

// The thumb is 11 long, so width 11 leaves exactly no track, and 5 and 1 would leave less than
// none. Start and end then meet at 6 with length 0.
TEST(VolumeSlider, TracksWithoutLengthNeverDivideByZero) {
  for (int width : {11, 5, 1}) {
    TKovalinTrackBarAndProgressBar slider;
    slider.SetThumbStyle(dsImage);
    const QImage thumb = Filled(11, 11, qRgb(200, 0, 0));
    slider.SetThumbImageNormal(&thumb);
    slider.resize(width, 21);
    slider.SetProgressBarPosition(60);
    slider.SetTrackBarPosition(30);
    int changes = 0;
    slider.OnChange = [&] { ++changes; };
    Shot(slider);
    EXPECT_EQ(slider.TrackLength(), 0) << width;
    EXPECT_EQ(slider.TrackStart(), 6);
    EXPECT_EQ(slider.TrackEnd(), 6);
    EXPECT_EQ(slider.MeterPixel(), 6);
    // With length 0 no pixel can stand for a value, so the mouse brings the position from 30 down
    // to Min, 0.
    QTest::mousePress(&slider, Qt::LeftButton, {}, QPoint(0, 10));
    QTest::mouseMove(&slider, QPoint(width + 20, 10));
    QTest::mouseRelease(&slider, Qt::LeftButton, {}, QPoint(0, 10));
    EXPECT_EQ(slider.TrackBarPosition(), 0) << width;
  }
}

// Shows and activates the slider, which focus and keys need. The counter is cleared last, so that
// showing the slider cannot add to it.
class SliderInput : public ::testing::Test {
protected:
  void SetUp() override {
    slider.SetGradientBackground(false);
    slider.SetTickStyle(tsNone);
    slider.OnChange = [this] { ++changes; };
    ASSERT_TRUE(ShowActive(slider));
    changes = 0;
  }
  TKovalinTrackBarAndProgressBar slider; // drawn, 100 x 28: track 6..95 of length 89
  int changes = 0;
};

TEST_F(SliderInput, DraggingFollowsTheTrackClampsAndAnnouncesOncePerMove) {
  slider.SetTrackBarPosition(50);
  slider.Layout();
  const QPoint thumb = slider.ThumbRect().ToQRect().center();
  QTest::mousePress(&slider, Qt::LeftButton, {}, thumb);
  EXPECT_EQ(slider.ThumbState(), TKovalinTrackBarAndProgressBar::tsPressed);
  EXPECT_TRUE(slider.hasFocus());
  // The pointer's x is mapped straight to a value: 24 * 100 / 89 = 26.97 gives 27. In the next
  // moves it is held to 6 and 95, and the drag goes on although y = 40 lies below the slider's 28
  // rows.
  QTest::mouseMove(&slider, QPoint(30, 14));
  EXPECT_EQ(slider.TrackBarPosition(), 27); // (30 - 6) * 100 / 89
  QTest::mouseMove(&slider, QPoint(-30, 40));
  EXPECT_EQ(slider.TrackBarPosition(), 0);
  QTest::mouseMove(&slider, QPoint(400, 40));
  EXPECT_EQ(slider.TrackBarPosition(), 100);
  EXPECT_EQ(changes, 3);
  QTest::mouseRelease(&slider, Qt::LeftButton, {}, QPoint(400, 40)); // outside the slide
  EXPECT_EQ(changes, 3);
  EXPECT_EQ(slider.ThumbState(), TKovalinTrackBarAndProgressBar::tsNormal);
}

TEST_F(SliderInput, ReleaseOnTheSlideMovesTheThumbThere) {
  QTest::mouseClick(&slider, Qt::LeftButton, {}, QPoint(60, 14));
  EXPECT_EQ(slider.TrackBarPosition(), 61); // (60 - 6) * 100 / 89 = 60.7
  EXPECT_EQ(changes, 1);
  // Reversed, position 61 puts the thumb at 95 - 54 = 41, covering columns 35 to 45, so the second
  // click at 60 still meets the bare slide.
  slider.SetReversePosition(true);
  QTest::mouseClick(&slider, Qt::LeftButton, {}, QPoint(60, 14));
  EXPECT_EQ(slider.TrackBarPosition(), 39); // (95 - 60) * 100 / 89 = 39.3
  EXPECT_EQ(changes, 2);
  slider.Layout();
  // 0.89 * 39 = 34.71 rounds to 35, which brings the thumb back to the clicked column 60.
  EXPECT_EQ(slider.ThumbPixel(), 95 - vkx::ui::Round(0.89 * 39));
}

TEST_F(SliderInput, KeysStayInRangeButAlwaysAnnounce) {
  slider.SetTrackBarPosition(99);
  QTest::keyClick(&slider, Qt::Key_Right);
  // At 100 already, so the value stays but is announced all the same: four announcements for three
  // real steps.
  QTest::keyClick(&slider, Qt::Key_Up);
  EXPECT_EQ(slider.TrackBarPosition(), 100);
  EXPECT_EQ(changes, 2);
  QTest::keyClick(&slider, Qt::Key_Left);
  QTest::keyClick(&slider, Qt::Key_Down);
  EXPECT_EQ(slider.TrackBarPosition(), 98);
  EXPECT_EQ(changes, 4);
}

TEST_F(SliderInput, WheelStepsOncePerNotch) {
  slider.SetTrackBarPosition(10);
  // Two notches of 120 in one event must make two steps with an announcement for each.
  QWheelEvent up(QPointF(10, 10), QPointF(10, 10), QPoint(), QPoint(0, 240), Qt::NoButton,
                 Qt::NoModifier, Qt::NoScrollPhase, false);
  QApplication::sendEvent(&slider, &up);
  EXPECT_EQ(slider.TrackBarPosition(), 12);
  EXPECT_EQ(changes, 2);
}

TEST_F(SliderInput, HoverWithoutHoverPictureShowsTheNormalThumb) {
  slider.SetThumbStyle(dsImage);
  const QImage normal = Filled(11, 11, qRgb(200, 0, 0));
  const QImage pressed = Filled(11, 11, qRgb(0, 200, 0));
  slider.SetThumbImageNormal(&normal);
  // Without a hover picture the state still becomes tsOver, but the normal red one is painted. The
  // pressed state has its own green picture.
  slider.SetThumbImageHover(nullptr);
  slider.SetThumbImagePressed(&pressed);
  slider.SetTrackBarPosition(50);
  slider.Layout();
  const QPoint centre = slider.ThumbRect().ToQRect().center();
  QTest::mouseMove(&slider, centre);
  EXPECT_EQ(slider.ThumbState(), TKovalinTrackBarAndProgressBar::tsOver);
  EXPECT_EQ(At(Shot(slider), centre.x(), centre.y()), vkx::ui::RGB(200, 0, 0));
  QTest::mousePress(&slider, Qt::LeftButton, {}, centre);
  EXPECT_EQ(At(Shot(slider), centre.x(), centre.y()), vkx::ui::RGB(0, 200, 0));
  QTest::mouseRelease(&slider, Qt::LeftButton, {}, centre);
}

// A tick marks rows 0 and 27 with one pixel each, so counting 0xFF0000 there counts ticks.
// tsManual draws none here, unlike the painted track bar, which draws two.
TEST(VolumeSlider, TicksOnlyInAutoStyle) {
  struct Case {
    TTickStyle style;
    int ticks;
  } cases[] = {{tsAuto, 11}, {tsManual, 0}, {tsNone, 0}};
  for (const Case& c : cases) {
    TKovalinTrackBarAndProgressBar slider;
    slider.SetGradientBackground(false);
    slider.SetColor(0xFFFFFF);
    slider.SetTickStyle(c.style);
    const QImage shot = Shot(slider);
    EXPECT_EQ(CountColor(shot, QRect(0, 0, 100, 1), 0xFF0000), c.ticks) << int(c.style);
    EXPECT_EQ(CountColor(shot, QRect(0, 27, 100, 1), 0xFF0000), c.ticks) << int(c.style);
  }
}

TEST(VolumeSlider, SlidePictureSetsTheLengthAlongTheTrack) {
  // The picture's height of 69 replaces the 50 along the track, while the width across it stays 21
  // although the picture is 9 wide.
  TKovalinTrackBarAndProgressBar vertical;
  vertical.resize(21, 50);
  vertical.SetOrientation(trVertical);
  const QImage slide = Filled(9, 69, qRgb(0, 0, 200));
  vertical.SetSlideImage(&slide);
  EXPECT_EQ(vertical.size(), QSize(21, 69));
  // No picture: the old one stays but is not used.
  vertical.SetSlideImage(nullptr);
  EXPECT_EQ(vertical.SlideImage().size(), QSize(9, 69));
}
