// The hang guard ends a test held in one step, or one that runs beyond its whole limit, with a
// report that names the step, adds the test's own report and lists the process's threads with
// the functions each is in; a test that keeps moving is left alone. Each row runs in a process of
// its own that ends by itself (exit 0) after a bounded number of passes when the guard does not end
// it first.
#include "hang_guard.h"

#include <gtest/gtest.h>

#include <chrono>
#include <pthread.h>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
using vkxtest::HangGuard;

struct Row {
  const char* Label;
  HangGuard::Limits Limits;
  // The held thread reports progress at every pass of its loop.
  bool Progressing;
  int ExitCode;
  const char* Report; // what the process writes, as a regular expression
};

std::ostream& operator<<(std::ostream& out, const Row& row) {
  return out << row.Label;
}

// The test's thread names its step and then stays in it (or moves within it) for up to 3,000
// passes of 10 ms, on a thread of its own with a name the report must list.
[[noreturn]] void RunHeld(const Row& row) {
  std::thread held([&row] {
    pthread_setname_np(pthread_self(), "held-by-test");
    HangGuard guard(row.Limits);
    guard.OnHang([] { HangGuard::Write("the far end's log\n"); });
    guard.Step("waiting for the far end's BYE");
    for (int pass = 0; pass < (row.Progressing ? 100 : 3000); ++pass) {
      std::this_thread::sleep_for(10ms);
      if (row.Progressing) {
        guard.Progress();
      }
    }
  });
  held.join();
  std::exit(0);
}

class HangGuardTest : public testing::TestWithParam<Row> {};

TEST_P(HangGuardTest, EndsAHeldTestNamingItsStep) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const Row& row = GetParam();
  EXPECT_EXIT(RunHeld(row), testing::ExitedWithCode(row.ExitCode), row.Report);
}

const Row kRows[] = {
    {"HeldInOneStep",
     {500ms, 0ms},
     false,
     HangGuard::kExitCode,
     "no progress for [0-9.]+ s .* at: waiting for the far end's BYE\nthe far end's log\n(.|\n)*"
     "--- thread [0-9]+ \"held-by-test\"[^\n]*\n(  [^\n]*\n)*  "
     "[^\n]*hang_guard_test\\.cpp:[0-9]+(.|\n)*"
     "the process ends here"},
    {"MovingBeyondTheWholeLimit",
     {60s, 500ms},
     true,
     HangGuard::kExitCode,
     "beyond its limit of 0.5 s, and is at: waiting for the far end's BYE"},
    {"MovingWithinItsLimits", {5s, 0ms}, true, 0, ""},
};

INSTANTIATE_TEST_SUITE_P(Rows, HangGuardTest, testing::ValuesIn(kRows),
                         [](const testing::TestParamInfo<Row>& info) {
                           return std::string(info.param.Label);
                         });

} // namespace
