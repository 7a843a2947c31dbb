// The painted track bar (geometry, pixels, guarded ranges, mouse, keys, wheel, ticks, colour
// schemes) and the flat-framed combo box.
#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QStyleOptionComboBox>
#include <QTest>
#include <QWheelEvent>

#include "pixel_probe.h"
#include "skin/al_combo_box.h"
#include "skin/xi_track_bar.h"
#include "ui/gdi_math.h"

using namespace vkx::skin;
using namespace vkx::skin::test;
using vkx::ui::TColor;

namespace {

// Checks a painted track bar and a flat combo box by driving them through setters and synthetic Qt
// events, then reading back their state or single pixels of a rendered picture. Expected positions
// follow from the thumb's pixel offset along a track that is the bar's length less the thumb's.
// SetPosition on the track bar announces itself through OnChange, so tests install the handler
// late or reset the counter to leave the setup out. The combo box works the other way round: text
// and index set from code stay silent.
constexpr TColor kBack = 0xF0F0F0;

// One line of a line gradient: start + k * (end - start) / n per channel, rounded.
TColor GradientLine(TColor start, TColor end, int k, int n) {
  const auto ch = [&](int s, int e) { return vkx::ui::Round(s + k * double(e - s) / n); };
  return vkx::ui::RGB(ch(vkx::ui::GetRValue(start), vkx::ui::GetRValue(end)),
                      ch(vkx::ui::GetGValue(start), vkx::ui::GetGValue(end)),
                      ch(vkx::ui::GetBValue(start), vkx::ui::GetBValue(end)));
}

void SendWheel(QWidget* w, int delta) {
  // Qt counts a wheel notch as 120 units of angle delta, so 240 is two notches and 60 half of one.
  // The pixel delta stays null, which leaves the angle as the only measure.
  QWheelEvent e(QPointF(10, 10), w->mapToGlobal(QPointF(10, 10)), QPoint(), QPoint(0, delta),
                Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
  QApplication::sendEvent(w, &e);
}

void SendAutoRepeatRelease(QWidget* w, int key) {
  // The final true marks the release as auto-repeat, the kind Qt delivers while a key is held
  // down, as opposed to the real release that ends the press.
  QKeyEvent e(QEvent::KeyRelease, key, Qt::NoModifier, QString(), true);
  QApplication::sendEvent(w, &e);
}

} // namespace

// The track is 100 - 10 = 90 long, so position 50 of 0..100 lies at offset 90 * 50 / 100 = 45.
// Across the bar the 20 pixel thumb and the 8 pixel slide are centred in 28 rows, which gives
// 4..24 and 10..18.
TEST(XiTrackBar, DesertBarAtHalfPutsTheThumbAt45) {
  TXiTrackBar bar;
  bar.SetGradientBackground(false);
  ASSERT_EQ(bar.size(), QSize(100, 28));
  EXPECT_EQ(bar.ColorScheme(), csDesert);
  EXPECT_EQ(bar.ThumbThickness(), 20);
  EXPECT_EQ(bar.ThumbLength(), 10);
  EXPECT_EQ(bar.TrackLength(), 90);
  bar.SetPosition(50);
  EXPECT_EQ(bar.ThumbOffset(), 45);
  EXPECT_EQ(bar.ThumbRect(), vkx::ui::Rect(45, 4, 55, 24));
  EXPECT_EQ(bar.SlideRect(), vkx::ui::Rect(0, 10, 100, 18));
  const QImage shot = Shot(bar);
  const TColor back = Resolved(vkx::ui::clBtnFace);
  struct Case {
    int x, y;
    TColor color;
  } cases[] = {
      // Thumb outline with smoothed corners, gradient columns from face to gradient colour.
      {45, 10, 0x005B88},
      {54, 10, 0x005B88},
      {50, 4, 0x005B88},
      {50, 23, 0x005B88},
      {45, 4, back},
      {54, 23, back},
      {46, 12, GradientLine(0x8CDAFF, 0x0093D9, 1, 10)},
      {53, 12, GradientLine(0x8CDAFF, 0x0093D9, 8, 10)},
      // Slide outline, corners and rows of its gradient; the background above it.
      {20, 10, 0x0082BF},
      {20, 17, 0x0082BF},
      {0, 14, 0x0082BF},
      {99, 14, 0x0082BF},
      {0, 10, back},
      {99, 17, back},
      {20, 11, GradientLine(0x28B9FF, 0xBBE9FF, 1, 8)},
      {80, 16, GradientLine(0x28B9FF, 0xBBE9FF, 6, 8)},
      {20, 5, back},
  };
  // Right and bottom edges of the rects are exclusive, so the last thumb pixel is (54, 23) and the
  // last slide pixel (99, 17). Gradient steps count from the shape's own edge: x = 46 is column 1
  // of the thumb's 10, y = 16 is row 6 of the slide's 8.
  for (const Case& c : cases) {
    EXPECT_EQ(At(shot, c.x, c.y), c.color) << c.x << "," << c.y;
  }
}

TEST(XiTrackBar, DisabledBarUsesTheDisabledColours) {
  TXiTrackBar bar;
  bar.SetGradientBackground(false);
  bar.SetPosition(50);
  bar.setEnabled(false);
  const QImage shot = Shot(bar);
  EXPECT_EQ(At(shot, 45, 10), 0xB5B5B5);
  EXPECT_EQ(At(shot, 20, 10), 0xBEBEBE);
}

// An empty or reversed range pins the value to Min: with 20..10 a request for 15 gives 20. A track
// without length pins the offset to 0 but keeps the value, so 50 in 0..100 stays 50 until the
// mouse moves it.
TEST(XiTrackBar, EmptyOrReversedRangesAndShortTracksNeverDivideByZero) {
  struct Case {
    int min, max;
    TTrackBarOrientation orientation;
    QSize size;
    int set;
    int position;
    int offset;
  } cases[] = {
      {10, 10, trHorizontal, {100, 28}, 50, 10, 0},
      {10, 10, trHorizontal, {100, 28}, -5, 10, 0},
      {20, 10, trHorizontal, {100, 28}, 15, 20, 0},
      {0, 100, trVertical, {100, 28}, 50, 50, 0},  // track length 28 - 46 < 0
      {0, 100, trHorizontal, {10, 28}, 50, 50, 0}, // track length 0
  };
  for (const Case& c : cases) {
    TXiTrackBar bar;
    bar.resize(c.size);
    bar.SetOrientation(c.orientation);
    bar.SetMax(c.max);
    bar.SetMin(c.min);
    int changes = 0;
    // Installed after the range is set, so the count covers SetPosition alone. One announcement is
    // due even when the request is clamped, as with 50 in 10..10.
    bar.OnChange = [&] { ++changes; };
    bar.SetPosition(c.set);
    EXPECT_EQ(bar.Position(), c.position) << c.min << ".." << c.max;
    EXPECT_EQ(bar.ThumbOffset(), c.offset) << c.min << ".." << c.max;
    EXPECT_EQ(changes, 1);
    // Painting and dragging stay inside the (empty) track.
    Shot(bar);
    // The pointer goes well past the bar on both sides. With no track to travel, offset 0 stands
    // for Min, so the drag takes the value 50 of the last two cases down to 0.
    QTest::mousePress(&bar, Qt::LeftButton, {}, bar.ThumbRect().ToQRect().center());
    QTest::mouseMove(&bar, QPoint(c.size.width() + 50, c.size.height() + 50));
    QTest::mouseRelease(&bar, Qt::LeftButton, {}, QPoint(-20, -20));
    EXPECT_GE(bar.ThumbOffset(), 0);
    EXPECT_EQ(bar.Position(), c.min);
  }
}

// Position 5 does not survive a trip through pixels: 0.9 * 5 = 4.5 rounds to offset 4, and 4 * 100
// / 90 = 4.4 reads back as 4. A paint that recomputed the value from the thumb would therefore
// show up as a change.
TEST(XiTrackBar, PaintingNeverMovesTheValue) {
  TXiTrackBar bar;
  bar.resize(28, 100);
  bar.SetOrientation(trVertical);
  int changes = 0;
  bar.SetPosition(5); // offset Round(0.9 * 5) = 4, which maps back to 4
  bar.OnChange = [&] { ++changes; };
  EXPECT_EQ(bar.ThumbOffset(), 4);
  Shot(bar);
  bar.repaint();
  EXPECT_EQ(bar.Position(), 5);
  EXPECT_EQ(changes, 0);
  // On a vertical bar the offset moves the rows, 4 to 14, while the 20 pixel thickness takes
  // columns 4 to 24.
  EXPECT_EQ(bar.ThumbRect(), vkx::ui::Rect(4, 4, 24, 14));
}

// Gives the input tests a shown, active bar, which focus and keys need, with a counter on
// OnChange. A failed assertion in SetUp keeps the test body from running.
class XiTrackBarInput : public ::testing::Test {
protected:
  void SetUp() override {
    bar.SetGradientBackground(false);
    bar.OnChange = [this] { ++changes; };
    ASSERT_TRUE(ShowActive(bar));
  }
  TXiTrackBar bar;
  int changes = 0;
};

// The press at x = 50 grips the thumb 5 pixels from its left edge at 45, and the drag keeps that
// grip: x = 30 gives offset 25, and 25 * 100 / 90 = 27.8 rounds to 28. Past the ends the offset is
// held at 0 or 90.
TEST_F(XiTrackBarInput, DraggingTheThumbClampsAtBothEndsAndAnnouncesEachMoveOnce) {
  bar.SetPosition(50);
  changes = 0;
  QTest::mousePress(&bar, Qt::LeftButton, {}, QPoint(50, 14));
  EXPECT_EQ(bar.ThumbState(), TXiTrackBar::stPressed);
  EXPECT_TRUE(bar.hasFocus());
  QTest::mouseMove(&bar, QPoint(30, 14));
  EXPECT_EQ(bar.Position(), 28); // offset 25 of 90
  QTest::mouseMove(&bar, QPoint(-40, 14));
  EXPECT_EQ(bar.Position(), 0);
  QTest::mouseMove(&bar, QPoint(300, 14));
  EXPECT_EQ(bar.Position(), 100);
  EXPECT_EQ(bar.ThumbOffset(), 90);
  EXPECT_EQ(changes, 3);
  // Released off the bar, so the thumb goes back to stNormal rather than stOver, and the value
  // reached by the drag stays.
  QTest::mouseRelease(&bar, Qt::LeftButton, {}, QPoint(300, 40));
  EXPECT_EQ(bar.Position(), 100);
  EXPECT_EQ(bar.ThumbState(), TXiTrackBar::stNormal);
}

// The thumb is centred on the click: 80 - 5 = 75, and 75 * 100 / 90 = 83.3 gives 83.
TEST_F(XiTrackBarInput, ClickOnTheSlideMovesTheThumbThereOnlyWhenReleasedOnIt) {
  QTest::mouseClick(&bar, Qt::LeftButton, {}, QPoint(80, 14));
  EXPECT_EQ(bar.Position(), 83); // offset 75 of 90
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(bar.SlideState(), TXiTrackBar::stOver);
  QTest::mousePress(&bar, Qt::LeftButton, {}, QPoint(20, 14));
  // Row 26 lies below the slide's rows 10 to 17, so this release calls the click off.
  QTest::mouseRelease(&bar, Qt::LeftButton, {}, QPoint(20, 26));
  EXPECT_EQ(bar.Position(), 83);
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(bar.SlideState(), TXiTrackBar::stNormal);
}

// At 50 the thumb covers columns 45 to 54, so x = 50 is over it and x = 10 is on the slide beside
// it. The outline pixel (45, 10) takes the hover colour in place of the normal 0x005B88.
TEST_F(XiTrackBarInput, HoverLightsTheThumbAndLeavingClearsIt) {
  bar.SetPosition(50);
  QTest::mouseMove(&bar, QPoint(50, 14));
  EXPECT_EQ(bar.ThumbState(), TXiTrackBar::stOver);
  EXPECT_EQ(At(Shot(bar), 45, 10), 0x005680);
  QTest::mouseMove(&bar, QPoint(10, 14));
  EXPECT_EQ(bar.ThumbState(), TXiTrackBar::stNormal);
}

TEST_F(XiTrackBarInput, ArrowKeysStepOnReleaseAndHoldingDoesNotRepeat) {
  bar.SetPosition(99);
  changes = 0;
  QTest::keyClick(&bar, Qt::Key_Right);
  EXPECT_EQ(bar.Position(), 100);
  QTest::keyClick(&bar, Qt::Key_Up); // at the end: stays, still announced
  EXPECT_EQ(bar.Position(), 100);
  EXPECT_EQ(changes, 2);
  // Neither the press nor the auto-repeat release may step, so 100 still stands here. The real
  // release makes it 99 and the click of Down 98.
  QTest::keyPress(&bar, Qt::Key_Left);
  SendAutoRepeatRelease(&bar, Qt::Key_Left);
  EXPECT_EQ(bar.Position(), 100);
  QTest::keyRelease(&bar, Qt::Key_Left);
  QTest::keyClick(&bar, Qt::Key_Down);
  EXPECT_EQ(bar.Position(), 98);
  EXPECT_EQ(changes, 4);
  EXPECT_TRUE(bar.hasFocus()); // the arrows do not move the focus away
}

// Partial notches are saved up until they make a whole one. Announcements follow the steps, not
// the events: one for 120, two for -240 and one for the two halves, four in all.
TEST_F(XiTrackBarInput, WheelStepsOncePerNotch) {
  bar.SetPosition(10);
  changes = 0;
  SendWheel(&bar, 120);
  EXPECT_EQ(bar.Position(), 11);
  SendWheel(&bar, -240);
  EXPECT_EQ(bar.Position(), 9);
  SendWheel(&bar, 60); // half a notch: nothing yet
  EXPECT_EQ(bar.Position(), 9);
  SendWheel(&bar, 60);
  EXPECT_EQ(bar.Position(), 10);
  EXPECT_EQ(changes, 4);
}

// Frequency is the distance between ticks in values, with both ends counted: 0 to 100 by 10 gives
// 11 ticks, by 25 gives 5. At frequency 10 tsManual draws two where tsAuto draws 11.
TEST(XiTrackBar, TickCountsByStyle) {
  struct Case {
    TTickStyle style;
    int frequency;
    int ticks;
  } cases[] = {
      {tsNone, 10, 0}, {tsAuto, 10, 11}, {tsAuto, 25, 5}, {tsManual, 10, 2}, {tsAuto, 0, 91}};
  for (const Case& c : cases) {
    TXiTrackBar bar;
    bar.resize(200, 28);
    bar.SetGradientBackground(false);
    bar.SetTickStyle(c.style);
    bar.SetFrequency(c.frequency);
    bar.SetTickMarks(tmBoth);
    const QImage shot = Shot(bar);
    int bottom = 0;
    int top = 0;
    // Ticks reach the outermost rows, 0 and 27, and are one pixel wide there, so counting
    // tick-coloured pixels counts ticks. At frequency 10 they stand 190 / 10 = 19 columns apart
    // and cannot merge.
    for (int x = 0; x < 200; ++x) {
      bottom += At(shot, x, 27) == 0x006A9D ? 1 : 0;
      top += At(shot, x, 0) == 0x006A9D ? 1 : 0;
    }
    // With frequency 0 every value has a tick; neighbours may share a column.
    if (c.frequency == 0) {
      EXPECT_GE(bottom, 85);
    } else {
      EXPECT_EQ(bottom, c.ticks) << int(c.style) << "/" << c.frequency;
      EXPECT_EQ(top, c.ticks) << int(c.style) << "/" << c.frequency;
    }
  }
}

// Changing a single colour moves the bar to csCustom. Choosing csCustom itself loads nothing,
// while a named scheme overwrites the colours, so 0x123456 is gone after csSilver.
TEST(XiTrackBar, ColourChangesSwitchToCustomAndSchemesRestoreEveryColour) {
  TXiTrackBar bar;
  bar.SetSlideFaceColor(0x123456);
  EXPECT_EQ(bar.ColorScheme(), csCustom);
  EXPECT_EQ(bar.SlideFaceColor(), 0x123456);
  bar.SetColorScheme(csCustom); // keeps the custom colours
  EXPECT_EQ(bar.SlideFaceColor(), 0x123456);
  bar.SetColorScheme(csSilver);
  EXPECT_EQ(bar.ColorScheme(), csSilver);
  EXPECT_EQ(bar.SlideFaceColor(), 0xC0C0C0);
  EXPECT_EQ(bar.TickColor(), 0x888888);
  EXPECT_EQ(bar.DownThumbGradColor(), 0xC1C1C1);
  EXPECT_EQ(bar.DisabledThumbGradColor(), 0xCFCFCF);
  EXPECT_EQ(bar.BackColor(), vkx::ui::clBtnFace);
  bar.SetColorScheme(csRose);
  EXPECT_EQ(bar.ThumbBorderColor(), 0x0000D7);
  EXPECT_EQ(bar.OverThumbFaceColor(), 0x8CB8FF);
}

// The pixel columns in the tests are worked out from this 121 x 18 size. Control, button, border
// and arrow have different colours, so a pixel tells which part painted it.
class ComboFrame : public ::testing::Test {
protected:
  void SetUp() override {
    combo.resize(121, 18);
    combo.SetStyle(TALComboBox::csDropDownList);
    combo.addItems({QStringLiteral("office@pbx.local"), QStringLiteral("home")});
    combo.SetColor(kBack);
    combo.SetButtonColor(0xCCCCCC);
    combo.SetBorderColor(0x6A6A6A);
    combo.SetArrowColor(0x0000FF);
  }
  TALComboBox combo;
};

TEST_F(ComboFrame, FlatBorderButtonSeparatorAndArrow) {
  const QImage shot = Shot(combo);
  // Button area from 121 - 17 - 3 = 101; the separator at 105; the arrow at (111, 10).
  struct Case {
    int x, y;
    TColor color;
  } cases[] = {
      {0, 0, 0x6A6A6A},    {60, 0, 0x6A6A6A},   {120, 9, 0x6A6A6A},  {60, 17, 0x6A6A6A},
      {0, 9, 0x6A6A6A},    {105, 1, 0x6A6A6A},  {105, 16, 0x6A6A6A}, {101, 5, kBack},
      {104, 12, kBack},    {106, 3, 0xCCCCCC},  {119, 16, 0xCCCCCC}, {111, 10, 0x0000FF},
      {115, 10, 0x0000FF}, {112, 11, 0x0000FF}, {114, 11, 0x0000FF}, {113, 12, 0x0000FF},
      {116, 10, 0xCCCCCC}, {111, 11, 0xCCCCCC}, {113, 13, 0xCCCCCC},
  };
  // The arrow is a triangle of 5, 3 and 1 pixels: columns 111 to 115 in row 10, 112 to 114 in row
  // 11 and 113 in row 12. The last three points lie just outside it and must show the button face.
  for (const Case& c : cases) {
    EXPECT_EQ(At(shot, c.x, c.y), c.color) << c.x << "," << c.y;
  }
}

TEST_F(ComboFrame, NoBorderColourFramesInTheControlColourWithoutSeparator) {
  combo.SetBorderColor(vkx::ui::clNone);
  const QImage shot = Shot(combo);
  EXPECT_EQ(At(shot, 0, 0), kBack);
  EXPECT_EQ(At(shot, 60, 17), kBack);
  EXPECT_EQ(At(shot, 105, 8), kBack);
  // Wherever a frame or the separator would lie (the item's smoothed text may have a pixel of
  // any grey).
  for (const QRect& edge :
       {QRect(0, 0, 121, 2), QRect(0, 16, 121, 2), QRect(0, 0, 3, 18), QRect(101, 0, 20, 18)}) {
    EXPECT_EQ(CountColor(shot, edge, 0x6A6A6A), 0);
  }
}

TEST_F(ComboFrame, PaintHandlerCanTakeOverTheFrame) {
  int asked = 0;
  // proceed arrives as true, and clearing it cancels the box's own drawing: the red of the arrow
  // and the separator at column 105 are then both absent.
  combo.OnPaint = [&](QWidget* sender, bool& proceed) {
    EXPECT_EQ(sender, &combo);
    EXPECT_TRUE(proceed);
    ++asked;
    proceed = false;
  };
  const QImage shot = Shot(combo);
  EXPECT_GT(asked, 0);
  EXPECT_EQ(CountColor(shot, shot.rect(), 0x0000FF), 0);
  EXPECT_NE(At(shot, 105, 8), 0x6A6A6A);
}

// An item wider than the field ends in "…" before the drop button instead of being cut inside a
// letter; an item that fits is shown whole.
TEST(ComboFace, LongItemEndsInAnEllipsisBeforeTheButton) {
  // Makes the protected initStyleOption callable. The option it fills holds the text the style
  // will draw, whereas itemText keeps the full item, so comparing the two shows the shortening.
  struct Probe : TALComboBox {
    using QComboBox::initStyleOption;
  } combo;
  combo.resize(121, 18);
  combo.SetStyle(TALComboBox::csDropDownList);
  const QString longItem = QStringLiteral("office (登録済み) (SIP)");
  combo.addItems({longItem, QStringLiteral("home (SIP)")});
  const int room = 121 - TALComboBox::kScrollBarWidth - 3 - 2;
  // Font metrics differ between machines; if the item fitted here, the elided case would prove
  // nothing.
  ASSERT_GT(combo.fontMetrics().horizontalAdvance(longItem), room) << "the case needs a long item";
  struct Case {
    int index;
    bool elided;
  } cases[] = {{0, true}, {1, false}};
  for (const Case& c : cases) {
    combo.setCurrentIndex(c.index);
    QStyleOptionComboBox option;
    combo.initStyleOption(&option);
    const QString item = combo.itemText(c.index);
    if (c.elided) {
      EXPECT_TRUE(option.currentText.endsWith(QChar(0x2026))) << option.currentText.toStdString();
      // chopped(1) takes the ellipsis off, and what is left must be an unchanged start of the
      // item.
      EXPECT_TRUE(item.startsWith(option.currentText.chopped(1)));
    } else {
      EXPECT_EQ(option.currentText, item);
    }
    EXPECT_LE(option.fontMetrics.horizontalAdvance(option.currentText), room) << c.index;
  }
}

TEST_F(ComboFrame, StylesAndText) {
  EXPECT_FALSE(combo.isEditable());
  combo.SetText(QStringLiteral("home"));
  EXPECT_EQ(combo.Text(), QStringLiteral("home"));
  combo.SetStyle(TALComboBox::csDropDown);
  EXPECT_TRUE(combo.isEditable());
  // This text is not in the list, unlike "home" above, and is accepted because the box is editable
  // now.
  combo.SetText(QStringLiteral("typed"));
  EXPECT_EQ(combo.Text(), QStringLiteral("typed"));
}

TEST_F(ComboFrame, UserChangesAreAnnouncedAndCodeChangesAreNot) {
  combo.SetStyle(TALComboBox::csDropDown);
  combo.SetStyle(TALComboBox::csDropDown); // the same style again: still one announcement
  int changes = 0, selects = 0;
  std::vector<int> keys;
  combo.OnChange = [&] { ++changes; };
  combo.OnSelect = [&] { ++selects; };
  combo.OnKeyUp = [&](int key, Qt::KeyboardModifiers) { keys.push_back(key); };
  ASSERT_TRUE(ShowActive(combo));
  combo.SetText(QStringLiteral("from code"));
  combo.setCurrentIndex(1);
  EXPECT_EQ(changes, 0);
  // With the old text selected the first key replaces it, so the three keys leave exactly "204"
  // and make three announcements.
  combo.lineEdit()->selectAll();
  QTest::keyClicks(&combo, QStringLiteral("204"));
  EXPECT_EQ(changes, 3);
  EXPECT_EQ(combo.Text(), QStringLiteral("204"));
  QTest::keyClick(&combo, Qt::Key_Return);
  ASSERT_FALSE(keys.empty());
  EXPECT_EQ(keys.back(), Qt::Key_Return);
  EXPECT_EQ(combo.count(), 2); // Return does not add the typed text to the list
  // Taken afresh so that the last check measures the activation alone, whatever the Return key
  // announced.
  const int before = changes;
  // Stands in for the user picking an entry, which counts both as a selection and as a change.
  emit combo.activated(0);
  EXPECT_EQ(selects, 1);
  EXPECT_EQ(changes, before + 1);
}

// The box makes its line edit while the application's default font is the box's own (Qt's edit
// lays its empty text out once in the default font as it is made): afterwards the default font
// is what it was, and typed text shows in the box's font, whichever way the box became
// editable and whenever the skin's font came.
TEST(ComboFace, AnEditableBoxTypesInItsFontAndLeavesTheDefaultFontAsItWas) {
  const QFont application = QApplication::font();
  vkx::ui::TFont skinFont;
  skinFont.Name = QStringLiteral("Courier");
  // A negative height gives the letter size in pixels, hence the pixel size 15 expected below.
  skinFont.SetHeight(-15);
  skinFont.Style = 1 << vkx::ui::fsBold;
  // The styles first and then are set in turn, and fontFirst puts SetFont between them. In the
  // middle case the font is there before the line edit is made; in the other two the line edit
  // exists already and has to take the font over.
  const struct {
    const char* what;
    TALComboBox::TComboBoxStyle first;
    TALComboBox::TComboBoxStyle then;
    bool fontFirst;
  } cases[] = {
      {"made editable, the skin's font after", TALComboBox::csDropDown, TALComboBox::csDropDown,
       false},
      {"a list made a drop-down, the skin's font before", TALComboBox::csDropDownList,
       TALComboBox::csDropDown, true},
      {"a list made simple, the skin's font after", TALComboBox::csDropDownList,
       TALComboBox::csSimple, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TALComboBox combo;
    combo.SetStyle(c.first);
    if (c.fontFirst) {
      combo.SetFont(skinFont);
    }
    combo.SetStyle(c.then);
    if (!c.fontFirst) {
      combo.SetFont(skinFont);
    }
    EXPECT_EQ(QApplication::font(), application);
    // A box that is not editable has no line edit, so this also proves that the second style took
    // effect.
    ASSERT_NE(combo.lineEdit(), nullptr);
    const QFont shown = combo.lineEdit()->font();
    EXPECT_EQ(shown.family(), skinFont.ToQFont().family());
    EXPECT_EQ(shown.pixelSize(), 15);
    EXPECT_TRUE(shown.bold());
    // A widget made afterwards, outside the box, gets the default font.
    QWidget other;
    EXPECT_EQ(other.font(), application);
  }
}

TEST(XiTrackBar, HugeRangeTicksPaintAtOncePerPixel) {
  TXiTrackBar bar;
  bar.resize(200, 28);
  bar.SetGradientBackground(false);
  bar.SetMax(2000000000);
  bar.SetTickStyle(tsAuto);
  bar.SetFrequency(0);
  const QImage shot = Shot(bar); // returns at once: not two thousand million ticks
  // Every pixel of the track gets its tick, as with a tick for every value.
  const int tl = bar.ThumbLength();
  // Ticks stand at the thumb's centre, so they run from 5 to 190 + 5 = 195. Steps of 17 sample x =
  // 5, 22 and so on up to 192.
  for (int x = tl / 2; x <= bar.TrackLength() + tl / 2; x += 17) {
    EXPECT_EQ(At(shot, x, 27), 0x006A9D) << x;
  }
}
