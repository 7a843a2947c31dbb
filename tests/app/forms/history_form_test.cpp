// The call history window in the main program: the file's events listed newest first (written
// names with ";" and line breaks shown whole), opened by the history button, calling back the
// number that called with Enter only while calling back is possible, cleared with its file.
#include "account_system.h"
#include "app_globals.h"
#include "core_binding.h"
#include "forms/history_form.h"
#include "forms/main_window_view.h"
#include "history_file.h"
#include "language_system.h"
#include "log_service.h"
#include "main_form.h"
#include "phone_lines.h"
#include "ui/modal.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QGroupBox>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeWidget>
#include <cstdio>
#include <gtest/gtest.h>

namespace vkx::app {
namespace {

const char* const kConfig = R"(<options><general><number_of_lines>2</number_of_lines></general>
<accounts><account><tech>0</tech><name>office</name><username>alice</username><host>pbx</host>
<context>example.org</context><register_on_startup>0</register_on_startup></account></accounts>
</options>)";

class HistoryFormTest : public testing::Test {
protected:
  void SetUp() override {
    VoipLibrary::Instance().UnloadForTests();
    std::string error;
    ASSERT_TRUE(VoipLibrary::Instance().Load(FAKE_CORE_PATH, error)) << error;
    log.SetEchoToStderr(false);
    Write("Mervak.conf", kConfig);
    // An old line (nothing escaped), then lines as this program writes them.
    THistoryEntry hostile{"Incoming call",
                          "0900;1",
                          QDateTime(QDate(2026, 1, 2), QTime(10, 0, 0)),
                          "Evil;Mallory\r\nX",
                          2,
                          65000,
                          "office"};
    THistoryEntry notice{
        "New messages", "", QDateTime(QDate(2026, 1, 3), QTime(9, 0, 0)), "", -3, 0, "office"};
    Write("history.txt",
          HistoryText("2026-01-01 08:00:00;Missed call;201;Anna;1;1899-12-30 00:00:00;office;\r\n" +
                      THistoryFile::FormatLine(hostile) + THistoryFile::FormatLine(notice)));
    QElapsedTimer clock;
    clock.start();
    form = std::make_unique<TNimbaloMainF>();
    form->InstallCoreHandlers = nullptr;
    ASSERT_TRUE(form->InitApplication(&log, {"CONFIG_PATH=" + dir.path()}));
    TLanguageSystem& language = *form->Globals()->LanguageSystem();
    ASSERT_TRUE(language.SetLanguageByName(QStringLiteral("English")));
    ASSERT_TRUE(form->ActivateApplication());
    startMs = clock.elapsed();
    form->show();
    history = form->HistoryForm();
    ASSERT_NE(history, nullptr);
  }
  // The history file the program starts with: the three lines above unless a test has its own.
  virtual QByteArray HistoryText(const QByteArray& lines) const { return lines; }
  void TearDown() override {
    if (history) {
      history->hide();
    }
    if (form) {
      form->FinalizeApplication();
      form.reset();
    }
    VoipLibrary::Instance().UnloadForTests();
  }
  void Write(const char* name, const QByteArray& bytes) {
    QFile file(dir.filePath(QLatin1String(name)));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
  }
  QString Cell(int row, int column) const {
    return history->HistoryLV->topLevelItem(row)->text(column);
  }

  QTemporaryDir dir;
  TLogSystem log;
  std::unique_ptr<TNimbaloMainF> form;
  THistoryF* history = nullptr;
  qint64 startMs = 0; // from creating the main window to the end of its activation
};

// A history of 200,000 events (a stranger's rung-then-cancelled calls add one each).
class LongHistoryFormTest : public HistoryFormTest {
protected:
  static constexpr int kLines = 200000;
  QByteArray HistoryText(const QByteArray&) const override {
    QByteArray text;
    for (int i = 0; i < kLines; ++i) {
      text += "2026-01-01 08:00:00;Missed call;" + QByteArray::number(i) +
              ";Stranger;1;1899-12-30 00:00:00;office;\r\n";
    }
    return text;
  }
};

// Notices whose line field holds the ends of the number range: the most negative one has no
// opposite of its own size, and is shown as the count it stands for like any other.
class ExtremeLineHistoryFormTest : public HistoryFormTest {
protected:
  QByteArray HistoryText(const QByteArray&) const override {
    QByteArray text;
    for (const char* line : {"-2147483648", "-2147483647", "0", "2147483647"}) {
      text += QByteArray("2026-01-01 08:00:00;New messages;;;") + line +
              ";1899-12-30 00:00:00;office;\r\n";
    }
    return text;
  }
};

TEST_F(ExtremeLineHistoryFormTest, TheMostNegativeLineNumberIsShownAsItsCount) {
  ASSERT_EQ(history->HistoryLV->topLevelItemCount(), 4);
  // Newest (last in the file) first.
  EXPECT_TRUE(Cell(0, 3).contains(QStringLiteral("2147483647"))) << Cell(0, 3).toStdString();
  EXPECT_EQ(Cell(1, 3), QStringLiteral("0"));
  EXPECT_EQ(Cell(2, 3), QStringLiteral("2147483647"));
  EXPECT_EQ(Cell(3, 3), QStringLiteral("2147483648"));
}

TEST_F(HistoryFormTest, ListsTheFileNewestFirstAndOpensFromTheHistoryButton) {
  ASSERT_EQ(history->HistoryLV->topLevelItemCount(), 3);
  EXPECT_EQ(Cell(0, 1), QStringLiteral("New messages"));
  EXPECT_EQ(Cell(0, 3), QStringLiteral("3"));
  EXPECT_EQ(Cell(1, 0), QStringLiteral("2026-01-02 10:00:00"));
  EXPECT_EQ(Cell(1, 2), QStringLiteral("Evil;Mallory  X<0900;1>"));
  EXPECT_TRUE(Cell(1, 3).contains(QStringLiteral("00:01:05"))) << Cell(1, 3).toStdString();
  EXPECT_TRUE(Cell(1, 3).contains(QStringLiteral("2")));
  EXPECT_EQ(Cell(2, 2), QStringLiteral("Anna<201>"));
  EXPECT_EQ(Cell(2, 4), QStringLiteral("office"));

  // The built-in skin keeps the history button on the strip of extra buttons.
  form->View()->AdditionalForm->show();
  auto* button = form->View()->AdditionalForm->Button("SkinHistoryB");
  ASSERT_NE(button, nullptr);
  QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(5, 5));
  ASSERT_TRUE(history->isVisible());
  EXPECT_EQ(history->ClientWidth(), 723);
  EXPECT_EQ(history->ClientHeight(), 374);
  EXPECT_EQ(history->HistoryGB->title(),
            form->Globals()->LanguageSystem()->GetText("history_entries"));
  QCoreApplication::processEvents();
  const QImage shot = history->grab().toImage().convertToFormat(QImage::Format_ARGB32);
  const std::string path = std::string(VKX_TEST_OUTPUT_DIR) + "/history_window.png";
  ASSERT_TRUE(shot.save(QString::fromStdString(path)));
  std::printf("screenshot: %s\n", path.c_str());
  EXPECT_EQ(shot.size(), history->size());
  // The date and time of every entry is shown whole.
  QTreeWidget* list = history->HistoryLV;
  ASSERT_GT(list->topLevelItemCount(), 0);
  for (int i = 0; i < list->topLevelItemCount(); ++i) {
    EXPECT_LE(list->fontMetrics().horizontalAdvance(list->topLevelItem(i)->text(0)) + 6,
              list->columnWidth(0));
  }
  // The list's background shows in its empty lower part; the bottom panel lies below the list.
  const QPoint listBottom =
      history->HistoryLV->mapTo(history, QPoint(300, history->HistoryLV->height() - 10));
  const QColor listColor(shot.pixel(listBottom));
  EXPECT_GT(listColor.lightness(), 200);
  const QPoint panel = history->BottomP->mapTo(history, QPoint(300, 16));
  EXPECT_NE(QColor(shot.pixel(panel)), listColor);
  // The caller's line break is shown as a blank: one text line per row.
  EXPECT_EQ(history->HistoryLV->visualItemRect(history->HistoryLV->topLevelItem(1)).height(),
            history->HistoryLV->visualItemRect(history->HistoryLV->topLevelItem(2)).height());
  EXPECT_TRUE(history->DialB->isVisible());
  EXPECT_GT(history->DialB->mapTo(history, QPoint(0, 0)).y(), listBottom.y());
}

TEST_F(HistoryFormTest, EnterCallsBackOnlyTheNumberThatCalled) {
  history->show();
  QCoreApplication::processEvents();
  // Nothing selected: Enter does nothing.
  EXPECT_FALSE(history->DialB->Enabled());
  QTest::keyClick(history, Qt::Key_Return);
  EXPECT_EQ(form->Globals()->NumberToDial, QString());
  // A voice-message notice without a number: no call back.
  history->HistoryLV->setCurrentItem(history->HistoryLV->topLevelItem(0));
  EXPECT_FALSE(history->DialB->Enabled());
  QTest::keyClick(history, Qt::Key_Return);
  EXPECT_EQ(form->Globals()->NumberToDial, QString());
  // The hostile caller: the whole number, nothing of the name.
  history->HistoryLV->setCurrentItem(history->HistoryLV->topLevelItem(1));
  ASSERT_TRUE(history->DialB->Enabled());
  QTest::keyClick(history, Qt::Key_Return);
  EXPECT_EQ(form->Globals()->NumberToDial, QStringLiteral("0900;1"));
  // The window stays open for the next call back.
  EXPECT_TRUE(history->isVisible());
}

TEST_F(HistoryFormTest, ClearEmptiesTheListAndDeletesTheFile) {
  history->show();
  ASSERT_TRUE(QFile::exists(dir.filePath("history.txt")));
  QTest::mouseClick(history->ClearB, Qt::LeftButton, {}, QPoint(5, 5));
  EXPECT_EQ(history->HistoryLV->topLevelItemCount(), 0);
  EXPECT_FALSE(QFile::exists(dir.filePath("history.txt")));
  EXPECT_FALSE(history->DialB->Enabled());
  // A new event after clearing starts a new file and shows at once.
  form->Lines()->AddHistoryEntry(
      {"Outgoing call", "202", QDateTime::currentDateTime(), "Bob", 1, 1000, "office"});
  ASSERT_EQ(history->HistoryLV->topLevelItemCount(), 1);
  EXPECT_EQ(Cell(0, 2), QStringLiteral("Bob<202>"));
  EXPECT_TRUE(QFile::exists(dir.filePath("history.txt")));
}

// The program starts at once with a long history (a list searched for every entry took 45 s
// for this file): the newest entries are listed and the file keeps every one. The selected
// entry is still the one called back after new events pushed the oldest out of the list.
TEST_F(LongHistoryFormTest, StartsAtOnceShowingTheNewestEntries) {
  RecordProperty("start_ms", int(startMs));
  EXPECT_LT(startMs, 20000) << "start-up with a long history";
  const int kept = int(THistoryStore::kMaxEntries);
  QTreeWidget* list = history->HistoryLV;
  ASSERT_EQ(list->topLevelItemCount(), kept);
  EXPECT_EQ(Cell(0, 2), QStringLiteral("Stranger<%1>").arg(kLines - 1));
  EXPECT_EQ(Cell(kept - 1, 2), QStringLiteral("Stranger<%1>").arg(kLines - kept));
  std::vector<THistoryEntry> onDisk;
  std::size_t linesOnDisk = 0;
  ASSERT_TRUE(THistoryFile::Read(dir.filePath("history.txt"), onDisk, 1, &linesOnDisk));
  EXPECT_EQ(linesOnDisk, std::size_t(kLines)) << "start-up took entries out of the file";

  history->show();
  list->setCurrentItem(list->topLevelItem(1));
  const int recorded = int(THistoryStore::kTrimSlack) + 1;
  for (int i = 0; i < recorded; ++i) {
    form->Lines()->AddHistoryEntry({"Missed call", QString::number(900000 + i),
                                    QDateTime::currentDateTime(), "Late", 1, 0, "office"});
  }
  ASSERT_EQ(list->topLevelItemCount(), kept) << "the rows of the dropped entries are gone";
  EXPECT_EQ(Cell(0, 2), QStringLiteral("Late<%1>").arg(900000 + recorded - 1));
  EXPECT_EQ(Cell(kept - 1, 2), QStringLiteral("Stranger<%1>").arg(kLines - kept + recorded));
  ASSERT_TRUE(history->DialB->Enabled());
  QTest::keyClick(history, Qt::Key_Return);
  EXPECT_EQ(form->Globals()->NumberToDial, QString::number(kLines - 2));
}

} // namespace
} // namespace vkx::app
