// The idle program beside an idle baresip, in turns: each round starts the softphone with a fresh
// HOME and no account, in a desktop session of the bench's own as a user runs it (its window
// shown on a private Xvfb, a private session bus for its D-Bus service), and beside it, at the
// same time, the window floor: a Qt Widgets program showing one empty window of the main
// window's size on the same display and running only the program's two GUI timers (50 ms poll,
// 500 ms refresh) with empty handlers. The two are measured in the same window and their memory
// read at the same moment, so that both see the same other processes: PSS shares each
// library's pages among every process of the machine that maps them (the two measured ones
// among them), so a floor measured alone while other Qt programs run shows a third of the PSS
// it shows on a quiet machine, and a ratio of figures read at different moments means nothing.
// In turns with that pair: baresip with no account, the same timers in a bare Qt event loop,
// and a bare thread sleeping 50 ms at a time (the kernel's own price of those wake-ups). Each
// settles, then is measured for S seconds (30 by default): CPU time per second (all threads,
// from the process's CPU clock), wake-ups per second (voluntary context switches of every
// thread), resident, proportional (PSS) and private memory (USS: the pages no other process
// maps; of them, private dirty: the heap and other pages the process wrote) and threads at the
// end of the window. Private dirty does not move with what else runs; USS moves a little (a
// library page another process touches too is no longer private). Each paired round also
// prints how many other processes map Qt's core library then (what PSS is shared with). Which
// goes first alternates; R rounds (3 by default); each round printed, then the
// medians, for ours a per-thread table (which thread wakes and what it costs) and, from the
// last round, a per-mapping table of ours beside the window floor (what is ours), ours
// against the timers' floors as ratios, and the median of the per-round ratios of ours to the
// window floor read beside it. Run by hand:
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

// The CPU and wake-ups of the next `seconds` of `process`; its memory is read after, by
// ReadMemory.
Idle MeasureWindow(ChildProcess& process, int seconds) {
  Idle r;
  static_cast<vkxbench::ProcessWindow&>(r) = vkxbench::MeasureProcess(
      process.pid(), seconds, [](int s) { std::this_thread::sleep_for(std::chrono::seconds(s)); });
  return r;
}

// The memory and threads of `process` now, into `r`; `r.ok` false when they could not be read
// or the process has ended.
void ReadMemory(ChildProcess& process, Idle& r) {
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
}

Idle Measure(ChildProcess& process, int seconds) {
  Idle r = MeasureWindow(process, seconds);
  ReadMemory(process, r);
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

// Starts `command` with HOME and XDG_RUNTIME_DIR in a fresh folder of its own, its output to
// `logName` there; the folder in `dir`.
bool StartInFreshHome(ChildProcess& process, const std::vector<std::string>& command,
                      const char* logName, std::string& dir) {
  dir = MakeTempDir();
  const std::string runtime = dir + "/runtime";
  mkdir(runtime.c_str(), 0700);
  setenv("HOME", dir.c_str(), 1);
  setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  return process.Start(command, dir + "/" + logName);
}

// The program and the window floor, started together, measured in the same window and their
// memory read one right after the other, with per mapping the last round's figures of both.
struct Pair {
  Idle ours;
  Idle window;
  int qtSharers = -1; // other processes mapping Qt's core library when the memory was read
  vkxbench::MappingTable oursMappings;
  vkxbench::MappingTable windowMappings;
};

Pair RunOursBesideWindow(int seconds, int settle) {
  Pair pair;
  ChildProcess program;
  ChildProcess window;
  std::string home;
  std::string windowDir;
  const char* other = std::getenv("VKX_IDLE_BENCH_PROGRAM");
  if (!StartInFreshHome(program, {other && *other ? other : VKX_PROGRAM}, "program.log", home) ||
      !StartInFreshHome(window, {VKX_WINDOW_TIMERS}, "timers.log", windowDir)) {
    return pair;
  }
  std::this_thread::sleep_for(std::chrono::seconds(settle));
  std::thread floor([&] { pair.window = MeasureWindow(window, seconds); });
  pair.ours = MeasureWindow(program, seconds);
  floor.join();
  // Back to back, so that both see the same other processes.
  ReadMemory(program, pair.ours);
  ReadMemory(window, pair.window);
  pair.qtSharers = vkxbench::ProcessesMapping("libQt6Core.so", {program.pid(), window.pid()});
  pair.oursMappings = vkxbench::Mappings(program.pid());
  pair.windowMappings = vkxbench::Mappings(window.pid());
  if (pair.window.ok && pair.window.cpuMsPerSecond <= 0) {
    std::fprintf(stderr, "the window floor showed no CPU in its window: nothing was read\n");
    pair.window.ok = false;
  }
  if (pair.ours.ok &&
      !AnswersOnItsClock("the program", program, kOurSipPort, home + "/program.log", pair.ours)) {
    pair.ours.ok = false;
  }
  program.Stop();
  window.Stop();
  return pair;
}

// The floors in turns: an event loop with only the program's 50 ms and 500 ms GUI timers, empty
// (`bare` false), or a thread that only sleeps 50 ms at a time, without Qt (`bare` true). Each
// wakes 20 times a second: a window without CPU read nothing.
Idle RunFloor(int seconds, int settle, bool bare) {
  ChildProcess timers;
  std::string dir;
  std::vector<std::string> command{VKX_EMPTY_TIMERS};
  if (bare) {
    command.push_back("bare");
  }
  if (!StartInFreshHome(timers, command, "timers.log", dir)) {
    return {};
  }
  std::this_thread::sleep_for(std::chrono::seconds(settle));
  Idle r = Measure(timers, seconds);
  if (r.ok && r.cpuMsPerSecond <= 0) {
    std::fprintf(stderr, "the %s floor showed no CPU in its window: nothing was read\n",
                 bare ? "bare" : "timers");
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

// Per mapping of the last paired round: ours beside the window floor's figures for the same
// file, in kB, the mappings ours holds beyond the floor first (by PSS), the rest summed.
void PrintMappings(const Pair& pair) {
  struct Row {
    std::string name;
    vkxbench::MappingFigures ours;
    vkxbench::MappingFigures floor;
  };
  std::vector<Row> rows;
  for (const auto& [name, figures] : pair.oursMappings) {
    const auto it = pair.windowMappings.find(name);
    rows.push_back(
        {name, figures, it == pair.windowMappings.end() ? vkxbench::MappingFigures{} : it->second});
  }
  for (const auto& [name, figures] : pair.windowMappings) {
    if (!pair.oursMappings.count(name)) {
      rows.push_back({name, {}, figures});
    }
  }
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    return a.ours.pssKb - a.floor.pssKb > b.ours.pssKb - b.floor.pssKb;
  });
  std::printf("per mapping, last round (kB): ours RSS / PSS / USS / private dirty, the window "
              "floor's PSS / USS of the same mapping; mappings the floor has not: floor -\n");
  constexpr std::size_t kShown = 30;
  vkxbench::MappingFigures rest;
  vkxbench::MappingFigures restFloor;
  vkxbench::MappingFigures all;
  vkxbench::MappingFigures allFloor;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    all += row.ours;
    allFloor += row.floor;
    if (i >= kShown) {
      rest += row.ours;
      restFloor += row.floor;
      continue;
    }
    const bool floorHasIt = pair.windowMappings.count(row.name) != 0;
    char floor[48] = "       -        -";
    if (floorHasIt) {
      std::snprintf(floor, sizeof floor, "%8ld %8ld", row.floor.pssKb, row.floor.ussKb);
    }
    std::printf("  %-58.58s %7ld %7ld %7ld %7ld   %s\n",
                row.name.size() > 58 ? row.name.substr(row.name.size() - 58).c_str()
                                     : row.name.c_str(),
                row.ours.rssKb, row.ours.pssKb, row.ours.ussKb, row.ours.privateDirtyKb, floor);
  }
  std::printf("  %-58s %7ld %7ld %7ld %7ld   %8ld %8ld\n", "(the other mappings)", rest.rssKb,
              rest.pssKb, rest.ussKb, rest.privateDirtyKb, restFloor.pssKb, restFloor.ussKb);
  std::printf("  %-58s %7ld %7ld %7ld %7ld   %8ld %8ld\n", "(all)", all.rssKb, all.pssKb, all.ussKb,
              all.privateDirtyKb, allFloor.pssKb, allFloor.ussKb);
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
      "session bus) and beside it at the same time the window floor (a shown Qt window running "
      "only the program's GUI timers), both measured in the same window and read at the same "
      "moment; in turns with them baresip (no account), an event loop with only the program's "
      "GUI timers, and a bare 20 Hz sleeper; %d s windows after %d s to settle, %d rounds\n",
      seconds, settle, rounds);
  std::vector<Idle> ours;
  std::vector<Idle> window;
  std::vector<Idle> baresip;
  std::vector<Idle> timers;
  std::vector<Idle> bare;
  Pair last;
  bool ok = true;
  const std::vector<std::function<void(int)>> turns{
      [&](int round) {
        Pair pair = RunOursBesideWindow(seconds, settle);
        ours.push_back(pair.ours);
        window.push_back(pair.window);
        Print("ours", round, pair.ours);
        Print("window", round, pair.window);
        std::printf("round %d (read at the same moment; libQt6Core mapped by %d other processes "
                    "then)\n",
                    round, pair.qtSharers);
        ok = ok && pair.ours.ok && pair.window.ok;
        last = std::move(pair);
      },
      [&](int round) {
        baresip.push_back(RunBaresip(seconds, settle));
        Print("baresip", round, baresip.back());
        ok = ok && baresip.back().ok;
      },
      [&](int round) {
        timers.push_back(RunFloor(seconds, settle, false));
        Print("timers", round, timers.back());
        ok = ok && timers.back().ok;
      },
      [&](int round) {
        bare.push_back(RunFloor(seconds, settle, true));
        Print("bare", round, bare.back());
        ok = ok && bare.back().ok;
      },
  };
  const std::size_t n = turns.size();
  // All in turns, the order moved on by one each round.
  for (int round = 0; round < rounds && !vkxbench::Interrupted(); ++round) {
    for (std::size_t turn = 0; turn < n && !vkxbench::Interrupted(); ++turn) {
      turns[(turn + std::size_t(round)) % n](round);
    }
  }
  const std::vector<std::pair<const char*, const std::vector<Idle>*>> all{{"ours", &ours},
                                                                          {"baresip", &baresip},
                                                                          {"timers", &timers},
                                                                          {"window", &window},
                                                                          {"bare", &bare}};
  for (const auto& [name, rows] : all) {
    if (rows->empty()) { // interrupted before every contender had its turn
      vkxbench::ReportInterrupted();
      return vkxbench::InterruptedStatus();
    }
    PrintMedian(name, *rows, rows == &ours);
  }
  PrintMappings(last);
  // Ours against the floors that run the same two timers and nothing else, without and with a
  // window (the window floor's figures read at the same moments as ours).
  const IdleMedians o = MediansOf(ours);
  auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
  for (const auto& [name, rows] : {std::pair{"timers", &timers}, std::pair{"window", &window}}) {
    const IdleMedians t = MediansOf(*rows);
    std::printf("ratio   ours / %-7s CPU %.2f  wake-ups %.2f  PSS %.2f  RSS %.2f  USS %.2f  "
                "private dirty %.2f  threads %.0f / %.0f\n",
                name, ratio(o.process.cpuMsPerSecond, t.process.cpuMsPerSecond),
                ratio(o.process.wakeUpsPerSecond, t.process.wakeUpsPerSecond),
                ratio(o.pssMb, t.pssMb), ratio(o.rssMb, t.rssMb), ratio(o.ussMb, t.ussMb),
                ratio(o.privateDirtyMb, t.privateDirtyMb), o.threads, t.threads);
  }
  // The window floor ran beside ours and was read at the same moments: each round's ratio
  // compares like with like (the same load, the same other processes sharing the libraries),
  // so their median is the figure to quote; the ratio of the two medians above may pair a
  // quiet round of one with a busy round of the other.
  std::vector<double> cpuRatios;
  std::vector<double> pssRatios;
  std::vector<double> rssRatios;
  for (std::size_t i = 0; i < ours.size() && i < window.size(); ++i) {
    if (ours[i].ok && window[i].ok && window[i].cpuMsPerSecond > 0 && window[i].pssMb > 0) {
      cpuRatios.push_back(ours[i].cpuMsPerSecond / window[i].cpuMsPerSecond);
      pssRatios.push_back(ours[i].pssMb / window[i].pssMb);
      rssRatios.push_back(ours[i].rssMb / window[i].rssMb);
    }
  }
  if (!cpuRatios.empty()) {
    std::printf("paired  ours / window  median of the per-round ratios (read at the same "
                "moment): CPU %.2f  PSS %.2f  RSS %.2f  (%zu rounds)\n",
                vkxbench::Median(cpuRatios), vkxbench::Median(pssRatios),
                vkxbench::Median(rssRatios), cpuRatios.size());
  }
  std::printf("(timers: a Qt event loop running only the program's 50 ms poll and 500 ms refresh "
              "timers, empty: the price of their wake-ups on this machine; window: the same in a "
              "Qt Widgets program showing one empty window of the main window's size, run beside "
              "ours and read at the same moments; bare: a thread that only sleeps 50 ms at a "
              "time, without Qt: the price of 20 wake-ups a second in the kernel alone)\n");
  if (vkxbench::Interrupted()) {
    vkxbench::ReportInterrupted();
    return vkxbench::InterruptedStatus();
  }
  return ok ? 0 : 1;
}
