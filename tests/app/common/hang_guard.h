// A guard against a test that waits for ever. A test's own waits are bounded, but a call can still
// keep its thread for good (an event handler of the program, a call into the program or the core,
// a peer's start or stop), and a runner that kills the test at its time-out then reports only
// "Timeout", with none of the test's output saying where it was. The guard watches from a thread
// of its own: the test names each step before it takes it and reports progress while it waits;
// when the test makes no progress for the step limit, or runs into the whole-test limit (set below
// the runner's time-out), the guard ends the process with a failure that names the step it was
// at, with the name, kernel wait and stack of every thread of the process. The peers the test
// started end with it (see peer_reaper.h).
//
// The guard's thread sleeps until the earliest moment a limit could be reached, so a test that
// keeps its steps short wakes it a few times at most.
#pragma once

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <execinfo.h>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <string>
#include <sys/syscall.h>
#include <thread>
#include <time.h>
#include <unistd.h>

namespace vkxtest {

class HangGuard {
public:
  using Clock = std::chrono::steady_clock;
  // What the guard's failure ends the process with.
  static constexpr int kExitCode = 3;

  struct Limits {
    // Longest time without progress: the test held inside one call.
    std::chrono::milliseconds Step;
    // Longest time of the whole test; zero for none.
    std::chrono::milliseconds Whole;
  };

  // The limits for a test run by the project's runner: the whole test ends a tenth (at least
  // ten seconds) before the runner's time-out, given in seconds by VKX_TEST_TIMEOUT_S; a test run
  // by hand has no whole-test limit. `step` is never longer than the whole.
  static Limits FromEnvironment(std::chrono::milliseconds step) {
    Limits limits{step, std::chrono::milliseconds(0)};
    const char* timeout = std::getenv("VKX_TEST_TIMEOUT_S");
    const long seconds = timeout ? std::strtol(timeout, nullptr, 10) : 0;
    if (seconds > 0) {
      limits.Whole = std::chrono::milliseconds(seconds * 1000 - std::max(seconds * 100, 10000L));
      limits.Whole = std::max(limits.Whole, std::chrono::milliseconds(1000));
      limits.Step = std::min(limits.Step, limits.Whole);
    }
    return limits;
  }

  explicit HangGuard(Limits limits) : limits_(limits), started_(Clock::now()) {
    lastProgress_ = started_;
    // The unwinder loads its library on first use: never for the first time inside a hang, where
    // the held thread may keep the loader's lock.
    void* frames[2];
    backtrace(frames, 2);
    thread_ = std::thread([this] { Watch(); });
  }
  ~HangGuard() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopped_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  HangGuard(const HangGuard&) = delete;
  HangGuard& operator=(const HangGuard&) = delete;

  // The test is about to do `what` (a wait, a call into the program, a peer's start): what the
  // failure names when the test is held there. Counts as progress.
  void Step(std::string what) {
    std::lock_guard<std::mutex> lock(mutex_);
    step_ = std::move(what);
    lastProgress_ = Clock::now();
  }
  // The test is still moving within its step (its wait ran the event loop once more).
  void Progress() {
    std::lock_guard<std::mutex> lock(mutex_);
    lastProgress_ = Clock::now();
  }
  // What the failure adds after naming the step (the logs of the program and its peers), run on
  // the guard's thread: it must not need the held thread.
  void OnHang(std::function<void()> report) {
    std::lock_guard<std::mutex> lock(mutex_);
    report_ = std::move(report);
  }

  // Writes straight to the process's stderr, past any lock of its stdio.
  static void Write(const char* text) {
    std::size_t left = std::strlen(text);
    while (left > 0) {
      const ssize_t n = ::write(2, text, left);
      if (n <= 0) {
        return;
      }
      text += n;
      left -= static_cast<std::size_t>(n);
    }
  }

private:
  void Watch() {
    pthread_setname_np(pthread_self(), "vkx-hang-guard");
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopped_) {
      // No progress is looked for before it could be missing: the guard wakes at the earliest
      // moment a limit could be reached, and looks again from there.
      Clock::time_point due = lastProgress_ + limits_.Step;
      if (limits_.Whole.count() > 0) {
        due = std::min(due, started_ + limits_.Whole);
      }
      if (wake_.wait_until(lock, due, [this] { return stopped_; })) {
        return;
      }
      const Clock::time_point now = Clock::now();
      const bool stuck = now - lastProgress_ >= limits_.Step;
      const bool late = limits_.Whole.count() > 0 && now - started_ >= limits_.Whole;
      if (stuck || late) {
        const std::string step = step_;
        const std::function<void()> report = report_;
        const auto still = std::chrono::duration_cast<std::chrono::seconds>(now - lastProgress_);
        const auto ran = std::chrono::duration_cast<std::chrono::seconds>(now - started_);
        lock.unlock();
        Fail(step, report, stuck, still.count(), ran.count());
      }
    }
  }

  [[noreturn]] void Fail(const std::string& step, const std::function<void()>& report, bool stuck,
                         long stillSeconds, long ranSeconds) {
    char text[1024];
    if (stuck) {
      std::snprintf(text, sizeof text,
                    "\nHANG: the test made no progress for %ld s (of %ld s it ran) at: %s\n",
                    stillSeconds, ranSeconds, step.c_str());
    } else {
      std::snprintf(text, sizeof text,
                    "\nHANG: the test ran %ld s, beyond its limit of %.1f s, and is at: %s\n",
                    ranSeconds, static_cast<double>(limits_.Whole.count()) / 1000, step.c_str());
    }
    Write(text);
    if (report) {
      report();
    }
    DumpThreads();
    Write("HANG: the process ends here\n");
    ::_exit(kExitCode);
  }

  // The contents of a small /proc file, its last newline dropped.
  static std::string ReadProc(const std::string& path) {
    char buffer[256];
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      return {};
    }
    const ssize_t n = ::read(fd, buffer, sizeof buffer - 1);
    ::close(fd);
    std::string text(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
    while (!text.empty() && text.back() == '\n') {
      text.pop_back();
    }
    return text;
  }

  // Each thread writes its own stack from a signal handler, one after the other; a thread that
  // blocks the signal, or does not answer within two seconds, is named without it.
  static sem_t& Answered() {
    static sem_t answered;
    return answered;
  }
  static void OnDumpSignal(int) {
    void* frames[64];
    const int n = backtrace(frames, 64);
    backtrace_symbols_fd(frames, n, 2);
    sem_post(&Answered());
  }
  static void DumpThreads() {
    sem_init(&Answered(), 0, 0);
    const int signal = SIGRTMIN + 7;
    struct sigaction action {};
    action.sa_handler = &OnDumpSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(signal, &action, nullptr);
    const pid_t self = static_cast<pid_t>(::syscall(SYS_gettid));
    DIR* tasks = ::opendir("/proc/self/task");
    if (!tasks) {
      return;
    }
    while (dirent* entry = ::readdir(tasks)) {
      const pid_t tid = static_cast<pid_t>(std::atoi(entry->d_name));
      if (tid <= 0) {
        continue;
      }
      const std::string base = std::string("/proc/self/task/") + entry->d_name;
      const std::string line = "\n--- thread " + std::to_string(tid) + " \"" +
                               ReadProc(base + "/comm") +
                               "\" waiting in the kernel at: " + ReadProc(base + "/wchan") + "\n";
      Write(line.c_str());
      if (tid == self) {
        Write("(the guard)\n");
        continue;
      }
      if (::syscall(SYS_tgkill, ::getpid(), tid, signal) != 0) {
        continue;
      }
      timespec until{};
      clock_gettime(CLOCK_REALTIME, &until);
      until.tv_sec += 2;
      while (sem_timedwait(&Answered(), &until) != 0 && errno == EINTR) {
      }
    }
    ::closedir(tasks);
  }

  const Limits limits_;
  const Clock::time_point started_;
  std::mutex mutex_;
  std::condition_variable wake_;
  Clock::time_point lastProgress_;
  std::string step_ = "starting";
  std::function<void()> report_;
  bool stopped_ = false;
  std::thread thread_;
};

} // namespace vkxtest
