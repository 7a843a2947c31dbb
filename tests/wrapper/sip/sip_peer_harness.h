// Test harness for the SIP user agent against real peers: a private network namespace for
// the whole test process, child processes (SIPp, kamailio) stopped by pid, and a core driven
// through its entries with the events recorded from the callback slots.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <sys/types.h>

namespace sipharness {

// True when the process runs in its own network namespace with loopback up.
bool InPrivateNetwork();

class ChildProcess {
public:
  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts argv[0] with its output to `logPath`; its input is /dev/null, or `inputPath` (a FIFO
  // the caller keeps open for writing) when given.
  bool Start(const std::vector<std::string>& argv, const std::string& logPath,
             const std::string& inputPath = "");
  // Waits up to timeoutMs; returns the exit status or -1 when still running (then killed).
  int Wait(int timeoutMs);
  // The exit status when the process has ended, else -1 (without waiting).
  int TryWait();
  void Stop();
  pid_t pid() const { return pid_; }

private:
  pid_t pid_ = -1;
};

struct Event {
  int slot;
  int id;
  int a;
  int b;
  std::string text;
};

// Events seen through callback slots 1 to 4 (registration outcomes) and 74 (an account's answer
// headers, when it reports them: one line "name: values" per header in the text).
class EventLog {
public:
  static EventLog& Instance();
  void Add(const Event& e);
  std::vector<Event> All();
  std::vector<Event> ForUser(int userId);
  void Clear();

private:
  std::mutex mutex_;
  std::vector<Event> events_;
};

// Initialises the core with the recording callbacks; shuts it down at the end.
class CoreSession {
public:
  explicit CoreSession(int sipPort);
  ~CoreSession();
  int initResult() const { return initResult_; }
  // Polls until pred() holds or timeoutMs passes; returns pred().
  bool PollUntil(const std::function<bool()>& pred, int timeoutMs);
  void PollFor(int ms);

private:
  void* callbacks_ = nullptr;
  int initResult_ = -1;
};

// Waits until a socket of this namespace is bound to `port` (SOCK_DGRAM) or listens on it
// (SOCK_STREAM), without taking the port itself; false on timeout.
bool WaitForPort(int type, int port, int timeoutMs);

// Datagrams the kernel dropped on the UDP sockets bound to `port` in this namespace because
// their receive buffer was full (summed over the sockets open now).
long long UdpSocketDrops(int port);
// The namespace's UDP "RcvbufErrors" counter: datagrams dropped at any full receive buffer,
// sockets since closed included.
long long UdpReceiveBufferErrors();

// Minor page faults so far of this process's thread named `name` (memory it touched for the
// first time), from its stat line; -1 when there is no such thread.
long long ThreadMinorFaults(const std::string& name);

// SIPp as the far end of one call on 127.0.0.1:port running `scenario`, with the control port
// and its media on the loopback; callers add what their call needs (-rtp_echo, a target).
std::vector<std::string> SippPeerArgs(const std::string& scenario, int port);

std::string MakeTempDir();
std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& text);

} // namespace sipharness
