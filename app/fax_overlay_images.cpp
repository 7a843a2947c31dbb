// The two images the core lays over outgoing fax pages: a water mark (8-bit grey, white where
// it leaves the page alone) and a footer (8-bit grey with an alpha sample, transparent where it
// leaves the page alone). Both are deflate-compressed TIFF files made here at first use, each
// behind its 4-byte length, in the forms the core stamps. Compressed, the two blocks are a few
// hundred bytes instead of 213 kB, both here and in the copy the core keeps for its whole life.
#include "app_globals.h"

#include <QByteArray>
#include <cstring>
#include <functional>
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

// A one-strip 8-bit TIFF (BlackIsZero, deflate) at 200 dpi with one sample a pixel, or two
// (grey, then unassociated alpha), behind a little-endian length. `pixel` gives the samples of
// (x, y).
std::vector<std::uint8_t>
MakeBlock(std::uint32_t width, std::uint32_t height, std::uint16_t samples,
          const std::function<void(std::uint32_t, std::uint32_t, std::uint8_t*)>& pixel) {
  const std::uint32_t rowBytes = width * samples;
  std::vector<std::uint8_t> raw(std::size_t{rowBytes} * height);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      pixel(x, y, &raw[std::size_t{y} * rowBytes + std::size_t{x} * samples]);
    }
  }
  // qCompress gives the uncompressed size (4 bytes, big-endian) and then the zlib stream that a
  // TIFF strip with deflate compression holds.
  const QByteArray packed = qCompress(raw.data(), static_cast<qsizetype>(raw.size()), 9);
  const auto* stream = reinterpret_cast<const std::uint8_t*>(packed.constData()) + 4;
  const auto streamBytes = static_cast<std::uint32_t>(packed.size() - 4);
  const std::uint16_t tags = samples == 2 ? 13 : 12;
  const std::uint32_t ifd = 8;
  const std::uint32_t ifdSize = 2 + tags * 12u + 4;
  const std::uint32_t resolution = ifd + ifdSize; // two rationals
  const std::uint32_t data = resolution + 16;
  std::vector<std::uint8_t> tiff(data + streamBytes, 0);
  tiff[0] = 'I';
  tiff[1] = 'I';
  Put16(tiff, 2, 42);
  Put32(tiff, 4, ifd);
  Put16(tiff, ifd, tags);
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
  tag(258, 3, 8);
  tag(259, 3, 8); // deflate
  tag(262, 3, 1);
  tag(273, 4, data);
  tag(277, 3, samples);
  tag(278, 4, height);
  tag(279, 4, streamBytes);
  tag(282, 5, resolution);
  tag(283, 5, resolution + 8);
  tag(296, 3, 2);
  if (samples == 2) {
    tag(338, 3, 2); // unassociated alpha
  }
  Put32(tiff, at, 0);
  Put32(tiff, resolution, 200);
  Put32(tiff, resolution + 4, 1);
  Put32(tiff, resolution + 8, 200);
  Put32(tiff, resolution + 12, 1);
  std::memcpy(tiff.data() + data, stream, streamBytes);
  std::vector<std::uint8_t> block(4 + tiff.size());
  Put32(block, 0, static_cast<std::uint32_t>(tiff.size()));
  std::memcpy(block.data() + 4, tiff.data(), tiff.size());
  return block;
}

// A light grey frame, 6 pixels wide, around an otherwise white field.
void WaterMarkPixel(std::uint32_t x, std::uint32_t y, std::uint8_t* out) {
  constexpr std::uint32_t kWidth = 1200, kHeight = 160, kFrame = 6;
  const bool frame = x < kFrame || x >= kWidth - kFrame || y < kFrame || y >= kHeight - kFrame;
  out[0] = frame ? 0xC0 : 0xFF;
}

// A black rule of two rows across the middle; the rest transparent.
void FooterPixel(std::uint32_t, std::uint32_t y, std::uint8_t* out) {
  const bool rule = y == 3 || y == 4;
  out[0] = rule ? 0x00 : 0xFF;
  out[1] = rule ? 0xFF : 0x00;
}

} // namespace

const TFaxOverlayImages* GetFaxOverlayImages() {
  static const std::vector<std::uint8_t> waterMark = MakeBlock(1200, 160, 1, &WaterMarkPixel);
  static const std::vector<std::uint8_t> footer = MakeBlock(1600, 8, 2, &FooterPixel);
  static const TFaxOverlayImages images{waterMark.data(), footer.data()};
  return &images;
}

} // namespace vkx::app
