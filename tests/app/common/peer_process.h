// A QProcess for the peers and helpers the program's tests start (the program itself, SIPp,
// dbus-daemon, Xvfb, a tray, xdotool...): it ends with the test however the test ends, a failed
// assertion, SIGINT, SIGTERM or a runner's SIGKILL. The child runs in a process group of its own
// that the test's reaper process ends when the test is gone (see peer_reaper.h), so the workers
// a peer starts itself end with it too. What a peer leaves running when it ends (a program that
// a launcher such as gio or xdg-open started, the processes of a killed peer) stays in the group
// and ends with the test; the group is forgotten once it is empty.
#pragma once

#include "../../wrapper/common/peer_reaper.h"

#include <QProcess>

#include <cerrno>
#include <signal.h>
#include <unistd.h>

namespace vkxtest {

class PeerProcess : public QProcess {
public:
  explicit PeerProcess(QObject* parent = nullptr) : QProcess(parent) {
    PeerReaper::Prepare();
    setChildProcessModifier([] {
      ::setpgid(0, 0);
      PeerReaper::WatchThisGroup();
    });
    connect(this, &QProcess::started, this, [this] { group_ = static_cast<pid_t>(processId()); });
    connect(this, &QProcess::finished, this, [this] { ForgetGroupIfEmpty(); });
  }
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;
  ~PeerProcess() override {
    // Ended here rather than by QProcess's own destructor, which would report the end to a
    // handler of this class after this part of the object is gone.
    disconnect(this, &QProcess::finished, this, nullptr);
    if (state() != QProcess::NotRunning) {
      kill();
      waitForFinished(5000);
    }
    ForgetGroupIfEmpty();
  }

private:
  void ForgetGroupIfEmpty() {
    if (group_ > 0 && ::kill(-group_, 0) != 0 && errno == ESRCH) {
      PeerReaper::Forget(group_);
      group_ = 0;
    }
  }

  pid_t group_ = 0;
};

} // namespace vkxtest
