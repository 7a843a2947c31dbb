#include "sip_fax_entries.h"

#include "core_library.h"
#include "fax_page_images.h"
#include "sip_call_manager.h"

namespace entries {
namespace {

SipCallManager* Sip() {
  CoreLibrary& core = CoreLibrary::Instance();
  return core.initialised() ? core.sipManager() : nullptr;
}

} // namespace

int SetSipFaxEnabled(int flag) {
  if (SipCallManager* sip = Sip()) {
    sip->SetSipFaxEnabled(flag != 0);
  }
  return 0;
}

int SetFaxParameters(int userId, const void* value) {
  if (userId == -1 && value) {
    const auto* words = static_cast<const void* const*>(value);
    SetFaxWatermarkImage(words[0]);
    SetFaxFooterImage(words[1]);
  }
  SipCallManager* sip = Sip();
  return sip ? sip->SetUserFaxParameters(userId, static_cast<const char*>(value)) : -2;
}

int FaxAccept(int callId, const char* file, int mode) {
  SipCallManager* sip = Sip();
  return sip ? sip->FaxAccept(callId, file, mode) : -2;
}

int FaxReject(int callId) {
  SipCallManager* sip = Sip();
  return sip ? sip->FaxReject(callId) : -2;
}

int CallDisableVideo(int callId) {
  SipCallManager* sip = Sip();
  return sip ? sip->CallDisableVideo(callId) : -2;
}

} // namespace entries
