// TImageList: a row of equally sized pictures, each with a mask. Masked pixels keep their
// colour in the picture (so a copy shows the key colour there) and are left out when drawn.
// Each picture is held once, opaque, with the colour its mask is made of: a bitmap of it shares
// its pixels, and only drawing it builds the masked form, for the moment it is drawn.
#pragma once

#include <QImage>
#include <vector>

#include "ui/canvas.h"
#include "ui/color.h"

namespace vkx::ui {

class TImageList {
public:
  TImageList() = default;
  TImageList(int width, int height) : width_(width), height_(height) {}

  int Width() const { return width_; }
  int Height() const { return height_; }
  // Changing the picture size empties the list.
  void SetSize(int width, int height);
  int Count() const { return static_cast<int>(images_.size()); }

  // Adds a picture unmasked, or masked by every pixel of colour maskColor; answers its index.
  int Add(const QImage& image);
  int AddMasked(const QImage& image, TColor maskColor);
  // Splits a strip of pictures (left to right) and adds each, masked by maskColor unless
  // maskColor is clNone.
  void AddStrip(const QImage& strip, TColor maskColor);
  // Replaces picture index; false when the index is outside the list.
  bool Replace(int index, const QImage& image);
  bool ReplaceMasked(int index, const QImage& image, TColor maskColor);

  // A copy of picture index as an opaque bitmap (masked pixels show their own colour); a null
  // image for an index outside the list.
  QImage GetBitmap(int index) const;
  // True when pixel (x, y) of picture index is masked out.
  bool IsMasked(int index, int x, int y) const;
  // Draws picture index at (x, y), leaving out its masked pixels.
  void Draw(TCanvas& canvas, int x, int y, int index) const;

private:
  struct Picture {
    QImage image;        // RGB32, opaque
    bool masked = false; // pixels of colour key are masked out
    QRgb key = 0;        // 0x00RRGGBB
  };
  QImage Fit(const QImage& image) const;

  int width_ = 16;
  int height_ = 16;
  std::vector<Picture> images_;
};

} // namespace vkx::ui
