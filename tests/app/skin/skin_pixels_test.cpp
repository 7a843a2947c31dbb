// Skin pixels: a picture is shown from where its pixels lie when they are aligned, copied when
// they are not, and refused when its header does not describe exactly the data that follows.
#include <gtest/gtest.h>

#include <QtEndian>
#include <cstring>
#include <functional>
#include <vector>

#include "skin/skin_pixels.h"

using vkx::skin::SkinPixelsImage;

namespace {

// A 3x2 picture of distinct colours.
QImage Picture() {
  QImage image(3, 2, QImage::Format_RGB32);
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 3; ++x) {
      image.setPixel(x, y, qRgb(30 + 70 * x, 90 * y, 5 + 17 * x + 29 * y));
    }
  }
  return image;
}

// The picture as stored: header, then its rows.
QByteArray Stored(const QImage& image) {
  QByteArray data(vkx::skin::kSkinPixelsMagic, sizeof vkx::skin::kSkinPixelsMagic);
  for (const quint32 word :
       {quint32(image.width()), quint32(image.height()), quint32(QImage::Format_RGB32)}) {
    char bytes[4];
    qToLittleEndian(word, bytes);
    data.append(bytes, 4);
  }
  for (int y = 0; y < image.height(); ++y) {
    data.append(reinterpret_cast<const char*>(image.constScanLine(y)), image.width() * 4);
  }
  return data;
}

void SetWord(QByteArray& data, int at, quint32 value) {
  qToLittleEndian(value, data.data() + at);
}

enum class Expect { Shared, Copied, Null };

struct Case {
  const char* name;
  std::function<void(QByteArray&)> change;
  std::size_t offset; // where in an aligned buffer the data starts
  Expect expect;
};

} // namespace

TEST(SkinPixels, AlignedPixelsAreSharedOthersCopiedAndMismatchedHeadersRefused) {
  const Case cases[] = {
      {"as stored", [](QByteArray&) {}, 0, Expect::Shared},
      {"one byte off a 4-byte boundary", [](QByteArray&) {}, 1, Expect::Copied},
      {"two bytes off a 4-byte boundary", [](QByteArray&) {}, 2, Expect::Copied},
      {"a byte short", [](QByteArray& d) { d.chop(1); }, 0, Expect::Null},
      {"a byte too many", [](QByteArray& d) { d.append('\0'); }, 0, Expect::Null},
      {"a row short", [](QByteArray& d) { d.chop(12); }, 0, Expect::Null},
      {"header only", [](QByteArray& d) { d.truncate(16); }, 0, Expect::Null},
      {"shorter than a header", [](QByteArray& d) { d.truncate(15); }, 0, Expect::Null},
      {"another magic", [](QByteArray& d) { d[0] = 'P'; }, 0, Expect::Null},
      {"width one less", [](QByteArray& d) { SetWord(d, 4, 2); }, 0, Expect::Null},
      {"height one more", [](QByteArray& d) { SetWord(d, 8, 3); }, 0, Expect::Null},
      {"width and height swapped",
       [](QByteArray& d) {
         SetWord(d, 4, 2);
         SetWord(d, 8, 3);
       },
       0, Expect::Shared}, // the same number of pixels: a 2x3 picture
      {"pixels with alpha", [](QByteArray& d) { SetWord(d, 12, QImage::Format_ARGB32); }, 0,
       Expect::Null},
      {"zero width, nothing after the header",
       [](QByteArray& d) {
         d.truncate(16);
         SetWord(d, 4, 0);
       },
       0, Expect::Null},
      // 2^31 x 2^31 pixels of 4 bytes: a size of 2^64 bytes, which wraps to the 0 that follows.
      {"sides whose size wraps to the data's",
       [](QByteArray& d) {
         d.truncate(16);
         SetWord(d, 4, 0x80000000u);
         SetWord(d, 8, 0x80000000u);
       },
       0, Expect::Null},
  };
  const QImage picture = Picture();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QByteArray data = Stored(picture);
    c.change(data);
    // Laid in a buffer of 32-bit words, so that the offset alone decides the alignment.
    std::vector<quint32> buffer((std::size_t(data.size()) + c.offset) / 4 + 1);
    uchar* at = reinterpret_cast<uchar*>(buffer.data()) + c.offset;
    std::memcpy(at, data.constData(), std::size_t(data.size()));
    const QImage image = SkinPixelsImage(at, data.size());
    if (c.expect == Expect::Null) {
      EXPECT_TRUE(image.isNull());
      continue;
    }
    ASSERT_FALSE(image.isNull());
    EXPECT_EQ(image.format(), QImage::Format_RGB32);
    const uchar* pixels = at + vkx::skin::kSkinPixelsHeaderSize;
    EXPECT_EQ(std::memcmp(image.constBits(), pixels, std::size_t(image.sizeInBytes())), 0);
    EXPECT_EQ(image.constBits() == pixels, c.expect == Expect::Shared);
    if (c.expect == Expect::Shared && image.size() == picture.size()) {
      EXPECT_EQ(image, picture);
    }
  }
}

// Stored pixels are read-only (the program's own are in its read-only data): a picture written to
// takes a copy of its own and leaves them as they were.
TEST(SkinPixels, WritingToASharedPictureLeavesTheStoredPixels) {
  const QByteArray stored = Stored(Picture());
  std::vector<quint32> buffer(std::size_t(stored.size()) / 4);
  std::memcpy(buffer.data(), stored.constData(), std::size_t(stored.size()));
  const auto* at = reinterpret_cast<const uchar*>(buffer.data());
  QImage image = SkinPixelsImage(at, stored.size());
  ASSERT_EQ(image.constBits(), at + vkx::skin::kSkinPixelsHeaderSize);
  image.setPixel(1, 1, qRgb(1, 2, 3));
  EXPECT_NE(image.constBits(), at + vkx::skin::kSkinPixelsHeaderSize);
  EXPECT_EQ(image.pixel(1, 1), qRgb(1, 2, 3));
  EXPECT_EQ(std::memcmp(buffer.data(), stored.constData(), std::size_t(stored.size())), 0);
}
