// How often this process's threads of one name went to sleep and were woken: the sum of their
// voluntary context switches, read from /proc. Threads of the core are named, so a test can
// count what one kind of thread costs while the program idles.
#pragma once

#include <dirent.h>

#include <fstream>
#include <string>

// -1 when /proc cannot be read; 0 also when no thread has that name.
inline long long ThreadWakeups(const std::string& name) {
  long long total = 0;
  DIR* tasks = opendir("/proc/self/task");
  if (!tasks) {
    return -1;
  }
  while (dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.') {
      continue;
    }
    const std::string base = std::string("/proc/self/task/") + entry->d_name;
    std::string comm;
    std::getline(std::ifstream(base + "/comm"), comm);
    if (comm != name) {
      continue;
    }
    std::ifstream status(base + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) {
        total += std::stoll(line.substr(line.find(':') + 1));
      }
    }
  }
  closedir(tasks);
  return total;
}
