// Whether a peer a test started holds its port yet, read from the kernel's socket tables of the
// test's network namespace. Looking must not take the port itself: a probe that binds the port
// to see whether it is free holds it for a moment, and a peer that binds it just then fails with
// "Address already in use" and never listens (on a loaded machine the probe can be descheduled
// while it holds the port).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace vkxtest {

// True when a socket of this namespace is bound to `port` (SOCK_DGRAM) or listens on it
// (SOCK_STREAM); with `address` (an IPv4 address in dotted form) only a socket bound to that
// address or to any address counts.
inline bool PortInUse(int type, int port, const char* address = nullptr) {
  const bool udp = type == SOCK_DGRAM;
  std::optional<std::string> wanted;
  if (address) {
    in_addr a{};
    if (inet_pton(AF_INET, address, &a) != 1) {
      return false;
    }
    // The tables print the address as the 32-bit word in host order, in hex.
    char hex[9];
    std::snprintf(hex, sizeof hex, "%08X", a.s_addr);
    wanted = hex;
  }
  static constexpr const char* kUdpTables[] = {"/proc/self/net/udp", "/proc/self/net/udp6"};
  static constexpr const char* kTcpTables[] = {"/proc/self/net/tcp", "/proc/self/net/tcp6"};
  for (const char* table : udp ? kUdpTables : kTcpTables) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line); // column names
    while (std::getline(in, line)) {
      // sl local_address rem_address st ...; the local address is "<address>:<port>" in hex,
      // st 0A is a listening TCP socket.
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      const auto colon = local.rfind(':');
      if (colon == std::string::npos || std::stoi(local.substr(colon + 1), nullptr, 16) != port ||
          (!udp && state != "0A")) {
        continue;
      }
      const std::string bound = local.substr(0, colon);
      if (!wanted || bound == *wanted || bound.find_first_not_of('0') == std::string::npos) {
        return true;
      }
    }
  }
  return false;
}

} // namespace vkxtest
