// The conference window in the main program, on a stand-in core that keeps real conference
// members: calls that talk are listed once (early media then the answer), the conference
// button shows the window, lines move between the lists, a click on a participant's icon mutes
// it (a click on its text does not), ended calls leave the lists, an emptied conference is
// destroyed and the next join makes a new one, and the automation interface joins and removes
// lines through the same window.
#include "../skin/pixel_probe.h"
#include "account_system.h"
#include "app_globals.h"
#include "automation_objects.h"
#include "core_binding.h"
#include "core_event_handlers.h"
#include "forms/additional_main_form.h"
#include "forms/conference_form.h"
#include "forms/main_window_view.h"
#include "language_system.h"
#include "log_service.h"
#include "main_form.h"
#include "phone_lines.h"
#include "skin/kv_group_box.h"

#include <QCoreApplication>
#include <QLabel>
#include <QListWidget>
#include <QTemporaryDir>
#include <QTest>
#include <cstdio>
#include <gtest/gtest.h>

namespace vkx::app {
namespace {

const char* const kConfig = R"(<options><general><number_of_lines>3</number_of_lines></general>
<accounts><account><tech>0</tech><name>office</name><username>alice</username><host>pbx</host>
<context>example.org</context><register_on_startup>0</register_on_startup></account></accounts>
</options>)";

std::string TakeCoreCalls() {
  using TakeFn = int (*)(char*, int);
  auto take = reinterpret_cast<TakeFn>(VoipLibrary::Instance().GetLibraryProc("FakeCoreTakeCalls"));
  std::string buffer(65536, '\0');
  take(buffer.data(), static_cast<int>(buffer.size()));
  return buffer.c_str();
}

// The stand-in core's members of a conference ("101 102m held"), "-" when it does not exist.
std::string Members(int id) {
  using MembersFn = int (*)(int, char*, int);
  auto members = reinterpret_cast<MembersFn>(
      VoipLibrary::Instance().GetLibraryProc("FakeCoreConferenceMembers"));
  char buffer[256] = {};
  return members(id, buffer, int(sizeof buffer)) == 0 ? std::string(buffer) : std::string("-");
}

class ConferenceFormTest : public testing::Test {
protected:
  void SetUp() override {
    VoipLibrary::Instance().UnloadForTests();
    std::string error;
    ASSERT_TRUE(VoipLibrary::Instance().Load(FAKE_CORE_PATH, error)) << error;
    log.SetEchoToStderr(false);
    QFile file(dir.filePath(QStringLiteral("Mervak.conf")));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(kConfig);
    file.close();
    form = std::make_unique<TNimbaloMainF>();
    form->InstallCoreHandlers = nullptr;
    ASSERT_TRUE(form->InitApplication(&log, {"CONFIG_PATH=" + dir.path()}));
    ASSERT_TRUE(form->Globals()->LanguageSystem()->SetLanguageByName(QStringLiteral("English")));
    ASSERT_TRUE(form->ActivateApplication());
    form->show();
    conference = form->ConferenceForm();
    ASSERT_NE(conference, nullptr);
    TAccount* office = form->Globals()->AccountSystem()->FindByName(QStringLiteral("office"));
    ASSERT_NE(office, nullptr);
    user = office->UserId;
  }
  void TearDown() override {
    if (conference) {
      conference->hide();
    }
    if (form) {
      form->FinalizeApplication();
      form.reset();
    }
    VoipLibrary::Instance().UnloadForTests();
  }
  // An incoming call that the user answered.
  void Answered(int callId, const char* name, bool earlyMediaFirst = false) {
    form->Handlers()->IncomingCall(true, user, callId, name, "201", "", "", -1);
    if (earlyMediaFirst) {
      form->Handlers()->EarlyMedia(callId);
    }
    form->Handlers()->CallAccept(callId, false);
  }
  void Select(QListWidget* list, QList<int> rows) {
    list->clearSelection();
    for (int row : rows) {
      list->item(row)->setSelected(true);
    }
  }
  void ClickRow(int row, int x) {
    const QRect rect = conference->CurrentLB->visualItemRect(conference->CurrentLB->item(row));
    QTest::mouseClick(conference->CurrentLB->viewport(), Qt::LeftButton, {},
                      QPoint(rect.left() + x, rect.center().y()));
  }
  int ConferenceId() const { return form->Globals()->ConferenceId; }

  QTemporaryDir dir;
  TLogSystem log;
  std::unique_ptr<TNimbaloMainF> form;
  TConferenceF* conference = nullptr;
  int user = -1;
};

TEST_F(ConferenceFormTest, LinesJoinMuteLeaveAndTheConferenceFollows) {
  // Early media and then the answer: the line is listed once.
  Answered(101, "Anna", true);
  Answered(102, "Bert");
  EXPECT_EQ(conference->AvailableLines(), (QList<int>{0, 1}));
  EXPECT_TRUE(conference->CurrentLines().isEmpty());

  // The built-in skin keeps the conference button on the strip of extra buttons.
  form->View()->AdditionalForm->show();
  auto* button = form->View()->AdditionalForm->Button("SkinConferenceB");
  ASSERT_NE(button, nullptr);
  QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(5, 5));
  ASSERT_TRUE(conference->isVisible());
  EXPECT_EQ(conference->AvailableLines(), (QList<int>{0, 1}));
  EXPECT_TRUE(conference->AddToConferenceB->Enabled());
  EXPECT_FALSE(conference->RemoveFromConferenceB->Enabled());

  // Both join: one conference, both calls members, resumed because a member is not held.
  TakeCoreCalls();
  Select(conference->AvailableLB, {0, 1});
  QTest::mouseClick(conference->AddToConferenceB, Qt::LeftButton, {}, QPoint(5, 5));
  EXPECT_EQ(conference->CurrentLines(), (QList<int>{0, 1}));
  EXPECT_TRUE(conference->AvailableLines().isEmpty());
  ASSERT_NE(ConferenceId(), -1);
  const int first = ConferenceId();
  EXPECT_EQ(Members(first), "101 102");
  const std::string calls = TakeCoreCalls();
  EXPECT_NE(calls.find("ConferenceCreate"), std::string::npos) << calls;
  EXPECT_EQ(calls.find("ConferenceCreate"), calls.rfind("ConferenceCreate")) << calls;
  EXPECT_TRUE(form->Lines()->Line(0)->CurrentCall->IsInConference());
  EXPECT_EQ(form->Lines()->Line(0)->Face == TLineFace::Conference ||
                form->Lines()->Line(0)->Face == TLineFace::Selected,
            true);

  // A click on the icon mutes that participant; a click on the text only selects.
  ClickRow(0, 4);
  EXPECT_EQ(Members(first), "101m 102");
  EXPECT_TRUE(form->Lines()->Line(0)->CurrentCall->ConferenceMuted);
  ClickRow(1, 60);
  EXPECT_EQ(Members(first), "101m 102");

  QCoreApplication::processEvents();
  const QImage shot = conference->grab().toImage().convertToFormat(QImage::Format_ARGB32);
  const std::string path = std::string(VKX_TEST_OUTPUT_DIR) + "/conference_window.png";
  ASSERT_TRUE(shot.save(QString::fromStdString(path)));
  std::printf("screenshot: %s\n", path.c_str());
  EXPECT_EQ(shot.size(), conference->size());
  EXPECT_EQ(conference->ClientWidth(), 383);
  EXPECT_EQ(conference->ClientHeight(), 180);
  // The muted icon sits at the left of the first row, on the list's background; the second
  // row is selected: pure blue right of its icon.
  ASSERT_FALSE(conference->MutedIcon.isNull());
  const QRect row0 = conference->CurrentLB->visualItemRect(conference->CurrentLB->item(0));
  const QRect row1 = conference->CurrentLB->visualItemRect(conference->CurrentLB->item(1));
  auto pixel = [&](QPoint inList) {
    return QColor(shot.pixel(conference->CurrentLB->viewport()->mapTo(conference, inList)));
  };
  const QColor background = pixel(QPoint(row0.right() - 3, row0.center().y()));
  bool iconDrawn = false;
  for (int x = 1; x < conference->MutedIcon.width(); ++x) {
    iconDrawn = iconDrawn || pixel(QPoint(row0.left() + x, row0.center().y())) != background;
  }
  EXPECT_TRUE(iconDrawn);
  EXPECT_EQ(pixel(QPoint(row1.right() - 3, row1.top() + 1)), QColor(0, 0, 255));

  // A member's call ends (the core takes it out of the conference and says so): its row
  // goes, the other stays.
  using EndFn = void (*)(int);
  reinterpret_cast<EndFn>(VoipLibrary::Instance().GetLibraryProc("FakeCoreEndCall"))(102);
  form->Handlers()->CallLeftConference(first, 102);
  form->Handlers()->CallEnded(102, 16, false);
  EXPECT_EQ(conference->CurrentLines(), (QList<int>{0}));
  // The last member leaves by the remove button: the empty conference is destroyed ...
  Select(conference->CurrentLB, {0});
  QTest::mouseClick(conference->RemoveFromConferenceB, Qt::LeftButton, {}, QPoint(5, 5));
  EXPECT_EQ(conference->AvailableLines(), (QList<int>{0}));
  EXPECT_EQ(ConferenceId(), -1);
  EXPECT_EQ(Members(first), "-");
  EXPECT_FALSE(form->Lines()->Line(0)->CurrentCall->ConferenceMuted);
  // ... and the next join makes a new one.
  Select(conference->AvailableLB, {0});
  QTest::mouseClick(conference->AddToConferenceB, Qt::LeftButton, {}, QPoint(5, 5));
  ASSERT_NE(ConferenceId(), -1);
  EXPECT_NE(ConferenceId(), first);
  EXPECT_EQ(Members(ConferenceId()), "101");
  // Closing with a participant left keeps the conference.
  QTest::mouseClick(conference->CloseB, Qt::LeftButton, {}, QPoint(5, 5));
  EXPECT_FALSE(conference->isVisible());
  EXPECT_EQ(Members(ConferenceId()), "101");
}

// The window in English and in Japanese, one line in each list: the lists' captions sit inside
// the frame below its caption, the arrows stand whole between the lists with no magenta corner,
// and the disabled arrow still shows its arrow.
TEST_F(ConferenceFormTest, WindowShowsItsListsAndArrowsWholeInEveryLanguage) {
  Answered(101, "Anna");
  Answered(102, "Bert");
  ASSERT_TRUE(conference->AddToConference(*form->Lines()->Line(0)));
  for (const char* language : {"English", "日本語"}) {
    SCOPED_TRACE(language);
    TLanguageSystem& texts = *form->Globals()->LanguageSystem();
    if (texts.CurrentLanguage()->Caption() != QString::fromUtf8(language)) {
      ASSERT_TRUE(texts.SetLanguageByName(QString::fromUtf8(language)));
    }
    conference->ShowConference(*form->Lines(), *form->Globals());
    QCoreApplication::processEvents();
    const QImage shot = conference->grab().toImage().convertToFormat(QImage::Format_RGB32);
    const std::string path = std::string(VKX_TEST_OUTPUT_DIR) + "/conference_window_" +
                             (std::string(language) == "English" ? "en" : "ja") + ".png";
    ASSERT_TRUE(shot.save(QString::fromStdString(path)));
    std::printf("screenshot: %s\n", path.c_str());
    EXPECT_EQ(conference->ClientWidth(), 383);
    EXPECT_EQ(conference->ClientHeight(), 180);

    skin::TKovalinGroupBox* group = conference->ParticipantsGB;
    const ui::TRect caption = group->CaptionRect();
    EXPECT_FALSE(group->Caption().isEmpty());
    EXPECT_GT(caption.Right - caption.Left, 20);
    const QRect inside = group->contentsRect();
    QWidget* const parts[] = {conference->CurrentL,         conference->CurrentLB,
                              conference->AddToConferenceB, conference->RemoveFromConferenceB,
                              conference->AvailableL,       conference->AvailableLB};
    for (QWidget* part : parts) {
      SCOPED_TRACE(part->objectName().toStdString());
      EXPECT_TRUE(inside.contains(part->geometry())) << "inside the frame, below its caption";
      EXPECT_GE(part->y(), caption.Bottom);
      for (QWidget* other : parts) {
        if (other != part) {
          EXPECT_FALSE(part->geometry().intersects(other->geometry()))
              << other->objectName().toStdString();
        }
      }
    }
    for (QLabel* label : {conference->CurrentL, conference->AvailableL}) {
      EXPECT_LE(label->fontMetrics().horizontalAdvance(label->text()), label->width());
      EXPECT_GE(label->height(), label->fontMetrics().height());
    }
    for (skin::TKvBitmapButton* arrow :
         {conference->AddToConferenceB, conference->RemoveFromConferenceB}) {
      EXPECT_EQ(arrow->size(), QSize(40, 19));
      EXPECT_TRUE(arrow->ShapeApplied());
    }
    EXPECT_EQ(skin::test::CountColor(shot, shot.rect(), ui::clFuchsia), 0);
    // Both lists hold a line, so both arrows act; with the current list emptied the remove
    // arrow is disabled and still shows a grey arrow on its face.
    EXPECT_TRUE(conference->AddToConferenceB->Enabled());
    EXPECT_TRUE(conference->RemoveFromConferenceB->Enabled());
  }
  conference->CurrentLB->clear();
  conference->UpdateButtons();
  ASSERT_FALSE(conference->RemoveFromConferenceB->Enabled());
  const QImage face = conference->RemoveFromConferenceB->grab().toImage();
  int ink = 0;
  for (int y = 4; y < 15; ++y) {
    for (int x = 8; x < 32; ++x) {
      ink += qGray(face.pixel(x, y)) < 170 ? 1 : 0;
    }
  }
  EXPECT_GT(ink, 12) << "the disabled arrow shows";
}

TEST_F(ConferenceFormTest, HeldCallsKeepANewConferenceHeldAndTheSelectedLineHoldsTheRest) {
  Answered(101, "Anna");
  Answered(102, "Bert");
  TPhoneLine* held = form->Lines()->Line(1);
  held->CurrentCall->OnHold = true;
  ASSERT_TRUE(conference->AddToConference(*held));
  EXPECT_EQ(Members(ConferenceId()), "102 held");
  // A call that is not held resumes the conference, and its members are marked as resumed.
  TPhoneLine* talking = form->Lines()->Line(0);
  ASSERT_TRUE(conference->AddToConference(*talking));
  EXPECT_EQ(Members(ConferenceId()), "101 102");
  EXPECT_FALSE(held->CurrentCall->OnHold);
  // Adding a member twice is refused.
  EXPECT_FALSE(conference->AddToConference(*talking));
  // The selected line's call leaves: the rest of the conference is held.
  form->Lines()->SelectLine(talking);
  ASSERT_TRUE(conference->RemoveFromConference(*talking));
  EXPECT_EQ(Members(ConferenceId()), "102 held");
  EXPECT_TRUE(held->CurrentCall->OnHold);
  EXPECT_EQ(conference->CurrentLines(), (QList<int>{1}));
  EXPECT_EQ(conference->AvailableLines(), (QList<int>{0}));
}

TEST_F(ConferenceFormTest, RowsOfRebuiltLinesOrEndedCallsAreDroppedNotFollowed) {
  Answered(101, "Anna");
  conference->ShowConference(*form->Lines(), *form->Globals());
  ASSERT_EQ(conference->AvailableLines(), (QList<int>{0}));
  // The call goes without any event reaching the window, and the lines are made anew.
  form->Lines()->Line(0)->DestroyCallById(101);
  ASSERT_TRUE(form->Lines()->Recreate(2));
  TakeCoreCalls();
  conference->AvailableLB->selectAll();
  QTest::mouseClick(conference->AddToConferenceB, Qt::LeftButton, {}, QPoint(5, 5));
  EXPECT_TRUE(conference->AvailableLines().isEmpty());
  EXPECT_TRUE(conference->CurrentLines().isEmpty());
  EXPECT_EQ(TakeCoreCalls().find("ConferenceAddCall"), std::string::npos);
  // A new call on the rebuilt line is listed and joins normally.
  Answered(105, "Cleo");
  ASSERT_EQ(conference->AvailableLines(), (QList<int>{0}));
  conference->AvailableLB->selectAll();
  QTest::mouseClick(conference->AddToConferenceB, Qt::LeftButton, {}, QPoint(5, 5));
  EXPECT_EQ(conference->CurrentLines(), (QList<int>{0}));
  EXPECT_EQ(Members(ConferenceId()).substr(0, 3), "105");
}

TEST_F(ConferenceFormTest, AutomationJoinsAndRemovesThroughTheWindow) {
  Answered(101, "Anna");
  Answered(102, "Bert");
  TAutomationObjects automation(*form);
  struct Step {
    const char* member;
    int line;
    bool fails;
    std::string members; // of the conference afterwards
    QList<int> current;
  };
  const Step steps[] = {
      {"AddToConference", 0, false, "101", {0}},
      {"AddToConference", 1, false, "101 102", {0, 1}},
      {"AddToConference", 1, true, "101 102", {0, 1}}, // already a member
      {"AddToConference", 2, true, "101 102", {0, 1}}, // no call on that line
      {"AddToConference", 7, true, "101 102", {0, 1}}, // no such line
      {"RemoveFromConference", 0, false, "102", {1}},
      {"RemoveFromConference", 0, true, "102", {1}}, // not a member any more
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(std::string(step.member) + " " + std::to_string(step.line));
    const TAutomationReply reply =
        automation.Call(TObjectKind::Api, 0, QLatin1String(step.member), {step.line});
    EXPECT_EQ(reply.Failed(), step.fails) << reply.ErrorText.toStdString();
    EXPECT_EQ(Members(ConferenceId()).substr(0, step.members.size()), step.members);
    EXPECT_EQ(conference->CurrentLines(), step.current);
    const TAutomationReply in =
        automation.Call(TObjectKind::Api, 0, QStringLiteral("IsInConference"), {step.line});
    ASSERT_FALSE(in.Out.isEmpty());
    EXPECT_EQ(in.Out.first().toBool(), step.current.contains(step.line));
  }
}

} // namespace
} // namespace vkx::app
