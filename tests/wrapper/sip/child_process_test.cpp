// The peers a test or benchmark starts through the harness end with it however it ends: Ctrl-C,
// a runner's SIGTERM, a time-out's SIGKILL, or an exit that skips every destructor. A starter
// process (a fork of this test) starts two peers, each a shell with a worker of its own, one of
// them from a thread that ends at once; the starter is then ended, and no process of either
// peer's group may be left. And starting a peer costs the starting process nothing afterwards:
// its pages stay its own.
#include "sip_peer_harness.h"

#include "../common/peer_reaper.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using sipharness::ChildProcess;
using namespace std::chrono_literals;

// The live (not yet reaped, not zombie) processes of process group `group`, from /proc.
int LiveMembers(pid_t group) {
  int members = 0;
  DIR* proc = opendir("/proc");
  if (!proc) {
    return -1;
  }
  while (dirent* entry = readdir(proc)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') {
      continue;
    }
    std::ifstream in(std::string("/proc/") + entry->d_name + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    const auto close = stat.rfind(')');
    if (close == std::string::npos) {
      continue;
    }
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    long parent = 0;
    long pgrp = 0;
    rest >> state >> parent >> pgrp;
    if (pgrp == group && state != 'Z' && state != 'X') {
      ++members;
    }
  }
  closedir(proc);
  return members;
}

template <typename Pred> bool Within(std::chrono::seconds limit, Pred done) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// The starter: starts the peers, reports their groups on `report`, then waits to be ended; a
// byte on `control` makes it exit at once, its peers still running.
[[noreturn]] void RunStarter(int report, int control) {
  const std::string log = "/dev/null";
  const std::vector<std::string> peer{"/bin/sh", "-c", "sleep 600 & sleep 600"};
  auto* fromMain = new ChildProcess; // never stopped here: the starter is ended instead
  auto* fromThread = new ChildProcess;
  bool started = fromMain->Start(peer, log);
  std::thread([&] { started = fromThread->Start(peer, log) && started; }).join();
  const pid_t groups[2] = {started ? fromMain->pid() : -1, started ? fromThread->pid() : -1};
  if (write(report, groups, sizeof groups) != sizeof groups) {
    _exit(2);
  }
  char byte = 0;
  if (read(control, &byte, 1) == 1) {
    std::exit(3);
  }
  _exit(4);
}

struct Ending {
  const char* name;
  int signal; // 0: the starter exits on its own, skipping the peers' destructors
};

class PeersEndWithTheirStarter : public testing::TestWithParam<Ending> {};

TEST_P(PeersEndWithTheirStarter, NoProcessOfTheirGroupsIsLeft) {
  const Ending ending = GetParam();
  int report[2];
  int control[2];
  ASSERT_EQ(pipe(report), 0);
  ASSERT_EQ(pipe(control), 0);
  const pid_t starter = fork();
  ASSERT_GE(starter, 0);
  if (starter == 0) {
    close(report[0]);
    close(control[1]);
    RunStarter(report[1], control[0]);
  }
  close(report[1]);
  close(control[0]);

  pid_t groups[2] = {-1, -1};
  pollfd ready{report[0], POLLIN, 0};
  ASSERT_EQ(poll(&ready, 1, 20000), 1) << "the starter did not report its peers";
  ASSERT_EQ(read(report[0], groups, sizeof groups), static_cast<ssize_t>(sizeof groups));
  ASSERT_GT(groups[0], 0);
  ASSERT_GT(groups[1], 0);
  // Each peer and its worker run (the shell may stay as a third), the one whose starting thread
  // has ended too.
  for (pid_t group : groups) {
    EXPECT_TRUE(Within(20s, [&] { return LiveMembers(group) >= 2; }))
        << "group " << group << ": " << LiveMembers(group) << " processes";
  }

  if (ending.signal == 0) {
    ASSERT_EQ(write(control[1], "x", 1), 1);
  } else {
    ASSERT_EQ(kill(starter, ending.signal), 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(starter, &status, 0), starter);
  if (ending.signal == 0) {
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status;
  } else {
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == ending.signal) << status;
  }
  for (pid_t group : groups) {
    EXPECT_TRUE(Within(20s, [&] { return LiveMembers(group) == 0; }))
        << "group " << group << " outlived its starter: " << LiveMembers(group)
        << " processes left";
    if (LiveMembers(group) > 0) {
      kill(-group, SIGKILL); // nothing is left behind by this test, whatever the outcome
    }
  }
  close(report[0]);
  close(control[1]);
}

INSTANTIATE_TEST_SUITE_P(Endings, PeersEndWithTheirStarter,
                         testing::Values(Ending{"Sigint", SIGINT}, Ending{"Sigterm", SIGTERM},
                                         Ending{"Sigkill", SIGKILL}, Ending{"Exit", 0}),
                         [](const testing::TestParamInfo<Ending>& info) {
                           return std::string(info.param.name);
                         });

// Writes `pages` fresh pages, starts a peer that ends at once, writes them again, and returns
// how many page faults the second writing took. Runs in a process of its own (a fork of the
// test), whose reaper, a fork made once at its first start as a benchmark makes it before it
// grows, is not what is measured.
[[noreturn]] void RunStarterOfOnePeer(std::size_t pages, int report) {
  vkxtest::PeerReaper::Prepare();
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  void* area =
      mmap(nullptr, pages * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (area == MAP_FAILED) {
    _exit(2);
  }
  madvise(area, pages * page, MADV_NOHUGEPAGE); // one fault per page, whatever the kernel's
  auto* bytes = static_cast<volatile char*>(area);
  const auto writeAll = [&](char value) {
    for (std::size_t i = 0; i < pages; ++i) {
      bytes[i * page] = value;
    }
  };
  const auto minorFaults = [] {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_minflt;
  };
  writeAll(1);
  ChildProcess peer;
  if (!peer.Start({"/bin/true"}, "/dev/null") || peer.Wait(20000) != 0) {
    _exit(3);
  }
  const long before = minorFaults();
  writeAll(2);
  const long faults = minorFaults() - before;
  _exit(write(report, &faults, sizeof faults) == sizeof faults ? 0 : 4);
}

// A benchmark starts its peers between the rounds it times: were a peer forked, every page of
// the benchmark would turn copy-on-write, and the benchmark alone (not its peers, in processes
// of their own) would fault on each page it writes afterwards.
TEST(ChildProcessStart, LeavesTheStartersPagesItsOwn) {
  constexpr std::size_t kPages = 4096;
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  const pid_t starter = fork();
  ASSERT_GE(starter, 0);
  if (starter == 0) {
    close(report[0]);
    RunStarterOfOnePeer(kPages, report[1]);
  }
  close(report[1]);
  long faults = -1;
  pollfd ready{report[0], POLLIN, 0};
  if (poll(&ready, 1, 20000) == 1) {
    EXPECT_EQ(read(report[0], &faults, sizeof faults), static_cast<ssize_t>(sizeof faults));
  } else {
    ADD_FAILURE() << "the starter did not report";
    kill(starter, SIGKILL);
  }
  close(report[0]);
  int status = 0;
  ASSERT_EQ(waitpid(starter, &status, 0), starter);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_GE(faults, 0);
  EXPECT_LT(faults, static_cast<long>(kPages / 8))
      << "writing " << kPages << " pages faulted after a peer was started";
}

} // namespace
