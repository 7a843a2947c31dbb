// The dialogs on their own: the message box's answers by style and key, its sizes, a second
// request while one box is open, the log window's line limit, and the duration thread's pacing
// and its end while a pass is still queued.
#include "app_globals.h"
#include "duration_thread.h"
#include "forms/about_form.h"
#include "forms/log_form.h"
#include "forms/login_form.h"
#include "forms/messagebox_form.h"
#include "forms/new_account_form.h"
#include "forms/splash_screen_form.h"
#include "log_service.h"
#include "skin/kv_check_box.h"
#include "skin/skin_image_lists_mervak_form.h"
#include "ui/modal.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QGuiApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QScreen>
#include <QTest>
#include <QTextBrowser>
#include <QThread>
#include <QTimer>
#include <atomic>
#include <cstdio>
#include <gtest/gtest.h>
#include <vector>

namespace vkx::app {
namespace {

template <typename Fn> bool RunUntil(Fn done, int timeoutMs) {
  for (int waited = 0; waited < timeoutMs; waited += 5) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    if (done()) {
      return true;
    }
    QThread::msleep(5);
  }
  return false;
}

struct KeyCase {
  const char* name;
  int style;
  Qt::Key key;
  int result;
};

class MessageBoxKeys : public testing::TestWithParam<KeyCase> {};

// The real modal loop runs; the key arrives from the event loop while the box waits.
TEST_P(MessageBoxKeys, KeyAnswersByStyle) {
  const KeyCase& c = GetParam();
  TMessageBoxF box;
  QTimer::singleShot(50, &box, [&box, &c] { QTest::keyClick(&box, c.key); });
  EXPECT_EQ(box.ShowMessageBox(QStringLiteral("Notice"), QStringLiteral("Text"), c.style),
            c.result);
  EXPECT_FALSE(box.isVisible());
  EXPECT_FALSE(box.InModalRun());
}

INSTANTIATE_TEST_SUITE_P(
    Styles, MessageBoxKeys,
    testing::Values(KeyCase{"OkEscape", 0, Qt::Key_Escape, ui::mrOk},
                    KeyCase{"OkEnter", 0, Qt::Key_Return, ui::mrOk},
                    KeyCase{"YesNoEscape", 1, Qt::Key_Escape, ui::mrNo},
                    KeyCase{"YesNoEnter", 1, Qt::Key_Return, ui::mrYes},
                    KeyCase{"YesNoCancelEscape", 2, Qt::Key_Escape, ui::mrCancel},
                    KeyCase{"YesNoCancelEnter", 2, Qt::Key_Enter, ui::mrYes}),
    [](const testing::TestParamInfo<KeyCase>& info) { return std::string(info.param.name); });

struct ButtonCase {
  const char* name;
  int style;
  const char* button;
  int result;
};

class MessageBoxButtons : public testing::TestWithParam<ButtonCase> {};

TEST_P(MessageBoxButtons, ButtonsAnswerAndTheRightPanelShows) {
  const ButtonCase& c = GetParam();
  TMessageBoxF box;
  bool cancelShown = false, okShown = false;
  QTimer::singleShot(50, &box, [&] {
    okShown = box.OKP->isVisible();
    cancelShown = box.CancelB->isVisible();
    auto* button = box.findChild<skin::TKvBitmapButton*>(QLatin1String(c.button));
    ASSERT_NE(button, nullptr);
    QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(10, 10));
  });
  EXPECT_EQ(box.ShowMessageBox(QStringLiteral("Question"), QStringLiteral("Go?"), c.style),
            c.result);
  EXPECT_EQ(okShown, c.style == 0);
  EXPECT_EQ(cancelShown, c.style == 2);
  // 82 client pixels: 50 for the message, 32 for the buttons; the frame keeps its width.
  EXPECT_EQ(box.ClientHeight(), 82);
  EXPECT_EQ(box.width(), 377);
  EXPECT_EQ(box.MessageL->width(), 361);
}

INSTANTIATE_TEST_SUITE_P(Buttons, MessageBoxButtons,
                         testing::Values(ButtonCase{"Ok", 0, "OKB", ui::mrOk},
                                         ButtonCase{"Yes", 1, "YesB", ui::mrYes},
                                         ButtonCase{"No", 1, "NoB", ui::mrNo},
                                         ButtonCase{"Cancel", 2, "CancelB", ui::mrCancel}),
                         [](const testing::TestParamInfo<ButtonCase>& info) {
                           return std::string(info.param.name);
                         });

// Showing the box in another window band re-creates its native window; the hide that takes is
// not an answer: the key still answers, in either band and from either band.
TEST(MessageBox, AnswerKeptWhenTheShowChangesTheWindowBand) {
  struct Case {
    bool onTop;
    Qt::Key key;
    int result;
  };
  TMessageBoxF box;
  bool onTop = false;
  box.AlwaysOnTop = [&onTop] { return onTop; };
  for (const Case& c :
       {Case{true, Qt::Key_Return, ui::mrYes}, Case{true, Qt::Key_Escape, ui::mrNo},
        Case{false, Qt::Key_Return, ui::mrYes}, Case{true, Qt::Key_Return, ui::mrYes},
        Case{false, Qt::Key_Escape, ui::mrNo}}) {
    onTop = c.onTop;
    QTimer::singleShot(30, &box, [&box, &c] { QTest::keyClick(&box, c.key); });
    EXPECT_EQ(box.ShowMessageBox(QStringLiteral("Q"), QStringLiteral("Go?"), 1), c.result)
        << "on top " << c.onTop << ", key " << c.key;
    EXPECT_EQ(box.windowFlags().testFlag(Qt::WindowStaysOnTopHint), c.onTop);
    EXPECT_FALSE(box.isVisible());
    EXPECT_FALSE(box.InModalRun());
  }
}

TEST(MessageBox, SizedBoxTakesTheGivenWidthAndMessageHeight) {
  TMessageBoxF box;
  QTimer::singleShot(50, &box, [&box] { QTest::keyClick(&box, Qt::Key_Escape); });
  box.ShowMessageBoxSized(QStringLiteral("Notice"), QStringLiteral("A long text"), 0, 540, 60);
  EXPECT_EQ(box.width(), 540);
  EXPECT_EQ(box.ClientHeight(), 92);
  EXPECT_EQ(box.MessageL->width(), 524);
  EXPECT_EQ(box.MessageL->height(), 44);
}

// A second request while the box is open waits until the first is answered, then runs with its
// own text: the first answer is not lost and the box is never re-entered. The waiting request
// sleeps in the event loop rather than polling it. Each answer is given only once the box shows
// what it answers: a busy machine may fire a timer set for the second box before it shows.
TEST(MessageBox, SecondRequestWaitsForTheOpenBox) {
  TMessageBoxF box;
  std::vector<std::pair<QString, int>> answers;
  QString shownAtFirstAnswer, secondShown;
  int blocks = 0, blocksWhileWaiting = -1;
  QObject::connect(QAbstractEventDispatcher::instance(), &QAbstractEventDispatcher::aboutToBlock,
                   &box, [&blocks] { ++blocks; });
  // Answers the second box once it shows; gives up (with a failure) after a bounded number of
  // looks so that a box that never shows cannot hang the test.
  QTimer answerSecond;
  int looks = 0;
  answerSecond.setInterval(5);
  QObject::connect(&answerSecond, &QTimer::timeout, &box, [&] {
    const bool shown = box.isVisible() && box.MessageL->text() == QStringLiteral("second");
    if (!shown && ++looks < 2000) {
      return;
    }
    answerSecond.stop();
    secondShown = box.MessageL->text();
    if (shown) {
      QTest::keyClick(&box, Qt::Key_Return);
    } else {
      ADD_FAILURE() << "the second box never showed";
      box.EndModal(ui::mrCancel);
    }
  });
  QTimer::singleShot(30, &box, [&] {
    // Asked from inside the first box's loop; the first box is answered while it waits.
    const int blocksBefore = blocks;
    QTimer::singleShot(30, &box, [&, blocksBefore] {
      blocksWhileWaiting = blocks - blocksBefore;
      shownAtFirstAnswer = box.isVisible() ? box.MessageL->text() : QString();
      QTest::keyClick(&box, Qt::Key_Escape);
      answerSecond.start();
    });
    answers.emplace_back(QStringLiteral("second"),
                         box.ShowMessageBox(QStringLiteral("Q"), QStringLiteral("second"), 1));
  });
  answers.insert(answers.begin(),
                 {QStringLiteral("first"),
                  box.ShowMessageBox(QStringLiteral("Q"), QStringLiteral("first"), 1)});
  ASSERT_TRUE(RunUntil([&] { return answers.size() == 2; }, 5000));
  EXPECT_EQ(shownAtFirstAnswer, QStringLiteral("first"));
  EXPECT_GT(blocksWhileWaiting, 0) << "the waiting request polled instead of sleeping";
  EXPECT_EQ(answers[0].second, ui::mrNo);
  EXPECT_EQ(secondShown, QStringLiteral("second"));
  EXPECT_EQ(answers[1].second, ui::mrYes);
  EXPECT_FALSE(box.isVisible());
  EXPECT_FALSE(box.InModalRun());
}

TEST(MessageBox, RefusedInsideANoModalSection) {
  TMessageBoxF box;
  ui::TNoModalSection inPoll;
  EXPECT_EQ(box.ShowMessageBox(QStringLiteral("Q"), QStringLiteral("inside"), 1), ui::mrCancel);
  EXPECT_FALSE(box.isVisible());
}

// The memo is made when the window first shows or is asked for: the lines logged before it
// was made show as the memo would have kept them.
TEST(LogWindow, ThousandLinesKeptTheNextEmptiesTheMemo) {
  for (const bool madeFirst : {true, false}) {
    SCOPED_TRACE(madeFirst ? "memo made before the lines" : "memo made after the lines");
    TLogF window;
    EXPECT_EQ(window.LogM, nullptr);
    const auto memo = [&window] {
      window.Build();
      return window.LogM;
    };
    if (madeFirst) {
      ASSERT_NE(memo(), nullptr);
    }
    for (int i = 1; i <= 1000; ++i) {
      window.AddLine(QStringLiteral("line %1").arg(i));
    }
    EXPECT_EQ(memo()->document()->blockCount(), 1000);
    EXPECT_TRUE(memo()->toPlainText().startsWith(QStringLiteral("line 1\n")));
    EXPECT_TRUE(memo()->toPlainText().endsWith(QStringLiteral("line 1000")));
  }
  for (const bool madeFirst : {true, false}) {
    SCOPED_TRACE(madeFirst ? "memo made before the lines" : "memo made after the lines");
    TLogF window;
    if (madeFirst) {
      window.Build();
    }
    // 999 paragraphs, then a line of two: more than the memo keeps, so it empties.
    for (int i = 1; i <= 999; ++i) {
      window.AddLine(QStringLiteral("line %1").arg(i));
    }
    window.AddLine(QStringLiteral("two\nparts"));
    window.Build();
    EXPECT_TRUE(window.LogM->toPlainText().isEmpty());
    window.AddLine(QStringLiteral("after"));
    EXPECT_EQ(window.LogM->toPlainText(), QStringLiteral("after"));
  }
}

TEST(LogWindow, CloseButtonHidesAndKeepsTheText) {
  TLogF window;
  window.AddLine(QStringLiteral("kept"));
  window.show();
  QTest::mouseClick(window.CloseB, Qt::LeftButton, {}, QPoint(10, 10));
  EXPECT_FALSE(window.isVisible());
  EXPECT_EQ(window.LogM->toPlainText(), QStringLiteral("kept"));
}

TEST(DurationThread, PassesRunOnTheGuiThreadOneAtATime) {
  QObject context;
  std::atomic<int> inside{0};
  bool overlapped = false, offThread = false;
  int runs = 0;
  TDurationThread thread(
      &context,
      [&] {
        overlapped = overlapped || inside.fetch_add(1) != 0;
        offThread = offThread || QThread::currentThread() != context.thread();
        ++runs;
        inside.fetch_sub(1);
      },
      10);
  ASSERT_TRUE(RunUntil([&] { return runs >= 5; }, 5000));
  EXPECT_FALSE(overlapped);
  EXPECT_FALSE(offThread);
  thread.Terminate();
  EXPECT_FALSE(thread.Running());
  const int after = runs;
  RunUntil([] { return false; }, 100);
  EXPECT_EQ(runs, after);
}

// An idle worker wakes once per pass: it sleeps through the pass and the interval after it in
// one wait, instead of waking when the pass ends and again when the interval is over; a pass
// that runs late (the GUI thread busy) is still waited for, and the next interval counts from
// its end.
TEST(DurationThread, WakesOncePerPassAndCountsTheIntervalFromThePassesEnd) {
  QObject context;
  QEventLoop loop;
  QElapsedTimer clock;
  clock.start();
  std::vector<qint64> starts;
  std::vector<qint64> ends;
  constexpr int kPasses = 8;
  constexpr int kIntervalMs = 60;
  TDurationThread thread(
      &context,
      [&] {
        starts.push_back(clock.elapsed());
        if (starts.size() == 3) {
          QThread::msleep(150); // one slow pass: the worker waits for it
        }
        ends.push_back(clock.elapsed());
        if (static_cast<int>(starts.size()) == kPasses) {
          loop.quit();
        }
      },
      kIntervalMs);
  QTimer::singleShot(20000, &loop, &QEventLoop::quit);
  loop.exec();
  ASSERT_EQ(static_cast<int>(starts.size()), kPasses);
  thread.Terminate();
  for (int i = 1; i < kPasses; ++i) {
    EXPECT_GE(starts[i] - ends[i - 1], kIntervalMs - 1) << "pass " << i;
  }
  // Waking twice a pass would give 16; the slow pass costs two more, a late GUI thread a few.
  EXPECT_LE(thread.Wakes(), kPasses + 4);
  EXPECT_GE(thread.Wakes(), kPasses - 1);
}

// Without a call the worker sleeps and the GUI thread's timer runs the same passes; a pass that
// finds a call wakes the worker, which runs the passes until a pass finds none again. In every
// phase the passes go on, one interval from the end of one to the start of the next, one at a
// time on the GUI thread.
TEST(DurationThread, WorkerSleepsWhileNoCallNeedsIt) {
  QObject context;
  QElapsedTimer clock;
  clock.start();
  constexpr int kIntervalMs = 40;
  bool call = false;
  std::vector<qint64> starts;
  std::vector<qint64> ends;
  bool offThread = false;
  TDurationThread thread(
      &context,
      [&] {
        offThread = offThread || QThread::currentThread() != context.thread();
        starts.push_back(clock.elapsed());
        ends.push_back(clock.elapsed());
      },
      kIntervalMs, [&] { return call; });
  struct Phase {
    bool call;
    bool parked;
    int mostWakes; // the worker's wake-ups over the phase's 10 passes
  } phases[] = {{false, true, 2}, {true, false, 14}, {false, true, 2}};
  for (const Phase& phase : phases) {
    call = phase.call;
    const std::size_t first = starts.size();
    // One pass to see the change, then the phase's own passes.
    ASSERT_TRUE(RunUntil([&] { return starts.size() >= first + 1; }, 5000));
    const int wakesBefore = thread.Wakes();
    const std::size_t from = starts.size();
    ASSERT_TRUE(RunUntil([&] { return starts.size() >= from + 10; }, 10000));
    EXPECT_EQ(thread.Parked(), phase.parked) << "call " << phase.call;
    EXPECT_LE(thread.Wakes() - wakesBefore, phase.mostWakes) << "call " << phase.call;
    if (phase.call) {
      EXPECT_GE(thread.Wakes() - wakesBefore, 8) << "the worker runs the passes during a call";
    }
  }
  thread.Terminate();
  EXPECT_FALSE(offThread);
  for (std::size_t i = 1; i < starts.size(); ++i) {
    EXPECT_GE(starts[i] - ends[i - 1], kIntervalMs - 1) << "pass " << i;
  }
  const std::size_t after = starts.size();
  RunUntil([] { return false; }, 3 * kIntervalMs);
  EXPECT_EQ(starts.size(), after) << "no pass after the end";
}

// While the worker sleeps, a periodic tick of the GUI thread (the core's poll) carries the
// passes: each runs inside the first tick within half a tick of its due time, so the idle
// program wakes for nothing else. When the ticks stop, the timer runs the passes again, and
// when they come back the passes ride them once more.
TEST(DurationThread, WhileTheWorkerSleepsThePassesRideTheTicks) {
  QObject context;
  QElapsedTimer clock;
  clock.start();
  constexpr int kIntervalMs = 100;
  constexpr int kTickMs = 10;
  bool inTick = false;
  struct Pass {
    qint64 start;
    qint64 end;
    bool inTick;
  };
  std::vector<Pass> passes;
  TDurationThread thread(
      &context,
      [&] {
        const qint64 start = clock.elapsed();
        passes.push_back({start, clock.elapsed(), inTick});
      },
      kIntervalMs, [] { return false; });
  QTimer ticks;
  ticks.setTimerType(Qt::PreciseTimer);
  QObject::connect(&ticks, &QTimer::timeout, [&] {
    inTick = true;
    thread.Tick(kTickMs);
    inTick = false;
  });
  struct Phase {
    bool ticking;
    int earliestMs; // the least time from the end of one pass to the start of the next
  } phases[] = {{true, kIntervalMs - kTickMs / 2 - 1},
                {false, kIntervalMs - 1},
                {true, kIntervalMs - kTickMs / 2 - 1}};
  for (const Phase& phase : phases) {
    if (phase.ticking) {
      ticks.start(kTickMs);
    } else {
      ticks.stop();
    }
    // Two passes to take over (one due before the change, one the stand-by timer may run).
    const std::size_t first = passes.size() + 2;
    ASSERT_TRUE(RunUntil([&] { return passes.size() >= first + 6; }, 10000));
    EXPECT_TRUE(thread.Parked());
    for (std::size_t i = first; i < passes.size(); ++i) {
      EXPECT_EQ(passes[i].inTick, phase.ticking) << "pass " << i << " ticking " << phase.ticking;
      EXPECT_GE(passes[i].start - passes[i - 1].end, phase.earliestMs) << "pass " << i;
    }
  }
  ticks.stop();
  thread.Terminate();
  EXPECT_LE(thread.Wakes(), 2) << "the worker slept throughout";
}

// The thread ends while its pass waits in the queue (the GUI thread busy elsewhere): joining
// does not wait for the GUI thread, and the queued pass does nothing afterwards.
TEST(DurationThread, EndsWhileAPassIsQueued) {
  QObject context;
  int runs = 0;
  auto thread = std::make_unique<TDurationThread>(
      &context, [&] { ++runs; }, 10);
  QThread::msleep(50); // the first pass is queued; nobody runs the event loop
  thread.reset();
  QCoreApplication::processEvents();
  EXPECT_EQ(runs, 0);
}

// The language documents hold the about text as rich text; it is shown as HTML: paragraphs as
// line breaks, the font table and control words dropped, markup in the text escaped.
TEST(AboutBox, RichTextBecomesHtml) {
  struct Case {
    const char* rtf;
    const char* html;
  } cases[] = {
      {R"({\rtf1\ansi\deff0{\fonttbl{\f0 Arial;}}\f0\fs16 Mervak softphone\par Contact: a@b\par})",
       "Mervak softphone<br>Contact: a@b<br>"},
      {R"({\rtf1 a \{b\} c\\d})", "a {b} c\\d"},
      {R"({\rtf1 <script>x</script>\line y})", "&lt;script&gt;x&lt;/script&gt;<br>y"},
      {R"({\rtf1{\*\generator Writer;}Text})", "Text"},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TAboutF::RichTextToHtml(QString::fromUtf8(c.rtf)), QString::fromUtf8(c.html))
        << c.rtf;
  }
}

TEST(AboutBox, KeysAndCloseAnswerTwo) {
  for (Qt::Key key : {Qt::Key_Return, Qt::Key_Escape}) {
    TAboutF about;
    QTimer::singleShot(50, &about, [&about, key] { QTest::keyClick(&about, key); });
    EXPECT_EQ(about.ShowModal(), 2);
    EXPECT_TRUE(about.DLLVersionL->text().startsWith(QStringLiteral("Library revision : ")));
  }
}

} // namespace
} // namespace vkx::app

namespace vkx::app {
namespace {

// The login dialog: OK needs a user name (and a password when asked; blanks count), Enter acts
// only while OK can, the remembered login is shown only when remembered, "log me automatically"
// follows "remember", and only OK stores into the globals.
TEST(LoginDialog, OkStateRememberedLoginAndWhatIsStored) {
  TLogSystem log;
  log.SetEchoToStderr(false);
  TGlobalPhoneVariables g(&log);
  TLoginF login;
  struct OkCase {
    bool needPassword;
    const char* user;
    const char* password;
    bool ok;
  };
  const OkCase okCases[] = {
      {true, "", "", false},    {true, "me", "", false}, {true, "", "pw", false},
      {true, "me", "pw", true}, {true, "  ", " ", true}, {false, "me", "", true},
      {false, "", "pw", false}, {false, " ", "", true},
  };
  for (const OkCase& c : okCases) {
    bool enabled = false, passwordShown = true;
    ui::SetFormModalRunner([&](QWidget&) {
      login.UserE->setText(QLatin1String(c.user));
      login.PasswordE->setText(QLatin1String(c.password));
      enabled = login.OkB->Enabled();
      passwordShown = !login.PasswordE->isHidden();
      EXPECT_TRUE(login.RunningModally());
      return int(ui::mrCancel);
    });
    EXPECT_EQ(login.ShowLogin(c.needPassword, g), ui::mrCancel);
    EXPECT_EQ(enabled, c.ok) << c.user << "/" << c.password << " " << c.needPassword;
    EXPECT_EQ(passwordShown, c.needPassword);
    EXPECT_FALSE(login.RunningModally());
  }
  EXPECT_TRUE(g.ProvisionUsername.isEmpty()) << "Cancel stored something";

  // Not remembered: empty edits, "log me automatically" cleared and disabled.
  g.ProvisionUsername = QStringLiteral("stored");
  g.ProvisionPassword = QStringLiteral("secret");
  g.LoginAutomatically = true;
  ui::SetFormModalRunner([&](QWidget& w) {
    w.show();
    w.activateWindow();
    EXPECT_TRUE(QTest::qWaitForWindowActive(&w, 2000)); // the skinned boxes click with focus
    EXPECT_TRUE(login.UserE->text().isEmpty());
    EXPECT_TRUE(login.PasswordE->text().isEmpty());
    EXPECT_FALSE(login.LoginAutomaticallyCB->GetChecked());
    EXPECT_FALSE(login.LoginAutomaticallyCB->isEnabled());
    EXPECT_EQ(login.PasswordE->echoMode(), QLineEdit::Password);
    QTest::keyClick(&login, Qt::Key_Return); // OK disabled: nothing
    EXPECT_TRUE(login.isVisible());
    // Ticking "remember" enables the automatic login and leaves it cleared.
    QTest::mouseClick(login.RememberPassCB, Qt::LeftButton, {}, QPoint(5, 8));
    EXPECT_TRUE(login.LoginAutomaticallyCB->isEnabled());
    EXPECT_FALSE(login.LoginAutomaticallyCB->GetChecked());
    QTest::mouseClick(login.LoginAutomaticallyCB, Qt::LeftButton, {}, QPoint(5, 8));
    QTest::keyClicks(login.UserE, QStringLiteral("anna"));
    QTest::keyClicks(login.PasswordE, QStringLiteral("pw 1"));
    QTest::keyClick(&login, Qt::Key_Return);
    return login.ModalResult;
  });
  EXPECT_EQ(login.ShowLogin(true, g), ui::mrOk);
  EXPECT_TRUE(g.RememberUsernamePassword);
  EXPECT_TRUE(g.LoginAutomatically);
  EXPECT_EQ(g.ProvisionUsername, QStringLiteral("anna"));
  EXPECT_EQ(g.ProvisionPassword, QStringLiteral("pw 1"));

  // Remembered: the stored login shows; clearing "remember" clears and disables the other box.
  ui::SetFormModalRunner([&](QWidget& w) {
    w.show();
    EXPECT_EQ(login.UserE->text(), QStringLiteral("anna"));
    EXPECT_EQ(login.PasswordE->text(), QStringLiteral("pw 1"));
    EXPECT_TRUE(login.LoginAutomaticallyCB->GetChecked());
    login.RememberPassCB->SetChecked(false); // a change clicks the box as the mouse does
    EXPECT_FALSE(login.LoginAutomaticallyCB->GetChecked());
    EXPECT_FALSE(login.LoginAutomaticallyCB->isEnabled());
    QTest::mouseClick(login.CancelB, Qt::LeftButton, {}, QPoint(5, 5));
    return login.ModalResult;
  });
  EXPECT_EQ(login.ShowLogin(true, g), ui::mrCancel);
  EXPECT_TRUE(g.RememberUsernamePassword) << "Cancel stored the box";
  ui::SetFormModalRunner(nullptr);
  EXPECT_EQ(login.ClientWidth(), 391);
  EXPECT_EQ(login.ClientHeight(), 165);
}

// The new-account dialog: Enter (pressed in the name field, where the user types) confirms a
// name the dialog takes; a blank name or one the judge refuses keeps it open for another; it
// starts empty every time and Escape cancels.
TEST(NewAccountDialog, EnterConfirmsATakenNameBlankAndRefusedNamesKeepItOpen) {
  TNewAccountF dialog;
  QStringList judged;
  dialog.AcceptName = [&judged](const QString& name) {
    judged << name;
    return name != QLatin1String("Office");
  };
  struct Case {
    std::vector<std::pair<const char*, Qt::Key>> steps; // typed text, then the key
    int result;
    const char* name;
  };
  const Case cases[] = {
      {{{"Office 2", Qt::Key_Return}}, ui::mrOk, "Office 2"},
      {{{"  Desk  ", Qt::Key_Enter}}, ui::mrOk, "Desk"},
      {{{"   ", Qt::Key_Return}, {"", Qt::Key_Escape}}, ui::mrCancel, ""},
      // The refused name stays selected: what is typed next replaces it.
      {{{"Office", Qt::Key_Return}, {"Office 3", Qt::Key_Return}}, ui::mrOk, "Office 3"},
      {{{"Office 4", Qt::Key_Escape}}, ui::mrCancel, "Office 4"},
  };
  for (const Case& c : cases) {
    QString before;
    QStringList stillOpen;
    judged.clear();
    ui::SetFormModalRunner([&](QWidget& w) {
      w.show();
      before = dialog.NameE->text();
      for (const auto& [typed, key] : c.steps) {
        QTest::keyClicks(dialog.NameE, QLatin1String(typed));
        QTest::keyClick(dialog.NameE, key);
        if (dialog.ModalResult == ui::mrNone) {
          stillOpen << dialog.NameE->text();
        }
      }
      return dialog.ModalResult == ui::mrNone ? int(ui::mrCancel) : dialog.ModalResult;
    });
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dialog.ShowNewAccount(QStringLiteral("New account")), c.result);
    EXPECT_TRUE(before.isEmpty()) << "the last name stayed";
    EXPECT_EQ(dialog.Name(), QLatin1String(c.name));
    if (c.steps.size() > 1) {
      EXPECT_EQ(stillOpen.size(), 1) << "the first Enter was refused";
    }
    // A blank name never reaches the judge; OK is not even enabled for it.
    EXPECT_FALSE(judged.contains(QString()));
  }
  ui::SetFormModalRunner(nullptr);
  dialog.NameE->setText(QStringLiteral("  "));
  EXPECT_FALSE(dialog.OkB->isEnabled());
  dialog.NameE->setText(QStringLiteral("x"));
  EXPECT_TRUE(dialog.OkB->isEnabled());
  EXPECT_EQ(dialog.NameE->maxLength(), 100);
  EXPECT_EQ(dialog.Caption(), QStringLiteral("New account"));
}

} // namespace
} // namespace vkx::app

namespace vkx::app {
namespace {

// The splash window takes the skin's splash picture: its size, centred on the screen, above
// other windows, without a frame; what it paints is the picture.
TEST(SplashScreen, ShowsTheSkinPictureCentred) {
  skin::TSkinImageListsF lists;
  const QImage* stored = lists.StoredPictureTable().Find(QStringLiteral("image_splash_screen"));
  ASSERT_NE(stored, nullptr);
  const QImage& picture = *stored;
  ASSERT_FALSE(picture.isNull());
  TSplashScreenF splash;
  splash.ShowSplash(&picture);
  ASSERT_TRUE(splash.isVisible());
  EXPECT_EQ(splash.size(), picture.size());
  EXPECT_TRUE(splash.windowFlags() & Qt::WindowStaysOnTopHint);
  const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
  EXPECT_LE(std::abs(splash.geometry().center().x() - screen.center().x()), 1);
  EXPECT_LE(std::abs(splash.geometry().center().y() - screen.center().y()), 1);
  const QImage shot = splash.grab().toImage().convertToFormat(QImage::Format_RGB32);
  ASSERT_EQ(shot.size(), picture.size());
  for (const QPoint at : {QPoint(picture.width() / 2, picture.height() / 2), QPoint(10, 10),
                          QPoint(picture.width() - 10, picture.height() - 10)}) {
    EXPECT_EQ(QColor(shot.pixel(at)).rgb(), QColor(picture.pixel(at)).rgb())
        << at.x() << "," << at.y();
  }
  const std::string path = std::string(VKX_TEST_OUTPUT_DIR) + "/splash_screen.png";
  ASSERT_TRUE(shot.save(QString::fromStdString(path)));
  std::printf("screenshot: %s\n", path.c_str());
  // No picture: nothing shown.
  TSplashScreenF empty;
  empty.ShowSplash(nullptr);
  EXPECT_FALSE(empty.isVisible());
}

} // namespace
} // namespace vkx::app
