// The idle program beside an idle baresip, in turns: each round starts the softphone with a fresh
// HOME and no account (Qt's offscreen platform: the window is drawn, nothing shows), baresip
// with no account, and as the floor a Qt event loop running only the program's two GUI timers
// (50 ms poll, 500 ms refresh) with empty handlers, and a bare thread sleeping 50 ms at a time
// (the kernel's own price of those wake-ups); lets each settle, then measures it for S
// seconds (30 by default): CPU time per second (all threads, from the process's CPU clock),
// wake-ups per second (voluntary context switches of every thread), resident and proportional
// (PSS) memory and threads at the end of the window. Which goes first alternates; R rounds (3 by
// default); each round printed, then the medians, for ours a per-thread table (which thread wakes
// and what it costs), and ours against the timers' floor as ratios. Run by hand:
// bin/program_idle_bench [seconds] [rounds] [settle seconds]
// A window counts only when the program measured was idle and working, not merely alive: after
// it, the softphone and baresip must each answer a SIP OPTIONS request on their SIP port (the
// floors must still run).
#include "number_args.h"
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
  double rssMb = 0;
  double pssMb = 0; // proportional share: what the process costs beside the others it shares with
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
  r.threads = int(vkxbench::StatusField(status, "Threads"));
  r.ok = r.ok && process.TryWait() == -1;
  return r;
}

Idle RunOurs(int seconds, int settle) {
  const std::string home = MakeTempDir();
  const std::string runtime = home + "/runtime";
  mkdir(runtime.c_str(), 0700);
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  ChildProcess program;
  if (!program.Start({VKX_PROGRAM}, home + "/program.log")) {
    return {};
  }
  std::this_thread::sleep_for(std::chrono::seconds(settle));
  Idle r = Measure(program, seconds);
  if (r.ok && !AnswersSip(kOurSipPort)) {
    std::fprintf(stderr,
                 "the program did not answer OPTIONS on port %d after its window (see "
                 "%s/program.log)\n",
                 kOurSipPort, home.c_str());
    r.ok = false;
  }
  program.Stop();
  return r;
}

// The floors: an event loop with only the program's 50 ms and 500 ms GUI timers, empty; or
// (`bare`) a thread that only sleeps 50 ms at a time, without Qt.
Idle RunEmptyTimers(int seconds, int settle, bool bare = false) {
  const std::string dir = MakeTempDir();
  ChildProcess timers;
  std::vector<std::string> command{VKX_EMPTY_TIMERS};
  if (bare) {
    command.push_back("bare");
  }
  if (!timers.Start(command, dir + "/timers.log")) {
    return {};
  }
  std::this_thread::sleep_for(std::chrono::seconds(settle));
  Idle r = Measure(timers, seconds);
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
  if (r.ok && !AnswersSip(kBaresipSipPort)) {
    std::fprintf(stderr,
                 "baresip did not answer OPTIONS on port %d after its window (see "
                 "%s/baresip.log)\n",
                 kBaresipSipPort, dir.c_str());
    r.ok = false;
  }
  baresip.Stop();
  return r;
}

void Print(const char* who, int round, const Idle& r) {
  std::printf("round %d %-8s %.3f ms CPU per second  %.1f wake-ups per second  RSS %.1f MB  PSS "
              "%.1f MB  %d threads%s\n",
              round, who, r.cpuMsPerSecond, r.wakeUpsPerSecond, r.rssMb, r.pssMb, r.threads,
              r.ok ? "" : "  (FAILED: it ended early or did not answer)");
  std::fflush(stdout);
}

// The medians of one program's rounds.
struct IdleMedians {
  vkxbench::ProcessMedians process;
  double rssMb = 0;
  double pssMb = 0;
  double threads = 0;
};

IdleMedians MediansOf(const std::vector<Idle>& rounds) {
  std::vector<double> rss;
  std::vector<double> pss;
  std::vector<double> threads;
  for (const Idle& r : rounds) {
    rss.push_back(r.rssMb);
    pss.push_back(r.pssMb);
    threads.push_back(r.threads);
  }
  return {vkxbench::MediansOf(std::vector<vkxbench::ProcessWindow>(rounds.begin(), rounds.end())),
          vkxbench::Median(rss), vkxbench::Median(pss), vkxbench::Median(threads)};
}

void PrintMedian(const char* who, const std::vector<Idle>& rounds, bool perThread) {
  const IdleMedians median = MediansOf(rounds);
  const vkxbench::ProcessMedians& m = median.process;
  std::printf("median  %-8s %.3f ms CPU per second  %.1f wake-ups per second  RSS %.1f MB  PSS "
              "%.1f MB  %.0f threads  (%zu rounds)\n",
              who, m.cpuMsPerSecond, m.wakeUpsPerSecond, median.rssMb, median.pssMb, median.threads,
              rounds.size());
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
  std::printf(
      "idle: the softphone (fresh HOME, no account, offscreen window) beside baresip (no "
      "account), an event loop with only the program's GUI timers and a bare 20 Hz sleeper, %d s "
      "windows "
      "after %d s to settle, %d rounds in turns\n",
      seconds, settle, rounds);
  std::vector<Idle> ours;
  std::vector<Idle> theirs;
  std::vector<Idle> floor;
  std::vector<Idle> bare;
  bool ok = true;
  // The four in turns, the order moved on by one each round.
  for (int round = 0; round < rounds; ++round) {
    for (int turn = 0; turn < 4; ++turn) {
      switch ((turn + round) % 4) {
      case 0:
        ours.push_back(RunOurs(seconds, settle));
        Print("ours", round, ours.back());
        ok = ok && ours.back().ok;
        break;
      case 1:
        theirs.push_back(RunBaresip(seconds, settle));
        Print("baresip", round, theirs.back());
        ok = ok && theirs.back().ok;
        break;
      case 2:
        floor.push_back(RunEmptyTimers(seconds, settle));
        Print("timers", round, floor.back());
        ok = ok && floor.back().ok;
        break;
      default:
        bare.push_back(RunEmptyTimers(seconds, settle, true));
        Print("bare", round, bare.back());
        ok = ok && bare.back().ok;
      }
    }
  }
  PrintMedian("ours", ours, true);
  PrintMedian("baresip", theirs, false);
  PrintMedian("timers", floor, false);
  PrintMedian("bare", bare, false);
  // Ours against the floor that runs the same two timers and nothing else.
  const IdleMedians o = MediansOf(ours);
  const IdleMedians t = MediansOf(floor);
  auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
  std::printf("ratio   ours / timers: CPU %.2f  wake-ups %.2f  PSS %.2f  RSS %.2f  threads %.0f / "
              "%.0f\n",
              ratio(o.process.cpuMsPerSecond, t.process.cpuMsPerSecond),
              ratio(o.process.wakeUpsPerSecond, t.process.wakeUpsPerSecond),
              ratio(o.pssMb, t.pssMb), ratio(o.rssMb, t.rssMb), o.threads, t.threads);
  std::printf("(timers: a Qt event loop running only the program's 50 ms poll and 500 ms refresh "
              "timers, empty: the price of their wake-ups on this machine; bare: a thread that "
              "only sleeps 50 ms at a time, without Qt: the price of 20 wake-ups a second in the "
              "kernel alone)\n");
  return ok ? 0 : 1;
}
