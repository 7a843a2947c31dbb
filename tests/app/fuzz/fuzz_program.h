// The program's globals as the fuzz targets of its readers need them: a GUI application off
// screen, a fresh HOME and data folders (no user's files are touched), the stand-in core loaded
// from FUZZ_FAKE_CORE_PATH (readers that reach the core only record the call), and a scratch
// file each input is written to before a reader opens it.
#pragma once

#include "app_globals.h"
#include "core_binding.h"
#include "log_service.h"

#include <QApplication>
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

namespace vkx::app::fuzz {

struct Program {
  Program() {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    app = std::make_unique<QApplication>(argc, argv);
    ::setenv("HOME", home.path().toUtf8().constData(), 1);
    ::setenv("XDG_CONFIG_HOME", home.path().toUtf8().constData(), 1);
    ::setenv("XDG_DATA_HOME", home.path().toUtf8().constData(), 1);
    std::string error;
    if (!VoipLibrary::Instance().Load(FUZZ_FAKE_CORE_PATH, error)) {
      std::abort();
    }
    log.SetEchoToStderr(false);
    globals = std::make_unique<TGlobalPhoneVariables>(&log);
    globals->ShowMessage = [](const QString&, const QString&) {};
  }
  // `data` written whole to `name` in the scratch folder; its path.
  QString Write(const char* name, const std::uint8_t* data, std::size_t size) const {
    const QString path = QDir(home.path()).filePath(QLatin1String(name));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
      std::abort();
    }
    file.write(reinterpret_cast<const char*>(data), static_cast<qint64>(size));
    return path;
  }

  int argc = 1;
  char name[8] = "fuzz";
  char* argv[2] = {name, nullptr};
  std::unique_ptr<QApplication> app;
  QTemporaryDir home;
  TLogSystem log;
  std::unique_ptr<TGlobalPhoneVariables> globals;
};

inline Program& TheProgram() {
  static Program program;
  return program;
}

} // namespace vkx::app::fuzz
