// The program playing RTSP streams as calls: its configuration holds one RTSP account (the
// tone server built beside the core's RTSP tests, started here on a free port); the account
// registers at start, and a line dials a stream by a path under the account's base URL and by
// a full rtsp:// URL, records it and hangs up, all inside this test process's private network
// namespace.
#include "lines_fixture.h"

#include "../program_e2e_support.h"
#include "main_form.h"
#include "nimbalo_initialization.h"
#include "sip_peer_harness.h"
#include "wav_tone_check.h"

#include <QDirIterator>
#include <regex>
#include <thread>

namespace vkx::app::test {
namespace {

using sipharness::ChildProcess;

const char* const kConfig = R"(<?xml version="1.0" encoding="UTF-8"?>
<options>
  <accounts>
    <account>
      <tech>3</tech>
      <name>streams</name>
      <username>user</username>
      <password>secret</password>
      <host>BASE_URL</host>
      <register_on_startup>1</register_on_startup>
      <mwi_subscribe_usage>0</mwi_subscribe_usage>
    </account>
  </accounts>
</options>
)";

class RtspProgramE2eTest : public e2e::ProgramFixture {
protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ProgramFixture::SetUp());
    ASSERT_NO_FATAL_FAILURE(StartServer());
  }

  // Starts the tone server (Digest authentication) on `port`, any free one when 0, and waits
  // for it to listen.
  void StartServer() {
    std::vector<std::string> argv{RTSP_TONE_SERVER, "--auth", "digest"};
    if (port != 0) {
      argv.insert(argv.end(), {"--port", std::to_string(port)});
    }
    // The old log is gone first: its port line would pass for the new server's.
    std::remove((dir + "/server.log").c_str());
    ASSERT_TRUE(server.Start(argv, dir + "/server.log"));
    const int wanted = port;
    port = 0;
    // GStreamer may first rebuild its plugin registry: slow on a loaded machine.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (port == 0 && std::chrono::steady_clock::now() < deadline) {
      std::smatch m;
      const std::string text = sipharness::ReadFile(dir + "/server.log");
      if (std::regex_search(text, m, std::regex("PORT ([0-9]+)"))) {
        port = std::stoi(m[1]);
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    ASSERT_GT(port, 0);
    if (wanted != 0) {
      ASSERT_EQ(port, wanted);
    }
  }

  void TearDown() override {
    StopProgram();
    server.Stop();
  }

  std::string Base() const { return "rtsp://127.0.0.1:" + std::to_string(port) + "/"; }
  int Count(const std::string& what) const {
    const std::string text = sipharness::ReadFile(dir + "/server.log");
    int n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
      ++n;
    }
    return n;
  }

  void StartProgram() {
    QString config = QString::fromUtf8(kConfig);
    config.replace(QStringLiteral("BASE_URL"), QString::fromStdString(Base()));
    ASSERT_NO_FATAL_FAILURE(StartProgramOn(config.toUtf8(), Start().ProgramLogLevel()));
    ASSERT_EQ(form->Globals()->AccountSystem()->Accounts().size(), 1u);
    account = form->Globals()->AccountSystem()->Accounts().front().get();
  }

  std::string Trace() const override {
    return "program log:\n" + logged.join('\n').toStdString() + "\nserver:\n" +
           sipharness::ReadFile(dir + "/server.log");
  }

  // Dials `number` on line 0, lets it play and hangs up; answers whether the call came up.
  bool PlayAndHangUp(const QString& number) {
    TPhoneLine* line = form->Lines()->Line(0);
    form->Globals()->NumberToDial = number;
    line->DialOrAnswer(nullptr, false);
    if (!line->CurrentCall) {
      return false;
    }
    const bool up = e2e::RunEventsUntil(
        [&] { return line->CurrentCall && line->CurrentCall->State == TCallState::Up; }, 10000);
    if (!up) {
      return false;
    }
    EXPECT_EQ(line->CurrentCall->Account, account);
    e2e::RunEventsUntil([] { return false; }, 1500);
    line->Hangup();
    return true;
  }

  int port = 0;
  ChildProcess server;
  TAccount* account = nullptr;
};

TEST_F(RtspProgramE2eTest, AccountRegistersAndLinesPlayStreamsByPathAndByUrl) {
  StartProgram();
  ASSERT_TRUE(
      e2e::RunEventsUntil([&] { return account->RegistrationState == rsRegistered; }, 10000))
      << Trace();
  form->Globals()->RecordCalls = true;
  form->Globals()->RecordPath = QString::fromStdString(dir + "/recordings/");

  ASSERT_TRUE(PlayAndHangUp(QStringLiteral("tone"))) << Trace();
  ASSERT_TRUE(e2e::RunEventsUntil([&] { return Count("REQ TEARDOWN") == 1; }, 5000)) << Trace();

  ASSERT_TRUE(PlayAndHangUp(QString::fromStdString(Base() + "tone"))) << Trace();
  ASSERT_TRUE(e2e::RunEventsUntil([&] { return Count("REQ TEARDOWN") == 2; }, 5000)) << Trace();
  EXPECT_EQ(Count("REQ SETUP"), 2);

  // Both calls went out on the configured account, with its credentials (the server asks
  // for Digest): nothing failed.
  EXPECT_FALSE(logged.join('\n').contains(QStringLiteral("failed"))) << Trace();

  // Each call's recording, moved to the recordings folder, holds the stream's tone.
  int recordings = 0;
  QDirIterator it(QString::fromStdString(dir + "/recordings"), {QStringLiteral("*.wav")},
                  QDir::Files, QDirIterator::Subdirectories);
  while (it.hasNext()) {
    const QString path = it.next();
    sipharness::WavToneCheck check(path.toStdString());
    ASSERT_TRUE(check.ok()) << path.toStdString();
    EXPECT_TRUE(check.HasTone(1000, 0.5))
        << path.toStdString() << ": " << check.Describe(1000, 0.5);
    ++recordings;
  }
  EXPECT_EQ(recordings, 2) << Trace();
}

// The server is down when the program starts: the account's registration fails (the program
// tries again every 30 s). Once the server is up, a dial on the account goes to it at once and
// plays, before any new registration: the call's own requests are the first the server sees.
TEST_F(RtspProgramE2eTest, DialPlaysAtOnceWhenTheServerComesUpAfterAFailedRegistration) {
  server.Stop();
  StartProgram();
  ASSERT_TRUE(e2e::RunEventsUntil([&] { return account->RegistrationFailureCause != 0; }, 10000))
      << Trace();
  EXPECT_NE(account->RegistrationState, rsRegistered);

  ASSERT_NO_FATAL_FAILURE(StartServer());
  ASSERT_TRUE(PlayAndHangUp(QStringLiteral("tone"))) << Trace();
  ASSERT_TRUE(e2e::RunEventsUntil([&] { return Count("REQ TEARDOWN") == 1; }, 5000)) << Trace();
  const std::string requests = sipharness::ReadFile(dir + "/server.log");
  const std::size_t first = requests.find("REQ ");
  ASSERT_NE(first, std::string::npos) << Trace();
  EXPECT_EQ(requests.compare(first, 18, "REQ OPTIONS /tone\n"), 0)
      << "a registration went before the call: " << Trace();
}

} // namespace
} // namespace vkx::app::test
