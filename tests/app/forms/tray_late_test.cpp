// The tray icon on a real X display (Xvfb) with a tray that starts after the program: the icon
// appears in it without a restart, and closing the window then hides it in the tray.
#include "../common/peer_process.h"
#include "../common/xvfb_display.h"
#include "main_window_fixture.h"

#include "ui/application.h"

#include <QProcess>
#include <QScreen>
#include <QSystemTrayIcon>
#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace vkx::app {
namespace {
using namespace main_window_testing;

// The display the test program runs on; empty when none could be started.
std::string g_display;

TEST_P(MainWindowTest, TheIconAppearsInATrayThatStartsLater) {
  ASSERT_FALSE(g_display.empty()) << "no X display";
  ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"));
  ASSERT_NE(Tray(), nullptr);
  EXPECT_FALSE(QSystemTrayIcon::isSystemTrayAvailable());
  EXPECT_FALSE(view->TrayShown());
  EXPECT_FALSE(view->Tray->geometry().isValid()) << "embedded with no tray";
  vkxtest::PeerProcess tray;
  tray.setProgram(QStringLiteral(TRAYER_PATH));
  tray.setArguments({QStringLiteral("--edge"), QStringLiteral("bottom"), QStringLiteral("--expand"),
                     QStringLiteral("false")});
  tray.start();
  ASSERT_TRUE(tray.waitForStarted(5000));
  const bool shown = RunUntil(
      [&] {
        const QRect at = view->Tray->geometry();
        return QSystemTrayIcon::isSystemTrayAvailable() && at.isValid() && at.width() > 0;
      },
      15000);
  EXPECT_TRUE(shown) << "the icon never reached the tray";
  EXPECT_TRUE(view->TrayShown());
  tray.kill();
  tray.waitForFinished(5000);
}

// A tall panel (a HiDPI one) gives the icon a place larger than 16 pixels (trayer: as wide as
// the icon asks, 22, and the panel's height): the icon fills it with a picture made at that size
// instead of leaving the 16-pixel one in its middle.
TEST_P(MainWindowTest, TheIconFillsATallPanel) {
  ASSERT_FALSE(g_display.empty()) << "no X display";
  ASSERT_NE(Tray(), nullptr);
  constexpr int kPanel = 48;
  vkxtest::PeerProcess tray;
  tray.setProgram(QStringLiteral(TRAYER_PATH));
  tray.setArguments({QStringLiteral("--edge"), QStringLiteral("top"), QStringLiteral("--expand"),
                     QStringLiteral("false"), QStringLiteral("--heighttype"),
                     QStringLiteral("pixel"), QStringLiteral("--height"), QString::number(kPanel),
                     QStringLiteral("--tint"), QStringLiteral("0x000000"),
                     QStringLiteral("--transparent"), QStringLiteral("false")});
  tray.start();
  ASSERT_TRUE(tray.waitForStarted(5000));
  ASSERT_TRUE(RunUntil(
      [&] {
        const QRect at = view->Tray->geometry();
        return QSystemTrayIcon::isSystemTrayAvailable() && at.height() >= kPanel - 8;
      },
      15000))
      << "the icon never got a tall place in the tray";
  // What the display shows in the icon's place, once painted: the extent of the picture's
  // coloured (not grey, not black) pixels.
  const auto pictureExtent = [&] {
    const QRect at = view->Tray->geometry();
    const QImage shot = QGuiApplication::primaryScreen()
                            ->grabWindow(0, at.x(), at.y(), at.width(), at.height())
                            .toImage();
    QRect extent;
    for (int y = 0; y < shot.height(); ++y) {
      for (int x = 0; x < shot.width(); ++x) {
        const QColor c = shot.pixelColor(x, y);
        if (c.hsvSaturation() > 60 && c.value() > 60) {
          extent |= QRect(x, y, 1, 1);
        }
      }
    }
    return extent;
  };
  QRect extent;
  RunUntil(
      [&] {
        extent = pictureExtent();
        return extent.width() > 16 && extent.height() > 16;
      },
      5000);
  Save(QGuiApplication::primaryScreen()->grabWindow(0).toImage(), "tray_tall_panel");
  const QRect place = view->Tray->geometry();
  ASSERT_GT(std::min(place.width(), place.height()), 20) << "no place larger than the picture";
  // The picture's round mark leaves a pixel or two of its square free.
  EXPECT_GE(extent.width(), std::min(place.width(), place.height()) - 3)
      << "the picture is drawn small in a " << place.width() << "x" << place.height() << " place";
  EXPECT_GE(extent.height(), std::min(place.width(), place.height()) - 3);
  tray.kill();
  tray.waitForFinished(5000);
}

INSTANTIATE_TEST_SUITE_P(English, MainWindowTest, testing::Values(Language{"English", "en"}));

} // namespace
} // namespace vkx::app

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  // The X11 tray protocol, not a desktop's D-Bus tray: no session bus for this program.
  vkxtest::TTestDesktop desktop(XVFB_PATH, testing::GTEST_FLAG(list_tests));
  vkx::app::g_display = desktop.Display();
  int result = 0;
  {
    vkx::ui::TApplication app(argc, argv);
    result = RUN_ALL_TESTS();
  }
  return result;
}
