// The SIP manager's DTMF and in-dialog requests: sending a key of a call (key-press
// subscriptions, SIP INFO with a dtmf-relay body, RFC 2833 events), the peer's INFO and
// MESSAGE inside a call's dialog, and the answers to our INFO requests.
#include "sip_call_manager.h"

#include "core_events.h"
#include "log.h"

namespace {

constexpr const char* kLog = "sip_call_manager";
constexpr int kKpmlOnlyKey = 16;

bool IsType(const resip::SipMessage& msg, const resip::Mime& type) {
  try {
    return resip::Mime::parse(msg.contentType()) == type;
  } catch (const resip::BaseException&) {
    return false;
  }
}

} // namespace

void SipCallManager::PostDtmfResult(SipCall& call, int result) {
  if (sMessageData_tag* m = NewMessage(ApplMessageType::MsgCallDTMFResult)) {
    m->w[2] = call.GetCallId();
    m->w[4] = result;
    queue_.PostMessage(m);
  }
}

int SipCallManager::CallSendDtmf(int callId, int key) {
  if (!started_) {
    return -2;
  }
  std::lock_guard lock(callsMutex_);
  SipCall* call = FindCall(callId);
  if (!call) {
    return -2;
  }
  if (key < 0 || key > kKpmlOnlyKey) {
    VKX_DEBUG(kLog, "CallSendDtmf: no such key " << key);
    return -2;
  }
  const bool kpmlTook = call->kpmlEnabled;
  if (kpmlTook) {
    kpmlHandler_.KeyPress(callId, SipKpmlHandler::KeyOf(key));
  }
  if (key == kKpmlOnlyKey) {
    PostDtmfResult(*call, 0);
    return 0;
  }
  const int mode = call->GetDtmfMode();
  if (mode == 2) {
    auto session = call->inviteSession.lock();
    if (!session || !session->isEstablished()) {
      return -2;
    }
    // The outcome follows with the answer to the INFO.
    session->info(resip::DtmfRelayContents(key, call->infoDtmfForm));
    return 0;
  }
  if (mode == 1) {
    const int result = call->SendRfc2833Dtmf(key);
    if (result == 0) {
      PostDtmfResult(*call, 0);
      return 0;
    }
    if (result != -2) {
      return result;
    }
  }
  if (kpmlTook) {
    PostDtmfResult(*call, 0);
    return 0;
  }
  return -2;
}

void SipCallManager::onInfo(resip::InviteSessionHandle handle, const resip::SipMessage& msg) {
  auto session = handle.lock();
  if (!session) {
    return;
  }
  if (msg.body().empty()) {
    session->acceptNIT(200);
    return;
  }
  if (!IsType(msg, resip::DtmfRelayContents::getStaticType())) {
    session->rejectNIT(488);
    return;
  }
  const auto* relay = dynamic_cast<const resip::DtmfRelayContents*>(msg.getContents());
  // A body without a key we know would report a key the peer never pressed.
  if (!relay || !relay->hasSignal() || relay->keyCode() < 0 || relay->keyCode() > kKpmlOnlyKey) {
    VKX_WARN(kLog, "SIP INFO DTMF: refusing a dtmf-relay body without a valid Signal ("
                       << msg.body().size() << " bytes)");
    session->rejectNIT(400);
    return;
  }
  VKX_INFO(kLog,
           "SIP INFO DTMF Signal= " << relay->keyCode() << " Duration= " << relay->duration());
  std::lock_guard lock(callsMutex_);
  SipCall* call = FindCallBySession(handle);
  if (!call) {
    session->rejectNIT(481);
    return;
  }
  queue_.PostEvent(new vkx::CCallDtmfReceived(call->GetCallId(), relay->keyCode()));
  session->acceptNIT(200);
}

void SipCallManager::onInfoSuccess(resip::InviteSessionHandle handle, const resip::SipMessage&) {
  std::lock_guard lock(callsMutex_);
  if (SipCall* call = FindCallBySession(handle)) {
    PostDtmfResult(*call, 0);
  }
}

void SipCallManager::onInfoFailure(resip::InviteSessionHandle handle, const resip::SipMessage&) {
  std::lock_guard lock(callsMutex_);
  if (SipCall* call = FindCallBySession(handle)) {
    PostDtmfResult(*call, -2);
  }
}

void SipCallManager::onMessage(resip::InviteSessionHandle handle, const resip::SipMessage& msg) {
  {
    std::lock_guard lock(callsMutex_);
    SipCall* call = FindCallBySession(handle);
    if (call && IsType(msg, resip::PlainContents::getStaticType())) {
      if (sMessageData_tag* m = NewMessage(ApplMessageType::MsgCallRecvText)) {
        m->w[2] = call->GetCallId();
        m->setText(4, msg.body().c_str());
        queue_.PostMessage(m);
      }
    }
  }
  if (auto session = handle.lock()) {
    session->acceptNIT(200);
  }
}

vkx::IEvent* SipCallManager::MakeHeadersEvent(int id, bool callForm, const resip::SipMessage& msg) {
  std::vector<vkx::SipHeaderValues> headers;
  for (auto& [name, values] : msg.headerList()) {
    headers.push_back({name, values});
  }
  return new vkx::SipHeadersEvent(id, callForm, headers);
}

void SipCallManager::UpdateKpmlDialog(SipCall& call) {
  if (!call.kpmlEnabled) {
    return;
  }
  if (auto session = call.inviteSession.lock()) {
    kpmlHandler_.AddCall(call.GetCallId(), session->dialogId());
  }
}
