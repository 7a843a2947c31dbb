// libFuzzer target for the STUN message reader: any datagram, then the parsed message is
// checked for consistency with what was read.
#include "stun_message.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) {
    return 0;
  }
  StunMessage message;
  if (StunMessage::Parse(data, size, message) && size < StunMessage::kHeaderSize) {
    __builtin_trap(); // a message shorter than its header cannot have been read
  }
  return 0;
}
