// Asynchronous DNS over c-ares. Queries are posted from any thread; the stub runs them and
// delivers the results on the thread that calls process() (the SIP thread).
#pragma once

#include "thread_if.h"

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <netinet/in.h>

struct hostent;

namespace resip {

struct DnsHostRecord {
  in_addr addr{};
  std::string host;
};

template <typename Record> struct DNSResult {
  std::string domain;
  int status = 0; // 0 success, otherwise the resolver's error code
  std::string msg;
  std::vector<Record> records;
};

class DnsResultSink {
public:
  virtual ~DnsResultSink() = default;
  virtual void onDnsResult(const DNSResult<DnsHostRecord>& result) = 0;
};

class DnsStub {
public:
  DnsStub();
  ~DnsStub();
  DnsStub(const DnsStub&) = delete;
  DnsStub& operator=(const DnsStub&) = delete;

  // Queues an A lookup of `host`; the sink is called once from process(). Any thread.
  // The sink must stay alive until it is called or cancel() is called for it.
  void lookupA(const std::string& host, DnsResultSink* sink);
  // Drops the sink of every pending query (its result is discarded). Any thread.
  void cancel(DnsResultSink* sink);
  // Queues a reset: pending queries fail and the next lookup reads the resolver configuration
  // again.
  void reset();
  // Queues a change of name servers ("127.0.0.1:5353,10.0.0.1" form) in place of the
  // system's, used from the next lookup on; kept across reset(). An empty list goes back to
  // the system's servers.
  void setServers(const std::string& servers);
  // Runs queued commands and finished queries without blocking. Processing thread only.
  void process();
  // Whether a command or a lookup waits for process(). Any thread.
  bool busy();
  // Called after a command was queued, so that the processing thread runs process() soon.
  void setWakeup(std::function<void()> wakeup) { wakeup_ = std::move(wakeup); }

private:
  struct Query;
  void initChannel();
  void destroyChannel();
  void wake();
  static void onHost(void* arg, int status, int timeouts, ::hostent* host);

  std::mutex mutex_; // guards commands_ and the sink pointers of queries_
  std::vector<std::function<void()>> commands_;
  std::vector<std::shared_ptr<Query>> queries_;
  void* channel_ = nullptr;
  std::string servers_; // processing thread only
  bool destroying_ = false;
  std::function<void()> wakeup_; // set before the processing thread starts
};

} // namespace resip
