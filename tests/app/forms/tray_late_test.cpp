// The tray icon on a real X display (Xvfb) with a tray that starts after the program: the icon
// appears in it without a restart, and closing the window then hides it in the tray.
#include "../common/peer_process.h"
#include "../common/xvfb_display.h"
#include "main_window_fixture.h"

#include "ui/application.h"

#include <QProcess>
#include <QSystemTrayIcon>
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
  ASSERT_NE(view->Tray, nullptr);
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
