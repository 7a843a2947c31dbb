// The main function of the Google Benchmark programs: runs the benchmarks with the console
// reporter and ends with a non-zero status when one of them did not do its work, so that a
// broken benchmark is not simply timed. A benchmark reports that with SkipWithError, or with an
// "ok" counter of 0 (a fax call that did not complete, a codec that refused its input).
#pragma once

#include "interrupt.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

namespace vkxbench {

class CheckingReporter : public benchmark::ConsoleReporter {
public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred) {
        failures_.push_back(run.benchmark_name() + ": " + run.error_message);
        continue;
      }
      // Only a measured run says whether its work completed: the summary rows of repetitions
      // (mean, median, spread) carry the counter's statistics, and the spread of runs that all
      // succeeded is 0.
      const auto ok = run.counters.find("ok");
      if (run.run_type == Run::RT_Iteration && ok != run.counters.end() && ok->second.value == 0) {
        failures_.push_back(run.benchmark_name() + ": its work did not complete (ok = 0)");
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  const std::vector<std::string>& failures() const { return failures_; }

private:
  std::vector<std::string> failures_;
};

// True when the command line asks only for the list of benchmarks or for the usage: the bench
// then prepares and starts nothing, and RunBenchmarks lists or prints the usage and ends.
inline bool OnlyListing(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h" ||
        (arg.rfind("--benchmark_list_tests", 0) == 0 && arg != "--benchmark_list_tests=false")) {
      return true;
    }
  }
  return false;
}

// Runs the benchmarks chosen on the command line; 0 when every one did its work, 1 otherwise
// (and for arguments the library does not know). The failures are written to `report`.
inline int RunBenchmarks(int argc, char** argv, std::FILE* report = stderr) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  StopOnInterrupt();
  CheckingReporter reporter;
  const size_t ran = benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  for (const std::string& failure : reporter.failures()) {
    std::fprintf(report, "FAILED %s\n", failure.c_str());
  }
  if (ran == 0) {
    std::fprintf(report, "FAILED no benchmark matched\n");
    return 1;
  }
  return reporter.failures().empty() ? 0 : 1;
}

} // namespace vkxbench
