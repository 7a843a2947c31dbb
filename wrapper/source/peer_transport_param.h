// A media or STUN transport address kept both as numbers and as texts, and the lookup of the
// local IPv4 address that faces a destination.
#pragma once

#include <cstdint>
#include <string>

class PeerTransportParam {
public:
  PeerTransportParam() { Reset(); }
  virtual ~PeerTransportParam() = default;

  void Reset();
  // 0, or -2 when the text is not a dotted IPv4 address (255.255.255.255 included); the
  // record then keeps its values.
  int SetAddress(const std::string& text);
  int SetAddressNumeric(std::uint32_t hostOrderAddress);
  int SetPort(std::uint16_t port);

  std::string name;
  std::string addressText;
  std::uint32_t address = 0xFFFFFFFF;
  std::string portText;
  std::uint16_t port = 0;
};

// The local IPv4 address (network order) used to reach `destination` (network order); 0 when
// none can be found. The local port does not influence the result.
std::uint32_t GetLocalAddressFor(std::uint32_t destination, std::uint16_t destinationPort,
                                 std::uint16_t localPort);
