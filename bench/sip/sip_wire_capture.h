// The SIP client transactions that cross the loopback to and from a proxy or registrar, timed by
// the kernel as each datagram passed: when a request first left its client and when its final
// answer reached it (for an INVITE also when the ACK to its 2xx left). A packet socket on `lo`
// (inside the bench's private network namespace) sees every client alike, so two different
// user agents are measured at the same point. Milestones let a bench read both sides' CPU at the
// moment a burst's first request leaves and its last answer arrives.
#pragma once

#include "socket_reader.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace vkxbench {

// One INVITE transaction as it crossed the wire; times on the steady clock (so that they can be
// set beside what the caller's application saw), zero for what was not seen.
struct SipWireCall {
  std::string callId;
  int callerPort = 0;
  std::chrono::steady_clock::time_point invite; // the first INVITE left the caller
  std::chrono::steady_clock::time_point ok;     // the 2xx to it reached the caller
  std::chrono::steady_clock::time_point ack;    // the caller's ACK to that 2xx left

  bool complete() const;
  double SetupMs() const;      // INVITE to ACK
  double TurnaroundMs() const; // 2xx to ACK: the caller's own share
};

// One client transaction (a request and its final answer) as it crossed the wire.
struct SipWireTransaction {
  std::string method;
  std::string callId;
  int clientPort = 0;
  int status = 0;       // of the final answer, 0 while none came
  int sends = 0;        // the request's datagrams: 1, more when it was sent again
  int requestBytes = 0; // of the request's first datagram (the SIP message)
  std::chrono::steady_clock::time_point sent;     // the request first left the client
  std::chrono::steady_clock::time_point answered; // its final answer reached the client

  double Ms() const; // request to final answer
};

class SipWireCapture {
public:
  // Watches the datagrams to and from UDP port `proxyPort` (where the callers send their INVITEs).
  explicit SipWireCapture(int proxyPort);
  ~SipWireCapture();
  SipWireCapture(const SipWireCapture&) = delete;
  SipWireCapture& operator=(const SipWireCapture&) = delete;

  // Opens the packet socket (needs CAP_NET_RAW, as in the bench's namespace) and starts reading.
  bool Start();
  void Stop();

  // The transactions of the caller at UDP port `callerPort`, in the order their INVITEs left.
  std::vector<SipWireCall> Calls(int callerPort) const;
  // Waits until the caller at `callerPort` has `count` complete transactions.
  bool WaitCount(int callerPort, std::size_t count, int timeoutMs) const;

  // The client transactions of `method` from `clientPort` seen since the last Watch (all of
  // them before the first), in the order their requests left.
  std::vector<SipWireTransaction> Transactions(int clientPort, const std::string& method) const;

  // Forgets the transactions seen so far and watches a burst of the client at `clientPort`:
  // `atFirst` runs when its first request leaves, `atLast` when the `oks`-th 2xx answer reaches
  // it (on the capture thread, right when the datagram is read).
  void Watch(int clientPort, int oks, std::function<void()> atFirst, std::function<void()> atLast);
  // Waits until the watched burst's last answer came (and `atLast` ran); false after timeoutMs.
  bool WaitWatched(int timeoutMs) const;

private:
  // Reads one datagram off the packet socket and takes it.
  void ReadDatagram();
  void Take(const unsigned char* ip, std::size_t size, std::chrono::steady_clock::time_point at);
  // Both with mutex_ held; `milestone` receives what is to run once it is released.
  void TakeTransaction(const std::string& text, const std::string& callId, const std::string& cseq,
                       const std::string& method, int clientPort, bool fromClient,
                       std::chrono::steady_clock::time_point at, std::function<void()>* milestone);
  void TakeCall(const std::string& text, const std::string& callId, int callerPort, bool fromCaller,
                std::chrono::steady_clock::time_point at);

  int proxyPort_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::map<std::string, SipWireCall> calls_;
  std::vector<std::string> order_;
  // Client transactions by Call-ID, CSeq number and method, and their order.
  std::map<std::string, SipWireTransaction> transactions_;
  std::vector<std::string> transactionOrder_;
  struct Watched {
    int port = 0;
    int oks = 0;
    int seenOks = 0;
    bool started = false;
    bool done = false;
    std::function<void()> atFirst;
    std::function<void()> atLast;
  } watched_;
  // The packet socket, read on its own thread; last, so that it ends first.
  sipharness::SocketReader reader_;
};

} // namespace vkxbench
