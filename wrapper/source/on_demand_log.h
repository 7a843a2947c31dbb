// The core's word when a library it loads on first use cannot be loaded: one log line, once.
#pragma once

#include "log.h"
#include "on_demand_library.h"

namespace vkx {

// "<what> library not loaded : <reason>", logged to `area`.
inline OnDemandLibrary::NotLoaded LogNotLoaded(const char* what, const char* area) {
  return [what, area](const std::string& reason) {
    VKX_ERR(area, what << " library not loaded : " << reason);
  };
}

} // namespace vkx
