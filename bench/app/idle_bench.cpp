// The idle program beside an idle baresip, in turns: each round starts the softphone with a fresh
// HOME and no account (Qt's offscreen platform: the window is drawn, nothing shows), baresip
// with no account, and as the floor a Qt event loop running only the program's two GUI timers
// (50 ms poll, 500 ms refresh) with empty handlers, and a bare thread sleeping 50 ms at a time
// (the kernel's own price of those wake-ups); lets each settle, then measures it for S
// seconds (30 by default): CPU time per second (all threads, from the process's CPU clock),
// wake-ups per second (voluntary context switches of every thread), resident memory and threads at
// the end of the window. Which goes first alternates; R rounds (3 by default); each round printed,
// then the medians and, for ours, a per-thread table (which thread wakes and what it costs). Run by
// hand: bin/program_idle_bench [seconds] [rounds] [settle seconds]
#include "process_figures.h"
#include "sip_peer_harness.h"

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
                             "sip_listen 127.0.0.1:5080\n"
                             "module_path /usr/lib/baresip/modules\nmodule g711.so\n");
  WriteFile(dir + "/accounts", "");
  ChildProcess baresip;
  if (!baresip.Start({"baresip", "-f", dir}, dir + "/baresip.log")) {
    return {};
  }
  std::this_thread::sleep_for(std::chrono::seconds(settle));
  Idle r = Measure(baresip, seconds);
  baresip.Stop();
  return r;
}

void Print(const char* who, int round, const Idle& r) {
  std::printf("round %d %-8s %.3f ms CPU per second  %.1f wake-ups per second  RSS %.1f MB  PSS "
              "%.1f MB  %d threads%s\n",
              round, who, r.cpuMsPerSecond, r.wakeUpsPerSecond, r.rssMb, r.pssMb, r.threads,
              r.ok ? "" : "  (the program ended early)");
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
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  const int settle = argc > 3 ? std::max(0, std::atoi(argv[3])) : 5;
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
