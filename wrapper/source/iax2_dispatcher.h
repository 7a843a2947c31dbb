// Event queues of the IAX2 engine as calls on objects: every object that receives IAX2 events
// (the manager, an account, a call) owns an Iax2Queue registered with the one dispatcher, whose
// thread drains all queues in turn, calls HandleIax2Event on their handlers, and fires the
// IAX2 timers. The thread starts with the first datum posted or timer added: a program that
// never speaks IAX2 keeps none.
#pragma once

#include "iax2_datum.h"
#include "on_demand_start.h"
#include "thread_if.h"
#include "timer_queue.h"

#include <map>
#include <memory>
#include <mutex>

namespace vkx {

class Iax2QueueHandler {
public:
  virtual ~Iax2QueueHandler() = default;
  // Reads the datum; must not free it. A handler may take over the descriptor and clock of a
  // NEW event by clearing `ownsPeer`.
  virtual void HandleIax2Event(Iax2Datum& datum) = 0;
};

class Iax2EventList;

class Iax2Queue {
public:
  Iax2Queue(Iax2QueueHandler* handler, std::shared_ptr<void> owner);
  virtual ~Iax2Queue();
  Iax2Queue(const Iax2Queue&) = delete;
  Iax2Queue& operator=(const Iax2Queue&) = delete;

  // (nullptr, nullptr) detaches the handler.
  void SetHandler(Iax2QueueHandler* handler, std::shared_ptr<void> owner);
  // One batch; without a handler every queued datum is discarded and nothing returned.
  std::shared_ptr<Iax2EventList> Take();
  void Clear();
  // The FIFO that engine contexts fill.
  Iax2DatumQueue* fifo() { return fifo_; }

private:
  std::mutex mutex_;
  Iax2QueueHandler* handler_;
  std::shared_ptr<void> owner_;
  Iax2DatumQueue* fifo_;
};

class Iax2EventList {
public:
  Iax2EventList(Iax2Datum* head, Iax2QueueHandler* handler, std::shared_ptr<void> owner)
      : head_(head), handler_(handler), owner_(std::move(owner)) {}
  ~Iax2EventList();
  Iax2EventList(const Iax2EventList&) = delete;
  Iax2EventList& operator=(const Iax2EventList&) = delete;
  void Dispatch();

private:
  Iax2Datum* head_;
  Iax2QueueHandler* handler_;
  std::shared_ptr<void> owner_;
};

class Iax2Dispatcher : public resip::ThreadIf {
public:
  Iax2Dispatcher();
  ~Iax2Dispatcher() override;

  std::shared_ptr<Iax2Queue> CreateQueue(Iax2QueueHandler* handler, std::shared_ptr<void> owner);
  void RemoveQueue(const std::shared_ptr<Iax2Queue>& queue);
  void AddTimer(Timer* timer);
  // The poll interval follows the calls: 1 ms while `fast` is above 0, else 200 ms. The thread
  // itself no longer polls: a posted datum, a new timer or a stop wakes it, and it sleeps until
  // the next timer is due; the interval is kept as the manager's record of call activity.
  void ChangeFastCount(int delta);
  int PollIntervalMs();
  void Stop();
  static double NowMs();

protected:
  void thread() override;

private:
  std::mutex mutex_;
  // Shared with every queue's FIFO, which notifies it on each append.
  std::shared_ptr<Iax2Wake> wake_ = std::make_shared<Iax2Wake>();
  // Started by the first wake-up (every post and every new timer notifies `wake_`).
  OnDemandStart start_{[this] { run(); }};
  bool stopping_ = false;
  std::map<Iax2Queue*, std::shared_ptr<Iax2Queue>> queues_;
  TimerQueue timers_;
  int fast_ = 0;
  int pollMs_ = 200;
};

} // namespace vkx
