// The two images the core lays over outgoing fax pages: a water mark and a footer. Both are
// plain bilevel TIFF files made here at first use, each behind its 4-byte length.
#include "app_globals.h"

#include <cstring>
#include <vector>

namespace vkx::app {

namespace {

void Put16(std::vector<std::uint8_t>& out, std::size_t at, std::uint16_t v) {
  out[at] = static_cast<std::uint8_t>(v);
  out[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
void Put32(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) {
    out[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
  }
}

// An uncompressed one-strip bilevel TIFF (0 is white) of a fax line width, with a border of
// `border` black rows at the top and bottom, behind a little-endian length.
std::vector<std::uint8_t> MakeBlock(std::uint32_t width, std::uint32_t height,
                                    std::uint32_t border) {
  const std::uint32_t rowBytes = (width + 7) / 8;
  const std::uint32_t pixels = rowBytes * height;
  constexpr std::uint16_t kTags = 11;
  const std::uint32_t ifd = 8;
  const std::uint32_t ifdSize = 2 + kTags * 12 + 4;
  const std::uint32_t resolution = ifd + ifdSize; // two rationals
  const std::uint32_t data = resolution + 16;
  std::vector<std::uint8_t> tiff(data + pixels, 0);
  tiff[0] = 'I';
  tiff[1] = 'I';
  Put16(tiff, 2, 42);
  Put32(tiff, 4, ifd);
  Put16(tiff, ifd, kTags);
  std::size_t at = ifd + 2;
  auto tag = [&](std::uint16_t id, std::uint16_t type, std::uint32_t value) {
    Put16(tiff, at, id);
    Put16(tiff, at + 2, type);
    Put32(tiff, at + 4, 1);
    if (type == 3) {
      Put16(tiff, at + 8, static_cast<std::uint16_t>(value));
    } else {
      Put32(tiff, at + 8, value);
    }
    at += 12;
  };
  tag(256, 4, width);
  tag(257, 4, height);
  tag(258, 3, 1);
  tag(259, 3, 1);
  tag(262, 3, 0);
  tag(273, 4, data);
  tag(278, 4, height);
  tag(279, 4, pixels);
  tag(282, 5, resolution);
  tag(283, 5, resolution + 8);
  tag(296, 3, 2);
  Put32(tiff, at, 0);
  Put32(tiff, resolution, 204);
  Put32(tiff, resolution + 4, 1);
  Put32(tiff, resolution + 8, 196);
  Put32(tiff, resolution + 12, 1);
  for (std::uint32_t row = 0; row < height; ++row) {
    if (row < border || row >= height - border) {
      std::memset(&tiff[data + row * rowBytes], 0xFF, rowBytes);
    }
  }
  std::vector<std::uint8_t> block(4 + tiff.size());
  Put32(block, 0, static_cast<std::uint32_t>(tiff.size()));
  std::memcpy(block.data() + 4, tiff.data(), tiff.size());
  return block;
}

} // namespace

const TFaxOverlayImages* GetFaxOverlayImages() {
  static const std::vector<std::uint8_t> waterMark = MakeBlock(1728, 192, 0);
  static const std::vector<std::uint8_t> footer = MakeBlock(1728, 48, 2);
  static const TFaxOverlayImages images{waterMark.data(), footer.data()};
  return &images;
}

} // namespace vkx::app
