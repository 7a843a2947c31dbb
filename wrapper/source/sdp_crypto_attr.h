// One SDES key line of an SDP (the value of an "a=crypto" attribute, RFC 4568): its tag, its
// crypto suite and the 30-byte inline master key and salt, with the optional lifetime and MKI.
#pragma once

#include <array>
#include <cstdint>
#include <string>

struct SdpCryptoAttr {
  static constexpr int kKeyBytes = 30;
  // Suite indexes; names are compared exactly.
  static constexpr int kAesCm128HmacSha1_32 = 0;
  static constexpr int kF8_128HmacSha1_32 = 1;
  static constexpr int kAesCm128HmacSha1_80 = 2;
  static const char* SuiteName(int suite);

  bool valid = false;
  int tag = 0;
  int suite = kAesCm128HmacSha1_80;
  std::array<std::uint8_t, kKeyBytes> key{};
  bool hasLifetime = false;
  bool lifetimeIsPowerOfTwo = false;
  int lifetime = 0;
  bool hasMki = false;
  int mki = 0;
  int mkiLength = 0;

  // The attribute value; empty for an invalid record.
  std::string Encode() const;
  // Reads tag, suite and inline key; lifetime and MKI after the key are not read. Sets valid.
  bool Parse(const std::string& text);
};
