// The real program as assistive technology meets it: an Xvfb display and a session bus of the
// test's own with the accessibility bus switched on (as a screen reader does), and the program's
// accessible tree read over AT-SPI (accessible_tree.py). The main window's and the options
// window's controls are presented as what they are, with names, and Tab reaches the options
// window's buttons in order.
#include "../common/peer_process.h"
#include "../common/xvfb_display.h"
#include "private_session.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStringList>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace {

using vkx::app::test::WaitFor;

// One object of the tree: the title of its window, its role, name and states.
struct Node {
  QString Window;
  QString Role;
  QString Name;
  QString States;
};

class AccessibilityE2eTest : public testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(root.isValid());
    ASSERT_TRUE(vkx::app::test::CopyProgram(NIMBALO_PATH, REAL_CORE_PATH, Bin(),
                                            Home() + "/.local/share/Mervak", Run()));
    QFile config(Home() + "/.local/share/Mervak/Mervak.conf");
    ASSERT_TRUE(config.open(QIODevice::WriteOnly));
    config.write("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<options><general><language>English"
                 "</language></general></options>\n");
    config.close();
    x = vkxtest::StartXvfb(XVFB_PATH);
    ASSERT_FALSE(x.Display.empty()) << "Xvfb did not start";
    // The session bus; the accessibility bus is started by it on demand.
    bus.setProcessEnvironment(Env());
    bus.start(DBUS_DAEMON_PATH, {"--session", "--nofork", "--print-address=1"});
    ASSERT_TRUE(bus.waitForStarted(5000));
    ASSERT_TRUE(WaitFor([&] { return bus.canReadLine(); }, 10000)) << "no session bus";
    address = QString::fromUtf8(bus.readLine()).trimmed();
    // What a screen reader does when it starts: accessibility on for every program.
    ASSERT_EQ(Tool(GDBUS_PATH, {"call", "--session", "-d", "org.a11y.Bus", "-o", "/org/a11y/bus",
                                "-m", "org.freedesktop.DBus.Properties.Set", "org.a11y.Status",
                                "IsEnabled", "<true>"})
                  .ExitCode,
              0);
  }

  void TearDown() override {
    if (program) {
      program->kill();
      program->waitForFinished(5000);
    }
    bus.kill();
    bus.waitForFinished(5000);
    vkxtest::StopXvfb(x);
  }

  QString Bin() const { return root.path() + "/bin"; }
  QString Home() const { return root.path() + "/home"; }
  QString Run() const { return root.path() + "/run"; }

  QProcessEnvironment Env() const {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "XDG_DATA_HOME",
                             "XDG_CONFIG_HOME", "AT_SPI_BUS_ADDRESS", "QT_IM_MODULE",
                             "QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "QT_ACCESSIBILITY"}) {
      env.remove(name);
    }
    env.insert("HOME", Home());
    env.insert("XDG_RUNTIME_DIR", Run());
    env.insert("DISPLAY", QString::fromStdString(x.Display));
    if (!address.isEmpty()) {
      env.insert("DBUS_SESSION_BUS_ADDRESS", address);
    }
    return env;
  }

  struct Outcome {
    int ExitCode = -1;
    QString Output;
  };
  Outcome Tool(const QString& tool, const QStringList& arguments, int ms = 60000) const {
    vkxtest::PeerProcess p;
    p.setProcessEnvironment(Env());
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(tool, arguments);
    Outcome out;
    if (!p.waitForFinished(ms)) {
      // What it printed so far says how far it came.
      out.Output = "(did not end) " + QString::fromUtf8(p.readAll());
      return out;
    }
    out.ExitCode = p.exitCode();
    out.Output = QString::fromUtf8(p.readAll());
    return out;
  }

  Outcome Tree(const QStringList& arguments) const {
    return Tool(PYTHON_PATH, QStringList{TREE_SCRIPT} + arguments);
  }

  void StartProgram() {
    program = std::make_unique<vkxtest::PeerProcess>();
    program->setProcessEnvironment(Env());
    program->setWorkingDirectory(root.path());
    program->setProcessChannelMode(QProcess::MergedChannels);
    program->setStandardOutputFile(root.path() + "/program.log");
    program->start(Bin() + "/nimbalo", {});
    ASSERT_TRUE(program->waitForStarted(10000));
  }

  std::vector<Node> Dump() const {
    const Outcome out = Tree({"dump", QString::number(program->processId())});
    EXPECT_EQ(out.ExitCode, 0) << out.Output.toStdString();
    std::vector<Node> nodes;
    for (const QString& line : out.Output.split('\n', Qt::SkipEmptyParts)) {
      const QStringList f = line.split('\t');
      if (f.size() >= 5) {
        nodes.push_back({f[0], f[2], f[3], f[4]});
      }
    }
    return nodes;
  }

  // The program's main window, once it shows its controls.
  std::vector<Node> MainWindow() {
    std::vector<Node> nodes;
    WaitFor(
        [&] {
          nodes = Dump();
          for (const Node& n : nodes) {
            if (n.Role == "push button" && n.Window == "Mervak") {
              return true;
            }
          }
          return false;
        },
        60000);
    return nodes;
  }

  QTemporaryDir root;
  vkxtest::TXvfb x;
  vkxtest::PeerProcess bus;
  QString address;
  std::unique_ptr<QProcess> program;
};

bool Has(const std::vector<Node>& nodes, const QString& window, const QString& role,
         const QString& name) {
  for (const Node& n : nodes) {
    if (n.Window == window && n.Role == role && n.Name == name) {
      return true;
    }
  }
  return false;
}

// The controls of a window that a person works: each has a name.
std::vector<Node> UnnamedControls(const std::vector<Node>& nodes, const QString& window) {
  std::vector<Node> unnamed;
  for (const Node& n : nodes) {
    if (n.Window == window && n.Name.isEmpty() &&
        (n.Role == "push button" || n.Role == "check box" || n.Role == "radio button" ||
         n.Role == "slider")) {
      unnamed.push_back(n);
    }
  }
  return unnamed;
}

TEST_F(AccessibilityE2eTest, ControlsArePresentedAsWhatTheyAreWithNames) {
  StartProgram();
  const std::vector<Node> main = MainWindow();
  ASSERT_FALSE(main.empty()) << "the program never appeared on the accessibility bus";
  struct Expected {
    const char* Role;
    const char* Name;
  };
  // The main window's skinned controls: named by their caption or hint.
  for (const Expected& e :
       {Expected{"frame", "Mervak"}, Expected{"push button", "Dial"},
        Expected{"push button", "Hang up"}, Expected{"push button", "Hold"},
        Expected{"push button", "Do not disturb"}, Expected{"push button", "Line 1"},
        Expected{"push button", "Mute"}, Expected{"slider", "Mic"}, Expected{"slider", "Vol"}}) {
    EXPECT_TRUE(Has(main, "Mervak", e.Role, e.Name)) << e.Role << " " << e.Name;
  }
  for (const Node& n : UnnamedControls(main, "Mervak")) {
    ADD_FAILURE() << "unnamed " << n.Role.toStdString() << " in the main window";
  }

  // The options window (Alt+O on the main window).
  const Outcome window =
      Tool(XDOTOOL_PATH, {"search", "--pid", QString::number(program->processId()), "--onlyvisible",
                          "--name", "Mervak"});
  const QString id = window.Output.split('\n', Qt::SkipEmptyParts).value(0);
  ASSERT_FALSE(id.isEmpty()) << window.Output.toStdString();
  Tool(XDOTOOL_PATH, {"windowfocus", "--sync", id});
  Tool(XDOTOOL_PATH, {"key", "alt+o"});
  std::vector<Node> all;
  ASSERT_TRUE(WaitFor(
      [&] {
        all = Dump();
        return Has(all, "Options", "push button", "OK");
      },
      60000))
      << "the options window did not open";
  for (const Expected& e :
       {Expected{"push button", "OK"}, Expected{"push button", "Cancel"},
        Expected{"push button", "Apply"}, Expected{"check box", "Echo cancellation"},
        Expected{"check box", "Always on top"}, Expected{"push button", "Browse"}}) {
    EXPECT_TRUE(Has(all, "Options", e.Role, e.Name)) << e.Role << " " << e.Name;
  }
  int checkBoxes = 0;
  for (const Node& n : all) {
    checkBoxes += n.Window == "Options" && n.Role == "check box" ? 1 : 0;
  }
  EXPECT_GT(checkBoxes, 20);
  for (const Node& n : UnnamedControls(all, "Options")) {
    ADD_FAILURE() << "unnamed " << n.Role.toStdString() << " in the options window";
  }

  // Tab goes round the options window's controls: its command buttons in their order, each
  // once a round.
  const Outcome walk = Tree({"tab", QString::number(program->processId()), "14"});
  ASSERT_EQ(walk.ExitCode, 0) << walk.Output.toStdString();
  const QStringList reached = walk.Output.split('\n', Qt::SkipEmptyParts);
  const auto at = [&](const char* name) {
    return reached.indexOf(QStringLiteral("push button\t") + QLatin1String(name));
  };
  ASSERT_GE(at("OK"), 0) << walk.Output.toStdString();
  EXPECT_EQ(at("Cancel"), at("OK") + 1) << walk.Output.toStdString();
  EXPECT_EQ(at("Apply"), at("OK") + 2) << walk.Output.toStdString();
  EXPECT_TRUE(reached.contains(QStringLiteral("check box\tAdvanced"))) << walk.Output.toStdString();
}

} // namespace
