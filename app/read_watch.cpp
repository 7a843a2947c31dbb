#include "read_watch.h"

#include <QSocketNotifier>
#include <cerrno>
#include <cstdint>
#include <map>
#include <mutex>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace vkx::app {

// One watched descriptor. Alive and the handler's runs belong to the context's thread; the
// watching thread reaches a state only through its table, under the table's lock.
struct TReadWatch::TState {
  int Fd = -1;
  std::uint64_t Id = 0;
  QObject* Context = nullptr;
  std::function<void()> OnReadable;
  TWatcher* Watcher = nullptr;
  bool Alive = true;
};

// The thread every watch of the process shares: there while any watch is.
class TReadWatch::TWatcher {
public:
  static std::shared_ptr<TWatcher> Shared() {
    static std::mutex mutex;
    static std::weak_ptr<TWatcher> running;
    std::lock_guard lock(mutex);
    if (std::shared_ptr<TWatcher> watcher = running.lock()) {
      return watcher;
    }
    auto watcher = std::make_shared<TWatcher>();
    if (!watcher->thread_.joinable()) {
      return nullptr;
    }
    running = watcher;
    return watcher;
  }

  TWatcher() {
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    stop_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event stop{};
    stop.events = EPOLLIN;
    stop.data.u64 = kStopId;
    if (epoll_ < 0 || stop_ < 0 || epoll_ctl(epoll_, EPOLL_CTL_ADD, stop_, &stop) != 0) {
      return;
    }
    try {
      thread_ = std::thread([this] {
        pthread_setname_np(pthread_self(), "vkx-watch");
        Run();
      });
    } catch (const std::system_error&) {
      // no thread: the watches fall back to the GUI thread's poll
    }
  }

  ~TWatcher() {
    if (thread_.joinable()) {
      const std::uint64_t one = 1;
      [[maybe_unused]] const ssize_t n = write(stop_, &one, sizeof one);
      thread_.join();
    }
    for (const int fd : {stop_, epoll_}) {
      if (fd >= 0) {
        close(fd);
      }
    }
  }

  TWatcher(const TWatcher&) = delete;
  TWatcher& operator=(const TWatcher&) = delete;

  bool Add(const std::shared_ptr<TState>& state) {
    std::lock_guard lock(mutex_);
    state->Id = next_id_++;
    state->Watcher = this;
    watched_[state->Id] = state;
    epoll_event event = Armed(*state);
    if (epoll_ctl(epoll_, EPOLL_CTL_ADD, state->Fd, &event) != 0) {
      watched_.erase(state->Id);
      return false;
    }
    return true;
  }

  void Remove(const TState& state) {
    std::lock_guard lock(mutex_);
    watched_.erase(state.Id);
    epoll_ctl(epoll_, EPOLL_CTL_DEL, state.Fd, nullptr);
  }

  // The descriptor is looked at again: its handler has returned.
  void Rearm(const TState& state) {
    epoll_event event = Armed(state);
    epoll_ctl(epoll_, EPOLL_CTL_MOD, state.Fd, &event);
  }

  // On the context's thread, queued by the watching thread.
  static void Fire(TState& state) {
    if (!state.Alive) {
      return; // the watch went while the call was queued
    }
    // Also when the handler throws: the descriptor stays watched.
    struct TRearm {
      TState& State;
      ~TRearm() {
        if (State.Alive) {
          State.Watcher->Rearm(State);
        }
      }
    } rearm{state};
    state.OnReadable();
  }

private:
  static constexpr std::uint64_t kStopId = 0;

  // Reported once, then not again until re-armed.
  static epoll_event Armed(const TState& state) {
    epoll_event event{};
    event.events = EPOLLIN | EPOLLONESHOT;
    event.data.u64 = state.Id;
    return event;
  }

  void Run() {
    epoll_event events[16];
    for (;;) {
      const int n = epoll_wait(epoll_, events, 16, -1);
      if (n < 0) {
        if (errno == EINTR) {
          continue;
        }
        return;
      }
      // Posted under the lock: a watch removes itself under it, and its context outlives it.
      std::lock_guard lock(mutex_);
      for (int i = 0; i < n; ++i) {
        if (events[i].data.u64 == kStopId) {
          return;
        }
        const auto it = watched_.find(events[i].data.u64);
        if (it == watched_.end()) {
          continue;
        }
        if (std::shared_ptr<TState> state = it->second.lock()) {
          QMetaObject::invokeMethod(
              state->Context, [state] { Fire(*state); }, Qt::QueuedConnection);
        }
      }
    }
  }

  int epoll_ = -1;
  int stop_ = -1;
  std::thread thread_;
  std::mutex mutex_;
  std::map<std::uint64_t, std::weak_ptr<TState>> watched_;
  std::uint64_t next_id_ = kStopId + 1;
};

TReadWatch::TReadWatch(int fd, QObject* context, std::function<void()> onReadable)
    : state_(std::make_shared<TState>()) {
  state_->Fd = fd;
  state_->Context = context;
  state_->OnReadable = std::move(onReadable);
  watcher_ = TWatcher::Shared();
  if (watcher_ && watcher_->Add(state_)) {
    return;
  }
  watcher_.reset();
  fallback_ = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
  QObject::connect(fallback_.get(), &QSocketNotifier::activated, context,
                   [state = state_] { state->OnReadable(); });
}

TReadWatch::~TReadWatch() {
  state_->Alive = false;
  if (watcher_) {
    watcher_->Remove(*state_);
  }
  if (fallback_) {
    // This may run inside the notifier's own signal: silenced now, deleted after it returns.
    fallback_->setEnabled(false);
    fallback_.release()->deleteLater();
  }
}

} // namespace vkx::app
