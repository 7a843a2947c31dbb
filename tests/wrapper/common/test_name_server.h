// A name server of the test's own on kNameServer:53, and the test process's resolver pointed at
// it: for tests in a private network namespace (127.0.0.53 is theirs alone) that may also take
// a mount namespace of their own.
#pragma once

#include "sip_peer_harness.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sipharness {

constexpr const char* kNameServer = "127.0.0.53";

// A name server on kNameServer:53 answering from a table: SRV records ("priority weight port
// target") and A records by name; a name not in the table is NXDOMAIN, a known name asked
// for another type has no records. It counts the questions per name and type.
class TestNameServer {
public:
  struct Records {
    std::vector<std::string> srv;
    std::vector<std::string> a;
  };
  explicit TestNameServer(std::map<std::string, Records> table) : table_(std::move(table)) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(53);
    inet_pton(AF_INET, kNameServer, &at.sin_addr);
    ok_ = bind(fd_, reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0;
    if (ok_) {
      thread_ = std::thread([this] { Serve(); });
    }
  }
  ~TestNameServer() {
    stop_ = true;
    if (thread_.joinable()) {
      thread_.join();
    }
    close(fd_);
  }
  TestNameServer(const TestNameServer&) = delete;
  TestNameServer& operator=(const TestNameServer&) = delete;
  bool ok() const { return ok_; }
  // Silent: questions are counted but never answered, as by a name server gone quiet.
  void SetSilent(bool silent) { silent_ = silent; }
  // Questions seen for `name` of `type` (33 SRV, 1 A).
  int Asked(const std::string& name, int type) {
    std::lock_guard lock(mutex_);
    return asked_[name + "/" + std::to_string(type)];
  }

private:
  static void Put16(std::string& out, int v) {
    out += static_cast<char>((v >> 8) & 0xFF);
    out += static_cast<char>(v & 0xFF);
  }
  static std::string Labels(const std::string& name) {
    std::string out;
    std::size_t at = 0;
    while (at < name.size()) {
      std::size_t dot = name.find('.', at);
      if (dot == std::string::npos) {
        dot = name.size();
      }
      out += static_cast<char>(dot - at);
      out += name.substr(at, dot - at);
      at = dot + 1;
    }
    return out + '\0';
  }
  void Serve() {
    unsigned char q[512];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) {
        continue;
      }
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = recvfrom(fd_, q, sizeof q, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 17) {
        continue;
      }
      std::string name;
      std::size_t at = 12;
      while (at < static_cast<std::size_t>(n) && q[at] != 0 && q[at] < 64) {
        if (!name.empty()) {
          name += '.';
        }
        name.append(reinterpret_cast<const char*>(q + at + 1), q[at]);
        at += q[at] + 1u;
      }
      if (at + 5 > static_cast<std::size_t>(n)) {
        continue;
      }
      for (char& c : name) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      }
      const int type = (q[at + 1] << 8) | q[at + 2];
      {
        std::lock_guard lock(mutex_);
        ++asked_[name + "/" + std::to_string(type)];
      }
      if (silent_) {
        continue; // a name server that has stopped answering
      }
      const auto entry = table_.find(name);
      std::vector<std::string> answers;
      if (entry != table_.end()) {
        for (const std::string& srv : type == 33 ? entry->second.srv : std::vector<std::string>{}) {
          int priority = 0, weight = 0, port = 0;
          char target[256] = {};
          std::sscanf(srv.c_str(), "%d %d %d %255s", &priority, &weight, &port, target);
          std::string data;
          Put16(data, priority);
          Put16(data, weight);
          Put16(data, port);
          answers.push_back(data + Labels(target));
        }
        for (const std::string& a : type == 1 ? entry->second.a : std::vector<std::string>{}) {
          in_addr addr{};
          inet_pton(AF_INET, a.c_str(), &addr);
          answers.emplace_back(reinterpret_cast<const char*>(&addr), 4);
        }
      }
      std::string reply(reinterpret_cast<const char*>(q), at + 5); // header and question
      reply[2] = static_cast<char>(0x84 | (q[2] & 0x01));          // answer, authoritative, RD
      reply[3] = static_cast<char>(entry == table_.end() ? 0x83 : 0x80); // RA; NXDOMAIN
      reply[6] = 0;
      reply[7] = static_cast<char>(answers.size());
      for (int i = 8; i < 12; ++i) {
        reply[i] = 0;
      }
      for (const std::string& data : answers) {
        reply += "\xC0\x0C"; // the question's name
        Put16(reply, type);
        Put16(reply, 1);
        reply += std::string("\0\0\0\x3C", 4); // 60 s
        Put16(reply, static_cast<int>(data.size()));
        reply += data;
      }
      sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr*>(&from), len);
    }
  }

  std::map<std::string, Records> table_;
  int fd_ = -1;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<bool> silent_{false};
  std::mutex mutex_;
  std::map<std::string, int> asked_;
  std::thread thread_;
};

// Points this process's resolver at kNameServer: a resolv.conf of its own bind-mounted over
// the system's in a mount namespace of its own (the test's network namespace is private).
inline bool UseTestNameServer(const std::string& dir) {
  if (unshare(CLONE_NEWNS) != 0 ||
      mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return false;
  }
  const std::string conf = dir + "/resolv.conf";
  WriteFile(conf, std::string("nameserver ") + kNameServer + "\noptions timeout:1 attempts:2\n");
  return mount(conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) == 0;
}

} // namespace sipharness
