#include "virtual_audio.h"

#include "core_clock.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <pthread.h>
#include <sched.h>

namespace VkxMedia {

VirtualAudio::VirtualAudio(double sampleRate, std::int32_t framesPerBuffer, Callback callback)
    : sampleRate_(sampleRate), framesPerBuffer_(framesPerBuffer),
      periodMs_(sampleRate > 0.0001 ? framesPerBuffer * 1000.0 / sampleRate : 0.0),
      inputBuffer_(static_cast<std::size_t>(framesPerBuffer), 0),
      outputBuffer_(static_cast<std::size_t>(framesPerBuffer), 0), callback_(std::move(callback)) {}

VirtualAudio::~VirtualAudio() {
  Stop();
}

bool VirtualAudio::running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

int VirtualAudio::Start() {
  std::lock_guard lock(mutex_);
  if (periodMs_ <= 0.0001 || running_) {
    return 0;
  }
  if (thread_.joinable()) {
    thread_.join(); // a clock that ended by itself
  }
  shutdown_ = false;
  running_ = true;
  thread_ = std::thread([this] { Run(); });
  return 0;
}

int VirtualAudio::Stop() {
  std::lock_guard lock(mutex_);
  {
    std::lock_guard wake(wakeMutex_);
    shutdown_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) {
    thread_.join();
  }
  running_ = false;
  return 0;
}

void VirtualAudio::Run() {
  pthread_setname_np(pthread_self(), "vkx-audio-clock");
  sched_param param{};
  param.sched_priority = sched_get_priority_max(SCHED_FIFO);
  // Time-critical where permitted; otherwise the thread keeps normal priority.
  pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);

  double last = vkx::GetCoreTime() * 1000.0;
  double owed = 0.0;
  while (!shutdown_) {
    // Asleep until the next block is due (a whole millisecond at least), not in fixed steps.
    const double wait = std::max(1.0, std::ceil(periodMs_ - owed));
    {
      std::unique_lock lock(wakeMutex_);
      if (wake_.wait_for(lock, std::chrono::microseconds(static_cast<long>(wait * 1000.0)),
                         [this] { return shutdown_.load(); })) {
        break;
      }
    }
    const double now = vkx::GetCoreTime() * 1000.0;
    owed += now - last;
    last = now;
    while (!shutdown_ && owed > periodMs_ - 0.00001) {
      owed -= periodMs_;
      std::fill(inputBuffer_.begin(), inputBuffer_.end(), 0);
      if (callback_(inputBuffer_.data(), outputBuffer_.data(),
                    static_cast<unsigned long>(framesPerBuffer_)) != 0) {
        return;
      }
    }
  }
}

} // namespace VkxMedia
