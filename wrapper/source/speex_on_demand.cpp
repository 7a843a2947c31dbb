// libspeex, loaded when the first Speex codec is made rather than with the core: most calls
// never use it. The functions the core calls are defined here under the library's own names
// and hand each call to the library, loaded privately on first use; when it cannot be loaded no
// coder is made, so the codec is refused as any codec that cannot be made is, and the reason is
// logged once. The mode is asked of the library (speex_lib_get_mode), as its table is data a
// call cannot be handed to.
#include "on_demand_log.h"

#include <speex/speex.h>

namespace {

#define VKX_SPEEX_FUNCTIONS(X)                                                                     \
  X(speex_lib_get_mode)                                                                            \
  X(speex_encoder_init)                                                                            \
  X(speex_encoder_destroy)                                                                         \
  X(speex_encoder_ctl)                                                                             \
  X(speex_encode_int)                                                                              \
  X(speex_decoder_init)                                                                            \
  X(speex_decoder_destroy)                                                                         \
  X(speex_decoder_ctl)                                                                             \
  X(speex_decode_int)                                                                              \
  X(speex_bits_init_buffer)                                                                        \
  X(speex_bits_destroy)                                                                            \
  X(speex_bits_reset)                                                                              \
  X(speex_bits_read_from)                                                                          \
  X(speex_bits_write)                                                                              \
  X(speex_bits_pack)                                                                               \
  X(speex_bits_advance)                                                                            \
  X(speex_bits_remaining)

VKX_ON_DEMAND_LIBRARY(Speex, "libspeex.so.1", VKX_SPEEX_FUNCTIONS,
                      vkx::LogNotLoaded("Speex", "codec"))

} // namespace

extern "C" {

// The header's macro of the same name answers the narrowband mode from the library's data.
const SpeexMode*(speex_lib_get_mode)(int mode) {
  return Speex().Pass<decltype(&::speex_lib_get_mode)>(k_speex_lib_get_mode, nullptr, mode);
}

void* speex_encoder_init(const SpeexMode* mode) {
  return Speex().Pass<decltype(&::speex_encoder_init)>(k_speex_encoder_init, nullptr, mode);
}

void speex_encoder_destroy(void* state) {
  Speex().PassVoid<decltype(&::speex_encoder_destroy)>(k_speex_encoder_destroy, state);
}

int speex_encoder_ctl(void* state, int request, void* value) {
  return Speex().Pass<decltype(&::speex_encoder_ctl)>(k_speex_encoder_ctl, -1, state, request,
                                                      value);
}

int speex_encode_int(void* state, spx_int16_t* in, SpeexBits* bits) {
  return Speex().Pass<decltype(&::speex_encode_int)>(k_speex_encode_int, -1, state, in, bits);
}

void* speex_decoder_init(const SpeexMode* mode) {
  return Speex().Pass<decltype(&::speex_decoder_init)>(k_speex_decoder_init, nullptr, mode);
}

void speex_decoder_destroy(void* state) {
  Speex().PassVoid<decltype(&::speex_decoder_destroy)>(k_speex_decoder_destroy, state);
}

int speex_decoder_ctl(void* state, int request, void* value) {
  return Speex().Pass<decltype(&::speex_decoder_ctl)>(k_speex_decoder_ctl, -1, state, request,
                                                      value);
}

int speex_decode_int(void* state, SpeexBits* bits, spx_int16_t* out) {
  return Speex().Pass<decltype(&::speex_decode_int)>(k_speex_decode_int, -1, state, bits, out);
}

// Without the library the bits are never used: no coder is made to write or read them.
void speex_bits_init_buffer(SpeexBits* bits, void* buffer, int size) {
  Speex().PassVoid<decltype(&::speex_bits_init_buffer)>(k_speex_bits_init_buffer, bits, buffer,
                                                        size);
}

void speex_bits_destroy(SpeexBits* bits) {
  Speex().PassVoid<decltype(&::speex_bits_destroy)>(k_speex_bits_destroy, bits);
}

void speex_bits_reset(SpeexBits* bits) {
  Speex().PassVoid<decltype(&::speex_bits_reset)>(k_speex_bits_reset, bits);
}

void speex_bits_read_from(SpeexBits* bits, const char* bytes, int length) {
  Speex().PassVoid<decltype(&::speex_bits_read_from)>(k_speex_bits_read_from, bits, bytes, length);
}

int speex_bits_write(SpeexBits* bits, char* bytes, int most) {
  return Speex().Pass<decltype(&::speex_bits_write)>(k_speex_bits_write, 0, bits, bytes, most);
}

void speex_bits_pack(SpeexBits* bits, int data, int count) {
  Speex().PassVoid<decltype(&::speex_bits_pack)>(k_speex_bits_pack, bits, data, count);
}

void speex_bits_advance(SpeexBits* bits, int count) {
  Speex().PassVoid<decltype(&::speex_bits_advance)>(k_speex_bits_advance, bits, count);
}

int speex_bits_remaining(SpeexBits* bits) {
  return Speex().Pass<decltype(&::speex_bits_remaining)>(k_speex_bits_remaining, 0, bits);
}

} // extern "C"
