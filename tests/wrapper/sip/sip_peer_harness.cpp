#include "sip_peer_harness.h"

#include "../common/core_polling.h"
#include "../common/peer_reaper.h"
#include "../common/port_probe.h"
#include "../common/private_network.h"
#include "../common/test_prerequisites.h"
#include "../common/thread_proc.h"
#include "appl_event_queue.h"
#include "core_entries.h"
#include "core_events.h"

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <mutex>
#include <sstream>
#include <thread>

namespace sipharness {
namespace {

// Every test process gets its own network namespace before any thread starts, so peers on
// fixed ports never collide between test processes run in parallel.

const bool gPrivateNetwork = vkxtest::EnterPrivateNetwork();

void OnRegistered(int id, const char* aor, int a, int b) {
  EventLog::Instance().Add({1, id, a, b, aor ? aor : ""});
}
// An account's answer headers (slot 74): one line "name: value, value" per header.
void OnAccountHeaders(int id, const vkx::SipHeaderEntry* list) {
  std::string text;
  for (; list && list->name; ++list) {
    text += list->name;
    text += ':';
    for (const char** v = list->values; v && *v; ++v) {
      text += (v == list->values ? " " : ", ");
      text += *v;
    }
    text += '\n';
  }
  EventLog::Instance().Add({74, id, 0, 0, text});
}
void OnUnregistered(int id) {
  EventLog::Instance().Add({2, id, 0, 0, {}});
}
void OnRegistrationFailed(int id, int state, int cause) {
  EventLog::Instance().Add({3, id, state, cause, {}});
}
void OnRetrying(int id, int kind, int delay) {
  EventLog::Instance().Add({4, id, kind, delay, {}});
}

// What a started peer does before it runs, prepared by the parent.
struct SpawnPlan {
  char* const* argv;
  const char* logPath;
  const char* inputPath;
  sigset_t mask; // the parent's signal mask, the peer's
};

// The started child, in the parent's memory until exec: system calls only, nothing written but
// its own stack.
int RunSpawned(void* arg) {
  const auto* plan = static_cast<const SpawnPlan*>(arg);
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction current {};
    if (sigaction(sig, nullptr, &current) == 0 && current.sa_handler != SIG_DFL &&
        current.sa_handler != SIG_IGN) {
      struct sigaction byDefault {};
      byDefault.sa_handler = SIG_DFL;
      sigaction(sig, &byDefault, nullptr);
    }
  }
  // A group of its own: the processes a peer forks itself (kamailio's workers) end with it,
  // and with this process however it ends.
  setpgid(0, 0);
  vkxtest::PeerReaper::WatchThisGroup();
  const int fd = open(plan->logPath, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd >= 0) {
    dup2(fd, 1);
    dup2(fd, 2);
    close(fd);
  }
  const int input = open(plan->inputPath, O_RDONLY);
  if (input >= 0) {
    dup2(input, 0);
    close(input);
  }
  sigprocmask(SIG_SETMASK, &plan->mask, nullptr);
  execvp(plan->argv[0], plan->argv);
  _exit(127);
}

} // namespace

bool InPrivateNetwork() {
  return gPrivateNetwork;
}

ChildProcess::~ChildProcess() {
  Stop();
}

bool ChildProcess::Start(const std::vector<std::string>& argv, const std::string& logPath,
                         const std::string& inputPath) {
  std::vector<char*> args;
  for (const std::string& a : argv) {
    args.push_back(const_cast<char*>(a.c_str()));
  }
  args.push_back(nullptr);
  vkxtest::PeerReaper::Prepare();
  // The child shares this process's memory until it runs the peer (this thread waits until
  // then), on a stack of its own. A fork would instead mark every page of this process
  // copy-on-write, and this process alone would pay a page fault for each page it writes
  // afterwards: a benchmark that starts its peers between rounds would time that against
  // itself only.
  constexpr std::size_t kStackBytes = 256 * 1024;
  void* stack = mmap(nullptr, kStackBytes, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) {
    return false;
  }
  SpawnPlan plan{
      args.data(), logPath.c_str(), inputPath.empty() ? "/dev/null" : inputPath.c_str(), {}};
  // No handler of this process may run in the child on the memory it shares: every signal is
  // held until the child has put its handlers back to their defaults.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &plan.mask);
  pid_ = clone(RunSpawned, static_cast<char*>(stack) + kStackBytes,
               CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
  pthread_sigmask(SIG_SETMASK, &plan.mask, nullptr);
  munmap(stack, kStackBytes);
  if (pid_ < 0) {
    return false;
  }
  setpgid(pid_, pid_); // where the child failed before its own
  return true;
}

int ChildProcess::Wait(int timeoutMs) {
  if (pid_ <= 0) {
    return -1;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      vkxtest::PeerReaper::Forget(pid_);
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  Stop();
  return -1;
}

int ChildProcess::TryWait() {
  if (pid_ <= 0) {
    return -1;
  }
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) != pid_) {
    return -1;
  }
  vkxtest::PeerReaper::Forget(pid_);
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void ChildProcess::Stop() {
  if (pid_ > 0) {
    // The peer is asked to end, then killed with every process of its group: a peer whose main
    // process is killed alone leaves its workers running. The group's number stays the peer's
    // until the peer is reaped (its exit is only seen, not reaped, until the group is gone).
    kill(-pid_, SIGTERM);
    siginfo_t info{};
    for (int i = 0; i < 100; ++i) {
      info.si_pid = 0;
      if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
          info.si_pid == pid_) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(-pid_, SIGKILL);
    vkxtest::PeerReaper::Forget(pid_);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
}

EventLog& EventLog::Instance() {
  static EventLog log;
  return log;
}

void EventLog::Add(const Event& e) {
  std::lock_guard lock(mutex_);
  events_.push_back(e);
}

std::vector<Event> EventLog::All() {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<Event> EventLog::ForUser(int userId) {
  std::lock_guard lock(mutex_);
  std::vector<Event> out;
  for (const Event& e : events_) {
    if (e.id == userId) {
      out.push_back(e);
    }
  }
  return out;
}

void EventLog::Clear() {
  std::lock_guard lock(mutex_);
  events_.clear();
}

CoreSession::CoreSession(int sipPort) {
  EventLog::Instance().Clear();
  CoreEventCallbacks* cb = nullptr;
  entries::CreateCallbacks(kCallbackVersion, &cb);
  cb->setSlot(1, reinterpret_cast<void*>(&OnRegistered));
  cb->setSlot(2, reinterpret_cast<void*>(&OnUnregistered));
  cb->setSlot(3, reinterpret_cast<void*>(&OnRegistrationFailed));
  cb->setSlot(4, reinterpret_cast<void*>(&OnRetrying));
  cb->setSlot(74, reinterpret_cast<void*>(&OnAccountHeaders));
  callbacks_ = cb;
  initResult_ = entries::Init(cb, sipPort, 0);
}

CoreSession::~CoreSession() {
  entries::Shutdown();
  entries::FreeCallbacks(callbacks_);
}

bool CoreSession::PollUntil(const std::function<bool()>& pred, int timeoutMs) {
  return calltest::PollEventsUntil(pred, timeoutMs);
}

void CoreSession::PollFor(int ms) {
  PollUntil([] { return false; }, ms);
}

std::vector<std::string> SippPeerArgs(const std::string& scenario, int port) {
  return {"sipp", "-sf", scenario,    "-i",  "127.0.0.1",      "-p",       std::to_string(port),
          "-m",   "1",   "-timeout",  "30s", "-timeout_error", "-nostdin", "-cp",
          "8888", "-mi", "127.0.0.1", "-mp", "46000"};
}

namespace {} // namespace

bool WaitForPort(int type, int port, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  do {
    if (vkxtest::PortInUse(type, port)) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

long long UdpSocketDrops(int port) {
  long long drops = 0;
  for (const char* table : {"/proc/self/net/udp", "/proc/self/net/udp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line); // column names
    while (std::getline(in, line)) {
      // sl local_address rem_address st tx_queue:rx_queue tr:when retrnsmt uid timeout inode
      // ref pointer drops; the local address ends in ":<port in hex>".
      std::istringstream fields(line);
      std::string slot, local, skip;
      fields >> slot >> local;
      const auto colon = local.rfind(':');
      if (colon == std::string::npos || std::stoi(local.substr(colon + 1), nullptr, 16) != port) {
        continue;
      }
      for (int i = 0; i < 10; ++i) {
        fields >> skip;
      }
      long long n = 0;
      if (fields >> n) {
        drops += n;
      }
    }
  }
  return drops;
}

long long UdpReceiveBufferErrors() {
  // Two "Udp:" lines: the counters' names, then their values.
  std::ifstream in("/proc/self/net/snmp");
  std::vector<std::string> names;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Udp: ", 0) != 0) {
      continue;
    }
    std::istringstream fields(line.substr(5));
    std::vector<std::string> words;
    for (std::string w; fields >> w;) {
      words.push_back(w);
    }
    if (names.empty()) {
      names = words;
      continue;
    }
    for (std::size_t i = 0; i < names.size() && i < words.size(); ++i) {
      if (names[i] == "RcvbufErrors") {
        return std::stoll(words[i]);
      }
    }
  }
  return -1;
}

long long ThreadMinorFaults(const std::string& name) {
  long long faults = -1;
  ForEachThreadNamed(name, [&faults](const std::string& base) {
    std::string stat;
    std::getline(std::ifstream(base + "/stat"), stat);
    // After the command's closing parenthesis: state ppid pgrp session tty_nr tpgid flags minflt
    const std::size_t close = stat.rfind(')');
    std::istringstream fields(close == std::string::npos ? std::string() : stat.substr(close + 1));
    std::string field;
    for (int i = 0; i < 8 && fields >> field; ++i) {
    }
    faults = std::atoll(field.c_str());
  });
  return faults;
}

namespace {

// The folders this process made for its cores and peers, removed when it exits, so that runs do
// not pile them up in /tmp. VKX_KEEP_TEST_DIRS keeps them, to read a failed run's logs. Only the
// process that made them removes them: a forked child that exits must not.
class TempDirs {
public:
  void add(const std::string& dir) {
    std::lock_guard<std::mutex> lock(mutex_);
    dirs_.push_back(dir);
  }
  ~TempDirs() {
    if (getpid() != owner_ || std::getenv("VKX_KEEP_TEST_DIRS")) {
      return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    for (const std::string& dir : dirs_) {
      std::error_code ignored;
      std::filesystem::remove_all(dir, ignored);
    }
  }

private:
  const pid_t owner_ = getpid();
  std::mutex mutex_;
  std::vector<std::string> dirs_;
};

} // namespace

std::string MakeTempDir() {
  static TempDirs made;
  char pattern[] = "/tmp/vkx-sip-XXXXXX";
  const char* dir = mkdtemp(pattern);
  if (!dir) {
    return "/tmp";
  }
  made.add(dir);
  return dir;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
}

} // namespace sipharness
