#include "dns_result.h"

#include "log.h"

#include <arpa/inet.h>

#include <mutex>

namespace {
constexpr const char* kLog = "dns";

// The process-wide DNS interface pointer and its lock.
struct PublishedDns {
  std::mutex lock;
  VkxDns* current = nullptr;
};

PublishedDns& Published() {
  static PublishedDns published;
  return published;
}
} // namespace

VkxDnsResult::VkxDnsResult(const std::string& host, resip::DnsStub& stub, VkxDnsHandler* handler)
    : host_(host), stub_(stub), handler_(handler) {
  VKX_DEBUG(kLog, "Resolving " << host);
  stub_.lookupA(host, this);
}

VkxDnsResult::~VkxDnsResult() {
  stub_.cancel(this);
}

void VkxDnsResult::onDnsResult(const resip::DNSResult<resip::DnsHostRecord>& result) {
  if (result.status != 0 || result.records.empty()) {
    VKX_DEBUG(kLog, "Resolve failed for " << host_ << " msg: " << result.msg);
    if (handler_) {
      handler_->onDnsFailed(this);
    }
    return;
  }
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &result.records.front().addr, text, sizeof text);
  VKX_DEBUG(kLog, "Resolve success for " << host_ << " : " << text);
  if (handler_) {
    address_ = result.records.front().addr.s_addr;
    handler_->onDnsResult(this);
  }
}

VkxDns* GetVkxDns() {
  PublishedDns& published = Published();
  std::lock_guard lock(published.lock);
  return published.current;
}

void SetVkxDns(VkxDns* dns) {
  PublishedDns& published = Published();
  std::lock_guard lock(published.lock);
  published.current = dns;
}
