// The program's plug-in host with real shared objects in a Plugins folder: which libraries it
// takes and how it numbers them, what its operations answer, how it addresses the plug-ins,
// and how events fired on a plug-in's own thread reach the handlers: later, on the GUI thread.
#include "external_device_plugin_system.h"
#include "log_service.h"
#include "test_plugin_handle.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>

namespace vkx::app::test {
namespace {

class PluginHostTest : public testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(dir.isValid());
    log.SetEchoToStderr(false);
    log.SetMaxLevel(3);
    log.SetLogForm([this](const QString& line) { logged << line; });
  }
  QString Put(const char* source, const QString& name) {
    const QString path = dir.filePath(name);
    EXPECT_TRUE(QFile::copy(QString::fromUtf8(source), path));
    return path;
  }
  void PutText(const QString& name) {
    QFile f(dir.filePath(name));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("not a library\n");
  }
  // Runs the GUI thread's event loop until `done` holds or the time is up.
  template <typename Fn> bool RunUntil(Fn done, int timeoutMs = 5000) {
    for (int waited = 0; waited < timeoutMs; waited += 5) {
      QCoreApplication::processEvents();
      if (done()) {
        return true;
      }
      QThread::msleep(5);
    }
    return false;
  }

  QTemporaryDir dir;
  TLogSystem log;
  QStringList logged;
};

TEST_F(PluginHostTest, TakesGoodLibrariesAndSkipsTheOthersWithALogLine) {
  Put(TEST_PLUGIN_PATH, "a_plugin.so");
  Put(BROKEN_PLUGIN_PATH, "b_plugin.so");
  PutText("c_plugin.so");
  const QString d = Put(TEST_PLUGIN_PATH, "d_plugin.so");
  Put(TEST_PLUGIN_PATH, "other.so"); // not named like a plug-in
  TExternalDevicePluginSystem host(&log, dir.path());

  ASSERT_EQ(host.Plugins().size(), 2u);
  EXPECT_EQ(host.Plugins()[0]->Number, 1);
  EXPECT_TRUE(host.Plugins()[0]->Path.endsWith("/a_plugin.so"));
  EXPECT_EQ(host.Plugins()[1]->Number, 2);
  EXPECT_EQ(host.Plugins()[1]->Path, d);
  EXPECT_EQ(host.Plugins()[0]->SetAccountState, nullptr); // optional, and absent
  EXPECT_TRUE(host.Plugins()[0]->OnHook);
  EXPECT_EQ(std::u16string(host.Plugins()[0]->GetName()), u"Test handset");

  const QString all = logged.join('\n');
  EXPECT_TRUE(all.contains("Cannot load : b_plugin.so (missing export SetTalkingMsg)"))
      << all.toStdString();
  EXPECT_TRUE(all.contains("Cannot load : c_plugin.so (not a loadable library: "))
      << all.toStdString();
  EXPECT_FALSE(all.contains("other.so"));
}

TEST_F(PluginHostTest, OperationsAnswerByNumberAndForAll) {
  {
    TExternalDevicePluginSystem empty(&log, dir.path());
    EXPECT_TRUE(empty.Plugins().empty());
    EXPECT_EQ(empty.OpenDevice(0), 1);
    EXPECT_EQ(empty.SetRing(0, true), 1);
    EXPECT_EQ(empty.Poll(0), 1);
    EXPECT_EQ(empty.SelectLine(1, 0), 1);
  }
  const QString a = Put(TEST_PLUGIN_PATH, "a_plugin.so");
  TestPluginHandle plugin(a.toStdString());
  TExternalDevicePluginSystem host(&log, dir.path());
  ASSERT_TRUE(plugin.Loaded());
  EXPECT_EQ(host.OpenDevice(1), 0);
  EXPECT_EQ(host.OpenDevice(1), edp::kNotOpen); // the export's own answer
  EXPECT_EQ(host.SelectLine(1, 2), 7);
  EXPECT_EQ(host.SelectLine(0, 1), 0); // for all: results ignored
  EXPECT_EQ(host.SelectLine(2, 1), 1); // no plug-in 2
  EXPECT_EQ(host.SetHold(0, true, QString::fromUtf8("Anna<201>")), 0);
  EXPECT_EQ(host.SetCallerMsg(0, "Bob"), 0);
  EXPECT_EQ(host.SetRing(0, true), 0);
  EXPECT_EQ(plugin.TakeCalls(),
            "OpenDevice;SelectLine 2;SelectLine 1;SetHold 1 Anna<201>;SetCallerMsg Bob;SetRing 1;");
}

TEST_F(PluginHostTest, EventsFromThePluginThreadRunOnTheGuiThreadLater) {
  const QString a = Put(TEST_PLUGIN_PATH, "a_plugin.so");
  const QString b = Put(TEST_PLUGIN_PATH, "b_plugin.so");
  TestPluginHandle first(a.toStdString()), second(b.toStdString());
  TExternalDevicePluginSystem host(&log, dir.path());
  ASSERT_EQ(host.OpenDevice(0), 0);

  std::vector<QString> seen;
  bool offGuiThread = false;
  auto note = [&](const QString& what) {
    offGuiThread |=
        QThread::currentThread() != QCoreApplication::instance()->thread() || first.OnEventThread();
    seen.push_back(what);
  };
  host.OnHook = [&](bool onHook) { note(onHook ? "hook on" : "hook off"); };
  host.OnInputBufferChanged = [&](const QString& text) { note("buffer " + text); };
  host.OnDTMF = [&](int key) { note("dtmf " + QString::number(key)); };
  host.OnSelectLine = [&](int line) { note("line " + QString::number(line)); };
  // OnMute stays unassigned: its event is only logged.

  first.Fire(edp::EDP_EVENT_OFF_HOOK);
  first.Fire(edp::EDP_EVENT_INPUT_BUFFER_CHANGED, 0, u"201#");
  first.Fire(edp::EDP_EVENT_DTMF_BUTTON_PRESSED, 7);
  first.Fire(21, 5);
  first.Fire(0, 5);
  first.Fire(edp::EDP_EVENT_MUTE, 1);
  first.Fire(edp::EDP_EVENT_SELECT_LINE, 2);
  ASSERT_TRUE(first.WaitFired(7));
  // The callback has returned for every event, and no handler has run yet.
  EXPECT_TRUE(seen.empty());
  EXPECT_TRUE(host.Plugins()[0]->OnHook);

  ASSERT_TRUE(RunUntil([&] { return seen.size() == 4; }));
  EXPECT_FALSE(offGuiThread);
  EXPECT_EQ(seen, (std::vector<QString>{"hook off", "buffer 201#", "dtmf 7", "line 2"}));
  EXPECT_FALSE(host.Plugins()[0]->OnHook);
  EXPECT_TRUE(host.Plugins()[1]->OnHook);
  QStringList events; // the log lines without their time and level
  for (const QString& line : logged.filter("EDP - Event - ")) {
    events << line.mid(line.indexOf("EDP - Event - "));
  }
  EXPECT_EQ(events,
            (QStringList{"EDP - Event - Off Hook", "EDP - Event - Input buffer changed - 201#",
                         "EDP - Event - DTMF button pressed - 7", "EDP - Event - Mute - 1",
                         "EDP - Event - Select line - 2"}));

  // The dial tone goes on only where the handset is off hook.
  first.TakeCalls();
  second.TakeCalls();
  EXPECT_EQ(host.SetDialTone(0, true), 0);
  EXPECT_EQ(host.SetDialTone(0, false), 0);
  EXPECT_EQ(first.TakeCalls(), "SetDialTone 1;SetDialTone 0;");
  EXPECT_EQ(second.TakeCalls(), "SetDialTone 0;SetDialTone 0;");
}

TEST_F(PluginHostTest, EventsStillQueuedWhenTheHostGoesAreDropped) {
  const QString a = Put(TEST_PLUGIN_PATH, "a_plugin.so");
  TestPluginHandle plugin(a.toStdString());
  int handled = 0;
  {
    TExternalDevicePluginSystem host(&log, dir.path());
    ASSERT_EQ(host.OpenDevice(0), 0);
    host.OnHook = [&](bool) { ++handled; };
    plugin.Fire(edp::EDP_EVENT_OFF_HOOK);
    plugin.Fire(edp::EDP_EVENT_ON_HOOK);
    ASSERT_TRUE(plugin.WaitFired(2));
  }
  for (int i = 0; i < 20; ++i) {
    QCoreApplication::processEvents();
  }
  EXPECT_EQ(handled, 0);
  EXPECT_EQ(plugin.TakeCalls(), "OpenDevice;CloseDevice;");
}

} // namespace
} // namespace vkx::app::test
