// A socket read on a thread of its own, for the harnesses that listen to a peer or to the wire:
// the thread looks at the socket at least every 50 ms, so that a stop is seen soon, and hands
// each moment the socket is readable to its owner's handler.
#pragma once

#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>
#include <utility>

namespace sipharness {

class SocketReader {
public:
  SocketReader() = default;
  ~SocketReader() { Stop(); }
  SocketReader(const SocketReader&) = delete;
  SocketReader& operator=(const SocketReader&) = delete;

  // Takes the socket `fd` and reads it on a thread named `threadName` (a string literal; the
  // name lets a benchmark tell the harness's threads from what it measures): `readable` runs
  // each time the socket has something, until it answers false or Stop is called.
  void Start(int fd, const char* threadName, std::function<bool()> readable) {
    fd_ = fd;
    stop_ = false;
    thread_ = std::thread([this, threadName, readable = std::move(readable)] {
      pthread_setname_np(pthread_self(), threadName);
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) {
          continue;
        }
        if (!readable()) {
          return;
        }
      }
    });
  }

  // Ends the thread, then closes the socket.
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) {
      thread_.join();
    }
    if (fd_ >= 0) {
      close(fd_);
      fd_ = -1;
    }
  }

  // The socket while it is taken, -1 before and after.
  int fd() const { return fd_; }

private:
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

} // namespace sipharness
