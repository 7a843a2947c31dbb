// The contexts of incoming IAX2 calls start here, all stepped by one thread: a NEW is one
// datagram, from an address anyone can forge, and what answers it (ACCEPT, or REJECT for a call
// this side refuses) costs no thread of its own until a frame of the call comes back from the
// caller. Such a context then moves to a thread of its own, as long as fewer than `maxThreads`
// moved so far run; the others go on here. A context whose peer stays silent ends here within
// seconds (the engine's time-out for unheard peers). The stepping thread starts with the first
// context taken in.
#pragma once

#include "iax2_session.h"

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace vkx {

class Iax2Nursery {
public:
  // One context taken in; its owner keeps this until it stopped it.
  struct Member {
    Iax2Session* session = nullptr;
    // Runs once on the thread that saw the context end (never under the owner's own lock):
    // the owner's QUITCMD.
    std::function<void()> ended;
    // Set, under the nursery's lock, when the context moved to a thread of its own.
    std::thread own;
  };

  static constexpr int kDefaultMaxThreads = 32;

  explicit Iax2Nursery(int maxThreads = kDefaultMaxThreads);
  ~Iax2Nursery();
  Iax2Nursery(const Iax2Nursery&) = delete;
  Iax2Nursery& operator=(const Iax2Nursery&) = delete;

  // Resets the context's clock and steps it from now on.
  std::shared_ptr<Member> Adopt(Iax2Session* session, std::function<void()> ended);
  // After it returns nothing steps the member's context any more: one still stepped here is
  // let go (and its `ended` runs here), one on its own thread is stopped and joined. Never
  // from the member's own thread.
  void Stop(const std::shared_ptr<Member>& member);

  // Contexts stepped here, and those that moved to threads of their own and still run.
  std::size_t stepped();
  int threads() const { return *threads_; }

private:
  void Run();
  // Moves the member at `index` to a thread of its own; the caller holds the lock.
  void Graduate(std::size_t index);

  const int maxThreads_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<Member>> members_;
  bool stopping_ = false;
  std::shared_ptr<Iax2Wake> wake_ = std::make_shared<Iax2Wake>();
  // Shared with the threads the members moved to, which may outlive this.
  std::shared_ptr<std::atomic<int>> threads_ = std::make_shared<std::atomic<int>>(0);
  std::thread thread_; // started by the first adoption, under the lock
};

} // namespace vkx
