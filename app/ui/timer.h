// TTimer: an interval timer with a handler, behind an interface so that controls can be given
// a timer that tests fire by hand.
#pragma once

#include <QTimer>
#include <functional>
#include <memory>

namespace vkx::ui {

class TTimer {
public:
  virtual ~TTimer() = default;
  virtual void SetInterval(int milliseconds) = 0;
  virtual int Interval() const = 0;
  virtual void SetEnabled(bool enabled) = 0;
  virtual bool Enabled() const = 0;
  void SetOnTimer(std::function<void()> handler) { on_timer_ = std::move(handler); }

protected:
  // Runs the handler; called by the implementation at each tick.
  void Fire() {
    if (on_timer_) {
      on_timer_();
    }
  }

private:
  std::function<void()> on_timer_;
};

// The timer of the event loop.
class TQtTimer final : public TTimer {
public:
  TQtTimer();
  void SetInterval(int milliseconds) override { timer_.setInterval(milliseconds); }
  int Interval() const override { return timer_.interval(); }
  void SetEnabled(bool enabled) override;
  bool Enabled() const override { return timer_.isActive(); }

private:
  QTimer timer_;
};

using TTimerFactory = std::function<std::unique_ptr<TTimer>()>;

// The factory of event-loop timers.
TTimerFactory DefaultTimerFactory();

} // namespace vkx::ui
