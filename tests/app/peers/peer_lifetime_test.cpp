// The peers a test program starts (the program itself, SIPp, dbus-daemon, Xvfb, openbox, a tray,
// a provisioning server, kamailio) end with it however it ends. Each row runs one real test program
// on one of its tests, waits until its peers are up, ends the program with a signal in the middle
// of the test (SIGKILL as a runner's time-out sends it, SIGTERM, SIGINT), and then finds none of
// the processes it had started still running.
#include "../../wrapper/common/peer_reaper.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

struct ProcessInfo {
  pid_t Parent = 0;
  char State = '?';
  unsigned long long Start = 0; // tells a process from a later one given the same number
  std::string Name;
};

// What /proc says of `pid`; false when it is gone.
bool ReadProcess(pid_t pid, ProcessInfo& out) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(in, text)) {
    return false;
  }
  // "pid (name) state ppid ..." with the name in parentheses that may hold spaces.
  const auto open = text.find('(');
  const auto close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close + 2 >= text.size()) {
    return false;
  }
  out.Name = text.substr(open + 1, close - open - 1);
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  rest >> out.State >> out.Parent;
  // Fields 5..21 lie between the parent and the start time (field 22).
  for (int i = 5; i <= 21 && rest >> field; ++i) {
  }
  rest >> out.Start;
  return true;
}

std::map<pid_t, ProcessInfo> AllProcesses() {
  std::map<pid_t, ProcessInfo> all;
  if (DIR* dir = opendir("/proc")) {
    while (dirent* entry = readdir(dir)) {
      char* end = nullptr;
      const long pid = std::strtol(entry->d_name, &end, 10);
      ProcessInfo info;
      if (pid > 0 && *end == '\0' && ReadProcess(pid_t(pid), info)) {
        all[pid_t(pid)] = info;
      }
    }
    closedir(dir);
  }
  return all;
}

// Every process below `root`, living.
std::map<pid_t, ProcessInfo> Descendants(pid_t root) {
  const auto all = AllProcesses();
  std::map<pid_t, ProcessInfo> found;
  std::set<pid_t> parents{root};
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [pid, info] : all) {
      if (info.State != 'Z' && parents.count(info.Parent) && !found.count(pid)) {
        found[pid] = info;
        parents.insert(pid);
        grew = true;
      }
    }
  }
  return found;
}

bool StillRuns(pid_t pid, const ProcessInfo& was) {
  ProcessInfo now;
  return ReadProcess(pid, now) && now.Start == was.Start && now.State != 'Z';
}

// Orphans of the ended program are handed to this process (a subreaper): reaped here, so that
// none of them lingers as a zombie.
void ReapOrphans() {
  while (waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

std::string Tail(const std::string& path) {
  std::ifstream in(path);
  std::stringstream all;
  all << in.rdbuf();
  const std::string text = all.str();
  return text.size() > 4000 ? text.substr(text.size() - 4000) : text;
}

struct Row {
  const char* Label;
  const char* Program;
  const char* Filter;
  std::vector<std::string> Peers; // process names that must all be up before the signal
  int Signal;
};

std::ostream& operator<<(std::ostream& out, const Row& row) {
  return out << row.Label;
}

class PeerLifetime : public testing::TestWithParam<Row> {};

TEST_P(PeerLifetime, NoPeerOutlivesTheTestProgram) {
  const Row& row = GetParam();
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  char folder[] = "/tmp/vkx-peer-lifetime-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string log = std::string(folder) + "/program.log";
  const std::string filter = std::string("--gtest_filter=") + row.Filter;

  // The program is itself a peer of this test: should this test end first, it goes too.
  vkxtest::PeerReaper::Prepare();
  const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(out, 0);
  const pid_t program = fork();
  ASSERT_GE(program, 0);
  if (program == 0) {
    setpgid(0, 0);
    vkxtest::PeerReaper::WatchThisGroup();
    dup2(out, 1);
    dup2(out, 2);
    execl(row.Program, row.Program, filter.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out);

  // Up to a minute and a half for every named peer to run at once (a loaded machine).
  std::map<pid_t, ProcessInfo> started;
  bool up = false;
  for (int waited = 0; waited < 90000 && !up; waited += 20) {
    started = Descendants(program);
    std::set<std::string> names;
    for (const auto& [pid, info] : started) {
      names.insert(info.Name);
    }
    up = true;
    for (const std::string& peer : row.Peers) {
      up = up && names.count(peer) > 0;
    }
    if (!up) {
      if (waitpid(program, nullptr, WNOHANG) == program) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  if (!up) {
    kill(-program, SIGKILL);
    waitpid(program, nullptr, 0);
    vkxtest::PeerReaper::Forget(program);
    FAIL() << "the peers never ran together\n" << Tail(log);
  }

  // Everything it runs now, the moment it is ended.
  started = Descendants(program);
  ASSERT_EQ(kill(program, row.Signal), 0);
  int status = 0;
  ASSERT_EQ(waitpid(program, &status, 0), program);
  vkxtest::PeerReaper::Forget(program);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == row.Signal)
      << "the program did not end by the signal: status " << status;

  // The reaper asks, gives a moment, then kills: well within half a minute.
  std::string left;
  for (int waited = 0; waited <= 30000; waited += 50) {
    ReapOrphans();
    left.clear();
    for (const auto& [pid, info] : started) {
      if (StillRuns(pid, info)) {
        left += " " + info.Name + "(" + std::to_string(pid) + ")";
      }
    }
    if (left.empty()) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Nothing of this test is left either way.
  for (const auto& [pid, info] : started) {
    if (StillRuns(pid, info)) {
      kill(pid, SIGKILL);
    }
  }
  ReapOrphans();
  EXPECT_TRUE(left.empty()) << "still running after the program ended:" << left << "\n"
                            << Tail(log);
  std::remove(log.c_str());
  rmdir(folder);
}

const Row kRows[] = {
#ifdef VKX_STARTUP_TESTS
    {"ProgramStartedByQProcess",
     VKX_STARTUP_TESTS,
     "Startup.RunsTheStartUpSequenceAndShutsTheCoreDown",
     {"nimbalo"},
     SIGKILL},
#endif
#ifdef VKX_LINES_E2E_TESTS
    {"SippInTheTestsNetwork",
     VKX_LINES_E2E_TESTS,
     "LinesE2eTest.OutgoingCallReachesSippRingsOutAndEnds",
     {"sipp"},
     SIGKILL},
#endif
#ifdef VKX_PROGRAM_E2E_TESTS
    {"RegistrarAndSippOfTheProgramsCalls",
     VKX_PROGRAM_E2E_TESTS,
     "ProgramE2eTest.FailurePathsOfOutgoingCalls",
     {"kamailio", "sipp"},
     SIGKILL},
#endif
#ifdef VKX_X11_TESTS
    {"DisplayAndWindowManager",
     VKX_X11_TESTS,
     "*AQuickClickOnTheBackgroundLeavesNoMoveGoing*",
     {"Xvfb", "openbox"},
     SIGKILL},
#endif
#ifdef VKX_TRAY_TESTS
    {"DisplayAndTrayOnSigterm", VKX_TRAY_TESTS, "*", {"Xvfb", "trayer"}, SIGTERM},
#endif
#ifdef VKX_DESKTOP_E2E_TESTS
    {"ProgramRegistrarTrayAndDisplayOnSigint",
     VKX_DESKTOP_E2E_TESTS,
     "DesktopE2eTest.TheWindowsGoAtOnceWhenLeaving",
     {"Xvfb", "trayer", "sipp", "nimbalo"},
     SIGINT},
#endif
#ifdef VKX_AUTOMATION_E2E_TESTS
    {"ProgramAndSessionBus",
     VKX_AUTOMATION_E2E_TESTS,
     "AutomationE2eTest.IntrospectionListsEveryMember",
     {"dbus-daemon", "nimbalo"},
     SIGKILL},
#endif
#ifdef VKX_PROVISIONING_E2E_TESTS
    {"ProvisioningServerAndRegistrar",
     VKX_PROVISIONING_E2E_TESTS,
     "ProvisioningE2eTest.ProvisionedAccountRegistersAtKamailio",
     {"python3", "kamailio"},
     SIGKILL},
#endif
};

INSTANTIATE_TEST_SUITE_P(Programs, PeerLifetime, testing::ValuesIn(kRows),
                         [](const testing::TestParamInfo<Row>& info) {
                           return std::string(info.param.Label);
                         });

} // namespace
