// Peers a test or benchmark starts end with it, however it ends: a failed assertion, an
// exception, SIGINT or SIGTERM, or SIGKILL from a runner's time-out. Left running they would be
// re-parented to init and keep their ports, and the next run would fail in ways that look like
// our faults.
//
// Each peer runs in a process group of its own (its workers with it). A small reaper process,
// forked once, holds one end of a socket whose other end only this process holds; each peer names
// its group there before it runs (so no moment is left in which it could be missed), and the
// process says when it has stopped one. When the process ends in any way
// the kernel closes its end, and the reaper ends every group still named: SIGTERM, a moment to
// close, then SIGKILL. Unlike a parent-death signal set in each peer, this does not depend on
// which thread started the peer (that signal fires when the forking *thread* ends) and it reaches
// the peer's workers too.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace vkxtest {

class PeerReaper {
public:
  // Starts the reaper if it is not running yet: call before forking a peer.
  static void Prepare() { Channel(); }
  // In the forked peer, after setpgid(0, 0) and before exec: names its group to end with this
  // process. Safe after fork (one send).
  static void WatchThisGroup() { Send(kWatch, ::getpgrp()); }
  // In a forked peer that runs on without exec, after WatchThisGroup: lets go of the test's end
  // of the socket, which the peer would otherwise hold open, so that the reaper still sees the
  // test end (the socket closes by itself on exec).
  static void LeaveChannel() {
    if (channel_ >= 0) {
      ::close(channel_);
      channel_ = -1;
    }
  }
  // The group was stopped and its leader reaped here.
  static void Forget(pid_t group) { Send(kForget, group); }

private:
  enum Op : int { kForget = 0, kWatch = 1 };
  struct Message {
    int op;
    pid_t group;
  };
  static constexpr int kMaxGroups = 4096;
  static constexpr int kGraceMs = 2000;

  static void Send(Op op, pid_t group) {
    const int fd = channel_;
    if (fd >= 0 && group > 0) {
      const Message m{op, group};
      // The reaper gone (killed on its own) must not end this process with SIGPIPE.
      while (::send(fd, &m, sizeof m, MSG_NOSIGNAL) < 0 && errno == EINTR) {
      }
    }
  }

  // Opens the socket to the reaper and starts it, once; channel_ stays -1 when it could not be
  // started (the peers then only end when stopped).
  static void Channel() {
    static std::once_flag once;
    std::call_once(once, [] {
      int pair[2];
      if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
        return;
      }
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::close(pair[0]);
        Run(pair[1]);
      }
      ::close(pair[1]);
      if (pid < 0) {
        ::close(pair[0]);
        return;
      }
      channel_ = pair[0];
    });
  }

  static void SleepMs(long ms) {
    timespec t{ms / 1000, (ms % 1000) * 1000000L};
    while (::nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
  }

  // The reaper: a child of a process that may have threads, so only calls that are safe after
  // fork, and no allocation.
  [[noreturn]] static void Run(int channel) {
    // A session of its own and deaf to the signals a terminal or runner sends to the test's
    // group: it must outlive the test to do its work.
    ::setsid();
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) {
      ::sigaction(sig, &ignore, nullptr);
    }
    // Nothing else of the test stays open here: a pipe or port the test holds must close when
    // the test closes it, and the test's output must end with the test.
    if (channel != 3) {
      ::dup2(channel, 3);
    }
    ::close(0);
    ::close(1);
    ::close(2);
    ::syscall(SYS_close_range, 4U, ~0U, 0U);

    static pid_t groups[kMaxGroups];
    int count = 0;
    for (;;) {
      Message m{};
      const ssize_t n = ::recv(3, &m, sizeof m, 0);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n != static_cast<ssize_t>(sizeof m)) {
        break; // the test process has ended
      }
      if (m.op == kWatch && count < kMaxGroups) {
        groups[count++] = m.group;
      } else if (m.op == kForget) {
        for (int i = 0; i < count; ++i) {
          if (groups[i] == m.group) {
            groups[i] = groups[--count];
            break;
          }
        }
      }
    }
    for (int i = 0; i < count; ++i) {
      ::kill(-groups[i], SIGTERM);
    }
    for (int waited = 0; waited < kGraceMs; waited += 50) {
      bool left = false;
      for (int i = 0; i < count && !left; ++i) {
        left = ::kill(-groups[i], 0) == 0;
      }
      if (!left) {
        break;
      }
      SleepMs(50);
    }
    for (int i = 0; i < count; ++i) {
      ::kill(-groups[i], SIGKILL);
    }
    ::_exit(0);
  }

  static inline int channel_ = -1;
};

} // namespace vkxtest
