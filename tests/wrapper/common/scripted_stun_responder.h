// A scripted STUN server on 127.0.0.1 for the tests: it parses every binding request and asks
// the test's rule what to answer. The rule gets the request's source port and gives the mapped
// address to report, or nothing to leave the request unanswered.
#pragma once

#include "stun_message.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <thread>

class ScriptedStunResponder {
public:
  using Rule = std::function<std::optional<StunAddress>(std::uint16_t sourcePort)>;

  // Answers on `port`; the changed address it reports is 127.0.0.1:port+1, from which it
  // answers the requests that ask for a change of address or port.
  ScriptedStunResponder(std::uint16_t port, Rule rule) : port_(port), rule_(std::move(rule)) {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    changedFd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port_);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    a.sin_port = htons(static_cast<std::uint16_t>(port_ + 1));
    bound_ = bind(changedFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && bound_;
    thread_ = std::thread([this] { Run(); });
  }
  ~ScriptedStunResponder() {
    stop_ = true;
    thread_.join();
    close(fd_);
    close(changedFd_);
  }
  ScriptedStunResponder(const ScriptedStunResponder&) = delete;
  ScriptedStunResponder& operator=(const ScriptedStunResponder&) = delete;

  bool bound() const { return bound_; }

private:
  void Run() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) {
        continue;
      }
      std::uint8_t buf[2048];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      StunMessage m;
      if (n <= 0 || !StunMessage::Parse(buf, static_cast<std::size_t>(n), m)) {
        continue;
      }
      const std::optional<StunAddress> mapped = rule_(ntohs(from.sin_port));
      if (!mapped) {
        continue;
      }
      const auto reply = StunMessage::BuildBindingResponse(
          m.transactionId, *mapped, {INADDR_LOOPBACK, static_cast<std::uint16_t>(port_ + 1)});
      const bool change = n >= 28 && (buf[27] & 6) != 0; // CHANGE-REQUEST: address or port
      sendto(change ? changedFd_ : fd_, reply.data(), reply.size(), 0,
             reinterpret_cast<sockaddr*>(&from), len);
    }
  }

  std::uint16_t port_;
  Rule rule_;
  int fd_ = -1;
  int changedFd_ = -1;
  bool bound_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};
