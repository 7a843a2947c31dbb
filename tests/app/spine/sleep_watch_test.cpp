// The suspend and resume watch on its own: what it hears on a working bus, and its end while
// the bus daemon is stalled.
#include "../common/system_bus.h"
#include "sleep_watch.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QThread>
#include <algorithm>
#include <gtest/gtest.h>
#include <vector>

namespace {

using vkx::app::TSleepWatch;

// The threads of this process named `name`.
int ThreadsNamed(const char* name) {
  int count = 0;
  const QDir tasks(QStringLiteral("/proc/self/task"));
  for (const QString& task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    QFile comm(tasks.filePath(task + "/comm"));
    if (comm.open(QIODevice::ReadOnly) && comm.readAll().trimmed() == name) {
      ++count;
    }
  }
  return count;
}

// Voluntary context switches (each a wake-up) so far of this process's threads named `name`.
long WakeupsOf(const char* name) {
  long wakeups = 0;
  const QDir tasks(QStringLiteral("/proc/self/task"));
  for (const QString& task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    QFile comm(tasks.filePath(task + "/comm"));
    QFile status(tasks.filePath(task + "/status"));
    if (!comm.open(QIODevice::ReadOnly) || comm.readAll().trimmed() != name ||
        !status.open(QIODevice::ReadOnly)) {
      continue;
    }
    for (const QByteArray& line : status.readAll().split('\n')) {
      if (line.startsWith("voluntary_ctxt_switches:")) {
        wakeups += line.mid(line.indexOf(':') + 1).trimmed().toLong();
      }
    }
  }
  return wakeups;
}

// Runs the GUI thread's events until `done` or the guard.
template <typename F> bool ProcessEventsUntil(F done, int limitMs = 10000) {
  QElapsedTimer timer;
  timer.start();
  while (!done() && timer.elapsed() < limitMs) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return done();
}

// Ended while its connection waits on a stalled daemon (which libdbus would wait 25 s for), the
// watch's thread is gone when the destructor returns, having closed its connection: nothing is
// left running on the watch's state, and nothing is heard afterwards.
TEST(SleepWatch, EndsItsThreadAtOnceWhileTheBusIsStalled) {
  vkxtest::StalledBus bus;
  ASSERT_TRUE(bus.Listening());
  QObject context;
  int heard = 0;
  {
    TSleepWatch watch(bus.Address(), &context, [&heard](bool) { ++heard; });
    ASSERT_TRUE(watch.Started());
    ASSERT_EQ(bus.Accept(10000), 1);
    EXPECT_EQ(ThreadsNamed("vkx-sleepwatch"), 1);
    EXPECT_TRUE(bus.StillHeld());
    // Waiting costs nothing: the thread sleeps until the daemon speaks or the watch ends (a
    // thread that looked every half second would wake about four times here).
    const long before = WakeupsOf("vkx-sleepwatch");
    QThread::msleep(2000);
    EXPECT_LE(WakeupsOf("vkx-sleepwatch") - before, 1);
  }
  EXPECT_EQ(ThreadsNamed("vkx-sleepwatch"), 0) << "the thread was ended, not left behind";
  EXPECT_FALSE(bus.StillHeld()) << "the connection was closed";
  QCoreApplication::processEvents();
  EXPECT_EQ(heard, 0);
}

// Only logind's own PrepareForSleep is heard: the same signal from a stranger on the bus, sent to
// every listener or straight to each connection, is not, nor from logind's former owner once
// another took its name.
TEST(SleepWatch, HearsOnlyTheOwnerOfLogindsName) {
  vkxtest::PrivateBus bus;
  ASSERT_TRUE(bus.Running());
  vkxtest::BusClient logind(bus.Address());
  vkxtest::BusClient stranger(bus.Address());
  ASSERT_TRUE(logind.Connected() && stranger.Connected());
  ASSERT_TRUE(logind.OwnLogindsName());
  QObject context;
  std::vector<bool> heard;
  TSleepWatch watch(bus.Address(), &context,
                    [&heard](bool sleeping) { heard.push_back(sleeping); });
  ASSERT_TRUE(watch.Started());
  // Said again until the watch has subscribed (bounded).
  for (int round = 0; round < 40 && heard.empty(); ++round) {
    ASSERT_TRUE(logind.PrepareForSleep(false));
    ProcessEventsUntil([&heard] { return !heard.empty(); }, 250);
  }
  ASSERT_FALSE(heard.empty()) << "logind was heard";
  ASSERT_TRUE(std::all_of(heard.begin(), heard.end(), [](bool s) { return !s; }));

  const auto strangerSays = [&stranger] {
    ASSERT_TRUE(stranger.PrepareForSleep(true));
    for (const std::string& name : stranger.OtherConnections()) {
      ASSERT_TRUE(stranger.PrepareForSleep(true, name.c_str()));
    }
  };
  const auto logindSaysAndIsHeard = [&heard](vkxtest::BusClient& owner) {
    const std::size_t before = heard.size();
    ASSERT_TRUE(owner.PrepareForSleep(false));
    EXPECT_TRUE(ProcessEventsUntil([&] { return heard.size() > before; }));
  };
  strangerSays();
  // The bus passed the stranger's signals on before this one: had they been taken, they would
  // be heard before it.
  logindSaysAndIsHeard(logind);
  EXPECT_TRUE(std::none_of(heard.begin(), heard.end(), [](bool s) { return s; }))
      << "a stranger's signal was taken for logind's";

  // logind restarts: the name moves to a new connection, whose signal counts from then on; the
  // former owner's, still on the bus, no longer does.
  vkxtest::BusClient restarted(bus.Address());
  ASSERT_TRUE(restarted.Connected());
  ASSERT_TRUE(logind.ReleaseLogindsName());
  ASSERT_TRUE(restarted.OwnLogindsName());
  const std::size_t before = heard.size();
  ASSERT_TRUE(logind.PrepareForSleep(true));
  for (const std::string& name : logind.OtherConnections()) {
    ASSERT_TRUE(logind.PrepareForSleep(true, name.c_str()));
  }
  logindSaysAndIsHeard(restarted);
  ASSERT_GT(heard.size(), before);
  EXPECT_TRUE(std::none_of(heard.begin() + static_cast<std::ptrdiff_t>(before), heard.end(),
                           [](bool s) { return s; }));
}

} // namespace
