// An Xvfb display of the test program's own, for the few window tests that need a real X server
// (the tray, real key and pointer events, a window manager). It lives as long as the test program
// and is ended with it.
#pragma once

#include <csignal>
#include <cstring>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vkx::app::xvfb_testing {

struct TXvfb {
  pid_t Pid = 0;
  std::string Display; // ":N", empty when none could be started
};

// Starts Xvfb (a US keyboard, 1280x1024) on a display number it chooses itself.
inline TXvfb StartXvfb(const char* xvfbPath) {
  TXvfb x;
  int pipeFds[2];
  if (pipe(pipeFds) != 0) {
    return x;
  }
  const pid_t pid = fork();
  if (pid == 0) {
    // The display ends with the test program, however that ends.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    close(pipeFds[0]);
    const std::string fd = std::to_string(pipeFds[1]);
    execl(xvfbPath, "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-screen", "0",
          "1280x1024x24", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(pipeFds[1]);
  char buffer[16] = {};
  ssize_t got = 0;
  while (got < ssize_t(sizeof buffer) - 1) {
    const ssize_t n = read(pipeFds[0], buffer + got, sizeof buffer - 1 - std::size_t(got));
    if (n <= 0 || std::memchr(buffer, '\n', std::size_t(got + n)) != nullptr) {
      got += n > 0 ? n : 0;
      break;
    }
    got += n;
  }
  close(pipeFds[0]);
  if (pid < 0 || got <= 0) {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
    return x;
  }
  x.Pid = pid;
  x.Display = ":" + std::string(buffer, std::strcspn(buffer, "\n"));
  return x;
}

inline void StopXvfb(TXvfb& x) {
  if (x.Pid > 0) {
    kill(x.Pid, SIGTERM);
    waitpid(x.Pid, nullptr, 0);
    x.Pid = 0;
  }
}

} // namespace vkx::app::xvfb_testing
