/*
 * Runs A lookups through one c-ares channel. lookupA, reset and setServers only queue closures in
 * commands_ and call the wakeup; process() runs them and then lets c-ares serve its sockets and
 * timeouts. A finished lookup arrives in onHost, which marks its Query done and calls the sink,
 * and process() removes done queries at the end. mutex_ is not held while commands, c-ares or
 * sinks run, because onHost locks it and a sink may queue another lookup.
 */
#include "dns_stub.h"

#include "log.h"

#include <ares.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include <netdb.h>
#include <sys/select.h>

namespace resip {

namespace {
constexpr const char* kLog = "dns";

void AresLibraryInit() {
  // The library's initialisation is process-wide, so several stubs share this one call.
  static std::once_flag once;
  std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
}
} // namespace

// c-ares holds a bare pointer to this as its callback argument, so queries_ keeps it alive until
// done is set. A null sink means that the result is dropped.
struct DnsStub::Query {
  DnsStub* stub = nullptr;
  std::string host;
  DnsResultSink* sink = nullptr;
  bool done = false;
};

// The resolver's channel (its configuration and query tables, some 75 kB) is made with the
// first lookup: a program whose accounts name their servers by address never makes one.
DnsStub::DnsStub() {
  AresLibraryInit();
}

DnsStub::~DnsStub() {
  {
    // The inner scope frees the mutex before destroyChannel, whose ares_destroy calls onHost for
    // open lookups, and onHost locks it again.
    std::lock_guard lock(mutex_);
    for (auto& q : queries_) {
      q->sink = nullptr; // owners may already be gone
    }
  }
  destroyChannel();
}

void DnsStub::initChannel() {
  ares_channel channel = nullptr;
  ares_options options{};
  // Bounded waits: an unreachable server fails a lookup within a few seconds.
  options.timeout = 1500;
  options.tries = 2;
  // The mask names the option fields that c-ares reads; the timeout counts as milliseconds because
  // of ARES_OPT_TIMEOUTMS.
  const int rc = ares_init_options(&channel, &options, ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES);
  if (rc != ARES_SUCCESS) {
    VKX_ERR(kLog, "DnsStub: resolver initialisation failed: " << ares_strerror(rc));
    channel_ = nullptr;
    return;
  }
  channel_ = channel;
  if (!servers_.empty()) {
    const int set = ares_set_servers_ports_csv(channel, servers_.c_str());
    if (set != ARES_SUCCESS) {
      VKX_ERR(kLog, "DnsStub: cannot use name servers " << servers_ << ": " << ares_strerror(set));
    }
  }
}

// ares_destroy ends each open lookup through onHost with an error status, which is how reset and
// setServers fail pending queries.
void DnsStub::destroyChannel() {
  if (channel_) {
    destroying_ = true;
    ares_destroy(static_cast<ares_channel>(channel_));
    destroying_ = false;
    channel_ = nullptr;
  }
}

void DnsStub::lookupA(const std::string& host, DnsResultSink* sink) {
  auto query = std::make_shared<Query>();
  query->stub = this;
  query->host = host;
  query->sink = sink;
  {
    std::lock_guard lock(mutex_);
    queries_.push_back(query);
    commands_.push_back([this, query] {
      if (!channel_) {
        initChannel();
      }
      if (!channel_) {
        // Reports the failure by the normal path, so the sink is still called and the query still
        // gets removed. The next lookup tries to make the channel again.
        onHost(query.get(), ARES_ENOTINITIALIZED, 0, nullptr);
        return;
      }
      ares_gethostbyname(static_cast<ares_channel>(channel_), query->host.c_str(), AF_INET, &onHost,
                         query.get());
    });
  }
  wake();
}

// The query itself stays until c-ares finishes with it, so busy() can remain true after a cancel.
void DnsStub::cancel(DnsResultSink* sink) {
  std::lock_guard lock(mutex_);
  for (auto& q : queries_) {
    if (q->sink == sink) {
      q->sink = nullptr;
    }
  }
}

void DnsStub::reset() {
  {
    std::lock_guard lock(mutex_);
    commands_.push_back([this] { destroyChannel(); });
  }
  wake();
}

void DnsStub::setServers(const std::string& servers) {
  {
    std::lock_guard lock(mutex_);
    commands_.push_back([this, servers] {
      servers_ = servers;
      // Servers are applied only in initChannel, so the old channel has to go for the new list to
      // take effect.
      destroyChannel();
    });
  }
  wake();
}

bool DnsStub::busy() {
  std::lock_guard lock(mutex_);
  return !commands_.empty() || !queries_.empty();
}

void DnsStub::wake() {
  if (wakeup_) {
    wakeup_();
  }
}

void DnsStub::onHost(void* arg, int status, int, ::hostent* host) {
  auto* query = static_cast<Query*>(arg);
  DnsStub* self = query->stub;
  DNSResult<DnsHostRecord> result;
  result.domain = query->host;
  result.status = status;
  if (status == ARES_SUCCESS && host && host->h_addr_list && host->h_addr_list[0] &&
      host->h_length == static_cast<int>(sizeof(in_addr))) {
    for (char** a = host->h_addr_list; *a; ++a) {
      DnsHostRecord record;
      std::memcpy(&record.addr, *a, sizeof(in_addr));
      record.host = query->host;
      result.records.push_back(record);
    }
  } else {
    if (status == ARES_SUCCESS) {
      // Success without a usable IPv4 address becomes an error, so status 0 means at least one
      // record.
      result.status = ARES_ENODATA;
    }
    result.msg = ares_strerror(result.status);
  }
  DnsResultSink* sink = nullptr;
  {
    std::lock_guard lock(self->mutex_);
    sink = query->sink;
    query->done = true;
  }
  // Sinks are only cancelled by their owners on this same thread or before destruction, so
  // the pointer read above is still good here.
  if (sink) {
    sink->onDnsResult(result);
  }
}

void DnsStub::process() {
  std::vector<std::function<void()>> commands;
  {
    std::lock_guard lock(mutex_);
    // Commands queued while these run land in the emptied list and wait for the next process().
    commands.swap(commands_);
  }
  for (auto& command : commands) {
    command();
  }
  if (channel_) {
    fd_set readers;
    fd_set writers;
    FD_ZERO(&readers);
    FD_ZERO(&writers);
    const int nfds = ares_fds(static_cast<ares_channel>(channel_), &readers, &writers);
    if (nfds > 0) {
      // A zero timeout makes select a poll, so the thread is not held up.
      timeval zero{0, 0};
      if (select(nfds, &readers, &writers, nullptr, &zero) >= 0) {
        ares_process(static_cast<ares_channel>(channel_), &readers, &writers);
      }
    } else {
      // With no socket to watch, c-ares still gets its chance to handle timeouts.
      ares_process_fd(static_cast<ares_channel>(channel_), ARES_SOCKET_BAD, ARES_SOCKET_BAD);
    }
  }
  std::lock_guard lock(mutex_);
  queries_.erase(
      std::remove_if(queries_.begin(), queries_.end(), [](const auto& q) { return q->done; }),
      queries_.end());
}

} // namespace resip
