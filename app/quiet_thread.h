// StartQuietThread: a helper thread of the program that takes no signal for the process.
//
// Every signal is blocked while the thread is made, so it starts with them blocked: a signal
// for the process (the terminate request among them) goes to the threads that run the program.
#pragma once

#include <csignal>
#include <pthread.h>
#include <system_error>
#include <thread>
#include <utility>

namespace vkx::app {

// Runs `body` on a new thread named `name` (at most 15 characters). Answers a thread that is not
// joinable when none could be made.
template <class Body> std::thread StartQuietThread(const char* name, Body&& body) {
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  std::thread thread;
  try {
    thread = std::thread([name, body = std::forward<Body>(body)]() mutable {
      pthread_setname_np(pthread_self(), name);
      body();
    });
  } catch (const std::system_error&) {
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return thread;
}

} // namespace vkx::app
