// The loader of the libraries the core uses only on demand: each is loaded once, from whichever
// thread asks first, with every function it is asked for or none, and a library that cannot be
// used is reported once while every call answers the caller's failure value.
#include "on_demand_library.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

double Cosine(const vkx::OnDemandLibrary& library) {
  return library.Pass<double (*)(double)>(0, -2.0, 0.0);
}

TEST(OnDemandLibrary, LoadsOnceWithEveryFunctionOrReportsWhyOnce) {
  const struct {
    const char* what;
    const char* file;
    std::vector<const char*> names;
    bool loaded;
    const char* reason; // part of the one report, when not loaded
  } cases[] = {
      {"a library with every function", "libm.so.6", {"cos", "sin"}, true, nullptr},
      {"a missing library", "libvkx-missing.so.9", {"cos", "sin"}, false, "libvkx-missing.so.9"},
      {"a library lacking one function",
       "libm.so.6",
       {"cos", "vkx_no_such_function"},
       false,
       "libm.so.6 lacks the function vkx_no_such_function"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::atomic<int> reports{0};
    std::string reason;
    const vkx::OnDemandLibrary library(c.file, {c.names[0], c.names[1]},
                                       [&](const std::string& why) {
                                         ++reports;
                                         reason = why;
                                       });
    // Many threads ask at once, and again: one load, one report.
    std::atomic<int> answeredOne{0};
    std::atomic<int> answeredFailure{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 50; ++i) {
          const double answer = Cosine(library);
          ++(answer == 1.0 ? answeredOne : answeredFailure);
        }
      });
    }
    for (std::thread& thread : threads) {
      thread.join();
    }
    EXPECT_EQ(library.Loaded(), c.loaded);
    EXPECT_EQ(answeredOne, c.loaded ? 400 : 0);
    EXPECT_EQ(answeredFailure, c.loaded ? 0 : 400);
    EXPECT_EQ(reports, c.loaded ? 0 : 1);
    if (c.reason) {
      EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
    }
  }
}

} // namespace
