// kamailio 5.6 as a real registrar for the tests: a config written into the test's temporary
// folder, listening on 127.0.0.1 (UDP and TCP, optionally TLS listeners with their own
// certificates, configured in the tls module's own tls.cfg) inside the test process's private
// network namespace, with digest authentication against fixed test passwords and an in-memory
// location table. Every REGISTER it accepts is logged as a "REG" line. As a proxy it routes
// calls between the accounts registered at it.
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
  // Also act as a record-routing proxy (set before Start): requests other than REGISTER go
  // to the contacts registered for their request URI (404 when none), in-dialog requests
  // follow their Route headers. Each routed request is logged as a "ROUTE" line with its
  // method, From user, target, Call-ID and Replaces header.
  void SetProxy(bool on) { proxy_ = on; }
  // As a proxy, sends new requests for targets that are not registered to 127.0.0.1:port
  // instead of answering 404, and relays in-dialog requests without a route set that are not
  // meant for it (a far end such as SIPp that is not registered). Set before Start.
  void SetFallback(int port) { fallbackPort_ = port; }
  // Worker processes per UDP and TCP listener (2 unless set before Start).
  void SetChildren(int children) { children_ = children; }
  // Whether REGISTERs are challenged for the account's password (on unless set before Start).
  void SetChallenge(bool on) { challenge_ = on; }
  // REGISTERs taken on `port` are logged at once and answered only `ms` later (set before
  // Start): a registration that stays waiting for its answer.
  void SetSlowPort(int port, int ms) {
    slowPort_ = port;
    slowMs_ = ms;
  }
  // Every "ROUTE ..." line logged so far.
  std::vector<std::string> Routed() const;
  void AddTlsListener(const TlsListener& listener) { tls_.push_back(listener); }
  // Starts kamailio and waits until it answers requests on its UDP listener.
  bool Start();
  // Sends `count` REGISTERs of an unknown user to the UDP listener at once (kamailio refuses
  // them without keeping state) and answers how many were refused within timeoutMs. A burst of
  // them brings every worker process to work before a measurement.
  int AnswerProbes(int count, int timeoutMs) const;
  void Stop();
  // Every "REG <user> <proto> expires=<n>" line logged so far, across restarts.
  std::vector<std::string> Registrations() const;
  // The requests other than REGISTER of `method` it took (each is logged as a "REQ <method>
  // <from user>" line), in or out of a dialog, across restarts.
  int CountRequests(const std::string& method) const;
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
  bool proxy_ = false;
  int fallbackPort_ = 0;
  int children_ = 2;
  bool challenge_ = true;
  int slowPort_ = 0;
  int slowMs_ = 0;
  std::vector<TlsListener> tls_;
};

} // namespace sipharness
