// The bitmap button: face choice, slices, crop shape, auto repeat and the press flash.
#include <gtest/gtest.h>

#include <QApplication>
#include <QEnterEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <malloc.h>
#include <memory>
#include <vector>

#include "skin/kv_bitmap_button.h"

using namespace vkx::skin;

namespace {

// A timer the test fires by hand.
class FakeTimer : public vkx::ui::TTimer {
public:
  // The setters only record what the button asked for. No clock runs, so a test reads the interval
  // and the enabled state back at once and decides itself when time has passed.
  void SetInterval(int ms) override { interval = ms; }
  int Interval() const override { return interval; }
  void SetEnabled(bool on) override { enabled = on; }
  bool Enabled() const override { return enabled; }
  // A stopped timer ignores the tick, as a real one would, so a test can't make the button act on
  // a timer it has already switched off.
  void Tick() {
    if (enabled) {
      Fire();
    }
  }
  // Differs from the 300 and 120 the tests expect, so those checks pass only if the button really
  // set an interval.
  int interval = 1000;
  bool enabled = false;
};

// Gives the button its timers and keeps raw pointers to them. The button's side owns the timers,
// so the pointers are good only while they live there. The factory captures this, so a Timers
// object is declared before the button that uses it.
struct Timers {
  std::vector<FakeTimer*> made;
  vkx::ui::TTimerFactory Factory() {
    return [this] {
      auto timer = std::make_unique<FakeTimer>();
      // The raw pointer is noted before the return moves ownership out of this function.
      made.push_back(timer.get());
      return timer;
    };
  }
  // Which timer is which rests on the order the button asks for them: press flash first, auto
  // repeat second. Swapping the two factory calls in the button would break the tests here. With
  // at(), a timer not yet made throws instead of reading past the end.
  FakeTimer& Press() { return *made.at(0); }
  FakeTimer& Repeat() { return *made.at(1); }
};

// RGB32 pixels read back with alpha 0xFF, which is why the colours compared with pixel() are all
// written as 0xFF......
QImage Solid(int w, int h, QRgb colour) {
  QImage image(w, h, QImage::Format_RGB32);
  image.fill(colour);
  return image;
}

// Delivers one event synchronously at the point (2, 2), so its effect can be checked on the next
// line. Enter needs its own event class and Leave a plain one; every other type is sent as a mouse
// event. The button argument counts only for the latter.
void Send(QWidget* w, QEvent::Type type, Qt::MouseButton button = Qt::LeftButton) {
  if (type == QEvent::Enter) {
    QEnterEvent e(QPointF(2, 2), QPointF(2, 2), QPointF(w->mapToGlobal(QPoint(2, 2))));
    QApplication::sendEvent(w, &e);
    return;
  }
  if (type == QEvent::Leave) {
    QEvent e(QEvent::Leave);
    QApplication::sendEvent(w, &e);
    return;
  }
  // Qt reports the buttons still down after the event: a press includes its own button, a release
  // no longer does.
  const Qt::MouseButtons held = type == QEvent::MouseButtonRelease ? Qt::NoButton : button;
  QMouseEvent e(type, QPointF(2, 2), QPointF(w->mapToGlobal(QPoint(2, 2))), button, held,
                Qt::NoModifier);
  QApplication::sendEvent(w, &e);
}

// One distinct colour for each face, so a single pixel tells which was painted. Red is what a
// button without any face is expected to show.
constexpr QRgb kNormal = 0xFF101010, kHover = 0xFF202020, kPressed = 0xFF303030,
               kDisabled = 0xFF404040, kRed = 0xFFFF0000;

} // namespace

// One row of the table: over and down are sent as events, pressed and enabled go through the
// setters, and the has... flags say which faces the button is given.
struct FaceCase {
  const char* name;
  bool over, down, pressed, enabled;
  bool hasHover, hasPressed, hasDisabled, hasNormal;
  QRgb expected;
};

// GoogleTest finds this overload by argument lookup and prints the row's name on a failure instead
// of the bytes of the struct.
void PrintTo(const FaceCase& c, std::ostream* os) {
  *os << c.name;
}

class FaceChoice : public ::testing::TestWithParam<FaceCase> {};

TEST_P(FaceChoice, PaintsTheChosenFace) {
  const FaceCase& c = GetParam();
  Timers timers;
  TKvBitmapButton button(nullptr, timers.Factory());
  button.resize(20, 10);
  // All four match the button's 20 by 10, since a face of another size is refused.
  const QImage n = Solid(20, 10, kNormal), h = Solid(20, 10, kHover), p = Solid(20, 10, kPressed),
               d = Solid(20, 10, kDisabled);
  if (c.hasNormal) {
    ASSERT_TRUE(button.SetNormalFace(&n));
  }
  if (c.hasHover) {
    ASSERT_TRUE(button.SetHoverFace(&h));
  }
  if (c.hasPressed) {
    ASSERT_TRUE(button.SetPressedFace(&p));
  }
  if (c.hasDisabled) {
    ASSERT_TRUE(button.SetDisabledFace(&d));
  }
  button.show();
  if (c.over) {
    Send(&button, QEvent::Enter);
  }
  if (c.down) {
    Send(&button, QEvent::MouseButtonPress);
  }
  // Set after the events, so the disabled rows first take the hover and the press as an enabled
  // button and must still end up with the disabled face.
  button.SetPressed(c.pressed);
  button.SetEnabled(c.enabled);
  EXPECT_EQ(button.grab().toImage().pixel(10, 5), c.expected) << c.name;
}

// The rows fix the order of choice: disabled first, then pressed (by the flag, or held down with
// the pointer over it), then hover. A missing face falls back to the normal one and not to the
// next in line: "pressed without face" has a hover face and still expects kNormal.
INSTANTIATE_TEST_SUITE_P(
    Table, FaceChoice,
    ::testing::Values(
        FaceCase{"idle", false, false, false, true, true, true, true, true, kNormal},
        FaceCase{"hover", true, false, false, true, true, true, true, true, kHover},
        FaceCase{"hover without face", true, false, false, true, false, true, true, true, kNormal},
        FaceCase{"down over", true, true, false, true, true, true, true, true, kPressed},
        FaceCase{"down off the button", false, true, false, true, true, true, true, true, kNormal},
        FaceCase{"pressed flag", false, false, true, true, true, true, true, true, kPressed},
        FaceCase{"pressed without face", true, true, false, true, true, false, true, true, kNormal},
        FaceCase{"disabled", true, false, false, false, true, true, true, true, kDisabled},
        FaceCase{"disabled pressed", true, true, true, false, true, true, true, true, kDisabled},
        FaceCase{"disabled without face", false, false, false, false, true, true, false, true,
                 kNormal},
        FaceCase{"no faces at all", false, false, false, true, false, false, false, false, kRed},
        FaceCase{"hover only", true, false, false, true, true, false, false, false, kHover}),
    [](const ::testing::TestParamInfo<FaceCase>& info) {
      // Test names may hold only letters, digits and underscores, so "hover without face" becomes
      // "hover_without_face". Two rows must not become equal this way, as names have to be unique.
      std::string name = info.param.name;
      for (char& ch : name) {
        // The cast matters because isalnum is undefined for negative char values.
        if (!isalnum(static_cast<unsigned char>(ch))) {
          ch = '_';
        }
      }
      return name;
    });

TEST(BitmapButton, FaceOfAnotherSizeIsRefused) {
  TKvBitmapButton button;
  button.resize(73, 15);
  const QImage ok = Solid(73, 15, kNormal), wrong = Solid(72, 15, kHover);
  EXPECT_TRUE(button.SetNormalFace(&ok));
  EXPECT_FALSE(button.SetNormalFace(&wrong));
  EXPECT_FALSE(button.SetNormalFace(nullptr));
  // The good face was set first, so this shows that the refused calls left it in place.
  EXPECT_EQ(button.FaceImage(TKvBitmapButton::Face::Normal).pixel(0, 0), kNormal);
}

TEST(BitmapButton, SlicesAreStretchedToTheButton) {
  TKvBitmapButton button;
  button.resize(30, 23);
  const QImage left = Solid(7, 20, 0xFF0000FF), middle = Solid(1, 20, 0xFF00FF00),
               right = Solid(7, 20, 0xFFFF0000);
  EXPECT_FALSE(button.SetNormalFaceSlices(&left, nullptr, &right));
  ASSERT_TRUE(button.SetNormalFaceSlices(&left, &middle, &right));
  const QImage& face = button.FaceImage(TKvBitmapButton::Face::Normal);
  ASSERT_EQ(face.size(), QSize(30, 23));
  // The caps keep their 7 columns and the one-pixel middle fills the remaining 30 - 14 = 16,
  // columns 7 to 22. Row 22 lies beyond the 20 rows of the slices, so it is there only if the
  // height was stretched too.
  EXPECT_EQ(face.pixel(6, 22), 0xFF0000FFu);
  EXPECT_EQ(face.pixel(7, 0), 0xFF00FF00u);
  EXPECT_EQ(face.pixel(22, 12), 0xFF00FF00u);
  EXPECT_EQ(face.pixel(23, 12), 0xFFFF0000u);
}

// Of the faces given as slices only the normal one is drawn at once: the hover, pressed and
// disabled faces of a button nobody points at, presses or disables hold no pixels of their own.
// Each is drawn when first wanted, at the size the button had when its slices were given.
TEST(BitmapButton, FacesOtherThanTheNormalOneAreDrawnWhenFirstWanted) {
  constexpr int kButtons = 12, kWidth = 300, kHeight = 100;
  constexpr std::size_t kFaceBytes = std::size_t{kWidth} * kHeight * 4;
  const QRgb colours[4] = {0xFF102030, 0xFF405060, 0xFF708090, 0xFFA0B0C0};
  std::vector<QImage> slices;
  // Three slices a colour, in the order normal, hover, pressed, disabled; the indices below and
  // the faces array further down rely on it.
  for (const QRgb colour : colours) {
    slices.push_back(Solid(5, kHeight, 0xFF0000FF));
    slices.push_back(Solid(1, kHeight, colour));
    slices.push_back(Solid(5, kHeight, 0xFFFF0000));
  }
  // Adds the bytes in use in the malloc arenas to those in mapped blocks, since an image buffer
  // may come from either. mallinfo2 belongs to glibc.
  const auto heap = [] {
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
  };
  std::vector<std::unique_ptr<TKvBitmapButton>> buttons;
  // Taken after the slices are made, so they don't count as growth; the vector keeps the buttons
  // alive until the second reading.
  const std::size_t before = heap();
  for (int i = 0; i < kButtons; ++i) {
    auto button = std::make_unique<TKvBitmapButton>();
    button->resize(kWidth, kHeight);
    const QImage* s = slices.data();
    ASSERT_TRUE(button->SetNormalFaceSlices(&s[0], &s[1], &s[2]));
    ASSERT_TRUE(button->SetHoverFaceSlices(&s[3], &s[4], &s[5]));
    ASSERT_TRUE(button->SetPressedFaceSlices(&s[6], &s[7], &s[8]));
    ASSERT_TRUE(button->SetDisabledFaceSlices(&s[9], &s[10], &s[11]));
    buttons.push_back(std::move(button));
  }
  const std::size_t grown = heap() - before;
  // A face takes 300 * 100 * 4 = 120,000 bytes, so twelve normal faces take 1,440,000 and the
  // limit is 2,160,000. The spare half covers the buttons themselves; drawing all four faces would
  // take 5,760,000.
  EXPECT_LT(grown, kButtons * kFaceBytes * 3 / 2) << "more than the normal faces were drawn";
  // Drawn when wanted, at the size given with the slices.
  TKvBitmapButton& first = *buttons.front();
  // The new size must not show in the faces: those drawn only now still have to come out at 300 by
  // 100.
  first.resize(50, 20);
  const TKvBitmapButton::Face faces[] = {
      TKvBitmapButton::Face::Normal, TKvBitmapButton::Face::Hover, TKvBitmapButton::Face::Pressed,
      TKvBitmapButton::Face::Disabled};
  for (int f = 0; f < 4; ++f) {
    const QImage& face = first.FaceImage(faces[f]);
    ASSERT_EQ(face.size(), QSize(kWidth, kHeight)) << f;
    EXPECT_EQ(face.pixel(4, kHeight - 1), 0xFF0000FFu) << f;
    EXPECT_EQ(face.pixel(kWidth / 2, 0), colours[f]) << f;
    EXPECT_EQ(face.pixel(kWidth - 1, kHeight / 2), 0xFFFF0000u) << f;
  }
}

TEST(BitmapButton, CropCutsEveryPixelOfTheCornerColour) {
  TKvBitmapButton button;
  button.resize(10, 8);
  QImage face = Solid(10, 8, 0xFF336699);
  const QRgb key = 0xFFFF00FF;
  face.setPixel(0, 0, key);
  face.setPixel(9, 7, key);
  face.setPixel(4, 4, key); // a hole inside
  ASSERT_TRUE(button.SetNormalFace(&face));
  EXPECT_FALSE(button.ShapeApplied()); // normal mode: no shape
  button.SetPaintMode(pmCrop);
  ASSERT_TRUE(button.ShapeApplied());
  const QRegion mask = button.mask();
  for (int y = 0; y < 8; ++y) {
    for (int x = 0; x < 10; ++x) {
      // Of the 80 pixels the three in the key colour are cut, the inner hole included, and 77
      // stay. The corners (9, 0) and (0, 7) have the body colour and remain.
      EXPECT_EQ(mask.contains(QPoint(x, y)), face.pixel(x, y) != key) << x << "," << y;
    }
  }
  button.SetPaintMode(pmNormal);
  EXPECT_FALSE(button.ShapeApplied());
  EXPECT_TRUE(button.mask().isEmpty()); // the full rectangle again
}

// A shaped or keyed button shows what lies under its corners, never the key colour: on a child
// the shape cuts the pixels away, and the face is drawn without them where no shape applies (a
// top-level window on a platform without window shapes).
TEST(BitmapButton, CroppedAndKeyedFacesShowNoKeyColour) {
  const QRgb key = 0xFFFF00FF, body = 0xFF336699, under = 0xFF20C040;
  QImage face = Solid(12, 9, body);
  for (QPoint corner : {QPoint(0, 0), QPoint(11, 0), QPoint(0, 8), QPoint(11, 8)}) {
    face.setPixel(corner, key);
  }
  for (TPaintMode mode : {pmCrop, pmTransparent}) {
    SCOPED_TRACE(mode);
    QWidget parent;
    parent.resize(30, 20);
    QPalette palette = parent.palette();
    palette.setColor(QPalette::Window, QColor(under));
    parent.setPalette(palette);
    parent.setAutoFillBackground(true);
    auto* child = new TKvBitmapButton(&parent);
    child->resize(12, 9);
    child->move(5, 5);
    ASSERT_TRUE(child->SetNormalFace(&face));
    child->SetPaintMode(mode);
    parent.show();
    const QImage shot = parent.grab().toImage().convertToFormat(QImage::Format_RGB32);
    // Parent coordinates: the child sits at (5, 5), so its corners (0, 0) and (11, 8) are (5, 5)
    // and (16, 13) here, and (10, 9) is its pixel (5, 4).
    EXPECT_EQ(shot.pixel(5, 5), under);
    EXPECT_EQ(shot.pixel(16, 13), under);
    EXPECT_EQ(shot.pixel(10, 9), body);

    TKvBitmapButton alone;
    alone.resize(12, 9);
    ASSERT_TRUE(alone.SetNormalFace(&face));
    alone.SetPaintMode(mode);
    alone.clearMask(); // as where window shapes do not apply
    alone.show();
    const QImage own = alone.grab().toImage().convertToFormat(QImage::Format_RGB32);
    for (QPoint corner : {QPoint(0, 0), QPoint(11, 0), QPoint(0, 8), QPoint(11, 8)}) {
      // Only the absence of the key is checked, not which colour stands there instead.
      EXPECT_NE(own.pixel(corner), key) << corner.x() << "," << corner.y();
    }
    EXPECT_EQ(own.pixel(6, 4), body);
  }
}

TEST(BitmapButton, AutoRepeatClicksWhileHeldOverTheButton) {
  Timers timers;
  TKvBitmapButton button(nullptr, timers.Factory());
  button.resize(20, 10);
  button.show();
  int clicks = 0;
  button.OnClick = [&] { ++clicks; };
  button.SetAutoRepeat(true);
  EXPECT_EQ(timers.Repeat().Interval(), 300);
  Send(&button, QEvent::Enter);
  // Hovering alone must not start the repeat; it takes the held button as well.
  EXPECT_FALSE(timers.Repeat().enabled);
  Send(&button, QEvent::MouseButtonPress);
  EXPECT_TRUE(timers.Repeat().enabled);
  for (int i = 0; i < 3; ++i) {
    timers.Repeat().Tick(); // 300, 600, 900 ms
  }
  EXPECT_EQ(clicks, 3);
  Send(&button, QEvent::MouseButtonRelease);
  EXPECT_EQ(clicks, 4); // the ordinary click on release
  EXPECT_FALSE(timers.Repeat().enabled);

  // No new Enter is sent: the pointer still counts as over the button after the release. Leaving
  // then stops the repeat although the button is still held.
  Send(&button, QEvent::MouseButtonPress);
  EXPECT_TRUE(timers.Repeat().enabled);
  Send(&button, QEvent::Leave);
  EXPECT_FALSE(timers.Repeat().enabled);
}

TEST(BitmapButton, DisabledButtonGivesNoClick) {
  Timers timers;
  TKvBitmapButton button(nullptr, timers.Factory());
  int clicks = 0;
  button.OnClick = [&] { ++clicks; };
  button.SetEnabled(false);
  // Called directly, without a mouse event, so a click made from code is held back too.
  button.Click();
  EXPECT_EQ(clicks, 0);
  EXPECT_TRUE(button.Disabled());
}

TEST(BitmapButton, ShowPressedKeepsTheLastDuration) {
  Timers timers;
  TKvBitmapButton button(nullptr, timers.Factory());
  // Zero means the duration used last, which at the start is PressDuration().
  button.ShowPressed(0);
  EXPECT_EQ(timers.Press().Interval(), TKvBitmapButton::PressDuration());
  EXPECT_TRUE(button.Pressed());
  timers.Press().Tick();
  EXPECT_FALSE(button.Pressed());
  // The fake timer goes on until told otherwise, so the button itself has to stop it after one
  // tick.
  EXPECT_FALSE(timers.Press().enabled);
  button.ShowPressed(120);
  EXPECT_EQ(timers.Press().Interval(), 120);
  button.ShowPressed(0);
  EXPECT_EQ(timers.Press().Interval(), 120);
}

TEST(BitmapButton, CaptionMovesByOnePixelWhenPressed) {
  TKvBitmapButton button;
  button.resize(60, 20);
  // With no pressed face set, both states paint this plain white one, and only the caption can
  // differ between the two pictures.
  const QImage n = Solid(60, 20, 0xFFFFFFFF);
  button.SetNormalFace(&n);
  vkx::ui::TFont font;
  font.Name = "DejaVu Sans";
  font.SetHeight(-11);
  font.Color = 0;
  button.SetFont(font);
  button.SetCaption("OK");
  button.show();
  const QImage up = button.grab().toImage();
  button.SetPressed(true);
  const QImage down = button.grab().toImage();
  // The pressed caption is the released one moved one pixel right and down.
  EXPECT_NE(up, down);
  // Pixel (x, y) before must equal (x + 1, y + 1) after, over the 59 by 19 area both have in
  // common. The inequality above is needed because a caption that drew nothing would pass this
  // check too.
  EXPECT_EQ(up.copy(0, 0, 59, 19), down.copy(1, 1, 59, 19));
}

// A dialog's button is a tab stop: Tab reaches it, it then shows a dotted focus rectangle, and
// Space clicks it. The main window's buttons are none: Tab passes them and Space is the window's.
TEST(BitmapButton, ATabStopTakesTheFocusShowsItAndSpaceClicksIt) {
  for (const bool tabStop : {true, false}) {
    SCOPED_TRACE(tabStop ? "tab stop" : "no tab stop");
    QWidget window;
    window.resize(80, 40);
    auto* button = new TKvBitmapButton(&window);
    button->setGeometry(10, 10, 40, 20);
    const QImage face = Solid(40, 20, 0xFFFFFFFF);
    button->SetNormalFace(&face);
    vkx::ui::TFont font; // the focus rectangle is drawn in the caption's colour
    font.Color = 0;
    button->SetFont(font);
    button->SetTabStop(tabStop);
    int clicks = 0;
    button->OnClick = [&clicks] { ++clicks; };
    window.show();
    window.activateWindow();
    // Activation comes from the window system some time after the request, so events are pumped
    // for up to 100 rounds of at most 10 ms. Without an active window hasFocus() stays false and
    // the checks below would mean nothing.
    for (int i = 0; i < 100 && !window.isActiveWindow(); ++i) {
      QApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    ASSERT_TRUE(window.isActiveWindow());
    // (Activation may already have given the only tab stop the focus.)
    window.setFocus();
    QKeyEvent tab(QEvent::KeyPress, Qt::Key_Tab, Qt::NoModifier);
    QApplication::sendEvent(&window, &tab);
    QApplication::processEvents();
    EXPECT_EQ(button->hasFocus(), tabStop);
    // One picture with whatever focus Tab gave, one after clearing it. Without a tab stop neither
    // has the focus, so the two must agree at (3, 3).
    const QImage shown = button->grab().toImage().convertToFormat(QImage::Format_RGB32);
    button->clearFocus();
    const QImage plain = button->grab().toImage().convertToFormat(QImage::Format_RGB32);
    if (tabStop) {
      button->setFocus(Qt::TabFocusReason);
    }
    // The rectangle three pixels in: its first dot at the top-left, the face elsewhere.
    EXPECT_EQ(shown.pixel(3, 3) != plain.pixel(3, 3), tabStop);
    EXPECT_EQ(shown.pixel(20, 10), plain.pixel(20, 10));
    // sendEvent goes straight to the given widget whatever has the focus, so the receiver is
    // chosen by hand: the button as a tab stop, otherwise the window, where Space must not reach
    // the button.
    QWidget* target = tabStop ? static_cast<QWidget*>(button) : &window;
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier, QStringLiteral(" "));
    QKeyEvent release(QEvent::KeyRelease, Qt::Key_Space, Qt::NoModifier, QStringLiteral(" "));
    QApplication::sendEvent(target, &press);
    QApplication::sendEvent(target, &release);
    EXPECT_EQ(clicks, tabStop ? 1 : 0);
  }
}
