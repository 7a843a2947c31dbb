// The program end to end with one SIP and one IAX2 account in its configuration: both register
// at start (kamailio for SIP, a scripted IAX2 registrar with call tokens and MD5 for IAX2), and
// a call placed on each line reaches its own far end (SIPp through kamailio; the IAX2 server,
// which answers). Runs inside this test process's private network namespace.
#include "lines_fixture.h"

#include "../program_e2e_support.h"
#include "kamailio_registrar.h"
#include "main_form.h"
#include "nimbalo_initialization.h"
#include "scripted_registrar.h"
#include "sip_peer_harness.h"

#include <QCoreApplication>

namespace vkx::app::test {
namespace {

using sipharness::ChildProcess;
using sipharness::KamailioRegistrar;

// The same port is written out in the first account's context in kConfig, so changing it here
// means changing it there too.
constexpr int kRegistrarPort = 5062;
constexpr int kPeerPort = 5070;

// IAXPORT is a placeholder that StartProgram replaces with the port the IAX2 server reports. The
// order of the accounts matters: StartProgram takes index 0 as the SIP account and index 1 as the
// IAX2 one.
const char* const kConfig = R"(<?xml version="1.0" encoding="UTF-8"?>
<options>
  <general>
    <login_account_style>1</login_account_style>
  </general>
  <accounts>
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
    </account>
    <account>
      <tech>1</tech>
      <name>pbx</name>
      <username>alice</username>
      <password>s3cret</password>
      <host>127.0.0.1:IAXPORT</host>
      <callerid>Alice</callerid>
      <register_on_startup>1</register_on_startup>
      <reregistration_time>300</reregistration_time>
    </account>
  </accounts>
</options>
)";

// SetUp brings up both servers but not the program. The test calls StartProgram itself, because
// the configuration can only be completed once the IAX2 server has a port.
class ProgramIax2E2eTest : public e2e::ProgramFixture {
protected:
  void SetUp() override {
    // A fatal assertion only returns from the function it is in, so the wrapper is needed to stop
    // here when the base set-up fails.
    ASSERT_NO_FATAL_FAILURE(ProgramFixture::SetUp());
    registrar = std::make_unique<KamailioRegistrar>(
        dir, kRegistrarPort, std::vector<KamailioRegistrar::Account>{{"alice", "alice-pw"}});
    registrar->SetUdpOnly(true);
    registrar->SetProxy(true);
    registrar->SetFallback(kPeerPort);
    ASSERT_TRUE(registrar->Start()) << registrar->Log();
    iax = std::make_unique<iaxtest::ScriptedRegistrar>(iaxtest::ScriptedRegistrar::Options{});
  }
  void TearDown() override {
    // The program stops first, while both servers still exist, so its shutdown does not run
    // against endpoints that are already gone.
    StopProgram();
    registrar.reset();
    iax.reset();
  }

  void StartProgram() {
    QString config = QString::fromUtf8(kConfig);
    config.replace(QStringLiteral("IAXPORT"), QString::number(iax->port()));
    ASSERT_NO_FATAL_FAILURE(StartProgramOn(config.toUtf8(), Start().ProgramLogLevel()));
    Voip().StartDebugLog((dir + "/core.log").c_str());
    const auto& accounts = form->Globals()->AccountSystem()->Accounts();
    // Must be fatal, since the next lines index both entries.
    ASSERT_EQ(accounts.size(), 2u);
    sip = accounts[0].get();
    iaxAccount = accounts[1].get();
    ASSERT_EQ(iaxAccount->Tech, kTechIax2);
  }
  std::string Trace() const override {
    return "program log:\n" + logged.join('\n').toStdString() + "\ncore log: " + dir +
           "/core.log\nkamailio:\n" + registrar->Log();
  }
  TPhoneLine* Line(int n) const { return form->Lines()->Line(n); }
  // The number travels through the shared NumberToDial, not as an argument, so it has to be set
  // before DialOrAnswer runs.
  void Dial(int line, TAccount* account, const QString& number) {
    form->Globals()->NumberToDial = number;
    Line(line)->DialOrAnswer(account, false);
  }

  std::unique_ptr<KamailioRegistrar> registrar;
  std::unique_ptr<iaxtest::ScriptedRegistrar> iax;
  // Borrowed from the program's account list, which owns the objects; set by StartProgram.
  TAccount* sip = nullptr;
  TAccount* iaxAccount = nullptr;
};

TEST_F(ProgramIax2E2eTest, BothAccountsRegisterAtStartAndEachLineReachesItsPeer) {
  StartProgram();
  ASSERT_TRUE(RunUntil(
      [&] {
        return sip->RegistrationState == rsRegistered &&
               iaxAccount->RegistrationState == rsRegistered;
      },
      20000))
      << Trace();
  EXPECT_GE(registrar->CountRegisters("alice", false), 1);
  // One copy, so the three checks below look at the same moment.
  const auto counts = iax->counts();
  EXPECT_EQ(counts.registered, 1);
  EXPECT_EQ(counts.tokens, 1) << "the registration asked for a call token first";
  EXPECT_FALSE(counts.secretInClear);

  // The IAX2 line: the server takes the call and answers; the line talks, then hangs up.
  Dial(1, iaxAccount, QStringLiteral("4321"));
  TPhoneLine* iaxLine = Line(1);
  ASSERT_NE(iaxLine->CurrentCall, nullptr) << iaxLine->StatusText.toStdString();
  // CurrentCall is tested again on each poll because it may be cleared while waiting; a lost call
  // then ends in a timeout with the trace, not a null dereference.
  ASSERT_TRUE(RunUntil(
      [&] { return iaxLine->CurrentCall && iaxLine->CurrentCall->State == TCallState::Up; }, 15000))
      << Trace();
  EXPECT_EQ(iaxLine->CurrentCall->Account, iaxAccount);
  ASSERT_TRUE(iax->WaitFor([](const auto& c) { return c.voice >= 5; }, 5000))
      << "our voice reaches the server";
  // Comparing the whole list also catches a second call or an altered number.
  EXPECT_EQ(iax->counts().called, std::vector<std::string>{"4321"});
  iaxLine->Hangup();
  EXPECT_TRUE(iax->WaitFor([](const auto& c) { return c.hangups == 1; }, 5000));

  // The SIP line: SIPp behind kamailio answers and waits for our BYE.
  ChildProcess sipp;
  std::vector<std::string> argv =
      sipharness::SippPeerArgs(LINES_SCENARIOS "/uas_answer_wait_bye.xml", kPeerPort);
  argv.push_back("-rtp_echo");
  ASSERT_TRUE(sipp.Start(argv, dir + "/sipp.log"));
  // Without this wait the INVITE could arrive before SIPp has bound its UDP port.
  ASSERT_TRUE(sipharness::WaitForPort(SOCK_DGRAM, kPeerPort, 10000));
  Dial(0, sip, QStringLiteral("bob"));
  TPhoneLine* sipLine = Line(0);
  ASSERT_NE(sipLine->CurrentCall, nullptr) << sipLine->StatusText.toStdString();
  ASSERT_TRUE(RunUntil(
      [&] { return sipLine->CurrentCall && sipLine->CurrentCall->State == TCallState::Up; }, 20000))
      << Trace();
  EXPECT_EQ(sipLine->CurrentCall->Account, sip);
  sipLine->Hangup();
  int status = -1;
  // TryWait gives -1 until SIPp exits. If it exits with 0 the check below passes; if 30 seconds
  // run out, status is still -1 and the check fails with SIPp's log, so RunUntil's own result can
  // be ignored.
  RunUntil([&] { return (status = sipp.TryWait()) != -1; }, 30000);
  EXPECT_EQ(status, 0) << sipharness::ReadFile(dir + "/sipp.log");
}

} // namespace
} // namespace vkx::app::test
