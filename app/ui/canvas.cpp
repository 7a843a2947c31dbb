#include "ui/canvas.h"

#include <QFontMetrics>
#include <cstdlib>
#include <vector>

namespace vkx::ui {

TCanvas::TCanvas(QPaintDevice* device) : device_(device) {}

TCanvas::~TCanvas() {
  TCanvas::FreeHandle();
}

void TCanvas::Attach(QPaintDevice* device) {
  device_ = device;
}

void TCanvas::CreateHandle() {
  if (device_ == nullptr) {
    return;
  }
  painter_ = std::make_unique<QPainter>(device_);
  painter_->setRenderHint(QPainter::Antialiasing, false);
  painter_->setRenderHint(QPainter::TextAntialiasing, false);
  painter_->setRenderHint(QPainter::SmoothPixmapTransform, false);
}

QPainter& TCanvas::Painter() {
  if (!painter_) {
    CreateHandle();
  }
  return *painter_;
}

void TCanvas::FreeHandle() {
  if (painter_) {
    painter_->end();
    painter_.reset();
  }
}

void TCanvas::SetFont(const QFont& font, TColor color) {
  font_ = font;
  // Text the canvas draws keeps the platform's pixel rules, as its lines and fills do: no
  // smoothing (the controls' own text, drawn by their style, is smoothed).
  font_.setStyleStrategy(QFont::NoAntialias);
  font_color_ = color;
}

void TCanvas::LineTo(int x, int y) {
  // Bresenham from the pen position, end pixel excluded.
  QPainter& p = Painter();
  const QRgb rgb = ToQRgb(pen_color_);
  int x0 = pen_pos_.x();
  int y0 = pen_pos_.y();
  const int dx = std::abs(x - x0);
  const int dy = -std::abs(y - y0);
  const int sx = x0 < x ? 1 : -1;
  const int sy = y0 < y ? 1 : -1;
  int err = dx + dy;
  std::vector<QPoint> points;
  while (x0 != x || y0 != y) {
    points.emplace_back(x0, y0);
    const int e2 = 2 * err;
    if (e2 >= dy) {
      err += dy;
      x0 += sx;
    }
    if (e2 <= dx) {
      err += dx;
      y0 += sy;
    }
  }
  p.setPen(QPen(QColor(rgb), 1));
  if (!points.empty()) {
    p.drawPoints(points.data(), static_cast<int>(points.size()));
  }
  pen_pos_ = QPoint(x, y);
}

void TCanvas::FillRect(const TRect& rect) {
  if (rect.IsEmpty()) {
    return;
  }
  Painter().fillRect(rect.ToQRect(), QColor(ToQRgb(brush_color_)));
}

void TCanvas::Rectangle(const TRect& rect) {
  if (rect.IsEmpty()) {
    return;
  }
  FillRect(rect);
  MoveTo(rect.Left, rect.Top);
  LineTo(rect.Right - 1, rect.Top);
  LineTo(rect.Right - 1, rect.Bottom - 1);
  LineTo(rect.Left, rect.Bottom - 1);
  LineTo(rect.Left, rect.Top);
}

void TCanvas::SetPixel(int x, int y, TColor color) {
  QPainter& p = Painter();
  p.setPen(QPen(ToQColor(color), 1));
  p.drawPoint(x, y);
}

void TCanvas::Draw(int x, int y, const QImage& image) {
  if (!image.isNull()) {
    Painter().drawImage(QPoint(x, y), image);
  }
}

QImage ScaleNearest(const QImage& source, const TRect& src, int width, int height) {
  QImage out(width, height, QImage::Format_ARGB32);
  if (width <= 0 || height <= 0 || src.IsEmpty()) {
    return out;
  }
  const QImage in = source.convertToFormat(QImage::Format_ARGB32);
  const int sw = src.Width();
  const int sh = src.Height();
  for (int y = 0; y < height; ++y) {
    const int sy = src.Top + static_cast<int>(static_cast<long long>(y) * sh / height);
    const auto* line = reinterpret_cast<const QRgb*>(in.constScanLine(sy));
    auto* dst = reinterpret_cast<QRgb*>(out.scanLine(y));
    for (int x = 0; x < width; ++x) {
      dst[x] = line[src.Left + static_cast<int>(static_cast<long long>(x) * sw / width)];
    }
  }
  return out;
}

void TCanvas::CopyRect(const TRect& dest, const QImage& image, const TRect& src) {
  if (image.isNull() || dest.IsEmpty() || src.IsEmpty()) {
    return;
  }
  if (dest.Width() == src.Width() && dest.Height() == src.Height()) {
    Painter().drawImage(QPoint(dest.Left, dest.Top), image, src.ToQRect());
    return;
  }
  Painter().drawImage(QPoint(dest.Left, dest.Top),
                      ScaleNearest(image, src, dest.Width(), dest.Height()));
}

void TCanvas::StretchDraw(const TRect& dest, const QImage& image) {
  CopyRect(dest, image, Rect(0, 0, image.width(), image.height()));
}

void TCanvas::DrawTransparent(int x, int y, const QImage& image, TColor key) {
  if (image.isNull()) {
    return;
  }
  QImage keyed = image.convertToFormat(QImage::Format_ARGB32);
  const QRgb keyRgb = ToQRgb(key) & 0x00FFFFFF;
  for (int row = 0; row < keyed.height(); ++row) {
    auto* line = reinterpret_cast<QRgb*>(keyed.scanLine(row));
    for (int col = 0; col < keyed.width(); ++col) {
      if ((line[col] & 0x00FFFFFF) == keyRgb) {
        line[col] = 0;
      }
    }
  }
  Painter().drawImage(QPoint(x, y), keyed);
}

void TCanvas::TextOut(int x, int y, const QString& text) {
  QPainter& p = Painter();
  p.setFont(font_);
  p.setPen(ToQColor(font_color_));
  const QFontMetrics metrics(font_);
  p.drawText(QPoint(x, y + metrics.ascent()), text);
}

QSize TCanvas::TextExtent(const QString& text) const {
  const QFontMetrics metrics(font_);
  return QSize(metrics.horizontalAdvance(text), metrics.height());
}

} // namespace vkx::ui
