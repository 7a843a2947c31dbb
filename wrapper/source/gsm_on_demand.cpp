// libgsm, loaded when the first GSM codec is made rather than with the core: most calls never
// use it. The functions the core calls are defined here under the library's own names and hand
// each call to the library, loaded privately on first use; when it cannot be loaded no coder
// is made, so the codec is refused as any codec that cannot be made is, and the reason is
// logged once.
#include "on_demand_log.h"

#include <gsm.h>

namespace {

#define VKX_GSM_FUNCTIONS(X)                                                                       \
  X(gsm_create)                                                                                    \
  X(gsm_destroy)                                                                                   \
  X(gsm_encode)                                                                                    \
  X(gsm_decode)

VKX_ON_DEMAND_LIBRARY(Gsm, "libgsm.so.1", VKX_GSM_FUNCTIONS, vkx::LogNotLoaded("GSM", "codec"))

} // namespace

extern "C" {

gsm gsm_create() {
  return Gsm().Pass<decltype(&::gsm_create)>(k_gsm_create, nullptr);
}

void gsm_destroy(gsm coder) {
  Gsm().PassVoid<decltype(&::gsm_destroy)>(k_gsm_destroy, coder);
}

void gsm_encode(gsm coder, gsm_signal* in, gsm_byte* out) {
  Gsm().PassVoid<decltype(&::gsm_encode)>(k_gsm_encode, coder, in, out);
}

int gsm_decode(gsm coder, gsm_byte* in, gsm_signal* out) {
  return Gsm().Pass<decltype(&::gsm_decode)>(k_gsm_decode, -1, coder, in, out);
}

} // extern "C"
