// TSkinImageListsF: the hidden container of the built-in skin: its image lists, its stored
// pictures and the text of its skin document, with the two name tables the skin data parser
// receives. Created once at start-up, before any form is skinned. The tray icon is read at once;
// each image list and each stored picture (a window's background, the splash picture) only when
// its table is first asked for it, so a window never shown costs no pixels: reach them through
// the tables (a member not yet asked for is empty).
#pragma once

#include <QImage>
#include <QString>

#include "skin/name_table.h"
#include "ui/image_list.h"

namespace vkx::skin {

class TSkinImageListsF {
public:
  TSkinImageListsF();
  TSkinImageListsF(const TSkinImageListsF&) = delete;
  TSkinImageListsF& operator=(const TSkinImageListsF&) = delete;

  // The built-in skin document (the memo text), read from the program's resources when asked
  // for: the parser keeps its own tree, so the text is not held for the program's life.
  QString SkinText() const;
  const TNameTable<ui::TImageList>& ImageListTable() const { return image_list_table_; }
  const TNameTable<QImage>& StoredPictureTable() const { return stored_picture_table_; }
  // Mutable tables: the parser loads pictures of type list into the image lists.
  TNameTable<ui::TImageList>& ImageListTable() { return image_list_table_; }
  // Drops the pixels of the stored picture `name` (the splash picture once the start-up is
  // over); the table reads it again when next asked for it.
  void ReleaseStoredPicture(const QString& name);

  ui::TImageList CaptionsIL{170, 19};
  ui::TImageList CloseButtonIL{15, 15};
  ui::TImageList BrowseIL{21, 25};
  ui::TImageList DTMFIL{37, 32};
  ui::TImageList ArrowIL{13, 11};
  ui::TImageList Images7x23IL{7, 23};
  ui::TImageList Images1x23IL{1, 23};
  ui::TImageList Icons16x16IL{16, 16};
  ui::TImageList Images40x19IL{40, 19};
  ui::TImageList QuckButtonsIL{12, 12};
  ui::TImageList Images53x28IL{53, 28};
  ui::TImageList Images9x25IL{9, 25};
  ui::TImageList Images1x25IL{1, 25};
  ui::TImageList SpeakerIL{17, 19};
  ui::TImageList MicrophoneIL{22, 22};
  ui::TImageList TrackbarThumbIL{6, 21};
  ui::TImageList TrackbarSlideIL{69, 21};
  ui::TImageList Images48x32IL{48, 32};
  ui::TImageList Images34x30IL{34, 30};
  // The stored pictures, null until the stored picture table is first asked for them.
  QImage MainBackgroundI;
  QImage CallInfoBackgroundI;
  QImage DTMFBackgroundI;
  QImage QuickDialBackgroundI;
  QImage SplashScreenI;
  QImage TrayIconI;
  QImage ReactionFormBackgroundI;
  QImage AdditionalMainI;
  QImage SmallMainBackgroundI;

private:
  TNameTable<ui::TImageList> image_list_table_;
  TNameTable<QImage> stored_picture_table_;
};

} // namespace vkx::skin
