#include "ui/image_list.h"

namespace vkx::ui {

void TImageList::SetSize(int width, int height) {
  width_ = width;
  height_ = height;
  images_.clear();
}

QImage TImageList::Fit(const QImage& image) const {
  QImage fitted(width_, height_, QImage::Format_RGB32);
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
  images_.push_back({Fit(image), true, ToQRgb(maskColor) & 0x00FFFFFF});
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
  images_[index] = {Fit(image), false, 0};
  return true;
}

bool TImageList::ReplaceMasked(int index, const QImage& image, TColor maskColor) {
  if (index < 0 || index >= Count()) {
    return false;
  }
  images_[index] = {Fit(image), true, ToQRgb(maskColor) & 0x00FFFFFF};
  return true;
}

QImage TImageList::GetBitmap(int index) const {
  if (index < 0 || index >= Count()) {
    return QImage();
  }
  return images_[index].image; // shared until either side changes it
}

bool TImageList::IsMasked(int index, int x, int y) const {
  if (index < 0 || index >= Count()) {
    return false;
  }
  const Picture& picture = images_[index];
  return picture.masked && (picture.image.pixel(x, y) & 0x00FFFFFF) == picture.key;
}

void TImageList::Draw(TCanvas& canvas, int x, int y, int index) const {
  if (index < 0 || index >= Count()) {
    return;
  }
  const Picture& picture = images_[index];
  if (picture.masked) {
    canvas.DrawTransparent(x, y, picture.image, FromQRgb(picture.key));
  } else {
    canvas.Draw(x, y, picture.image);
  }
}

} // namespace vkx::ui
