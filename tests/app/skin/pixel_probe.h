// Small helpers of the control tests: a widget's picture and its pixels as colour values.
#pragma once

#include <QImage>
#include <QRect>
#include <QTest>
#include <QWidget>

#include "ui/color.h"

namespace vkx::skin::test {

// The widget as it paints itself now (shown first, so painted controls have a background).
inline QImage Shot(QWidget& widget) {
  if (!widget.isVisible()) {
    widget.show();
  }
  return widget.grab().toImage().convertToFormat(QImage::Format_RGB32);
}

// Shows a top-level window and makes it the active one, so that focus changes take effect.
inline bool ShowActive(QWidget& window) {
  window.show();
  window.activateWindow();
  return QTest::qWaitForWindowActive(&window, 2000);
}

// The pixel as a $00BBGGRR colour value.
inline ui::TColor At(const QImage& image, int x, int y) {
  return ui::FromQRgb(image.pixel(x, y));
}

// A system or plain colour as the painted pixel shows it.
inline ui::TColor Resolved(ui::TColor color) {
  return ui::ColorToRGB(color);
}

// Number of pixels of a colour inside a rectangle of the image.
inline int CountColor(const QImage& image, const QRect& area, ui::TColor color) {
  int n = 0;
  const QRect r = area.intersected(image.rect());
  for (int y = r.top(); y <= r.bottom(); ++y) {
    for (int x = r.left(); x <= r.right(); ++x) {
      if (At(image, x, y) == Resolved(color)) {
        ++n;
      }
    }
  }
  return n;
}

} // namespace vkx::skin::test
