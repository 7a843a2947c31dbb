// A guard against a test that waits for ever. A test's own waits are bounded, but a call can still
// keep its thread for good (an event handler of the program, a call into the program or the core,
// a peer's start or stop), and a runner that kills the test at its time-out then reports only
// "Timeout", with none of the test's output saying where it was. The guard watches from a thread
// of its own: the test names each step before it takes it and reports progress while it waits;
// when the test makes no progress for the step limit, or runs into the whole-test limit (set below
// the runner's time-out), the guard ends the process with a failure that names the step it was
// at, with the name, kernel wait and stack of every thread of the process (each frame's function
// and source line, named by addr2line). The peers the test started end with it (see
// peer_reaper.h).
//
// The guard's thread sleeps until the earliest moment a limit could be reached, so a test that
// keeps its steps short wakes it a few times at most.
#pragma once

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <execinfo.h>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <sstream>
#include <string>
#include <sys/syscall.h>
#include <system_error>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <utility>
#include <vector>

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
      if ((stuck || late) && Traced()) {
        // A debugger holds the test: its stops are no hang. The limits count from now.
        lastProgress_ = now;
        started_ = now;
        continue;
      }
      if (stuck || late) {
        const std::string step = step_;
        const std::function<void()> report = report_;
        const double still = std::chrono::duration<double>(now - lastProgress_).count();
        const double ran = std::chrono::duration<double>(now - started_).count();
        lock.unlock();
        Fail(step, report, stuck, still, ran);
      }
    }
  }

  [[noreturn]] void Fail(const std::string& step, const std::function<void()>& report, bool stuck,
                         double stillSeconds, double ranSeconds) {
    // The report itself may meet what holds the test (a lock the held thread keeps): the process
    // ends within a minute however far the report got.
    try {
      std::thread([] {
        std::this_thread::sleep_for(std::chrono::seconds(60));
        Write("HANG: the report did not finish; the process ends here\n");
        ::_exit(kExitCode);
      }).detach();
    } catch (const std::system_error&) {
    }
    char text[1024];
    if (stuck) {
      std::snprintf(text, sizeof text,
                    "\nHANG: the test made no progress for %.1f s (of %.1f s it ran) at: %s\n",
                    stillSeconds, ranSeconds, step.c_str());
    } else {
      std::snprintf(text, sizeof text,
                    "\nHANG: the test ran %.1f s, beyond its limit of %.1f s, and is at: %s\n",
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

  // Whether a debugger is attached to the process.
  static bool Traced() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("TracerPid:", 0) == 0) {
        return std::strtol(line.c_str() + 10, nullptr, 10) != 0;
      }
    }
    return false;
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

  // Each thread takes its own stack in a signal handler, one thread after the other; a thread
  // that blocks the signal, or does not answer within two seconds, is listed without it.
  struct Stack {
    pid_t Thread = 0;
    int Count = 0;
    void* Frames[48];
  };
  static sem_t& Answered() {
    static sem_t answered;
    return answered;
  }
  static Stack& Taken() {
    static Stack taken;
    return taken;
  }
  static void OnDumpSignal(int) {
    Stack& taken = Taken();
    taken.Count = backtrace(taken.Frames, 48);
    taken.Thread = static_cast<pid_t>(::syscall(SYS_gettid));
    sem_post(&Answered());
  }

  struct Thread {
    pid_t Id = 0;
    std::string Header;
    std::vector<void*> Frames;
  };
  static std::vector<Thread> TakeStacks() {
    sem_init(&Answered(), 0, 0);
    const int signal = SIGRTMIN + 7;
    struct sigaction action {};
    action.sa_handler = &OnDumpSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(signal, &action, nullptr);
    const pid_t self = static_cast<pid_t>(::syscall(SYS_gettid));
    std::vector<Thread> threads;
    DIR* tasks = ::opendir("/proc/self/task");
    if (!tasks) {
      return threads;
    }
    while (dirent* entry = ::readdir(tasks)) {
      Thread thread;
      thread.Id = static_cast<pid_t>(std::atoi(entry->d_name));
      if (thread.Id <= 0) {
        continue;
      }
      const std::string base = std::string("/proc/self/task/") + entry->d_name;
      thread.Header = "--- thread " + std::to_string(thread.Id) + " \"" + ReadProc(base + "/comm") +
                      "\" waiting in the kernel at: " + ReadProc(base + "/wchan") +
                      (thread.Id == self ? " (the guard)" : "");
      if (thread.Id != self && ::syscall(SYS_tgkill, ::getpid(), thread.Id, signal) == 0) {
        timespec until{};
        clock_gettime(CLOCK_REALTIME, &until);
        until.tv_sec += 2;
        while (sem_timedwait(&Answered(), &until) != 0 && errno == EINTR) {
        }
        const Stack& taken = Taken();
        if (taken.Thread == thread.Id) {
          thread.Frames.assign(taken.Frames, taken.Frames + taken.Count);
        }
      }
      threads.push_back(std::move(thread));
    }
    ::closedir(tasks);
    return threads;
  }

  // A file mapped into the process: where its first byte lies.
  struct Module {
    std::uintptr_t Start = 0;
    std::uintptr_t End = 0;
    std::uintptr_t Base = 0;
    std::string Path;
  };
  static std::vector<Module> MappedFiles() {
    std::vector<Module> mapped;
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
      // start-end perms offset dev inode path
      std::istringstream fields(line);
      std::string range, perms, offset, device, inode, path;
      fields >> range >> perms >> offset >> device >> inode >> path;
      const auto dash = range.find('-');
      if (path.empty() || path[0] != '/' || dash == std::string::npos) {
        continue;
      }
      Module m;
      m.Start = std::stoull(range.substr(0, dash), nullptr, 16);
      m.End = std::stoull(range.substr(dash + 1), nullptr, 16);
      m.Base = m.Start - std::stoull(offset, nullptr, 16);
      m.Path = path;
      mapped.push_back(std::move(m));
    }
    return mapped;
  }

  // Names each frame's function and source line with addr2line (binutils, there wherever the
  // tests were linked), one run per file; a frame it cannot name keeps its file and offset.
  static void DumpThreads() {
    std::vector<Thread> threads = TakeStacks();
    const std::vector<Module> mapped = MappedFiles();
    // Per file, the offsets of the frames found in it; per frame, its line once named.
    std::map<std::string, std::vector<std::uintptr_t>> offsets;
    std::map<std::pair<std::string, std::uintptr_t>, std::string> named;
    const auto where = [&mapped](void* frame) -> const Module* {
      const auto pc = reinterpret_cast<std::uintptr_t>(frame);
      for (const Module& m : mapped) {
        if (pc >= m.Start && pc < m.End) {
          return &m;
        }
      }
      return nullptr;
    };
    for (const Thread& thread : threads) {
      for (void* frame : thread.Frames) {
        if (const Module* m = where(frame)) {
          // A return address: the call lies one byte before it.
          offsets[m->Path].push_back(reinterpret_cast<std::uintptr_t>(frame) - m->Base - 1);
        }
      }
    }
    for (auto& [path, list] : offsets) {
      // The path goes to the shell in single quotes: a file whose name holds one keeps its
      // frames as file and offset.
      if (path.find('\'') != std::string::npos) {
        continue;
      }
      std::sort(list.begin(), list.end());
      list.erase(std::unique(list.begin(), list.end()), list.end());
      // -a starts each frame's answer with its address; the functions inlined at it follow on
      // lines of their own.
      std::string command = "addr2line -aCfip -e '" + path + "'";
      for (const std::uintptr_t offset : list) {
        char hex[32];
        std::snprintf(hex, sizeof hex, " 0x%zx", static_cast<std::size_t>(offset));
        command += hex;
      }
      command += " 2>/dev/null";
      if (FILE* out = ::popen(command.c_str(), "r")) {
        std::string* current = nullptr;
        char text[2048];
        while (std::fgets(text, sizeof text, out)) {
          std::string line(text);
          while (!line.empty() && line.back() == '\n') {
            line.pop_back();
          }
          const std::size_t colon = line.find(": ");
          if (line.rfind("0x", 0) == 0 && colon != std::string::npos) {
            const std::uintptr_t offset = std::stoull(line.substr(0, colon), nullptr, 16);
            current = &named[{path, offset}];
            *current = line.substr(colon + 2);
          } else if (current) {
            *current += "\n      " + line;
          }
        }
        ::pclose(out);
      }
    }
    for (const Thread& thread : threads) {
      std::string text = "\n" + thread.Header + "\n";
      for (std::size_t i = 0; i < thread.Frames.size(); ++i) {
        char line[64];
        const Module* m = where(thread.Frames[i]);
        const std::uintptr_t offset =
            m ? reinterpret_cast<std::uintptr_t>(thread.Frames[i]) - m->Base - 1 : 0;
        std::snprintf(line, sizeof line, "  #%zu ", i);
        text += line;
        if (!m) {
          std::snprintf(line, sizeof line, "%p\n", thread.Frames[i]);
          text += line;
          continue;
        }
        std::snprintf(line, sizeof line, "+0x%zx ", static_cast<std::size_t>(offset));
        const std::size_t slash = m->Path.rfind('/');
        text += m->Path.substr(slash + 1) + line;
        const auto found = named.find({m->Path, offset});
        if (found != named.end() && found->second.rfind("??", 0) != 0) {
          text += found->second;
        }
        text += "\n";
      }
      Write(text.c_str());
    }
  }

  const Limits limits_;
  Clock::time_point started_;
  std::mutex mutex_;
  std::condition_variable wake_;
  Clock::time_point lastProgress_;
  std::string step_ = "starting";
  std::function<void()> report_;
  bool stopped_ = false;
  std::thread thread_;
};

} // namespace vkxtest
