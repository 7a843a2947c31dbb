// The main window driven through its widgets against the real core: kamailio as registrar and
// proxy, baresip and SIPp as far ends, all inside this test process's private network
// namespace. Typing and clicking dial, hold, resume, DTMF keys and hang-up; an incoming call
// answered from the line's prompt; a transfer request accepted or refused from the prompt; and
// automatic answer by the duration refresh with nobody touching the window.
#include "../program_e2e_support.h"
#include "account_system.h"
#include "app_globals.h"
#include "baresip_peer.h"
#include "command_actions.h"
#include "core_binding.h"
#include "duration_thread.h"
#include "forms/additional_main_form.h"
#include "forms/conference_form.h"
#include "forms/forwarding_form.h"
#include "forms/main_window_view.h"
#include "kamailio_registrar.h"
#include "language_system.h"
#include "log_service.h"
#include "main_form.h"
#include "nimbalo_initialization.h"
#include "phone_lines.h"
#include "rtp_capture.h"
#include "sip_peer_harness.h"
#include "skin/al_combo_box.h"
#include "skin/kv_number_edit.h"
#include "skin/kv_radio_button.h"
#include "skin/kv_track_bar_and_progress_bar.h"
#include "ui/modal.h"
#include "wav_tone_check.h"

#include <QCoreApplication>
#include <QFile>
#include <QListWidget>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <gtest/gtest.h>
#include <regex>
#include <sys/socket.h>

namespace vkx::app {
namespace {

using sipharness::BaresipEvent;
using sipharness::BaresipPeer;
using sipharness::ChildProcess;
using sipharness::KamailioRegistrar;

constexpr int kRegistrarPort = 5062;
constexpr int kPeerPort = 5070;
constexpr int kTargetPort = 5071;

const char* const kConfig = R"(<?xml version="1.0" encoding="UTF-8"?>
<options>
  <general>GENERAL</general>
  <accounts>ACCOUNTS</accounts>
</options>
)";

// Registered at kamailio, which proxies its calls.
const char* const kProxyAccount = R"(
    <account>
      <tech>0</tech>
      <name>office</name>
      <username>alice</username>
      <password>alice-pw</password>
      <context>127.0.0.1:5062</context>
      <callerid>Alice</callerid>
      <register_on_startup>1</register_on_startup>
      <use_stun>0</use_stun>
      <mwi_subscribe_usage>0</mwi_subscribe_usage>
      <reregistration_time>300</reregistration_time>
    </account>)";

// Without registrar or proxy: calls go straight to the host the number names.
const char* const kDirectAccount = R"(
    <account>
      <tech>0</tech>
      <name>direct</name>
      <username>alice</username>
      <password>alice-pw</password>
      <context>127.0.0.1:5070</context>
      <register_on_startup>0</register_on_startup>
      <use_stun>0</use_stun>
      <mwi_subscribe_usage>0</mwi_subscribe_usage>
    </account>)";

// The status line of the sipfrag in the NOTIFY that ends the transfer subscription.
int FinalSipfragStatus(const std::string& messages) {
  static const std::regex pattern(
      R"(Subscription-State: *terminated[\s\S]*?\r?\n\r?\nSIP/2\.0 ([0-9]{3}))");
  std::smatch match;
  return std::regex_search(messages, match, pattern) ? std::stoi(match[1].str()) : 0;
}

class MainWindowE2eTest : public e2e::ProgramFixture {
protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ProgramFixture::SetUp());
    registrar = std::make_unique<KamailioRegistrar>(
        dir, kRegistrarPort,
        std::vector<KamailioRegistrar::Account>{
            {"alice", "alice-pw"}, {"bob", "bob-pw"}, {"carol", "carol-pw"}});
    registrar->SetUdpOnly(true);
    registrar->SetProxy(true);
    registrar->SetFallback(kPeerPort);
    ASSERT_TRUE(registrar->Start()) << registrar->Log();
  }

  void StartProgram(const QString& general = {}, const char* accounts = kProxyAccount) {
    QString config = QString::fromUtf8(kConfig);
    config.replace(QStringLiteral("GENERAL"), general);
    config.replace(QStringLiteral("ACCOUNTS"), QString::fromUtf8(accounts));
    ASSERT_NO_FATAL_FAILURE(StartProgramOn(config.toUtf8(), Start().Shown()));
    view = form->View();
    Voip().StartDebugLog((dir + "/core.log").c_str());
    account = form->Globals()->AccountSystem()->Accounts().front().get();
    if (account->RegisterOnStartup) {
      ASSERT_TRUE(RunUntil([this] { return account->RegistrationState == rsRegistered; }, 15000))
          << Trace();
    }
  }

  void TearDown() override {
    StopProgram();
    registrar.reset();
  }

  void Pump(int ms) {
    RunUntil([] { return false; }, ms);
  }
  std::string Trace() const override {
    return "program log:\n" + logged.join('\n').toStdString() + "\nkamailio:\n" + registrar->Log();
  }
  TPhoneLine* Line(int n) const { return form->Lines()->Line(n); }
  TCallState State(int n) const {
    const TCall* call = Line(n)->CurrentCall;
    return call ? call->State : TCallState::Down;
  }
  bool Reaches(int n, TCallState state, int timeoutMs = 20000) {
    return RunUntil([&] { return Line(n)->CurrentCall && State(n) == state; }, timeoutMs);
  }
  void Click(const char* control) {
    QWidget* w = view->Control(control);
    ASSERT_NE(w, nullptr) << control;
    QTest::mouseClick(w, Qt::LeftButton, {}, QPoint(w->width() / 2, w->height() / 2));
  }
  void ClickWidget(QWidget* w) {
    ASSERT_NE(w, nullptr);
    QTest::mouseClick(w, Qt::LeftButton, {}, QPoint(w->width() / 2, w->height() / 2));
  }
  // SIPp with its messages traced to <name>.msgs.
  void StartSipp(ChildProcess& sipp, const std::string& scenario, const std::string& name, int port,
                 int controlPort, bool uac, std::vector<std::string> extra = {}, int calls = 1,
                 const std::string& address = "127.0.0.1") {
    std::vector<std::string> argv = {"sipp",
                                     "-sf",
                                     scenario,
                                     "-i",
                                     address,
                                     "-p",
                                     std::to_string(port),
                                     "-m",
                                     std::to_string(calls),
                                     "-timeout",
                                     "30s",
                                     "-timeout_error",
                                     "-nostdin",
                                     "-cp",
                                     std::to_string(controlPort),
                                     "-trace_msg",
                                     "-message_file",
                                     dir + "/" + name + ".msgs",
                                     "-mi",
                                     address,
                                     "-mp",
                                     std::to_string(46000 + 100 * (port - kPeerPort))};
    argv.insert(argv.end(), extra.begin(), extra.end());
    if (uac) {
      argv.push_back("127.0.0.1:5060");
    } else {
      argv.push_back("-rtp_echo");
    }
    ASSERT_TRUE(sipp.Start(argv, dir + "/" + name + ".out"));
    if (!uac) {
      ASSERT_TRUE(sipharness::WaitForPort(SOCK_DGRAM, port, 10000));
    }
  }
  int PeerResult(ChildProcess& sipp) {
    int status = -1;
    RunUntil([&] { return (status = sipp.TryWait()) != -1; }, 30000);
    return status;
  }
  std::string PeerLog(const std::string& name) const {
    return sipharness::ReadFile(dir + "/" + name + ".out") + "\n" +
           sipharness::ReadFile(dir + "/" + name + ".msgs");
  }
  std::unique_ptr<BaresipPeer> StartBob() {
    BaresipPeer::Options options;
    options.user = "bob";
    options.registrar = "127.0.0.1:" + std::to_string(kRegistrarPort);
    options.password = "bob-pw";
    auto bob = std::make_unique<BaresipPeer>(sipharness::MakeTempDir(), options);
    EXPECT_TRUE(bob->Start()) << bob->Log();
    EXPECT_TRUE(RunUntil([&] { return registrar->CountRegisters("bob", false) >= 1; }, 15000))
        << bob->Log();
    return bob;
  }

  std::unique_ptr<KamailioRegistrar> registrar;
  TMainWindowView* view = nullptr;
  TAccount* account = nullptr;
};

// Typed into the window and dialled with the dial button; hold and resume with the hold button;
// a typed key reaches baresip as DTMF; the hang-up button ends the call.
TEST_F(MainWindowE2eTest, DialHoldResumeDtmfAndHangUpThroughTheWindow) {
  StartProgram();
  auto bob = StartBob();
  form->activateWindow();
  QTest::keyClicks(form.get(), QStringLiteral("bob"));
  EXPECT_EQ(static_cast<QLabel*>(view->Control("SkinExtensionDisplayL"))->text(),
            QStringLiteral("bob"));
  Click("SkinDialB");
  ASSERT_TRUE(Reaches(0, TCallState::Up)) << Trace() << bob->Log();
  EXPECT_TRUE(bob->WaitEvent("CALL_ESTABLISHED", 10000)) << bob->Log();
  // baresip plays its tone: the output slider's meter moves.
  auto* meter =
      dynamic_cast<skin::TKovalinTrackBarAndProgressBar*>(view->Control("SkinOutputVolumeTBPB"));
  ASSERT_NE(meter, nullptr);
  EXPECT_TRUE(RunUntil([&] { return meter->ProgressBarPosition() > 0; }, 5000)) << Trace();
  EXPECT_FALSE(view->Button("SkinDialB")->Enabled());
  EXPECT_TRUE(view->Button("SkinHoldB")->Enabled());
  EXPECT_EQ(view->Button("SkinTransferB")->Hint(),
            form->Globals()->LanguageSystem()->GetText("main_hint_transfer_b"));

  Click("SkinHoldB");
  EXPECT_TRUE(Line(0)->CurrentCall->OnHold);
  EXPECT_TRUE(view->Button("SkinHoldB")->Pressed());
  Pump(800);
  Click("SkinHoldB");
  EXPECT_FALSE(Line(0)->CurrentCall->OnHold);
  EXPECT_FALSE(view->Button("SkinHoldB")->Pressed());
  Pump(800);

  QTest::keyClick(form.get(), Qt::Key_5);
  BaresipEvent dtmf;
  EXPECT_TRUE(bob->WaitEvent("CALL_DTMF_START", 10000, &dtmf)) << bob->Log();
  EXPECT_EQ(dtmf.param, "5");

  Click("SkinHangupB");
  EXPECT_EQ(Line(0)->CurrentCall, nullptr);
  EXPECT_TRUE(bob->WaitEvent("CALL_CLOSED", 10000)) << bob->Log();
}

// baresip calls; the line rings, its prompt opens and its accept button answers the call.
TEST_F(MainWindowE2eTest, IncomingCallAnsweredFromThePrompt) {
  StartProgram();
  auto bob = StartBob();
  ASSERT_TRUE(bob->Dial("sip:alice@127.0.0.1:" + std::to_string(kRegistrarPort))) << bob->Log();
  ASSERT_TRUE(Reaches(0, TCallState::Ringing)) << Trace() << bob->Log();
  ASSERT_TRUE(RunUntil([&] { return view->Prompt(0) && view->Prompt(0)->isVisible(); }, 5000));
  ClickWidget(view->Prompt(0)->AcceptB);
  ASSERT_TRUE(Reaches(0, TCallState::Up)) << Trace() << bob->Log();
  EXPECT_FALSE(view->Prompt(0)->isVisible());
  EXPECT_TRUE(bob->WaitEvent("CALL_ESTABLISHED", 10000)) << bob->Log();
  Pump(300);
  Click("SkinHangupB");
  EXPECT_TRUE(bob->WaitEvent("CALL_CLOSED", 10000)) << bob->Log();
}

// The transfer button's dialog with a real far end: a typed number is handed over unattended;
// SIPp sees the REFER to that number and reports the transfer done (sipfrag 200), and the line
// then goes idle without anybody hanging up.
TEST_F(MainWindowE2eTest, TransferDialogHandsTheCallToATypedNumber) {
  StartProgram({}, kDirectAccount);
  ChildProcess peer;
  StartSipp(peer, CALL_SCENARIOS "/uas_blind_transfer_200.xml", "peer", kPeerPort, 8888, false);
  form->activateWindow();
  QTest::keyClicks(form.get(), QStringLiteral("bob"));
  Click("SkinDialB");
  ASSERT_TRUE(Reaches(0, TCallState::Up)) << Trace() << PeerLog("peer");
  QString target;
  ui::SetFormModalRunner([&](QWidget& w) {
    auto& dialog = static_cast<TAttendedTransferF&>(w);
    dialog.show();
    target = dialog.CallerNameL->text();
    QTest::keyClicks(dialog.AddressbookC->lineEdit(), QStringLiteral("200"));
    QTest::mouseClick(dialog.OkB, Qt::LeftButton, {}, QPoint(5, 5));
    return dialog.ModalResult;
  });
  Click("SkinTransferB");
  ui::SetFormModalRunner(nullptr);
  EXPECT_TRUE(target.contains(QStringLiteral("bob"))) << target.toStdString();
  // SIPp ends once it has seen the REFER to the typed number, reported 200 and got the BYE.
  EXPECT_EQ(PeerResult(peer), 0) << PeerLog("peer") << Trace();
  EXPECT_EQ(FinalSipfragStatus(sipharness::ReadFile(dir + "/peer.msgs")), 200) << PeerLog("peer");
  // Once handed over, the call is the far end's business: the line goes idle by itself.
  EXPECT_TRUE(RunUntil([&] { return Line(0)->CurrentCall == nullptr; }, 10000)) << Trace();
}

struct TransferCase {
  const char* name;
  bool accept;
  const char* scenario;
  int finalStatus; // of the sipfrag in the last NOTIFY; 0: none
};

class TransferFromPrompt : public MainWindowE2eTest,
                           public testing::WithParamInterface<TransferCase> {};

// With the default "ask" style the far end's REFER waits for the user: the prompt asks, and
// its accept button transfers (the target answers, the peer hears 200 in the sipfrag) while
// its reject button refuses the request.
TEST_P(TransferFromPrompt, RequestAnsweredFromThePrompt) {
  const TransferCase& c = GetParam();
  // The far end and the transfer target are reached straight, as the REFER names them.
  StartProgram({}, kDirectAccount);
  ASSERT_EQ(form->Globals()->OnTransferRequestStyle, 2);
  // The far end keeps the call until the test sends a key (SIP INFO), then hangs up.
  ASSERT_EQ(Voip().SetUserDtmfMode(account->UserId, 2), 0);
  ChildProcess peer, target;
  if (c.accept) {
    StartSipp(target, CALL_SCENARIOS "/refer_target_answer.xml", "target", kTargetPort, 8889,
              false);
  }
  StartSipp(peer, c.scenario, "peer", kPeerPort, 8888, false,
            {"-key", "referto", "<sip:carol@127.0.0.1:5071>"});
  form->activateWindow();
  QTest::keyClicks(form.get(), QStringLiteral("bob"));
  Click("SkinDialB");
  ASSERT_TRUE(Reaches(0, TCallState::Up)) << Trace() << PeerLog("peer");
  ASSERT_TRUE(RunUntil(
      [&] {
        return view->Prompt(0) && view->Prompt(0)->isVisible() && view->Prompt(0)->TransferRequest;
      },
      10000))
      << Trace() << PeerLog("peer");
  TIncomingCallReactionF& prompt = *view->Prompt(0);
  EXPECT_EQ(prompt.Caption(),
            form->Globals()->LanguageSystem()->GetText("incoming_call_transfer_request_caption"));
  EXPECT_FALSE(prompt.IgnoreB->isVisible());
  EXPECT_FALSE(prompt.TargetAddress.isEmpty());
  const int requested = Line(0)->CurrentCall->CallId;
  ClickWidget(c.accept ? prompt.AcceptB : prompt.RejectB);
  EXPECT_FALSE(prompt.isVisible());
  // Looked: the far end may hang up. Its call may have left the line for the transfer's.
  EXPECT_EQ(Voip().CallSendDtmf(requested, 1), 0);
  EXPECT_EQ(PeerResult(peer), 0) << PeerLog("peer") << Trace();
  if (c.finalStatus) {
    EXPECT_EQ(FinalSipfragStatus(sipharness::ReadFile(dir + "/peer.msgs")), c.finalStatus)
        << PeerLog("peer");
  }
  for (int n = 0; n < 3; ++n) {
    if (Line(n)->CurrentCall) {
      Line(n)->Hangup();
    }
  }
  if (c.accept) {
    EXPECT_EQ(PeerResult(target), 0) << PeerLog("target") << Trace();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Answers, TransferFromPrompt,
    testing::Values(TransferCase{"Accepted", true, CALL_SCENARIOS "/refer_uas_accept.xml", 200},
                    TransferCase{"Refused", false, CALL_SCENARIOS "/refer_uas_reject.xml", 0}),
    [](const testing::TestParamInfo<TransferCase>& info) { return std::string(info.param.name); });

// Auto answer after 2 seconds: the duration refresh answers the ringing call on its own; the
// call rang for at least those 2 seconds of the program's own clock.
TEST_F(MainWindowE2eTest, AutoAnswerByTheRefreshWithNobodyTouchingTheWindow) {
  StartProgram(QStringLiteral("<keep_settings_after_restart>1</keep_settings_after_restart>"
                              "<auto_answer>1</auto_answer><forward_type>3</forward_type>"
                              "<autoanswer_seconds>2</autoanswer_seconds>"
                              "<play_sound_on_auto_answer>0</play_sound_on_auto_answer>"));
  ASSERT_TRUE(form->Globals()->AutoAnswer);
  ChildProcess caller;
  StartSipp(caller, LINES_SCENARIOS "/uac_answered_ended_by_us.xml", "caller", kPeerPort, 8888,
            true);
  ASSERT_TRUE(Reaches(0, TCallState::Ringing)) << Trace() << PeerLog("caller");
  const QDateTime rang = Line(0)->CurrentCall->StartTime;
  // No prompt while auto answer is on.
  Pump(200);
  EXPECT_TRUE(view->Prompt(0) == nullptr || !view->Prompt(0)->isVisible());
  ASSERT_TRUE(Reaches(0, TCallState::Up, 15000)) << Trace() << PeerLog("caller");
  EXPECT_GE(rang.msecsTo(TCall::Now()), 2000);
  EXPECT_GT(form->DurationThread()->Passes(), 3);
  Pump(300);
  Click("SkinHangupB");
  EXPECT_EQ(PeerResult(caller), 0) << PeerLog("caller") << Trace();
}

// Auto answer takes only the account's own calls. A call for the account sent straight to the
// program from another address than its registrar's is a stranger's: it rings (the ring is not
// held back), it has no account, and the refresh leaves it ringing however often it passes,
// both for instant auto answer and for auto answer after a delay.
TEST_F(MainWindowE2eTest, AutoAnswerLeavesAStrangersCallRinging) {
  struct Case {
    const char* name;
    int forwardType;
  };
  const Case cases[] = {{"instant", 2}, {"after a delay", 3}};
  StartProgram(QStringLiteral("<keep_settings_after_restart>1</keep_settings_after_restart>"
                              "<auto_answer>1</auto_answer><forward_type>2</forward_type>"
                              "<autoanswer_seconds>1</autoanswer_seconds>"
                              "<play_sound_on_auto_answer>0</play_sound_on_auto_answer>"));
  ASSERT_TRUE(form->Globals()->AutoAnswer);
  int controlPort = 8890;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    form->Globals()->ForwardType = c.forwardType;
    ChildProcess stranger;
    StartSipp(stranger, LINES_SCENARIOS "/uac_answered_ended_by_us.xml", "stranger", kPeerPort,
              controlPort++, true, {}, 1, "127.0.0.5");
    ASSERT_TRUE(Reaches(0, TCallState::Ringing)) << Trace() << PeerLog("stranger");
    EXPECT_EQ(Line(0)->CurrentCall->Account, nullptr);
    // It rings: the ring is not held back for an automatic answer.
    EXPECT_FALSE(logged.join('\n').contains(QStringLiteral("Will not ring because of auto-answer")))
        << Trace();
    // Past the delay by several refresh passes.
    const int passes = form->DurationThread()->Passes();
    ASSERT_TRUE(RunUntil(
        [&] {
          return form->DurationThread()->Passes() >= passes + 6 || !Line(0)->CurrentCall ||
                 State(0) != TCallState::Ringing;
        },
        20000));
    EXPECT_EQ(State(0), TCallState::Ringing) << Trace();
    if (Line(0)->CurrentCall) {
      Line(0)->Hangup();
    }
    ASSERT_TRUE(RunUntil([&] { return Line(0)->CurrentCall == nullptr; }, 10000)) << Trace();
    stranger.Stop();
  }
}

// Forwarding and auto answer set through the dialog that the transfer button opens while no
// call runs, then a SIPp call: forwarded at once or after the delay with a 302 naming the
// target, or answered at once.
TEST_F(MainWindowE2eTest, ForwardingAndAutoAnswerSetThroughTheDialog) {
  struct Case {
    const char* name;
    int mode; // the dialog's radio button: 0 forward, 1 forward after, 2 answer, 3 answer after
    const char* scenario;
    bool forwarding;
  };
  const Case cases[] = {
      {"forward at once", 0, FORMS_SCENARIOS "/uac_forwarded_302.xml", true},
      {"forward after 2 seconds", 1, FORMS_SCENARIOS "/uac_forwarded_302.xml", true},
      {"answer at once", 2, LINES_SCENARIOS "/uac_answered_ended_by_us.xml", false},
  };
  StartProgram(QStringLiteral("<play_sound_on_auto_answer>0</play_sound_on_auto_answer>"));
  TGlobalPhoneVariables& g = *form->Globals();
  int port = kPeerPort;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(g.CallForwarding || g.AutoAnswer);
    bool set = false;
    QTimer::singleShot(50, form.get(), [&] {
      TForwardingF* dialog = form->ForwardingForm();
      ASSERT_NE(dialog, nullptr);
      skin::TKovalinRadioButton* radios[] = {dialog->InstantForwardingRB, dialog->ForwardAfterRB,
                                             dialog->InstantAutoAnswerRB,
                                             dialog->AutoAnswerAfterRB};
      QTest::mouseClick(radios[c.mode], Qt::LeftButton, {}, QPoint(5, 5));
      dialog->AddressbookC->setEditText(QStringLiteral("300"));
      dialog->ForwardSecondsNE->setText(QStringLiteral("2"));
      QTest::mouseClick(dialog->OkB, Qt::LeftButton, {}, QPoint(5, 5));
      set = true;
    });
    Click("SkinTransferB");
    ASSERT_TRUE(set);
    EXPECT_EQ(g.CallForwarding, c.forwarding);
    EXPECT_EQ(g.AutoAnswer, !c.forwarding);
    EXPECT_EQ(g.ForwardType, c.mode);
    EXPECT_TRUE(view->Button("SkinTransferB")->Pressed());

    ChildProcess caller;
    const std::string name = std::string("caller-") + std::to_string(c.mode);
    ++port;
    StartSipp(caller, c.scenario, name, port, 8888 + port - kPeerPort, true);
    if (c.mode == 1) {
      ASSERT_TRUE(Reaches(0, TCallState::Ringing)) << Trace() << PeerLog(name);
      // While the delay has not passed on the program's own clock, the call is not forwarded.
      const TCall* call = Line(0)->CurrentCall;
      if (call && call->StartTime.msecsTo(TCall::Now()) < 1500) {
        EXPECT_EQ(caller.TryWait(), -1) << PeerLog(name);
      }
    }
    if (!c.forwarding) {
      ASSERT_TRUE(Reaches(0, TCallState::Up, 15000)) << Trace() << PeerLog(name);
      Pump(300);
      Click("SkinHangupB");
    }
    EXPECT_EQ(PeerResult(caller), 0) << PeerLog(name) << Trace();
    ASSERT_TRUE(RunUntil([&] { return !Line(0)->CurrentCall; }, 10000)) << Trace();
    // The transfer button switches both off again.
    Click("SkinTransferB");
    EXPECT_FALSE(g.CallForwarding || g.AutoAnswer);
  }
  // The settings were saved with the configuration.
  EXPECT_TRUE(QFile(QString::fromStdString(dir) + "/Mervak.conf").exists());
}

// Two calls arrive at once and ring on two lines; each is answered from its line, and switching
// between the lines holds the one left and resumes the one chosen, the buttons showing each
// line's own state.
TEST_F(MainWindowE2eTest, TwoCallsOnTwoLinesKeepTheirStatesWhenSwitching) {
  StartProgram();
  ChildProcess callers;
  StartSipp(callers, FORMS_SCENARIOS "/uac_answered_held_ended_by_us.xml", "callers", kPeerPort,
            8888, true, {"-r", "20"}, 2);
  ASSERT_TRUE(RunUntil(
      [&] { return State(0) == TCallState::Ringing && State(1) == TCallState::Ringing; }, 20000))
      << Trace() << PeerLog("callers");
  auto face = [&](int n) { return view->LineButtons()[n]->property("face").toString(); };
  // A held call on a line that is not selected blinks: its talking face alternates with the
  // idle one once a second.
  auto heldFace = [&](int n) {
    const QString f = face(n);
    return f == QStringLiteral("btn_middle_line_normal") ? QStringLiteral("btn_middle_line_talking")
                                                         : f;
  };
  Click("SkinDialB"); // line 0 is selected: its call is answered
  ASSERT_TRUE(Reaches(0, TCallState::Up)) << Trace();
  ClickWidget(view->LineButtons()[1]);
  EXPECT_EQ(form->Lines()->SelectedLine(), Line(1));
  EXPECT_TRUE(Line(0)->CurrentCall->OnHold);
  Click("SkinDialB");
  ASSERT_TRUE(Reaches(1, TCallState::Up)) << Trace();
  Pump(500);
  EXPECT_EQ(heldFace(0), QStringLiteral("btn_middle_line_talking"));
  EXPECT_EQ(face(1), QStringLiteral("btn_middle_line_selected"));
  EXPECT_TRUE(view->Button("SkinHoldB")->Enabled());
  EXPECT_FALSE(view->Button("SkinHoldB")->Pressed());

  ClickWidget(view->LineButtons()[0]);
  Pump(300);
  ASSERT_NE(Line(0)->CurrentCall, nullptr) << Trace();
  ASSERT_NE(Line(1)->CurrentCall, nullptr) << Trace();
  EXPECT_EQ(form->Lines()->SelectedLine(), Line(0));
  EXPECT_FALSE(Line(0)->CurrentCall->OnHold);
  EXPECT_TRUE(Line(1)->CurrentCall->OnHold);
  EXPECT_EQ(State(0), TCallState::Up);
  EXPECT_EQ(State(1), TCallState::Up);
  EXPECT_EQ(face(0), QStringLiteral("btn_middle_line_selected"));
  EXPECT_EQ(heldFace(1), QStringLiteral("btn_middle_line_talking"));
  EXPECT_FALSE(view->Button("SkinHoldB")->Pressed());

  Click("SkinHangupB");
  EXPECT_EQ(Line(0)->CurrentCall, nullptr);
  EXPECT_NE(Line(1)->CurrentCall, nullptr);
  ClickWidget(view->LineButtons()[1]);
  Click("SkinHangupB");
  EXPECT_EQ(Line(1)->CurrentCall, nullptr);
  EXPECT_EQ(PeerResult(callers), 0) << PeerLog("callers") << Trace();
}

// Two baresip calls joined through the conference window of the running program on the real
// core, with no sound card: both become members and each far end hears the other's tone through
// the core's mix; one is muted by its icon and the other no longer hears it; a far end that
// hangs up leaves the window's lists, and the conference goes once its last call ended.
TEST_F(MainWindowE2eTest, ConferenceWindowJoinsMutesAndDropsTwoBaresipCalls) {
  constexpr double kBobTone = 700;
  constexpr double kCarolTone = 1100;
  constexpr int kBobRtp[] = {20000, 20998};
  constexpr int kCarolRtp[] = {21000, 21998};
  // What each far end is sent, taken from the wire: joining holds and resumes the calls, and
  // baresip 1.0 stops recording what it hears at the first hold.
  sipharness::RtpCapture capture(dir, kBobRtp[0], kCarolRtp[1]);
  ASSERT_TRUE(capture.Start());
  ASSERT_TRUE(RunUntil([&] { return capture.Started(); }, 15000))
      << sipharness::ReadFile(dir + "/dumpcap.log");
  StartProgram();
  auto bob = StartBob();
  ASSERT_EQ(bob->options().toneHz, kBobTone);
  ASSERT_EQ(bob->options().rtpFirst, kBobRtp[0]);
  ASSERT_EQ(bob->options().rtpLast, kBobRtp[1]);
  BaresipPeer::Options options;
  options.user = "carol";
  options.registrar = "127.0.0.1:" + std::to_string(kRegistrarPort);
  options.password = "carol-pw";
  options.sipPort = 5090;
  options.ctrlPort = 4445;
  options.rtpFirst = kCarolRtp[0];
  options.rtpLast = kCarolRtp[1];
  options.toneHz = kCarolTone;
  auto carol = std::make_unique<BaresipPeer>(sipharness::MakeTempDir(), options);
  ASSERT_TRUE(carol->Start()) << carol->Log();
  ASSERT_TRUE(RunUntil([&] { return registrar->CountRegisters("carol", false) >= 1; }, 15000))
      << carol->Log();

  ASSERT_TRUE(DialNumber(*form, QStringLiteral("bob"), nullptr));
  ASSERT_TRUE(Reaches(0, TCallState::Up)) << Trace() << bob->Log();
  form->Lines()->SelectLine(Line(1));
  ASSERT_TRUE(DialNumber(*form, QStringLiteral("carol"), nullptr));
  ASSERT_TRUE(Reaches(1, TCallState::Up)) << Trace() << carol->Log();
  ASSERT_TRUE(carol->WaitEvent("CALL_ESTABLISHED", 10000)) << carol->Log();

  TConferenceF* conference = form->ConferenceForm();
  view->AdditionalForm->show();
  ClickWidget(view->AdditionalForm->Button("SkinConferenceB"));
  ASSERT_TRUE(conference->isVisible());
  ASSERT_EQ(conference->AvailableLines(), (QList<int>{0, 1}));
  conference->AvailableLB->selectAll();
  ClickWidget(conference->AddToConferenceB);
  ASSERT_EQ(conference->CurrentLines(), (QList<int>{0, 1})) << Trace();
  EXPECT_TRUE(Line(0)->CurrentCall->IsInConference());
  EXPECT_TRUE(Line(1)->CurrentCall->IsInConference());
  // The core holds the joined calls' media together: both legs stay up while it mixes.
  const double joined = sipharness::EpochNow();
  Pump(2500);
  EXPECT_EQ(State(0), TCallState::Up);
  EXPECT_EQ(State(1), TCallState::Up);

  // Bob muted by a click on his icon.
  const QRect row = conference->CurrentLB->visualItemRect(conference->CurrentLB->item(0));
  const double muted = sipharness::EpochNow();
  QTest::mouseClick(conference->CurrentLB->viewport(), Qt::LeftButton, {},
                    QPoint(row.left() + 4, row.center().y()));
  ASSERT_TRUE(Line(0)->CurrentCall->ConferenceMuted);
  Pump(2000);

  // Bob hangs up: his line leaves the lists, carol stays in the conference.
  const double bobLeaves = sipharness::EpochNow();
  ASSERT_TRUE(bob->Hangup());
  ASSERT_TRUE(RunUntil([&] { return Line(0)->CurrentCall == nullptr; }, 10000)) << Trace();
  EXPECT_EQ(conference->CurrentLines(), (QList<int>{1}));
  EXPECT_TRUE(conference->AvailableLines().isEmpty());
  // Carol's call ends from the main window: the emptied conference goes.
  ClickWidget(view->LineButtons()[1]);
  Click("SkinHangupB");
  EXPECT_TRUE(RunUntil([&] { return form->Globals()->ConferenceId == VOIP_INVALID_ID; }, 5000))
      << Trace();
  EXPECT_TRUE(conference->CurrentLines().isEmpty());
  EXPECT_TRUE(carol->WaitEvent("CALL_CLOSED", 10000)) << carol->Log();

  // Each step is heard from half a second after it on, once the re-INVITEs and the jitter
  // buffers have settled.
  capture.Stop();
  const std::vector<sipharness::RtpPacket> packets = capture.Packets();
  struct Heard {
    const char* what;
    const int* ports;
    double from;
    double to;
    double tone;
    bool present;
  };
  const Heard heard[] = {
      {"bob, both joined", kBobRtp, joined + 0.5, muted, kCarolTone, true},
      {"carol, both joined", kCarolRtp, joined + 0.5, muted, kBobTone, true},
      {"carol, bob muted", kCarolRtp, muted + 0.5, bobLeaves, kBobTone, false},
  };
  for (const Heard& h : heard) {
    SCOPED_TRACE(h.what);
    const sipharness::WavToneCheck wav(
        sipharness::PcmuSamples(packets, {h.from, h.to, h.ports[0], h.ports[1]}), 8000);
    // Packets keep flowing in every step: a missing tone is silence sent, not a dead stream.
    EXPECT_GE(wav.seconds(), 1.0) << packets.size() << " packets captured";
    EXPECT_EQ(wav.HasTone(h.tone, 0), h.present) << wav.Describe(h.tone, 0);
  }
}

// A second start hands over a number and later a hang-up: the number is dialled on the selected
// line and every call ends, with nobody touching the window.
TEST_F(MainWindowE2eTest, HandedOverDialAndHangUpReachTheLines) {
  StartProgram();
  auto bob = StartBob();
  form->HandOverArgument(QStringLiteral("DIAL_STRING=bob"));
  form->HandOverArgument(QStringLiteral("ACCOUNT=office"));
  ASSERT_TRUE(Reaches(0, TCallState::Up)) << Trace() << bob->Log();
  EXPECT_EQ(Line(0)->CurrentCall->Account, account);
  EXPECT_TRUE(bob->WaitEvent("CALL_ESTABLISHED", 10000)) << bob->Log();
  Pump(300);
  form->HandOverArgument(QStringLiteral("HANGUP=ALL"));
  ASSERT_TRUE(RunUntil([&] { return Line(0)->CurrentCall == nullptr; }, 5000)) << Trace();
  EXPECT_TRUE(bob->WaitEvent("CALL_CLOSED", 10000)) << bob->Log();
}

} // namespace
} // namespace vkx::app
