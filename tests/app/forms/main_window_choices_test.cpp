// What the user chooses in the main window and its options holds, now and after a restart: the
// account chosen in the drop-down is the one that is logged in and that calls go out through, the
// ringback box does what its caption says (and a file written earlier keeps its meaning), and
// forwarding switched off with the main window's button stays off after the program ends.
#include "forms/options/account_behaviour_options_frame.h"
#include "forms/options/treeview_options_form.h"
#include "main_window_fixture.h"
#include "skin/kv_check_box.h"

#include <QComboBox>

namespace vkx::app {
namespace {

// The program started from a configuration file in its own folder, against the stand-in core; it
// can end and start again on the file it left.
class MainWindowChoicesTest : public testing::Test {
protected:
  void Start(const QByteArray& config = {}) {
    if (!config.isEmpty()) {
      QFile file(dir.filePath("Mervak.conf"));
      ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
      file.write(config);
    }
    test::UseCore(FAKE_CORE_PATH);
    log.SetEchoToStderr(getenv("ECHO_LOG") != nullptr);
    form = std::make_unique<TNimbaloMainF>();
    form->InstallCoreHandlers = nullptr;
    ASSERT_TRUE(form->InitApplication(&log, {"CONFIG_PATH=" + dir.path()}));
    TLanguageSystem& language = *form->Globals()->LanguageSystem();
    if (language.CurrentLanguage()->Caption() != QStringLiteral("English")) {
      ASSERT_TRUE(language.SetLanguageByName(QStringLiteral("English")));
    }
    ASSERT_TRUE(form->ActivateApplication());
    form->show();
    view = form->View();
    ASSERT_NE(view, nullptr);
  }
  // The program ends without its exit command (the session ends, the machine goes down): only
  // what was saved on the way is in the file.
  void Stop() {
    ui::SetFormModalRunner(nullptr);
    if (form) {
      form->FinalizeApplication();
      form.reset();
    }
    view = nullptr;
    VoipLibrary::Instance().UnloadForTests();
  }
  void TearDown() override {
    if (form) {
      AcceptCalls(false);
    }
    Stop();
  }
  static void AcceptCalls(bool on) {
    test::FakeExport<void (*)(int)>("FakeCoreAcceptCalls")(on ? 1 : 0);
  }
  TAccount* Account(const char* name) const {
    return form->Globals()->AccountSystem()->FindByName(QLatin1String(name));
  }
  static bool Has(const std::string& calls, const std::string& call) {
    return calls.find(call + "\n") != std::string::npos;
  }
  // Hangs up the first line's call with the Hangup button, and the core reports its end.
  void EndCall() {
    TPhoneLine& line = *form->Lines()->Line(0);
    if (line.CurrentCall) {
      const int id = line.CurrentCall->CallId;
      QTest::mouseClick(view->Control("SkinHangupB"), Qt::LeftButton, {}, QPoint(10, 10));
      form->Handlers()->CallEnded(id, 16, false);
    }
  }
  // Types a number into the main window and presses Dial; answers the core's record of it.
  std::string Dial(const char* number) {
    AcceptCalls(true);
    test::TakeFakeCalls();
    QTest::keyClicks(form.get(), QString::fromLatin1(number));
    EXPECT_EQ(view->Label("SkinExtensionDisplayL")->text(), QString::fromLatin1(number));
    QTest::mouseClick(view->Control("SkinDialB"), Qt::LeftButton, {}, QPoint(10, 10));
    const std::string calls = test::TakeFakeCalls();
    EndCall();
    return calls;
  }

  QTemporaryDir dir;
  TLogSystem log;
  std::unique_ptr<TNimbaloMainF> form;
  TMainWindowView* view = nullptr;
};

const QByteArray kTwoAccounts =
    R"(<options><general><number_of_lines>3</number_of_lines></general><accounts>
<account><tech>0</tech><name>office</name><username>alice</username><host>pbx</host>
<context>example.org</context><register_on_startup>1</register_on_startup></account>
<account><tech>0</tech><name>home</name><username>bob</username><host>pbx</host>
<context>home.example.org</context><register_on_startup>1</register_on_startup></account>
</accounts></options>)";

// With the default login style (the latest account only) one account is logged in: choosing
// another in the drop-down logs the first out and the chosen one in, Dial calls through it, and
// after a restart it is the one that logs in and dials.
TEST_F(MainWindowChoicesTest, TheAccountChosenInTheDropDownLogsInAndDials) {
  ASSERT_NO_FATAL_FAILURE(Start(kTwoAccounts));
  auto* combo = dynamic_cast<QComboBox*>(view->Control("SkinAccountC"));
  ASSERT_NE(combo, nullptr);
  const int office = Account("office")->UserId;
  const int home = Account("home")->UserId;
  EXPECT_EQ(Account("office")->RegistrationState, rsRegistering) << "the first start logs in one";
  EXPECT_EQ(Account("home")->RegistrationState, rsNotRegistered);
  EXPECT_NE(Dial("200").find("CallCreate " + std::to_string(office) + " 200 "), std::string::npos);

  test::TakeFakeCalls();
  combo->setFocus();
  QTest::keyClick(combo, Qt::Key_Down);
  ASSERT_EQ(form->Globals()->AccountSystem()->SelectedAccount(), Account("home"));
  const std::string switched = test::TakeFakeCalls();
  EXPECT_TRUE(Has(switched, "UnregisterUser " + std::to_string(office))) << switched;
  EXPECT_TRUE(Has(switched, "RegisterUser " + std::to_string(home))) << switched;
  EXPECT_EQ(Account("office")->RegistrationState, rsNotRegistered);
  EXPECT_TRUE(combo->currentText().startsWith(QStringLiteral("home")))
      << combo->currentText().toStdString();
  // Its registration answered, the chosen account is chosen again from the drop-down (as a
  // click on its row in the list does): it stays logged in, nothing is sent for it.
  Account("home")->RegistrationState = rsRegistered;
  emit combo->activated(combo->currentIndex());
  const std::string rechosen = test::TakeFakeCalls();
  EXPECT_FALSE(Has(rechosen, "UnregisterUser " + std::to_string(home))) << rechosen;
  EXPECT_FALSE(Has(rechosen, "RegisterUser " + std::to_string(home))) << rechosen;
  EXPECT_EQ(Account("home")->RegistrationState, rsRegistered);
  const std::string dialled = Dial("201");
  EXPECT_NE(dialled.find("CallCreate " + std::to_string(home) + " 201 "), std::string::npos)
      << "home " << home << ": " << dialled;

  // The exit command saves; the next start logs in the account chosen last, and only it.
  ASSERT_TRUE(form->SaveConfiguration());
  Stop();
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::string started = test::TakeFakeCalls();
  EXPECT_TRUE(Has(started, "RegisterUser " + std::to_string(Account("home")->UserId))) << started;
  EXPECT_FALSE(Has(started, "RegisterUser " + std::to_string(Account("office")->UserId)))
      << started;
  EXPECT_EQ(form->Globals()->AccountSystem()->SelectedAccount(), Account("home"));
  const std::string again = Dial("202");
  EXPECT_NE(again.find("CallCreate " + std::to_string(Account("home")->UserId) + " 202 "),
            std::string::npos)
      << again;
}

// The box is named for what ticking it does: "Do not play ringback tones". Ticked, the element
// is 1 and no ringback plays; a file written before keeps its meaning (1: no ringback), shown as
// the ticked box.
TEST_F(MainWindowChoicesTest, TheRingbackBoxDoesWhatItsCaptionSays) {
  struct Case {
    const char* element; // the account's stored element, or none
    bool ticked;         // how the box shows it
  };
  for (const Case c :
       {Case{"", false}, Case{"<do_not_play_ringback_tones>0</do_not_play_ringback_tones>", false},
        Case{"<do_not_play_ringback_tones>1</do_not_play_ringback_tones>", true}}) {
    SCOPED_TRACE(c.element);
    QByteArray config = R"(<options><accounts><account><tech>0</tech><name>office</name>
<username>alice</username><context>example.org</context><register_on_startup>0</register_on_startup>)";
    config += c.element;
    config += "</account></accounts></options>";
    ASSERT_NO_FATAL_FAILURE(Start(config));
    TAccount* account = Account("office");
    ASSERT_NE(account, nullptr);
    TTreeViewOptionsF* options = form->OptionsForm();
    options->Prepare(*form->Globals());
    ASSERT_NE(options->AccountPages(account), nullptr);
    auto* page =
        dynamic_cast<TAccountBehaviourOptionsFr*>(options->AccountPages(account)->Behaviour);
    ASSERT_NE(page, nullptr);
    options->show();
    options->SelectPage(page);
    ASSERT_TRUE(page->isVisible());
    skin::TKovalinCheckBox* box = page->DoNotPlayRingBackTonesCB;
    EXPECT_EQ(box->Caption(), QStringLiteral("Do not play ringback tones"));
    EXPECT_EQ(box->GetChecked(), c.ticked);
    // Each state of the box, as the user leaves it, against what a call then does.
    for (int click = 0; click < 2; ++click) {
      const bool ticked = box->GetChecked();
      page->SaveOptions();
      ASSERT_TRUE(form->SaveConfiguration());
      QFile file(dir.filePath("Mervak.conf"));
      ASSERT_TRUE(file.open(QIODevice::ReadOnly));
      EXPECT_TRUE(file.readAll().contains(ticked ? "<do_not_play_ringback_tones>1<"
                                                 : "<do_not_play_ringback_tones>0<"));
      AcceptCalls(true);
      QTest::keyClicks(form.get(), QStringLiteral("300"));
      QTest::mouseClick(view->Control("SkinDialB"), Qt::LeftButton, {}, QPoint(10, 10));
      TPhoneLine& line = *form->Lines()->Line(0);
      ASSERT_NE(line.CurrentCall, nullptr);
      form->Handlers()->CallRinging(line.CurrentCall->CallId);
      EXPECT_EQ(form->Globals()->AudioSystem()->RingbackOwner() == 0, !ticked)
          << (ticked ? "ticked: no ringback" : "unticked: ringback plays");
      EndCall();
      box->setFocus();
      QTest::keyClick(box, Qt::Key_Space);
      EXPECT_NE(box->GetChecked(), ticked);
    }
    Stop();
  }
}

// Switching forwarding or automatic answer off with the main window's button is kept with "Keep
// these settings after a restart": the program may end without its exit command, and the next
// start must not forward (or answer) calls the user no longer wants forwarded.
TEST_F(MainWindowChoicesTest, ForwardingSwitchedOffWithTheButtonStaysOff) {
  for (const char* feature : {"call_forwarding", "auto_answer"}) {
    SCOPED_TRACE(feature);
    const QByteArray config =
        QByteArray("<options><general><keep_settings_after_restart>1</keep_settings_after_restart>"
                   "<forward_extension>300</forward_extension><") +
        feature + ">1</" + feature + "></general></options>";
    ASSERT_NO_FATAL_FAILURE(Start(config));
    TGlobalPhoneVariables& g = *form->Globals();
    ASSERT_TRUE(g.CallForwarding || g.AutoAnswer);
    skin::TKvBitmapButton* button = view->Button("SkinTransferB");
    ASSERT_NE(button, nullptr);
    EXPECT_TRUE(button->Pressed());
    QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(10, 10));
    EXPECT_FALSE(g.CallForwarding);
    EXPECT_FALSE(g.AutoAnswer);
    EXPECT_FALSE(button->Pressed());
    Stop();
    ASSERT_NO_FATAL_FAILURE(Start());
    EXPECT_FALSE(form->Globals()->CallForwarding);
    EXPECT_FALSE(form->Globals()->AutoAnswer);
    EXPECT_FALSE(view->Button("SkinTransferB")->Pressed());
    EXPECT_TRUE(form->Globals()->KeepSettingsAfterRestart);
    Stop();
  }
}

} // namespace
} // namespace vkx::app
