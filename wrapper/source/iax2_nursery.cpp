#include "iax2_nursery.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>

namespace vkx {

Iax2Nursery::Iax2Nursery(int maxThreads) : maxThreads_(maxThreads) {}

Iax2Nursery::~Iax2Nursery() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  iax2_wake_notify(wake_.get());
  // No adoption starts the thread any more (it checks the flag under the lock).
  if (thread_.joinable()) {
    thread_.join();
  }
}

std::shared_ptr<Iax2Nursery::Member> Iax2Nursery::Adopt(Iax2Session* session,
                                                        std::function<void()> ended) {
  auto member = std::make_shared<Member>();
  member->session = session;
  member->ended = std::move(ended);
  iax2_clock_reset(session->clock);
  {
    std::lock_guard lock(mutex_);
    members_.push_back(member);
    // The thread starts with the first context: a program that is never called over IAX2
    // keeps none sleeping for it.
    if (!thread_.joinable() && !stopping_) {
      thread_ = std::thread([this] { Run(); });
    }
  }
  iax2_wake_notify(wake_.get());
  return member;
}

void Iax2Nursery::Stop(const std::shared_ptr<Member>& member) {
  if (!member) {
    return;
  }
  bool here = false;
  {
    std::lock_guard lock(mutex_);
    auto it = std::find(members_.begin(), members_.end(), member);
    if (it != members_.end()) {
      members_.erase(it);
      here = true;
    }
  }
  if (here) {
    member->session->stop = true;
    if (member->ended) {
      member->ended();
    }
    return;
  }
  // Ended here already, or moved to its own thread (set under the lock taken above).
  if (member->own.joinable()) {
    iax2_session_stop(member->session);
    member->own.join();
  }
}

std::size_t Iax2Nursery::stepped() {
  std::lock_guard lock(mutex_);
  return members_.size();
}

void Iax2Nursery::Graduate(std::size_t index) {
  std::shared_ptr<Member> member = members_[index];
  members_.erase(members_.begin() + static_cast<std::ptrdiff_t>(index));
  ++*threads_;
  member->own = std::thread([session = member->session, ended = member->ended, threads = threads_] {
    pthread_setname_np(pthread_self(), "vkx-iax2");
    iax2_session_continue(session);
    if (ended) {
      ended();
    }
    --*threads;
  });
}

void Iax2Nursery::Run() {
  pthread_setname_np(pthread_self(), "vkx-iax2-young");
  for (;;) {
    iax2_wake_clear(wake_.get());
    // -1: nothing due (no member, or none with a timer): sleep until an adoption, a datum for a
    // member or a stop wakes the thread.
    std::int64_t sleep = -1;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) {
        return;
      }
      for (std::size_t i = 0; i < members_.size();) {
        Member& m = *members_[i];
        std::int64_t wait = 0;
        if (iax2_session_pass(m.session, wake_, &wait)) {
          // Its owner learns of the end as from a worker of its own; the owner's Stop then
          // finds it gone.
          if (m.ended) {
            m.ended();
          }
          members_.erase(members_.begin() + static_cast<std::ptrdiff_t>(i));
          continue;
        }
        if (m.session->peerHeard && *threads_ < maxThreads_) {
          Graduate(i);
          continue;
        }
        if (wait >= 0 && (sleep < 0 || wait < sleep)) {
          sleep = wait;
        }
        ++i;
      }
    }
    if (sleep != 0) {
      iax2_wake_wait(wake_.get(), std::chrono::milliseconds(std::max<std::int64_t>(sleep, 0)),
                     sleep < 0);
    }
  }
}

} // namespace vkx
