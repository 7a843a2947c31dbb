// The name server the SIP stack's own resolver talks to: a small relay on 127.0.0.1 whose
// answers come from c-ares with bounded time-outs. The stack's resolver then always has a
// server it can reach, so no name lookup can hold the SIP thread (the stack's resolver spins
// when it cannot even connect to any configured server).
#pragma once

#include <atomic>
#include <string>
#include <thread>

namespace resip {

class StackDnsRelay {
public:
  StackDnsRelay();
  ~StackDnsRelay();
  StackDnsRelay(const StackDnsRelay&) = delete;
  StackDnsRelay& operator=(const StackDnsRelay&) = delete;

  // False when the relay could not be set up; the stack then uses the system's resolver file.
  bool running() const { return running_; }
  // A resolv.conf that names the relay, for the stack's resolver.
  const std::string& resolverFile() const { return resolverFile_; }

private:
  void run();

  int socket_ = -1;
  std::string folder_;
  std::string resolverFile_;
  std::atomic<bool> running_{false};
  std::thread thread_;
};

} // namespace resip
