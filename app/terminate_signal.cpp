#include "terminate_signal.h"

#include "read_watch.h"

#include <cerrno>
#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

namespace vkx::app {

namespace {

// What the handler may touch: a flag and the writing end of the wake-up pair.
volatile std::sig_atomic_t g_requested = 0;
int g_wake[2] = {-1, -1};

void OnSignal(int) {
  const int saved = errno;
  g_requested = 1;
  const char byte = 1;
  // Non-blocking: a full pair already wakes the loop.
  [[maybe_unused]] const ssize_t n = write(g_wake[1], &byte, 1);
  errno = saved;
}

} // namespace

TTerminateSignal::TTerminateSignal(QObject* parent) : QObject(parent) {
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, g_wake) == 0) {
    wake_ = std::make_unique<TReadWatch>(g_wake[0], this, [this] { Deliver(); });
  }
  struct sigaction action = {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
}

TTerminateSignal::~TTerminateSignal() {
  struct sigaction action = {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  wake_.reset();
  for (int& fd : g_wake) {
    if (fd >= 0) {
      close(fd);
      fd = -1;
    }
  }
}

bool TTerminateSignal::Requested() {
  return g_requested != 0;
}

void TTerminateSignal::Deliver() {
  char bytes[16];
  while (read(g_wake[0], bytes, sizeof bytes) > 0) {
  }
  if (delivered_) {
    return;
  }
  delivered_ = true;
  if (OnRequest) {
    OnRequest();
  }
}

} // namespace vkx::app
