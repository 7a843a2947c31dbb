// A network of the test process's own: a network namespace with nothing but loopback, so that
// peers on fixed ports never meet those of another test process run beside it. Entered before
// any thread starts: the threads made afterwards, and every child, share it.
#pragma once

#include "test_prerequisites.h"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace vkxtest {

// Brings loopback up in the network namespace the process is in; false when it stays down.
inline bool BringUpLoopback() {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) {
    return false;
  }
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
  ok = ok && ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  close(fd);
  return ok;
}

// Gives the process a network namespace of its own with loopback up; false where that is not
// allowed (the reason goes to stderr).
inline bool EnterPrivateNetwork() {
  if (unshare(CLONE_NEWNET) != 0) {
    std::fprintf(stderr, "%s\n", kNoPrivateNetwork);
    return false;
  }
  return BringUpLoopback();
}

} // namespace vkxtest
