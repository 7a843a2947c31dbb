#include "sip_probe_entries.h"

#include "core_library.h"
#include "sip_call_manager.h"

namespace entries {

int StartProbe(const char* domain, const char* proxy, const char* user, const char* authUser,
               const char* password, int* outId) {
  CoreLibrary& core = CoreLibrary::Instance();
  if (!core.initialised() || !core.sipManager()) {
    return -2;
  }
  return core.sipManager()->StartProbe(domain, proxy, user, authUser, password, outId);
}

} // namespace entries
