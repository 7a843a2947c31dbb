// Host lookups through the DNS stub against a name server the test runs itself on 127.0.0.1
// (an ephemeral port; the system's resolver configuration is not touched).
#include "dns_result.h"
#include "dns_stub.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

// Answers A queries from a table; names not in it get NXDOMAIN.
class TinyNameServer {
public:
  explicit TinyNameServer(std::map<std::string, std::vector<std::string>> table)
      : table_(std::move(table)) {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    timeval tv{0, 50000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    thread_ = std::thread([this] { Serve(); });
  }
  ~TinyNameServer() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  int port() const { return port_; }
  int queries() const { return queries_; }

private:
  void Serve() {
    unsigned char q[512];
    while (!stop_) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = recvfrom(fd_, q, sizeof q, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 17) {
        continue;
      }
      ++queries_;
      // Question name: labels from byte 12.
      std::string name;
      std::size_t at = 12;
      while (at < static_cast<std::size_t>(n) && q[at] != 0) {
        const std::size_t l = q[at];
        if (!name.empty()) {
          name += '.';
        }
        name.append(reinterpret_cast<const char*>(q + at + 1), l);
        at += l + 1;
      }
      const std::size_t questionEnd = at + 5; // zero label, type, class
      if (questionEnd > static_cast<std::size_t>(n)) {
        continue;
      }
      std::vector<unsigned char> r(q, q + questionEnd);
      r[2] = 0x81; // response, recursion desired
      auto it = table_.find(name);
      const bool known = it != table_.end();
      r[3] = known ? 0x80 : 0x83; // recursion available; NXDOMAIN when unknown
      const std::size_t answers = known ? it->second.size() : 0;
      r[6] = 0;
      r[7] = static_cast<unsigned char>(answers);
      r[8] = r[9] = r[10] = r[11] = 0;
      for (std::size_t i = 0; i < answers; ++i) {
        in_addr a{};
        inet_pton(AF_INET, it->second[i].c_str(), &a);
        const unsigned char rr[] = {0xc0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4};
        r.insert(r.end(), rr, rr + sizeof rr);
        const auto* b = reinterpret_cast<const unsigned char*>(&a.s_addr);
        r.insert(r.end(), b, b + 4);
      }
      sendto(fd_, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }

  std::map<std::string, std::vector<std::string>> table_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> queries_{0};
  std::thread thread_;
};

struct RecordingHandler : VkxDnsHandler {
  void onDnsResult(VkxDnsResult* r) override {
    ++results;
    char text[INET_ADDRSTRLEN] = {};
    in_addr a{};
    a.s_addr = r->address();
    inet_ntop(AF_INET, &a, text, sizeof text);
    address = text;
  }
  void onDnsFailed(VkxDnsResult*) override { ++failures; }
  int results = 0;
  int failures = 0;
  std::string address;
};

class DnsLookup : public ::testing::Test {
protected:
  DnsLookup()
      : server_(
            {{"two.vkx.test", {"192.0.2.7", "192.0.2.8"}}, {"one.vkx.test", {"198.51.100.1"}}}) {
    stub_.setServers("127.0.0.1:" + std::to_string(server_.port()));
  }
  // Runs the stub (as the SIP thread does) until `done` or 5 s.
  template <typename Done> bool RunUntil(Done done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
      stub_.process();
      if (done()) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
  }

  TinyNameServer server_;
  resip::DnsStub stub_;
};

TEST_F(DnsLookup, SeveralRecordsYieldTheFirst) {
  RecordingHandler handler;
  VkxDnsResult lookup("two.vkx.test", stub_, &handler);
  ASSERT_TRUE(RunUntil([&] { return handler.results + handler.failures > 0; }));
  EXPECT_EQ(handler.results, 1);
  EXPECT_EQ(handler.failures, 0);
  EXPECT_EQ(handler.address, "192.0.2.7");
  EXPECT_EQ(lookup.host(), "two.vkx.test");
}

TEST_F(DnsLookup, UnknownNameFails) {
  RecordingHandler handler;
  VkxDnsResult lookup("missing.vkx.test", stub_, &handler);
  ASSERT_TRUE(RunUntil([&] { return handler.results + handler.failures > 0; }));
  EXPECT_EQ(handler.failures, 1);
  EXPECT_EQ(handler.results, 0);
}

TEST_F(DnsLookup, NullHandlerCompletesWithoutCalls) {
  VkxDnsResult quiet("one.vkx.test", stub_, nullptr);
  RecordingHandler handler;
  VkxDnsResult witness("one.vkx.test", stub_, &handler);
  ASSERT_TRUE(RunUntil([&] { return handler.results > 0; }));
  EXPECT_EQ(handler.address, "198.51.100.1");
  EXPECT_EQ(quiet.address(), 0u); // the address is stored only for a handler
}

TEST_F(DnsLookup, DestroyedLookupIsNeverCalled) {
  RecordingHandler handler;
  { VkxDnsResult gone("one.vkx.test", stub_, &handler); }
  RecordingHandler witness;
  VkxDnsResult later("two.vkx.test", stub_, &witness);
  ASSERT_TRUE(RunUntil([&] { return witness.results > 0; }));
  stub_.process();
  EXPECT_EQ(handler.results + handler.failures, 0);
}

TEST_F(DnsLookup, ResetKeepsTheChosenServers) {
  stub_.reset();
  RecordingHandler handler;
  VkxDnsResult lookup("one.vkx.test", stub_, &handler);
  ASSERT_TRUE(RunUntil([&] { return handler.results + handler.failures > 0; }));
  EXPECT_EQ(handler.address, "198.51.100.1");
  EXPECT_GE(server_.queries(), 1);
}

TEST(VkxDnsInterface, NullBeforeTheCoreStarts) {
  EXPECT_EQ(GetVkxDns(), nullptr);
}

} // namespace
