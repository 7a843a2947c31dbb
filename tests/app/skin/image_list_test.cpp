// The skin's image lists: a picture keeps its pixels whether or not it has pixels of the mask
// colour; drawn, its masked pixels are left out; copied as a bitmap, it shows every pixel, and
// shares the list's pixels instead of holding a second copy.
#include <gtest/gtest.h>

#include <QPainter>
#include <vector>

#include "ui/canvas.h"
#include "ui/image_list.h"

using vkx::ui::TCanvas;
using vkx::ui::TImageList;

namespace {

constexpr QRgb kKey = 0xFFFF00FF;   // the mask colour (magenta)
constexpr QRgb kUnder = 0xFF204060; // what the picture is drawn over
constexpr vkx::ui::TColor kKeyColor = 0x00FF00FF;

// A 6x4 picture of distinct colours with the pixels listed made the mask colour.
QImage Picture(const std::vector<QPoint>& keyed) {
  QImage image(6, 4, QImage::Format_RGB32);
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 6; ++x) {
      image.setPixel(x, y, qRgb(10 + 40 * x, 20 + 50 * y, 7 * x + 11 * y));
    }
  }
  for (const QPoint& p : keyed) {
    image.setPixel(p, kKey);
  }
  return image;
}

} // namespace

TEST(ImageList, MaskedAndOpaquePicturesKeepTheirPixels) {
  struct Case {
    const char* what;
    std::vector<QPoint> keyed;
    bool masked_add; // added through AddStrip with the mask colour, else unmasked
  };
  std::vector<QPoint> all;
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 6; ++x) {
      all.emplace_back(x, y);
    }
  }
  const Case cases[] = {
      {"masked list, no key pixel", {}, true},
      {"masked list, corner and middle keyed", {{0, 0}, {3, 2}, {5, 3}}, true},
      {"masked list, every pixel keyed", all, true},
      {"unmasked list, key pixels stay", {{1, 1}}, false},
  };
  for (const Case& c : cases) {
    const QImage picture = Picture(c.keyed);
    TImageList list(6, 4);
    QImage strip(12, 4, QImage::Format_RGB32);
    strip.fill(Qt::black);
    {
      QPainter painter(&strip);
      painter.drawImage(0, 0, picture);
    }
    list.AddStrip(strip, c.masked_add ? kKeyColor : vkx::ui::clNone);
    ASSERT_EQ(list.Count(), 2) << c.what;

    QImage drawn(8, 6, QImage::Format_RGB32);
    drawn.fill(kUnder);
    {
      TCanvas canvas(&drawn);
      list.Draw(canvas, 1, 1, 0);
    }
    const QImage bitmap = list.GetBitmap(0);
    ASSERT_EQ(bitmap.size(), picture.size()) << c.what;
    for (int y = 0; y < 4; ++y) {
      for (int x = 0; x < 6; ++x) {
        const bool keyed = c.masked_add && picture.pixel(x, y) == kKey;
        EXPECT_EQ(list.IsMasked(0, x, y), keyed) << c.what << " " << x << "," << y;
        EXPECT_EQ(drawn.pixel(x + 1, y + 1), keyed ? kUnder : picture.pixel(x, y))
            << c.what << " drawn " << x << "," << y;
        EXPECT_EQ(bitmap.pixel(x, y), picture.pixel(x, y)) << c.what << " bitmap " << x << "," << y;
      }
    }
    EXPECT_EQ(drawn.pixel(0, 0), kUnder) << c.what;
    EXPECT_EQ(drawn.pixel(7, 5), kUnder) << c.what;

    // The bitmap is the caller's own: changing it leaves the list as it was.
    QImage changed = list.GetBitmap(0);
    changed.fill(Qt::green);
    EXPECT_EQ(list.GetBitmap(0).pixel(2, 1), picture.pixel(2, 1)) << c.what;
    // The list holds each picture once: its bitmaps share those pixels instead of copying them.
    EXPECT_EQ(list.GetBitmap(0).constBits(), list.GetBitmap(0).constBits()) << c.what;
  }
}
