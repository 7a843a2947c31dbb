// kamailio 5.6 as a real registrar for the tests: a config written into the test's temporary
// folder, listening on 127.0.0.1 (UDP and TCP) inside the test process's private network
// namespace, with digest authentication against fixed test passwords and an in-memory
// location table. Every REGISTER it accepts is logged as a "REG" line.
#pragma once

#include "sip_peer_harness.h"

#include <string>
#include <vector>

namespace sipharness {

class KamailioRegistrar {
public:
  // Accounts it accepts: user name and password.
  struct Account {
    std::string user;
    std::string password;
  };

  KamailioRegistrar(std::string dir, int port, std::vector<Account> accounts);
  ~KamailioRegistrar();
  KamailioRegistrar(const KamailioRegistrar&) = delete;
  KamailioRegistrar& operator=(const KamailioRegistrar&) = delete;

  // Listen on UDP only (set before Start).
  void SetUdpOnly(bool on) { udpOnly_ = on; }
  // Also a proxy (set before Start): requests other than REGISTER go to the registered contact
  // of their target, or, for a target that is not registered, to 127.0.0.1:fallbackPort
  // (0: answered 404). Every INVITE it relays is logged as an "INV" line.
  void SetProxy(int fallbackPort) {
    proxy_ = true;
    fallbackPort_ = fallbackPort;
  }
  // Starts kamailio and waits until its sockets are bound.
  bool Start();
  void Stop();
  // Every "REG <user> <proto> expires=<n>" line logged so far, across restarts.
  std::vector<std::string> Registrations() const;
  // The REGISTERs of `user` with a non-zero expiry, and with expiry 0.
  int CountRegisters(const std::string& user, bool removal) const;
  std::string Log() const;

private:
  std::string ProxyRoute() const;

  std::string dir_;
  int port_;
  std::vector<Account> accounts_;
  ChildProcess process_;
  int runs_ = 0;
  bool udpOnly_ = false;
  bool proxy_ = false;
  int fallbackPort_ = 0;
};

} // namespace sipharness
