#include "ui/image_list.h"

namespace vkx::ui {

namespace {

QImage WithMask(QImage image, TColor maskColor) {
  const QRgb key = ToQRgb(maskColor) & 0x00FFFFFF;
  for (int y = 0; y < image.height(); ++y) {
    auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
    for (int x = 0; x < image.width(); ++x) {
      line[x] = (line[x] & 0x00FFFFFF) == key ? (line[x] & 0x00FFFFFF) : (line[x] | 0xFF000000);
    }
  }
  return image;
}

} // namespace

void TImageList::SetSize(int width, int height) {
  width_ = width;
  height_ = height;
  images_.clear();
}

QImage TImageList::Fit(const QImage& image) const {
  QImage fitted(width_, height_, QImage::Format_ARGB32);
  fitted.fill(0xFF000000);
  const QImage source = image.convertToFormat(QImage::Format_ARGB32);
  for (int y = 0; y < std::min(height_, source.height()); ++y) {
    const auto* in = reinterpret_cast<const QRgb*>(source.constScanLine(y));
    auto* out = reinterpret_cast<QRgb*>(fitted.scanLine(y));
    for (int x = 0; x < std::min(width_, source.width()); ++x) {
      out[x] = in[x] | 0xFF000000;
    }
  }
  return fitted;
}

int TImageList::Add(const QImage& image) {
  images_.push_back({Fit(image)});
  return Count() - 1;
}

int TImageList::AddMasked(const QImage& image, TColor maskColor) {
  images_.push_back({WithMask(Fit(image), maskColor)});
  return Count() - 1;
}

void TImageList::AddStrip(const QImage& strip, TColor maskColor) {
  if (width_ <= 0) {
    return;
  }
  for (int x = 0; x + width_ <= strip.width(); x += width_) {
    const QImage one = strip.copy(x, 0, width_, height_);
    if (maskColor == clNone) {
      Add(one);
    } else {
      AddMasked(one, maskColor);
    }
  }
}

bool TImageList::Replace(int index, const QImage& image) {
  if (index < 0 || index >= Count()) {
    return false;
  }
  images_[index].image = Fit(image);
  return true;
}

bool TImageList::ReplaceMasked(int index, const QImage& image, TColor maskColor) {
  if (index < 0 || index >= Count()) {
    return false;
  }
  images_[index].image = WithMask(Fit(image), maskColor);
  return true;
}

QImage TImageList::GetBitmap(int index) const {
  if (index < 0 || index >= Count()) {
    return QImage();
  }
  QImage copy = images_[index].image.copy();
  for (int y = 0; y < copy.height(); ++y) {
    auto* line = reinterpret_cast<QRgb*>(copy.scanLine(y));
    for (int x = 0; x < copy.width(); ++x) {
      line[x] |= 0xFF000000;
    }
  }
  return copy.convertToFormat(QImage::Format_RGB32);
}

bool TImageList::IsMasked(int index, int x, int y) const {
  if (index < 0 || index >= Count()) {
    return false;
  }
  return qAlpha(images_[index].image.pixel(x, y)) == 0;
}

void TImageList::Draw(TCanvas& canvas, int x, int y, int index) const {
  if (index >= 0 && index < Count()) {
    canvas.Draw(x, y, images_[index].image);
  }
}

} // namespace vkx::ui
