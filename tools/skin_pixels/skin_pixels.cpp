// Converts a picture of the built-in skin into skin pixels (skin/skin_pixels.h): the RGB32
// pixels its decode gives, so that the program shows it without decoding it.
// Usage: vkx_skin_pixels <picture.png> <out.rgb32>
#include <QImage>
#include <QImageReader>
#include <QSaveFile>
#include <QtEndian>
#include <cstdio>

#include "skin/skin_pixels.h"

namespace {

void AppendWord(QByteArray& out, quint32 value) {
  char word[4];
  qToLittleEndian(value, word);
  out.append(word, sizeof word);
}

} // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <picture.png> <out.rgb32>\n", argv[0]);
    return 2;
  }
  const QString in = QString::fromLocal8Bit(argv[1]);
  const QString outPath = QString::fromLocal8Bit(argv[2]);
  // Read as the program once read it: told the format, the reader loads no plug-in.
  QImageReader reader(in, QByteArrayLiteral("png"));
  reader.setAutoDetectImageFormat(false);
  const QImage image = reader.read().convertToFormat(QImage::Format_RGB32);
  if (image.isNull()) {
    std::fprintf(stderr, "%s: %s\n", argv[1], qPrintable(reader.errorString()));
    return 1;
  }
  if (quint32(image.width()) > vkx::skin::kSkinPixelsMaxSide ||
      quint32(image.height()) > vkx::skin::kSkinPixelsMaxSide) {
    std::fprintf(stderr, "%s: too large\n", argv[1]);
    return 1;
  }
  const qsizetype stride = qsizetype(image.width()) * 4;
  QByteArray out;
  out.reserve(vkx::skin::kSkinPixelsHeaderSize + stride * image.height());
  out.append(vkx::skin::kSkinPixelsMagic, sizeof vkx::skin::kSkinPixelsMagic);
  AppendWord(out, quint32(image.width()));
  AppendWord(out, quint32(image.height()));
  AppendWord(out, quint32(QImage::Format_RGB32));
  for (int y = 0; y < image.height(); ++y) {
    out.append(reinterpret_cast<const char*>(image.constScanLine(y)), stride);
  }
  QSaveFile file(outPath);
  if (!file.open(QIODevice::WriteOnly) || file.write(out) != out.size() || !file.commit()) {
    std::fprintf(stderr, "cannot write %s\n", argv[2]);
    return 1;
  }
  return 0;
}
