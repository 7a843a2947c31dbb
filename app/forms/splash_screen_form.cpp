#include "forms/splash_screen_form.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QScreen>

namespace vkx::app {

TSplashScreenF::TSplashScreenF(QWidget* parent) : skin::TKovalinForm(parent) {
  setObjectName(QStringLiteral("SplashScreenF"));
  SetBorderStyle(skin::bsNone);
  setWindowFlag(Qt::WindowStaysOnTopHint, true);
  setAttribute(Qt::WA_ShowWithoutActivating);
}

void TSplashScreenF::ShowSplash(const QImage* picture) {
  if (!picture || picture->isNull()) {
    return;
  }
  SetBackgroundBitmap(picture);
  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect area = screen->availableGeometry();
    move(area.center() - QPoint(width() / 2, height() / 2));
  }
  show();
  raise();
  repaint();
  // Start-up keeps the event loop busy: the picture is painted now.
  QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
}

void TSplashScreenF::Dismiss() {
  hide();
  destroy();
}

} // namespace vkx::app
