// Classic STUN (RFC 3489) Binding messages: the request we send and the responses we read.
// Only the attributes the NAT-type discovery and the port mappings need are understood;
// everything else in a response is skipped.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct StunAddress {
  std::uint32_t address = 0; // IPv4, host order
  std::uint16_t port = 0;
  bool operator==(const StunAddress& other) const {
    return address == other.address && port == other.port;
  }
  std::string ToString() const;
};

struct StunMessage {
  static constexpr std::uint16_t kBindingRequest = 0x0001;
  static constexpr std::uint16_t kBindingResponse = 0x0101;
  static constexpr std::uint16_t kBindingErrorResponse = 0x0111;
  static constexpr std::size_t kHeaderSize = 20;

  using TransactionId = std::array<std::uint8_t, 16>;

  std::uint16_t type = 0;
  TransactionId transactionId{};
  bool hasMappedAddress = false;
  StunAddress mappedAddress;
  bool hasChangedAddress = false;
  StunAddress changedAddress;
  int errorClass = 0;
  int errorNumber = 0;
  std::string errorReason;

  static TransactionId NewTransactionId();
  // A Binding Request with a CHANGE-REQUEST attribute when either flag is set.
  static std::vector<std::uint8_t> BuildBindingRequest(const TransactionId& id, bool changeIp,
                                                       bool changePort);
  // A Binding Response (for test peers and our own checks).
  static std::vector<std::uint8_t> BuildBindingResponse(const TransactionId& id,
                                                        const StunAddress& mapped,
                                                        const StunAddress& changed);
  // False for anything that is not a well-formed STUN message: short, a length that does not
  // match the datagram, an attribute running past the end, or an address attribute of the
  // wrong size or family.
  static bool Parse(const std::uint8_t* data, std::size_t size, StunMessage& out);
};
