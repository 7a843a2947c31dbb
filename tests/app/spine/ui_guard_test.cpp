#include "ui/application.h"
#include "ui/modal.h"
#include "ui/queued.h"

#include <QElapsedTimer>
#include <QThread>
#include <QTimer>
#include <gtest/gtest.h>
#include <stdexcept>

namespace vkx::ui {
namespace {

void Spin(const std::function<bool()>& done) {
  QElapsedTimer timer;
  timer.start();
  while (!done() && timer.elapsed() < 5000) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
}

TEST(UiGuard, AnExceptionInAHandlerIsReportedAndTheLoopGoesOn) {
  auto* app = dynamic_cast<TApplication*>(QCoreApplication::instance());
  ASSERT_NE(app, nullptr);
  QStringList reported;
  app->SetExceptionHandler([&](const QString&, const QString& message) { reported << message; });
  bool after = false;
  Queue([] { throw std::runtime_error("handler failed"); });
  Queue([&] { after = true; });
  Spin([&] { return after; });
  EXPECT_TRUE(after);
  EXPECT_EQ(reported, QStringList{QStringLiteral("handler failed")});
  app->SetExceptionHandler(nullptr);
}

TEST(UiGuard, QueuedWorkFromAnotherThreadRunsOnTheGuiThread) {
  QThread* ranOn = nullptr;
  std::unique_ptr<QThread> worker(
      QThread::create([&] { Queue([&] { ranOn = QThread::currentThread(); }); }));
  worker->start();
  worker->wait();
  Spin([&] { return ranOn != nullptr; });
  EXPECT_EQ(ranOn, QCoreApplication::instance()->thread());
}

TEST(UiGuard, EveryModalDialogGoesThroughOneRoutine) {
  int shown = 0;
  SetModalRunner([&](QDialog&) {
    ++shown;
    return static_cast<int>(mrOk);
  });
  QDialog dialog;
  EXPECT_EQ(ShowModal(dialog), mrOk);
  {
    TNoModalSection section;
    EXPECT_TRUE(TNoModalSection::Active());
    EXPECT_EQ(ShowModal(dialog), mrCancel) << "no modal loop inside a core handler";
  }
  EXPECT_FALSE(TNoModalSection::Active());
  EXPECT_EQ(shown, 1);
  SetModalRunner(nullptr);
}

} // namespace
} // namespace vkx::ui
