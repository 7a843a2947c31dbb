// Registers N accounts (200 by default) at once against kamailio on 127.0.0.1, our core, the SIP
// library it is built on (sofia-sip, called directly: the floor of our layer) and SIPp in turns
// for R rounds (5 by default; which goes first moves on each round), each the same accounts the
// same way: with kamailio challenging each first REGISTER (a registration is two transactions),
// then without a challenge. All sides are measured on the wire at the same points (a packet
// socket on the loopback): from the first REGISTER leaving to the last 200 arriving, each
// transaction's request to its final answer, and the CPU each side spent between those two
// moments (read from the CPU clocks when the capture sees them: our core's threads plus the
// caller's RegisterUser calls; the library's one thread; every thread of SIPp) and the same
// from the start of each side's set-up (ours: adding the accounts, which SIPp does not need;
// the library alone: from its thread's start; SIPp: none counted), how the
// accounts' first REGISTERs were spread in time, how long an account's answer to the challenge
// waited after the challenge came, and the sizes of both requests. Each round is printed, then
// the medians and the medians of the per-round ratios; a side's failed round is left out of its
// medians and ratios (and fails the run). Ctrl+C stops the run between turns. kamailio runs one UDP
// worker per core unless told otherwise.
#include "common/peer_reaper.h"
#include "core_entries.h"
#include "kamailio_registrar.h"
#include "number_args.h"
#include "sip_account_entries.h"
#include "sip_peer_harness.h"
#include "sip_wire_capture.h"
#include "sofia_register_client.h"

#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <time.h>
#include <unistd.h>

using namespace sipharness;

namespace {

constexpr int kRegistrarPort = 5070;
constexpr int kOurPort = 5060;
constexpr int kSippPort = 5090;
constexpr int kSofiaPort = 5080;
// What the core's REGISTERs carry here beside the account's own headers (a user agent text of
// the length of the core's, the core's Allow and Supported, the accounts' default expiry), for
// the library's own REGISTERs to carry the same.
constexpr const char* kOurUserAgent = "Vokira r00000";
constexpr const char* kOurAllow =
    "INVITE, ACK, CANCEL, BYE, NOTIFY, REFER, MESSAGE, OPTIONS, INFO, "
    "SUBSCRIBE";
constexpr const char* kOurSupported =
    "replaces, norefersub, extended-refer, X-cisco-serviceuri, path";
constexpr int kOurExpires = 70;

double CpuClockNs(clockid_t clock) {
  timespec t{};
  if (clock_gettime(clock, &t) != 0) {
    return 0;
  }
  return double(t.tv_sec) * 1e9 + double(t.tv_nsec);
}

// CPU time so far (ns) of this process's threads whose names begin with `prefix` (only the one
// named `only` when given), read from each thread's CPU clock (which, unlike the scheduler's
// statistics in /proc, includes the slice a running thread is in).
double OwnThreadsNs(const std::string& prefix, const std::string& only = {}) {
  DIR* tasks = opendir("/proc/self/task");
  if (!tasks) {
    return -1;
  }
  double total = 0;
  while (dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.') {
      continue;
    }
    std::string comm;
    std::getline(std::ifstream(std::string("/proc/self/task/") + entry->d_name + "/comm"), comm);
    if (comm.rfind(prefix, 0) == 0 && (only.empty() || comm == only)) {
      // The kernel's clock id of one thread's CPU time (its scheduler clock).
      const clockid_t clock =
          static_cast<clockid_t>((~static_cast<unsigned>(std::atoi(entry->d_name)) << 3) | 6);
      total += CpuClockNs(clock);
    }
  }
  closedir(tasks);
  return total;
}

// CPU time so far (ns) of every thread of process `pid`, from its CPU clock.
double ProcessNs(pid_t pid) {
  clockid_t clock{};
  return clock_getcpuclockid(pid, &clock) == 0 ? CpuClockNs(clock) : 0;
}

double ThisThreadCpuNs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) * 1e9 + double(t.tv_nsec);
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) {
    return 0;
  }
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * double(v.size() - 1) + 0.5))];
}

// One side's registration burst as the wire and the scheduler saw it.
struct Burst {
  bool all = false;   // every account registered
  int registered = 0; // accounts that got their 200
  double spanMs = 0;  // first REGISTER out to last 200 in
  double cpuMs = 0;   // the side's CPU between those two moments
  // Whether the side's CPU could be read at both moments: SIPp's short burst can be over, and
  // SIPp ended, before the capture has handed over its first REGISTER, so that both readings
  // fall after its work and tell nothing (never a zero cost).
  bool cpuRead = true;
  // The side's CPU from the start of its set-up (ours: adding the accounts, with the room the
  // SIP thread takes for them; the library alone: its thread from its start, the stack and the
  // same room included; SIPp: none, see RegisterSipp) to the last 200 in: the work each side
  // needs for the burst, set-up included.
  double withSetupMs = 0;
  double sipThreadMs = 0; // of that, our SIP thread's (ours only)
  double callsMs = 0;     // and the caller's RegisterUser calls (ours only)
  int transactions = 0;   // REGISTER transactions (request and final answer)
  int resent = 0;         // requests sent again
  double txMedianMs = 0;  // request to final answer, per transaction
  double txP95Ms = 0;
  double firstSpreadMs = 0;  // the first account's first REGISTER out to the last account's
  double resendMedianMs = 0; // an account's challenge in to its answered REGISTER out
  int firstBytes = 0, answerBytes = 0; // median sizes of the first and the answered REGISTER
  long long faults = -1;               // our SIP thread's minor page faults (ours only)
  // Datagrams dropped at full receive buffers meanwhile: at kamailio's socket, anywhere.
  long long registrarDropped = 0, allDropped = 0;

  double CpuUsPerTransaction() const {
    return cpuRead && transactions ? 1000 * cpuMs / transactions : kNotRead;
  }
  double SetupCpuUsPerTransaction() const {
    return cpuRead && transactions ? 1000 * withSetupMs / transactions : kNotRead;
  }
  static constexpr double kNotRead = std::numeric_limits<double>::quiet_NaN();
};

// Fills the wire figures of `b` from the capture after a burst of `client`.
void FromWire(const vkxbench::SipWireCapture& wire, int client, Burst& b) {
  std::vector<double> ms;
  auto first = std::chrono::steady_clock::time_point::max();
  auto last = std::chrono::steady_clock::time_point::min();
  // Each account's transactions in the order they left: the first, then the one answering the
  // challenge.
  std::map<std::string, std::vector<vkxbench::SipWireTransaction>> accounts;
  for (const vkxbench::SipWireTransaction& t : wire.Transactions(client, "REGISTER")) {
    accounts[t.callId].push_back(t);
    b.resent += t.sends - 1;
    first = std::min(first, t.sent);
    if (t.status == 0) {
      continue;
    }
    ++b.transactions;
    ms.push_back(t.Ms());
    if (t.status >= 200 && t.status < 300) {
      ++b.registered;
      last = std::max(last, t.answered);
    }
  }
  b.spanMs = b.registered ? std::chrono::duration<double, std::milli>(last - first).count() : 0;
  b.txMedianMs = Percentile(ms, 0.5);
  b.txP95Ms = Percentile(ms, 0.95);
  auto lastFirst = std::chrono::steady_clock::time_point::min();
  std::vector<double> resend, firstBytes, answerBytes;
  for (const auto& [callId, sent] : accounts) {
    lastFirst = std::max(lastFirst, sent.front().sent);
    firstBytes.push_back(sent.front().requestBytes);
    if (sent.size() > 1 && sent[0].status == 401) {
      resend.push_back(
          std::chrono::duration<double, std::milli>(sent[1].sent - sent[0].answered).count());
      answerBytes.push_back(sent[1].requestBytes);
    }
  }
  b.firstSpreadMs =
      accounts.empty() ? 0 : std::chrono::duration<double, std::milli>(lastFirst - first).count();
  b.resendMedianMs = Percentile(resend, 0.5);
  b.firstBytes = static_cast<int>(Percentile(firstBytes, 0.5));
  b.answerBytes = static_cast<int>(Percentile(answerBytes, 0.5));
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
// (started with -D -1), the profile covers only the registrations of the sides named in
// REGISTER_BENCH_PERF_SIDES ("ours" unless set; "ours,sofia" for both, to put our layer beside
// the library alone): enabled before a side's first REGISTER is handed over, disabled once every
// account is registered.
void PerfControl(const char* side, const char* command) {
  static const char* path = std::getenv("REGISTER_BENCH_PERF_CTL");
  static const std::string sides = [] {
    const char* named = std::getenv("REGISTER_BENCH_PERF_SIDES");
    return std::string(named && *named ? named : "ours");
  }();
  if (!path || !*path || sides.find(side) == std::string::npos) {
    return;
  }
  std::ofstream(path) << command << '\n' << std::flush;
}

// Our core registers every account at once against the registrar.
Burst RegisterOurs(vkxbench::SipWireCapture& wire,
                   const std::vector<KamailioRegistrar::Account>& users) {
  Burst b;
  const int accounts = static_cast<int>(users.size());
  CoreSession core(kOurPort);
  if (core.initResult() != 0) {
    std::fprintf(stderr, "core init failed\n");
    return b;
  }
  std::vector<int> ids;
  // Set-up starts here: the core is running, no account yet.
  const double setupFirst = OwnThreadsNs("vkx-");
  const double setupCalls0 = ThisThreadCpuNs();
  for (const auto& u : users) {
    const int id = entries::AddUser(0, u.user.c_str(), u.password.c_str(), "",
                                    ("127.0.0.1:" + std::to_string(kRegistrarPort)).c_str(),
                                    u.user.c_str(), 0);
    if (id < 0) {
      std::fprintf(stderr, "AddUser failed\n");
      return b;
    }
    ids.push_back(id);
  }
  const double setupCallsNs = ThisThreadCpuNs() - setupCalls0;
  // The SIP thread maps the accounts' heap room after they are added (tens of microseconds a
  // page on a virtual machine: a quarter of a second for 2,000 accounts). The burst starts once
  // that set-up is over, as the library alone's starts after its thread took the same room:
  // each side's window holds its burst only, and the set-up is counted beside it.
  core.PollFor(200);
  for (int looks = 0; looks < 100; ++looks) {
    const double before = OwnThreadsNs("vkx-", "vkx-sip");
    core.PollFor(50);
    if (OwnThreadsNs("vkx-", "vkx-sip") - before < 1e6) {
      break; // under a millisecond of work in 50 ms: the SIP thread is waiting
    }
  }
  const long long registrarDropsBefore = UdpSocketDrops(kRegistrarPort);
  const long long allDropsBefore = UdpReceiveBufferErrors();
  const long long faultsBefore = ThreadMinorFaults("vkx-sip");
  double cpuFirst = 0;
  double cpuLast = 0;
  double sipFirst = 0;
  double sipLast = 0;
  wire.Watch(
      kOurPort, accounts,
      [&] {
        cpuFirst = OwnThreadsNs("vkx-");
        sipFirst = OwnThreadsNs("vkx-", "vkx-sip");
      },
      [&] {
        cpuLast = OwnThreadsNs("vkx-");
        sipLast = OwnThreadsNs("vkx-", "vkx-sip");
      });
  PerfControl("ours", "enable");
  const double callsCpu0 = ThisThreadCpuNs();
  for (const int id : ids) {
    entries::RegisterUser(id);
  }
  const double callsCpuNs = ThisThreadCpuNs() - callsCpu0;
  // The host polls the core's events every millisecond here (the program's own timer: every
  // 50 ms); the figures come from the wire, not from the events.
  const auto registered = [&] {
    std::set<int> done;
    for (const Event& e : EventLog::Instance().All()) {
      if (e.slot == 1) {
        done.insert(e.id);
      }
    }
    return static_cast<int>(done.size());
  };
  b.all = core.PollUntil([&] { return registered() == accounts; }, 60000) && wire.WaitWatched(5000);
  PerfControl("ours", "disable");
  b.cpuMs = b.all ? (cpuLast - cpuFirst + callsCpuNs) / 1e6 : 0;
  b.withSetupMs = b.all ? (cpuLast - setupFirst + setupCallsNs + callsCpuNs) / 1e6 : 0;
  b.sipThreadMs = b.all ? (sipLast - sipFirst) / 1e6 : 0;
  b.callsMs = callsCpuNs / 1e6;
  b.faults = ThreadMinorFaults("vkx-sip") - faultsBefore;
  b.registrarDropped = UdpSocketDrops(kRegistrarPort) - registrarDropsBefore;
  b.allDropped = UdpReceiveBufferErrors() - allDropsBefore;
  FromWire(wire, kOurPort, b);
  for (const int id : ids) {
    entries::UnregisterUser(id);
  }
  core.PollFor(1000);
  return b;
}

// SIPp registers the same accounts the same way, all calls started at once, with a socket
// buffer as large as ours (its default drops part of the burst of answers).
Burst RegisterSipp(vkxbench::SipWireCapture& wire, const std::string& dir,
                   const std::vector<KamailioRegistrar::Account>& users, bool challenge) {
  Burst b;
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
  const long long registrarDropsBefore = UdpSocketDrops(kRegistrarPort);
  const long long allDropsBefore = UdpReceiveBufferErrors();
  ChildProcess sipp;
  double cpuFirst = 0;
  double cpuLast = 0;
  wire.Watch(
      kSippPort, accounts, [&] { cpuFirst = ProcessNs(sipp.pid()); },
      [&] { cpuLast = ProcessNs(sipp.pid()); });
  if (!sipp.Start({"sipp",
                   "127.0.0.1:" + std::to_string(kRegistrarPort),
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
                   std::to_string(kSippPort),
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
    return b;
  }
  b.all = wire.WaitWatched(60000);
  const int status = sipp.Wait(70000);
  b.all = b.all && status == 0;
  b.cpuMs = b.all ? (cpuLast - cpuFirst) / 1e6 : 0;
  b.cpuRead = cpuLast > cpuFirst;
  // SIPp reads its accounts from a file as its process starts, a set-up that cannot be told
  // apart from its start: none is counted (its window alone, which favours SIPp).
  b.withSetupMs = b.cpuMs;
  b.registrarDropped = UdpSocketDrops(kRegistrarPort) - registrarDropsBefore;
  b.allDropped = UdpReceiveBufferErrors() - allDropsBefore;
  FromWire(wire, kSippPort, b);
  return b;
}

// The SIP library alone registers the same accounts the same way from a thread of its own, its
// REGISTERs carrying what ours carry: the floor our layer over it stands on.
Burst RegisterSofia(vkxbench::SipWireCapture& wire,
                    const std::vector<KamailioRegistrar::Account>& users) {
  Burst b;
  const int accounts = static_cast<int>(users.size());
  vkxbench::SofiaRegisterClient client(kSofiaPort, accounts);
  if (!client.started()) {
    std::fprintf(stderr, "the sofia-sip client did not start\n");
    return b;
  }
  std::vector<vkxbench::SofiaRegisterClient::Account> sofiaAccounts;
  for (const auto& u : users) {
    sofiaAccounts.push_back({u.user, u.password});
  }
  vkxbench::SofiaRegisterClient::Request request;
  request.registrar = "127.0.0.1:" + std::to_string(kRegistrarPort);
  request.contactHost = "127.0.0.1";
  request.userAgent = kOurUserAgent;
  request.allow = kOurAllow;
  request.supported = kOurSupported;
  request.expires = kOurExpires;
  const long long registrarDropsBefore = UdpSocketDrops(kRegistrarPort);
  const long long allDropsBefore = UdpReceiveBufferErrors();
  double cpuFirst = 0;
  double cpuLast = 0;
  wire.Watch(
      kSofiaPort, accounts, [&] { cpuFirst = client.ThreadCpuNs(); },
      [&] { cpuLast = client.ThreadCpuNs(); });
  PerfControl("sofia", "enable");
  client.RegisterAll(sofiaAccounts, request);
  b.all = client.WaitRegistered(60000) && wire.WaitWatched(5000);
  PerfControl("sofia", "disable");
  b.cpuMs = b.all ? (cpuLast - cpuFirst) / 1e6 : 0;
  b.withSetupMs = b.all ? cpuLast / 1e6 : 0; // its thread's CPU from its start
  b.registrarDropped = UdpSocketDrops(kRegistrarPort) - registrarDropsBefore;
  b.allDropped = UdpReceiveBufferErrors() - allDropsBefore;
  FromWire(wire, kSofiaPort, b);
  client.UnregisterAll(5000);
  return b;
}

void PrintBurst(int round, const char* who, const Burst& b, int accounts) {
  std::printf("round %d %-5s %d of %d registered in %.2f ms  CPU %.2f ms = %.1f us per "
              "transaction (set-up included %.2f ms = %.1f us)  %d transactions (%d requests sent "
              "again), request to final answer median %.2f ms p95 %.2f ms  drops %lld at "
              "kamailio's socket, %lld in all",
              round, who, b.registered, accounts, b.spanMs, b.cpuMs, b.CpuUsPerTransaction(),
              b.withSetupMs, b.SetupCpuUsPerTransaction(), b.transactions, b.resent, b.txMedianMs,
              b.txP95Ms, b.registrarDropped, b.allDropped);
  if (b.all && !b.cpuRead) {
    std::printf("  (CPU not read: the burst was over before the capture handed it over)");
  }
  std::printf("  first REGISTERs out over %.2f ms, %d bytes", b.firstSpreadMs, b.firstBytes);
  if (b.answerBytes > 0) {
    std::printf(", challenge in to answered REGISTER out median %.3f ms, %d bytes",
                b.resendMedianMs, b.answerBytes);
  }
  if (b.faults >= 0) {
    std::printf("  (SIP thread %.2f ms, RegisterUser calls %.2f ms)  SIP thread page faults %lld",
                b.sipThreadMs, b.callsMs, b.faults);
  }
  std::printf("%s\n", b.all ? "" : "  FAILED: left out of the medians");
  std::fflush(stdout);
}

double Median(std::vector<double> v) {
  return Percentile(std::move(v), 0.5);
}

// Medians over the rounds of every side, and of the per-round ratios: ours to SIPp, ours to the
// library alone, the library alone to SIPp.
void PrintMedians(const char* mode, const std::vector<Burst>& ours, const std::vector<Burst>& sofia,
                  const std::vector<Burst>& sipp) {
  // A round in which a side failed has no figures of that side (they read 0): it stays out of
  // that side's medians and of the ratios it takes part in; so does a figure not read (NaN).
  auto column = [](const std::vector<Burst>& v, auto field) {
    std::vector<double> out;
    for (const Burst& b : v) {
      if (b.all && !std::isnan(field(b))) {
        out.push_back(field(b));
      }
    }
    return out;
  };
  auto ratio = [&](const std::vector<Burst>& a, const std::vector<Burst>& b, auto field) {
    std::vector<double> out;
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
      if (a[i].all && b[i].all && !std::isnan(field(a[i])) && field(b[i]) > 0) {
        out.push_back(field(a[i]) / field(b[i]));
      }
    }
    return Median(out);
  };
  const auto span = [](const Burst& b) { return b.spanMs; };
  const auto cpu = [](const Burst& b) { return b.CpuUsPerTransaction(); };
  const auto withSetup = [](const Burst& b) { return b.SetupCpuUsPerTransaction(); };
  const auto tx = [](const Burst& b) { return b.txMedianMs; };
  const auto spread = [](const Burst& b) { return b.firstSpreadMs; };
  const auto resend = [](const Burst& b) { return b.resendMedianMs; };
  const auto row = [&](const char* what, const char* unit, int decimals, auto field) {
    std::printf("  %-52s ours %.*f %s  sofia-sip alone %.*f %s  SIPp %.*f %s  ratios ours/SIPp "
                "%.2f  ours/sofia-sip %.2f  sofia-sip/SIPp %.2f\n",
                what, decimals, Median(column(ours, field)), unit, decimals,
                Median(column(sofia, field)), unit, decimals, Median(column(sipp, field)), unit,
                ratio(ours, sipp, field), ratio(ours, sofia, field), ratio(sofia, sipp, field));
  };
  const auto failed = [](const std::vector<Burst>& v) {
    return std::count_if(v.begin(), v.end(), [](const Burst& b) { return !b.all; });
  };
  const auto cpuNotRead = [](const std::vector<Burst>& v) {
    return std::count_if(v.begin(), v.end(), [](const Burst& b) { return b.all && !b.cpuRead; });
  };
  std::printf("median of %zu rounds, %s (failed rounds left out: ours %zd, sofia-sip alone %zd, "
              "SIPp %zd; SIPp rounds whose CPU could not be read, left out of the CPU rows: "
              "%zd):\n",
              ours.size(), mode, failed(ours), failed(sofia), failed(sipp), cpuNotRead(sipp));
  row("all registered (first REGISTER out to last 200 in)", "ms", 2, span);
  row("CPU per REGISTER transaction, set-up included", "us", 1, withSetup);
  row("CPU per REGISTER transaction, first out to last in", "us", 1, cpu);
  row("request to final answer, median transaction", "ms", 2, tx);
  std::printf("  %-52s ours %.2f ms  sofia-sip alone %.2f ms  SIPp %.2f ms\n",
              "first REGISTERs of all accounts out within", Median(column(ours, spread)),
              Median(column(sofia, spread)), Median(column(sipp, spread)));
  if (Median(column(ours, resend)) > 0) {
    std::printf("  %-52s ours %.3f ms  sofia-sip alone %.3f ms  SIPp %.3f ms\n",
                "challenge in to answered REGISTER out, median", Median(column(ours, resend)),
                Median(column(sofia, resend)), Median(column(sipp, resend)));
  }
}

} // namespace

// Usage: register_bench [accounts (200)] [rounds (5)] [registrar worker processes (one per core)]
int main(int argc, char** argv) {
  const vkxbench::NumberArgs args(argc, argv, "sip_register_bench",
                                  "[accounts] [rounds] [registrar workers]");
  if (args.done()) {
    return args.status();
  }
  // The reaper that ends the peers with this process is a fork of it, made once: made here,
  // before the core and the rounds grow the heap, it shares no page a round writes (a page
  // shared with it turns copy-on-write for this process alone).
  vkxtest::PeerReaper::Prepare();
  const int accounts = args.Int(0, 200);
  const int rounds = std::max(1, args.Int(1, 5));
  const long cores = sysconf(_SC_NPROCESSORS_ONLN);
  const int children = args.Int(2, static_cast<int>(cores > 0 ? cores : 2));
  if (!InPrivateNetwork()) {
    std::fprintf(stderr, "needs a private network namespace (run as root)\n");
    return 1;
  }
  std::vector<KamailioRegistrar::Account> users;
  for (int i = 0; i < accounts; ++i) {
    users.push_back({"u" + std::to_string(1000 + i), "pw" + std::to_string(i)});
  }
  vkxbench::SipWireCapture wire(kRegistrarPort);
  if (!wire.Start()) {
    std::fprintf(stderr, "no packet socket on the loopback\n");
    return 1;
  }
  bool ok = true;
  std::printf("%d accounts registering at once, our core, the SIP library (sofia-sip) alone and "
              "SIPp in turns; registrar: kamailio, "
              "%d UDP worker processes\n",
              accounts, children);
  for (const bool challenge : {true, false}) {
    const char* mode = challenge ? "with the digest challenge" : "without a challenge";
    std::printf("-- %s --\n", mode);
    const std::string dir = MakeTempDir();
    KamailioRegistrar registrar(dir, kRegistrarPort, users);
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
    std::vector<Burst> ours;
    std::vector<Burst> sofia;
    std::vector<Burst> sipp;
    for (int round = 0; round < rounds && !vkxbench::Interrupted(); ++round) {
      // Which side goes first moves on by one each round.
      for (int turn = 0; turn < 3 && !vkxbench::Interrupted(); ++turn) {
        switch ((round + turn) % 3) {
        case 0:
          ours.push_back(RegisterOurs(wire, users));
          PrintBurst(round, "ours", ours.back(), accounts);
          ok = ok && ours.back().all;
          break;
        case 1:
          sofia.push_back(RegisterSofia(wire, users));
          PrintBurst(round, "sofia", sofia.back(), accounts);
          ok = ok && sofia.back().all;
          break;
        default:
          sipp.push_back(RegisterSipp(wire, dir, users, challenge));
          PrintBurst(round, "SIPp", sipp.back(), accounts);
          ok = ok && sipp.back().all;
          break;
        }
      }
    }
    PrintMedians(mode, ours, sofia, sipp);
    if (vkxbench::Interrupted()) {
      break;
    }
  }
  wire.Stop();
  if (vkxbench::Interrupted()) {
    vkxbench::ReportInterrupted();
    return vkxbench::InterruptedStatus();
  }
  return ok ? 0 : 1;
}
