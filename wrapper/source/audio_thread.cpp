#include "audio_thread.h"

#include <chrono>
#include <pthread.h>

namespace VkxMedia {

AudioThread::AudioThread(std::function<void(bool)> stopMain, std::function<void(bool)> stopRinging)
    : stopMain_(std::move(stopMain)), stopRinging_(std::move(stopRinging)),
      thread_([this] { Run(); }) {}

AudioThread::~AudioThread() {
  {
    std::lock_guard lock(mutex_);
    shutdown_ = true;
    stopMainPending_ = stopRingingPending_ = false;
  }
  condition_.notify_all();
  thread_.join();
}

void AudioThread::SignalStopMain(bool force) {
  {
    std::lock_guard lock(mutex_);
    forceMain_ = forceMain_ || force;
    if (stopMainPending_) {
      return;
    }
    stopMainPending_ = true;
  }
  condition_.notify_all();
}

void AudioThread::SignalStopRinging(bool force) {
  {
    std::lock_guard lock(mutex_);
    forceRinging_ = forceRinging_ || force;
    if (stopRingingPending_) {
      return;
    }
    stopRingingPending_ = true;
  }
  condition_.notify_all();
}

void AudioThread::CancelStopMain() {
  std::lock_guard lock(mutex_);
  stopMainPending_ = false;
  forceMain_ = false;
}

void AudioThread::CancelStopRinging() {
  std::lock_guard lock(mutex_);
  stopRingingPending_ = false;
  forceRinging_ = false;
}

bool AudioThread::StopMainPending() const {
  std::lock_guard lock(mutex_);
  return stopMainPending_;
}

bool AudioThread::TakeStopMain(bool* force) {
  std::lock_guard lock(mutex_);
  if (!stopMainPending_) {
    return false;
  }
  *force = forceMain_;
  stopMainPending_ = forceMain_ = false;
  return true;
}

bool AudioThread::TakeStopRinging(bool* force) {
  std::lock_guard lock(mutex_);
  if (!stopRingingPending_) {
    return false;
  }
  *force = forceRinging_;
  stopRingingPending_ = forceRinging_ = false;
  return true;
}

void AudioThread::Run() {
  pthread_setname_np(pthread_self(), "vkx-audio");
  std::unique_lock lock(mutex_);
  while (!shutdown_) {
    if (stopMainPending_ || stopRingingPending_) {
      // A stop that did not take its request is tried again a little later.
      condition_.wait_for(lock, std::chrono::milliseconds(100));
    } else {
      // Idle: nothing to do until a request is signalled (every signal notifies).
      condition_.wait(lock);
    }
    if (shutdown_) {
      break;
    }
    const bool main = stopMainPending_;
    const bool ringing = stopRingingPending_;
    if (!main && !ringing) {
      continue;
    }
    // The stop functions take the device lock and confirm the request with Take*, so a start
    // that cancelled it meanwhile wins.
    lock.unlock();
    if (main) {
      stopMain_(false);
    } else {
      stopRinging_(false);
    }
    lock.lock();
  }
}

} // namespace VkxMedia
