// A stranger's out-of-dialog REFER whose Contact names a host, on a machine whose name server
// cannot be reached: the REFER is refused with 403 and no NOTIFY goes anywhere, the SIP thread
// keeps answering (OPTIONS), and Shutdown returns. The test process has its own network and
// mount namespaces: the only name server it knows is a loopback address that a routing rule
// makes unreachable, so nothing ever leaves the machine.
#include "core_entries.h"
#include "sip_account_entries.h"
#include "sip_call_entries.h"
#include "sip_peer_harness.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

using namespace sipharness;

namespace {

constexpr int kCorePort = 5060;
constexpr int kPeerPort = 5070;
constexpr const char* kDeadNameServer = "127.77.0.53";

int Run(const std::vector<std::string>& argv) {
  ChildProcess child;
  if (!child.Start(argv, "/dev/null")) {
    return -1;
  }
  return child.Wait(10000);
}

// Moves the local routing rule behind one that makes the name server's address unreachable,
// and puts a resolv.conf naming it over the system's, in this process's own namespaces.
bool MakeNameServerUnreachableOnce(const std::string& dir) {
  if (unshare(CLONE_NEWNS) != 0 ||
      mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return false;
  }
  const std::string conf = dir + "/resolv.conf";
  WriteFile(conf,
            std::string("nameserver ") + kDeadNameServer + "\noptions timeout:1 attempts:1\n");
  if (mount(conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) {
    return false;
  }
  return Run({"ip", "rule", "del", "pref", "0", "lookup", "local"}) == 0 &&
         Run({"ip", "rule", "add", "pref", "100", "lookup", "local"}) == 0 &&
         Run({"ip", "rule", "add", "pref", "10", "to", std::string(kDeadNameServer) + "/32",
              "unreachable"}) == 0;
}

bool MakeNameServerUnreachable() {
  static const bool done = MakeNameServerUnreachableOnce(MakeTempDir());
  return done;
}

std::vector<std::string> Sipp(const std::string& scenario, const std::string& dir,
                              const std::string& name) {
  return {"sipp",
          "-sf",
          std::string(VKX_SIP_SCENARIOS) + "/" + scenario,
          "-i",
          "127.0.0.2",
          "-p",
          std::to_string(kPeerPort),
          "-m",
          "1",
          "-timeout",
          "30s",
          "-timeout_error",
          "-nostdin",
          "-trace_err",
          "-error_file",
          dir + "/" + name + ".errors",
          "-trace_msg",
          "-message_file",
          dir + "/" + name + ".msgs",
          "-cp",
          "8888",
          "127.0.0.1:" + std::to_string(kCorePort)};
}

TEST(StrangerRefer, RefusedWithoutNotifyAndTheStackKeepsAnswering) {
  ASSERT_TRUE(InPrivateNetwork());
  const std::string dir = MakeTempDir();
  ASSERT_TRUE(MakeNameServerUnreachable());
  // The resolver's address is really unreachable while the rest of loopback works.
  {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(53);
    inet_pton(AF_INET, kDeadNameServer, &to.sin_addr);
    EXPECT_NE(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    close(fd);
  }

  entries::StartDebugLog((dir + "/core.log").c_str());
  CoreSession core(kCorePort);
  ASSERT_EQ(core.initResult(), 0);
  // An account whose registrar is another host than the sender of the REFER.
  const int user = entries::AddUser(0, "alice", "pw", "", "127.0.0.1:5071", "Alice", 0);
  ASSERT_GE(user, 0);

  ChildProcess stranger;
  ASSERT_TRUE(stranger.Start(Sipp("refer_stranger_named_contact.xml", dir, "stranger"),
                             dir + "/stranger.out"));
  int status = -1;
  EXPECT_TRUE(core.PollUntil(
      [&] {
        status = stranger.TryWait();
        return status >= 0;
      },
      30000));
  EXPECT_EQ(status, 0) << ReadFile(dir + "/stranger.out") << ReadFile(dir + "/stranger.errors")
                       << "\ncore log: " << dir << "/core.log";
  const std::string wire = ReadFile(dir + "/stranger.msgs");
  EXPECT_EQ(wire.find("NOTIFY sip:"), std::string::npos) << wire;

  // A lookup of our own that cannot be answered (a call to a host name) does not hold the SIP
  // thread either: OPTIONS are answered while it runs.
  int callId = -1;
  EXPECT_EQ(entries::CallCreate(user, "sip:bob@callee.invalid", &callId), 0);
  ChildProcess probe;
  ASSERT_TRUE(probe.Start(Sipp("options_allow.xml", dir, "probe"), dir + "/probe.out"));
  status = -1;
  EXPECT_TRUE(core.PollUntil(
      [&] {
        status = probe.TryWait();
        return status >= 0;
      },
      30000));
  EXPECT_EQ(status, 0) << ReadFile(dir + "/probe.out") << ReadFile(dir + "/probe.errors");
  entries::CallHangup(callId);
}

// Shutdown returns even while the SIP thread would be busy with a name that cannot be
// resolved: the REFER is sent again right before the core goes down.
TEST(StrangerRefer, ShutdownReturnsRightAfterTheRefer) {
  ASSERT_TRUE(InPrivateNetwork());
  ASSERT_TRUE(MakeNameServerUnreachable());
  const std::string dir = MakeTempDir();
  entries::StartDebugLog((dir + "/core.log").c_str());
  auto core = std::make_unique<CoreSession>(kCorePort);
  ASSERT_EQ(core->initResult(), 0);
  ASSERT_GE(entries::AddUser(0, "alice", "pw", "", "127.0.0.1:5071", "Alice", 0), 0);
  ChildProcess stranger;
  ASSERT_TRUE(stranger.Start(Sipp("refer_stranger_named_contact.xml", dir, "stranger2"),
                             dir + "/stranger2.out"));
  core->PollUntil(
      [&] { return ReadFile(dir + "/stranger2.msgs").find(" 403 ") != std::string::npos; }, 15000);
  std::promise<void> returned;
  auto done = returned.get_future();
  std::thread([&core, &returned] {
    core.reset();
    returned.set_value();
  }).detach();
  // A bound on a hang, not a measure of speed: the core's own limit is a few seconds.
  if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "Shutdown did not return; core log: " << dir << "/core.log";
    stranger.Stop();
    std::_Exit(1);
  }
  stranger.Stop();
}

} // namespace
