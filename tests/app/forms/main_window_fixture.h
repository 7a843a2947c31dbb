// The main window against the recording stand-in core, started in one language: the fixture
// shared by the main window's tests, with helpers that wait on the event loop, take a window's
// picture as the screen shows it (colour-keyed pixels left out) and save it under the build folder.
#pragma once

#include "../spine/spine_test_support.h"
#include "account_system.h"
#include "app_globals.h"
#include "audio_system.h"
#include "core_binding.h"
#include "core_event_handlers.h"
#include "forms/forwarding_form.h"
#include "forms/history_form.h"
#include "forms/main_window_view.h"
#include "forms/splash_screen_form.h"
#include "language_system.h"
#include "log_service.h"
#include "main_form.h"
#include "phone_lines.h"
#include "skin/al_combo_box.h"
#include "skin/kv_group_box.h"
#include "skin/kv_image.h"
#include "skin/kv_list_view.h"
#include "skin/kv_track_bar_and_progress_bar.h"
#include "skin/skin_data_parser.h"
#include "ui/modal.h"

#include <QCoreApplication>
#include <QDirIterator>
#include <QFile>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <cstdio>
#include <gtest/gtest.h>
#include <sstream>

namespace vkx::app::main_window_testing {

template <typename Fn> inline bool RunUntil(Fn done, int timeoutMs) {
  for (int waited = 0; waited < timeoutMs; waited += 5) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    if (done()) {
      return true;
    }
    QThread::msleep(5);
  }
  return false;
}

// The window as the screen shows it: colour-keyed pixels left out.
inline QImage Shot(skin::TKovalinForm& form) {
  QImage shot = form.grab().toImage().convertToFormat(QImage::Format_ARGB32);
  const QRegion keep = form.ColorKeyRegion();
  if (!keep.isEmpty()) {
    for (int y = 0; y < shot.height(); ++y) {
      for (int x = 0; x < shot.width(); ++x) {
        if (!keep.contains(QPoint(x, y))) {
          shot.setPixel(x, y, 0);
        }
      }
    }
  }
  return shot;
}

inline void Save(const QImage& shot, const std::string& name) {
  const std::string path = std::string(VKX_TEST_OUTPUT_DIR) + "/" + name + ".png";
  ASSERT_TRUE(shot.save(QString::fromStdString(path)));
  std::printf("screenshot: %s\n", path.c_str());
}

inline const char* const kConfig =
    R"(<options><general><number_of_lines>3</number_of_lines></general>
<accounts><account><tech>0</tech><name>office</name><username>alice</username><host>pbx</host>
<context>example.org</context><register_on_startup>0</register_on_startup></account></accounts>
</options>)";

struct Language {
  const char* name; // as the language menu shows it
  const char* tag;  // in screenshot names
};

class MainWindowTest : public testing::TestWithParam<Language> {
protected:
  void SetUp() override {
    VoipLibrary::Instance().UnloadForTests();
    std::string error;
    ASSERT_TRUE(VoipLibrary::Instance().Load(FAKE_CORE_PATH, error)) << error;
    log.SetEchoToStderr(false);
    QFile file(dir.filePath("Mervak.conf"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(Config());
    file.close();
    form = std::make_unique<TNimbaloMainF>();
    form->InstallCoreHandlers = nullptr;
    ASSERT_TRUE(form->InitApplication(&log, {"CONFIG_PATH=" + dir.path()}));
    TLanguageSystem& language = *form->Globals()->LanguageSystem();
    const QString name = QString::fromUtf8(GetParam().name);
    if (language.CurrentLanguage()->Caption() != name) {
      ASSERT_TRUE(language.SetLanguageByName(name));
    }
    ASSERT_EQ(language.CurrentLanguage()->Caption(), name);
    ASSERT_TRUE(form->ActivateApplication());
    splashUpWhenActivated = form->SplashScreen() && form->SplashScreen()->isVisible();
    form->show();
    view = form->View();
    ASSERT_NE(view, nullptr);
  }
  void TearDown() override {
    ui::SetFormModalRunner(nullptr);
    if (form) {
      form->FinalizeApplication();
      form.reset();
    }
    VoipLibrary::Instance().UnloadForTests();
  }
  // The configuration the program starts on.
  virtual QByteArray Config() const { return kConfig; }
  std::string Name(const char* what) const { return std::string(what) + "_" + GetParam().tag; }
  QString Text(const char* key) const { return form->Globals()->LanguageSystem()->GetText(key); }
  // The tray icon, made once the main window's first frame is on the screen.
  QSystemTrayIcon* Tray() const {
    RunUntil([this] { return view->Tray != nullptr; }, 5000);
    return view->Tray;
  }
  // The log window's memo, made now if the window has not shown yet.
  QPlainTextEdit* LogMemo() const {
    view->LogForm->Build();
    return view->LogForm->LogM;
  }

  QTemporaryDir dir;
  TLogSystem log;
  std::unique_ptr<TNimbaloMainF> form;
  TMainWindowView* view = nullptr;
  // The splash was still on the screen when the start-up's last phase returned.
  bool splashUpWhenActivated = false;
};

} // namespace vkx::app::main_window_testing
