// Calls on loopback, the core against baresip doing the same in the same run (inside a private
// network namespace):
//  1. set-up time of N calls one after another (200 by default) through kamailio to a baresip
//     that answers at once: from the call request to the caller's application learning that
//     the call is answered (the ACK leaves at that moment), median and 95th percentile; ours
//     as caller, then a second baresip as caller to the same answerer.
//  2. M simultaneous PCMU calls (50 by default) between two cores in two processes, dialled
//     directly, held for S seconds (10 by default): the CPU time of both processes per
//     call-second; then the same between two baresip processes.
//  Wake-ups (voluntary context switches of every thread, from /proc) are counted beside the
//  CPU: of the registered program while idle (ours with the host's 50 ms event poll, against
//  a registered baresip) and of both ends during the simultaneous calls; the core's own
//  threads are also shown without the host's poll.
// Run by hand: bin/sip_call_bench [calls] [parallel] [seconds]
#include "audio_entries.h"
#include "baresip_peer.h"
#include "core_entries.h"
#include "kamailio_registrar.h"
#include "rtp_settings_entries.h"
#include "sip_account_entries.h"
#include "sip_call_entries.h"
#include "sip_peer_harness.h"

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
constexpr int kAnswererPort = 5064;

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

// Polls the core until pred() holds (1 ms steps) or timeoutMs passes.
template <typename Pred> bool PollUntil(Pred pred, int timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (Clock::now() < deadline) {
    entries::PollEvents();
    if (pred()) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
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

// The answering core of the load run: accepts every call until it is stopped.
int RunAnswerer(const std::string& logPath) {
  // Every process of the bench enters a namespace of its own when it starts; this one goes
  // back into its parent's to be reachable on the parent's loopback.
  const int ns = open(("/proc/" + std::to_string(getppid()) + "/ns/net").c_str(), O_RDONLY);
  if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) {
    return 1;
  }
  close(ns);
  entries::StartDebugLog(logPath.c_str());
  CoreEventCallbacks* cb = InitCore(kAnswererPort);
  if (!cb) {
    return 1;
  }
  // Its own RTP ports: a port the caller offered is reserved but not yet bound when the
  // answerer looks for a free one, so the two would meet on the same ports.
  entries::SetRtpPort(40000);
  const int user = entries::AddUser(0, "bench", "pw", "", "127.0.0.1", "Bench", 0);
  entries::UserAddCodec(user, 0);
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

void Report(const char* who, const std::vector<double>& ms) {
  std::printf("set-up %-8s calls %zu  median %.2f ms  p95 %.2f ms\n", who, ms.size(),
              Percentile(ms, 0.5), Percentile(ms, 0.95));
}

} // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--answer") {
    return RunAnswerer(argc > 2 ? argv[2] : "/dev/null");
  }
  const int calls = argc > 1 ? std::atoi(argv[1]) : 200;
  const int parallel = argc > 2 ? std::atoi(argv[2]) : 50;
  const int seconds = argc > 3 ? std::atoi(argv[3]) : 10;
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
  entries::StartDebugLog((dir + "/core.log").c_str());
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
  BaresipPeer carol(MakeSubDir(dir, "carol"), options("carol", 5082, 4446, 20400));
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

  std::vector<double> ours;
  for (int i = 0; i < calls; ++i) {
    int call = -1;
    const auto t0 = Clock::now();
    if (entries::CallCreate(alice, "sip:bob@127.0.0.1:5060", &call) != 0 ||
        !PollUntil(
            [&] {
              std::lock_guard lock(gMutex);
              return gAccepted.count(call) > 0;
            },
            10000)) {
      std::fprintf(stderr, "our call %d failed\n", i);
      break;
    }
    {
      std::lock_guard lock(gMutex);
      ours.push_back(std::chrono::duration<double, std::milli>(gAccepted[call] - t0).count());
    }
    entries::CallHangup(call);
    bob.WaitEvent("CALL_CLOSED", 10000);
  }
  std::vector<double> theirs;
  for (int i = 0; i < calls; ++i) {
    BaresipEvent established;
    const auto t0 = Clock::now();
    if (!carol.Dial("sip:bob@127.0.0.1:5060") ||
        !carol.WaitEvent("CALL_ESTABLISHED", 10000, &established)) {
      std::fprintf(stderr, "baresip call %d failed\n", i);
      break;
    }
    theirs.push_back(std::chrono::duration<double, std::milli>(established.at - t0).count());
    carol.Hangup();
    bob.WaitEvent("CALL_CLOSED", 10000);
    carol.WaitEvent("CALL_CLOSED", 10000);
  }
  Report("core", ours);
  Report("baresip", theirs);
  bob.Stop();
  carol.Stop();
  registrar.Stop();

  // 2. Simultaneous calls, two processes each.
  ChildProcess answerer;
  if (!answerer.Start({"/proc/self/exe", "--answer", dir + "/answerer-core.log"},
                      dir + "/answerer.log") ||
      !WaitForPort(SOCK_DGRAM, kAnswererPort, 15000)) {
    std::fprintf(stderr, "answering core did not start\n");
    return 1;
  }
  std::vector<int> ids;
  {
    std::lock_guard lock(gMutex);
    gAccepted.clear();
  }
  for (int i = 0; i < parallel; ++i) {
    int call = -1;
    if (entries::CallCreate(alice, "sip:bench@127.0.0.1:5064", &call) == 0) {
      ids.push_back(call);
    }
  }
  const bool allUp = PollUntil(
      [&] {
        std::lock_guard lock(gMutex);
        return gAccepted.size() >= ids.size();
      },
      30000);
  PollUntil([] { return false; }, 1000);
  const double callerCpu0 = CpuSeconds(0);
  double cpu0 = callerCpu0 + CpuSeconds(answerer.pid());
  long udp0 = UdpDatagramsIn();
  long wake0 = WakeUps(0) + WakeUps(answerer.pid());
  const long coreWake0 = WakeUps(0, false) + WakeUps(answerer.pid(), false);
  // Polled as the program's poll timer does, every 50 ms, so the measure is the core's.
  PollAsTheProgramDoes(seconds);
  const double callerCpu1 = CpuSeconds(0);
  double cpu1 = callerCpu1 + CpuSeconds(answerer.pid());
  long udp1 = UdpDatagramsIn();
  long wake1 = WakeUps(0) + WakeUps(answerer.pid());
  const long coreWake1 = WakeUps(0, false) + WakeUps(answerer.pid(), false);
  std::size_t up = 0;
  {
    std::lock_guard lock(gMutex);
    up = gAccepted.size();
  }
  std::printf("load    core     calls %zu/%d%s  CPU %.3f s over %d s  %.3f ms per call-second  "
              "%.0f datagrams per call-second\n",
              up, parallel, allUp ? "" : " (not all answered)", cpu1 - cpu0, seconds,
              1000 * (cpu1 - cpu0) / (double(std::max<std::size_t>(up, 1)) * seconds),
              double(udp1 - udp0) / (double(std::max<std::size_t>(up, 1)) * seconds));
  std::printf("        core     of which the calling process %.3f s; %.0f wake-ups per call-second "
              "(both ends; the core's threads %.0f, the hosts' 50 ms event polls the rest)\n",
              callerCpu1 - callerCpu0,
              double(wake1 - wake0) / (double(std::max<std::size_t>(up, 1)) * seconds),
              double(coreWake1 - coreWake0) / (double(std::max<std::size_t>(up, 1)) * seconds));
  for (int call : ids) {
    entries::CallHangup(call);
  }
  answerer.Stop();

  auto direct = [parallel](const std::string& user, int sip, int ctrl, int rtp) {
    BaresipPeer::Options o;
    o.maxCalls = parallel + 1;
    o.record = false; // our cores record nothing either
    o.user = user;
    o.sipPort = sip;
    o.ctrlPort = ctrl;
    o.rtpFirst = rtp;
    o.rtpLast = rtp + 398;
    o.toneSeconds = 30;
    return o;
  };
  BaresipPeer callee(MakeSubDir(dir, "callee"), direct("callee", 5090, 4450, 30000));
  BaresipPeer caller(MakeSubDir(dir, "caller"), direct("caller", 5092, 4452, 31000));
  if (!callee.Start() || !caller.Start()) {
    std::fprintf(stderr, "baresip pair did not start\n");
    return 1;
  }
  int established = 0;
  for (int i = 0; i < parallel; ++i) {
    caller.Dial(callee.DirectUri());
  }
  for (int i = 0; i < parallel; ++i) {
    established += caller.WaitEvent("CALL_ESTABLISHED", 15000) ? 1 : 0;
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  cpu0 = CpuSeconds(callee.pid()) + CpuSeconds(caller.pid());
  udp0 = UdpDatagramsIn();
  wake0 = WakeUps(callee.pid()) + WakeUps(caller.pid());
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  cpu1 = CpuSeconds(callee.pid()) + CpuSeconds(caller.pid());
  udp1 = UdpDatagramsIn();
  wake1 = WakeUps(callee.pid()) + WakeUps(caller.pid());
  std::printf("load    baresip  calls %d/%d  CPU %.3f s over %d s  %.3f ms per call-second  "
              "%.0f datagrams per call-second\n",
              established, parallel, cpu1 - cpu0, seconds,
              1000 * (cpu1 - cpu0) / (double(std::max(established, 1)) * seconds),
              double(udp1 - udp0) / (double(std::max(established, 1)) * seconds));
  std::printf("        baresip  %.0f wake-ups per call-second (both ends)\n",
              double(wake1 - wake0) / (double(std::max(established, 1)) * seconds));
  caller.Stop();
  callee.Stop();
  entries::Shutdown();
  entries::FreeCallbacks(cb);
  return 0;
}
