// Calls on loopback, the core against baresip doing the same in the same run (inside a private
// network namespace):
//  1. set-up time of N calls one after another (200 by default) through kamailio to a baresip
//     that answers at once, ours as caller and a second baresip as caller to the same answerer
//     in turns (one call each per round): on the wire, from the INVITE leaving to the ACK
//     leaving (and the caller's own share, from the 2xx arriving to the ACK), and in the
//     caller's application, from the call request to the answered event; median and 95th
//     percentile, and each call whose answered event came more than 10 ms after its ACK.
//  2. M simultaneous PCMU calls (50 by default) from a calling core to an answering core, each
//     in a process of its own, dialled directly, held for S seconds (10 by default): the CPU
//     time of all the processes per call-second; then the same between baresip processes. R rounds
//     (3 by default) of both, in turns; each round printed, then the medians and a per-thread
//     table. Above 16 calls our calls are spread over several pairs of processes (16 mixer slots
//     each), so that every call carries audio as every baresip call does; baresip's calls are
//     spread over as many pairs with the same share each, so both sides run alike (50 calls: 4
//     pairs of 13, 13, 12 and 12 calls on each side); the datagrams per call-second show that every
//     call carries audio.
//  Wake-ups (voluntary context switches of every thread, from /proc) are counted beside the
//  CPU: of the registered program while idle (ours with the host's 50 ms event poll, against
//  a registered baresip) and of both ends during the simultaneous calls; the core's own
//  threads are also shown without the host's poll.
// Run by hand: bin/sip_call_bench [calls] [parallel] [seconds] [rounds]
#include "audio_entries.h"
#include "baresip_peer.h"
#include "core_entries.h"
#include "kamailio_registrar.h"
#include "number_args.h"
#include "rtp_settings_entries.h"
#include "sip_account_entries.h"
#include "sip_call_entries.h"
#include "sip_peer_harness.h"
#include "sip_wire_capture.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace sipharness;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRegistrarPort = 5060;
constexpr int kCorePort = 5062;
constexpr int kCarolPort = 5082;

std::mutex gMutex;
std::map<int, Clock::time_point> gAccepted;
std::vector<int> gIncoming;
int gHangups = 0;

void OnIncoming(int, int callId, const char*, const char*, const char*, const char*, int) {
  std::lock_guard lock(gMutex);
  gIncoming.push_back(callId);
}
void OnAccept(int callId, int, int) {
  std::lock_guard lock(gMutex);
  gAccepted.emplace(callId, Clock::now());
}
void OnHangup(int, int) {
  std::lock_guard lock(gMutex);
  ++gHangups;
}
void OnRegistered(int id, const char*, int, int) {
  std::lock_guard lock(gMutex);
  gAccepted.emplace(-1000 - id, Clock::now());
}

CoreEventCallbacks* InitCore(int port) {
  CoreEventCallbacks* cb = nullptr;
  entries::CreateCallbacks(kCallbackVersion, &cb);
  cb->setSlot(1, reinterpret_cast<void*>(&OnRegistered));
  cb->setSlot(7, reinterpret_cast<void*>(&OnIncoming));
  cb->setSlot(8, reinterpret_cast<void*>(&OnAccept));
  cb->setSlot(15, reinterpret_cast<void*>(&OnHangup));
  if (entries::Init(cb, port, 0) != 0) {
    return nullptr;
  }
  return cb;
}

// The core's debug log (off by default in the program) slows a call's set-up by a good part:
// written only when SIP_CALL_BENCH_CORE_LOG is set, to look into a run.
bool StartCoreLog(const std::string& path) {
  const char* wanted = std::getenv("SIP_CALL_BENCH_CORE_LOG");
  if (!wanted || !*wanted || std::string(wanted) == "0") {
    return false;
  }
  entries::StartDebugLog(path.c_str());
  return true;
}

// Polls the core until pred() holds (every `step`) or timeoutMs passes.
template <typename Pred>
bool PollUntil(Pred pred, int timeoutMs,
               std::chrono::microseconds step = std::chrono::milliseconds(1)) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (Clock::now() < deadline) {
    entries::PollEvents();
    if (pred()) {
      return true;
    }
    std::this_thread::sleep_for(step);
  }
  return false;
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) {
    return 0;
  }
  std::sort(v.begin(), v.end());
  const std::size_t i = std::min(v.size() - 1, static_cast<std::size_t>(p * (v.size() - 1) + 0.5));
  return v[i];
}

// User plus system CPU seconds of a process so far.
double CpuSeconds(pid_t pid) {
  std::ifstream in(pid == 0 ? std::string("/proc/self/stat")
                            : "/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) {
    return -1;
  }
  std::istringstream fields(text.substr(close + 2));
  std::string f;
  unsigned long utime = 0;
  unsigned long stime = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14) {
      utime = std::stoul(f);
    } else if (i == 15) {
      stime = std::stoul(f);
    }
  }
  return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// Voluntary context switches of every thread of a process so far (0: this process): each one
// is a thread going to sleep, so the difference over a period counts wake-ups. Threads of the
// bench's harness (named "bench-...") are left out; so is the main thread, the host that polls
// the core every 50 ms as the program's poll timer does, unless `withHost`.
long WakeUps(pid_t pid, bool withHost = true) {
  const std::string base =
      "/proc/" + (pid == 0 ? std::string("self") : std::to_string(pid)) + "/task";
  DIR* dir = opendir(base.c_str());
  if (!dir) {
    return -1;
  }
  long total = 0;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') {
      continue;
    }
    std::string comm;
    std::getline(std::ifstream(base + "/" + entry->d_name + "/comm"), comm);
    if (comm.rfind("bench-", 0) == 0) {
      continue; // the harness's own threads (baresip control readers)
    }
    if (!withHost && std::atol(entry->d_name) == (pid == 0 ? getpid() : pid)) {
      continue;
    }
    std::ifstream in(base + "/" + entry->d_name + "/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) {
        total += std::atol(line.c_str() + 24);
      }
    }
  }
  closedir(dir);
  return total;
}

// Polls the core every 50 ms (as the program's poll timer does) for `seconds`.
void PollAsTheProgramDoes(int seconds) {
  for (int i = 0; i < seconds * 20; ++i) {
    entries::PollEvents();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// UDP datagrams delivered in this network namespace so far (every RTP and RTCP packet of
// both ends on loopback): shows that the calls carry media while the CPU is measured.
long UdpDatagramsIn() {
  std::ifstream in("/proc/net/snmp");
  std::string line;
  bool header = false;
  while (std::getline(in, line)) {
    if (line.rfind("Udp: ", 0) != 0) {
      continue;
    }
    if (!header) {
      header = true;
      continue;
    }
    std::istringstream fields(line.substr(5));
    long value = 0;
    fields >> value;
    return value;
  }
  return -1;
}

std::string MakeSubDir(const std::string& dir, const std::string& name) {
  const std::string path = dir + "/" + name;
  mkdir(path.c_str(), 0700);
  return path;
}

// Enters the network namespace of the bench (every process of the bench enters one of its own
// when it starts), so that the load run's cores meet on the bench's loopback.
bool JoinParentNetwork() {
  const int ns = open(("/proc/" + std::to_string(getppid()) + "/ns/net").c_str(), O_RDONLY);
  if (ns < 0) {
    return false;
  }
  const bool ok = setns(ns, CLONE_NEWNET) == 0;
  close(ns);
  return ok;
}

// One core of the load run: SIP on `sipPort`, RTP from `rtpPort` on.
int StartLoadCore(const std::string& logPath, int sipPort, int rtpPort) {
  if (!JoinParentNetwork()) {
    return -1;
  }
  StartCoreLog(logPath);
  if (!InitCore(sipPort)) {
    return -1;
  }
  // Its own RTP ports: a port the caller offered is reserved but not yet bound when the
  // answerer looks for a free one, so the two would meet on the same ports.
  entries::SetRtpPort(rtpPort);
  const int user = entries::AddUser(0, "bench", "pw", "", "127.0.0.1", "Bench", 0);
  entries::UserAddCodec(user, 0);
  return user;
}

// The answering core of the load run: accepts every call until it is stopped, polled every
// 50 ms as the program's poll timer does.
int RunAnswerer(const std::string& logPath, int sipPort, int rtpPort) {
  if (StartLoadCore(logPath, sipPort, rtpPort) < 0) {
    return 1;
  }
  for (;;) {
    entries::PollEvents();
    std::vector<int> incoming;
    {
      std::lock_guard lock(gMutex);
      incoming.swap(gIncoming);
    }
    for (int call : incoming) {
      entries::CallAccept(call);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// The calling core of the load run: dials `calls` calls to the answerer on `answererPort`,
// prints "up <n>" once all are answered, and holds them until it is stopped.
int RunCaller(const std::string& logPath, int sipPort, int rtpPort, int answererPort, int calls) {
  const int user = StartLoadCore(logPath, sipPort, rtpPort);
  if (user < 0) {
    return 1;
  }
  const std::string target = "sip:bench@127.0.0.1:" + std::to_string(answererPort);
  int dialled = 0;
  for (int i = 0; i < calls; ++i) {
    int call = -1;
    dialled += entries::CallCreate(user, target.c_str(), &call) == 0 ? 1 : 0;
  }
  bool told = false;
  for (;;) {
    entries::PollEvents();
    if (!told) {
      std::lock_guard lock(gMutex);
      if (int(gAccepted.size()) >= dialled) {
        std::printf("up %zu\n", gAccepted.size());
        std::fflush(stdout);
        told = true;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Per thread name: run time (schedstat, ns) and voluntary context switches (each one a
// wake-up) so far.
struct ThreadFigures {
  double runNs = 0;
  long wakeUps = 0;
};
using ThreadTable = std::map<std::string, ThreadFigures>;

// Adds every thread of `pid` to `table` under "<prefix><thread name>"; the main thread (the
// host's poll in our cores) is named `mainName`.
void AddThreads(pid_t pid, const std::string& prefix, const std::string& mainName,
                ThreadTable& table) {
  const std::string base = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = opendir(base.c_str());
  if (!dir) {
    return;
  }
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') {
      continue;
    }
    const std::string task = base + "/" + entry->d_name;
    std::string comm;
    std::getline(std::ifstream(task + "/comm"), comm);
    if (std::atol(entry->d_name) == pid && !mainName.empty()) {
      comm = mainName;
    }
    ThreadFigures& row = table[prefix + comm];
    double runNs = 0;
    std::ifstream(task + "/schedstat") >> runNs;
    row.runNs += runNs;
    std::ifstream in(task + "/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) {
        row.wakeUps += std::atol(line.c_str() + 24);
      }
    }
  }
  closedir(dir);
}

// What one side costs over one measured window.
struct LoadFigures {
  int calls = 0;
  double cpuMs = 0;         // user+system time of all its processes, ms per call-second
  double wakeUps = 0;       // voluntary switches of every thread, per call-second
  double coreWakeUps = 0;   // the same without the hosts' 50 ms polls (ours only)
  double datagrams = 0;     // UDP datagrams delivered on loopback, per call-second
  double wakeUpPriceUs = 0; // the machine's price of one wake-up just before the window
  std::map<std::string, std::pair<double, double>> threads; // name: wake-ups, CPU ms per call-s
};

// Measures `pids` over `seconds`: CPU, wake-ups, datagrams and the per-thread table.
// `prefixes` names each process in the table ("" sums processes with the same thread names).
LoadFigures Measure(const std::vector<pid_t>& pids, const std::vector<std::string>& prefixes,
                    const std::string& mainName, int calls, int seconds) {
  auto sample = [&](double* cpu, ThreadTable* table, long* udp) {
    *cpu = 0;
    for (std::size_t i = 0; i < pids.size(); ++i) {
      *cpu += CpuSeconds(pids[i]);
      AddThreads(pids[i], prefixes[i], mainName, *table);
    }
    *udp = UdpDatagramsIn();
  };
  double cpu0 = 0;
  double cpu1 = 0;
  long udp0 = 0;
  long udp1 = 0;
  ThreadTable before;
  ThreadTable after;
  sample(&cpu0, &before, &udp0);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  sample(&cpu1, &after, &udp1);
  LoadFigures f;
  f.calls = calls;
  const double callSeconds = double(std::max(calls, 1)) * seconds;
  f.cpuMs = 1000 * (cpu1 - cpu0) / callSeconds;
  f.datagrams = double(udp1 - udp0) / callSeconds;
  for (const auto& [name, row] : after) {
    const auto it = before.find(name); // threads that started in the window count from zero
    const ThreadFigures old = it == before.end() ? ThreadFigures{} : it->second;
    const double wakes = double(row.wakeUps - old.wakeUps) / callSeconds;
    const double ms = (row.runNs - old.runNs) / 1e6 / callSeconds;
    f.threads[name] = {wakes, ms};
    f.wakeUps += wakes;
    if (name.find(mainName) == std::string::npos || mainName.empty()) {
      f.coreWakeUps += wakes;
    }
  }
  return f;
}

// Waits until the log at `path` holds "up <n>" (the caller's calls all answered).
int WaitUp(const std::string& path, int timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (Clock::now() < deadline) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("up ", 0) == 0) {
        return std::atoi(line.c_str() + 3);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return -1;
}

// The machine's price of a wake-up just now, in microseconds of CPU: a thread that sleeps
// 2 ms (so that its CPU may go idle) and then wakes a second thread through a pipe, which
// answers. Printed beside each measured window: what one wake-up costs on this virtual
// machine changes with the load of the host, and the core's figures follow it.
double WakeUpPriceUs() {
  int there[2];
  int back[2];
  if (pipe(there) != 0) {
    return -1;
  }
  if (pipe(back) != 0) {
    close(there[0]);
    close(there[1]);
    return -1;
  }
  auto threadCpuNs = [] {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e9 + double(ts.tv_nsec);
  };
  double echoNs = 0;
  std::thread echo([&] {
    pthread_setname_np(pthread_self(), "bench-echo");
    const double start = threadCpuNs();
    char c = 0;
    while (read(there[0], &c, 1) == 1 && c != 0) {
      if (write(back[1], &c, 1) != 1) {
        break;
      }
    }
    echoNs = threadCpuNs() - start;
  });
  constexpr int kTimes = 100;
  const double start = threadCpuNs();
  int done = 0;
  for (; done < kTimes; ++done) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    char c = 'x';
    if (write(there[1], &c, 1) != 1 || read(back[0], &c, 1) != 1) {
      break;
    }
  }
  const double mainNs = threadCpuNs() - start;
  const char stop = 0;
  [[maybe_unused]] const ssize_t r = write(there[1], &stop, 1);
  echo.join();
  for (int fd : {there[0], there[1], back[0], back[1]}) {
    close(fd);
  }
  // Per round trip: the sleeper wakes twice (timer, answer), the echo once.
  return done == 0 ? -1 : (mainNs + echoNs) / 1000.0 / (3.0 * done);
}

// Our cores carry at most this many calls with audio each: the sound device's mixer has 16
// slots per row, so a 17th call would be connected but silent. More calls are spread over
// several pairs of processes, every call carrying audio, and all of them are counted.
constexpr int kCallsPerPair = 16;

// One measured window of our cores: `calls` calls over as many caller/answerer pairs as it
// takes; CPU and wake-ups of every process of every pair.
bool RunOurs(const std::string& dir, int round, int calls, int seconds, LoadFigures* out) {
  const int pairs = (calls + kCallsPerPair - 1) / kCallsPerPair;
  std::vector<std::unique_ptr<ChildProcess>> processes;
  std::vector<std::string> upLogs;
  for (int k = 0; k < pairs; ++k) {
    const int share = calls / pairs + (k < calls % pairs ? 1 : 0);
    const int answerPort = 5200 + 2 * k;
    const int callPort = 5300 + 2 * k;
    const std::string tag = "r" + std::to_string(round) + "-" + std::to_string(k);
    auto answerer = std::make_unique<ChildProcess>();
    if (!answerer->Start({"/proc/self/exe", "--answer", dir + "/answerer-core-" + tag + ".log",
                          std::to_string(answerPort), std::to_string(40000 + 1000 * k)},
                         dir + "/answerer-" + tag + ".log") ||
        !WaitForPort(SOCK_DGRAM, answerPort, 15000)) {
      std::fprintf(stderr, "answering core %d did not start\n", k);
      return false;
    }
    processes.push_back(std::move(answerer));
    auto caller = std::make_unique<ChildProcess>();
    upLogs.push_back(dir + "/caller-" + tag + ".log");
    if (!caller->Start({"/proc/self/exe", "--call", dir + "/caller-core-" + tag + ".log",
                        std::to_string(callPort), std::to_string(20000 + 1000 * k),
                        std::to_string(answerPort), std::to_string(share)},
                       upLogs.back())) {
      std::fprintf(stderr, "calling core %d did not start\n", k);
      return false;
    }
    processes.push_back(std::move(caller));
  }
  int up = 0;
  for (const std::string& log : upLogs) {
    up += std::max(0, WaitUp(log, 30000));
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  std::vector<pid_t> pids;
  for (const auto& p : processes) {
    pids.push_back(p->pid());
  }
  const double price = WakeUpPriceUs();
  *out = Measure(pids, std::vector<std::string>(pids.size()), "(host poll)", up, seconds);
  out->wakeUpPriceUs = price;
  for (auto& p : processes) {
    p->Stop();
  }
  return up == calls;
}

// The same window for baresip: the calls spread over as many caller/callee pairs of baresip
// processes as our cores take, each pair carrying the same share as ours, so that both sides
// run the same number of processes with the same calls each; CPU and wake-ups of every process.
bool RunBaresip(const std::string& dir, int round, int calls, int seconds, LoadFigures* out) {
  const int pairs = (calls + kCallsPerPair - 1) / kCallsPerPair;
  auto direct = [](const std::string& user, int share, int sip, int ctrl, int rtp) {
    BaresipPeer::Options o;
    o.maxCalls = share + 1;
    o.record = false; // our cores record nothing either
    o.user = user;
    o.sipPort = sip;
    o.ctrlPort = ctrl;
    o.rtpFirst = rtp;
    o.rtpLast = rtp + 398;
    o.toneSeconds = 30;
    return o;
  };
  std::vector<std::unique_ptr<BaresipPeer>> peers; // callee, caller of each pair in turn
  std::vector<int> shares;
  for (int k = 0; k < pairs; ++k) {
    const int share = calls / pairs + (k < calls % pairs ? 1 : 0);
    // Control ports move on each round: a closed control connection may still hold its port.
    const int ctrl = 4450 + 4 * (round * pairs + k);
    const std::string tag = "-r" + std::to_string(round) + "-" + std::to_string(k);
    auto callee = std::make_unique<BaresipPeer>(
        MakeSubDir(dir, "callee" + tag),
        direct("callee", share, 5090 + 4 * k, ctrl, 30000 + 1000 * k));
    auto caller = std::make_unique<BaresipPeer>(
        MakeSubDir(dir, "caller" + tag),
        direct("caller", share, 5092 + 4 * k, ctrl + 2, 50000 + 1000 * k));
    if (!callee->Start() || !caller->Start()) {
      std::fprintf(stderr, "baresip pair %d did not start\n", k);
      return false;
    }
    peers.push_back(std::move(callee));
    peers.push_back(std::move(caller));
    shares.push_back(share);
  }
  for (int k = 0; k < pairs; ++k) {
    for (int i = 0; i < shares[k]; ++i) {
      peers[2 * k + 1]->Dial(peers[2 * k]->DirectUri());
    }
  }
  int established = 0;
  for (int k = 0; k < pairs; ++k) {
    for (int i = 0; i < shares[k]; ++i) {
      established += peers[2 * k + 1]->WaitEvent("CALL_ESTABLISHED", 15000) ? 1 : 0;
    }
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  std::vector<pid_t> pids;
  std::vector<std::string> prefixes;
  for (std::size_t i = 0; i < peers.size(); ++i) {
    pids.push_back(peers[i]->pid());
    prefixes.push_back(i % 2 == 0 ? "callee " : "caller ");
  }
  const double price = WakeUpPriceUs();
  *out = Measure(pids, prefixes, "", established, seconds);
  out->wakeUpPriceUs = price;
  for (auto& peer : peers) {
    peer->Stop();
  }
  return established == calls;
}

double Median(std::vector<double> v) {
  return Percentile(std::move(v), 0.5);
}

void PrintRound(const char* who, int round, const LoadFigures& f) {
  std::printf("round %d %-8s calls %d  %.2f ms CPU per call-second  %.0f wake-ups per "
              "call-second (own threads %.0f)  %.1f datagrams per call-second  (machine: "
              "%.1f us per wake-up; this side %.0f us of CPU per wake-up)\n",
              round, who, f.calls, f.cpuMs, f.wakeUps, f.coreWakeUps, f.datagrams, f.wakeUpPriceUs,
              f.wakeUps > 0 ? 1000 * f.cpuMs / f.wakeUps : 0.0);
}

// Medians over the rounds, and per thread: wake-ups and CPU per call-second, median and the
// value of each round (which thread swings between rounds).
void PrintSummary(const char* who, const std::vector<LoadFigures>& rounds) {
  std::vector<double> cpu;
  std::vector<double> wakes;
  std::vector<double> own;
  std::vector<double> datagrams;
  std::vector<double> price;
  std::map<std::string, std::vector<std::pair<double, double>>> threads;
  for (const LoadFigures& f : rounds) {
    cpu.push_back(f.cpuMs);
    wakes.push_back(f.wakeUps);
    own.push_back(f.coreWakeUps);
    datagrams.push_back(f.datagrams);
    price.push_back(f.wakeUpPriceUs);
    for (const auto& [name, row] : f.threads) {
      threads[name].push_back(row);
    }
  }
  std::printf("median  %-8s %.2f ms CPU per call-second  %.0f wake-ups per call-second (own "
              "threads %.0f)  %.1f datagrams per call-second  (%zu rounds; machine %.1f us per "
              "wake-up)\n",
              who, Median(cpu), Median(wakes), Median(own), Median(datagrams), rounds.size(),
              Median(price));
  for (const auto& [name, rows] : threads) {
    std::vector<double> w;
    std::vector<double> ms;
    std::string each;
    for (const auto& [wk, m] : rows) {
      w.push_back(wk);
      ms.push_back(m);
      char buf[32];
      std::snprintf(buf, sizeof buf, " %.2f", m);
      each += buf;
    }
    if (Median(ms) < 0.005 && Median(w) < 0.05) {
      continue;
    }
    std::printf("  thread %-8s %-28s %7.1f wake-ups  %6.2f ms CPU per call-second  (rounds:%s)\n",
                who, name.c_str(), Median(w), Median(ms), each.c_str());
  }
}

// One call's set-up as the caller's application saw it: the request and the answered event.
struct SetupSample {
  Clock::time_point request;
  Clock::time_point answered;
};

// Prints one caller's set-up figures, on the wire and in its application, and the calls whose
// answered event came more than 10 ms after their ACK left; false when the wire did not show
// every call.
// `ownMs` receives the median of the caller's own share (2xx in to ACK out).
bool ReportSetup(const char* who, const std::vector<SetupSample>& app,
                 const std::vector<vkxbench::SipWireCall>& onWire, double* ownMs) {
  std::vector<double> wireMs;
  std::vector<double> turnaroundMs;
  std::vector<double> appMs;
  std::vector<double> afterAckMs;
  std::vector<std::pair<std::size_t, double>> late; // call, ms after the ACK
  const bool matched = onWire.size() == app.size();
  for (std::size_t i = 0; i < app.size(); ++i) {
    appMs.push_back(
        std::chrono::duration<double, std::milli>(app[i].answered - app[i].request).count());
    if (!matched || !onWire[i].complete()) {
      continue;
    }
    wireMs.push_back(onWire[i].SetupMs());
    turnaroundMs.push_back(onWire[i].TurnaroundMs());
    const double after =
        std::chrono::duration<double, std::milli>(app[i].answered - onWire[i].ack).count();
    afterAckMs.push_back(after);
    if (after > 10) {
      late.push_back({i, after});
    }
  }
  std::printf("set-up %-8s calls %zu  on the wire INVITE to ACK: median %.2f ms  p95 %.2f ms  "
              "(2xx to ACK: median %.2f ms  p95 %.2f ms)\n",
              who, app.size(), Percentile(wireMs, 0.5), Percentile(wireMs, 0.95),
              Percentile(turnaroundMs, 0.5), Percentile(turnaroundMs, 0.95));
  std::printf("set-up %-8s calls %zu  in the application request to answered: median %.2f ms  "
              "p95 %.2f ms  (answered event after the ACK left: median %.2f ms  p95 %.2f ms  "
              "max %.2f ms; %zu calls more than 10 ms after)\n",
              who, app.size(), Percentile(appMs, 0.5), Percentile(appMs, 0.95),
              Percentile(afterAckMs, 0.5), Percentile(afterAckMs, 0.95),
              Percentile(afterAckMs, 1.0), late.size());
  *ownMs = Percentile(turnaroundMs, 0.5);
  for (const auto& [index, ms] : late) {
    std::printf("  late   %-8s call %zu answered %.2f ms after its ACK left (Call-ID %s)\n", who,
                index, ms, onWire[index].callId.c_str());
  }
  if (!matched) {
    std::fprintf(stderr, "%s: %zu calls on the wire for %zu made\n", who, onWire.size(),
                 app.size());
  }
  return matched && wireMs.size() == app.size();
}

} // namespace

int main(int argc, char** argv) {
  if (argc > 4 && std::string(argv[1]) == "--answer") {
    return RunAnswerer(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
  }
  if (argc > 6 && std::string(argv[1]) == "--call") {
    return RunCaller(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]),
                     std::atoi(argv[6]));
  }
  const vkxbench::NumberArgs args(argc, argv, "sip_call_bench",
                                  "[set-up calls] [simultaneous calls] [seconds] [rounds]");
  if (args.done()) {
    return args.status();
  }
  const int calls = args.Int(0, 200);
  const int parallel = args.Int(1, 50);
  const int seconds = args.Int(2, 10);
  const int rounds = std::max(1, args.Int(3, 3));
  if (!InPrivateNetwork()) {
    std::fprintf(stderr, "needs a private network namespace (run as root)\n");
    return 1;
  }
  const std::string dir = MakeTempDir();
  std::printf("logs in %s\n", dir.c_str());

  // 1. Set-up times through kamailio.
  KamailioRegistrar registrar(dir, kRegistrarPort,
                              {{"alice", "alice-pw"}, {"bob", "bob-pw"}, {"carol", "carol-pw"}});
  registrar.SetUdpOnly(true);
  registrar.SetProxy(true);
  if (!registrar.Start()) {
    std::fprintf(stderr, "kamailio did not start\n");
    return 1;
  }
  std::printf("core debug log %s\n",
              StartCoreLog(dir + "/core.log")
                  ? "on (it slows the core)"
                  : "off, as the program's default (SIP_CALL_BENCH_CORE_LOG=1 "
                    "writes it)");
  CoreEventCallbacks* cb = InitCore(kCorePort);
  if (!cb) {
    std::fprintf(stderr, "core did not start\n");
    return 1;
  }
  const int alice = entries::AddUser(0, "alice", "alice-pw", "", "127.0.0.1:5060", "Alice", 0);
  entries::UserAddCodec(alice, 0);
  entries::RegisterUser(alice);
  auto options = [](const std::string& user, int sip, int ctrl, int rtp) {
    BaresipPeer::Options o;
    o.user = user;
    o.registrar = "127.0.0.1:" + std::to_string(kRegistrarPort);
    o.password = user + "-pw";
    o.sipPort = sip;
    o.ctrlPort = ctrl;
    o.rtpFirst = rtp;
    o.rtpLast = rtp + 198;
    o.toneSeconds = 20;
    return o;
  };
  BaresipPeer bob(MakeSubDir(dir, "bob"), options("bob", 5080, 4444, 20000));
  BaresipPeer carol(MakeSubDir(dir, "carol"), options("carol", kCarolPort, 4446, 20400));
  if (!bob.Start() || !carol.Start() ||
      !PollUntil(
          [&] {
            return registrar.CountRegisters("bob", false) > 0 &&
                   registrar.CountRegisters("carol", false) > 0 &&
                   registrar.CountRegisters("alice", false) > 0;
          },
          15000)) {
    std::fprintf(stderr, "peers did not register\n");
    return 1;
  }
  PollUntil([] { return false; }, 500);

  // Idle wake-ups: every program registered, no call.
  {
    constexpr int kIdleSeconds = 5;
    const long ours0 = WakeUps(0);
    const long core0 = WakeUps(0, false);
    const long theirs0 = WakeUps(bob.pid());
    PollAsTheProgramDoes(kIdleSeconds);
    const long ours1 = WakeUps(0);
    const long core1 = WakeUps(0, false);
    const long theirs1 = WakeUps(bob.pid());
    std::printf("idle    core     %.1f wake-ups per second: the core's threads %.1f, the host's "
                "50 ms event poll %.1f\n",
                double(ours1 - ours0) / kIdleSeconds, double(core1 - core0) / kIdleSeconds,
                double((ours1 - ours0) - (core1 - core0)) / kIdleSeconds);
    std::printf("idle    baresip  %.1f wake-ups per second\n",
                double(theirs1 - theirs0) / kIdleSeconds);
  }

  // Set-up, both callers measured at the same two points: on the wire (the kernel's time of
  // the INVITE leaving and of the ACK leaving, from a packet socket on the loopback) and in the
  // caller's application (from the request to the answered event: ours taken from the core's
  // queue by a host polling every 0.1 ms, baresip's read from its control connection the moment
  // it arrives).
  vkxbench::SipWireCapture wire(kRegistrarPort);
  if (!wire.Start()) {
    std::fprintf(stderr, "no packet socket on the loopback\n");
    return 1;
  }
  std::vector<SetupSample> ours;
  std::vector<SetupSample> theirs;
  auto callOurs = [&] {
    int call = -1;
    const auto t0 = Clock::now();
    if (entries::CallCreate(alice, "sip:bob@127.0.0.1:5060", &call) != 0 ||
        !PollUntil(
            [&] {
              std::lock_guard lock(gMutex);
              return gAccepted.count(call) > 0;
            },
            10000, std::chrono::microseconds(100))) {
      return false;
    }
    {
      std::lock_guard lock(gMutex);
      ours.push_back({t0, gAccepted[call]});
    }
    entries::CallHangup(call);
    bob.WaitEvent("CALL_CLOSED", 10000);
    return true;
  };
  auto callTheirs = [&] {
    BaresipEvent established;
    const auto t0 = Clock::now();
    if (!carol.Dial("sip:bob@127.0.0.1:5060") ||
        !carol.WaitEvent("CALL_ESTABLISHED", 10000, &established)) {
      return false;
    }
    theirs.push_back({t0, established.at});
    carol.Hangup();
    bob.WaitEvent("CALL_CLOSED", 10000);
    carol.WaitEvent("CALL_CLOSED", 10000);
    return true;
  };
  // One call of each per round, which goes first alternating.
  bool everyCallSetUp = true;
  for (int i = 0; i < calls && !vkxbench::Interrupted(); ++i) {
    const bool oursFirst = i % 2 == 0;
    if (!(oursFirst ? callOurs() : callTheirs()) || !(oursFirst ? callTheirs() : callOurs())) {
      std::fprintf(stderr, "set-up round %d: a call failed\n", i);
      everyCallSetUp = false;
      break;
    }
  }
  wire.WaitCount(kCorePort, ours.size(), 2000);
  wire.WaitCount(kCarolPort, theirs.size(), 2000);
  wire.Stop();
  double oursOwnMs = 0;
  double theirsOwnMs = 0;
  const bool setUpOk = ReportSetup("core", ours, wire.Calls(kCorePort), &oursOwnMs) &
                       ReportSetup("baresip", theirs, wire.Calls(kCarolPort), &theirsOwnMs) &
                       everyCallSetUp;
  // INVITE to ACK is mostly kamailio's and the answerer's time, the same for both callers; the
  // caller's own work is from the 2xx arriving to the ACK leaving.
  std::printf("set-up the caller's own share (2xx in to ACK out), median: core %.3f ms  baresip "
              "%.3f ms  ratio core / baresip %.2f  (INVITE to ACK above includes the proxy's and "
              "the answerer's time, shared by both callers)\n",
              oursOwnMs, theirsOwnMs, theirsOwnMs > 0 ? oursOwnMs / theirsOwnMs : 0.0);
  bob.Stop();
  carol.Stop();
  registrar.Stop();

  // 2. Simultaneous calls, ours and baresip's in turns (which goes first alternates), so
  // that the machine's drift falls on both; medians over the rounds.
  std::vector<LoadFigures> oursRounds;
  std::vector<LoadFigures> theirRounds;
  bool everyCallAnswered = true;
  for (int round = 0; round < rounds && !vkxbench::Interrupted(); ++round) {
    for (int turn = 0; turn < 2 && !vkxbench::Interrupted(); ++turn) {
      const bool oursNow = (turn == 0) == (round % 2 == 0);
      LoadFigures f;
      const bool ok = oursNow ? RunOurs(dir, round, parallel, seconds, &f)
                              : RunBaresip(dir, round, parallel, seconds, &f);
      if (!ok) {
        std::fprintf(stderr, "round %d: not every %s call was answered\n", round,
                     oursNow ? "core" : "baresip");
        everyCallAnswered = false;
      }
      PrintRound(oursNow ? "core" : "baresip", round, f);
      std::fflush(stdout);
      (oursNow ? oursRounds : theirRounds).push_back(f);
    }
  }
  PrintSummary("core", oursRounds);
  PrintSummary("baresip", theirRounds);
  entries::Shutdown();
  entries::FreeCallbacks(cb);
  if (vkxbench::Interrupted()) {
    vkxbench::ReportInterrupted();
    return vkxbench::InterruptedStatus();
  }
  // The figures of a part whose calls did not all happen compare nothing: the bench fails.
  if (!setUpOk || !everyCallAnswered) {
    std::fprintf(stderr, "FAILED %s\n",
                 !setUpOk ? "the set-up part: not every call was set up and seen on the wire"
                          : "the simultaneous calls: not every call was answered");
    return 1;
  }
  return 0;
}
