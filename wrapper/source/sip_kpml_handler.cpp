#include "sip_kpml_handler.h"

#include "log.h"

namespace {
constexpr const char* kLog = "sip_kpml";
}

void SipKpmlHandler::ProcessTimers(double) {}

void SipKpmlHandler::AddCall(int callId, const std::string& dialogId) {
  VKX_DEBUG(kLog, "Adding call " << callId << ", " << dialogId
                                 << ": key-press subscriptions are not available");
}

void SipKpmlHandler::RemoveCall(int callId) {
  VKX_DEBUG(kLog, "Removing call failed (call not found) " << callId);
}

void SipKpmlHandler::KeyPress(int callId, int) {
  VKX_DEBUG(kLog, "Key press failed (call not found): " << callId);
}
