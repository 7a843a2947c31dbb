// Registration of the SIP user agent against SIPp scenarios (one XML per case) over UDP and
// TCP, and against kamailio as a real registrar. Each test process runs in its own network
// namespace (see the harness), so the fixed ports below never collide.
#include "core_entries.h"
#include "sip_account_entries.h"
#include "sip_peer_harness.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <regex>
#include <string>
#include <vector>

using namespace sipharness;

namespace {

constexpr int kCorePort = 5060;
constexpr int kPeerPort = 5070;

std::string Scenario(const std::string& name) {
  return std::string(VKX_SIP_SCENARIOS) + "/" + name;
}

std::vector<int> Slots(const std::vector<Event>& events) {
  std::vector<int> out;
  for (const Event& e : events) {
    out.push_back(e.slot);
  }
  return out;
}

// SIPp as the registrar (or proxy) side of one call, on 127.0.0.1:kPeerPort.
std::vector<std::string> SippServer(const std::string& scenario, const std::string& transport,
                                    const std::string& dir, int calls) {
  return {"sipp",
          "-sf",
          Scenario(scenario),
          "-i",
          "127.0.0.1",
          "-p",
          std::to_string(kPeerPort),
          "-t",
          transport == "TCP" ? "t1" : "u1",
          "-m",
          std::to_string(calls),
          "-timeout",
          "25s",
          "-timeout_error",
          "-nostdin",
          "-trace_err",
          "-trace_msg",
          "-message_file",
          dir + "/messages.log",
          "-error_file",
          dir + "/errors.log",
          "-cp",
          "8888"};
}

struct RegistrationCase {
  const char* scenario;
  const char* domain;
  const char* proxy;
  bool rport;
  bool unregister;
  int calls; // SIPp calls: every new registration has a Call-ID of its own
  // The slots expected through PollEvents, in order; retries give their delays.
  std::vector<int> slots;
  std::vector<int> retryDelays;
  // The cause a failure (slot 3) reports, and how many REGISTERs carry credentials; both
  // checked only where given.
  int failureCause = 0;
  int credentialed = -1;
};

const RegistrationCase kCases[] = {
    {"register_auth.xml", "127.0.0.1:5070", "", false, true, 1, {1, 2}, {}},
    {"register_forbidden.xml", "127.0.0.1:5070", "", false, false, 1, {3}, {}},
    {"register_unavailable.xml", "127.0.0.1:5070", "", false, true, 3, {3, 4, 3, 4, 1, 2}, {2, 4}},
    {"register_rport.xml", "127.0.0.1:5070", "", true, true, 2, {1, 2}, {}},
    {"register_via_proxy.xml", "127.0.0.1:5999", "127.0.0.1:5070", false, true, 1, {1, 2}, {}},
    // A challenge answering our credentials refuses them: no second try with the same ones.
    // Refused credentials are reported as cause 57 (not authorised), and never retried.
    {"register_refused_401.xml", "127.0.0.1:5070", "", false, false, 1, {3}, {}, 57, 1},
    {"register_refused_407.xml", "127.0.0.1:5070", "", false, false, 1, {3}, {}, 57, 1},
    // Only a stale nonce is worth answering again.
    {"register_stale_nonce.xml", "127.0.0.1:5070", "", false, true, 1, {1, 2}, {}, 0, 2},
};

// REGISTERs for a binding (not its removal) SIPp received that carry credentials
// (Authorization or Proxy-Authorization).
int CredentialedRegisters(const std::string& messageLog) {
  const std::regex removal("[Ee]xpires[:=] *0[^0-9]");
  int count = 0;
  const std::string mark = "message received";
  for (std::size_t at = messageLog.find(mark); at != std::string::npos;) {
    const std::size_t next = messageLog.find(mark, at + mark.size());
    const std::string message = messageLog.substr(at, next == std::string::npos ? next : next - at);
    if (message.find("\nREGISTER ") != std::string::npos &&
        message.find("uthorization: Digest") != std::string::npos &&
        !std::regex_search(message, removal)) {
      ++count;
    }
    at = next;
  }
  return count;
}

class RegistrationScenario
    : public ::testing::TestWithParam<std::tuple<RegistrationCase, std::string>> {};

TEST_P(RegistrationScenario, EventsAndWireMatchTheScenario) {
  ASSERT_TRUE(InPrivateNetwork());
  const auto& [c, transport] = GetParam();
  const std::string dir = MakeTempDir();
  ChildProcess sipp;
  ASSERT_TRUE(sipp.Start(SippServer(c.scenario, transport, dir, c.calls), dir + "/sipp.out"));
  entries::StartDebugLog((dir + "/core.log").c_str());
  CoreSession core(kCorePort);
  SCOPED_TRACE("core log: " + dir + "/core.log");

  const int id = entries::AddUser(0, "alice", "s3cret-x", c.proxy, c.domain, "Alice", 0);
  ASSERT_GE(id, 0);
  ASSERT_EQ(entries::SetUserTransport(id, transport == "TCP" ? 1 : 0), 0);
  if (c.rport) {
    ASSERT_EQ(entries::SetUserRport(id, 1), 0);
  }
  ASSERT_TRUE(WaitForPort(transport == "TCP" ? SOCK_STREAM : SOCK_DGRAM, kPeerPort, 10000));
  ASSERT_EQ(entries::RegisterUser(id), 0);

  const std::size_t beforeUnregister = c.unregister ? c.slots.size() - 1 : c.slots.size();
  ASSERT_TRUE(core.PollUntil(
      [&] { return EventLog::Instance().ForUser(id).size() >= beforeUnregister; }, 20000))
      << "events so far: " << EventLog::Instance().ForUser(id).size();
  if (c.unregister) {
    ASSERT_EQ(entries::UnregisterUser(id), 0);
    ASSERT_TRUE(core.PollUntil(
        [&] { return EventLog::Instance().ForUser(id).size() >= c.slots.size(); }, 10000));
  } else {
    core.PollFor(3000); // a retry would have come after 2 s
  }
  const auto events = EventLog::Instance().ForUser(id);
  EXPECT_EQ(Slots(events), c.slots);
  std::vector<int> delays;
  for (const Event& e : events) {
    if (e.slot == 4) {
      EXPECT_EQ(e.a, 1);
      delays.push_back(e.b);
    }
    if (e.slot == 1) {
      EXPECT_EQ(e.text.rfind("sip:alice@", 0), 0u) << e.text;
    }
    if (e.slot == 3 && c.failureCause != 0) {
      EXPECT_EQ(e.b, c.failureCause);
    }
  }
  EXPECT_EQ(delays, c.retryDelays);
  EXPECT_EQ(sipp.Wait(10000), 0) << ReadFile(dir + "/sipp.out") << ReadFile(dir + "/errors.log");
  if (c.credentialed >= 0) {
    EXPECT_EQ(CredentialedRegisters(ReadFile(dir + "/messages.log")), c.credentialed);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, RegistrationScenario,
                         ::testing::Combine(::testing::ValuesIn(kCases),
                                            ::testing::Values("UDP", "TCP")),
                         [](const auto& info) {
                           std::string name = std::get<0>(info.param).scenario;
                           name = name.substr(0, name.find('.'));
                           return name + "_" + std::get<1>(info.param);
                         });

// An account that reports its answers' headers gets every header of its 200 (the extension
// header included), whether or not the debug log copies the answer first; an account that does
// not report them gets no such event.
struct HeadersCase {
  bool reported;
  bool debugLog;
};

class RegistrationHeaders : public ::testing::TestWithParam<HeadersCase> {};

TEST_P(RegistrationHeaders, ReportedWithEveryHeaderOfTheSuccess) {
  ASSERT_TRUE(InPrivateNetwork());
  const HeadersCase c = GetParam();
  const std::string dir = MakeTempDir();
  ChildProcess sipp;
  ASSERT_TRUE(sipp.Start(SippServer("register_headers.xml", "UDP", dir, 1), dir + "/sipp.out"));
  CoreSession core(kCorePort);
  if (c.debugLog) {
    entries::StartDebugLog((dir + "/core.log").c_str());
  } else {
    entries::StopDebugLog();
  }
  const int id = entries::AddUser(0, "alice", "s3cret-x", "", "127.0.0.1:5070", "Alice", 0);
  ASSERT_GE(id, 0);
  ASSERT_EQ(entries::SetUserRegistrationOption(id, c.reported ? 1 : 0), 0);
  ASSERT_TRUE(WaitForPort(SOCK_DGRAM, kPeerPort, 10000));
  ASSERT_EQ(entries::RegisterUser(id), 0);
  const auto slotSeen = [&](int slot) {
    for (const Event& e : EventLog::Instance().ForUser(id)) {
      if (e.slot == slot) {
        return true;
      }
    }
    return false;
  };
  ASSERT_TRUE(core.PollUntil([&] { return slotSeen(1); }, 20000));
  // The headers follow the success through the same queue.
  core.PollFor(200);
  std::vector<std::string> reports;
  for (const Event& e : EventLog::Instance().ForUser(id)) {
    if (e.slot == 74) {
      reports.push_back(e.text);
    }
  }
  if (!c.reported) {
    EXPECT_TRUE(reports.empty());
  } else {
    ASSERT_EQ(reports.size(), 1u);
    for (const char* line : {"Via: SIP/2.0/UDP ", "From: ", "To: ", "Call-ID: ", "CSeq: ",
                             "Contact: <sip:alice@", "X-Registrar-Note: kept\n"}) {
      EXPECT_NE(reports.front().find(line), std::string::npos) << line << " in\n"
                                                               << reports.front();
    }
  }
  ASSERT_EQ(entries::UnregisterUser(id), 0);
  ASSERT_TRUE(core.PollUntil([&] { return slotSeen(2); }, 10000));
  EXPECT_EQ(sipp.Wait(10000), 0) << ReadFile(dir + "/sipp.out") << ReadFile(dir + "/errors.log");
}

INSTANTIATE_TEST_SUITE_P(Table, RegistrationHeaders,
                         ::testing::Values(HeadersCase{true, false}, HeadersCase{true, true},
                                           HeadersCase{false, false}),
                         [](const auto& info) {
                           return std::string(info.param.reported ? "Reported" : "NotReported") +
                                  (info.param.debugLog ? "WithDebugLog" : "");
                         });

} // namespace

namespace {

// SIPp as the client: an OPTIONS to the core is answered 200 with the core's own Allow and
// Accept (not the stack's built-in lists).
class OptionsRequest : public ::testing::TestWithParam<std::string> {};

TEST_P(OptionsRequest, AnsweredWithAllowAndAccept) {
  ASSERT_TRUE(InPrivateNetwork());
  const std::string transport = GetParam();
  const std::string dir = MakeTempDir();
  entries::StartDebugLog((dir + "/core.log").c_str());
  CoreSession core(kCorePort);
  ASSERT_EQ(core.initResult(), 0);
  ChildProcess sipp;
  ASSERT_TRUE(sipp.Start({"sipp",
                          "127.0.0.1:" + std::to_string(kCorePort),
                          "-sf",
                          Scenario("options_allow.xml"),
                          "-i",
                          "127.0.0.1",
                          "-p",
                          std::to_string(kPeerPort),
                          "-t",
                          transport == "TCP" ? "t1" : "u1",
                          "-m",
                          "1",
                          "-timeout",
                          "10s",
                          "-timeout_error",
                          "-nostdin",
                          "-trace_msg",
                          "-message_file",
                          dir + "/messages.log",
                          "-trace_err",
                          "-error_file",
                          dir + "/errors.log",
                          "-cp",
                          "8888"},
                         dir + "/sipp.out"));
  int status = -1;
  ASSERT_TRUE(core.PollUntil(
      [&] {
        status = sipp.TryWait();
        return status != -1;
      },
      12000));
  EXPECT_EQ(status, 0) << ReadFile(dir + "/messages.log") << ReadFile(dir + "/errors.log");
}

INSTANTIATE_TEST_SUITE_P(Transports, OptionsRequest, ::testing::Values("UDP", "TCP"));

} // namespace
