/*
 * Starts a worker on its own thread and ends it; the worker's last act is to raise a flag under a
 * mutex, which gives the timed wait something to watch.
 */
#include "thread_if.h"

namespace resip {

ThreadIf::~ThreadIf() {
  shutdown();
  join();
}

void ThreadIf::run() {
  if (thread_.joinable()) {
    return;
  }
  shutdown_ = false;
  {
    std::lock_guard lock(doneMutex_);
    done_ = false;
  }
  thread_ = std::thread([this] {
    thread();
    std::lock_guard lock(doneMutex_);
    done_ = true;
    doneCond_.notify_all();
  });
}

bool ThreadIf::joinFor(std::chrono::milliseconds limit) {
  if (!thread_.joinable() || thread_.get_id() == std::this_thread::get_id()) {
    return true;
  }
  {
    std::unique_lock lock(doneMutex_);
    if (!doneCond_.wait_for(lock, limit, [this] { return done_; })) {
      thread_.detach();
      return false;
    }
  }
  // The flag goes up just before the thread function returns, so a short join is still due.
  thread_.join();
  return true;
}

void ThreadIf::join() {
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) {
    thread_.join();
  }
}

} // namespace resip
