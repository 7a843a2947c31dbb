// What the tests of the running program share: a private network for the whole test process
// (and every child it starts), and running the event loop until a condition holds.
#pragma once

#include "../../wrapper/common/private_network.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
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

// Lays out a private copy of the program: `bin` with the program and the core beside it,
// `dataFolder` made, and `run` (the runtime folder) open to its owner only. False when a copy
// fails.
inline bool CopyProgram(const QString& program, const QString& core, const QString& bin,
                        const QString& dataFolder, const QString& run) {
  for (const QString& folder : {bin, dataFolder, run}) {
    QDir().mkpath(folder);
  }
  QFile::setPermissions(run, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  return QFile::copy(program, bin + "/nimbalo") && QFile::copy(core, bin + "/libwrapper.so");
}

} // namespace vkx::app::test
