// The sorting list view (column clicks, header images, case-insensitive order, header painted
// in skin colours or by a handler) and the number edit (typed and pasted characters, range,
// last accepted text, Number).
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QLocale>
#include <QTest>
#include <QVBoxLayout>

#include "pixel_probe.h"
#include "skin/kv_list_view.h"
#include "skin/kv_number_edit.h"

using namespace vkx::skin;
using namespace vkx::skin::test;
using vkx::ui::TColor;

namespace {

class ListViewSorting : public ::testing::Test {
protected:
  void SetUp() override {
    images.Add(Solid(qRgb(255, 0, 0)));
    images.Add(Solid(qRgb(0, 0, 255)));
    list.setColumnCount(3);
    list.setHeaderLabels(
        {QStringLiteral("Name"), QStringLiteral("Number"), QStringLiteral("Note")});
    list.resize(300, 200);
    for (const QStringList& row :
         {QStringList{QStringLiteral("bob"), QStringLiteral("300"), QStringLiteral("x")},
          QStringList{QStringLiteral("Alice"), QStringLiteral("200")},
          QStringList{QStringLiteral("carol"), QStringLiteral("100"), QStringLiteral("a")},
          QStringList{QStringLiteral("alice"), QStringLiteral("250")}}) {
      list.addTopLevelItem(new QTreeWidgetItem(row));
    }
    list.SetHeaderImages(&images);
    ASSERT_TRUE(ShowActive(list));
  }
  static QImage Solid(QRgb color) {
    QImage image(8, 8, QImage::Format_RGB32);
    image.fill(color);
    return image;
  }
  QStringList Column(int c) const {
    QStringList out;
    for (int i = 0; i < list.topLevelItemCount(); ++i) {
      out << list.topLevelItem(i)->text(c);
    }
    return out;
  }
  void ClickColumn(int c) {
    QHeaderView* header = list.header();
    const QPoint at(header->sectionViewportPosition(c) + 5, header->height() / 2);
    QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, at);
  }
  QRgb IconColor(int c) const {
    const QIcon icon = list.headerItem()->icon(c);
    return icon.isNull() ? 0 : icon.pixmap(8, 8).toImage().pixel(4, 4);
  }
  vkx::ui::TImageList images{8, 8};
  TKovalinListView list;
};

TEST_F(ListViewSorting, FirstClickSortsAscendingThenTheSameColumnFlips) {
  list.SetAutoSort(true); // sorts by column 0 at once
  EXPECT_EQ(Column(0), (QStringList{"Alice", "alice", "bob", "carol"}));
  ClickColumn(0);
  EXPECT_EQ(list.SortOrder(), soAscending);
  EXPECT_EQ(Column(0), (QStringList{"Alice", "alice", "bob", "carol"}));
  EXPECT_EQ(IconColor(0), qRgb(255, 0, 0));
  ClickColumn(0);
  EXPECT_EQ(list.SortOrder(), soDescending);
  EXPECT_EQ(Column(0), (QStringList{"carol", "bob", "Alice", "alice"}));
  EXPECT_EQ(IconColor(0), qRgb(0, 0, 255));
}

TEST_F(ListViewSorting, AnotherColumnResetsTheOldImageAndKeepsTheOrder) {
  list.SetAutoSort(true);
  ClickColumn(0);
  ClickColumn(0); // descending
  ClickColumn(1);
  EXPECT_EQ(list.LastSortedColumn(), 1);
  EXPECT_EQ(list.SortOrder(), soDescending);
  EXPECT_EQ(Column(1), (QStringList{"300", "250", "200", "100"}));
  EXPECT_EQ(IconColor(0), 0u);
  EXPECT_EQ(IconColor(1), qRgb(0, 0, 255));
}

TEST_F(ListViewSorting, WithoutAutoSortClicksOnlyMarkTheHeader) {
  const QStringList before = Column(0);
  ClickColumn(1);
  ClickColumn(1);
  EXPECT_EQ(list.LastSortedColumn(), 1);
  EXPECT_EQ(list.SortOrder(), soDescending);
  EXPECT_EQ(Column(0), before);
  EXPECT_EQ(IconColor(1), qRgb(0, 0, 255));
}

TEST_F(ListViewSorting, CaseOnlyDifferencesCompareEqualAndShortRowsSortSafely) {
  QTreeWidgetItem* upper = list.topLevelItem(1); // "Alice"
  QTreeWidgetItem* lower = list.topLevelItem(3); // "alice"
  EXPECT_EQ(list.CompareItems(upper, lower, 0), 0);
  EXPECT_EQ(list.CompareItems(list.topLevelItem(0), upper, 0), 1);
  // Column 2 is missing on two rows: they compare as empty text and come first.
  EXPECT_EQ(list.CompareItems(upper, list.topLevelItem(0), 2), -1);
  list.SetAutoSort(true);
  ClickColumn(2);
  EXPECT_EQ(Column(2), (QStringList{"", "", "a", "x"}));
  EXPECT_EQ(Column(0).mid(0, 2), (QStringList{"Alice", "alice"})); // stable among equals
  EXPECT_EQ(list.topLevelItemCount(), 4);
}

TEST_F(ListViewSorting, ItemAtAPoint) {
  const QRect first = list.visualItemRect(list.topLevelItem(0));
  EXPECT_EQ(list.GetItemAt(first.center().x(), first.center().y()), list.topLevelItem(0));
  EXPECT_EQ(list.GetItemAt(5, 190), nullptr);
}

TEST_F(ListViewSorting, HeaderInSkinColours) {
  list.SetHeaderDrawType(hdtCustom);
  list.SetHeaderColor(0xAAAAAA);
  list.SetHeaderFrameColor(0x0000FF);
  list.SetHeaderShadowColor(0x00FF00);
  list.SetHeaderHighlightColor(0xFF0000);
  list.SetHeaderFontColor(0xFFFFFF);
  QHeaderView* header = list.header();
  const int w = header->sectionSize(0);
  const int h = header->height();
  QImage shot = header->viewport()->grab().toImage().convertToFormat(QImage::Format_RGB32);
  struct Case {
    int x, y;
    TColor color;
  } cases[] = {
      {w / 2, h - 1, 0x0000FF}, {w - 1, h / 2, 0x0000FF}, // frame: bottom and right
      {w / 2, h - 2, 0x00FF00}, {w - 2, h / 2, 0x00FF00}, // shadow inside it
      {w / 2, 0, 0xFF0000},     {0, h / 2, 0xFF0000},     // highlight: top and left
      {w - 5, h / 2, 0xAAAAAA},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(At(shot, c.x, c.y), c.color) << c.x << "," << c.y;
  }
  EXPECT_GT(CountColor(shot, QRect(3, 0, w - 6, h), 0xFFFFFF), 0); // the caption
  // Pressed: the top and left edges turn to shadow.
  QTest::mousePress(header->viewport(), Qt::LeftButton, {}, QPoint(10, h / 2));
  shot = header->viewport()->grab().toImage().convertToFormat(QImage::Format_RGB32);
  EXPECT_EQ(At(shot, w / 2, 0), 0x00FF00);
  int released = 0;
  list.OnHeaderReleaseCaptureEvent = [&] { ++released; };
  QTest::mouseRelease(header->viewport(), Qt::LeftButton, {}, QPoint(10, h / 2));
  EXPECT_EQ(released, 1);
}

TEST_F(ListViewSorting, HeaderImageOfTheSortedColumnInSkinColours) {
  list.SetHeaderDrawType(hdtCustom);
  list.SetAutoSort(true);
  ClickColumn(0);
  QImage shot = list.header()->viewport()->grab().toImage().convertToFormat(QImage::Format_RGB32);
  const int h = list.header()->height();
  const int top = (h - 1 - 1 - 8) / 2 + 1;
  EXPECT_EQ(shot.pixel(3, top + 3), qRgb(255, 0, 0));
  ClickColumn(0);
  shot = list.header()->viewport()->grab().toImage().convertToFormat(QImage::Format_RGB32);
  EXPECT_EQ(shot.pixel(3, top + 3), qRgb(0, 0, 255));
}

TEST_F(ListViewSorting, HeaderPaintedByTheHandler) {
  list.SetHeaderDrawType(hdtEvent);
  std::vector<int> painted;
  list.OnCustomDrawHeaderItem = [&](TKovalinListView* sender, QHeaderView* header,
                                    QPainter& painter, const vkx::ui::TRect& rect, int index,
                                    bool) {
    EXPECT_EQ(sender, &list);
    EXPECT_EQ(header, list.header());
    painter.fillRect(rect.ToQRect(), QColor(index == 1 ? Qt::yellow : Qt::cyan));
    painted.push_back(index);
  };
  const QImage shot =
      list.header()->viewport()->grab().toImage().convertToFormat(QImage::Format_RGB32);
  EXPECT_NE(std::find(painted.begin(), painted.end(), 1), painted.end());
  const int x1 = list.header()->sectionViewportPosition(1) + 5;
  EXPECT_EQ(shot.pixel(x1, 5), QColor(Qt::yellow).rgb());
  EXPECT_EQ(shot.pixel(5, 5), QColor(Qt::cyan).rgb());
}

class NumberEdit : public ::testing::Test {
protected:
  void SetUp() override {
    auto* layout = new QVBoxLayout(&window);
    edit = new TKovalinNumberEdit(&window);
    other = new QLineEdit(&window);
    layout->addWidget(edit);
    layout->addWidget(other);
    ASSERT_TRUE(ShowActive(window));
    Leave();
  }
  void TearDown() override { QLocale::setDefault(QLocale::c()); }
  void Type(const QString& text) {
    edit->setFocus();
    edit->selectAll();
    QTest::keyClick(edit, Qt::Key_Backspace);
    QTest::keyClicks(edit, text);
  }
  void Leave() { other->setFocus(); }
  QWidget window;
  TKovalinNumberEdit* edit = nullptr;
  QLineEdit* other = nullptr;
};

TEST_F(NumberEdit, RangeKeepsTheLastAcceptedText) {
  edit->SetMinNumber(1);
  edit->SetMaxNumber(100);
  edit->setText(QStringLiteral("10"));
  struct Case {
    const char* typed;
    const char* after;
  } cases[] = {{"250", "10"}, {"50", "50"}, {"", "50"}, {"100", "100"}, {"0", "100"}};
  for (const Case& c : cases) {
    Type(QString::fromLatin1(c.typed));
    Leave();
    EXPECT_EQ(edit->text(), QString::fromLatin1(c.after)) << c.typed;
  }
  EXPECT_EQ(edit->Number(), 100);
}

TEST_F(NumberEdit, EmptyTextWithoutRangeReturnsOnLeavingAndReadsAsZero) {
  edit->setText(QStringLiteral("42"));
  Type(QString());
  EXPECT_EQ(edit->Number(), 0); // no exception on empty text
  EXPECT_FALSE(edit->IsNumber());
  Leave();
  EXPECT_EQ(edit->text(), QStringLiteral("42"));
  Type(QStringLiteral("7"));
  Leave();
  EXPECT_EQ(edit->text(), QStringLiteral("7"));
}

TEST_F(NumberEdit, TypedAndPastedCharactersFollowTheFilter) {
  QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
  struct Case {
    bool decimal, sign;
    const char* typed;
    const char* shown;
  } cases[] = {
      {false, false, "a1-2,3.4", "1234"},
      {false, true, "-12", "-12"},
      {true, false, "-1,5", "1,5"},
      {true, false, "1.5", "15"}, // the locale's separator, not a fixed full stop
  };
  for (const Case& c : cases) {
    edit->SetAllowDecimal(c.decimal);
    edit->SetAllowSign(c.sign);
    Type(QString::fromLatin1(c.typed));
    EXPECT_EQ(edit->text(), QString::fromLatin1(c.shown)) << c.typed;
    // Pasting the same text gives the same result.
    edit->clear();
    QApplication::clipboard()->setText(QString::fromLatin1(c.typed));
    edit->paste();
    EXPECT_EQ(edit->text(), QString::fromLatin1(c.shown)) << "pasted " << c.typed;
  }
  edit->SetAllowDecimal(true);
  Type(QStringLiteral("1,5"));
  EXPECT_DOUBLE_EQ(static_cast<double>(edit->Number()), 1.5);
}

TEST_F(NumberEdit, WritingNumberHonoursTheRange) {
  edit->SetNumber(2.5); // shown whole even where decimals cannot be typed
  EXPECT_EQ(edit->text(), QStringLiteral("2.5"));
  edit->SetNumber(1000000);
  EXPECT_EQ(edit->text(), QStringLiteral("1000000"));
  edit->SetMinNumber(1);
  edit->SetMaxNumber(100);
  edit->SetNumber(150);
  EXPECT_EQ(edit->text(), QStringLiteral("1000000"));
  edit->SetNumber(100);
  EXPECT_EQ(edit->text(), QStringLiteral("100"));
}

} // namespace
