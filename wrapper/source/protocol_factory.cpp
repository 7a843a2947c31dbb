// The protocol families built into this library. IAX2 and RTSP are not part of it yet: their
// factories stay empty, and AddProtocol answers -2 for them.
#include "call_manager.h"

namespace vkx {

ProtocolFactory BuiltInProtocolFactory(int /*family*/) {
  return {};
}

} // namespace vkx
