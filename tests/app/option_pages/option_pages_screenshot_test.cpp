// Pictures of every page of this folder inside the options dialog, in the built-in skin, in
// English and in Japanese (saved under the build folder, paths printed).
#include "../forms/options/options_test_support.h"

#include "../skin/pixel_probe.h"
#include "forms/options/vostrel_options_frame.h"
#include "skin/kv_panel.h"

#include <QImage>
#include <QTreeWidget>
#include <cstdio>

namespace vkx::app::test {
namespace {

// Pixels of `image` inside `area` that are darker than the page's background: text and frames.
int InkIn(const QImage& image, const QRect& area) {
  int ink = 0;
  for (int y = area.top(); y <= area.bottom(); ++y) {
    for (int x = area.left(); x <= area.right(); ++x) {
      if (qGray(image.pixel(x, y)) < 100) {
        ++ink;
      }
    }
  }
  return ink;
}

TEST(OptionPagesScreenshot, EveryPageInEnglishAndJapanese) {
  UseRealCore();
  const char* pages[] = {page_id::kAudioGeneral,  page_id::kAudioDevices, page_id::kDefaultCodecs,
                         page_id::kGeneral,       page_id::kCallEvents,   page_id::kIntegration,
                         page_id::kProvision,     page_id::kDiagnostics,  page_id::kFax,
                         page_id::kOptionsAccess, page_id::kAgentConsole};
  std::map<std::string, QImage> english;
  for (const char* language : {"English", "日本語"}) {
    SCOPED_TRACE(language);
    OptionsWorld w;
    TLanguageSystem& texts = *w.globals->LanguageSystem();
    if (texts.CurrentLanguage()->Caption() != QString::fromUtf8(language)) {
      ASSERT_TRUE(texts.SetLanguageByName(QString::fromUtf8(language)));
    }
    w.globals->Reasons().AddReason()->Name = QStringLiteral("Lunch");
    w.globals->Addresses().push_back(
        std::make_unique<TAddress>(0, QStringLiteral("Anna"), QString(), QStringLiteral("201"),
                                   QString(), QString(), QStringLiteral("desk"), true, QString()));
    w.Open(true);
    for (const char* id : pages) {
      SCOPED_TRACE(id);
      TOptionsBaseFrame* page = w.dialog->Page(id);
      ASSERT_NE(page, nullptr);
      w.dialog->SelectPage(page);
      QCoreApplication::processEvents();
      ASSERT_EQ(w.dialog->CurrentPage, page);
      ASSERT_TRUE(page->isVisible());
      const QImage shot = w.dialog->grab().toImage().convertToFormat(QImage::Format_RGB32);
      EXPECT_EQ(shot.size(), w.dialog->size());
      EXPECT_GE(shot.width(), 700);
      // The page lies inside the right column and shows its captions and controls.
      const QRect area(page->mapTo(w.dialog.get(), QPoint(0, 0)),
                       page->size().boundedTo(shot.size()));
      ASSERT_TRUE(QRect(QPoint(0, 0), shot.size()).contains(area.topLeft()));
      EXPECT_GE(area.left(), 213) << "right of the category column";
      EXPECT_GT(InkIn(shot, area.intersected(shot.rect())), 200);
      // Picture buttons show their skin faces (a button without one is painted plain red),
      // shaped: the faces' magenta corners show nowhere.
      for (const char* button : {"BrowseB", "SelectCodecB", "DeselectCodecB"}) {
        if (auto* b = page->findChild<QWidget*>(QLatin1String(button))) {
          const QPoint centre = b->mapTo(w.dialog.get(), b->rect().center());
          EXPECT_NE(shot.pixel(centre), qRgb(255, 0, 0)) << button;
        }
      }
      EXPECT_EQ(skin::test::CountColor(shot, shot.rect(), ui::clFuchsia), 0);
      ExpectRowLabelsWhole(*page);
      const std::string name = std::string("option_page_") + id + "_" +
                               (std::string(language) == "English" ? "en" : "ja") + ".png";
      const std::string path = std::string(VKX_TEST_OUTPUT_DIR) + "/" + name;
      ASSERT_TRUE(shot.save(QString::fromStdString(path)));
      std::printf("screenshot: %s\n", path.c_str());
      if (std::string(language) == "English") {
        english[id] = shot;
      } else if (std::string(id) != page_id::kAgentConsole) {
        // The Japanese texts are drawn (no empty boxes in their place: the page differs).
        EXPECT_NE(shot, english[id]);
      }
    }
  }
}

} // namespace
} // namespace vkx::app::test
