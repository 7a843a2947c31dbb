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
  thread_ = std::thread([this] { thread(); });
}

void ThreadIf::join() {
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) {
    thread_.join();
  }
}

} // namespace resip
