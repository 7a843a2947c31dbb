#include "fax_media.h"

// The T.38 engine is not part of this build yet: no stream or writer can be made, and a
// call's fax start reports the failure.
std::unique_ptr<FaxDocWriter> MakeFaxDocWriter(ApplEventQueue*, const std::string&, int, int) {
  return nullptr;
}

std::unique_ptr<UdptlStream> MakeUdptlStream(std::uint16_t, std::uint32_t, std::uint16_t, int,
                                             ApplEventQueue*, FaxDocWriter*) {
  return nullptr;
}
