// Shapes the painted controls need beyond TCanvas, drawn pixel by pixel with GDI's rules: the
// bounding rectangle excludes its right and bottom edges, outlines lie inside it, nothing is
// anti-aliased. Ellipses and rounded corners take the pixels whose centres lie inside the curve.
#pragma once

#include <QFont>
#include <QSize>
#include <QString>

#include "ui/canvas.h"
#include "ui/color.h"
#include "ui/rect.h"

namespace vkx::skin {

// Rectangle with corners rounded by ellipses of cornerWidth x cornerHeight: inside in the
// brush colour, outline in the pen colour (no rounding when either corner size is below 2).
void RoundRect(ui::TCanvas& canvas, const ui::TRect& rect, int cornerWidth, int cornerHeight);
// Ellipse inside rect: inside in the brush colour, outline in the pen colour.
void Ellipse(ui::TCanvas& canvas, const ui::TRect& rect);
// Outline of the ellipse inside rect in two halves split by the diagonal from the top-right to
// the bottom-left corner: the upper-left half in upperLeft, the lower-right half in lowerRight.
void EllipseOutline(ui::TCanvas& canvas, const ui::TRect& rect, ui::TColor upperLeft,
                    ui::TColor lowerRight);
// True when the pixel belongs to the ellipse inside rect (the test the two routines above use).
bool InsideEllipse(const ui::TRect& rect, int x, int y);
// True when the pixel belongs to the rounded rectangle.
bool InsideRoundRect(const ui::TRect& rect, int cornerWidth, int cornerHeight, int x, int y);

// A dotted focus rectangle (every other pixel of the outline, starting at the top-left).
void DrawFocusRect(ui::TCanvas& canvas, const ui::TRect& rect, ui::TColor color = ui::clBlack);

// Size of a one-line caption whose "&" marks its accelerator ("&&" shows one "&").
QSize CaptionExtent(const QFont& font, const QString& caption);
// Draws a one-line caption inside rect, vertically centred, with a clear background; the
// accelerator is underlined. rightToLeft aligns it to the right of rect.
void DrawCaption(ui::TCanvas& canvas, const ui::TRect& rect, const QString& caption,
                 ui::TColor color, bool rightToLeft = false);

} // namespace vkx::skin
