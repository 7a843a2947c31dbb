// Ctrl+C (SIGINT) and SIGTERM end a bench at once, with its peers, instead of letting it run its
// rounds to the end: the first signal marks the bench interrupted (loops that check
// `Interrupted()` stop between rounds and print what they have) and, whatever the bench is
// waiting for, the process ends a moment later; the peers, each in a process group the peer
// reaper watches, end with it. The handlers are installed over whatever the bench inherited (a
// shell that starts a job in the background without job control hands it SIGINT ignored).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

namespace vkxbench {

namespace interrupt_detail {
inline std::atomic<int> gSignal{0};
inline int gPipe[2] = {-1, -1};

inline void OnSignal(int sig) {
  if (gSignal.exchange(sig) == 0 && gPipe[1] >= 0) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(gPipe[1], &byte, 1);
  } else if (sig != 0) {
    ::_exit(128 + sig); // a second signal: at once
  }
}
} // namespace interrupt_detail

// True once SIGINT or SIGTERM arrived.
inline bool Interrupted() {
  return interrupt_detail::gSignal.load() != 0;
}

// The exit status of a bench that stopped because of the signal (128 + its number).
inline int InterruptedStatus() {
  return 128 + interrupt_detail::gSignal.load();
}

// Says that the bench stopped early; the bench then returns InterruptedStatus().
inline void ReportInterrupted() {
  std::printf("interrupted: stopped before the rounds ended, with its peers\n");
  std::fflush(stdout);
}

// Installs the handlers, once; call before the first peer starts. `graceMs` is how long the
// bench may take to stop on its own before the process ends regardless.
inline void StopOnInterrupt(int graceMs = 1000) {
  using namespace interrupt_detail;
  static bool installed = false;
  if (installed || ::pipe2(gPipe, O_CLOEXEC) != 0) {
    return;
  }
  installed = true;
  std::thread([graceMs] {
    char byte = 0;
    while (::read(gPipe[0], &byte, 1) < 0) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(graceMs));
    const int sig = gSignal.load();
    std::fprintf(stderr, "interrupted (signal %d): stopped before the rounds ended\n", sig);
    std::fflush(nullptr);
    ::_exit(128 + sig);
  }).detach();
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  for (const int sig : {SIGINT, SIGTERM}) {
    ::sigaction(sig, &action, nullptr);
  }
}

} // namespace vkxbench
