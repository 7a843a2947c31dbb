#include "log_service.h"
#include "spine_test_support.h"

#include <QRegularExpression>

namespace vkx::app {
namespace {

class LogTest : public testing::Test {
protected:
  void SetUp() override {
    log.SetEchoToStderr(false);
    log.SetLogForm([this](const QString& line) { lines << line; });
    log.SetStatusBar([this](const QString& text) { status = text; });
  }
  TLogSystem log;
  QStringList lines;
  QString status;
};

TEST_F(LogTest, LevelFilterAndPrefixes) {
  log.Log(QStringLiteral("debug line"), 3);
  EXPECT_TRUE(lines.isEmpty());
  log.Log(QStringLiteral("error line"), 0);
  ASSERT_EQ(lines.size(), 1);
  EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\d\\d:\\d\\d:\\d\\d error line$"))
                  .match(lines[0])
                  .hasMatch())
      << lines[0].toStdString();
  EXPECT_EQ(status, QStringLiteral("error line"));
  log.SetMaxLevel(3);
  log.Log(QStringLiteral("debug line"), 3);
  ASSERT_EQ(lines.size(), 2);
  EXPECT_TRUE(lines[1].mid(8).startsWith(QStringLiteral(" DEBUG debug line")));
  EXPECT_EQ(TLogSystem::LevelPrefix(7), QString());
  Log(nullptr, QStringLiteral("nothing"), 0); // an absent log does nothing
}

TEST_F(LogTest, LinesReachTheCoreOnceItIsBound) {
  VoipLibrary::Instance().UnloadForTests();
  log.Log(QStringLiteral("before"), 1);
  EXPECT_EQ(lines.size(), 1) << "lines reach the window before the core is bound";
  test::UseCore(FAKE_CORE_PATH);
  test::TakeFakeCalls();
  log.Log(QString::fromUtf8("ünïcode line"), 2);
  EXPECT_EQ(test::TakeFakeCalls(), "WriteLog ünïcode line\n");
}

} // namespace
} // namespace vkx::app
