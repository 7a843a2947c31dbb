// libbcg729 (G.729), loaded when the first G.729 codec is made rather than with the core: most
// calls never use it. The functions the core calls are defined here under the library's own
// names and hand each call to the library, loaded privately on first use; when it cannot be
// loaded no channel is made, so the codec is refused as any codec that cannot be made is, and
// the reason is logged once.
#include "on_demand_log.h"

extern "C" {
#include <bcg729/decoder.h>
#include <bcg729/encoder.h>
}

namespace {

#define VKX_BCG729_FUNCTIONS(X)                                                                    \
  X(initBcg729EncoderChannel)                                                                      \
  X(closeBcg729EncoderChannel)                                                                     \
  X(bcg729Encoder)                                                                                 \
  X(initBcg729DecoderChannel)                                                                      \
  X(closeBcg729DecoderChannel)                                                                     \
  X(bcg729Decoder)

VKX_ON_DEMAND_LIBRARY(Bcg729, "libbcg729.so.0", VKX_BCG729_FUNCTIONS,
                      vkx::LogNotLoaded("G.729", "codec"))

} // namespace

extern "C" {

bcg729EncoderChannelContextStruct* initBcg729EncoderChannel(uint8_t enableVAD) {
  return Bcg729().Pass<decltype(&::initBcg729EncoderChannel)>(k_initBcg729EncoderChannel, nullptr,
                                                              enableVAD);
}

void closeBcg729EncoderChannel(bcg729EncoderChannelContextStruct* channel) {
  Bcg729().PassVoid<decltype(&::closeBcg729EncoderChannel)>(k_closeBcg729EncoderChannel, channel);
}

void bcg729Encoder(bcg729EncoderChannelContextStruct* channel, const int16_t inputFrame[],
                   uint8_t bitStream[], uint8_t* bitStreamLength) {
  Bcg729().PassVoid<decltype(&::bcg729Encoder)>(k_bcg729Encoder, channel, inputFrame, bitStream,
                                                bitStreamLength);
}

bcg729DecoderChannelContextStruct* initBcg729DecoderChannel() {
  return Bcg729().Pass<decltype(&::initBcg729DecoderChannel)>(k_initBcg729DecoderChannel, nullptr);
}

void closeBcg729DecoderChannel(bcg729DecoderChannelContextStruct* channel) {
  Bcg729().PassVoid<decltype(&::closeBcg729DecoderChannel)>(k_closeBcg729DecoderChannel, channel);
}

void bcg729Decoder(bcg729DecoderChannelContextStruct* channel, const uint8_t bitStream[],
                   uint8_t bitStreamLength, uint8_t frameErasureFlag, uint8_t SIDFrameFlag,
                   uint8_t rfc3389PayloadFlag, int16_t signal[]) {
  Bcg729().PassVoid<decltype(&::bcg729Decoder)>(k_bcg729Decoder, channel, bitStream,
                                                bitStreamLength, frameErasureFlag, SIDFrameFlag,
                                                rfc3389PayloadFlag, signal);
}

} // extern "C"
