// TSplashScreenF: the picture shown while the program starts; borderless, above other windows,
// centred on the screen and sized and shaped by the skin's splash picture.
#pragma once

#include "skin/kv_form.h"

namespace vkx::app {

class TSplashScreenF : public skin::TKovalinForm {
  Q_OBJECT
public:
  explicit TSplashScreenF(QWidget* parent = nullptr);

  // Shows `picture` (kept by the caller) centred on the screen and paints it at once.
  void ShowSplash(const QImage* picture);
  // Hides the picture once start-up is done and gives back its window and the pixels of its
  // backing store, which a running program never shows again.
  void Dismiss();
};

} // namespace vkx::app
