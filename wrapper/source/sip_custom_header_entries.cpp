#include "sip_custom_header_entries.h"

#include "core_library.h"
#include "sip_call_manager.h"

namespace entries {

int SetUserCustomHeader(int userId, const char* name, const char* value) {
  CoreLibrary& core = CoreLibrary::Instance();
  return core.initialised() ? core.sipManager()->SetUserCustomHeader(userId, name, value) : -2;
}

int ClearUserCustomHeader(int userId, const char* name) {
  CoreLibrary& core = CoreLibrary::Instance();
  return core.initialised() ? core.sipManager()->ClearUserCustomHeader(userId, name) : -2;
}

} // namespace entries
