#include "srtp_session.h"

#include <cstring>
#include <mutex>
#include <srtp2/srtp.h>

namespace vkx {

// The SRTP library is initialised with the first session, not when the core library is loaded:
// its crypto kernel brings up NSS (a tenth of a second and more of self-tests and files read,
// and pages of its own), which a program that never makes an SRTP call does not need, and which
// would otherwise hold up the start before the main window shows.
void SrtpSession::InitLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { srtp_init(); });
}

std::unique_ptr<SrtpSession> SrtpSession::Create(Direction direction, const std::uint8_t* masterKey,
                                                 int tagLength) {
  if (!masterKey || (tagLength != 10 && tagLength != 4)) {
    return nullptr;
  }
  InitLibrary();
  srtp_policy_t policy;
  std::memset(&policy, 0, sizeof policy);
  if (tagLength == 10) {
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtp);
  } else {
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_32(&policy.rtp);
  }
  srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtcp);
  // Any SSRC of ours: a new own SSRC after a collision stays protected.
  policy.ssrc.type = direction == Direction::Outbound ? ssrc_any_outbound : ssrc_any_inbound;
  std::uint8_t key[kMasterKeyLength];
  std::memcpy(key, masterKey, sizeof key);
  policy.key = key;
  policy.window_size = 128;
  policy.allow_repeat_tx = 0;
  srtp_t ctx = nullptr;
  const srtp_err_status_t rc = srtp_create(&ctx, &policy);
  std::memset(key, 0, sizeof key);
  if (rc != srtp_err_status_ok || !ctx) {
    return nullptr;
  }
  return std::unique_ptr<SrtpSession>(new SrtpSession(ctx));
}

SrtpSession::~SrtpSession() {
  if (ctx_) {
    srtp_dealloc(ctx_);
  }
}

bool SrtpSession::Protect(std::uint8_t* packet, int* length) {
  return srtp_protect(ctx_, packet, length) == srtp_err_status_ok;
}

bool SrtpSession::Unprotect(std::uint8_t* packet, int* length) {
  return srtp_unprotect(ctx_, packet, length) == srtp_err_status_ok;
}

bool SrtpSession::ProtectRtcp(std::uint8_t* packet, int* length) {
  return srtp_protect_rtcp(ctx_, packet, length) == srtp_err_status_ok;
}

bool SrtpSession::UnprotectRtcp(std::uint8_t* packet, int* length) {
  return srtp_unprotect_rtcp(ctx_, packet, length) == srtp_err_status_ok;
}

} // namespace vkx
