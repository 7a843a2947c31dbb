// Threads, FIFOs and locks of the SIP layer, on the standard library.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

namespace resip {

using Mutex = std::mutex;
using RecursiveMutex = std::recursive_mutex;
template <typename M> using Lock = std::lock_guard<M>;

// A thread object: run() starts threadBody() on a new thread; shutdown() asks it to stop;
// join() waits for it. The body loops while !isShutdown().
class ThreadIf {
public:
  ThreadIf() = default;
  virtual ~ThreadIf();
  ThreadIf(const ThreadIf&) = delete;
  ThreadIf& operator=(const ThreadIf&) = delete;

  virtual void run();
  virtual void shutdown() { shutdown_ = true; }
  virtual void join();
  // Waits up to `limit` for the thread to end and joins it; false when it is still running
  // (it is then left to itself: the caller must keep what it uses alive).
  bool joinFor(std::chrono::milliseconds limit);
  bool isShutdown() const { return shutdown_; }
  bool isRunning() const { return thread_.joinable(); }
  std::thread::id threadId() const { return thread_.get_id(); }

protected:
  virtual void thread() = 0;

private:
  std::thread thread_;
  std::atomic<bool> shutdown_{false};
  std::mutex doneMutex_;
  std::condition_variable doneCond_;
  bool done_ = false;
};

// Unbounded multi-producer FIFO.
template <typename T> class Fifo {
public:
  void add(T item) {
    {
      std::lock_guard lock(mutex_);
      items_.push_back(std::move(item));
    }
    cond_.notify_one();
  }
  std::optional<T> tryGet() {
    std::lock_guard lock(mutex_);
    if (items_.empty()) {
      return std::nullopt;
    }
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }
  std::optional<T> getNext(int timeoutMs) {
    std::unique_lock lock(mutex_);
    if (!cond_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                        [this] { return !items_.empty(); })) {
      return std::nullopt;
    }
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }
  bool empty() const { return size() == 0; }

private:
  mutable std::mutex mutex_;
  std::condition_variable cond_;
  std::deque<T> items_;
};

} // namespace resip
