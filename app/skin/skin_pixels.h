// Skin pixels: a picture stored as the ready RGB32 pixels a QImage holds, after a 16-byte header
// (the magic "VKPX", then width, height and the QImage format, each 32-bit little-endian). The
// pixel rows follow the header unpadded, 4 bytes a pixel, so the pixels keep the 4-byte alignment
// of the data and a picture can be shown straight from where it is stored, without a decode.
#pragma once

#include <QImage>
#include <QtGlobal>

namespace vkx::skin {

inline constexpr char kSkinPixelsMagic[4] = {'V', 'K', 'P', 'X'};
inline constexpr qsizetype kSkinPixelsHeaderSize = 16;
// The largest side a stored picture may have: far above any skin picture, low enough that the
// size of the pixels cannot overflow.
inline constexpr quint32 kSkinPixelsMaxSide = 32767;

// The picture in `size` bytes at `data`, which must outlive every copy of it that is not written
// to: its pixels are read where they lie when they are 4-byte aligned (written to, the picture
// takes a copy of its own), copied otherwise. A null picture when the header does not describe
// RGB32 pixels that fill the rest of the data exactly.
QImage SkinPixelsImage(const uchar* data, qsizetype size);

} // namespace vkx::skin
