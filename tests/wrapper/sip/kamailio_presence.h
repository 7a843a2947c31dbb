// kamailio 5.6 as a presence server for the tests: presence, presence_xml (watcher
// information, watchers pending until authorised), presence_mwi and presence_dialoginfo over
// db_text tables in the test's temporary folder, listening on 127.0.0.1 UDP inside the test
// process's private network namespace. Every request it serves is logged as a "REQ" line with
// its method, From and request-URI users, Event, Expires, SIP-If-Match and Content-Type.
#pragma once

#include "sip_peer_harness.h"

#include <string>
#include <vector>

namespace sipharness {

class KamailioPresence {
public:
  KamailioPresence(std::string dir, int port) : dir_(std::move(dir)), port_(port) {}
  ~KamailioPresence() { Stop(); }
  KamailioPresence(const KamailioPresence&) = delete;
  KamailioPresence& operator=(const KamailioPresence&) = delete;

  bool Start();
  void Stop() { process_.Stop(); }
  // Every "REQ ..." line logged so far.
  std::vector<std::string> Requests() const;
  std::string Log() const { return ReadFile(dir_ + "/kamailio.log"); }

private:
  std::string dir_;
  int port_;
  ChildProcess process_;
};

} // namespace sipharness
