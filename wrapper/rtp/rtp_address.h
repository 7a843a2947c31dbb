// An IPv4 transport address in host byte order.
#pragma once

#include <cstdint>
#include <string>

namespace vkxrtp {

struct RTPIPv4Address {
  std::uint32_t ip = 0;   // host order
  std::uint16_t port = 0; // host order

  RTPIPv4Address() = default;
  RTPIPv4Address(std::uint32_t ipHostOrder, std::uint16_t portHostOrder)
      : ip(ipHostOrder), port(portHostOrder) {}
  std::uint32_t GetIP() const { return ip; }
  std::uint16_t GetPort() const { return port; }
  // Equal only when both the address and the port match.
  bool operator==(const RTPIPv4Address&) const = default;
  // Prints the most significant byte first, which relies on host order: 0x01020304 yields the
  // parts 1, 2, 3 and 4 in that sequence.
  std::string IpText() const {
    return std::to_string(ip >> 24) + "." + std::to_string((ip >> 16) & 255) + "." +
           std::to_string((ip >> 8) & 255) + "." + std::to_string(ip & 255);
  }
  std::string ToString() const { return IpText() + ":" + std::to_string(port); }
};

} // namespace vkxrtp
