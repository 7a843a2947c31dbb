// What another process costs, read from /proc and its CPU clock: the figures the program
// benches set beside baresip's (CPU time of the whole process, and per thread name the
// scheduler's run time and the voluntary switches, each one a wake-up).
#pragma once

#include <dirent.h>
#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace vkxbench {

inline double Median(std::vector<double> v) {
  if (v.empty()) {
    return 0;
  }
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// CPU time so far (ms) of every thread of `pid`, from its CPU clock; -1 when it cannot be read.
inline double ProcessCpuMs(pid_t pid) {
  clockid_t clock{};
  timespec t{};
  if (clock_getcpuclockid(pid, &clock) != 0 || clock_gettime(clock, &t) != 0) {
    return -1;
  }
  return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

// A "Name: value" field of a /proc status file; -1 when absent.
inline long StatusField(const std::string& statusPath, const std::string& name) {
  std::ifstream in(statusPath);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(name + ":", 0) == 0) {
      return std::atol(line.c_str() + name.size() + 1);
    }
  }
  return -1;
}

// Per thread name (threads of one name summed; the main thread marked "(main)"): run time (ns)
// and voluntary switches so far.
struct ThreadSample {
  double runNs = 0;
  long wakeUps = 0;
};
using ThreadTable = std::map<std::string, ThreadSample>;

inline ThreadTable Threads(pid_t pid) {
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
  }
  closedir(dir);
  return table;
}

// One measured window of a process: CPU ms and wake-ups per second, and per thread name.
struct ProcessWindow {
  bool ok = false;
  double cpuMsPerSecond = 0;
  double wakeUpsPerSecond = 0;
  std::map<std::string, std::pair<double, double>> perThread; // CPU ms/s, wake-ups/s
};

// Measures `pid` over the next `seconds` (sleeping meanwhile).
template <typename Sleep> ProcessWindow MeasureProcess(pid_t pid, int seconds, Sleep sleep) {
  ProcessWindow w;
  const ThreadTable before = Threads(pid);
  const double cpu0 = ProcessCpuMs(pid);
  sleep(seconds);
  const double cpu1 = ProcessCpuMs(pid);
  const ThreadTable after = Threads(pid);
  w.ok = cpu0 >= 0 && cpu1 >= 0;
  w.cpuMsPerSecond = (cpu1 - cpu0) / seconds;
  for (const auto& [name, row] : after) {
    const auto it = before.find(name);
    const ThreadSample old = it == before.end() ? ThreadSample{} : it->second;
    const double wakes = double(row.wakeUps - old.wakeUps) / seconds;
    w.perThread[name] = {(row.runNs - old.runNs) / 1e6 / seconds, wakes};
    w.wakeUpsPerSecond += wakes;
  }
  return w;
}

// Medians over the windows: CPU, wake-ups, and per thread (rows below both floors left out).
struct ProcessMedians {
  double cpuMsPerSecond = 0;
  double wakeUpsPerSecond = 0;
  std::map<std::string, std::pair<double, double>> perThread;
};

inline ProcessMedians MediansOf(const std::vector<ProcessWindow>& windows) {
  ProcessMedians m;
  std::vector<double> cpu;
  std::vector<double> wakes;
  std::map<std::string, std::pair<std::vector<double>, std::vector<double>>> table;
  for (const ProcessWindow& w : windows) {
    cpu.push_back(w.cpuMsPerSecond);
    wakes.push_back(w.wakeUpsPerSecond);
    for (const auto& [name, row] : w.perThread) {
      table[name].first.push_back(row.first);
      table[name].second.push_back(row.second);
    }
  }
  m.cpuMsPerSecond = Median(cpu);
  m.wakeUpsPerSecond = Median(wakes);
  for (const auto& [name, row] : table) {
    const double ms = Median(row.first);
    const double wk = Median(row.second);
    if (ms >= 0.005 || wk >= 0.05) {
      m.perThread[name] = {ms, wk};
    }
  }
  return m;
}

// What a process holds of one mapped file (or of the anonymous or named kernel mappings, by
// their name: "[heap]", "[stack]", "[anon]"), summed over its mappings, in kB.
struct MappingFigures {
  long rssKb = 0;
  long pssKb = 0;
  long ussKb = 0; // private clean and private dirty
  long privateDirtyKb = 0;
  MappingFigures& operator+=(const MappingFigures& o) {
    rssKb += o.rssKb;
    pssKb += o.pssKb;
    ussKb += o.ussKb;
    privateDirtyKb += o.privateDirtyKb;
    return *this;
  }
};
using MappingTable = std::map<std::string, MappingFigures>;

// Per mapped file of `pid`, from /proc/PID/smaps; empty when it cannot be read.
inline MappingTable Mappings(pid_t pid) {
  MappingTable table;
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
  std::string line;
  MappingFigures* current = nullptr;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string first;
    words >> first;
    if (first.empty()) {
      continue;
    }
    if (first.back() != ':') {
      // A mapping's header: range, rights, offset, device, inode and the name, if any.
      std::string skip;
      std::string name;
      words >> skip >> skip >> skip >> skip;
      std::getline(words >> std::ws, name);
      current = &table[name.empty() ? "[anon]" : name];
      continue;
    }
    if (!current) {
      continue;
    }
    long kb = 0;
    words >> kb;
    if (first == "Rss:") {
      current->rssKb += kb;
    } else if (first == "Pss:") {
      current->pssKb += kb;
    } else if (first == "Private_Clean:") {
      current->ussKb += kb;
    } else if (first == "Private_Dirty:") {
      current->ussKb += kb;
      current->privateDirtyKb += kb;
    }
  }
  return table;
}

// How many processes of the machine, other than `except`, map a file whose path holds `part`
// (what the PSS of that file's pages is shared among); those whose maps cannot be read are not
// counted.
inline int ProcessesMapping(const std::string& part, std::initializer_list<pid_t> except) {
  int count = 0;
  DIR* dir = opendir("/proc");
  if (!dir) {
    return -1;
  }
  while (dirent* entry = readdir(dir)) {
    const pid_t pid = static_cast<pid_t>(std::atol(entry->d_name));
    if (pid <= 0 || std::find(except.begin(), except.end(), pid) != except.end()) {
      continue;
    }
    std::ifstream maps(std::string("/proc/") + entry->d_name + "/maps");
    std::string line;
    while (std::getline(maps, line)) {
      if (line.find(part) != std::string::npos) {
        ++count;
        break;
      }
    }
  }
  closedir(dir);
  return count;
}

} // namespace vkxbench
