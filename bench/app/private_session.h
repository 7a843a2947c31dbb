// A desktop session of the bench's own, as a user's program has one: an Xvfb on a display number
// it picks itself and a session bus, both ending with the bench however it ends.
#pragma once

#include "sip_peer_harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

namespace vkxbench {

// An Xvfb of the bench's own; killed with the bench, however the bench ends. Its display number
// is drawn from the bench's process id, away from the low numbers that every other X server on
// the machine tries first: the servers share /tmp's sockets and lock files, and a client of a
// shared number can meet another server's socket, or none.
class PrivateDisplay {
public:
  bool Start() {
    for (int attempt = 0; attempt < 10; ++attempt) {
      const int number = 200 + static_cast<int>((getpid() * 7L + attempt * 37L) % 700);
      if (StartOn(number)) {
        name_ = ":" + std::to_string(number);
        return true;
      }
    }
    return false;
  }
  ~PrivateDisplay() {
    if (pid_ > 0) {
      kill(-pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& name() const { return name_; }

private:
  // Xvfb on display `number`; false when it did not come up (the number taken, most likely).
  bool StartOn(int number) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
      return false;
    }
    pid_ = fork();
    if (pid_ < 0) {
      close(fds[0]);
      close(fds[1]);
      return false;
    }
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      setpgid(0, 0);
      const int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);
      fcntl(fds[1], F_SETFD, 0);
      const std::string fd = std::to_string(fds[1]);
      const std::string display = ":" + std::to_string(number);
      execlp("Xvfb", "Xvfb", display.c_str(), "-displayfd", fd.c_str(), "-nolisten", "tcp",
             "-noreset", "-screen", "0", "1280x1024x24", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    std::string ready;
    pollfd p{fds[0], POLLIN, 0};
    char c = 0;
    while (poll(&p, 1, 10000) == 1 && read(fds[0], &c, 1) == 1 && c != '\n') {
      ready += c;
    }
    close(fds[0]);
    if (ready == std::to_string(number)) {
      return true;
    }
    kill(-pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    return false;
  }

  pid_t pid_ = -1;
  std::string name_;
};

// Starts a session bus (a peer of the bench) and names it in the environment, for every
// program the bench starts after it; false when it did not come up.
inline bool StartPrivateSessionBus(sipharness::ChildProcess& bus) {
  const std::string busDir = sipharness::MakeTempDir();
  const std::string busAddress = "unix:path=" + busDir + "/bus";
  if (!bus.Start({"dbus-daemon", "--session", "--nofork", "--address=" + busAddress},
                 busDir + "/bus.log")) {
    return false;
  }
  for (int i = 0; i < 100 && access((busDir + "/bus").c_str(), F_OK) != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (access((busDir + "/bus").c_str(), F_OK) != 0) {
    return false;
  }
  setenv("DBUS_SESSION_BUS_ADDRESS", busAddress.c_str(), 1);
  return true;
}

// The programs the bench starts after this draw on `display` through X.
inline void UseDisplay(const PrivateDisplay& display) {
  setenv("DISPLAY", display.name().c_str(), 1);
  setenv("QT_QPA_PLATFORM", "xcb", 1);
  unsetenv("WAYLAND_DISPLAY");
}

} // namespace vkxbench
