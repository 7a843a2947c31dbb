#include "skin/skin_image_lists_mervak_form.h"

#include <QFile>
#include <QResource>
#include <functional>
#include <tuple>
#include <vector>

#include "skin/skin_pixels.h"
#include "ui/color.h"

// The resources live in a static library: register them explicitly.
static void InitBuiltinSkinResources() {
  Q_INIT_RESOURCE(builtin_skin);
  Q_INIT_RESOURCE(builtin_skin_pixels);
}

namespace vkx::skin {

namespace {

const QString kFolder = QStringLiteral(":/skins/standart/");

QImage LoadPicture(const QString& name) {
  // The built-in pictures are compiled in as ready, uncompressed pixels: the picture shows them
  // where they lie, so a start decodes no picture and copies none to the heap.
  const QResource resource(kFolder + name + QStringLiteral(".rgb32"));
  if (!resource.isValid() || resource.compressionAlgorithm() != QResource::NoCompression) {
    return QImage();
  }
  return SkinPixelsImage(resource.data(), resource.size());
}

// A stored picture's reader, run when the picture is first asked for.
std::function<void(QImage&)> Reader(const char* file) {
  return [file](QImage& image) { image = LoadPicture(QLatin1String(file)); };
}

// The stored pictures: the name the skin document uses, the member and the file.
struct StoredPicture {
  const char* Name;
  QImage TSkinImageListsF::*Image;
  const char* File;
};
const std::vector<StoredPicture>& StoredPictures() {
  static const std::vector<StoredPicture> pictures{
      {"image_main_background", &TSkinImageListsF::MainBackgroundI, "MainBackgroundI"},
      {"image_call_info_background", &TSkinImageListsF::CallInfoBackgroundI, "CallInfoBackgroundI"},
      {"image_dtmf_background", &TSkinImageListsF::DTMFBackgroundI, "DTMFBackgroundI"},
      {"image_quick_dial_background", &TSkinImageListsF::QuickDialBackgroundI,
       "QuickDialBackgroundI"},
      {"image_splash_screen", &TSkinImageListsF::SplashScreenI, "SplashScreenI"},
      {"image_reaction_form_background", &TSkinImageListsF::ReactionFormBackgroundI,
       "ReactionFormBackgroundI"},
      {"image_additional_main_background", &TSkinImageListsF::AdditionalMainI, "AdditionalMainI"},
      {"image_small_main_background", &TSkinImageListsF::SmallMainBackgroundI,
       "SmallMainBackgroundI"},
  };
  return pictures;
}

// Fills a list from its strip; magenta marks the pixels the list's mask leaves out.
void LoadList(ui::TImageList& list, const QString& name) {
  list.AddStrip(LoadPicture(name), ui::clFuchsia);
}

} // namespace

TSkinImageListsF::TSkinImageListsF() {
  InitBuiltinSkinResources();
  // The name the skin document uses, the list and its strip. Each list reads its strip when the
  // skin first asks for it: the lists of windows never shown (the key pad's keys, the extra
  // strip's buttons) cost no pixels.
  const std::tuple<const char*, ui::TImageList*, const char*> lists[] = {
      {"captions", &CaptionsIL, "CaptionsIL"},
      {"close_button", &CloseButtonIL, "CloseButtonIL"},
      {"quick_button", &QuckButtonsIL, "QuckButtonsIL"},
      {"speaker_button", &SpeakerIL, "SpeakerIL"},
      {"microphone_button", &MicrophoneIL, "MicrophoneIL"},
      {"browse_button", &BrowseIL, "BrowseIL"},
      {"dtmf_button", &DTMFIL, "DTMFIL"},
      {"7x23_button_template", &Images7x23IL, "Images7x23IL"},
      {"1x23_button_template", &Images1x23IL, "Images1x23IL"},
      {"9x25_button_template", &Images9x25IL, "Images9x25IL"},
      {"1x25_button_template", &Images1x25IL, "Images1x25IL"},
      {"40x19_button", &Images40x19IL, "Images40x19IL"},
      {"16x16_icon", &Icons16x16IL, "Icons16x16IL"},
      {"53x28_button", &Images53x28IL, "Images53x28IL"},
      {"arrow_icon", &ArrowIL, "ArrowIL"},
      {"trackbar_thumb", &TrackbarThumbIL, "TrackbarThumbIL"},
      {"trackbar_slide", &TrackbarSlideIL, "TrackbarSlideIL"},
      {"48x32_button", &Images48x32IL, "Images48x32IL"},
      // The registration toggle's pictures, which the document names.
      {"34x30_button", &Images34x30IL, "Images34x30IL"}};
  for (const auto& [name, list, file] : lists) {
    image_list_table_.Add(QLatin1String(name), list, [file = file](ui::TImageList& filled) {
      LoadList(filled, QLatin1String(file));
    });
  }
  TrayIconI = LoadPicture(QStringLiteral("TrayIconI"));

  for (const StoredPicture& picture : StoredPictures()) {
    stored_picture_table_.Add(QLatin1String(picture.Name), &(this->*picture.Image),
                              Reader(picture.File));
  }
}

QString TSkinImageListsF::SkinText() const {
  QFile text(kFolder + QStringLiteral("skin.xml"));
  return text.open(QIODevice::ReadOnly) ? QString::fromUtf8(text.readAll()) : QString();
}

void TSkinImageListsF::ReleaseStoredPicture(const QString& name) {
  for (const StoredPicture& picture : StoredPictures()) {
    if (name.compare(QLatin1String(picture.Name), Qt::CaseInsensitive) == 0) {
      this->*picture.Image = QImage();
      stored_picture_table_.Refill(name, Reader(picture.File));
    }
  }
}

} // namespace vkx::skin
