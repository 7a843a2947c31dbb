// Asynchronous host lookups for the core: a lookup object per host that reports the first
// IPv4 address (or the failure) to its handler, and the process-wide lookup service.
#pragma once

#include "dns_stub.h"

#include <cstdint>
#include <memory>
#include <string>

class VkxDnsResult;

class VkxDnsHandler {
public:
  virtual ~VkxDnsHandler() = default;
  virtual void onDnsResult(VkxDnsResult* result) = 0;
  virtual void onDnsFailed(VkxDnsResult* result) = 0;
};

// One A lookup. Results arrive on the thread that runs the DNS stub (the SIP thread).
class VkxDnsResult final : public resip::DnsResultSink {
public:
  // Logs "Resolving <host>" and starts the lookup.
  VkxDnsResult(const std::string& host, resip::DnsStub& stub, VkxDnsHandler* handler);
  ~VkxDnsResult() override;
  VkxDnsResult(const VkxDnsResult&) = delete;
  VkxDnsResult& operator=(const VkxDnsResult&) = delete;

  void onDnsResult(const resip::DNSResult<resip::DnsHostRecord>& result) override;

  const std::string& host() const { return host_; }
  VkxDnsHandler* handler() const { return handler_; }
  // The first address of the answer, network byte order; valid after onDnsResult.
  std::uint32_t address() const { return address_; }

private:
  std::string host_;
  resip::DnsStub& stub_;
  VkxDnsHandler* handler_;
  std::uint32_t address_ = 0;
};

class VkxDns {
public:
  virtual ~VkxDns() = default;
  // A started lookup of `host` whose outcome goes to `handler`.
  virtual std::shared_ptr<VkxDnsResult> Resolve(const std::string& host,
                                                VkxDnsHandler* handler) = 0;
};

// The current lookup service (the SIP user agent's), or null while the core is not
// initialised. The core publishes it in Init and withdraws it in Shutdown; it is read and
// written under the process-wide DNS-interface lock, since the SIP and IAX2 threads read it.
VkxDns* GetVkxDns();
void SetVkxDns(VkxDns* dns);
