// The options dialog in the running program against the real core, inside this test
// process's private network namespace: a SIP account made through the account page registers
// at kamailio, a new password registers it again, deleting it unregisters it; and OK pressed
// during a SIPp call keeps the call, the core restart waiting until the call has ended.
#include "../../program_e2e_support.h"
#include "account_system.h"
#include "app_globals.h"
#include "audio_system.h"
#include "core_binding.h"
#include "forms/additional_main_form.h"
#include "forms/incoming_call_reaction_form.h"
#include "forms/main_window_view.h"
#include "forms/new_account_form.h"
#include "forms/options/options_password_protection_form.h"
#include "forms/options/treeview_options_form.h"
#include "kamailio_registrar.h"
#include "language_system.h"
#include "log_service.h"
#include "main_form.h"
#include "nimbalo_initialization.h"
#include "phone_line.h"
#include "phone_lines.h"
#include "sip_peer_harness.h"
#include "skin/kv_check_box.h"
#include "ui/modal.h"

#include <QFile>
#include <QLineEdit>
#include <QScreen>
#include <QTest>
#include <QTreeWidget>
#include <gtest/gtest.h>
#include <sys/socket.h>

namespace vkx::app {
namespace {

using sipharness::ChildProcess;
using sipharness::KamailioRegistrar;

constexpr int kRegistrarPort = 5062;
constexpr int kCallerPort = 5070;

const char* const kConfig = R"(<?xml version="1.0" encoding="UTF-8"?>
<options>
  <general_additional>EXTRA</general_additional>
  <accounts>ACCOUNTS</accounts>
</options>
)";

const char* const kAlice = R"(
    <account>
      <tech>0</tech>
      <name>office</name>
      <username>alice</username>
      <password>alice-pw</password>
      <context>127.0.0.1:5062</context>
      <register_on_startup>1</register_on_startup>
      <use_stun>0</use_stun>
      <mwi_subscribe_usage>0</mwi_subscribe_usage>
      <reregistration_time>300</reregistration_time>
      <dtmf_style>1</dtmf_style>
    </account>)";

class OptionsE2eTest : public e2e::ProgramFixture {
protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ProgramFixture::SetUp());
    registrar = std::make_unique<KamailioRegistrar>(
        dir, kRegistrarPort,
        std::vector<KamailioRegistrar::Account>{{"alice", "alice-pw"}, {"bob", "bob-pw"}});
    registrar->SetUdpOnly(true);
    ASSERT_TRUE(registrar->Start()) << registrar->Log();
  }

  void StartProgram(const char* accounts, const char* extra = "") {
    QString config = QString::fromUtf8(kConfig);
    config.replace(QStringLiteral("EXTRA"), QString::fromUtf8(extra));
    config.replace(QStringLiteral("ACCOUNTS"), QString::fromUtf8(accounts));
    ASSERT_NO_FATAL_FAILURE(StartProgramOn(config.toUtf8(), Start().Shown()));
    dialog = form->OptionsForm();
    dialog->MessageBox = [this](const QString& caption, const QString& text, int style) {
      messages << caption + ": " + text;
      return style == 1 ? ui::mrYes : ui::mrOk;
    };
  }

  void TearDown() override {
    ui::SetFormModalRunner(nullptr);
    StopProgram();
    registrar.reset();
  }

  void OpenOptions(bool advanced) {
    dialog->ShowAdvancedOptionsCB->SetChecked(advanced);
    dialog->Prepare(*form->Globals());
    dialog->show();
    QCoreApplication::processEvents();
  }
  QString Text(const char* key) const { return form->Globals()->LanguageSystem()->GetText(key); }
  QTreeWidgetItem* Node(const QString& text) const {
    const auto found = dialog->CategoriesTV->findItems(text, Qt::MatchExactly | Qt::MatchRecursive);
    return found.isEmpty() ? nullptr : found.front();
  }
  // Replaces the text of an edit of the shown page by typing.
  void Type(const char* edit, const QString& text) {
    ASSERT_NE(dialog->CurrentPage, nullptr);
    auto* e = dialog->CurrentPage->findChild<QLineEdit*>(QLatin1String(edit));
    ASSERT_NE(e, nullptr) << edit;
    e->setFocus();
    e->selectAll();
    QTest::keyClick(e, Qt::Key_Backspace);
    QTest::keyClicks(e, text);
  }
  void Click(QWidget* w) {
    ASSERT_NE(w, nullptr);
    QTest::mouseClick(w, Qt::LeftButton, {}, QPoint(w->width() / 2, w->height() / 2));
  }
  std::string Trace() const override {
    return "messages:\n" + messages.join('\n').toStdString() + "\nprogram log:\n" +
           logged.join('\n').toStdString() + "\nkamailio:\n" + registrar->Log();
  }
  TAccount* Account(const char* name) const {
    return form->Globals()->AccountSystem()->FindByName(QLatin1String(name));
  }

  std::unique_ptr<KamailioRegistrar> registrar;
  QStringList messages;
  TTreeViewOptionsF* dialog = nullptr;
};

TEST_F(OptionsE2eTest, AccountMadeOnThePageRegistersReregistersWithANewPasswordAndUnregisters) {
  StartProgram("");
  OpenOptions(false);
  ui::SetFormModalRunner([](QWidget& w) {
    auto* ask = dynamic_cast<TNewAccountF*>(&w);
    if (!ask) {
      return static_cast<int>(ui::mrCancel);
    }
    QTest::keyClicks(ask->NameE, QStringLiteral("desk"));
    return static_cast<int>(ui::mrOk);
  });
  QTreeWidgetItem* newSip = Node(Text("treeview_options_category_new_sip_account"));
  ASSERT_NE(newSip, nullptr);
  dialog->CategoriesTV->setCurrentItem(newSip);
  ASSERT_TRUE(RunUntil([&] { return Account("desk") != nullptr; }, 5000));
  ui::SetFormModalRunner(nullptr);
  TAccount* desk = Account("desk");
  ASSERT_EQ(dialog->CurrentPage, dialog->AccountPages(desk)->Account);
  ASSERT_EQ(dialog->CategoriesTV->currentItem()->text(0), QStringLiteral("desk"));

  // A wrong password first: kamailio refuses it.
  Type("UsernameE", QStringLiteral("alice"));
  Type("PasswordE", QStringLiteral("wrong"));
  Type("DomainE", QStringLiteral("127.0.0.1:5062"));
  Click(dialog->ApplyB);
  // Kamailio counts only the registrations it accepted.
  ASSERT_TRUE(RunUntil(
      [&] { return logged.join('\n').contains("Registration of alice@127.0.0.1:5062 failed"); },
      15000))
      << Trace();
  EXPECT_NE(desk->RegistrationState, rsRegistered);
  EXPECT_EQ(registrar->CountRegisters("alice", false), 0) << Trace();

  // The right password: the account registers again, and now it is accepted.
  Type("PasswordE", QStringLiteral("alice-pw"));
  Click(dialog->ApplyB);
  ASSERT_TRUE(RunUntil([&] { return desk->RegistrationState == rsRegistered; }, 15000)) << Trace();
  EXPECT_GE(registrar->CountRegisters("alice", false), 1) << Trace();
  const QByteArray saved = [&] {
    QFile file(QString::fromStdString(dir) + "/Mervak.conf");
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
  }();
  EXPECT_TRUE(saved.contains("<name>desk</name>")) << saved.toStdString();
  EXPECT_FALSE(saved.contains("alice-pw")) << "the password is stored scrambled";

  // Deleting it with the Delete key (no restriction set): asked, then unregistered.
  const int removals = registrar->CountRegisters("alice", true);
  dialog->CategoriesTV->setFocus();
  QTest::keyClick(dialog->CategoriesTV, Qt::Key_Delete);
  EXPECT_EQ(Account("desk"), nullptr);
  ASSERT_FALSE(messages.isEmpty());
  EXPECT_TRUE(messages.back().contains(QStringLiteral("desk"))) << messages.back().toStdString();
  EXPECT_TRUE(RunUntil([&] { return registrar->CountRegisters("alice", true) > removals; }, 15000))
      << Trace();
  EXPECT_EQ(Node(QStringLiteral("desk")), nullptr);
}

TEST_F(OptionsE2eTest, OkDuringACallKeepsTheCallAndTheCoreRestartsAfterIt) {
  StartProgram(kAlice);
  TAccount* alice = Account("office");
  ASSERT_TRUE(RunUntil([&] { return alice->RegistrationState == rsRegistered; }, 15000)) << Trace();
  OpenOptions(true);
  // The SIP port is changed before the call comes in (it is locked while a call is up).
  QTreeWidgetItem* sipNode = Node(Text("treeview_options_category_sip"));
  ASSERT_NE(sipNode, nullptr);
  dialog->CategoriesTV->setCurrentItem(sipNode);
  Type("PortME", QStringLiteral("5064"));

  ChildProcess caller;
  ASSERT_TRUE(caller.Start({"sipp",
                            "-sf",
                            OPTIONS_SCENARIOS "/uac_answered_then_hangs_up.xml",
                            "-i",
                            "127.0.0.1",
                            "-p",
                            std::to_string(kCallerPort),
                            "-m",
                            "1",
                            "-timeout",
                            "40s",
                            "-timeout_error",
                            "-nostdin",
                            "-trace_msg",
                            "-message_file",
                            dir + "/caller.msgs",
                            "-mi",
                            "127.0.0.1",
                            "-mp",
                            "46400",
                            "127.0.0.1:5060"},
                           dir + "/caller.out"));
  TPhoneLine* line = form->Lines()->Line(0);
  ASSERT_TRUE(RunUntil([&] { return line->CurrentCall != nullptr; }, 15000)) << Trace();
  ASSERT_TRUE(RunUntil(
      [&] { return form->View()->Prompt(0) && form->View()->Prompt(0)->isVisible(); }, 5000));
  Click(form->View()->Prompt(0)->AcceptB);
  ASSERT_TRUE(RunUntil(
      [&] { return line->CurrentCall && line->CurrentCall->State == TCallState::Up; }, 10000))
      << Trace();
  auto* port = dialog->CurrentPage->findChild<QLineEdit*>(QStringLiteral("PortME"));
  EXPECT_FALSE(port->isEnabled()) << "the port is locked while the call is up";
  // The call's account is not deleted under it: the Delete key is refused, with the reason.
  messages.clear();
  dialog->CategoriesTV->setCurrentItem(Node(QStringLiteral("office")));
  dialog->CategoriesTV->setFocus();
  QTest::keyClick(dialog->CategoriesTV, Qt::Key_Delete);
  QString inCall = Text("account_options_account_in_call");
  ReplaceTextParam(1, QStringLiteral("office"), inCall);
  EXPECT_EQ(messages, QStringList{Text("notice") + ": " + inCall});
  EXPECT_EQ(Account("office"), alice);
  ASSERT_NE(line->CurrentCall, nullptr);
  EXPECT_EQ(line->CurrentCall->Account, alice);

  logged.clear();
  Click(dialog->OkB);
  EXPECT_FALSE(dialog->isVisible());
  EXPECT_EQ(form->Globals()->SipPort, 5064);
  ASSERT_FALSE(messages.isEmpty());
  EXPECT_EQ(messages.back(), Text("notice") + ": " + Text("options_applied_after_call"));
  EXPECT_TRUE(dialog->HeldBack().Pending());
  // The call goes on: the core was not restarted under it.
  RunUntil([] { return false; }, 1500);
  ASSERT_NE(line->CurrentCall, nullptr) << Trace();
  EXPECT_EQ(line->CurrentCall->State, TCallState::Up);
  EXPECT_FALSE(logged.join('\n').contains("Activate SIP/IAX protocol options"));

  // A key sent as SIP INFO tells SIPp to hang up: the call lasts as long as the checks above
  // take, however slow the machine, and a BYE from us before the INFO fails SIPp's scenario.
  line->SendDTMF(1, false, true);
  int status = -1;
  ASSERT_TRUE(RunUntil([&] { return (status = caller.TryWait()) != -1; }, 30000));
  EXPECT_EQ(status, 0) << sipharness::ReadFile(dir + "/caller.out")
                       << sipharness::ReadFile(dir + "/caller.msgs");
  // Then the held restart runs: the core listens on the new port and the account registers anew.
  ASSERT_TRUE(RunUntil([&] { return !dialog->HeldBack().Pending(); }, 10000)) << Trace();
  EXPECT_TRUE(logged.join('\n').contains("Activate SIP/IAX protocol options"));
  EXPECT_TRUE(sipharness::WaitForPort(SOCK_DGRAM, 5064, 5000));
  ASSERT_TRUE(RunUntil([&] { return alice->RegistrationState == rsRegistered; }, 15000)) << Trace();
}

// A new SIP port restarts the core, whose shutdown frees every sound: the program's sounds
// (ring, ringback, key tones) are handed to the new core and play again.
TEST_F(OptionsE2eTest, AfterTheCoreRestartsItsSoundsPlayAgain) {
  StartProgram("");
  TAudioSystem& audio = *form->Globals()->AudioSystem();
  ASSERT_GE(audio.RingbackSound()->CoreId(), 0);
  OpenOptions(true);
  QTreeWidgetItem* sipNode = Node(Text("treeview_options_category_sip"));
  ASSERT_NE(sipNode, nullptr);
  dialog->CategoriesTV->setCurrentItem(sipNode);
  Type("PortME", QStringLiteral("5066"));
  logged.clear();
  Click(dialog->OkB);
  EXPECT_TRUE(logged.join('\n').contains("Activate SIP/IAX protocol options")) << Trace();
  EXPECT_TRUE(sipharness::WaitForPort(SOCK_DGRAM, 5066, 5000));
  for (const TSound* sound : {audio.RingbackSound(), audio.RingSound()}) {
    ASSERT_GE(sound->CoreId(), 0) << Trace();
    EXPECT_EQ(Voip().SoundPlay(sound->CoreId(), 0), VOIP_OK) << sound->CoreId();
    Voip().SoundStop(sound->CoreId(), 0);
  }
}

// The options button of the main window: with an options password set the prompt comes first,
// holding the text of a wrong try (never the right password), and only the exact password opens
// the dialog, centred on the screen wherever the main window is.
TEST_F(OptionsE2eTest, OptionsButtonOpensTheDialogOnlyAfterTheExactPassword) {
  StartProgram("", "<options_password>Let-me-in</options_password>");
  ASSERT_EQ(form->Globals()->OptionsPassword, QStringLiteral("Let-me-in"));
  struct Attempt {
    const char* typed;
    bool opens;
    const char* seen; // in the prompt when it opens
    QPoint mainAt;    // where the main window is
  } attempts[] = {{"let-me-in", false, "", {0, 0}},
                  {"Let-me-in", true, "let-me-in", {10, 20}},
                  {"Let-me-in ", false, "", {300, 200}},
                  {"Let-me-in", true, "Let-me-in ", {500, 300}}};
  for (const Attempt& attempt : attempts) {
    SCOPED_TRACE(attempt.typed);
    form->move(attempt.mainAt);
    bool opened = false;
    QPoint offCentre(-1000, -1000);
    QString seenAtPrompt = QStringLiteral("unset");
    ui::SetFormModalRunner([&](QWidget& w) {
      if (auto* prompt = dynamic_cast<TOptionsPasswordProtectionF*>(&w)) {
        seenAtPrompt = prompt->PasswordE->text();
        QTest::keyClicks(prompt->PasswordE, QString::fromUtf8(attempt.typed));
        return static_cast<int>(ui::mrOk);
      }
      if (dynamic_cast<TTreeViewOptionsF*>(&w)) {
        opened = true;
        // The first opening shows the SIP accounts overview.
        EXPECT_EQ(dialog->CurrentPage, dialog->Page(page_id::kSipAccountsOverview));
        const QRect room = w.screen()->availableGeometry();
        const QRect at(w.pos(), w.frameGeometry().size());
        offCentre = at.center() - room.center();
      }
      return static_cast<int>(ui::mrCancel);
    });
    // The built-in skin puts the options button on the strip beside the main window.
    skin::TKvBitmapButton* button = form->View()->Button("SkinOptionsB");
    if (!button) {
      form->View()->ShowDTMFBClick();
      form->View()->ShowAdditionalMainBClick();
      button = form->View()->AdditionalForm->Button("SkinOptionsB");
    }
    ASSERT_NE(button, nullptr);
    Click(button);
    ui::SetFormModalRunner(nullptr);
    EXPECT_EQ(opened, attempt.opens);
    EXPECT_EQ(seenAtPrompt, QString::fromUtf8(attempt.seen));
    if (attempt.opens) {
      EXPECT_LE(offCentre.manhattanLength(), 2)
          << "the dialog is " << offCentre.x() << "," << offCentre.y() << " off the centre";
    }
    EXPECT_FALSE(form->ModalActive);
  }
}

} // namespace
} // namespace vkx::app
