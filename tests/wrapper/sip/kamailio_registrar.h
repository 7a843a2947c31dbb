// kamailio 5.6 as a real registrar for the tests: a config written into the test's temporary
// folder, listening on 127.0.0.1 (UDP and TCP, optionally TLS listeners with their own
// certificates, configured in the tls module's own tls.cfg) inside the test process's private
// network namespace, with digest authentication against fixed test passwords and an in-memory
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

  // A TLS listener with its own server certificate (set before Start). With a CA list the
  // listener verifies client certificates against it, and with requireClientCert refuses
  // clients without one.
  struct TlsListener {
    int port;
    std::string certificate; // PEM files
    std::string privateKey;
    std::string caList; // empty: client certificates are not verified
    bool requireClientCert = false;
  };

  // Listen on UDP only (set before Start).
  void SetUdpOnly(bool on) { udpOnly_ = on; }
  void AddTlsListener(const TlsListener& listener) { tls_.push_back(listener); }
  // Starts kamailio and waits until its sockets are bound.
  bool Start();
  void Stop();
  // Every "REG <user> <proto> expires=<n>" line logged so far, across restarts.
  std::vector<std::string> Registrations() const;
  // The REGISTERs of `user` with a non-zero expiry, and with expiry 0.
  int CountRegisters(const std::string& user, bool removal) const;
  std::string Log() const;

private:
  std::string dir_;
  int port_;
  std::vector<Account> accounts_;
  ChildProcess process_;
  int runs_ = 0;
  bool udpOnly_ = false;
  std::vector<TlsListener> tls_;
};

} // namespace sipharness
