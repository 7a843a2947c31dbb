// What the end-to-end tests of the whole program share: the one load of the real core, the
// configuration file the program starts on, and running the event loop until a condition holds.
#pragma once

#include <QByteArray>
#include <QCoreApplication>
#include <QFile>
#include <QString>
#include <QThread>
#include <gtest/gtest.h>
#include <string>

#include "core_binding.h"

namespace vkx::app::e2e {

// One load of the real core for the whole process: the program binds the one loaded.
inline void LoadRealCore(const char* path) {
  VoipLibrary::Instance().UnloadForTests();
  std::string error;
  ASSERT_TRUE(VoipLibrary::Instance().Load(path, error)) << error;
}

// Writes the program's configuration file into `dir`.
inline void WriteProgramConfig(const std::string& dir, const QByteArray& text) {
  QFile file(QString::fromStdString(dir) + "/Mervak.conf");
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write(text);
  file.close();
}

// Runs the event loop (and with it the program's poll timer) until `done` or the time is up.
template <typename Fn> bool RunEventsUntil(Fn done, int timeoutMs) {
  for (int waited = 0; waited < timeoutMs; waited += 10) {
    QCoreApplication::processEvents();
    if (done()) {
      return true;
    }
    QThread::msleep(10);
  }
  return false;
}

} // namespace vkx::app::e2e
