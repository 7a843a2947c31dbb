// The built-in skin: its lists, pictures, document entries and counts.
#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QImageReader>
#include <QResource>
#include <QtEndian>
#include <string_view>
#include <zlib.h>

#include "skin/skin_data_parser.h"
#include "skin/skin_image_lists_mervak_form.h"

using namespace vkx::skin;

namespace {

struct BuiltinSkin : ::testing::Test {
  TSkinImageListsF lists;
  std::unique_ptr<TKvSkinDataParser> parser;
  void SetUp() override {
    ASSERT_FALSE(lists.SkinText().isEmpty());
    parser = std::make_unique<TKvSkinDataParser>(
        lists.SkinText(), false, ".", &lists.ImageListTable(), &lists.StoredPictureTable());
  }
  pugi::xml_node Root() const { return parser->Document().child("skin"); }
};

int CountChildren(const pugi::xml_node& node, std::string_view typeAttr = {}) {
  int n = 0;
  for (const pugi::xml_node child : node.children()) {
    if (typeAttr.empty() || typeAttr == child.attribute("type").value()) {
      ++n;
    }
  }
  return n;
}

} // namespace

TEST_F(BuiltinSkin, ImageListsHaveTheirSizesAndCounts) {
  struct Row {
    const char* table;
    int w, h, count;
  };
  const Row rows[] = {
      {"captions", 170, 19, 1},
      {"close_button", 15, 15, 8},
      {"browse_button", 21, 25, 4},
      {"dtmf_button", 37, 32, 48},
      {"arrow_icon", 13, 11, 2},
      {"7x23_button_template", 7, 23, 30},
      {"1x23_button_template", 1, 23, 15},
      {"16x16_icon", 16, 16, 17},
      {"40x19_button", 40, 19, 8},
      {"quick_button", 12, 12, 6},
      {"53x28_button", 53, 28, 44},
      {"9x25_button_template", 9, 25, 8},
      {"1x25_button_template", 1, 25, 4},
      {"speaker_button", 17, 19, 6},
      {"microphone_button", 22, 22, 6},
      {"trackbar_thumb", 6, 21, 1},
      {"trackbar_slide", 69, 21, 2},
      {"48x32_button", 48, 32, 27},
      {"34x30_button", 34, 30, 3},
  };
  EXPECT_EQ(lists.ImageListTable().Count(), 19);
  for (const Row& row : rows) {
    const vkx::ui::TImageList* list = lists.ImageListTable().Find(row.table);
    ASSERT_NE(list, nullptr) << row.table;
    EXPECT_EQ(list->Width(), row.w) << row.table;
    EXPECT_EQ(list->Height(), row.h) << row.table;
    EXPECT_EQ(list->Count(), row.count) << row.table;
  }
  EXPECT_EQ(lists.ImageListTable().Find("Captions"), &lists.CaptionsIL);
}

TEST_F(BuiltinSkin, StoredPicturesHaveTheirSizes) {
  struct Row {
    const char* name;
    int w, h;
  };
  const Row rows[] = {{"image_main_background", 450, 150},
                      {"image_call_info_background", 450, 130},
                      {"image_dtmf_background", 450, 150},
                      {"image_quick_dial_background", 140, 189},
                      {"image_splash_screen", 420, 260},
                      {"image_reaction_form_background", 450, 130},
                      {"image_additional_main_background", 450, 52},
                      {"image_small_main_background", 450, 37}};
  EXPECT_EQ(lists.StoredPictureTable().Count(), 8);
  for (const Row& row : rows) {
    const QImage* image = lists.StoredPictureTable().Find(row.name);
    ASSERT_NE(image, nullptr) << row.name;
    EXPECT_EQ(image->size(), QSize(row.w, row.h)) << row.name;
  }
  EXPECT_EQ(lists.TrayIconI.size(), QSize(16, 16));
  EXPECT_EQ(lists.StoredPictureTable().Find("TrayIconI"), nullptr);
}

// A stored picture is read when the skin first asks for it, so a window never shown (the call
// information window, the incoming-call prompt) costs no pixels; given back, it is read again
// when asked for once more.
TEST(BuiltinSkinPictures, ReadWhenFirstAskedFor) {
  TSkinImageListsF lists;
  for (const QImage* unread :
       {&lists.CallInfoBackgroundI, &lists.ReactionFormBackgroundI, &lists.SplashScreenI}) {
    EXPECT_TRUE(unread->isNull());
  }
  const QImage* callInfo = lists.StoredPictureTable().Find("image_call_info_background");
  ASSERT_EQ(callInfo, &lists.CallInfoBackgroundI);
  EXPECT_EQ(callInfo->size(), QSize(450, 130));
  EXPECT_TRUE(lists.ReactionFormBackgroundI.isNull()) << "only the picture asked for is read";
  // The image lists alike: each reads its strip when the table is first asked for it.
  EXPECT_EQ(lists.DTMFIL.Count(), 0);
  const vkx::ui::TImageList* keys = lists.ImageListTable().Find("dtmf_button");
  ASSERT_EQ(keys, &lists.DTMFIL);
  EXPECT_EQ(keys->Count(), 48);
  EXPECT_EQ(lists.Images53x28IL.Count(), 0) << "only the list asked for is read";
  lists.ReleaseStoredPicture("image_call_info_background");
  EXPECT_TRUE(lists.CallInfoBackgroundI.isNull());
  const QImage* again = lists.StoredPictureTable().Find("IMAGE_CALL_INFO_BACKGROUND");
  ASSERT_EQ(again, &lists.CallInfoBackgroundI);
  EXPECT_EQ(again->size(), QSize(450, 130));
}

TEST_F(BuiltinSkin, DocumentCountsAndEveryPictureResolves) {
  EXPECT_EQ(QString::fromUtf8(Root().attribute("sub_dir").value()), "skins\\standart");
  const pugi::xml_node images = Root().child("images");
  EXPECT_EQ(CountChildren(images, "index"), 236);
  EXPECT_EQ(CountChildren(images, "stored_image"), 7);
  EXPECT_EQ(CountChildren(images), 243);
  for (const pugi::xml_node entry : images.children()) {
    EXPECT_NE(parser->GetImage(QString::fromUtf8(entry.name())), nullptr) << entry.name();
  }
  EXPECT_EQ(CountChildren(Root().child("buttons")), 90);
  EXPECT_EQ(CountChildren(Root().child("buttons"), "images"), 47);
  EXPECT_EQ(CountChildren(Root().child("buttons"), "template"), 43);
  EXPECT_EQ(parser->TemplateCount(), 6);
  EXPECT_EQ(CountChildren(Root().child("forms").child("all")), 26);
  EXPECT_EQ(parser->GetFormValue("main", "style"), "nimbalo2");
  EXPECT_EQ(parser->GetFormValue("DTMF", "header_shadow_color"), "007F7F7F");
}

TEST_F(BuiltinSkin, EveryImagesButtonHasANormalFaceAndTemplatesTheirSlices) {
  for (const pugi::xml_node entry : Root().child("buttons").children()) {
    const QString name = QString::fromUtf8(entry.name());
    if (std::string_view(entry.attribute("type").value()) == "images") {
      EXPECT_NE(parser->GetButtonImages(name).Normal, nullptr) << entry.name();
    } else {
      QString caption;
      const TKvTemplateTypeButton* tpl = parser->GetButtonTemplate(name, &caption);
      ASSERT_NE(tpl, nullptr) << entry.name();
      for (int i = 0; i < 9; ++i) {
        EXPECT_NE(tpl->Slices[i], nullptr) << entry.name() << " slice " << i;
      }
    }
  }
  EXPECT_EQ(parser->GetButtonImages("btn_hold").Disabled->size(), QSize(48, 32));
  EXPECT_NE(parser->FindTemplate("standart_button")->Slices[11], nullptr);
  EXPECT_EQ(parser->FindTemplate("red_middle_line")->Slices[11], nullptr);
  EXPECT_EQ(parser->FindTemplate("standart_button")->FontName, "Verdana");
}

TEST_F(BuiltinSkin, FormControlCounts) {
  const auto controls = [&](const char* form) {
    return CountChildren(Root().child("forms").child(form).child("controls"));
  };
  EXPECT_EQ(controls("main"), 20);           // the display shows state, caller and call time
  EXPECT_EQ(controls("additional_main"), 7); // with the fax button
  EXPECT_EQ(controls("call_info"), 4);
  EXPECT_EQ(controls("DTMF"), 20);
  EXPECT_EQ(controls("quickdial"), 1);
  EXPECT_EQ(controls("incoming_call_reaction"), 5);
}

// The art of the pictures (the PNGs the build turns into the program's pixels) is drawn with
// unfiltered rows: a row filtered by "average" or "Paeth" costs a decoder a prediction per byte,
// and unfiltered rows compress as small.
TEST(BuiltinSkinArt, PicturesAreStoredWithUnfilteredRows) {
  int pictures = 0;
  QDirIterator it(QStringLiteral(VKX_SKIN_ART_DIR), {QStringLiteral("*.png")});
  while (it.hasNext()) {
    const QString name = it.next();
    SCOPED_TRACE(name.toStdString());
    QFile file(name);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray png = file.readAll();
    ASSERT_GT(png.size(), 8);
    quint32 width = 0, height = 0;
    int bytesPerPixel = 0;
    QByteArray compressed;
    for (qsizetype at = 8; at + 12 <= png.size();) {
      const auto length = qFromBigEndian<quint32>(png.constData() + at);
      const QByteArray type = png.mid(at + 4, 4);
      const QByteArray data = png.mid(at + 8, length);
      if (type == "IHDR") {
        ASSERT_EQ(data.size(), 13);
        width = qFromBigEndian<quint32>(data.constData());
        height = qFromBigEndian<quint32>(data.constData() + 4);
        // 8-bit RGB, not interlaced, as every built-in picture is.
        ASSERT_EQ(data[8], 8);
        ASSERT_EQ(data[9], 2);
        ASSERT_EQ(data[12], 0);
        bytesPerPixel = 3;
      } else if (type == "IDAT") {
        compressed += data;
      }
      at += 12 + static_cast<qsizetype>(length);
    }
    ASSERT_GT(bytesPerPixel, 0);
    const std::size_t stride = 1 + width * static_cast<std::size_t>(bytesPerPixel);
    std::vector<unsigned char> rows(stride * height);
    uLongf size = static_cast<uLongf>(rows.size());
    ASSERT_EQ(uncompress(rows.data(), &size, reinterpret_cast<const Bytef*>(compressed.constData()),
                         static_cast<uLong>(compressed.size())),
              Z_OK);
    ASSERT_EQ(size, rows.size());
    int filtered = 0;
    for (std::size_t row = 0; row < height; ++row) {
      filtered += rows[row * stride] != 0;
    }
    EXPECT_EQ(filtered, 0) << "of " << height << " rows";
    ++pictures;
  }
  EXPECT_EQ(pictures, 28);
}

// Every picture the skin hands out has exactly the pixels of its art, decoded as a reader decodes
// the PNG; the stored pictures and the tray icon show the program's compiled-in pixels where they
// lie (no decode, no copy on the heap), while the image lists cut their own pictures from them.
TEST_F(BuiltinSkin, PicturesHaveThePixelsOfTheirArtAndStoredOnesAreNotCopied) {
  enum class Kind { List, Stored, Tray };
  struct Row {
    const char* file;
    Kind kind;
    const char* table; // the name the skin document uses
  };
  const Row rows[] = {
      {"CaptionsIL", Kind::List, "captions"},
      {"CloseButtonIL", Kind::List, "close_button"},
      {"QuckButtonsIL", Kind::List, "quick_button"},
      {"SpeakerIL", Kind::List, "speaker_button"},
      {"MicrophoneIL", Kind::List, "microphone_button"},
      {"BrowseIL", Kind::List, "browse_button"},
      {"DTMFIL", Kind::List, "dtmf_button"},
      {"Images7x23IL", Kind::List, "7x23_button_template"},
      {"Images1x23IL", Kind::List, "1x23_button_template"},
      {"Images9x25IL", Kind::List, "9x25_button_template"},
      {"Images1x25IL", Kind::List, "1x25_button_template"},
      {"Images40x19IL", Kind::List, "40x19_button"},
      {"Icons16x16IL", Kind::List, "16x16_icon"},
      {"Images53x28IL", Kind::List, "53x28_button"},
      {"ArrowIL", Kind::List, "arrow_icon"},
      {"TrackbarThumbIL", Kind::List, "trackbar_thumb"},
      {"TrackbarSlideIL", Kind::List, "trackbar_slide"},
      {"Images48x32IL", Kind::List, "48x32_button"},
      {"Images34x30IL", Kind::List, "34x30_button"},
      {"MainBackgroundI", Kind::Stored, "image_main_background"},
      {"CallInfoBackgroundI", Kind::Stored, "image_call_info_background"},
      {"DTMFBackgroundI", Kind::Stored, "image_dtmf_background"},
      {"QuickDialBackgroundI", Kind::Stored, "image_quick_dial_background"},
      {"SplashScreenI", Kind::Stored, "image_splash_screen"},
      {"ReactionFormBackgroundI", Kind::Stored, "image_reaction_form_background"},
      {"AdditionalMainI", Kind::Stored, "image_additional_main_background"},
      {"SmallMainBackgroundI", Kind::Stored, "image_small_main_background"},
      {"TrayIconI", Kind::Tray, ""},
  };
  // Every piece of art has its row.
  EXPECT_EQ(QDir(QStringLiteral(VKX_SKIN_ART_DIR)).entryList({"*.png"}, QDir::Files).size(),
            qsizetype(std::size(rows)));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.file);
    QImageReader reader(QStringLiteral(VKX_SKIN_ART_DIR "/%1.png").arg(row.file),
                        QByteArrayLiteral("png"));
    const QImage art = reader.read().convertToFormat(QImage::Format_RGB32);
    ASSERT_FALSE(art.isNull()) << reader.errorString().toStdString();
    const QResource stored(QStringLiteral(":/skins/standart/%1.rgb32").arg(row.file));
    ASSERT_TRUE(stored.isValid());
    EXPECT_EQ(stored.compressionAlgorithm(), QResource::NoCompression);

    if (row.kind == Kind::List) {
      const vkx::ui::TImageList* list = lists.ImageListTable().Find(row.table);
      ASSERT_NE(list, nullptr);
      ASSERT_GT(list->Count(), 0);
      for (int i = 0; i < list->Count(); ++i) {
        EXPECT_EQ(list->GetBitmap(i), art.copy(i * list->Width(), 0, list->Width(), list->Height()))
            << "picture " << i;
      }
      continue;
    }
    const QImage* picture =
        row.kind == Kind::Tray ? &lists.TrayIconI : lists.StoredPictureTable().Find(row.table);
    ASSERT_NE(picture, nullptr);
    EXPECT_EQ(*picture, art);
    // The picture's pixels lie inside the compiled-in data: neither decoded nor copied.
    const auto begin = reinterpret_cast<quintptr>(stored.data());
    const auto pixels = reinterpret_cast<quintptr>(picture->constBits());
    EXPECT_TRUE(pixels > begin &&
                pixels + quintptr(picture->sizeInBytes()) <= begin + quintptr(stored.size()));
  }
  // The skin document reaches the same pixels through the parser.
  const QImage* background = parser->GetImage("image_main_background");
  ASSERT_NE(background, nullptr);
  EXPECT_EQ(background->constBits(), lists.MainBackgroundI.constBits());
}
