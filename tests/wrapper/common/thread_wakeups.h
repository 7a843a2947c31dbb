// How often this process's threads of one name went to sleep and were woken: the sum of their
// voluntary context switches, read from /proc. Threads of the core are named, so a test can
// count what one kind of thread costs while the program idles.
#pragma once

#include "thread_proc.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

// -1 when /proc cannot be read; 0 also when no thread has that name.
inline long long ThreadWakeups(const std::string& name) {
  long long total = 0;
  const bool read = ForEachThreadNamed(name, [&total](const std::string& base) {
    std::ifstream status(base + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) {
        total += std::stoll(line.substr(line.find(':') + 1));
      }
    }
  });
  return read ? total : -1;
}

// A thread of the core and how often it may wake while the process idles `seconds`.
struct IdleWakeupBound {
  const char* thread;
  const char* property; // the test property its count is recorded under
  long long bound;
};

// Lets the process idle `seconds` and checks each named thread against its bound (every thread
// must exist). Call through ASSERT_NO_FATAL_FAILURE.
inline void ExpectThreadsHardlyWake(std::initializer_list<IdleWakeupBound> threads, int seconds) {
  std::vector<long long> before;
  for (const IdleWakeupBound& t : threads) {
    before.push_back(ThreadWakeups(t.thread));
    ASSERT_GT(before.back(), 0) << "no thread named " << t.thread;
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  auto first = before.begin();
  for (const IdleWakeupBound& t : threads) {
    const long long woken = ThreadWakeups(t.thread) - *first++;
    ::testing::Test::RecordProperty(t.property, static_cast<int>(woken));
    EXPECT_LE(woken, t.bound) << t.thread << " wake-ups in " << seconds << " s";
  }
}
