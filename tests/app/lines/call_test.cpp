// Calls: the caller text, the recording path macros (values from the network stay one file-name
// part), states and durations, and recording through the core.
#include "automation_events.h"
#include "call.h"
#include "lines_fixture.h"

#include <QDir>
#include <QFile>

namespace vkx::app::test {
namespace {

class CallTest : public LinesFixture {
protected:
  void SetUp() override {
    LinesFixture::SetUp();
    now = QDateTime(QDate(2009, 3, 27), QTime(14, 5, 9));
    TCall::SetClockForTests([this] { return now; });
  }
  void TearDown() override {
    TCall::SetClockForTests(nullptr);
    LinesFixture::TearDown();
  }
  QDateTime now;
};

TEST_F(CallTest, CallerIdText) {
  TCall call(*globals, 1, 0);
  const std::tuple<const char*, const char*, const char*> cases[] = {{"Anna", "201", "Anna<201>"},
                                                                     {"201", "201", "201"},
                                                                     {"Anna", "", "Anna"},
                                                                     {"", "201", "<201>"}};
  for (const auto& [name, number, text] : cases) {
    call.CallerIdName = name;
    call.CallerIdNumber = number;
    EXPECT_EQ(call.GetCallerIdText(), QString(text)) << name << "/" << number;
  }
}

struct PathCase {
  const char* Name;
  const char* Number;
  const char* Template;
  const char* Expected; // below the temporary folder
};

TEST_F(CallTest, RecordingTemplateMacrosStayInsideTheChosenFolder) {
  const PathCase cases[] = {
      {"Anna", "201", "rec/$(YYYY)$(MM)$(DD)-$(CALLERIDNUMBER)-$(PART).wav",
       "rec/20090327-201-1.wav"},
      {"Anna", "201", "rec/$(HH)$(NN)$(SS)-$(CALLERIDNAME).wav", "rec/140509-Anna.wav"},
      // Macros in another letter case are left as they are.
      {"Anna", "201", "rec/$(callerIdNumber).wav", "rec/$(callerIdNumber).wav"},
      // Hostile values from the network: no folders, no climbing, no control characters.
      {"../../etc/passwd", "201", "rec/$(CALLERIDNAME).wav", "rec/.._.._etc_passwd.wav"},
      {"..", "201", "rec/$(CALLERIDNAME)/x.wav", "rec/__/x.wav"},
      {"a\nb\\c", "1:2", "rec/$(CALLERIDNAME)-$(CALLERIDNUMBER).wav", "rec/a_b_c-1_2.wav"},
  };
  for (const PathCase& c : cases) {
    TCall call(*globals, 1, 0);
    call.StartTime = now;
    call.RecordingPart = 1;
    call.CallerIdName = QString::fromUtf8(c.Name);
    call.CallerIdNumber = QString::fromUtf8(c.Number);
    globals->RecordPath = data.path() + "/" + c.Template;
    const QString path = call.ExpandRecordingPath(true);
    EXPECT_EQ(path, data.path() + "/" + c.Expected) << c.Name;
    EXPECT_TRUE(QDir(QFileInfo(path).path()).exists()) << path.toStdString();
  }
}

TEST_F(CallTest, RecordingFolderKeepsTheWorkName) {
  TCall call(*globals, 1, 0);
  call.StartTime = now;
  call.RecordingWorkName = QStringLiteral("jsmith/2009-03-27/14-05-09_part1.wav");
  globals->RecordPath = data.path() + "/rec";
  EXPECT_EQ(call.ExpandRecordingPath(true), data.path() + "/rec/" + call.RecordingWorkName);
  EXPECT_TRUE(QDir(data.path() + "/rec/jsmith/2009-03-27").exists());
  globals->RecordPath = QStringLiteral("   ");
  EXPECT_EQ(call.ExpandRecordingPath(false), globals->ExeFolder + call.RecordingWorkName);
}

TEST_F(CallTest, RecordingTwiceGivesPartTwoAndMovesEachFile) {
  globals->RecordCalls = true;
  globals->RecordPath = data.path() + "/rec/$(CALLERIDNUMBER)-$(PART).wav";
  TCall call(*globals, 7, 0);
  call.CallerIdNumber = QStringLiteral("201");
  call.SetState(TCallState::Ringing);
  call.SetState(TCallState::Up);
  ASSERT_TRUE(call.Recording);
  EXPECT_EQ(call.RecordingWorkName, QStringLiteral("jsmith/2009-03-27/14-05-09_part1.wav"));
  call.StopRecording();
  EXPECT_TRUE(QFile::exists(data.path() + "/rec/201-1.wav"));
  call.StartRecording();
  EXPECT_EQ(call.RecordingPart, 2);
  call.SetState(TCallState::Down);
  EXPECT_FALSE(call.Recording);
  EXPECT_TRUE(QFile::exists(data.path() + "/rec/201-2.wav"));
  EXPECT_FALSE(QFile::exists(globals->DataFolder + call.RecordingWorkName));
}

TEST_F(CallTest, ARecordingNeverReplacesAnEarlierOne) {
  globals->RecordCalls = true;
  globals->RecordPath = data.path() + "/rec/$(CALLERIDNUMBER).wav";
  QDir().mkpath(data.path() + "/rec");
  {
    QFile earlier(data.path() + "/rec/201.wav");
    ASSERT_TRUE(earlier.open(QIODevice::WriteOnly));
    earlier.write("earlier call");
  }
  // Each recording's finished event names the file it was kept as, numbered when taken.
  TNimbaloAPIEventDispatcher& events = TNimbaloAPIEventDispatcher::Instance();
  QStringList finished;
  const int sink = events.AddSink([&](const QString& event, const QVariantList& arguments) {
    if (event == QLatin1String("OnRecordingFinishedEvent") && arguments.size() == 2) {
      finished << arguments[1].toString();
    }
  });
  for (int callId : {7, 8}) {
    TCall call(*globals, callId, 0);
    call.CallerIdNumber = QStringLiteral("201");
    call.SetState(TCallState::Ringing);
    call.SetState(TCallState::Up);
    ASSERT_TRUE(call.Recording);
    call.SetState(TCallState::Down);
    EXPECT_FALSE(QFile::exists(globals->DataFolder + call.RecordingWorkName));
  }
  events.Flush();
  events.RemoveSink(sink);
  EXPECT_EQ(finished,
            (QStringList{data.path() + "/rec/201-1.wav", data.path() + "/rec/201-2.wav"}));
  QFile earlier(data.path() + "/rec/201.wav");
  ASSERT_TRUE(earlier.open(QIODevice::ReadOnly));
  EXPECT_EQ(earlier.readAll(), QByteArray("earlier call"));
  EXPECT_TRUE(QFile::exists(data.path() + "/rec/201-1.wav"));
  EXPECT_TRUE(QFile::exists(data.path() + "/rec/201-2.wav"));
}

TEST_F(CallTest, DurationsByTheStateTheCallEndsFrom) {
  TCall early(*globals, 1, 0);
  early.SetState(TCallState::Dialing);
  now = now.addSecs(4);
  early.SetState(TCallState::EarlyMedia);
  now = now.addSecs(6);
  early.SetState(TCallState::Down);
  EXPECT_EQ(early.SetupDurationMs, 10000);
  EXPECT_EQ(early.TalkDurationMs, 0);

  TCall up(*globals, 2, 0);
  up.SetState(TCallState::Ringing);
  now = now.addSecs(3);
  up.SetState(TCallState::Up);
  now = now.addSecs(20);
  up.SetState(TCallState::Down);
  EXPECT_EQ(up.SetupDurationMs, 3000);
  EXPECT_EQ(up.TalkDurationMs, 20000);
}

TEST_F(CallTest, HoldTime) {
  TCall call(*globals, 1, 0);
  call.SetOnHold(true);
  now = now.addSecs(61);
  EXPECT_EQ(call.GetHoldTimeText(), QStringLiteral("00:01:01"));
  EXPECT_TRUE(call.IsHeldOverMinute());
  call.SetOnHold(false);
  EXPECT_TRUE(call.GetHoldTimeText().isEmpty());
}

} // namespace
} // namespace vkx::app::test
