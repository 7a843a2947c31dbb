// The SIP user agent as the host of local conferences: a conference finds its calls, holds and
// resumes them and reads their stream sources through these.
#include "sip_call_manager.h"

int SipCallManager::WithCall(int callId, const std::function<int(Call&)>& fn) {
  std::lock_guard lock(callsMutex_);
  SipCall* call = FindCall(callId);
  if (!call || !fn) {
    return -2;
  }
  return fn(*call);
}

VkxMedia::MediaStreamSource** SipCallManager::MediaSourceOf(Call& call) {
  // Every call this host hands out is a SIP call.
  return &static_cast<SipCall&>(call).conferenceSource;
}
