/*
 * Draws shapes by testing pixels one at a time instead of using the painter's own curves.
 * RoundRect, Ellipse and EllipseOutline hand FillShape a membership test and a chooser for edge
 * colours; it sorts the pixels into body and edge and draws both through the canvas's QPainter.
 * The drawing routines leave their own pen on that painter, so callers must not count on an
 * earlier one. Measuring and drawing a caption use the same text flags, so the sizes agree when
 * the fonts do.
 */
#include "skin/kv_paint_utils.h"

#include <QFontMetrics>
#include <QPoint>
#include <functional>
#include <vector>

namespace vkx::skin {

namespace {

// Distances are divided by the radii, so the curve lies at 1; the small margin keeps a point on
// the curve from being lost to rounding. In a 5 x 5 ellipse at (0, 0), pixel (1, 0) gives 0.16 +
// 0.64 = 0.8, inside, and pixel (0, 0) gives 1.28, outside.
bool InsideCorner(double px, double py, double cx, double cy, double rx, double ry) {
  const double dx = (px - cx) / rx;
  const double dy = (py - cy) / ry;
  return dx * dx + dy * dy <= 1.0 + 1e-9;
}

void Plot(ui::TCanvas& canvas, const std::vector<QPoint>& points, ui::TColor color) {
  if (points.empty()) {
    return;
  }
  QPainter& p = canvas.Painter();
  p.setPen(QPen(ui::ToQColor(color), 1));
  p.drawPoints(points.data(), static_cast<int>(points.size()));
}

// Fills the shape's inside in the brush colour and its edge pixels in the pen colour (or the
// colour a chooser picks for each edge pixel).
void FillShape(ui::TCanvas& canvas, const ui::TRect& rect,
               const std::function<bool(int, int)>& inside, bool fill,
               const std::function<ui::TColor(int, int)>& edgeColor) {
  std::vector<QPoint> body;
  std::vector<std::pair<QPoint, ui::TColor>> edges;
  for (int y = rect.Top; y < rect.Bottom; ++y) {
    for (int x = rect.Left; x < rect.Right; ++x) {
      if (!inside(x, y)) {
        continue;
      }
      // A pixel is edge when one of its four direct neighbours is outside; diagonal ones do not
      // count. The test is also asked one pixel beyond rect and must answer false there, or shapes
      // touching the rectangle would lose their outline.
      const bool edge =
          !inside(x - 1, y) || !inside(x + 1, y) || !inside(x, y - 1) || !inside(x, y + 1);
      if (edge) {
        edges.emplace_back(QPoint(x, y), edgeColor(x, y));
      } else if (fill) {
        body.emplace_back(x, y);
      }
    }
  }
  Plot(canvas, body, canvas.BrushColor());
  QPainter& p = canvas.Painter();
  for (const auto& [point, color] : edges) {
    p.setPen(QPen(ui::ToQColor(color), 1));
    p.drawPoint(point);
  }
}

} // namespace

bool InsideEllipse(const ui::TRect& r, int x, int y) {
  if (!r.Contains(x, y)) {
    return false;
  }
  const double rx = r.Width() / 2.0;
  const double ry = r.Height() / 2.0;
  return InsideCorner(x + 0.5, y + 0.5, r.Left + rx, r.Top + ry, rx, ry);
}

bool InsideRoundRect(const ui::TRect& r, int cornerWidth, int cornerHeight, int x, int y) {
  if (!r.Contains(x, y)) {
    return false;
  }
  if (cornerWidth < 2 || cornerHeight < 2) {
    return true;
  }
  // Corner sizes are full ellipse diameters, capped so that opposite corners cannot overlap. With
  // Left 0, width 10 and cornerWidth 4, rx is 2, so only columns 0, 1, 8 and 9 can be cut.
  const double rx = std::min(cornerWidth, r.Width()) / 2.0;
  const double ry = std::min(cornerHeight, r.Height()) / 2.0;
  const double px = x + 0.5;
  const double py = y + 0.5;
  const double left = r.Left + rx;
  const double right = r.Right - rx;
  const double top = r.Top + ry;
  const double bottom = r.Bottom - ry;
  if (px < left && py < top) {
    return InsideCorner(px, py, left, top, rx, ry);
  }
  if (px > right && py < top) {
    return InsideCorner(px, py, right, top, rx, ry);
  }
  if (px < left && py > bottom) {
    return InsideCorner(px, py, left, bottom, rx, ry);
  }
  if (px > right && py > bottom) {
    return InsideCorner(px, py, right, bottom, rx, ry);
  }
  return true;
}

void RoundRect(ui::TCanvas& canvas, const ui::TRect& rect, int cornerWidth, int cornerHeight) {
  const ui::TColor pen = canvas.PenColor();
  FillShape(
      canvas, rect,
      [&](int x, int y) { return InsideRoundRect(rect, cornerWidth, cornerHeight, x, y); }, true,
      [pen](int, int) { return pen; });
}

void Ellipse(ui::TCanvas& canvas, const ui::TRect& rect) {
  const ui::TColor pen = canvas.PenColor();
  FillShape(
      canvas, rect, [&](int x, int y) { return InsideEllipse(rect, x, y); }, true,
      [pen](int, int) { return pen; });
}

void EllipseOutline(ui::TCanvas& canvas, const ui::TRect& rect, ui::TColor upperLeft,
                    ui::TColor lowerRight) {
  // The diagonal from (right, top) to (left, bottom): pixels above it belong to the upper-left.
  const double w = rect.Width();
  const double h = rect.Height();
  FillShape(
      canvas, rect, [&](int x, int y) { return InsideEllipse(rect, x, y); }, false,
      [&](int x, int y) {
        // Pixel centres as fractions of the rectangle: in an 11 x 11 one, pixel (0, 5) gives about
        // 0.05 + 0.5, the upper-left colour, and (10, 5) about 0.95 + 0.5, the lower-right.
        const double u = (x + 0.5 - rect.Left) / w;
        const double v = (y + 0.5 - rect.Top) / h;
        return u + v < 1.0 ? upperLeft : lowerRight;
      });
}

void DrawFocusRect(ui::TCanvas& canvas, const ui::TRect& r, ui::TColor color) {
  if (r.IsEmpty()) {
    return;
  }
  std::vector<QPoint> points;
  // The count runs on around the corners, and each side stops one pixel short so the next side
  // starts with the corner: 5 x 4 gives 4 + 3 + 4 + 3 = 14 steps and 7 dots.
  int n = 0;
  const auto dot = [&](int x, int y) {
    if (n++ % 2 == 0) {
      points.emplace_back(x, y);
    }
  };
  for (int x = r.Left; x < r.Right - 1; ++x) {
    dot(x, r.Top);
  }
  for (int y = r.Top; y < r.Bottom - 1; ++y) {
    dot(r.Right - 1, y);
  }
  for (int x = r.Right - 1; x > r.Left; --x) {
    dot(x, r.Bottom - 1);
  }
  for (int y = r.Bottom - 1; y > r.Top; --y) {
    dot(r.Left, y);
  }
  Plot(canvas, points, color);
}

QSize CaptionExtent(const QFont& font, const QString& caption) {
  const QFontMetrics metrics(font);
  return metrics.size(Qt::TextShowMnemonic | Qt::TextSingleLine, caption);
}

void DrawCaption(ui::TCanvas& canvas, const ui::TRect& rect, const QString& caption,
                 ui::TColor color, bool rightToLeft) {
  QPainter& p = canvas.Painter();
  p.setFont(canvas.Font());
  p.setPen(ui::ToQColor(color));
  const int align = (rightToLeft ? Qt::AlignRight : Qt::AlignLeft) | Qt::AlignVCenter;
  p.drawText(rect.ToQRect(), align | Qt::TextShowMnemonic | Qt::TextSingleLine, caption);
}

} // namespace vkx::skin
