// Pictures of the account, protocol, STUN and network pages in the built-in skin, in English
// and in Japanese, saved under the build folder for a person to look at; each also asserts
// the dialog's size, the button strip's colour and that the page area carries drawing.
#include "../../skin/pixel_probe.h"
#include "options_test_support.h"
#include "skin/kv_panel.h"

#include <QImage>
#include <QScrollBar>
#include <QTest>
#include <QTreeWidget>
#include <QTreeWidgetItemIterator>
#include <cstdio>

namespace vkx::app {
namespace {

using test::OptionsWorld;

struct ShotCase {
  const char* name;
  const char* language;
};

class PageScreenshots : public testing::TestWithParam<ShotCase> {
protected:
  static void SetUpTestSuite() { test::UseRealCore(); }
};

// Pixels of the page area that differ from the pixel at its top-left corner.
int InkIn(const QImage& image, const QRect& area) {
  const QRgb ground = image.pixel(area.topLeft());
  int ink = 0;
  for (int y = area.top(); y <= area.bottom(); ++y) {
    for (int x = area.left(); x <= area.right(); ++x) {
      ink += image.pixel(x, y) != ground ? 1 : 0;
    }
  }
  return ink;
}

TEST_P(PageScreenshots, EveryPageDrawnInTheBuiltInSkin) {
  OptionsWorld w(GetParam().language);
  w.LoadConfig(R"(<?xml version="1.0" encoding="UTF-8"?>
<options><accounts>
<account><tech>0</tech><name>office</name><username>100</username><context>example.org</context><use_stun>2</use_stun><stun_host>stun.example.org</stun_host><use_outbound_proxy>1</use_outbound_proxy><host>proxy.example.org</host></account>
<account><tech>1</tech><name>pbx</name><username>200</username><host>pbx.example.org</host></account>
</accounts></options>)");
  w.Open(true);
  struct Shot {
    const char* file;
    std::function<TOptionsBaseFrame*()> page;
  } shots[] = {
      {"sip_accounts", [&] { return w.dialog->Page(page_id::kSipAccountsOverview); }},
      {"iax_accounts", [&] { return w.dialog->Page(page_id::kIaxAccountsOverview); }},
      {"sip_account",
       [&] {
         return w.dialog->AccountPages(w.globals->AccountSystem()->FindByName("office"))->Account;
       }},
      {"account_behaviour",
       [&] {
         return w.dialog->AccountPages(w.globals->AccountSystem()->FindByName("office"))->Behaviour;
       }},
      {"account_stun",
       [&] {
         return w.dialog->AccountPages(w.globals->AccountSystem()->FindByName("office"))->Stun;
       }},
      {"iax_account",
       [&] {
         return w.dialog->AccountPages(w.globals->AccountSystem()->FindByName("pbx"))->Account;
       }},
      {"sip_options", [&] { return w.dialog->Page(page_id::kSipOptions); }},
      {"iax_options", [&] { return w.dialog->Page(page_id::kIaxOptions); }},
      {"rtp_options", [&] { return w.dialog->Page(page_id::kRtp); }},
      {"stun_options", [&] { return w.dialog->Page(page_id::kStun); }},
      {"network_options", [&] { return w.dialog->Page(page_id::kNetwork); }},
  };
  const QColor strip = ui::ToQColor(TDialogForm::FormColor(
      *w.parser, QStringLiteral("treeview_options"), "dialog_bottom_gradient_begin"));
  int stableHeight = 0;
  for (const Shot& shot : shots) {
    TOptionsBaseFrame* page = shot.page();
    ASSERT_NE(page, nullptr) << shot.file;
    w.dialog->SelectPage(page);
    ASSERT_EQ(w.dialog->CurrentPage, page) << shot.file;
    QCoreApplication::processEvents();
    const QImage image = w.dialog->grab().toImage();
    const std::string path =
        std::string(VKX_TEST_OUTPUT_DIR) + "/options_" + GetParam().name + "_" + shot.file + ".png";
    ASSERT_TRUE(image.save(QString::fromStdString(path))) << path;
    std::printf("screenshot: %s\n", path.c_str());
    EXPECT_EQ(image.size(), w.dialog->size());
    EXPECT_GE(w.dialog->Client()->width(), 707);
    // The dialog keeps one size on every page, tall enough for the tallest.
    if (stableHeight == 0) {
      stableHeight = w.dialog->Client()->height();
    }
    EXPECT_EQ(w.dialog->Client()->height(), stableHeight) << shot.file;
    test::ExpectRowLabelsWhole(*page);
    // Picture buttons are shaped: no magenta corner of their faces shows.
    EXPECT_EQ(skin::test::CountColor(image.convertToFormat(QImage::Format_RGB32), image.rect(),
                                     ui::clFuchsia),
              0)
        << shot.file;
    // The tree shows every category whole, without a scroll bar.
    QTreeWidget* categories = w.dialog->CategoriesTV;
    EXPECT_FALSE(categories->verticalScrollBar()->isVisible()) << shot.file;
    for (QTreeWidgetItemIterator it(categories); *it; ++it) {
      const QRect row = categories->visualItemRect(*it);
      EXPECT_LE(row.left() + categories->iconSize().width() + 8 +
                    categories->fontMetrics().horizontalAdvance((*it)->text(0)),
                categories->viewport()->width())
          << (*it)->text(0).toStdString();
    }
    EXPECT_GE(w.dialog->Client()->height(), std::max(494, page->height() + 45)) << shot.file;
    EXPECT_GE(w.dialog->OptionsContainerP->height(), page->height());
    // The button strip in its skin colour (beside the buttons), below the page container.
    const QPoint client = w.dialog->Client()->mapTo(w.dialog.get(), QPoint(0, 0));
    const QPoint inStrip = w.dialog->KovalinPanel1->mapTo(
        w.dialog.get(), QPoint(w.dialog->KovalinPanel1->width() - 4, 17));
    EXPECT_EQ(QColor(image.pixel(inStrip)).rgb(), strip.rgb()) << shot.file;
    // The page has its group captions, labels and fields drawn.
    const QRect area(client + QPoint(213 + 10, 10), QSize(460, page->height() - 20));
    EXPECT_GT(InkIn(image, area), 500) << shot.file;
    // The tree shows the category texts.
    const QRect tree(w.dialog->CategoriesTV->mapTo(w.dialog.get(), QPoint(4, 4)), QSize(150, 200));
    EXPECT_GT(InkIn(image, tree), 200) << shot.file;
  }
}

INSTANTIATE_TEST_SUITE_P(Languages, PageScreenshots,
                         testing::Values(ShotCase{"en", "English"}, ShotCase{"jp", "日本語"}),
                         [](const testing::TestParamInfo<ShotCase>& info) {
                           return std::string(info.param.name);
                         });

} // namespace
} // namespace vkx::app
