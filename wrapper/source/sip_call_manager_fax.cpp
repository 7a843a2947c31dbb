// The SIP manager's answers to a peer's T.38 fax offer and the request to drop video from a
// call.
#include "fax_cap.h"
#include "log.h"
#include "sip_call_manager.h"

#include <exception>

namespace {
constexpr const char* kLog = "sip_call_manager";
} // namespace

int SipCallManager::FaxAccept(int callId, const char* documentPath, int mode) {
  if (!started_) {
    return -2;
  }
  std::lock_guard lock(callsMutex_);
  SipCall* call = FindCall(callId);
  if (!call || call->GetState() != kCallT38Offered) {
    return -2;
  }
  FaxCap cap;
  if (call->BuildT38Sdp(cap, rtpSessionName_, rtpUserName_) != 0) {
    VKX_DEBUG(kLog, "FaxAccept: no T.38 answer could be built");
    return -2;
  }
  call->faxFileName = documentPath ? documentPath : "";
  auto session = call->inviteSession.lock();
  // Answering T.38 without a running fax receiver would leave the peer sending into
  // nothing: refuse the offer, report the failure and end the call (its audio is gone).
  if (call->StartFaxReceive(mode) != 0) {
    VKX_DEBUG(kLog, "FaxAccept: fax reception could not start; refusing the offer");
    const int code = ReportCallError(6, *call, "SipCallManager::FaxAccept");
    SendNotification(ApplMessageType::MsgCallFailure, *call, code);
    if (session && !session->isTerminated()) {
      session->reject(488);
    }
    CallHangup(callId);
    return -2;
  }
  if (session) {
    session->provideAnswer(*call->localSdp);
    if (session->isServer() && !session->isAccepted()) {
      static_cast<resip::ServerInviteSession*>(session.get())->accept(200);
    }
  }
  return 0;
}

int SipCallManager::FaxReject(int callId) {
  if (!started_) {
    return -2;
  }
  std::lock_guard lock(callsMutex_);
  SipCall* call = FindCall(callId);
  if (!call || call->GetState() != kCallT38Offered) {
    return -2;
  }
  try {
    if (auto session = call->inviteSession.lock()) {
      // The offer is what is refused, not the caller: 488 Not Acceptable Here.
      session->reject(488);
    }
  } catch (const std::exception& e) {
    VKX_DEBUG(kLog, "Exception: " << e.what() << " " << __FILE__ << ":" << __LINE__);
  }
  // The call leaves the manager here: its RTP ports go back with it.
  ReleasePorts(*call);
  return RemoveCall(callId);
}

int SipCallManager::CallDisableVideo(int callId) {
  std::lock_guard lock(callsMutex_);
  SipCall* call = FindStartedCall(callId);
  if (!call) {
    return -2;
  }
  const int state = call->GetState();
  if (state == kCallIncomingOffered || state == kCallIncomingRinging) {
    call->DisableVideo();
    RefreshLocalSdp(*call, true);
    return 0;
  }
  if (state == kCallConnected) {
    VKX_DEBUG(kLog, "CallDisableVideo: no video to drop");
    return -2;
  }
  VKX_DEBUG(kLog, "CallDisableVideo: invalid state");
  return -2;
}
