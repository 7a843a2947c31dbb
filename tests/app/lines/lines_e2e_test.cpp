// The program's lines against the real core and SIPp inside a private network namespace of this
// test process: an outgoing call reaches SIPp and rings out on its line; an incoming call from
// SIPp rings a line. Each call leaves its line with a history entry when it ends.
#include "../../wrapper/common/port_probe.h"
#include "../../wrapper/common/private_network.h"
#include "../common/peer_process.h"
#include "lines_fixture.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

namespace vkx::app::test {
namespace {

// Entered before any thread starts, so fixed ports never collide with other test processes.
using vkxtest::EnterPrivateNetwork;
const bool gPrivateNetwork = EnterPrivateNetwork();

class LinesE2eTest : public testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(gPrivateNetwork);
    VoipLibrary::Instance().UnloadForTests();
    std::string error;
    ASSERT_TRUE(VoipLibrary::Instance().Load(REAL_CORE_PATH, error)) << error;
    log.SetEchoToStderr(false);
    log.SetMaxLevel(3);
    log.SetLogForm([this](const QString& line) { logged << line; });
    globals = std::make_unique<TGlobalPhoneVariables>(&log);
    ASSERT_TRUE(globals->LanguageSystem()->SetLanguageByName(QStringLiteral("English")));
    globals->DataFolder = dir.path() + "/";
    lines = std::make_unique<TPhoneLines>(*globals, 2);
    handlers = std::make_unique<TCoreEventHandlers>(*globals, *lines);
    const VoipEntries& core = Voip();
    ASSERT_EQ(core.CreateCallbacks(kCallbackInterfaceVersion, &callbacks), VOIP_OK);
    handlers->Install(callbacks);
    ASSERT_EQ(core.Init(callbacks, 5060, 0), VOIP_OK);
  }
  void TearDown() override {
    handlers.reset();
    lines.reset();
    if (Voip().Shutdown) {
      Voip().Shutdown();
    }
    globals.reset();
    VoipLibrary::Instance().UnloadForTests();
  }
  // Polls the core as the poll timer does until `done` holds or the time is up.
  template <typename Fn> bool PollUntil(Fn done, int timeoutMs) {
    for (int waited = 0; waited < timeoutMs; waited += 20) {
      Voip().PollEvents();
      QCoreApplication::processEvents();
      if (done()) {
        return true;
      }
      QThread::msleep(20);
    }
    return false;
  }

  QTemporaryDir dir;
  TLogSystem log;
  QStringList logged;
  std::unique_ptr<TGlobalPhoneVariables> globals;
  std::unique_ptr<TPhoneLines> lines;
  std::unique_ptr<TCoreEventHandlers> handlers;
  CoreEventCallbacks* callbacks = nullptr;
};

TEST_F(LinesE2eTest, OutgoingCallReachesSippRingsOutAndEnds) {
  vkxtest::PeerProcess sipp;
  sipp.setProcessChannelMode(QProcess::MergedChannels);
  sipp.start(QStringLiteral("sipp"),
             {QStringLiteral("-sf"), QStringLiteral(CALL_SCENARIOS "/uas_answer.xml"),
              QStringLiteral("-i"), QStringLiteral("127.0.0.1"), QStringLiteral("-p"),
              QStringLiteral("5070"), QStringLiteral("-m"), QStringLiteral("1"),
              QStringLiteral("-timeout"), QStringLiteral("120s"), QStringLiteral("-timeout_error"),
              QStringLiteral("-nostdin"), QStringLiteral("-cp"), QStringLiteral("8888"),
              QStringLiteral("-mi"), QStringLiteral("127.0.0.1"), QStringLiteral("-mp"),
              QStringLiteral("46000"), QStringLiteral("-rtp_echo")});
  ASSERT_TRUE(sipp.waitForStarted(5000));
  // A call placed before SIPp listens is refused by the network (port unreachable), and the line
  // never rings out: on a busy machine SIPp takes its time to start.
  ASSERT_TRUE(PollUntil([] { return vkxtest::PortInUse(SOCK_DGRAM, 5070); }, 10000))
      << sipp.readAll().toStdString();

  auto a = std::make_unique<TAccount>();
  a->Name = QStringLiteral("loopback");
  a->UserName = QStringLiteral("alice");
  a->Password = QStringLiteral("pw");
  a->Context = QStringLiteral("127.0.0.1:5070");
  a->CallerId = QStringLiteral("Alice");
  TAccount* account = globals->AccountSystem()->AddAccount(std::move(a));
  const VoipEntries& core = Voip();
  const QByteArray user = account->UserName.toUtf8(), password = account->Password.toUtf8(),
                   domain = account->Context.toUtf8();
  account->UserId =
      core.AddUser(0, user.constData(), password.constData(), "", domain.constData(), "Alice", 0);
  ASSERT_GE(account->UserId, 0);
  for (int codec : {0, 6}) {
    core.AddDefaultCodec(codec);
    core.UserAddCodec(account->UserId, codec);
  }
  PollUntil([] { return false; }, 300);

  std::vector<TCallState> states;
  TPhoneLine* line = lines->Line(0);
  line->OnChange = [&states](TPhoneLine& l) {
    if (l.CurrentCall) {
      states.push_back(l.CurrentCall->State);
    }
  };
  globals->NumberToDial = QStringLiteral("bob");
  line->DialOrAnswer(nullptr, false);
  ASSERT_NE(line->CurrentCall, nullptr) << line->StatusText.toStdString();
  EXPECT_TRUE(PollUntil([&] { return !lines->History().empty(); }, 20000))
      << logged.join('\n').toStdString();
  // The peer's answer reached the line through the handlers: it rang out, and the call left
  // its line with a history entry once the core ended it.
  EXPECT_NE(std::find(states.begin(), states.end(), TCallState::WaitForAnswer), states.end());
  EXPECT_EQ(line->CurrentCall, nullptr);
  ASSERT_EQ(lines->History().size(), 1u);
  EXPECT_EQ(lines->History()[0].Line, 1);
  sipp.kill();
  sipp.waitForFinished(5000);
}

TEST_F(LinesE2eTest, IncomingCallFromSippRingsALine) {
  auto a = std::make_unique<TAccount>();
  a->Name = QStringLiteral("loopback");
  a->UserName = QStringLiteral("alice");
  a->Context = QStringLiteral("127.0.0.1:5070");
  TAccount* account = globals->AccountSystem()->AddAccount(std::move(a));
  account->UserId = Voip().AddUser(0, "alice", "", "", "127.0.0.1:5070", "Alice", 0);
  ASSERT_GE(account->UserId, 0);
  PollUntil([] { return false; }, 300);
  vkxtest::PeerProcess sipp;
  sipp.setProcessChannelMode(QProcess::MergedChannels);
  sipp.start(QStringLiteral("sipp"),
             {QStringLiteral("-sf"), QStringLiteral(CALL_SCENARIOS "/uac_call_hold.xml"),
              QStringLiteral("-i"), QStringLiteral("127.0.0.1"), QStringLiteral("-p"),
              QStringLiteral("5070"), QStringLiteral("-m"), QStringLiteral("1"),
              QStringLiteral("-timeout"), QStringLiteral("30s"), QStringLiteral("-nostdin"),
              QStringLiteral("-cp"), QStringLiteral("8889"), QStringLiteral("-mi"),
              QStringLiteral("127.0.0.1"), QStringLiteral("-mp"), QStringLiteral("46100"),
              QStringLiteral("127.0.0.1:5060")});
  ASSERT_TRUE(sipp.waitForStarted(5000));
  TPhoneLine* line = lines->Line(0);
  bool rang = false;
  line->OnChange = [&rang](TPhoneLine& l) {
    rang = rang || (l.CurrentCall && l.CurrentCall->State == TCallState::Ringing);
  };
  ASSERT_TRUE(PollUntil([&] { return !lines->History().empty(); }, 20000))
      << logged.join('\n').toStdString();
  EXPECT_TRUE(rang);
  EXPECT_EQ(line->CurrentCall, nullptr);
  EXPECT_EQ(lines->History()[0].Number, QStringLiteral("Bob"));
  EXPECT_EQ(globals->AudioSystem()->RingOwner(), -1);
  sipp.kill();
  sipp.waitForFinished(5000);
}

} // namespace
} // namespace vkx::app::test
