// Registers N accounts (200 by default) at once against kamailio on 127.0.0.1 and reports the
// time until every account is registered and the SIP thread's CPU time per REGISTER
// transaction. Run twice: kamailio challenging each first REGISTER (one registration is two
// transactions), and kamailio registering without a challenge. Each time SIPp then registers
// the same accounts the same way against the same kamailio, all at once, for comparison.
// kamailio runs one UDP worker per core unless told otherwise.
#include "../common/thread_proc.h"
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
#include <thread>
#include <unistd.h>
#include <vector>

using namespace sipharness;

namespace {

// Run time on the CPU (seconds, from the scheduler's nanosecond count) of the thread named
// `name` in this process.
double ThreadCpuSeconds(const std::string& name) {
  double total = -1;
  ForEachThreadNamed(name, [&total](const std::string& base) {
    unsigned long long ns = 0;
    std::ifstream(base + "/schedstat") >> ns;
    total = static_cast<double>(ns) / 1e9;
  });
  return total;
}

// A SIPp client scenario: REGISTER, with the challenge answer the digest challenge, expect 200.
// The account of each call comes from the injection file ([field0] user, [field1] its
// credentials).
std::string SippScenario(bool challenge) {
  const auto request = [](int cseq, bool answer) {
    return std::string(R"(  <send retrans="500"><![CDATA[

REGISTER sip:[remote_ip]:[remote_port] SIP/2.0
Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
From: <sip:[field0]@[remote_ip]:[remote_port]>;tag=[pid]SIPpTag[call_number]
To: <sip:[field0]@[remote_ip]:[remote_port]>
Call-ID: [call_id]
CSeq: )") + std::to_string(cseq) +
           R"( REGISTER
Contact: <sip:[field0]@[local_ip]:[local_port]>
)" + (answer ? "[field1]\n" : "") +
           R"(Max-Forwards: 70
Expires: 300
Content-Length: 0

]]></send>
)";
  };
  std::string scenario = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n"
                         "<scenario name=\"register\">\n" +
                         request(1, false);
  if (challenge) {
    scenario += "  <recv response=\"401\" auth=\"true\"/>\n" + request(2, true);
  }
  return scenario + "  <recv response=\"200\"/>\n</scenario>\n";
}

// With REGISTER_BENCH_PERF_CTL naming the control pipe of `perf record --control fifo:...`
// (started with -D -1), the profile covers only our registrations: enabled before the first
// RegisterUser call, disabled once every account is registered.
void PerfControl(const char* command) {
  static const char* path = std::getenv("REGISTER_BENCH_PERF_CTL");
  if (!path || !*path) {
    return;
  }
  std::ofstream(path) << command << '\n' << std::flush;
}

struct OursResult {
  bool all = false;
  int registered = 0;
  double seconds = 0, handOff = 0, firstAt = -1, halfAt = -1, cpu = 0;
  int transactions = 0;
  long long minorFaults = 0;
  // Datagrams dropped at full receive buffers while the accounts registered: at our socket,
  // at kamailio's, anywhere in the namespace.
  long long oursDropped = 0, registrarDropped = 0, allDropped = 0;
};

// Our core registers every account at once against the registrar on 127.0.0.1:5070.
OursResult RegisterOurs(const std::vector<KamailioRegistrar::Account>& users, bool challenge) {
  OursResult r;
  const int accounts = static_cast<int>(users.size());
  CoreSession core(5060);
  if (core.initResult() != 0) {
    std::fprintf(stderr, "core init failed\n");
    return r;
  }
  std::vector<int> ids;
  for (const auto& u : users) {
    const int id = entries::AddUser(0, u.user.c_str(), u.password.c_str(), "", "127.0.0.1:5070",
                                    u.user.c_str(), 0);
    if (id < 0) {
      std::fprintf(stderr, "AddUser failed\n");
      return r;
    }
    ids.push_back(id);
  }
  core.PollFor(200);
  const long long registrarDropsBefore = UdpSocketDrops(5070);
  const long long allDropsBefore = UdpReceiveBufferErrors();
  const double cpuBefore = ThreadCpuSeconds("vkx-sip");
  const long long faultsBefore = ThreadMinorFaults("vkx-sip");
  PerfControl("enable");
  const auto start = std::chrono::steady_clock::now();
  for (const int id : ids) {
    entries::RegisterUser(id);
  }
  const auto since = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  r.handOff = since();
  auto registered = [&] {
    std::set<int> done;
    for (const Event& e : EventLog::Instance().All()) {
      if (e.slot == 1) {
        done.insert(e.id);
      }
    }
    return static_cast<int>(done.size());
  };
  // When the first, the middle and the last account were seen registered. The host polls the
  // core's events every millisecond here (the program's own timer: every 50 ms), so that the
  // figures show the core's time, not the host's.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!r.all && std::chrono::steady_clock::now() < deadline) {
    entries::PollEvents();
    const int n = registered();
    if (n > 0 && r.firstAt < 0) {
      r.firstAt = since();
    }
    if (n >= accounts / 2 && r.halfAt < 0) {
      r.halfAt = since();
    }
    r.all = n == accounts;
    if (!r.all) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  r.seconds = since();
  PerfControl("disable");
  r.cpu = ThreadCpuSeconds("vkx-sip") - cpuBefore;
  r.minorFaults = ThreadMinorFaults("vkx-sip") - faultsBefore;
  r.registered = registered();
  r.oursDropped = UdpSocketDrops(5060);
  r.registrarDropped = UdpSocketDrops(5070) - registrarDropsBefore;
  r.allDropped = UdpReceiveBufferErrors() - allDropsBefore;
  r.transactions = (challenge ? 2 : 1) * r.registered;
  for (const int id : ids) {
    entries::UnregisterUser(id);
  }
  core.PollFor(1000);
  return r;
}

struct SippResult {
  double seconds = 0; // by its own clock; negative when not all registered
  // Datagrams dropped at full receive buffers meanwhile: at kamailio's socket, anywhere.
  long long registrarDropped = 0, allDropped = 0;
};

// SIPp registers the same accounts the same way, all calls started at once, with a socket
// buffer as large as ours (its default drops part of the burst of answers).
SippResult RegisterSipp(const std::string& dir,
                        const std::vector<KamailioRegistrar::Account>& users, bool challenge) {
  SippResult r;
  const int accounts = static_cast<int>(users.size());
  {
    std::ofstream(dir + "/register.xml") << SippScenario(challenge);
    std::ofstream csv(dir + "/accounts.csv");
    csv << "SEQUENTIAL\n";
    for (const auto& u : users) {
      csv << u.user << ";[authentication username=" << u.user << " password=" << u.password
          << "]\n";
    }
  }
  const long long registrarDropsBefore = UdpSocketDrops(5070);
  const long long allDropsBefore = UdpReceiveBufferErrors();
  ChildProcess sipp;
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
                   "-buff_size",
                   "4194304",
                   "-nostdin",
                   "-timeout",
                   "60s",
                   "-timeout_error",
                   "-trace_err",
                   "-error_file",
                   dir + "/sipp-errors.log"},
                  dir + "/sipp.log")) {
    std::fprintf(stderr, "sipp did not start\n");
    r.seconds = -1;
    return r;
  }
  const int status = sipp.Wait(70000);
  r.registrarDropped = UdpSocketDrops(5070) - registrarDropsBefore;
  r.allDropped = UdpReceiveBufferErrors() - allDropsBefore;
  // SIPp's own account of its run: the last statistics screen's start and current times.
  double startEpoch = 0, endEpoch = 0;
  std::ifstream log(dir + "/sipp.log");
  const auto epoch = [](const std::string& l) {
    const auto bar = l.find('|');
    std::istringstream fields(bar == std::string::npos ? std::string() : l.substr(bar + 1));
    std::string date, time;
    double value = 0;
    fields >> date >> time >> value;
    return value;
  };
  for (std::string line; std::getline(log, line);) {
    if (line.find("Start Time") != std::string::npos) {
      startEpoch = epoch(line);
    } else if (line.find("Current Time") != std::string::npos) {
      endEpoch = epoch(line);
    }
  }
  r.seconds = status == 0 ? endEpoch - startEpoch : -(endEpoch - startEpoch);
  return r;
}

} // namespace

// Usage: register_bench [accounts (200)] [registrar worker processes (one per core)]
int main(int argc, char** argv) {
  const int accounts = argc > 1 ? std::atoi(argv[1]) : 200;
  const long cores = sysconf(_SC_NPROCESSORS_ONLN);
  const int children = argc > 2 ? std::atoi(argv[2]) : static_cast<int>(cores > 0 ? cores : 2);
  if (!InPrivateNetwork()) {
    std::fprintf(stderr, "needs a private network namespace (run as root)\n");
    return 1;
  }
  std::vector<KamailioRegistrar::Account> users;
  for (int i = 0; i < accounts; ++i) {
    users.push_back({"u" + std::to_string(1000 + i), "pw" + std::to_string(i)});
  }
  bool ok = true;
  std::printf("registrar: kamailio, %d UDP worker processes\n", children);
  for (const bool challenge : {true, false}) {
    const std::string dir = MakeTempDir();
    KamailioRegistrar registrar(dir, 5070, users);
    registrar.SetChildren(children);
    registrar.SetChallenge(challenge);
    if (!registrar.Start()) {
      std::fprintf(stderr, "kamailio did not start; see %s\n", dir.c_str());
      return 1;
    }
    // Every worker process at work before the clock starts: a burst as large as the run's.
    for (int round = 0; round < 3; ++round) {
      registrar.AnswerProbes(accounts, 2000);
    }
    const OursResult r = RegisterOurs(users, challenge);
    const SippResult sipp = RegisterSipp(dir, users, challenge);
    std::printf("-- %s --\n", challenge ? "with the digest challenge" : "without a challenge");
    std::printf("ours: %d of %d registered%s; all registered after %.3f s (RegisterUser calls "
                "returned after %.3f s; first after %.3f s, half after %.3f s)\n",
                r.registered, accounts, r.all ? "" : " (timed out after 60 s)", r.seconds,
                r.handOff, r.firstAt, r.halfAt);
    std::printf("ours: SIP thread CPU %.3f s for %d REGISTER transactions = %.1f us per "
                "transaction\n",
                r.cpu, r.transactions, r.transactions ? r.cpu * 1e6 / r.transactions : 0.0);
    std::printf("ours: SIP thread minor page faults %lld (%.1f per transaction)\n", r.minorFaults,
                r.transactions ? static_cast<double>(r.minorFaults) / r.transactions : 0.0);
    std::printf("ours: datagrams dropped at full receive buffers: %lld at our socket, %lld at "
                "kamailio's, %lld in all\n",
                r.oursDropped, r.registrarDropped, r.allDropped);
    std::printf("SIPp: %s in %.3f s by its own clock\n",
                sipp.seconds >= 0 ? "all registered" : "NOT all registered",
                sipp.seconds >= 0 ? sipp.seconds : -sipp.seconds);
    std::printf("SIPp: datagrams dropped at full receive buffers: %lld at kamailio's socket, %lld "
                "in all (the rest at SIPp's)\n",
                sipp.registrarDropped, sipp.allDropped);
    ok = ok && r.all;
  }
  return ok ? 0 : 1;
}
