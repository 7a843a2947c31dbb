// The idle program beside an idle baresip, in turns: each round starts the softphone with a fresh
// HOME and no account (Qt's offscreen platform: the window is drawn, nothing shows) and baresip
// with no account, lets each settle, then measures it for S seconds (30 by default): CPU time
// per second (all threads, from the process's CPU clock), wake-ups per second (voluntary context
// switches of every thread), resident memory and threads at the end of the window. Which goes
// first alternates; R rounds (3 by default); each round printed, then the medians and, for ours,
// a per-thread table (which thread wakes and what it costs).
// Run by hand: bin/program_idle_bench [seconds] [rounds] [settle seconds]
#include "sip_peer_harness.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace sipharness;

namespace {

double Median(std::vector<double> v) {
  if (v.empty()) {
    return 0;
  }
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double ProcessCpuMs(pid_t pid) {
  clockid_t clock{};
  timespec t{};
  if (clock_getcpuclockid(pid, &clock) != 0 || clock_gettime(clock, &t) != 0) {
    return -1;
  }
  return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

// A "Name: value" field of /proc/<pid>/status (or of one of its tasks).
long StatusField(const std::string& statusPath, const std::string& name) {
  std::ifstream in(statusPath);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(name + ":", 0) == 0) {
      return std::atol(line.c_str() + name.size() + 1);
    }
  }
  return -1;
}

// Per thread (by name; threads of one name summed): run time (ns) and voluntary switches.
struct ThreadSample {
  double runNs = 0;
  long wakeUps = 0;
  int count = 0;
};
using ThreadTable = std::map<std::string, ThreadSample>;

ThreadTable Threads(pid_t pid) {
  ThreadTable table;
  const std::string base = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = opendir(base.c_str());
  if (!dir) {
    return table;
  }
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') {
      continue;
    }
    const std::string task = base + "/" + entry->d_name;
    std::string comm;
    std::getline(std::ifstream(task + "/comm"), comm);
    if (std::atol(entry->d_name) == pid) {
      comm += " (main)";
    }
    ThreadSample& row = table[comm];
    double ns = 0;
    std::ifstream(task + "/schedstat") >> ns;
    row.runNs += ns;
    row.wakeUps += std::max(0L, StatusField(task + "/status", "voluntary_ctxt_switches"));
    ++row.count;
  }
  closedir(dir);
  return table;
}

// One measured window of one program.
struct Idle {
  bool ok = false;
  double cpuMsPerSecond = 0;
  double wakeUpsPerSecond = 0;
  double rssMb = 0;
  int threads = 0;
  std::map<std::string, std::pair<double, double>> perThread; // name: CPU ms/s, wake-ups/s
};

Idle Measure(ChildProcess& process, int seconds) {
  Idle r;
  const pid_t pid = process.pid();
  const ThreadTable before = Threads(pid);
  const double cpu0 = ProcessCpuMs(pid);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double cpu1 = ProcessCpuMs(pid);
  const ThreadTable after = Threads(pid);
  const std::string status = "/proc/" + std::to_string(pid) + "/status";
  r.rssMb = double(StatusField(status, "VmRSS")) / 1024.0;
  r.threads = int(StatusField(status, "Threads"));
  r.ok = process.TryWait() == -1 && cpu0 >= 0 && cpu1 >= 0;
  r.cpuMsPerSecond = (cpu1 - cpu0) / seconds;
  for (const auto& [name, row] : after) {
    const auto it = before.find(name);
    const ThreadSample old = it == before.end() ? ThreadSample{} : it->second;
    const double wakes = double(row.wakeUps - old.wakeUps) / seconds;
    r.perThread[name] = {(row.runNs - old.runNs) / 1e6 / seconds, wakes};
    r.wakeUpsPerSecond += wakes;
  }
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
  std::printf("round %d %-8s %.3f ms CPU per second  %.1f wake-ups per second  RSS %.1f MB  %d "
              "threads%s\n",
              round, who, r.cpuMsPerSecond, r.wakeUpsPerSecond, r.rssMb, r.threads,
              r.ok ? "" : "  (the program ended early)");
  std::fflush(stdout);
}

void PrintMedian(const char* who, const std::vector<Idle>& rounds, bool perThread) {
  std::vector<double> cpu;
  std::vector<double> wakes;
  std::vector<double> rss;
  std::vector<double> threads;
  std::map<std::string, std::pair<std::vector<double>, std::vector<double>>> table;
  for (const Idle& r : rounds) {
    cpu.push_back(r.cpuMsPerSecond);
    wakes.push_back(r.wakeUpsPerSecond);
    rss.push_back(r.rssMb);
    threads.push_back(r.threads);
    for (const auto& [name, row] : r.perThread) {
      table[name].first.push_back(row.first);
      table[name].second.push_back(row.second);
    }
  }
  std::printf("median  %-8s %.3f ms CPU per second  %.1f wake-ups per second  RSS %.1f MB  %.0f "
              "threads  (%zu rounds)\n",
              who, Median(cpu), Median(wakes), Median(rss), Median(threads), rounds.size());
  if (!perThread) {
    return;
  }
  for (const auto& [name, row] : table) {
    std::printf("  thread %-28s %7.3f ms CPU per second  %5.1f wake-ups per second\n", name.c_str(),
                Median(row.first), Median(row.second));
  }
}

} // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  const int settle = argc > 3 ? std::max(0, std::atoi(argv[3])) : 5;
  std::printf("idle: the softphone (fresh HOME, no account, offscreen window) beside baresip (no "
              "account), %d s windows after %d s to settle, %d rounds in turns\n",
              seconds, settle, rounds);
  std::vector<Idle> ours;
  std::vector<Idle> theirs;
  bool ok = true;
  for (int round = 0; round < rounds; ++round) {
    for (int turn = 0; turn < 2; ++turn) {
      if ((turn == 0) == (round % 2 == 0)) {
        ours.push_back(RunOurs(seconds, settle));
        Print("ours", round, ours.back());
        ok = ok && ours.back().ok;
      } else {
        theirs.push_back(RunBaresip(seconds, settle));
        Print("baresip", round, theirs.back());
        ok = ok && theirs.back().ok;
      }
    }
  }
  PrintMedian("ours", ours, true);
  PrintMedian("baresip", theirs, false);
  return ok ? 0 : 1;
}
