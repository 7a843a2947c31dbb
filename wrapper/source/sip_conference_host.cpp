#include "sip_conference_host.h"

#include "sip_call.h"
#include "sip_call_manager.h"

#include <mutex>

int SipConferenceHost::WithCall(int callId, const std::function<int(Call&)>& fn) {
  std::lock_guard lock(manager_.callsMutex());
  SipCall* call = manager_.FindCall(callId);
  if (!call || !fn) {
    return -2;
  }
  return fn(*call);
}

int SipConferenceHost::CallHold(int callId) {
  return manager_.CallHold(callId);
}

int SipConferenceHost::CallUnhold(int callId) {
  return manager_.CallUnhold(callId);
}

VkxMedia::MediaStreamSource** SipConferenceHost::MediaSourceOf(Call& call) {
  // Every call this host hands out is a SIP call.
  return &static_cast<SipCall&>(call).conferenceSource;
}
