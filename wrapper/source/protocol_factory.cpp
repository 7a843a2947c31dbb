// The protocol families built into this library: IAX2 (family 1). RTSP is not part of it yet:
// its factory stays empty, and AddProtocol answers -2 for it.
#include "call_manager.h"
#include "iax2_manager.h"

namespace vkx {

ProtocolFactory BuiltInProtocolFactory(int family) {
  if (family != kFamilyIax2) {
    return {};
  }
  ProtocolFactory factory;
  factory.create = [](CallManager& manager, ApplEventQueue& queue,
                      const std::shared_ptr<User2>& defaultUser) {
    return std::make_shared<Iax2Manager>(&manager, &queue, defaultUser);
  };
  factory.start = [](ProtocolManager& manager, int port) {
    return static_cast<Iax2Manager&>(manager).Init(port);
  };
  return factory;
}

} // namespace vkx
