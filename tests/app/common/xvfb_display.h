// An Xvfb display of the test's own, for the window tests that need a real X server (the tray,
// real key and pointer events, a window manager). Xvfb and openbox end with the test however the
// test ends (each in a process group that the test's reaper ends, see peer_reaper.h).
#pragma once

#include "../../wrapper/common/peer_reaper.h"

#include <QByteArray>
#include <QFileInfo>
#include <QTemporaryDir>

#include <csignal>
#include <cstring>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace vkxtest {

struct TXvfb {
  pid_t Pid = 0;
  std::string Display; // ":N", empty when none could be started
};

// Ends a peer started by this file (asked first, then its whole group killed) and reaps it.
inline void StopDisplayPeer(pid_t& pid) {
  if (pid > 0) {
    kill(pid, SIGTERM);
    for (int i = 0; i < 250 && waitpid(pid, nullptr, WNOHANG) == 0; ++i) {
      usleep(20 * 1000);
    }
    kill(-pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    PeerReaper::Forget(pid);
    pid = 0;
  }
}

// Starts Xvfb (`xvfb` a path or a name found on PATH; a US keyboard, 1280x1024) on a display
// number it chooses itself. The server never resets: by default it resets when its last client
// leaves and, while it does, leaves a client that connected meanwhile unanswered, so a program
// started right after another one ended would wait forever in its display connection.
inline TXvfb StartXvfb(const char* xvfb) {
  TXvfb x;
  int pipeFds[2];
  if (pipe(pipeFds) != 0) {
    return x;
  }
  PeerReaper::Prepare();
  const pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    PeerReaper::WatchThisGroup();
    close(pipeFds[0]);
    const std::string fd = std::to_string(pipeFds[1]);
    execlp(xvfb, "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-noreset", "-screen",
           "0", "1280x1024x24", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(pipeFds[1]);
  char buffer[16] = {};
  ssize_t got = 0;
  while (got < ssize_t(sizeof buffer) - 1) {
    const ssize_t n = read(pipeFds[0], buffer + got, sizeof buffer - 1 - std::size_t(got));
    if (n <= 0) {
      break;
    }
    got += n;
    if (std::memchr(buffer, '\n', std::size_t(got)) != nullptr) {
      break;
    }
  }
  close(pipeFds[0]);
  if (pid > 0) {
    x.Pid = pid;
    if (got > 0) {
      x.Display = ":" + std::string(buffer, std::strcspn(buffer, "\n"));
    } else {
      StopDisplayPeer(x.Pid);
    }
  }
  return x;
}

inline void StopXvfb(TXvfb& x) {
  StopDisplayPeer(x.Pid);
  x.Display.clear();
}

// The desktop a window test program runs in, set up before the application object: HOME and the
// XDG folders of its own, no session bus, no Wayland, no input method between the X server's keys
// and the windows, and an Xvfb display (offscreen when only listing tests, or when Xvfb could not
// start).
class TTestDesktop {
public:
  TTestDesktop(const char* xvfb, bool listOnly) {
    const QByteArray home = home_.path().toLocal8Bit();
    qputenv("HOME", home);
    qputenv("XDG_DATA_HOME", home + "/data");
    qputenv("XDG_CONFIG_HOME", home + "/config");
    qputenv("XDG_CACHE_HOME", home + "/cache");
    qputenv("XDG_RUNTIME_DIR", home);
    qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    qunsetenv("WAYLAND_DISPLAY");
    qunsetenv("QT_IM_MODULE");
    qunsetenv("XMODIFIERS");
    if (!listOnly) {
      xvfb_ = StartXvfb(xvfb);
    }
    const bool up = !xvfb_.Display.empty();
    qputenv("QT_QPA_PLATFORM", up ? "xcb" : "offscreen");
    if (up) {
      qputenv("DISPLAY", xvfb_.Display.c_str());
    }
  }
  TTestDesktop(const TTestDesktop&) = delete;
  TTestDesktop& operator=(const TTestDesktop&) = delete;
  ~TTestDesktop() {
    StopDisplayPeer(windowManager_);
    StopXvfb(xvfb_);
  }

  // ":N", empty when there is no X display.
  const std::string& Display() const { return xvfb_.Display; }

  // Starts openbox on the display and waits (bounded) until it manages the screen (it runs its
  // start-up command then); the program must connect after this to learn the manager's features.
  bool StartWindowManager(const char* openbox) {
    if (Display().empty()) {
      return false;
    }
    const QString ready = home_.filePath(QStringLiteral("openbox-ready"));
    const QByteArray startup = ("touch " + ready).toLocal8Bit();
    PeerReaper::Prepare();
    windowManager_ = fork();
    if (windowManager_ == 0) {
      setpgid(0, 0);
      PeerReaper::WatchThisGroup();
      execlp(openbox, "openbox", "--startup", startup.constData(), static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int waited = 0; windowManager_ > 0 && waited < 10000 && !QFileInfo::exists(ready);
         waited += 20) {
      usleep(20 * 1000);
    }
    return windowManager_ > 0 && QFileInfo::exists(ready);
  }

private:
  QTemporaryDir home_;
  TXvfb xvfb_;
  pid_t windowManager_ = 0;
};

} // namespace vkxtest
