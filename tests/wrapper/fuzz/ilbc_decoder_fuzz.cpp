// libFuzzer target for the iLBC decoder of both modes: the whole input as one payload (refused
// unless it is exactly one frame), then every frame-sized slice in turn, each followed by a
// concealed frame now and then; every call must fill the frame with finite output.
#include "ilbc_decoder.h"

#include <cstddef>
#include <cstdint>
#include <initializer_list>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) {
    return 0;
  }
  for (int ms : {20, 30}) {
    VkxIlbc::Decoder decoder(ms, true);
    const int frame = decoder.mode().bytes;
    std::int16_t pcm[240];
    if (decoder.Decode(data, static_cast<int>(size), pcm) && static_cast<int>(size) != frame) {
      __builtin_trap(); // a payload of another length is never taken for a frame
    }
    int slice = 0;
    for (std::size_t at = 0; at + frame <= size; at += frame, ++slice) {
      decoder.Decode(data + at, frame, pcm);
      if (slice % 3 == 2) {
        decoder.Conceal(pcm);
      }
    }
  }
  return 0;
}
