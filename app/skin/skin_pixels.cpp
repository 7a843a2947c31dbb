#include "skin/skin_pixels.h"

#include <QtEndian>
#include <cstring>

namespace vkx::skin {

QImage SkinPixelsImage(const uchar* data, qsizetype size) {
  if (data == nullptr || size < kSkinPixelsHeaderSize ||
      std::memcmp(data, kSkinPixelsMagic, sizeof kSkinPixelsMagic) != 0) {
    return QImage();
  }
  const auto width = qFromLittleEndian<quint32>(data + 4);
  const auto height = qFromLittleEndian<quint32>(data + 8);
  const auto format = qFromLittleEndian<quint32>(data + 12);
  if (format != QImage::Format_RGB32 || width == 0 || height == 0 || width > kSkinPixelsMaxSide ||
      height > kSkinPixelsMaxSide) {
    return QImage();
  }
  const qsizetype stride = qsizetype(width) * 4;
  if (size - kSkinPixelsHeaderSize != stride * qsizetype(height)) {
    return QImage();
  }
  const uchar* pixels = data + kSkinPixelsHeaderSize;
  if (reinterpret_cast<quintptr>(pixels) % alignof(quint32) == 0) {
    // The read-only form: no copy, and anything that writes to it detaches first.
    return QImage(pixels, int(width), int(height), stride, QImage::Format_RGB32);
  }
  // QImage reads its pixels as 32-bit words, which must be aligned: copy them row by row.
  QImage copy(int(width), int(height), QImage::Format_RGB32);
  if (copy.isNull()) {
    return QImage();
  }
  for (int y = 0; y < int(height); ++y) {
    std::memcpy(copy.scanLine(y), pixels + y * stride, std::size_t(stride));
  }
  return copy;
}

} // namespace vkx::skin
