// Picture buttons of the option pages (browse, move left, move right): the skin gives them
// image faces rather than a caption template; the button takes the size of its normal face and
// is shaped to it, so the faces' corner colour never shows.
#pragma once

#include "skin/kv_bitmap_button.h"
#include "skin/skin_data_parser.h"

#include <QImage>

namespace vkx::app {

inline void ApplyPictureButton(skin::TKvSkinDataParser& parser, skin::TKvBitmapButton* button,
                               const char* name) {
  const skin::TButtonImages faces = parser.GetButtonImages(QLatin1String(name));
  // A face is taken only when it fits the button.
  if (faces.Normal && !faces.Normal->isNull()) {
    button->resize(faces.Normal->size());
  }
  button->SetPaintMode(skin::pmCrop);
  button->SetTabStop(true);
  skin::ApplyButtonImages(button, faces);
}

} // namespace vkx::app
