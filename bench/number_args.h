// The arguments of a bench that takes plain numbers (counts, seconds, rounds) rather than Google
// Benchmark's flags. Read before anything starts: `--help` prints the usage and
// `--benchmark_list_tests` the bench's name, and neither starts a peer or measures; an argument
// that is not a number is refused with the usage, rather than read as 0. A bench that goes on
// to measure stops on Ctrl+C (interrupt.h).
#pragma once

#include "interrupt.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace vkxbench {

class NumberArgs {
public:
  NumberArgs(int argc, char** argv, const char* name, const char* usage) {
    for (int i = 1; i < argc; ++i) {
      const char* arg = argv[i];
      if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) {
        std::printf("usage: %s %s\n", name, usage);
        status_ = 0;
        return;
      }
      if (std::strncmp(arg, "--benchmark_list_tests", 22) == 0 &&
          std::strcmp(arg, "--benchmark_list_tests=false") != 0) {
        std::printf("%s\n", name);
        status_ = 0;
        return;
      }
      char* end = nullptr;
      const double value = std::strtod(arg, &end);
      if (end == arg || *end != '\0') {
        std::fprintf(stderr, "%s: not a number: %s\nusage: %s %s\n", name, arg, name, usage);
        status_ = 2;
        return;
      }
      values_.push_back(value);
    }
    StopOnInterrupt();
  }
  // True when the bench must end at once, with status().
  bool done() const { return status_ >= 0; }
  int status() const { return status_; }
  // The i-th number, or `fallback` when it was not given.
  double Get(std::size_t i, double fallback) const {
    return i < values_.size() ? values_[i] : fallback;
  }
  int Int(std::size_t i, int fallback) const { return static_cast<int>(Get(i, fallback)); }

private:
  std::vector<double> values_;
  int status_ = -1;
};

} // namespace vkxbench
