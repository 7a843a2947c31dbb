// The threads of this process by name, read from /proc: the shared walk behind the tests'
// wake-up counts and the benches' per-thread figures (no test framework needed).
#pragma once

#include <dirent.h>

#include <fstream>
#include <string>

// Calls fn with the /proc folder ("/proc/self/task/<tid>") of every thread of this process
// named `name`; false when /proc cannot be read.
template <typename Fn> bool ForEachThreadNamed(const std::string& name, Fn fn) {
  DIR* tasks = opendir("/proc/self/task");
  if (!tasks) {
    return false;
  }
  while (dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.') {
      continue;
    }
    const std::string base = std::string("/proc/self/task/") + entry->d_name;
    std::string comm;
    std::getline(std::ifstream(base + "/comm"), comm);
    if (comm == name) {
      fn(base);
    }
  }
  closedir(tasks);
  return true;
}
