// TCanvas: a drawing surface over QPainter that keeps GDI's pixel rules: LineTo leaves out its
// end pixel, FillRect and Rectangle exclude the right and bottom edges, stretching picks the
// nearest source pixel, and nothing is anti-aliased.
#pragma once

#include <QFont>
#include <QImage>
#include <QPainter>
#include <QPoint>
#include <QSize>
#include <QString>
#include <memory>

#include "ui/color.h"
#include "ui/rect.h"

namespace vkx::ui {

class TCanvas {
public:
  // A canvas on a paint device (a widget inside its paint event, or an image).
  explicit TCanvas(QPaintDevice* device);
  virtual ~TCanvas();
  TCanvas(const TCanvas&) = delete;
  TCanvas& operator=(const TCanvas&) = delete;

  bool HandleAllocated() const { return painter_ != nullptr; }
  // The painter; obtained on first use through CreateHandle.
  QPainter& Painter();
  // Ends painting and detaches from the device.
  virtual void FreeHandle();

  TColor PenColor() const { return pen_color_; }
  void SetPenColor(TColor color) { pen_color_ = color; }
  TColor BrushColor() const { return brush_color_; }
  void SetBrushColor(TColor color) { brush_color_ = color; }
  const QFont& Font() const { return font_; }
  void SetFont(const QFont& font, TColor color);
  TColor FontColor() const { return font_color_; }
  QPoint PenPos() const { return pen_pos_; }

  void MoveTo(int x, int y) { pen_pos_ = QPoint(x, y); }
  // Draws from the pen position to (x, y), leaving out the end pixel.
  void LineTo(int x, int y);
  void FillRect(const TRect& rect);
  // Outline in the pen colour, inside in the brush colour; right and bottom exclusive.
  void Rectangle(const TRect& rect);
  void SetPixel(int x, int y, TColor color);

  // Copies the whole image at (x, y), with its alpha (masked pixels stay untouched).
  void Draw(int x, int y, const QImage& image);
  // Copies source rectangle src of the image into dest, stretched by nearest pixel.
  void CopyRect(const TRect& dest, const QImage& image, const TRect& src);
  void StretchDraw(const TRect& dest, const QImage& image);
  // Copies the image at (x, y) leaving out every pixel of colour key.
  void DrawTransparent(int x, int y, const QImage& image, TColor key);

  // Text in the canvas font with a clear background; (x, y) is the top-left of the text cell.
  void TextOut(int x, int y, const QString& text);
  QSize TextExtent(const QString& text) const;

protected:
  // Starts the painter on the device; subclasses may pick another device.
  virtual void CreateHandle();
  void Attach(QPaintDevice* device);

private:
  QPaintDevice* device_ = nullptr;
  std::unique_ptr<QPainter> painter_;
  TColor pen_color_ = clBlack;
  TColor brush_color_ = clWhite;
  TColor font_color_ = clBlack;
  QFont font_;
  QPoint pen_pos_;
};

// Nearest-pixel scaling with the source pixel (x * sw / dw, y * sh / dh) for each target
// pixel (x, y): the stretch of the platform's colour-on-colour mode.
QImage ScaleNearest(const QImage& source, const TRect& src, int width, int height);

} // namespace vkx::ui
