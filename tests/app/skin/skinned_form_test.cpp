// The skinned form's frame rings, caption, close button and dragging.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QMouseEvent>
#include <QPalette>
#include <QThread>
#include <QWidget>
#include <QWindow>

#include "skin/kv_form.h"
#include "skin/kv_gradient.h"

using namespace vkx::skin;
using vkx::ui::TColor;

namespace {

// Checks a skinned form by what it paints and how it answers the mouse. Prepare gives a form a
// known size and known colours, grab paints it into a picture, and pixels are compared with values
// worked out from the frame and caption rules. Painting also sets state: the caption gradient is
// drawn and the close button's rectangle is filled in then, so grab has to come before a check
// that relies on either. Mouse events go straight to the form or its client widget and are handled
// before the call returns.
constexpr TColor kFrame = 0x0000F0, kShadow = 0x00F000, kHighlite = 0xF00000;
constexpr TColor kMinorShadow = 0x00A0A0, kMinorHighlite = 0xA000A0, kFace = 0x303030;

// Turns a TColor, which has red in its low byte, into an RGB value with alpha cleared, to compare
// with a pixel masked the same way. For example, 0x0000F0 becomes 0xF00000.
QRgb Q(TColor c) {
  return vkx::ui::ToQRgb(c) & 0xFFFFFF;
}

// Sets the client size, so the window itself measures 120 by 50 plus whatever frame and caption
// the style adds. The final show() does not paint yet; a test that needs painted state must grab
// the form.
void Prepare(TKovalinForm& form, TFormBorderStyle style) {
  form.SetBorderStyle(style);
  form.SetClientWidth(120);
  form.SetClientHeight(50);
  form.SetColor(kFace);
  form.SetFrameColor(kFrame);
  form.SetShadowColor(kShadow);
  form.SetHighliteColor(kHighlite);
  form.SetMinorShadowColor(kMinorShadow);
  form.SetMinorHighliteColor(kMinorHighlite);
  form.SetGradientColorBegin(0x000000);
  form.SetGradientColorEnd(0xFFFFFF);
  form.SetGradientStyle(gsLinearV);
  form.show();
}

// The colour the frame formulas give to window pixel (x, y), or -1 inside caption and client.
long long ExpectedFrame(int x, int y, int w, int h, int b) {
  // The distance to the nearest window edge, 0 on the outermost line. A frame 2 wide has rings 0
  // and 1, one 6 wide has rings 0 to 5.
  const int ring = std::min({x, y, w - 1 - x, h - 1 - y});
  // The result is signed and wider than a colour, so -1 cannot clash with a colour value, which is
  // at most 0xFFFFFF.
  if (ring >= b) {
    return -1;
  }
  if (ring == 0) {
    return Q(kFrame);
  }
  if (ring > 3) {
    return Q(kFace); // what the window system painted
  }
  const int left = ring, top = ring, right = w - 1 - ring, bottom = h - 1 - ring;
  // Decides the corners: bottom left and bottom right belong to the shadow, top left and top right
  // to the highlight. With a window 124 wide, ring 1 has its right line at x = 122, so (122, 1) is
  // highlight and (122, 2) is already shadow.
  const bool shadow = (y == bottom && x < right) || (x == right && y > top);
  // Ring 1 takes the main pair of colours, rings 2 and 3 share the minor pair.
  const TColor s = ring == 1 ? kShadow : kMinorShadow;
  const TColor hl = ring == 1 ? kHighlite : kMinorHighlite;
  (void)left;
  return Q(shadow ? s : hl);
}

} // namespace

// The parameter pairs a border style with the frame width in pixels expected for it.
class FrameRings : public ::testing::TestWithParam<std::pair<TFormBorderStyle, int>> {};

TEST_P(FrameRings, EveryFramePixelFollowsTheRingRules) {
  const auto [style, border] = GetParam();
  TKovalinForm form;
  Prepare(form, style);
  const QImage shot = form.grab().toImage();
  const int w = shot.width(), h = shot.height();
  ASSERT_EQ(w, 120 + 2 * border);
  ASSERT_EQ((w - form.ClientWidth()) / 2, border);
  int checked = 0;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const long long expected = ExpectedFrame(x, y, w, h, border);
      if (expected < 0) {
        continue;
      }
      ASSERT_EQ(shot.pixel(x, y) & 0xFFFFFF, static_cast<QRgb>(expected)) << x << "," << y;
      ++checked;
    }
  }
  // Fails if the loop skipped the whole picture and so compared nothing.
  EXPECT_GT(checked, 0);
}

// Width 2 ends after the main shadow and highlight line. Width 6 also reaches the minor rings 2
// and 3 and the plain rings 4 and 5.
INSTANTIATE_TEST_SUITE_P(TwoWidths, FrameRings,
                         ::testing::Values(std::make_pair(bsSingle, 2),
                                           std::make_pair(bsSizeable, 6)));

TEST(SkinnedForm, CaptionIsTheStretchedGradient) {
  TKovalinForm form;
  Prepare(form, bsDialog);
  const QImage shot = form.grab().toImage();
  const int b = 3, w = shot.width(), h = shot.height();
  // The caption fills the space between the top frame and the client area, so its lower edge is
  // measured up from the bottom of the window.
  const int capTop = b, capBottom = h - b - form.ClientHeight();
  const int capH = capBottom - capTop;
  ASSERT_EQ(capH, FrameMetricsOf(bsDialog).Caption);
  for (int y = capTop; y < capBottom; ++y) {
    // The pattern counts as 256 rows, each as bright as its index. In a caption 18 rows high, for
    // example, row 9 would take 9 * 256 / 18 = 128, a middle grey.
    const int v = (y - capTop) * 256 / capH; // nearest pattern row; black to white ramp
    // Left end, middle and right end must agree, since a vertical ramp has a single colour in each
    // row.
    for (int x : {b, w / 2, w - b - 1}) {
      ASSERT_EQ(shot.pixel(x, y) & 0xFFFFFF, static_cast<QRgb>(qRgb(v, v, v) & 0xFFFFFF))
          << x << "," << y;
    }
  }
}

// The caption's pattern is drawn at the form's first paint, not when the form is created or
// skinned: a form that is never shown, or has no caption, holds no pattern; a caption changed
// after its first paint shows the change.
TEST(SkinnedForm, CaptionGradientIsDrawnAtFirstPaintAndFollowsLaterChanges) {
  TKovalinForm hidden;
  hidden.SetBorderStyle(bsDialog);
  hidden.SetGradientStyle(gsLinearV);
  hidden.SetGradientColorBegin(0x000000);
  EXPECT_FALSE(hidden.CaptionGradient().PatternHeld());

  TKovalinForm captionless;
  Prepare(captionless, bsNone);
  // Unlike the hidden form this one is painted, so the count of 0 comes from the missing caption
  // alone.
  captionless.grab();
  EXPECT_EQ(captionless.CaptionGradient().DrawCount(), 0);

  TKovalinForm form;
  Prepare(form, bsDialog);
  const int b = 3;
  const int last = b + FrameMetricsOf(bsDialog).Caption - 1; // the caption's bottom row
  QImage shot = form.grab().toImage();
  // Prepare changes the gradient several times, yet one drawing at the paint covers them all.
  EXPECT_EQ(form.CaptionGradient().DrawCount(), 1);
  EXPECT_EQ(shot.pixel(form.width() / 2, b) & 0xFFFFFF, Q(0x000000));
  EXPECT_EQ(shot.pixel(form.width() / 2, last) & 0xFFFFFF, shot.pixel(b, last) & 0xFFFFFF);
  // The bottom row does not reach the end colour exactly: in a caption of 18 rows it would take 17
  // * 256 / 18 = 241. Hence a lower bound and not 255.
  EXPECT_GE(qBlue(shot.pixel(form.width() / 2, last)), 200);
  EXPECT_GE(qGreen(shot.pixel(form.width() / 2, last)), 200);

  form.SetGradientColorEnd(0x0000FF); // a skin change after the first paint: pure red
  shot = form.grab().toImage();
  EXPECT_EQ(form.CaptionGradient().DrawCount(), 2);
  EXPECT_GE(qRed(shot.pixel(form.width() / 2, last)), 200);
  // Green and blue are 0 at both ends of the new gradient, so here an exact 0 can be expected.
  EXPECT_EQ(qGreen(shot.pixel(form.width() / 2, last)), 0);
  EXPECT_EQ(qBlue(shot.pixel(form.width() / 2, last)), 0);
}

// Without a frame the window is as large as its client area, and the corner pixel, which other
// styles give the frame colour, shows the form's own colour.
TEST(SkinnedForm, NoBorderPaintsNoFrameNorCaption) {
  TKovalinForm form;
  Prepare(form, bsNone);
  EXPECT_EQ(form.width(), 120);
  EXPECT_EQ(form.height(), 50);
  const QImage shot = form.grab().toImage();
  EXPECT_EQ(shot.pixel(0, 0) & 0xFFFFFF, Q(kFace));
}

namespace {

void Mouse(QWidget* target, QEvent::Type type, QPoint pos, Qt::MouseButton button) {
  // A release reports no button held, a press or a move reports the left one. A move sent after a
  // release therefore still looks like a drag, and the form has to know by itself whether a press
  // is under way.
  const Qt::MouseButtons buttons =
      type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton;
  // The global position is worked out from where the target is now, so once the form has moved,
  // the same local point gives another screen point.
  QMouseEvent event(type, QPointF(pos), QPointF(target->mapToGlobal(pos)), button, buttons,
                    Qt::NoModifier);
  QApplication::sendEvent(target, &event);
}

} // namespace

TEST(SkinnedForm, CloseButtonPressMoveRelease) {
  vkx::ui::TImageList close(15, 15);
  QImage normal(15, 15, QImage::Format_RGB32), pressed(15, 15, QImage::Format_RGB32);
  normal.fill(QColor(10, 200, 10));
  pressed.fill(QColor(200, 10, 10));
  close.Add(normal);
  close.Add(pressed);
  TKovalinForm form;
  form.SetCloseButtonImageList(&close);
  Prepare(form, bsSingle);
  EXPECT_TRUE(form.CloseButtonRect().IsEmpty()); // nothing hits before the first paint
  QImage shot = form.grab().toImage();
  const vkx::ui::TRect r = form.CloseButtonRect();
  // The button sits against the right frame, just under the top one: in a window 124 wide with a
  // frame of 2 its left edge is 124 - 2 - 15 = 107.
  EXPECT_EQ(r, vkx::ui::Bounds(form.width() - 2 - 15, 2, 15, 15));
  const QPoint inside(r.Left + 7, r.Top + 7), outside(20, 8);
  EXPECT_EQ(shot.pixel(inside), QColor(10, 200, 10).rgb());

  Mouse(&form, QEvent::MouseButtonPress, inside, Qt::LeftButton);
  EXPECT_TRUE(form.CloseButtonDown());
  EXPECT_EQ(form.CloseButtonImageIndex(), 1);
  EXPECT_EQ(form.grab().toImage().pixel(inside), QColor(200, 10, 10).rgb());
  // Leaving the button while it is held brings back the normal picture, index 0.
  Mouse(&form, QEvent::MouseMove, outside, Qt::NoButton);
  EXPECT_EQ(form.CloseButtonImageIndex(), 0);
  Mouse(&form, QEvent::MouseButtonRelease, outside, Qt::LeftButton);
  EXPECT_FALSE(form.CloseButtonDown());
  EXPECT_TRUE(form.isVisible()); // released off the button: stays open

  Mouse(&form, QEvent::MouseButtonPress, inside, Qt::LeftButton);
  Mouse(&form, QEvent::MouseMove, outside, Qt::NoButton);
  // The press survives leaving the button: coming back shows the pressed picture again, and a
  // release there still closes the form.
  Mouse(&form, QEvent::MouseMove, inside, Qt::NoButton);
  EXPECT_EQ(form.CloseButtonImageIndex(), 1);
  Mouse(&form, QEvent::MouseButtonRelease, inside, Qt::LeftButton);
  EXPECT_EQ(form.CloseButtonImageIndex(), 0);
  EXPECT_FALSE(form.isVisible()); // released on the button: closed
}

TEST(SkinnedForm, WithoutCloseListACaptionPressNeverCloses) {
  TKovalinForm form;
  Prepare(form, bsSingle);
  (void)form.grab();
  // This point lies inside the square a close button would fill, so only the missing image list
  // keeps the form open.
  Mouse(&form, QEvent::MouseButtonPress, QPoint(form.width() - 5, 5), Qt::LeftButton);
  Mouse(&form, QEvent::MouseButtonRelease, QPoint(form.width() - 5, 5), Qt::LeftButton);
  EXPECT_TRUE(form.isVisible());
}

TEST(SkinnedForm, ClientDragMovesTheFormOnlyWithFullWindowMoving) {
  TKovalinForm form;
  Prepare(form, bsNone);
  form.move(100, 100);
  const QPoint start = form.pos();
  Mouse(form.Client(), QEvent::MouseButtonPress, QPoint(10, 10), Qt::LeftButton);
  Mouse(form.Client(), QEvent::MouseMove, QPoint(30, 25), Qt::NoButton);
  EXPECT_EQ(form.pos(), start);
  Mouse(form.Client(), QEvent::MouseButtonRelease, QPoint(30, 25), Qt::LeftButton);

  // A window system that moves windows itself (a window manager on X11) takes the move over;
  // the offscreen platform this suite runs on cannot, so there the form follows the mouse.
  form.SetFullWindowMoving(true);
  // A click is not a move: after a press and its release the form stays where it is.
  Mouse(form.Client(), QEvent::MouseButtonPress, QPoint(10, 10), Qt::LeftButton);
  Mouse(form.Client(), QEvent::MouseButtonRelease, QPoint(10, 10), Qt::LeftButton);
  // The form was released before this move, so it must stay put although the event reports the
  // left button as held.
  Mouse(form.Client(), QEvent::MouseMove, QPoint(60, 45), Qt::NoButton);
  EXPECT_FALSE(form.Dragging());
  EXPECT_EQ(form.pos(), start);
  // A press moves nothing until it is dragged past the drag distance.
  Mouse(form.Client(), QEvent::MouseButtonPress, QPoint(10, 10), Qt::LeftButton);
  EXPECT_FALSE(form.Dragging());
  // The mouse goes 20 right and 15 down from the press, well past the drag distance, and the form
  // must follow by that same offset.
  Mouse(form.Client(), QEvent::MouseMove, QPoint(30, 25), Qt::NoButton);
  if (QGuiApplication::platformName() != QLatin1String("offscreen") && !form.Dragging()) {
    return; // the window system moves it
  }
  ASSERT_TRUE(form.Dragging());
  EXPECT_EQ(form.pos(), start + QPoint(20, 15));
  Mouse(form.Client(), QEvent::MouseButtonRelease, QPoint(30, 25), Qt::LeftButton);
  EXPECT_FALSE(form.Dragging());
}

TEST(SkinnedForm, BackgroundBitmapSetsTheClientSizeAndNullKeepsIt) {
  QImage background(300, 200, QImage::Format_RGB32);
  background.fill(QColor(1, 2, 3));
  // Marks the last pixel, so finding it at (299, 199) later shows that the picture is drawn from
  // the corner at its own size.
  background.setPixel(299, 199, qRgb(9, 9, 9));
  TKovalinForm form;
  Prepare(form, bsSingle);
  form.SetBackgroundBitmap(&background);
  EXPECT_EQ(form.ClientWidth(), 300);
  EXPECT_EQ(form.ClientHeight(), 200);
  // Null does not clear the background: the earlier picture stays set and is still painted.
  form.SetBackgroundBitmap(nullptr);
  EXPECT_EQ(form.BackgroundBitmap(), &background);
  const QImage client = form.Client()->grab().toImage();
  EXPECT_EQ(client.pixel(299, 199), qRgb(9, 9, 9));
}

// Threads of this process with `name`, from /proc.
int ThreadsNamed(const QByteArray& name) {
  // The directory holds one entry for each thread of the process. Without /proc the list is empty
  // and the count is 0.
  const QDir tasks(QStringLiteral("/proc/self/task"));
  int n = 0;
  for (const QString& task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    QFile comm(tasks.filePath(task + QStringLiteral("/comm")));
    // The file ends with a newline, hence the trim. A thread that ends between the listing and the
    // open is simply not counted.
    if (comm.open(QIODevice::ReadOnly) && comm.readAll().trimmed() == name) {
      ++n;
    }
  }
  return n;
}

// A main-window-sized background around opaque controls (a paint region of many rectangles)
// shows pixel for pixel where no control covers it, and painting it, on the screen and into a
// picture, leaves no worker threads behind in the program.
TEST(SkinnedForm, ABackgroundAroundOpaqueControlsShowsWholeAndStartsNoWorkerThreads) {
  QImage background(294, 402, QImage::Format_RGB32);
  for (int y = 0; y < background.height(); ++y) {
    for (int x = 0; x < background.width(); ++x) {
      // Neighbouring pixels differ and the pattern repeats only after 256 pixels, so a background
      // shifted by a few pixels would be noticed.
      background.setPixel(x, y, qRgb(x % 256, y % 256, (x * 7 + y * 3) % 256));
    }
  }
  TKovalinForm form;
  form.SetBorderStyle(bsNone);
  form.SetBackgroundBitmap(&background);
  const QColor control(10, 200, 30);
  const QRect controls[] = {{20, 30, 60, 40},
                            {150, 30, 100, 25},
                            {40, 200, 200, 30},
                            {10, 350, 20, 20},
                            {200, 300, 60, 80}};
  for (const QRect& where : controls) {
    auto* child = new QWidget(form.Client());
    // The widget fills itself with its palette's Window colour, which is opaque, so the background
    // must not show through it.
    child->setAutoFillBackground(true);
    QPalette palette = child->palette();
    palette.setColor(QPalette::Window, control);
    child->setPalette(palette);
    child->setGeometry(where);
  }
  // Counted before the form is shown, so that pool threads left by earlier tests are not blamed on
  // this painting.
  const int pooledBefore = ThreadsNamed("Thread (pooled)");
  form.show();
  // Waits up to 200 * 10 ms, about two seconds, for the window to be exposed and stops as soon as
  // it is.
  for (int i = 0; i < 200 && !(form.windowHandle() && form.windowHandle()->isExposed()); ++i) {
    QCoreApplication::processEvents();
    QThread::msleep(10);
  }
  ASSERT_TRUE(form.windowHandle() && form.windowHandle()->isExposed());
  QCoreApplication::processEvents(); // the exposed window painted into its backing store
  const QImage shot = form.Client()->grab().toImage().convertToFormat(QImage::Format_RGB32);
  ASSERT_EQ(shot.size(), background.size());
  // Mismatches are counted and reported once, since a check for each of the 294 * 402 pixels could
  // flood the output.
  int wrong = 0;
  for (int y = 0; y < shot.height(); ++y) {
    for (int x = 0; x < shot.width(); ++x) {
      const bool covered = std::any_of(std::begin(controls), std::end(controls),
                                       [&](const QRect& r) { return r.contains(x, y); });
      const QRgb expected = covered ? control.rgb() : background.pixel(x, y);
      wrong += (shot.pixel(x, y) & 0xFFFFFF) != (expected & 0xFFFFFF);
    }
  }
  EXPECT_EQ(wrong, 0) << "pixels unlike the background or the controls";
  EXPECT_EQ(ThreadsNamed("Thread (pooled)"), pooledBefore) << "worker threads left by painting";
}

TEST(SkinnedForm, GradientRotationReadsBackClamped) {
  TKovalinForm form;
  // 150 lies above the upper limit and is cut to 100, while -30 is in range and comes back
  // unchanged, sign included.
  form.SetGradientRotation(150);
  EXPECT_EQ(form.GradientRotation(), 100);
  form.SetGradientRotation(-30);
  EXPECT_EQ(form.GradientRotation(), -30);
}

TEST(SkinnedForm, ColourKeyCutsTheKeyedBackgroundPixelsOutOfTheWindow) {
  QImage background(40, 30, QImage::Format_RGB32);
  background.fill(QColor(200, 200, 200));
  background.setPixel(0, 0, qRgb(255, 0, 255));
  background.setPixel(39, 29, qRgb(255, 0, 255));
  TKovalinForm form;
  // Without a border the background starts at the window's corner, so picture and region
  // coordinates are the same.
  form.SetBorderStyle(bsNone);
  form.SetBackgroundBitmap(&background);
  EXPECT_TRUE(form.ColorKeyRegion().contains(QPoint(0, 0))); // keying off: whole window
  form.SetTransparentColor(true);
  // Red and blue are equal in this colour, so it reads the same in TColor order and in the qRgb
  // order used for the pixels above.
  form.SetTransparentColorValue(0xFF00FF);
  const QRegion region = form.ColorKeyRegion();
  EXPECT_FALSE(region.contains(QPoint(0, 0)));
  EXPECT_FALSE(region.contains(QPoint(39, 29)));
  // The direct neighbour of a keyed pixel stays, so the cut is exact to the pixel.
  EXPECT_TRUE(region.contains(QPoint(1, 0)));
  EXPECT_TRUE(region.contains(QPoint(20, 15)));
}
