#include "rtp_settings_entries.h"

#include "call_manager.h"
#include "core_library.h"
#include "log.h"
#include "rate_filter.h"
#include "rtp_port_manager.h"
#include "sip_call_manager.h"

#include <string>

namespace entries {
namespace {

constexpr const char* kLog = "call_manager";

CoreLibrary& Core() {
  return CoreLibrary::Instance();
}

// -2 before Init and for a null text; otherwise the user agent's setter.
int StoreText(const char* text, void (SipCallManager::*setter)(const char*)) {
  if (!Core().initialised() || !text) {
    return -2;
  }
  (Core().sipManager()->*setter)(text);
  return 0;
}

} // namespace

int SetRtpPort(int port) {
  if (!Core().initialised()) {
    return -2;
  }
  SipCallManager* sip = Core().sipManager();
  if (!sip->started()) {
    return 0;
  }
  // The window starts on an even port; one that would be 0 or leave the 16-bit range is
  // refused, as the port manager would hand out port 0 or wrap around.
  const long even = static_cast<long>(port) + (port & 1);
  if (port <= 0 || even > 65534) {
    VKX_DEBUG(kLog, "SetRtpPort: port " << port << " out of range");
    return -2;
  }
  const auto base = static_cast<std::uint16_t>(even);
  sip->SetRtpBasePort(base);
  VkxAudio::RtpPortManager::Instance()->SetBasePort(base);
  return 0;
}

int SetRtpSessionName(const char* text) {
  return StoreText(text, &SipCallManager::SetRtpSessionName);
}

int SetRtpIntOption1(int /*value*/) {
  return Core().initialised() ? 0 : -2;
}

int SetRtpIntOption2(int /*value*/) {
  return Core().initialised() ? 0 : -2;
}

int SetRtpUsername(const char* text) {
  return StoreText(text, &SipCallManager::SetRtpUserName);
}

int SetRtpUrl(const char* text) {
  return StoreText(text, &SipCallManager::SetRtpUrl);
}

int SetRtpEmail(const char* text) {
  return StoreText(text, &SipCallManager::SetRtpEmail);
}

int SetMediaDscp(int dscp) {
  Core().mediaDscp = dscp;
  if (Core().initialised()) {
    Core().sipManager()->SetMediaDscp(dscp);
    Core().callManager()->SetMediaDscp(dscp);
  }
  return 0;
}

int SetSignalingDscp(int dscp) {
  if (!Core().initialised()) {
    return -2;
  }
  Core().sipManager()->SetSignalingDscp(dscp);
  Core().callManager()->SetSignalingDscp(dscp);
  return 0;
}

int CreateStunServer(int* outId) {
  // The main program hands over the converter tables through the first eight calls.
  if (VkxMedia::TakeDeviceConverterTable(outId)) {
    return -2;
  }
  if (!Core().initialised()) {
    return -2;
  }
  return Core().sipManager()->CreateStunServer(outId);
}

} // namespace entries
