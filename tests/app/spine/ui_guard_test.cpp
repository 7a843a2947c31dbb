/*
 * Checks the guards around the GUI event loop against the running application object. Queued work
 * and key events are driven by hand: queued calls need the loop turned until their effect shows,
 * while key events are sent synchronously and can be checked at once. The exception handler, key
 * press watches and modal runner outlive a single test, so each test that sets one takes it back
 * before its locals go.
 */
#include "ui/application.h"
#include "ui/modal.h"
#include "ui/queued.h"

#include <QElapsedTimer>
#include <QKeyEvent>
#include <QLineEdit>
#include <QThread>
#include <QTimer>
#include <gtest/gtest.h>
#include <stdexcept>
#include <string>
#include <vector>

namespace vkx::ui {
namespace {

// Turns the event loop until `done` holds or five seconds have passed. A timeout is not reported
// here, so callers check their condition again afterwards.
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
  // Queued behind the throwing call: it can only run if the loop survived the exception.
  Queue([&] { after = true; });
  Spin([&] { return after; });
  EXPECT_TRUE(after);
  EXPECT_EQ(reported, QStringList{QStringLiteral("handler failed")});
  // The handler refers to the local list, so it must not outlast this test.
  app->SetExceptionHandler(nullptr);
}

TEST(UiGuard, QueuedWorkFromAnotherThreadRunsOnTheGuiThread) {
  QThread* ranOn = nullptr;
  std::unique_ptr<QThread> worker(
      QThread::create([&] { Queue([&] { ranOn = QThread::currentThread(); }); }));
  worker->start();
  // The worker has finished before the loop turns here, so `ranOn` is read without a race; work
  // run in place would have left the worker's address in it.
  worker->wait();
  Spin([&] { return ranOn != nullptr; });
  EXPECT_EQ(ranOn, QCoreApplication::instance()->thread());
}

// Notes each press it is told of in a shared log, then runs `then`.
struct LoggingWatch final : TKeyPressWatch {
  LoggingWatch(std::vector<std::string>& log, std::string name) : log(log), name(std::move(name)) {}
  void KeyPressed(QWidget& receiver, const QKeyEvent& press) override {
    log.push_back(name + " " + receiver.objectName().toStdString() + " " +
                  press.text().toStdString());
    // Runs after the entry is logged, so a callback that changes the watches cannot hide this
    // press.
    if (then) {
      then();
    }
  }
  std::vector<std::string>& log;
  std::string name;
  std::function<void()> then;
};

// Notes the key presses its object gets, as the control's own handling would see them.
struct ControlSees final : QObject {
  explicit ControlSees(std::vector<std::string>& log) : log(log) {}
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::KeyPress) {
      log.push_back("control");
    }
    // False lets the press travel on to the control, which still has to type the character.
    return false;
  }
  std::vector<std::string>& log;
};

// Key press watches are told of every press a control gets, once and before the control, and of
// nothing else; one taken back, even by another watch in the middle of a press, is told no more.
TEST(UiGuard, KeyPressWatchesSeeEachPressBeforeTheControlUntilTakenBack) {
  auto* app = dynamic_cast<TApplication*>(QCoreApplication::instance());
  ASSERT_NE(app, nullptr);
  std::vector<std::string> log;
  QLineEdit edit;
  edit.setObjectName(QStringLiteral("edit"));
  ControlSees control(log);
  edit.installEventFilter(&control);
  LoggingWatch first(log, "first");
  LoggingWatch second(log, "second");
  app->WatchKeyPresses(&first);
  app->WatchKeyPresses(&second);
  app->WatchKeyPresses(&first); // already watching: still told once
  // Takes lowercase letters only: 'x' is 23 past 'a', giving Qt::Key_A + 23, which is Key_X. The
  // release is sent too, to show that watches ignore it.
  const auto type = [&](QObject& to, char key) {
    const QString text(QLatin1Char{key});
    QKeyEvent press(QEvent::KeyPress, Qt::Key_A + (key - 'a'), Qt::NoModifier, text);
    QCoreApplication::sendEvent(&to, &press);
    QKeyEvent release(QEvent::KeyRelease, Qt::Key_A + (key - 'a'), Qt::NoModifier, text);
    QCoreApplication::sendEvent(&to, &release);
  };
  type(edit, 'x');
  // Not a widget, so its 'q' must appear nowhere in the log.
  QObject notAControl;
  type(notAControl, 'q');
  EXPECT_EQ(log, (std::vector<std::string>{"first edit x", "second edit x", "control"}));
  EXPECT_EQ(edit.text(), QStringLiteral("x"));

  log.clear();
  // `first` is told before `second`, so the removal must already count for the press being handed
  // out.
  first.then = [&] { app->UnwatchKeyPresses(&second); };
  type(edit, 'y');
  EXPECT_EQ(log, (std::vector<std::string>{"first edit y", "control"}));

  log.clear();
  app->UnwatchKeyPresses(&first);
  type(edit, 'z');
  EXPECT_EQ(log, (std::vector<std::string>{"control"}));
  EXPECT_EQ(edit.text(), QStringLiteral("xyz"));
}

TEST(UiGuard, EveryModalDialogGoesThroughOneRoutine) {
  int shown = 0;
  // Stands in for showing the dialog, so no real modal loop blocks the test.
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
  // Still one: the call inside the section was answered with mrCancel without reaching the runner.
  EXPECT_EQ(shown, 1);
  SetModalRunner(nullptr);
}

} // namespace
} // namespace vkx::ui
