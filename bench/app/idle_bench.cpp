// The idle program beside an idle baresip, in turns: each round starts the softphone with a fresh
// HOME and no account, in a desktop session of the bench's own as a user runs it (its window
// shown on a private Xvfb, a private session bus for its D-Bus service), baresip
// with no account, and as the floor a Qt event loop running only the program's two GUI timers
// (50 ms poll, 500 ms refresh) with empty handlers (also beside a window shown on the same
// display), and a bare thread sleeping 50 ms at a time
// (the kernel's own price of those wake-ups); lets each settle, then measures it for S
// seconds (30 by default): CPU time per second (all threads, from the process's CPU clock),
// wake-ups per second (voluntary context switches of every thread), resident, proportional
// (PSS) and private memory (USS: the pages no other process maps; of them, private dirty: the
// heap and other pages the process wrote) and threads at the end of the window. PSS shares each
// library's pages among every process of the machine that maps them, so it moves with what
// else runs; USS and private dirty do not. Which goes first alternates; R rounds (3 by
// default); each round printed, then the medians, for ours a per-thread table (which thread wakes
// and what it costs), and ours against the timers' floor as ratios. Run by hand:
// bin/program_idle_bench [seconds] [rounds] [settle seconds]
// With VKX_IDLE_BENCH_PROGRAM set, that build of the program is measured instead (to put two
// builds beside the same floors, one run after the other).
// A window counts only when the program measured was idle and working, not merely alive: after
// it, the softphone and baresip must each answer a SIP OPTIONS request on their SIP port (the
// floors must still run). A figure counts only when it was read: the process's CPU clock and
// /proc files must be readable at both ends, the CPU it used since it started must be above
// zero, and for the two SIP programs the CPU their answer cost must show on the same clock (an
// idle baresip sleeps without a time-out, so its idle figure is a true zero: the answer shows
// that the clock read is its own and moves). A floor that wakes 20 times a second must show CPU
// in its window.
#include "number_args.h"
#include "private_session.h"
#include "process_figures.h"
#include "sip_peer_harness.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using namespace sipharness;

namespace {

// The SIP ports each listens on: the program's default, and the one baresip is given.
constexpr int kOurSipPort = 5060;
constexpr int kBaresipSipPort = 5080;

// One measured window of one program, with its memory and threads at the end.
struct Idle : vkxbench::ProcessWindow {
  double answerCpuMs = -1; // CPU the answer to OPTIONS cost (the SIP programs), else -1
  double rssMb = 0;
  double pssMb = 0; // proportional share: what the process costs beside the others it shares with
  double ussMb = 0; // private: what ending the process would give back
  double privateDirtyMb = 0;
  int threads = 0;
};

// A "Name: value kB" field of /proc/PID/smaps_rollup, in MB; 0 when it cannot be read.
double RollupMb(pid_t pid, const std::string& name) {
  const long kb = vkxbench::StatusField("/proc/" + std::to_string(pid) + "/smaps_rollup", name);
  return kb < 0 ? 0 : double(kb) / 1024.0;
}

// Whether a SIP user agent answers an OPTIONS request on 127.0.0.1:`port` within 5 s (any
// final or provisional response counts: it read the request and acted on it).
bool AnswersSip(int port) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) {
    return false;
  }
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof local;
  sockaddr_in to = local;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  bool answered = false;
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0) {
    const std::string from = "127.0.0.1:" + std::to_string(ntohs(local.sin_port));
    const std::string request = "OPTIONS sip:127.0.0.1:" + std::to_string(port) +
                                " SIP/2.0\r\n"
                                "Via: SIP/2.0/UDP " +
                                from +
                                ";branch=z9hG4bK-idle-bench;rport\r\n"
                                "Max-Forwards: 70\r\n"
                                "From: <sip:bench@" +
                                from +
                                ">;tag=idle\r\n"
                                "To: <sip:127.0.0.1:" +
                                std::to_string(port) +
                                ">\r\n"
                                "Call-ID: idle-bench-" +
                                std::to_string(getpid()) +
                                "\r\n"
                                "CSeq: 1 OPTIONS\r\n"
                                "Content-Length: 0\r\n\r\n";
    if (sendto(fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&to),
               sizeof to) == static_cast<ssize_t>(request.size())) {
      pollfd ready{fd, POLLIN, 0};
      char reply[2048];
      while (!answered && poll(&ready, 1, 5000) == 1) {
        const ssize_t n = recv(fd, reply, sizeof reply, 0);
        if (n <= 0) {
          break;
        }
        answered = std::string(reply, static_cast<std::size_t>(n)).rfind("SIP/2.0 ", 0) == 0;
      }
    }
  }
  close(fd);
  return answered;
}

Idle Measure(ChildProcess& process, int seconds) {
  Idle r;
  static_cast<vkxbench::ProcessWindow&>(r) = vkxbench::MeasureProcess(
      process.pid(), seconds, [](int s) { std::this_thread::sleep_for(std::chrono::seconds(s)); });
  const std::string status = "/proc/" + std::to_string(process.pid()) + "/status";
  r.rssMb = double(vkxbench::StatusField(status, "VmRSS")) / 1024.0;
  r.pssMb = RollupMb(process.pid(), "Pss");
  r.privateDirtyMb = RollupMb(process.pid(), "Private_Dirty");
  r.ussMb = RollupMb(process.pid(), "Private_Clean") + r.privateDirtyMb;
  r.threads = int(vkxbench::StatusField(status, "Threads"));
  // Read, not merely defaulted: a process that ran has used CPU and holds memory and a thread.
  const double total = vkxbench::ProcessCpuMs(process.pid());
  if (r.ok &&
      (total <= 0 || r.rssMb <= 0 || r.pssMb <= 0 || r.threads <= 0 || r.perThread.empty())) {
    std::fprintf(stderr,
                 "pid %d: the figures could not be read (CPU %.3f ms so far, RSS %.1f MB, "
                 "PSS %.1f MB, %d threads)\n",
                 int(process.pid()), total, r.rssMb, r.pssMb, r.threads);
    r.ok = false;
  }
  r.ok = r.ok && process.TryWait() == -1;
  return r;
}

// After the window: the program must answer OPTIONS on `port`, and the CPU that cost must show
// on the clock the window was read from.
bool AnswersOnItsClock(const char* who, ChildProcess& process, int port, const std::string& log,
                       Idle& r) {
  const double before = vkxbench::ProcessCpuMs(process.pid());
  const bool answered = AnswersSip(port);
  const double after = vkxbench::ProcessCpuMs(process.pid());
  if (!answered) {
    std::fprintf(stderr, "%s did not answer OPTIONS on port %d after its window (see %s)\n", who,
                 port, log.c_str());
    return false;
  }
  r.answerCpuMs = before >= 0 && after >= 0 ? after - before : -1;
  if (r.answerCpuMs <= 0) {
    std::fprintf(stderr,
                 "%s answered OPTIONS but its CPU clock did not move (%.6f ms): the figures read "
                 "are not its own\n",
                 who, r.answerCpuMs);
    return false;
  }
  return true;
}

Idle RunOurs(int seconds, int settle) {
  const std::string home = MakeTempDir();
  const std::string runtime = home + "/runtime";
  mkdir(runtime.c_str(), 0700);
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  ChildProcess program;
  const char* other = std::getenv("VKX_IDLE_BENCH_PROGRAM");
  if (!program.Start({other && *other ? other : VKX_PROGRAM}, home + "/program.log")) {
    return {};
  }
  std::this_thread::sleep_for(std::chrono::seconds(settle));
  Idle r = Measure(program, seconds);
  if (r.ok && !AnswersOnItsClock("the program", program, kOurSipPort, home + "/program.log", r)) {
    r.ok = false;
  }
  program.Stop();
  return r;
}

// The floors: an event loop with only the program's 50 ms and 500 ms GUI timers, empty (`mode`
// ""); the same beside a shown widget of the main window's size ("window": what a Qt Widgets
// program holds before it does anything of its own); or a thread that only sleeps 50 ms at a
// time, without Qt ("bare"). Each wakes 20 times a second: a window without CPU read nothing.
Idle RunFloor(int seconds, int settle, const std::string& mode) {
  const std::string dir = MakeTempDir();
  const std::string runtime = dir + "/runtime";
  mkdir(runtime.c_str(), 0700);
  setenv("HOME", dir.c_str(), 1);
  setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  ChildProcess timers;
  std::vector<std::string> command{mode == "window" ? VKX_WINDOW_TIMERS : VKX_EMPTY_TIMERS};
  if (mode == "bare") {
    command.push_back(mode);
  }
  if (!timers.Start(command, dir + "/timers.log")) {
    return {};
  }
  std::this_thread::sleep_for(std::chrono::seconds(settle));
  Idle r = Measure(timers, seconds);
  if (r.ok && r.cpuMsPerSecond <= 0) {
    std::fprintf(stderr, "the %s floor showed no CPU in its window: nothing was read\n",
                 mode.empty() ? "timers" : mode.c_str());
    r.ok = false;
  }
  timers.Stop();
  return r;
}

Idle RunBaresip(int seconds, int settle) {
  const std::string dir = MakeTempDir();
  WriteFile(dir + "/config", "poll_method epoll\nnet_interface 127.0.0.1\n"
                             "sip_listen 127.0.0.1:" +
                                 std::to_string(kBaresipSipPort) +
                                 "\n"
                                 "module_path /usr/lib/baresip/modules\nmodule g711.so\n");
  WriteFile(dir + "/accounts", "");
  ChildProcess baresip;
  if (!baresip.Start({"baresip", "-f", dir}, dir + "/baresip.log")) {
    return {};
  }
  std::this_thread::sleep_for(std::chrono::seconds(settle));
  Idle r = Measure(baresip, seconds);
  if (r.ok && !AnswersOnItsClock("baresip", baresip, kBaresipSipPort, dir + "/baresip.log", r)) {
    r.ok = false;
  }
  baresip.Stop();
  return r;
}

void Print(const char* who, int round, const Idle& r) {
  char answer[64] = "";
  if (r.answerCpuMs >= 0) {
    std::snprintf(answer, sizeof answer, "  (answering OPTIONS: %.3f ms CPU)", r.answerCpuMs);
  }
  std::printf("round %d %-8s %.4f ms CPU per second  %.1f wake-ups per second  RSS %.1f MB  PSS "
              "%.1f MB  USS %.1f MB  private dirty %.1f MB  %d threads%s%s\n",
              round, who, r.cpuMsPerSecond, r.wakeUpsPerSecond, r.rssMb, r.pssMb, r.ussMb,
              r.privateDirtyMb, r.threads, answer,
              r.ok ? "" : "  (FAILED: it ended early, did not answer or read nothing)");
  std::fflush(stdout);
}

// The medians of one program's rounds.
struct IdleMedians {
  vkxbench::ProcessMedians process;
  double rssMb = 0;
  double pssMb = 0;
  double ussMb = 0;
  double privateDirtyMb = 0;
  double threads = 0;
};

IdleMedians MediansOf(const std::vector<Idle>& rounds) {
  std::vector<double> rss;
  std::vector<double> pss;
  std::vector<double> uss;
  std::vector<double> dirty;
  std::vector<double> threads;
  for (const Idle& r : rounds) {
    rss.push_back(r.rssMb);
    pss.push_back(r.pssMb);
    uss.push_back(r.ussMb);
    dirty.push_back(r.privateDirtyMb);
    threads.push_back(r.threads);
  }
  return {vkxbench::MediansOf(std::vector<vkxbench::ProcessWindow>(rounds.begin(), rounds.end())),
          vkxbench::Median(rss),
          vkxbench::Median(pss),
          vkxbench::Median(uss),
          vkxbench::Median(dirty),
          vkxbench::Median(threads)};
}

void PrintMedian(const char* who, const std::vector<Idle>& rounds, bool perThread) {
  const IdleMedians median = MediansOf(rounds);
  const vkxbench::ProcessMedians& m = median.process;
  std::printf("median  %-8s %.4f ms CPU per second  %.1f wake-ups per second  RSS %.1f MB  PSS "
              "%.1f MB  USS %.1f MB  private dirty %.1f MB  %.0f threads  (%zu rounds)\n",
              who, m.cpuMsPerSecond, m.wakeUpsPerSecond, median.rssMb, median.pssMb, median.ussMb,
              median.privateDirtyMb, median.threads, rounds.size());
  if (!perThread) {
    return;
  }
  for (const auto& [name, row] : m.perThread) {
    std::printf("  thread %-28s %7.3f ms CPU per second  %5.1f wake-ups per second\n", name.c_str(),
                row.first, row.second);
  }
}

} // namespace

int main(int argc, char** argv) {
  const vkxbench::NumberArgs args(argc, argv, "program_idle_bench",
                                  "[seconds] [rounds] [settle seconds]");
  if (args.done()) {
    return args.status();
  }
  const int seconds = std::max(1, args.Int(0, 30));
  const int rounds = std::max(1, args.Int(1, 3));
  const int settle = std::max(0, args.Int(2, 5));
  // The program and the window floor show their windows on the bench's own display, with a
  // session bus, as on a user's desktop.
  vkxbench::PrivateDisplay display;
  if (!display.Start()) {
    std::printf("FAILED: Xvfb did not start\n");
    return 1;
  }
  vkxbench::UseDisplay(display);
  ChildProcess bus;
  if (!vkxbench::StartPrivateSessionBus(bus)) {
    std::printf("FAILED: dbus-daemon did not start\n");
    return 1;
  }
  std::printf(
      "idle: the softphone (fresh HOME, no account, its window on a private Xvfb, a private "
      "session bus) beside baresip (no "
      "account), an event loop with only the program's GUI timers, the same beside a shown Qt "
      "window, and a bare 20 Hz sleeper, %d s windows after %d s to settle, %d rounds in turns\n",
      seconds, settle, rounds);
  struct Contender {
    const char* name;
    std::function<Idle()> run;
    std::vector<Idle> rounds;
  };
  std::vector<Contender> contenders{
      {"ours", [&] { return RunOurs(seconds, settle); }, {}},
      {"baresip", [&] { return RunBaresip(seconds, settle); }, {}},
      {"timers", [&] { return RunFloor(seconds, settle, ""); }, {}},
      {"window", [&] { return RunFloor(seconds, settle, "window"); }, {}},
      {"bare", [&] { return RunFloor(seconds, settle, "bare"); }, {}},
  };
  const std::size_t n = contenders.size();
  bool ok = true;
  // All in turns, the order moved on by one each round.
  for (int round = 0; round < rounds && !vkxbench::Interrupted(); ++round) {
    for (std::size_t turn = 0; turn < n && !vkxbench::Interrupted(); ++turn) {
      Contender& c = contenders[(turn + std::size_t(round)) % n];
      c.rounds.push_back(c.run());
      Print(c.name, round, c.rounds.back());
      ok = ok && c.rounds.back().ok;
    }
  }
  for (const Contender& c : contenders) {
    if (c.rounds.empty()) { // interrupted before every contender had its turn
      vkxbench::ReportInterrupted();
      return vkxbench::InterruptedStatus();
    }
    PrintMedian(c.name, c.rounds, &c == &contenders[0]);
  }
  // Ours against the floors that run the same two timers and nothing else, without and with a
  // window.
  const IdleMedians o = MediansOf(contenders[0].rounds);
  auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
  for (const std::size_t floor : {std::size_t(2), std::size_t(3)}) {
    const IdleMedians t = MediansOf(contenders[floor].rounds);
    std::printf("ratio   ours / %-7s CPU %.2f  wake-ups %.2f  PSS %.2f  RSS %.2f  USS %.2f  "
                "private dirty %.2f  threads %.0f / %.0f\n",
                contenders[floor].name, ratio(o.process.cpuMsPerSecond, t.process.cpuMsPerSecond),
                ratio(o.process.wakeUpsPerSecond, t.process.wakeUpsPerSecond),
                ratio(o.pssMb, t.pssMb), ratio(o.rssMb, t.rssMb), ratio(o.ussMb, t.ussMb),
                ratio(o.privateDirtyMb, t.privateDirtyMb), o.threads, t.threads);
  }
  std::printf("(timers: a Qt event loop running only the program's 50 ms poll and 500 ms refresh "
              "timers, empty: the price of their wake-ups on this machine; window: the same in a "
              "Qt Widgets program showing one empty window of the main window's size; bare: a "
              "thread that only sleeps 50 ms at a time, without Qt: the price of 20 wake-ups a "
              "second in the kernel alone)\n");
  if (vkxbench::Interrupted()) {
    vkxbench::ReportInterrupted();
    return vkxbench::InterruptedStatus();
  }
  return ok ? 0 : 1;
}
