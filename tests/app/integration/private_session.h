// What the tests of the running program share: a private network for the whole test process
// (and every child it starts), and running the event loop until a condition holds.
#pragma once

#include "../../wrapper/common/private_network.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <functional>

namespace vkx::app::test {

// Gives the process its own network namespace with loopback up; false where that is not allowed.
using vkxtest::EnterPrivateNetwork;

// Runs the event loop until `done` or `ms` milliseconds; answers `done`.
inline bool WaitFor(const std::function<bool()>& done, int ms) {
  QElapsedTimer timer;
  timer.start();
  while (!done() && timer.elapsed() < ms) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(10);
  }
  return done();
}

} // namespace vkx::app::test
