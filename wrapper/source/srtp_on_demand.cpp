// libsrtp2, loaded with the first SRTP session rather than with the core: Debian's libsrtp2 is
// built over NSS, so linking it maps and relocates NSS, its utilities and NSPR (six libraries)
// in every start, for a program that may never secure a call. The functions the core calls
// are defined here under the library's own names and hand each call to the library, loaded
// privately on first use; when it cannot be loaded they answer as the library does when its
// crypto kernel fails, so no session is made and the call takes the path it takes when its
// media cannot be secured (it is never sent in the clear), and the reason is logged once.
#include "on_demand_log.h"

#include <srtp2/srtp.h>

namespace {

#define VKX_SRTP_FUNCTIONS(X)                                                                      \
  X(srtp_init)                                                                                     \
  X(srtp_create)                                                                                   \
  X(srtp_dealloc)                                                                                  \
  X(srtp_crypto_policy_set_rtp_default)                                                            \
  X(srtp_crypto_policy_set_aes_cm_128_hmac_sha1_32)                                                \
  X(srtp_protect)                                                                                  \
  X(srtp_unprotect)                                                                                \
  X(srtp_protect_rtcp)                                                                             \
  X(srtp_unprotect_rtcp)

// Debian 12's libsrtp2 (2.5): the library these headers describe.
VKX_ON_DEMAND_LIBRARY(Srtp, "libsrtp2.so.1", VKX_SRTP_FUNCTIONS, vkx::LogNotLoaded("SRTP", "media"))

} // namespace

extern "C" {

srtp_err_status_t srtp_init() {
  return Srtp().Pass<decltype(&::srtp_init)>(k_srtp_init, srtp_err_status_init_fail);
}

srtp_err_status_t srtp_create(srtp_t* session, const srtp_policy_t* policy) {
  return Srtp().Pass<decltype(&::srtp_create)>(k_srtp_create, srtp_err_status_init_fail, session,
                                               policy);
}

srtp_err_status_t srtp_dealloc(srtp_t session) {
  return Srtp().Pass<decltype(&::srtp_dealloc)>(k_srtp_dealloc, srtp_err_status_fail, session);
}

// Without the library no policy is used: no session can be made.
void srtp_crypto_policy_set_rtp_default(srtp_crypto_policy_t* policy) {
  Srtp().PassVoid<decltype(&::srtp_crypto_policy_set_rtp_default)>(
      k_srtp_crypto_policy_set_rtp_default, policy);
}

void srtp_crypto_policy_set_aes_cm_128_hmac_sha1_32(srtp_crypto_policy_t* policy) {
  Srtp().PassVoid<decltype(&::srtp_crypto_policy_set_aes_cm_128_hmac_sha1_32)>(
      k_srtp_crypto_policy_set_aes_cm_128_hmac_sha1_32, policy);
}

srtp_err_status_t srtp_protect(srtp_t session, void* header, int* length) {
  return Srtp().Pass<decltype(&::srtp_protect)>(k_srtp_protect, srtp_err_status_fail, session,
                                                header, length);
}

srtp_err_status_t srtp_unprotect(srtp_t session, void* header, int* length) {
  return Srtp().Pass<decltype(&::srtp_unprotect)>(k_srtp_unprotect, srtp_err_status_fail, session,
                                                  header, length);
}

srtp_err_status_t srtp_protect_rtcp(srtp_t session, void* header, int* length) {
  return Srtp().Pass<decltype(&::srtp_protect_rtcp)>(k_srtp_protect_rtcp, srtp_err_status_fail,
                                                     session, header, length);
}

srtp_err_status_t srtp_unprotect_rtcp(srtp_t session, void* header, int* length) {
  return Srtp().Pass<decltype(&::srtp_unprotect_rtcp)>(k_srtp_unprotect_rtcp, srtp_err_status_fail,
                                                       session, header, length);
}

} // extern "C"
