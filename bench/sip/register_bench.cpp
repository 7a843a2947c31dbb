// Registers N accounts (200 by default) at once against kamailio on 127.0.0.1 and reports the
// time until every account is registered and the SIP thread's CPU time per REGISTER
// transaction (kamailio challenges each first REGISTER, so one registration is two
// transactions). SIPp then registers the same accounts the same way (challenge, answer) against
// the same kamailio in the same run, all at once, for comparison.
#include "core_entries.h"
#include "kamailio_registrar.h"
#include "sip_account_entries.h"
#include "sip_peer_harness.h"

#include <dirent.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <unistd.h>

using namespace sipharness;

namespace {

// Run time on the CPU (seconds, from the scheduler's nanosecond count) of the thread named
// `name` in this process.
double ThreadCpuSeconds(const std::string& name) {
  DIR* dir = opendir("/proc/self/task");
  if (!dir) {
    return -1;
  }
  double total = -1;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') {
      continue;
    }
    const std::string base = std::string("/proc/self/task/") + entry->d_name;
    std::string comm;
    std::getline(std::ifstream(base + "/comm"), comm);
    if (comm != name) {
      continue;
    }
    unsigned long long ns = 0;
    std::ifstream(base + "/schedstat") >> ns;
    total = static_cast<double>(ns) / 1e9;
  }
  closedir(dir);
  return total;
}

// A SIPp client scenario: REGISTER, answer the digest challenge, expect 200. The account of
// each call comes from the injection file ([field0] user, [field1] its credentials).
constexpr const char* kSippRegister = R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="register with digest">
  <send retrans="500"><![CDATA[

REGISTER sip:[remote_ip]:[remote_port] SIP/2.0
Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
From: <sip:[field0]@[remote_ip]:[remote_port]>;tag=[pid]SIPpTag[call_number]
To: <sip:[field0]@[remote_ip]:[remote_port]>
Call-ID: [call_id]
CSeq: 1 REGISTER
Contact: <sip:[field0]@[local_ip]:[local_port]>
Max-Forwards: 70
Expires: 300
Content-Length: 0

]]></send>
  <recv response="401" auth="true"/>
  <send retrans="500"><![CDATA[

REGISTER sip:[remote_ip]:[remote_port] SIP/2.0
Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
From: <sip:[field0]@[remote_ip]:[remote_port]>;tag=[pid]SIPpTag[call_number]
To: <sip:[field0]@[remote_ip]:[remote_port]>
Call-ID: [call_id]
CSeq: 2 REGISTER
Contact: <sip:[field0]@[local_ip]:[local_port]>
[field1]
Max-Forwards: 70
Expires: 300
Content-Length: 0

]]></send>
  <recv response="200"/>
</scenario>
)";

} // namespace

int main(int argc, char** argv) {
  const int accounts = argc > 1 ? std::atoi(argv[1]) : 200;
  if (!InPrivateNetwork()) {
    std::fprintf(stderr, "needs a private network namespace (run as root)\n");
    return 1;
  }
  const std::string dir = MakeTempDir();
  std::vector<KamailioRegistrar::Account> users;
  for (int i = 0; i < accounts; ++i) {
    users.push_back({"u" + std::to_string(1000 + i), "pw" + std::to_string(i)});
  }
  KamailioRegistrar registrar(dir, 5070, users);
  if (!registrar.Start()) {
    std::fprintf(stderr, "kamailio did not start; see %s\n", dir.c_str());
    return 1;
  }
  CoreSession core(5060);
  if (core.initResult() != 0) {
    std::fprintf(stderr, "core init failed\n");
    return 1;
  }
  std::vector<int> ids;
  for (int i = 0; i < accounts; ++i) {
    const int id = entries::AddUser(0, users[i].user.c_str(), users[i].password.c_str(), "",
                                    "127.0.0.1:5070", users[i].user.c_str(), 0);
    if (id < 0) {
      std::fprintf(stderr, "AddUser failed\n");
      return 1;
    }
    ids.push_back(id);
  }
  core.PollFor(200);
  const double cpuBefore = ThreadCpuSeconds("vkx-sip");
  const auto start = std::chrono::steady_clock::now();
  for (const int id : ids) {
    entries::RegisterUser(id);
  }
  const double handOff =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  auto registered = [&] {
    std::set<int> done;
    for (const Event& e : EventLog::Instance().All()) {
      if (e.slot == 1) {
        done.insert(e.id);
      }
    }
    return static_cast<int>(done.size());
  };
  // When the first, the middle and the last account were seen registered (the host polls the
  // core every 10 ms).
  double firstAt = -1, halfAt = -1;
  const auto since = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  const bool all = core.PollUntil(
      [&] {
        const int n = registered();
        if (n > 0 && firstAt < 0) {
          firstAt = since();
        }
        if (n >= accounts / 2 && halfAt < 0) {
          halfAt = since();
        }
        return n == accounts;
      },
      60000);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double cpu = ThreadCpuSeconds("vkx-sip") - cpuBefore;
  const int transactions = 2 * registered();
  std::printf("accounts: %d, registered: %d%s\n", accounts, registered(),
              all ? "" : " (timed out after 60 s)");
  std::printf("time to all registered: %.3f s (RegisterUser calls returned after %.3f s; first "
              "account registered after %.3f s, half after %.3f s)\n",
              seconds, handOff, firstAt, halfAt);
  std::printf("SIP thread CPU: %.3f s for %d REGISTER transactions = %.1f us per transaction\n",
              cpu, transactions, transactions ? cpu * 1e6 / transactions : 0.0);
  for (const int id : ids) {
    entries::UnregisterUser(id);
  }
  core.PollFor(1000);

  // The same registrations by SIPp: all calls started at once, each REGISTER, 401, REGISTER
  // with the answer, 200.
  {
    std::ofstream(dir + "/register.xml") << kSippRegister;
    std::ofstream csv(dir + "/accounts.csv");
    csv << "SEQUENTIAL\n";
    for (const auto& u : users) {
      csv << u.user << ";[authentication username=" << u.user << " password=" << u.password
          << "]\n";
    }
  }
  ChildProcess sipp;
  const auto sippStart = std::chrono::steady_clock::now();
  if (!sipp.Start({"sipp",
                   "127.0.0.1:5070",
                   "-sf",
                   dir + "/register.xml",
                   "-inf",
                   dir + "/accounts.csv",
                   "-m",
                   std::to_string(accounts),
                   "-r",
                   std::to_string(accounts),
                   "-rp",
                   "1",
                   "-l",
                   std::to_string(accounts),
                   "-p",
                   "5090",
                   "-i",
                   "127.0.0.1",
                   "-nostdin",
                   "-timeout",
                   "60s",
                   "-timeout_error",
                   "-trace_err",
                   "-error_file",
                   dir + "/sipp-errors.log"},
                  dir + "/sipp.log")) {
    std::fprintf(stderr, "sipp did not start\n");
    return 1;
  }
  const int sippStatus = sipp.Wait(70000);
  const double sippSeconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - sippStart).count();
  // SIPp's own account of its run: the last statistics screen's start and current times.
  double sippStartEpoch = 0, sippEndEpoch = 0;
  {
    std::ifstream log(dir + "/sipp.log");
    std::string line;
    const auto epoch = [](const std::string& l) {
      const auto bar = l.find('|');
      std::istringstream fields(bar == std::string::npos ? std::string() : l.substr(bar + 1));
      std::string date, time;
      double value = 0;
      fields >> date >> time >> value;
      return value;
    };
    while (std::getline(log, line)) {
      if (line.find("Start Time") != std::string::npos) {
        sippStartEpoch = epoch(line);
      } else if (line.find("Current Time") != std::string::npos) {
        sippEndEpoch = epoch(line);
      }
    }
  }
  std::printf("SIPp: %d accounts %s in %.3f s by its own clock (%.3f s process start to exit)\n",
              accounts, sippStatus == 0 ? "registered" : "NOT all registered",
              sippEndEpoch - sippStartEpoch, sippSeconds);
  return all ? 0 : 1;
}
