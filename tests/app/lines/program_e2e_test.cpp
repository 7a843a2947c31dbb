// The program end to end: its main window object starts from a configuration that holds one
// SIP account, binds the real core, registers the account with kamailio at start and places,
// answers and ends calls through its lines. The far ends are SIPp (reached through kamailio as
// a proxy) inside this test process's private network namespace; a route change in that
// namespace makes the program register again.
#include "lines_fixture.h"

#include "../program_e2e_support.h"
#include "baresip_peer.h"
#include "forms/main_window_view.h"
#include "kamailio_registrar.h"
#include "main_form.h"
#include "nimbalo_initialization.h"
#include "raw_sip_endpoint.h"
#include "sip_peer_harness.h"

#include <QCoreApplication>
#include <QFile>
#include <QTest>
#include <QThread>
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace vkx::app::test {
namespace {

using sipharness::BaresipPeer;
using sipharness::ChildProcess;
using sipharness::KamailioRegistrar;

constexpr int kRegistrarPort = 5062;
constexpr int kPeerPort = 5070;

const char* const kConfig = R"(<?xml version="1.0" encoding="UTF-8"?>
<options>
  <accounts>
    <account>
      <tech>0</tech>
      <name>office</name>
      <username>alice</username>
      <password>alice-pw</password>
      <context>127.0.0.1:5062</context>
      <callerid>Alice</callerid>
      <register_on_startup>1</register_on_startup>
      <use_stun>USE_STUN</use_stun>
      <mwi_subscribe_usage>0</mwi_subscribe_usage>
      <reregistration_time>300</reregistration_time>
    </account>
  </accounts>
</options>
)";

// The states a line's current call went through, each once in order of first appearance.
struct StateTrace {
  std::vector<TCallState> States;
  void Add(TCallState s) {
    if (std::find(States.begin(), States.end(), s) == States.end()) {
      States.push_back(s);
    }
  }
  bool Saw(TCallState s) const {
    return std::find(States.begin(), States.end(), s) != States.end();
  }
  // `a` was seen before `b`.
  bool Before(TCallState a, TCallState b) const {
    const auto ia = std::find(States.begin(), States.end(), a);
    const auto ib = std::find(States.begin(), States.end(), b);
    return ia != States.end() && ib != States.end() && ia < ib;
  }
};

// A scripted STUN server (classic binding requests) that plays a full-cone NAT: every request
// is answered with one public address, the port following the request's source port, and a
// changed address beside its own, from which it answers the requests that ask for a change.
class FullConeStunResponder {
public:
  static constexpr std::uint16_t kPort = 3590;
  static constexpr std::uint32_t kPublicAddress = 0xC6336407; // 198.51.100.7

  FullConeStunResponder() {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kPort);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    changedFd_ = socket(AF_INET, SOCK_DGRAM, 0);
    a.sin_port = htons(kPort + 1);
    bound_ = bind(changedFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && bound_;
    thread_ = std::thread([this] { Run(); });
  }
  ~FullConeStunResponder() {
    stop_ = true;
    thread_.join();
    close(fd_);
    close(changedFd_);
  }
  bool Bound() const { return bound_; }
  int Answered() const { return answered_; }

private:
  static void PutAddress(std::vector<std::uint8_t>& out, std::uint16_t type, std::uint32_t address,
                         std::uint16_t port) {
    const std::uint8_t bytes[] = {static_cast<std::uint8_t>(type >> 8),
                                  static_cast<std::uint8_t>(type),
                                  0,
                                  8,
                                  0,
                                  1, // IPv4
                                  static_cast<std::uint8_t>(port >> 8),
                                  static_cast<std::uint8_t>(port),
                                  static_cast<std::uint8_t>(address >> 24),
                                  static_cast<std::uint8_t>(address >> 16),
                                  static_cast<std::uint8_t>(address >> 8),
                                  static_cast<std::uint8_t>(address)};
    out.insert(out.end(), std::begin(bytes), std::end(bytes));
  }
  void Run() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) {
        continue;
      }
      std::uint8_t in[1500];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = recvfrom(fd_, in, sizeof in, 0, reinterpret_cast<sockaddr*>(&from), &len);
      // A binding request: type 0x0001, then the length and the 16-byte transaction id.
      if (n < 20 || in[0] != 0x00 || in[1] != 0x01) {
        continue;
      }
      std::vector<std::uint8_t> out = {0x01, 0x01, 0, 0};
      out.insert(out.end(), in + 4, in + 20);
      PutAddress(out, 0x0001, kPublicAddress,
                 static_cast<std::uint16_t>(ntohs(from.sin_port) + 1000)); // MAPPED-ADDRESS
      PutAddress(out, 0x0005, INADDR_LOOPBACK, kPort + 1);                 // CHANGED-ADDRESS
      out[3] = static_cast<std::uint8_t>(out.size() - 20);
      // A CHANGE-REQUEST (the only attribute the client sends) asking for another address or
      // port is answered from the changed address, as a real server does.
      const bool change = n >= 28 && (in[27] & 6) != 0;
      sendto(change ? changedFd_ : fd_, out.data(), out.size(), 0,
             reinterpret_cast<sockaddr*>(&from), len);
      ++answered_;
    }
  }
  int fd_ = -1;
  int changedFd_ = -1;
  bool bound_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<int> answered_{0};
  std::thread thread_;
};

class ProgramE2eTest : public e2e::ProgramFixture {
protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ProgramFixture::SetUp());
    Step("starting kamailio");
    registrar = std::make_unique<KamailioRegistrar>(
        dir, kRegistrarPort,
        std::vector<KamailioRegistrar::Account>{{"alice", "alice-pw"}, {"bob", "bob-pw"}});
    registrar->SetUdpOnly(true);
    registrar->SetProxy(true);
    registrar->SetFallback(kPeerPort);
    ASSERT_TRUE(registrar->Start()) << registrar->Log();
  }

  // Writes the configuration and starts the program's main window object on it.
  void StartProgram(int useStun = 0) {
    QString config = QString::fromUtf8(kConfig);
    config.replace(QStringLiteral("USE_STUN"), QString::number(useStun));
    ASSERT_NO_FATAL_FAILURE(
        StartProgramOn(config.toUtf8(), Start().BeforeActivation(BeforeActivation)));
    Voip().StartDebugLog((dir + "/core.log").c_str());
    ASSERT_EQ(form->Globals()->AccountSystem()->Accounts().size(), 1u);
    account = form->Globals()->AccountSystem()->Accounts().front().get();
  }

  void TearDown() override {
    StopProgram();
    Step("stopping kamailio");
    registrar.reset();
  }

  // The program on an account that uses the default STUN server, a FullConeStunResponder.
  void StartProgramWithStun() {
    BeforeActivation = [](TNimbaloMainF& f) {
      TAccountSystem* accounts = f.Globals()->AccountSystem();
      accounts->StunEnabled = true;
      accounts->StunHost = QStringLiteral("127.0.0.1");
      accounts->StunPort = FullConeStunResponder::kPort;
    };
    StartProgram(1);
  }

  // While it lives, `look` also runs with every line the program logs (after the line is kept).
  class LookAtEveryLine {
  public:
    LookAtEveryLine(ProgramE2eTest& test, std::function<void()> look) : test_(test) {
      test_.log.SetLogForm([&test, look = std::move(look)](const QString& line) {
        test.logged << line;
        look();
      });
    }
    ~LookAtEveryLine() {
      test_.log.SetLogForm([&test = test_](const QString& line) { test.logged << line; });
    }
    LookAtEveryLine(const LookAtEveryLine&) = delete;
    LookAtEveryLine& operator=(const LookAtEveryLine&) = delete;

  private:
    ProgramE2eTest& test_;
  };

  bool Registered(int timeoutMs = 15000) {
    return RunUntil([this] { return account->RegistrationState == rsRegistered; }, timeoutMs);
  }

  // SIPp as the far end; `uac` calls the program, otherwise SIPp waits for its INVITE.
  void StartPeer(ChildProcess& sipp, const std::string& scenario, bool uac) {
    std::vector<std::string> argv = sipharness::SippPeerArgs(scenario, kPeerPort);
    if (uac) {
      argv.push_back("127.0.0.1:5060");
    } else {
      argv.push_back("-rtp_echo");
    }
    sippLog = dir + "/sipp-" + std::to_string(++peers) + ".log";
    Step("starting SIPp on " + scenario);
    ASSERT_TRUE(sipp.Start(argv, sippLog));
    if (!uac) {
      ASSERT_TRUE(sipharness::WaitForPort(SOCK_DGRAM, kPeerPort, 10000))
          << "SIPp did not bind its port within 10 s\n"
          << sipharness::ReadFile(sippLog);
    }
  }
  // The far end ran its scenario through (exit status 0), waited for while the program runs.
  testing::AssertionResult PeerEnded(ChildProcess& sipp) {
    int status = -1;
    RunUntil([&] { return (status = sipp.TryWait()) != -1; }, 30000);
    if (status == -1) {
      return testing::AssertionFailure() << "SIPp was still running after 30 s";
    }
    if (status != 0) {
      return testing::AssertionFailure() << "SIPp ended with exit status " << status;
    }
    return testing::AssertionSuccess();
  }
  std::string Trace() const override {
    return "program log:\n" + logged.join('\n').toStdString() +
           "\nSIPp: " + sipharness::ReadFile(sippLog) + "\nkamailio:\n" + registrar->Log();
  }
  TPhoneLine* Line(int n) const { return form->Lines()->Line(n); }
  // The user's hang-up and answer on a line, each a step a hang is reported at.
  void HangUp(TPhoneLine& line) {
    Step("hanging up line " + std::to_string(line.LineNumber));
    line.Hangup();
  }
  // The user's hang-up by hand: a click on the main window's hang-up button, which ends the call
  // of the selected line.
  void ClickHangUp() {
    Step("clicking the hang-up button");
    QWidget* button = form->View()->Control("SkinHangupB");
    ASSERT_NE(button, nullptr);
    QTest::mouseClick(button, Qt::LeftButton, {}, button->rect().center());
  }
  void Answer(TPhoneLine& line) {
    Step("answering on line " + std::to_string(line.LineNumber));
    line.AcceptCall();
  }

  // SIPp calls the account through the registrar (and ends the call once answered).
  bool CallThroughTheRegistrar(ChildProcess& sipp) {
    std::vector<std::string> argv = sipharness::SippPeerArgs(
        LINES_SCENARIOS "/uac_via_proxy_answered_ended_by_us.xml", kPeerPort);
    argv.push_back("127.0.0.1:" + std::to_string(kRegistrarPort));
    sippLog = dir + "/sipp-registrar-call.log";
    return sipp.Start(argv, sippLog);
  }
  // The line on which a call for the account rings (bounded); none when no line rang for it.
  TPhoneLine* RingingForTheAccount() {
    TPhoneLine* ringing = nullptr;
    RunUntil(
        [&] {
          for (int n = 0; n < 3 && !ringing; ++n) {
            TCall* call = Line(n)->CurrentCall;
            if (call && call->Account == account && call->State == TCallState::Ringing) {
              ringing = Line(n);
            }
          }
          return ringing != nullptr;
        },
        20000);
    return ringing;
  }
  void AnswerAndHangUp(TPhoneLine& line) {
    Answer(line);
    EXPECT_TRUE(RunUntil(
        [&] { return line.CurrentCall && line.CurrentCall->State == TCallState::Up; }, 20000))
        << Trace();
    HangUp(line);
  }
  const std::vector<THistoryEntry>& History() const { return form->Lines()->History(); }
  QString Text(const char* key) const { return form->Globals()->LanguageSystem()->GetText(key); }

  // Dials `number` on line 0 and records the states its call goes through.
  const StateTrace& Dial(const QString& number) {
    trace = {};
    Line(0)->OnChange = [this](TPhoneLine& l) {
      if (l.CurrentCall) {
        trace.Add(l.CurrentCall->State);
      }
    };
    form->Globals()->NumberToDial = number;
    Step("dialling " + number.toStdString() + " on line 0");
    Line(0)->DialOrAnswer(nullptr, false);
    return trace;
  }
  StateTrace trace;

  std::string sippLog;
  int peers = 0;
  std::unique_ptr<KamailioRegistrar> registrar;
  TAccount* account = nullptr;
  std::function<void(TNimbaloMainF&)> BeforeActivation;
};

// baresip, registered at the same kamailio as bob, answers the program's call on its own; the
// line goes through its states to talking and is hung up; then baresip calls the program,
// which rings a line, is answered and ended there.
TEST_F(ProgramE2eTest, CallsWithBaresipThroughKamailio) {
  StartProgram();
  ASSERT_TRUE(Registered()) << Trace();
  BaresipPeer::Options options;
  options.user = "bob";
  options.registrar = "127.0.0.1:" + std::to_string(kRegistrarPort);
  options.password = "bob-pw";
  BaresipPeer bob(sipharness::MakeTempDir(), options);
  ASSERT_TRUE(bob.Start()) << bob.Log();
  ASSERT_TRUE(RunUntil([&] { return registrar->CountRegisters("bob", false) >= 1; }, 15000))
      << bob.Log() << registrar->Log();

  const StateTrace& calls = Dial(QStringLiteral("bob"));
  TPhoneLine* line = Line(0);
  ASSERT_NE(line->CurrentCall, nullptr);
  ASSERT_TRUE(RunUntil(
      [&] { return line->CurrentCall && line->CurrentCall->State == TCallState::Up; }, 20000))
      << Trace() << bob.Log();
  EXPECT_TRUE(calls.Before(TCallState::Dialing, TCallState::Up));
  EXPECT_NE(line->CurrentCall->Format, -1);
  EXPECT_TRUE(bob.WaitEvent("CALL_ESTABLISHED", 10000)) << bob.Log();
  RunUntil([] { return false; }, 500);
  HangUp(*line);
  EXPECT_EQ(line->CurrentCall, nullptr);
  EXPECT_TRUE(bob.WaitEvent("CALL_CLOSED", 10000)) << bob.Log();
  ASSERT_EQ(History().size(), 1u);
  EXPECT_EQ(History()[0].Kind, Text("main_history_outgoing_call"));
  EXPECT_GT(History()[0].DurationMs, 0);

  ASSERT_TRUE(bob.Dial("sip:alice@127.0.0.1:" + std::to_string(kRegistrarPort))) << bob.Log();
  ASSERT_TRUE(RunUntil(
      [&] { return line->CurrentCall && line->CurrentCall->State == TCallState::Ringing; }, 20000))
      << Trace() << bob.Log();
  EXPECT_EQ(form->Globals()->AudioSystem()->RingOwner(), 0);
  Answer(*line);
  ASSERT_TRUE(RunUntil(
      [&] { return line->CurrentCall && line->CurrentCall->State == TCallState::Up; }, 20000))
      << Trace() << bob.Log();
  EXPECT_EQ(form->Globals()->AudioSystem()->RingOwner(), -1);
  EXPECT_TRUE(bob.WaitEvent("CALL_ESTABLISHED", 10000)) << bob.Log();
  RunUntil([] { return false; }, 500);
  HangUp(*line);
  EXPECT_EQ(line->CurrentCall, nullptr);
  EXPECT_TRUE(bob.WaitEvent("CALL_CLOSED", 10000)) << bob.Log();
  ASSERT_EQ(History().size(), 2u);
  EXPECT_EQ(History()[1].Kind, Text("main_history_incoming_call"));
}

TEST_F(ProgramE2eTest, RegistersAtStartAndPlacesATalkingCallEndedFromTheLine) {
  StartProgram();
  ASSERT_TRUE(Registered()) << Trace();
  EXPECT_GE(registrar->CountRegisters("alice", false), 1);

  ChildProcess sipp;
  StartPeer(sipp, LINES_SCENARIOS "/uas_answer_wait_bye.xml", false);
  const StateTrace& calls = Dial(QStringLiteral("bob"));
  TPhoneLine* line = Line(0);
  ASSERT_NE(line->CurrentCall, nullptr) << line->StatusText.toStdString();
  ASSERT_TRUE(RunUntil(
      [&] { return line->CurrentCall && line->CurrentCall->State == TCallState::Up; }, 20000))
      << Trace();
  EXPECT_TRUE(calls.Before(TCallState::Dialing, TCallState::Up));
  EXPECT_EQ(line->CurrentCall->Account, account);
  EXPECT_NE(line->CurrentCall->Format, -1) << "a codec was negotiated";
  RunUntil([] { return false; }, 300);
  HangUp(*line);
  EXPECT_EQ(line->CurrentCall, nullptr);
  EXPECT_TRUE(PeerEnded(sipp)) << Trace();
  ASSERT_EQ(History().size(), 1u);
  EXPECT_EQ(History()[0].Kind, Text("main_history_outgoing_call"));
  EXPECT_EQ(History()[0].Number, QStringLiteral("bob"));
  EXPECT_EQ(History()[0].Account, QStringLiteral("office"));
  EXPECT_GT(History()[0].DurationMs, 0);
  // The INVITE went through kamailio as the account's proxy.
  const std::vector<std::string> routed = registrar->Routed();
  EXPECT_TRUE(std::any_of(routed.begin(), routed.end(), [](const std::string& line) {
    return line.rfind("ROUTE INVITE alice", 0) == 0;
  })) << registrar->Log();
}

// The far end's answers that end an outgoing call: busy, remote hang-up after answer, and no
// answer (the user hangs up while it rings).
TEST_F(ProgramE2eTest, FailurePathsOfOutgoingCalls) {
  StartProgram();
  ASSERT_TRUE(Registered()) << Trace();
  struct Case {
    const char* Name;
    std::string Scenario;
    bool HangUpWhileRinging;
    const char* HistoryKind;
    const char* StatusKey;
    TCallState MustSee;
  };
  const Case cases[] = {
      {"busy", CALL_SCENARIOS "/uas_reject_486.xml", false, nullptr, "cause_code_17",
       TCallState::Dialing},
      {"remote hang-up", LINES_SCENARIOS "/uas_answer_hang_up.xml", false,
       "main_history_outgoing_call", "cause_code_16", TCallState::Up},
      {"no answer", LINES_SCENARIOS "/uas_ring_no_answer.xml", true, "main_history_unanswered_call",
       nullptr, TCallState::WaitForAnswer},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::size_t before = History().size();
    ChildProcess sipp;
    StartPeer(sipp, c.Scenario, false);
    const StateTrace& calls = Dial(QStringLiteral("bob"));
    TPhoneLine* line = Line(0);
    ASSERT_NE(line->CurrentCall, nullptr);
    if (c.HangUpWhileRinging) {
      ASSERT_TRUE(RunUntil(
          [&] {
            return line->CurrentCall && line->CurrentCall->State == TCallState::WaitForAnswer;
          },
          20000))
          << Trace();
      EXPECT_EQ(form->Globals()->AudioSystem()->RingbackOwner(), 0);
      HangUp(*line);
    }
    ASSERT_TRUE(RunUntil([&] { return line->CurrentCall == nullptr; }, 20000)) << Trace();
    EXPECT_TRUE(PeerEnded(sipp)) << Trace();
    EXPECT_TRUE(calls.Saw(c.MustSee));
    EXPECT_EQ(form->Globals()->AudioSystem()->RingbackOwner(), -1);
    if (c.StatusKey) {
      EXPECT_EQ(line->StatusText, Text(c.StatusKey)) << Trace();
    }
    ASSERT_EQ(History().size(), before + 1);
    const THistoryEntry& entry = History().back();
    if (c.HistoryKind) {
      EXPECT_EQ(entry.Kind, Text(c.HistoryKind));
    } else {
      // A refused call is kept as rejected, with the cause's text.
      EXPECT_TRUE(entry.Kind.startsWith(Text("main_history_rejected_call")))
          << entry.Kind.toStdString();
      EXPECT_TRUE(entry.Kind.contains(Text("cause_code_17")));
    }
    RunUntil([] { return false; }, 300); // the far end's last retransmissions
  }
}

// A call from the far end rings the first free line, is answered there, is held and resumed by
// the peer, and ends when the peer hangs up; a second one is answered and ended from the line.
TEST_F(ProgramE2eTest, IncomingCallsAreAnsweredHeldByThePeerAndEnded) {
  StartProgram();
  ASSERT_TRUE(Registered()) << Trace();
  TPhoneLine* line = Line(0);
  {
    ChildProcess sipp;
    StartPeer(sipp, CALL_SCENARIOS "/uac_call_hold.xml", true);
    ASSERT_TRUE(RunUntil(
        [&] { return line->CurrentCall && line->CurrentCall->State == TCallState::Ringing; },
        20000))
        << Trace();
    EXPECT_EQ(form->Globals()->AudioSystem()->RingOwner(), 0);
    EXPECT_EQ(line->CurrentCall->CallerIdName, QStringLiteral("Bob"));
    line->DialOrAnswer(nullptr, false); // the dial key answers a ringing call
    // The peer holds the call for half a second and ends it half a second after resuming it: a
    // test held up that long finds the hold, or the resumed call, over at its next look. The
    // program logs each event it handles, so the call is looked at with every logged line too,
    // between one event and the next, however many of them one poll delivers.
    bool heldSeen = false, resumedAfterHold = false;
    const auto look = [&] {
      if (TCall* call = line->CurrentCall) {
        heldSeen = heldSeen || call->RemoteHold;
        resumedAfterHold = resumedAfterHold || (heldSeen && !call->RemoteHold);
      }
    };
    const LookAtEveryLine looking(*this, look);
    ASSERT_TRUE(RunUntil(
        [&] {
          look();
          return line->CurrentCall == nullptr;
        },
        30000))
        << Trace();
    EXPECT_TRUE(heldSeen);
    EXPECT_TRUE(resumedAfterHold);
    EXPECT_TRUE(PeerEnded(sipp)) << Trace();
    ASSERT_EQ(History().size(), 1u);
    EXPECT_EQ(History()[0].Kind, Text("main_history_incoming_call"));
    EXPECT_EQ(form->Globals()->AudioSystem()->RingOwner(), -1);
  }
  {
    ChildProcess sipp;
    StartPeer(sipp, LINES_SCENARIOS "/uac_answered_ended_by_us.xml", true);
    ASSERT_TRUE(RunUntil(
        [&] { return line->CurrentCall && line->CurrentCall->State == TCallState::Ringing; },
        20000))
        << Trace();
    Answer(*line);
    ASSERT_TRUE(RunUntil(
        [&] { return line->CurrentCall && line->CurrentCall->State == TCallState::Up; }, 20000))
        << Trace();
    HangUp(*line);
    EXPECT_EQ(line->CurrentCall, nullptr);
    EXPECT_TRUE(PeerEnded(sipp)) << Trace();
    ASSERT_EQ(History().size(), 2u);
    EXPECT_EQ(History()[1].Kind, Text("main_history_incoming_call"));
  }
}

// Asks the window's thread for a queued call four times a second, from a thread of its own, and
// keeps the longest wait. The stall this guards against held the thread for ~13 s; a loaded test
// machine may delay one call for a moment, so only a wait beyond three seconds counts as lost.
// Each call needs the window's thread to run its event loop: the test stops the probe while the
// loop runs (Stop, then a wait for Ended), since a join alone would hold the very thread the
// probe's last call waits for.
class WindowProbe {
public:
  explicit WindowProbe(QObject* window) : thread_([this, window] { Run(window); }) {}
  ~WindowProbe() {
    stopped_ = true;
    thread_.join();
  }
  WindowProbe(const WindowProbe&) = delete;
  WindowProbe& operator=(const WindowProbe&) = delete;

  // No further call is asked for; the one asked last is still waited for.
  void Stop() { stopped_ = true; }
  // The probe's thread has taken its last wait.
  bool Ended() const { return ended_; }
  int Lost() const { return lost_; }
  long long LongestWaitMs() const { return longestWaitMs_; }

private:
  void Run(QObject* window) {
    while (!stopped_) {
      auto ran = std::make_shared<std::atomic<bool>>(false);
      QMetaObject::invokeMethod(
          window, [ran] { *ran = true; }, Qt::QueuedConnection);
      const auto start = std::chrono::steady_clock::now();
      while (!*ran && std::chrono::steady_clock::now() - start < std::chrono::seconds(3)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      const long long waitedMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now() - start)
                                     .count();
      longestWaitMs_ = std::max(longestWaitMs_.load(), waitedMs);
      if (!*ran) {
        ++lost_;
      }
      std::this_thread::sleep_until(start + std::chrono::milliseconds(250));
    }
    ended_ = true;
  }

  std::atomic<bool> stopped_{false};
  std::atomic<bool> ended_{false};
  std::atomic<int> lost_{0};
  std::atomic<long long> longestWaitMs_{0};
  std::thread thread_; // last: it starts once the rest is made
};

// A scanner's burst of INVITEs from a socket that then closes, while the program runs with its
// window shown: throughout it and after it, OPTIONS are answered within a second, the window's
// thread takes a queued call within three seconds, and a call through the registrar rings a line
// and is answered there. The test's own thread is the window's thread: it waits for the burst and
// the window probe only while the event loop runs.
TEST_F(ProgramE2eTest, StrangersInviteBurstLeavesTheProgramAnsweringAndRinging) {
  StartProgram();
  ASSERT_TRUE(Registered()) << Trace();
  form->show();
  Voip().StopDebugLog(); // the burst, logged line by line, would be a test of the disk

  WindowProbe window(form.get());
  // Answered within a second; a UDP client repeats its request after 500 ms, which a datagram
  // the kernel dropped from the flooded socket needs.
  sipharness::OptionsProbe probe(1000, "127.0.0.9", 500);
  std::atomic<bool> burstSent{false};
  std::jthread burst([&burstSent] {
    sipharness::SendInviteBurst(1, 10000);
    burstSent = true;
  });

  ChildProcess sipp;
  ASSERT_TRUE(CallThroughTheRegistrar(sipp));
  TPhoneLine* ringing = RingingForTheAccount();
  const bool rang = ringing != nullptr;
  // On a loaded machine the burst may still be on its way when the call rings.
  EXPECT_TRUE(RunUntil([&] { return burstSent.load(); }, 60000)) << "the burst was not sent";
  if (ringing) {
    AnswerAndHangUp(*ringing);
  }
  EXPECT_TRUE(PeerEnded(sipp)) << Trace();
  // The core repeats its answers to the closed socket for up to 32 s; the worst of it is in
  // the first seconds.
  RunUntil([] { return false; }, 6000);
  window.Stop();
  EXPECT_TRUE(RunUntil([&] { return window.Ended(); }, 10000)) << "the window probe did not end";
  probe.Stop();

  EXPECT_TRUE(rang) << "the registrar's call did not ring a line";
  EXPECT_EQ(probe.lost(), 0) << "of " << probe.sent() << " OPTIONS";
  EXPECT_EQ(window.Lost(), 0) << "longest wait for the window's thread: " << window.LongestWaitMs()
                              << " ms";
  std::printf("longest wait for the window's thread: %lld ms\n", window.LongestWaitMs());
}

// Strangers who dial the account's user at the program's address directly, one per line, and
// let their calls ring: they do not hold the lines against the account's own calls. A call
// through the registrar rings a line (a stranger's call gives it up, refused busy and kept as
// missed) and is answered there.
TEST_F(ProgramE2eTest, StrangersDiallingTheAccountDirectlyGiveTheirLinesToItsCalls) {
  StartProgram();
  ASSERT_TRUE(Registered()) << Trace();
  std::vector<std::unique_ptr<sipharness::RawEndpoint>> strangers;
  for (int n = 0; n < 3; ++n) {
    auto stranger = std::make_unique<sipharness::RawEndpoint>("127.0.0." + std::to_string(3 + n));
    ASSERT_TRUE(stranger->ok());
    stranger->Send(
        sipharness::RawRequest("INVITE", "alice", *stranger, "direct" + std::to_string(n), 1));
    strangers.push_back(std::move(stranger));
  }
  ASSERT_TRUE(RunUntil(
      [&] {
        for (int n = 0; n < 3; ++n) {
          TCall* call = Line(n)->CurrentCall;
          if (!call || call->State != TCallState::Ringing) {
            return false;
          }
        }
        return true;
      },
      10000))
      << Trace();
  for (int n = 0; n < 3; ++n) {
    EXPECT_EQ(Line(n)->CurrentCall->Account, nullptr) << "line " << n << " holds a stranger's call "
                                                      << "as the account's";
  }

  ChildProcess sipp;
  ASSERT_TRUE(CallThroughTheRegistrar(sipp));
  TPhoneLine* ringing = RingingForTheAccount();
  const bool rang = ringing != nullptr;
  ASSERT_TRUE(rang) << "the registrar's call did not ring a line\n" << Trace();
  AnswerAndHangUp(*ringing);
  EXPECT_TRUE(PeerEnded(sipp)) << Trace();
  ASSERT_FALSE(History().empty());
  EXPECT_EQ(History().front().Kind, Text("main_history_missed_call"));
}

// A change of the routing table inside the namespace reaches the program's network detector,
// and the registered account registers again.
TEST_F(ProgramE2eTest, RouteChangeRegistersTheAccountAgain) {
  StartProgram();
  ASSERT_TRUE(Registered()) << Trace();
  const int before = registrar->CountRegisters("alice", false);
  ChildProcess ip;
  ASSERT_TRUE(ip.Start({"ip", "addr", "add", "10.77.0.1/24", "dev", "lo"}, dir + "/ip.log"));
  ASSERT_EQ(ip.Wait(10000), 0) << sipharness::ReadFile(dir + "/ip.log");
  ASSERT_TRUE(RunUntil([&] { return registrar->CountRegisters("alice", false) > before; }, 20000))
      << Trace();
  EXPECT_TRUE(logged.join('\n').contains(QStringLiteral("Network change detected")));
  EXPECT_TRUE(Registered());
  ChildProcess del;
  ASSERT_TRUE(del.Start({"ip", "addr", "del", "10.77.0.1/24", "dev", "lo"}, dir + "/ip2.log"));
  EXPECT_EQ(del.Wait(10000), 0);
}

// An account that uses the default STUN server registers once the server has looked at the
// network, and a call on it asks for its public port before the INVITE goes out.
TEST_F(ProgramE2eTest, StunBeforeRegisteringAndBeforeDialling) {
  FullConeStunResponder stun;
  ASSERT_TRUE(stun.Bound());
  StartProgramWithStun();
  ASSERT_TRUE(Registered(20000)) << Trace();
  const QString all = logged.join('\n');
  const qsizetype discovered = all.indexOf(QStringLiteral("STUN discovered : ID = "));
  ASSERT_GE(discovered, 0) << Trace();
  EXPECT_TRUE(all.contains(Text("main_network_type_full_cone_nat")));
  // Registration waited for the discovery.
  EXPECT_GT(all.indexOf(QStringLiteral("registering accounts on startup : STUN = "), discovered),
            discovered);

  ChildProcess sipp;
  StartPeer(sipp, LINES_SCENARIOS "/uas_answer_wait_bye.xml", false);
  const int answeredBefore = stun.Answered();
  const StateTrace& calls = Dial(QStringLiteral("bob"));
  TPhoneLine* line = Line(0);
  ASSERT_NE(line->CurrentCall, nullptr);
  EXPECT_EQ(line->CurrentCall->State, TCallState::ResolvingPort);
  ASSERT_TRUE(RunUntil(
      [&] { return line->CurrentCall && line->CurrentCall->State == TCallState::Up; }, 20000))
      << Trace();
  EXPECT_GT(stun.Answered(), answeredBefore);
  EXPECT_TRUE(calls.Before(TCallState::ResolvingPort, TCallState::Dialing));
  EXPECT_TRUE(logged.join('\n').contains(QStringLiteral("1 : port resolved")));
  HangUp(*line);
  EXPECT_TRUE(PeerEnded(sipp)) << Trace();
}

// Hanging up a call that waits for its public port ends it on the line at once: the port's answer
// that follows dials nothing, and no INVITE leaves for the far end.
TEST_F(ProgramE2eTest, HangingUpWhileThePortIsResolvedEndsTheCallUndialled) {
  FullConeStunResponder stun;
  ASSERT_TRUE(stun.Bound());
  StartProgramWithStun();
  ASSERT_TRUE(Registered(20000)) << Trace();
  const int answeredBefore = stun.Answered();
  Dial(QStringLiteral("bob"));
  TPhoneLine* line = Line(0);
  ASSERT_NE(line->CurrentCall, nullptr);
  ASSERT_EQ(line->CurrentCall->State, TCallState::ResolvingPort);
  ASSERT_EQ(form->Lines()->SelectedLine(), line);
  ClickHangUp();
  EXPECT_EQ(line->CurrentCall, nullptr);
  // The answer to the port request still reaches the line.
  ASSERT_TRUE(RunUntil(
      [&] { return logged.join('\n').contains(QStringLiteral("1 : port resolved")); }, 10000))
      << Trace();
  EXPECT_GT(stun.Answered(), answeredBefore);
  RunUntil([] { return false; }, 500);
  EXPECT_EQ(line->CurrentCall, nullptr);
  EXPECT_TRUE(History().empty());
  const std::vector<std::string> routed = registrar->Routed();
  EXPECT_FALSE(std::any_of(routed.begin(), routed.end(), [](const std::string& line) {
    return line.rfind("ROUTE INVITE alice", 0) == 0;
  })) << registrar->Log();
}

} // namespace
} // namespace vkx::app::test
