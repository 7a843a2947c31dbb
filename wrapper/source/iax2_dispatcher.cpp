#include "iax2_dispatcher.h"

#include "log.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <list>
#include <vector>

namespace vkx {
namespace {
constexpr const char* kLog = "iax2";
} // namespace

Iax2Queue::Iax2Queue(Iax2QueueHandler* handler, std::shared_ptr<void> owner)
    : handler_(handler), owner_(std::move(owner)), fifo_(iax2_queue_create()) {}

Iax2Queue::~Iax2Queue() {
  iax2_queue_free(fifo_);
}

void Iax2Queue::SetHandler(Iax2QueueHandler* handler, std::shared_ptr<void> owner) {
  std::lock_guard lock(mutex_);
  handler_ = handler;
  owner_ = std::move(owner);
}

std::shared_ptr<Iax2EventList> Iax2Queue::Take() {
  std::lock_guard lock(mutex_);
  Iax2Datum* head = iax2_queue_take_all(fifo_);
  if (!handler_) {
    iax2_datum_free_list(head);
    return nullptr;
  }
  if (!head) {
    return nullptr;
  }
  return std::make_shared<Iax2EventList>(head, handler_, owner_);
}

void Iax2Queue::Clear() {
  iax2_datum_free_list(iax2_queue_take_all(fifo_));
}

Iax2EventList::~Iax2EventList() {
  iax2_datum_free_list(head_);
}

void Iax2EventList::Dispatch() {
  while (head_) {
    Iax2Datum* d = head_;
    head_ = d->next;
    d->next = nullptr;
    handler_->HandleIax2Event(*d);
    iax2_datum_free(d);
  }
}

Iax2Dispatcher::Iax2Dispatcher() {
  wake_->onNotify = start_.Hook();
}

Iax2Dispatcher::~Iax2Dispatcher() {
  Stop();
  VKX_DEBUG(kLog, "~Iax2Dispatcher: clearing");
  std::lock_guard lock(mutex_);
  queues_.clear();
  timers_.Clear();
  VKX_DEBUG(kLog, "~Iax2Dispatcher: done");
}

void Iax2Dispatcher::Stop() {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) {
      return;
    }
    VKX_DEBUG(kLog, "~Iax2Dispatcher: shutting down");
    stopping_ = true;
  }
  start_.Close(); // no thread starts from now on; one that did is joined below
  shutdown();
  iax2_wake_notify(wake_.get());
  join();
}

double Iax2Dispatcher::NowMs() {
  using namespace std::chrono;
  return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

std::shared_ptr<Iax2Queue> Iax2Dispatcher::CreateQueue(Iax2QueueHandler* handler,
                                                       std::shared_ptr<void> owner) {
  auto queue = std::make_shared<Iax2Queue>(handler, std::move(owner));
  if (!queue->fifo()) {
    return nullptr;
  }
  // Every datum an engine context posts wakes the thread, so it need not poll for them.
  iax2_queue_set_wake(queue->fifo(), wake_);
  std::lock_guard lock(mutex_);
  queues_[queue.get()] = queue;
  return queue;
}

void Iax2Dispatcher::RemoveQueue(const std::shared_ptr<Iax2Queue>& queue) {
  std::lock_guard lock(mutex_);
  queues_.erase(queue.get());
}

void Iax2Dispatcher::AddTimer(Timer* timer) {
  std::lock_guard lock(mutex_);
  timers_.Add(timer);
  iax2_wake_notify(wake_.get());
}

void Iax2Dispatcher::ChangeFastCount(int delta) {
  std::lock_guard lock(mutex_);
  const int before = pollMs_;
  fast_ += delta;
  if (fast_ < 0) {
    fast_ = 0;
  }
  pollMs_ = fast_ > 0 ? 1 : 200;
  if (pollMs_ != before) {
    VKX_DEBUG(kLog, "Iax2Dispatcher: switched poll to " << pollMs_);
  }
}

int Iax2Dispatcher::PollIntervalMs() {
  std::lock_guard lock(mutex_);
  return pollMs_;
}

void Iax2Dispatcher::thread() {
  pthread_setname_np(pthread_self(), "vkx-iax2-disp");
  for (;;) {
    double sleepMs = 0;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) {
        return;
      }
      sleepMs = std::max(timers_.NextDue() - NowMs(), 0.0);
    }
    // Sleeps until the next timer is due, a datum is posted, a timer is added or a stop comes
    // (each of which wakes it, so without a timer it sleeps until then). The wake-up is cleared
    // before the queues are looked at, so a datum posted after the look ends the next sleep at
    // once.
    if (std::isinf(sleepMs)) {
      iax2_wake_wait(wake_.get(), std::chrono::milliseconds(0), true);
    } else if (sleepMs > 0) {
      iax2_wake_wait(wake_.get(), std::chrono::milliseconds(static_cast<long>(std::ceil(sleepMs))),
                     false);
    }
    iax2_wake_clear(wake_.get());
    std::vector<std::shared_ptr<Iax2EventList>> batches;
    std::list<Timer*> due;
    double now = 0;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) {
        return;
      }
      now = NowMs();
      for (auto& [key, queue] : queues_) {
        if (auto batch = queue->Take()) {
          batches.push_back(std::move(batch));
        }
      }
      timers_.TakeExpired(due, now);
    }
    for (auto& batch : batches) {
      batch->Dispatch();
    }
    for (Timer* timer : due) {
      timer->Fire(now);
      delete timer;
    }
  }
}

} // namespace vkx
