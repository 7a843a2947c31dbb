// OK pressed in the options dialog while a call is up, against the real core and SIPp inside
// this test process's private network namespace: the general page (a changed number of lines)
// and the audio devices page (the core's clock source, which needs the core started anew) are
// saved at once, the call goes on (SIPp fails its run on any BYE from us), the user is told,
// and the held-back changes apply once the far end has hung up, which it does on the test's key.
#include "../program_e2e_support.h"
#include "account_system.h"
#include "app_globals.h"
#include "forms/options/audio_devices_options_frame.h"
#include "forms/options/general_options_frame.h"
#include "forms/options/treeview_options_form.h"
#include "language_system.h"
#include "log_service.h"
#include "main_form.h"
#include "nimbalo_initialization.h"
#include "phone_lines.h"
#include "sip_peer_harness.h"
#include "skin/al_combo_box.h"
#include "skin/kv_check_box.h"

#include <QApplication>
#include <QFile>
#include <QTest>
#include <gtest/gtest.h>
#include <sys/socket.h>

namespace vkx::app {
namespace {

using sipharness::ChildProcess;

constexpr int kPeerPort = 5070;

// Calls go straight to the host the number names: no registrar involved.
const char* const kConfig = R"(<?xml version="1.0" encoding="UTF-8"?>
<options>
  <general>
    <number_of_lines>3</number_of_lines>
  </general>
  <accounts>
    <account>
      <tech>0</tech>
      <name>direct</name>
      <username>alice</username>
      <password>alice-pw</password>
      <context>127.0.0.1:5070</context>
      <register_on_startup>0</register_on_startup>
      <use_stun>0</use_stun>
      <mwi_subscribe_usage>0</mwi_subscribe_usage>
      <dtmf_style>1</dtmf_style>
    </account>
  </accounts>
</options>
)";

class OptionsDuringCallE2eTest : public e2e::ProgramFixture {
protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ProgramFixture::SetUp());
    ASSERT_NO_FATAL_FAILURE(StartProgramOn(kConfig, Start().Shown()));
  }
  void TearDown() override {
    dialog.reset();
    StopProgram();
  }

  void OpenDialog() {
    dialog = std::make_unique<TTreeViewOptionsF>(form.get(), nullptr);
    dialog->ApplySkin(*form->SkinDataParser());
    dialog->ApplyLanguage(*form->Globals()->LanguageSystem());
    dialog->MessageBox = [this](const QString& caption, const QString& text, int) {
      messages << caption + ": " + text;
      return 1;
    };
    dialog->ShowAdvancedOptionsCB->SetChecked(true);
    dialog->Prepare(*form->Globals());
    dialog->show();
    QApplication::setActiveWindow(dialog.get());
  }

  // A click on a control of the dialog, the dialog being the active window (the main window
  // takes that over as calls change).
  void Click(QWidget* control) {
    QApplication::setActiveWindow(dialog.get());
    QTest::mouseClick(control, Qt::LeftButton, {}, QPoint(7, 8));
  }
  int Logged(const QString& text) const {
    int n = 0;
    for (const QString& line : logged) {
      n += line.contains(text) ? 1 : 0;
    }
    return n;
  }
  std::string Trace() const override {
    return "program log:\n" + logged.join('\n').toStdString() +
           "\nSIPp: " + sipharness::ReadFile(sippLog);
  }
  QString Text(const char* key) const { return form->Globals()->LanguageSystem()->GetText(key); }

  std::string sippLog;
  QStringList messages;
  std::unique_ptr<TTreeViewOptionsF> dialog;
};

TEST_F(OptionsDuringCallE2eTest, OkDuringACallKeepsTheCallAndAppliesTheRestAfterIt) {
  ChildProcess sipp;
  sippLog = dir + "/sipp.log";
  std::vector<std::string> argv =
      sipharness::SippPeerArgs(OPTION_PAGES_SCENARIOS "/uas_answer_talk_hang_up.xml", kPeerPort);
  argv.push_back("-rtp_echo");
  ASSERT_TRUE(sipp.Start(argv, sippLog));
  ASSERT_TRUE(sipharness::WaitForPort(SOCK_DGRAM, kPeerPort, 10000));
  ASSERT_EQ(form->Lines()->Lines().size(), 3u);

  TGlobalPhoneVariables& g = *form->Globals();
  // The dialog is open before the call: the number of lines is changed while it may be.
  OpenDialog();
  auto* general = static_cast<TGeneralOptionsFr*>(dialog->Page(page_id::kGeneral));
  auto* devices = static_cast<TAudioDevicesOptionsFr*>(dialog->Page(page_id::kAudioDevices));
  ASSERT_NE(general, nullptr);
  ASSERT_NE(devices, nullptr);
  dialog->SelectPage(general);
  ASSERT_TRUE(general->NumberOfLinesC->isEnabled());
  general->NumberOfLinesC->setFocus();
  QTest::keyClick(general->NumberOfLinesC, Qt::Key_Up);
  ASSERT_EQ(general->NumberOfLinesC->currentText(), QStringLiteral("2"));

  g.NumberToDial = QStringLiteral("bob");
  TPhoneLine* line = form->Lines()->Line(0);
  line->DialOrAnswer(nullptr, false);
  ASSERT_TRUE(RunUntil(
      [&] { return line->CurrentCall && line->CurrentCall->State == TCallState::Up; }, 20000))
      << Trace();
  TCall* call = line->CurrentCall;
  const int restartsBefore = Logged(QStringLiteral("Activate SIP/IAX protocol options"));
  // The call locks the number of lines at once; the rest of the page stays usable.
  EXPECT_FALSE(general->NumberOfLinesC->isEnabled());
  Click(general->AlwaysOnTopCB);
  dialog->SelectPage(devices);
  Click(devices->UseAlternateTimingCB);
  ASSERT_TRUE(devices->CriticalModified);

  dialog->OkBClick();
  // Saved and told, applied in part: the call and its line are untouched.
  EXPECT_TRUE(messages.contains(Text("notice") + ": " + Text("options_applied_after_call")))
      << messages.join('\n').toStdString();
  EXPECT_TRUE(g.AlwaysOnTop);
  EXPECT_EQ(g.NumberOfLines, 2);
  EXPECT_TRUE(g.UseAlternateTiming);
  EXPECT_EQ(form->Lines()->Lines().size(), 3u);
  EXPECT_EQ(form->Lines()->Line(0), line);
  EXPECT_EQ(line->CurrentCall, call);
  EXPECT_EQ(call->State, TCallState::Up);
  EXPECT_EQ(Logged(QStringLiteral("Activate SIP/IAX protocol options")), restartsBefore);
  EXPECT_TRUE(dialog->HeldBack().Pending());
  QFile saved(QString::fromStdString(dir) + "/Mervak.conf");
  ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
  const QByteArray text = saved.readAll();
  EXPECT_TRUE(text.contains("<number_of_lines>2</number_of_lines>"));
  EXPECT_TRUE(text.contains("<use_alternate_timing>1</use_alternate_timing>"));

  // A key sent as SIP INFO tells the far end to hang up: the call lasts as long as the checks
  // above take, and the far end's run passes only without a BYE from us.
  line->SendDTMF(1, false, true);
  ASSERT_TRUE(RunUntil([&] { return line->CurrentCall == nullptr; }, 20000)) << Trace();
  int status = -1;
  RunUntil([&] { return (status = sipp.TryWait()) != -1; }, 20000);
  EXPECT_EQ(status, 0) << Trace();
  ASSERT_EQ(form->Lines()->History().size(), 1u);
  EXPECT_EQ(form->Lines()->History()[0].Kind, Text("main_history_outgoing_call"));

  // No call is up any more: the held-back changes run.
  ASSERT_TRUE(RunUntil([&] { return !dialog->HeldBack().Pending(); }, 10000)) << Trace();
  EXPECT_EQ(form->Lines()->Lines().size(), 2u);
  EXPECT_EQ(Logged(QStringLiteral("Activate SIP/IAX protocol options")), restartsBefore + 1)
      << Trace();
}

} // namespace
} // namespace vkx::app
