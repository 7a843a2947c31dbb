// One libsrtp session (RAII) for the RTP transmitter: AES counter mode with HMAC-SHA1, a
// 30-byte master key and salt, and an authentication tag of 10 or 4 bytes on RTP. RTCP is
// protected with the same master key as SRTCP (RFC 3711 3.4: encrypted, with the SRTCP index
// and a 10-byte tag whatever the RTP tag), which is what peers that speak SRTP expect.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

struct srtp_ctx_t_;

namespace vkx {

class SrtpSession {
public:
  enum class Direction { Outbound, Inbound };
  static constexpr std::size_t kMasterKeyLength = 30;
  static constexpr std::size_t kMaxTrailer = 16; // the most protect may add with our policies

  // Initialises the SRTP library once per process; the first session does it.
  static void InitLibrary();

  // Null when the tag length is not 10 or 4, or when the library refuses the policy.
  static std::unique_ptr<SrtpSession> Create(Direction direction, const std::uint8_t* masterKey,
                                             int tagLength);
  ~SrtpSession();
  SrtpSession(const SrtpSession&) = delete;
  SrtpSession& operator=(const SrtpSession&) = delete;

  // In place; `length` grows by the tag. The buffer must have kMaxTrailer bytes of room.
  bool Protect(std::uint8_t* packet, int* length);
  // In place; `length` shrinks by the tag. False on any failure (authentication, replay).
  bool Unprotect(std::uint8_t* packet, int* length);
  // The same for an RTCP compound packet: it grows by the SRTCP index and tag (14 bytes).
  bool ProtectRtcp(std::uint8_t* packet, int* length);
  bool UnprotectRtcp(std::uint8_t* packet, int* length);

private:
  explicit SrtpSession(srtp_ctx_t_* ctx) : ctx_(ctx) {}
  srtp_ctx_t_* ctx_;
};

} // namespace vkx
