#include "core_entries.h"

#include "call_manager.h"
#include "core_clock.h"
#include "core_events.h"
#include "core_library.h"
#include "error_registry.h"
#include "log.h"
#include "sip_call_manager.h"
#include "vkx_regex.h"

namespace entries {
namespace {
CoreLibrary& Core() {
  return CoreLibrary::Instance();
}
} // namespace

const char* GetRevision() {
  return kCoreRevision;
}

const char* GetLastCommitDate() {
  return kCoreBuildText;
}

int CreateCallbacks(int version, CoreEventCallbacks** out) {
  return CreateCoreEventCallbacks(version, out);
}

int FreeCallbacks(void* record) {
  return FreeCoreEventCallbacks(record);
}

int Init(CoreEventCallbacks* callbacks, int sipPort, short iax2Port) {
  return Core().Init(callbacks, sipPort, iax2Port);
}

int Shutdown() {
  return Core().Shutdown();
}

void PollEvents() {
  Core().PollEvents();
}

int StartDebugLog(const char* path) {
  const char* app = Core().productName();
  const std::string file = path ? std::string(path) : resip::Log::defaultFileName();
  resip::Log::initializeFile(file, resip::Log::Debug, app ? app : kDefaultProductName);
  return 0;
}

int StopDebugLog() {
  resip::Log::setLevel(resip::Log::None);
  return 0;
}

int WriteLog(const char* text) {
  if (text) {
    VKX_DEBUG("call_manager", text);
  }
  return 0;
}

int SetProductName(const char* name) {
  return Core().SetProductName(name);
}

int PostCustomEvent(void (*fn)(int), int value) {
  if (!Core().initialised() || !Core().mediaQueue()) {
    return -2;
  }
  return Core().mediaQueue()->PostEvent(new vkx::CCustomEvent(fn, value));
}

int AddCustomTimer(void (*fn)(int), int value, int ms) {
  if (!Core().initialised()) {
    return -2;
  }
  const double due = vkx::GetCoreTime() * 1000.0 + ms;
  Core().callManager()->AddTimer(new vkx::CustomTimer(fn, value, due));
  return 0;
}

int SetUseTimeGetTime(int flag) {
  return Core().SetUseTimeGetTime(flag);
}

namespace {
// -2 when the family was not added; otherwise writes its port when out is set.
int ProtocolPort(int family, int* out) {
  std::shared_ptr<vkx::ProtocolManager> protocol;
  if (!Core().callManager()->FindProtocol(family, protocol)) {
    return -2;
  }
  if (out) {
    *out = protocol->GetPort();
  }
  return 0;
}
} // namespace

int GetIaxPort(int* out) {
  if (!Core().initialised()) {
    return -2;
  }
  if (!out) {
    return -1;
  }
  return ProtocolPort(vkx::kFamilyIax2, out);
}

int AddProtocol(int family, int port) {
  if (!Core().initialised()) {
    return -1;
  }
  if (family == vkx::kFamilySip) {
    return 0; // always present
  }
  if (family != vkx::kFamilyIax2 && family != vkx::kFamilyRtsp) {
    return -1;
  }
  return Core().callManager()->AddProtocol(family, port);
}

int GetProtocolPort(int family, int* out) {
  if (!Core().initialised()) {
    return -1;
  }
  if (family == vkx::kFamilySip) {
    if (out) {
      *out = Core().sipManager()->sipPort();
    }
    return 0;
  }
  if (family != vkx::kFamilyIax2 && family != vkx::kFamilyRtsp) {
    return -1;
  }
  return ProtocolPort(family, out);
}

int SetExtendedErrors(int flag) {
  vkx::ErrorRegistry::Instance().setExtendedErrorsEnabled(flag != 0);
  return 0;
}

unsigned EchoByte(unsigned value) {
  return value & 0xFF;
}

int GetExtendedError(int id, int* cause, int* protocol, int* kind, int* code, const char** text,
                     const char** file, int* line, const char** context, int* linkedId) {
  std::shared_ptr<vkx::ErrorMsg> record = vkx::ErrorRegistry::Instance().Get(id);
  if (!record) {
    return -2;
  }
  // Outputs the caller did not ask for (null) are skipped rather than written through.
  auto put = [](auto* out, auto value) {
    if (out) {
      *out = value;
    }
  };
  put(cause, record->cause);
  put(protocol, record->protocol);
  put(kind, record->kind);
  put(code, record->code);
  put(text, record->text.c_str());
  put(file, record->file.c_str());
  put(line, record->line);
  put(context, record->context.c_str());
  put(linkedId, record->linked ? record->linked->id : 0);
  return 0;
}

int GetExtendedErrorCode(int id, int* scope, int* objectId) {
  std::shared_ptr<vkx::ErrorMsg> record = vkx::ErrorRegistry::Instance().Get(id);
  if (!record) {
    return -2;
  }
  if (scope) {
    *scope = record->scope;
  }
  if (objectId) {
    *objectId = record->objectId;
  }
  return 0;
}

int DeleteExtendedError(int id, int objectId) {
  if (id != 0) {
    vkx::ErrorRegistry::Instance().Delete(id);
  } else {
    vkx::ErrorRegistry::Instance().DeleteByObject(objectId);
  }
  return 0;
}

int CreateExtendedError(int* outId, int cause, int protocol, int kind, int code, const char* text,
                        int scope, int objectId, const char* file, int line, const char* context,
                        int linkedId) {
  vkx::ErrorRegistry& registry = vkx::ErrorRegistry::Instance();
  const int id = registry.extendedErrorsEnabled()
                     ? registry.Create(cause, protocol, kind, code, text, scope, objectId, file,
                                       line, context, linkedId)
                     : cause;
  if (outId) {
    *outId = id;
  }
  return 0;
}

int RegexAdd(const char* pattern, int syntax, int* outId) {
  if (!Core().initialised()) {
    return -2;
  }
  return Core().regexRegistry()->Add(pattern, syntax, outId);
}

int RegexMatch(int id, const char* text, int* start, int* end) {
  if (!Core().initialised()) {
    return -2;
  }
  return Core().regexRegistry()->Match(id, text, start, end);
}

int RegexRemove(int id) {
  if (!Core().initialised()) {
    return -2;
  }
  return Core().regexRegistry()->Remove(id);
}

int NotImplemented() {
  return -2;
}

int IgnoreEchoLevel(float /*level*/) {
  return 0;
}

} // namespace entries
