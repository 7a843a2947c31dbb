#include "sip_probe.h"

#include "base_exception.h"
#include "core_events.h"
#include "error_registry.h"
#include "log.h"
#include "object_id.h"

#include <exception>

namespace {
constexpr const char* kLog = "sip_probe";

// The stack's transport types as the probe names them.
constexpr int kTransportTls = 1;
constexpr int kTransportTcp = 2;
constexpr int kTransportUdp = 3;

const char* TransportName(int transport) {
  switch (transport) {
  case kTransportTls:
    return "TLS";
  case kTransportTcp:
    return "TCP";
  case kTransportUdp:
    return "UDP";
  default:
    return "";
  }
}
} // namespace

const char* SipProbeStateName(int state) {
  static const char* const kNames[] = {"Idle",    "ConfigCheck", "TestTLS", "TestTCP",
                                       "TestUDP", "Unregister",  "Ready",   "Error"};
  return state >= ProbeIdle && state <= ProbeError ? kNames[state] : "Unknown";
}

// ---------------------------------------------------------------------------------------
// SipProbe

SipProbe::SipProbe(resip::DialogUsageManager* dum,
                   std::shared_ptr<resip::MasterProfile> baseProfile, ApplEventQueue* eventQueue,
                   const std::string& domain, const std::string& proxy, const std::string& user,
                   const std::string& authUser, const std::string& password, Release release)
    : dum_(dum), baseProfile_(std::move(baseProfile)),
      profile_(std::make_shared<resip::UserProfile>(baseProfile_)), eventQueue_(eventQueue),
      id_(vkx::NextObjectId()), domain_(domain), proxy_(proxy), user_(user),
      authUser_(authUser.empty() ? user : authUser), password_(password),
      release_(std::move(release)) {
  VKX_DEBUG(kLog, "SipProbe: id= " << id_ << " domain= " << domain_ << " user= " << user_);
}

SipProbe::~SipProbe() {
  VKX_DEBUG(kLog, "~SipProbe id= " << id_);
  Detach();
}

void SipProbe::SetState(int state) {
  VKX_DEBUG(kLog, "State: " << SipProbeStateName(state_) << " -> " << SipProbeStateName(state));
  state_ = state;
}

int SipProbe::Start() {
  if (state_ != ProbeIdle) {
    VKX_DEBUG(kLog, "Start: invalid state " << SipProbeStateName(state_));
    return -2;
  }
  eventQueue_->PostEvent(new vkx::CProbeState(id_, ProbeConfigCheck));
  if (CheckConfig() == 0) {
    ProbeTls();
  }
  return 0;
}

int SipProbe::CheckConfig() {
  SetState(ProbeConfigCheck);
  if (user_.empty()) {
    Fail(30);
    return -2;
  }
  if (domain_.empty()) {
    Fail(31);
    return -2;
  }
  if (!proxy_.empty()) {
    try {
      proxyUri_ = std::make_shared<resip::Uri>("sip:" + proxy_);
    } catch (const resip::BaseException& e) {
      VKX_DEBUG(kLog, "CheckConfig: proxy: " << e.what());
      Fail(33);
      return -2;
    }
  }
  try {
    resip::Uri uri("sip:" + domain_);
    VKX_DEBUG(kLog, "CheckConfig: uri= " << uri.toString());
    uri.user() = user_;
    VKX_DEBUG(kLog, "CheckConfig: uri+user= " << uri.toString());
    aor_ = std::make_shared<resip::NameAddr>(uri);
    VKX_DEBUG(kLog, "CheckConfig: AoR= " << aor_->toString());
  } catch (const resip::BaseException& e) {
    VKX_DEBUG(kLog, "CheckConfig: domain: " << e.what());
    Fail(32);
    return -2;
  }
  profile_->setDefaultFrom(*aor_);
  if (proxyUri_) {
    profile_->setOutboundProxy(*proxyUri_);
  }
  if (!password_.empty()) {
    profile_->setDigestCredential(aor_->uri().host(), authUser_, password_);
  }
  profile_->setRportEnabled(true);
  return 0;
}

void SipProbe::SetTransport(int transport) {
  const char* name = TransportName(transport);
  VKX_DEBUG(kLog, "Transport -> " << name);
  aor_->uri().setParam("transport", name);
  profile_->setDefaultFrom(*aor_);
  if (proxyUri_) {
    proxyUri_->setParam("transport", name);
    profile_->setOutboundProxy(*proxyUri_);
  }
}

void SipProbe::ProbeTransport(int transport, SipProbeState state, const char* logLine,
                              int eventState) {
  SetTransport(transport);
  SetState(state);
  VKX_DEBUG(kLog, logLine);
  eventQueue_->PostEvent(new vkx::CProbeState(id_, eventState));
  SendRegistration();
}

void SipProbe::ProbeTls() {
  if (!tlsGate_) {
    ProbeTransport(kTransportTls, ProbeTestTLS, "ProbeTls: trying to register", 2);
    return;
  }
  SetTransport(kTransportTls);
  SetState(ProbeTestTLS);
  VKX_DEBUG(kLog, "ProbeTls: trying to register");
  eventQueue_->PostEvent(new vkx::CProbeState(id_, 2));
  // The server's certificate is checked before the REGISTER goes out over TLS.
  const resip::Uri& hop = proxyUri_ ? *proxyUri_ : aor_->uri();
  tlsCheckPending_ = true;
  tlsGate_(id_, hop.host(), hop.port()); // 0: found as the account's TLS server is
}

void SipProbe::OnTlsChecked(bool usable) {
  if (!tlsCheckPending_ || state_ != ProbeTestTLS) {
    return;
  }
  tlsCheckPending_ = false;
  if (usable) {
    SendRegistration();
    return;
  }
  VKX_DEBUG(kLog, "ProbeTls: server certificate not accepted");
  // Reported as the stack reports a connection it could not make: a local 503.
  vkx::SipFailure failure;
  failure.isResponse = true;
  failure.fromNetwork = false;
  failure.status = 503;
  failure.reason = "TLS certificate not accepted";
  const int result = vkx::ReportSipResponseError("SipProbe::Error", failure, vkx::kScopeProbe, id_,
                                                 __FILE__, __LINE__);
  eventQueue_->PostEvent(new vkx::CProbeError(id_, ProbeTestTLS, result));
  ProbeTcp();
}

void SipProbe::ProbeTcp() {
  ProbeTransport(kTransportTcp, ProbeTestTCP, "ProbeTcp: trying to register", 3);
}

void SipProbe::ProbeUdp() {
  ProbeTransport(kTransportUdp, ProbeTestUDP, "ProbeUdp: trying to register", 4);
}

int SipProbe::SendRegistration() {
  Detach();
  try {
    auto* set = new SipProbeDialogSet(*dum_, this);
    // The dialog usage manager owns the set from here on.
    resip::SipMessage request =
        dum_->makeRegistration(*aor_, profile_, profile_->getDefaultRegistrationTime(), set);
    dialogSet_ = set;
    const std::string transport = aor_->uri().param("transport");
    if (!transport.empty()) {
      if (!request.contacts().empty()) {
        request.contacts().front().uri().setParam("transport", transport);
      }
      request.requestUri().setParam("transport", transport);
      if (!request.vias().empty()) {
        request.vias().front().params.set("transport", transport);
      }
    }
    dum_->send(std::move(request));
    VKX_DEBUG(kLog, "Registration request sent");
  } catch (const std::exception& e) {
    VKX_DEBUG(kLog, "Registration creation failed: " << e.what());
    Detach();
    Fail(12);
    return -2;
  }
  return 0;
}

int SipProbe::Unregister() {
  std::shared_ptr<resip::ClientRegistration> registration = registrationHandle_.lock();
  try {
    if (!registration) {
      throw resip::UsageUseException("registration has ended", __FILE__, __LINE__);
    }
    registration->removeMyBindings(true);
  } catch (const resip::BaseException& e) {
    VKX_DEBUG(kLog, "Unregistration request: creation failed (" << e.what() << ")");
    if (Detach() == 0) {
      SelfDestruct();
    }
    return -2;
  }
  VKX_DEBUG(kLog, "Unregistering");
  return 0;
}

int SipProbe::Detach() {
  VKX_DEBUG(kLog, "Trying to detach");
  int result = 0;
  try {
    if (dialogSet_) {
      dialogSet_->ResetProbe();
      VKX_DEBUG(kLog, "Detached successfully");
    }
  } catch (const std::exception& e) {
    VKX_DEBUG(kLog, "Could not detach probe from dialog set: " << e.what());
    result = -2;
  }
  dialogSet_ = nullptr;
  registrationHandle_ = resip::ClientRegistrationHandle();
  return result;
}

int SipProbe::Fail(int index) {
  VKX_DEBUG(kLog,
            "Fail: id= " << id_ << " err= " << index << ", " << vkx::InternalErrorText(index));
  const int result =
      vkx::ReportSipError(index, __LINE__, vkx::kScopeProbe, id_, __FILE__, "SipProbe::Fail");
  eventQueue_->PostEvent(new vkx::CProbeFailed(id_, result));
  SetState(ProbeError);
  // Nothing will move a failed probe on again: free it once no dialog set can reach it.
  if (!dialogSet_) {
    SelfDestruct();
  }
  return result;
}

int SipProbe::Error(const resip::SipMessage& response) {
  VKX_DEBUG(kLog, "Error: id= " << id_ << " state= " << SipProbeStateName(state_)
                                << " sip= " << response.brief());
  vkx::SipFailure failure;
  failure.isResponse = response.statusCode() != 0;
  failure.fromNetwork = response.isFromWire();
  failure.status = response.statusCode();
  failure.reason = response.reason();
  const int result = vkx::ReportSipResponseError("SipProbe::Error", failure, vkx::kScopeProbe, id_,
                                                 __FILE__, __LINE__);
  const int stateCode = state_ >= ProbeConfigCheck && state_ <= ProbeTestUDP ? state_ : 0;
  eventQueue_->PostEvent(new vkx::CProbeError(id_, stateCode, result));
  return result;
}

void SipProbe::OnSuccess(const resip::ClientRegistrationHandle& handle) {
  VKX_DEBUG(kLog, "onSuccess for probe id= " << id_);
  registrationHandle_ = handle;
  int transport = 255;
  switch (state_) {
  case ProbeTestTLS:
    transport = 2;
    break;
  case ProbeTestTCP:
    transport = 1;
    break;
  case ProbeTestUDP:
    transport = 0;
    break;
  default:
    break;
  }
  eventQueue_->PostEvent(new vkx::CProbeSuccess(id_, transport));
  SetState(ProbeUnregister);
  Unregister();
}

void SipProbe::OnFailure(const resip::SipMessage& response) {
  VKX_DEBUG(kLog, "onFailure for probe id= " << id_);
  Error(response);
}

void SipProbe::OnRemoved() {
  VKX_DEBUG(kLog, "onRemoved for probe id= " << id_);
  SetState(ProbeReady);
}

int SipProbe::OnRequestRetry() {
  VKX_DEBUG(kLog, "onRequestRetry for probe id= " << id_);
  return -1;
}

void SipProbe::OnDialogSetEnded() {
  VKX_DEBUG(kLog, "Dialog set destroyed, probe id= " << id_);
  Detach();
  switch (state_) {
  case ProbeTestTLS:
    ProbeTcp();
    break;
  case ProbeTestTCP:
    ProbeUdp();
    break;
  case ProbeTestUDP:
    Fail(34);
    break;
  case ProbeReady:
    VKX_DEBUG(kLog, "Self-destruct");
    SelfDestruct();
    break;
  default:
    Fail(35);
    break;
  }
}

void SipProbe::SelfDestruct() {
  if (released_) {
    return;
  }
  released_ = true;
  if (release_) {
    release_(*this);
  }
}

// ---------------------------------------------------------------------------------------
// SipProbeDialogSet

SipProbeDialogSet::SipProbeDialogSet(resip::DialogUsageManager& dum, SipProbe* probe)
    : VkxRegAppDialogSet(dum), probe_(probe) {
  VKX_DEBUG(kLog, "SipProbeDialogSet");
  VKX_DEBUG(kLog, "probe id= " << (probe_ ? probe_->id() : 0));
}

SipProbeDialogSet::~SipProbeDialogSet() {
  VKX_DEBUG(kLog, "~SipProbeDialogSet");
  VKX_DEBUG(kLog, "probe id= " << (probe_ ? probe_->id() : 0));
  // The stack is ending this set: tell the probe, which detaches itself first.
  if (SipProbe* probe = probe_) {
    VKX_DEBUG(kLog, "destroy");
    probe->OnDialogSetEnded();
  }
}

void SipProbeDialogSet::ResetProbe() {
  VKX_DEBUG(kLog, "ResetProbe");
  probe_ = nullptr;
}

void SipProbeDialogSet::onSuccess(resip::ClientRegistrationHandle handle,
                                  const resip::SipMessage&) {
  if (probe_) {
    probe_->OnSuccess(handle);
  }
}

void SipProbeDialogSet::onRemoved(resip::ClientRegistrationHandle, const resip::SipMessage&) {
  if (probe_) {
    probe_->OnRemoved();
  }
}

int SipProbeDialogSet::onRequestRetry(resip::ClientRegistrationHandle, int,
                                      const resip::SipMessage&) {
  return probe_ ? probe_->OnRequestRetry() : -1;
}

void SipProbeDialogSet::onFailure(resip::ClientRegistrationHandle,
                                  const resip::SipMessage& response) {
  if (probe_) {
    probe_->OnFailure(response);
  }
}
