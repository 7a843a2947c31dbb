/*
 * Keeps an account's identity, its request profile and its registration state in step. The
 * constructors end by building a profile from the fields; a new transport or auth name changes
 * that profile in place, while a learned address replaces it. Register brings the profile up to
 * date, has the user agent build a REGISTER, rewrites its Contact and sends it. The state left
 * behind decides what the next Register or Unregister does, so both must be read together when a
 * state is added.
 */
#include "sip_user.h"

#include "dialog_usage_manager.h"
#include "log.h"
#include "peer_transport_param.h"
#include "sip_stack.h"
#include "vkx_app_dialogs.h"

#include <arpa/inet.h>

namespace {
constexpr const char* kLog = "sip_user";
constexpr const char* kDeviceMakerDomain = "cisco.com";
} // namespace

const std::string kCiscoDeviceNameTag =
    std::string("+u.sip!devicename.ccm.features.") + kDeviceMakerDomain;
const std::string kCiscoModelTag = std::string("+u.sip!model.ccm.") + kDeviceMakerDomain;

// MakeProfile comes last because it reads the finished address of record, the auth name and the
// base profile. The auth name starts out as the user name until SetAuthUsername changes it.
SipUser::SipUser(resip::DialogUsageManager* dumIn,
                 std::shared_ptr<resip::MasterProfile> baseProfileIn, const std::string& userName,
                 const std::string& password, const std::string& proxy, const std::string& domain,
                 const std::string& displayName, bool enabled)
    : User(proxy, userName, password, domain, displayName, enabled), dum(dumIn),
      baseProfile(std::move(baseProfileIn)), authUsername(userName) {
  resip::Uri uri(scheme + ":" + domain);
  uri.user() = userName;
  uri.setParam("transport", TransportName());
  aor.uri() = uri;
  aor.displayName() = displayName;
  profile = MakeProfile();
}

// The copy refers to the same registration and dialog set as the original but gets a profile of
// its own, so in-place profile changes on one do not reach the other. MakeProfile sets no host
// override; a learned address is applied again by the next UpdateProfile, such as the one in
// Register.
SipUser::SipUser(const SipUser& other)
    : User(other), dum(other.dum), registrationDialogSet(other.registrationDialogSet),
      registration(other.registration), stunServer(other.stunServer), useRport(other.useRport),
      useRportMedia(other.useRportMedia), baseProfile(other.baseProfile),
      registrationCallId(other.registrationCallId), transport(other.transport),
      authUsername(other.authUsername), faxStationId(other.faxStationId), scheme(other.scheme),
      srtp(other.srtp), aor(other.aor), registrationFlow(other.registrationFlow),
      receivedAddress(other.receivedAddress), receivedPort(other.receivedPort),
      receivedAddressValue(other.receivedAddressValue), keepAliveSeconds(other.keepAliveSeconds),
      useKpml(other.useKpml), forceRfc3264(other.forceRfc3264), publishOption(other.publishOption),
      callOption1(other.callOption1), callOption2(other.callOption2),
      ciscoTagsEnabled(other.ciscoTagsEnabled), ciscoDeviceName(other.ciscoDeviceName),
      ciscoModel(other.ciscoModel), registrationOption(other.registrationOption),
      customHeaders(other.customHeaders), contactRinstance(other.contactRinstance) {
  profile = MakeProfile();
}

SipUser::~SipUser() = default;

const char* SipUser::TransportName() const {
  return resip::toTransportName(static_cast<resip::TransportType>(transport));
}

resip::Uri SipUser::ProxyUri() const {
  resip::Uri uri(scheme + ":" + GetProxy());
  uri.setParam("transport", TransportName());
  return uri;
}

std::shared_ptr<SipUser::Profile> SipUser::MakeProfile() {
  auto made = std::make_shared<Profile>(baseProfile, GetId());
  // Also changes the account's own address of record, which Register later reads for the Contact
  // and the request URI.
  aor.uri().setParam("transport", TransportName());
  made->setDefaultFrom(aor);
  if (!GetProxy().empty()) {
    // A proxy that does not parse is logged and skipped, so the account still gets a profile, only
    // without that outbound proxy.
    try {
      made->setOutboundProxy(ProxyUri());
    } catch (const resip::ParseException& e) {
      VKX_DEBUG(kLog, "MakeProfile: bad proxy; " << e.what());
    }
  }
  // The credential is filed under the host of the address of record, not under the proxy's.
  made->setDigestCredential(aor.uri().host(), authUsername, GetPassword());
  made->setDefaultRegistrationTime(GetRegExpiry());
  made->setRportEnabled(useRport);
  // A negative value, the default, sets no keep-alive time on the new profile; zero is passed on
  // like any other value.
  if (keepAliveSeconds >= 0) {
    made->setKeepAliveTimeForDatagram(keepAliveSeconds);
    made->setKeepAliveTimeForStream(keepAliveSeconds);
  }
  return made;
}

// Changes the current profile object in place, so whoever shares the pointer sees the new values.
// SetRportAddress makes a new object first where that is not wanted.
void SipUser::UpdateProfile() {
  aor.uri().setParam("transport", TransportName());
  profile->setDefaultFrom(aor);
  // A learned address (STUN mappings arrive with the STUN service) replaces the local host
  // and port in what the account announces.
  if (!receivedAddress.empty() && receivedPort != 0) {
    resip::Uri hostPort;
    hostPort.scheme() = "sip";
    hostPort.host() = receivedAddress;
    hostPort.port() = receivedPort;
    profile->setOverrideHostAndPort(hostPort);
  }
  profile->setRportEnabled(useRport);
  if (keepAliveSeconds >= 0) {
    profile->setKeepAliveTimeForDatagram(keepAliveSeconds);
    profile->setKeepAliveTimeForStream(keepAliveSeconds);
  } else {
    // The profile may still hold times from an earlier call, so a negative setting has to remove
    // them.
    profile->unsetKeepAliveTimeForDatagram();
    profile->unsetKeepAliveTimeForStream();
  }
  if (!GetProxy().empty()) {
    try {
      profile->setOutboundProxy(ProxyUri());
    } catch (const resip::ParseException& e) {
      VKX_DEBUG(kLog, "UpdateProfile: bad proxy; " << e.what());
    }
  }
}

void SipUser::SetTransport(int type) {
  transport = type;
  UpdateProfile();
}

void SipUser::SetRportAddress(const std::string& address, int port) {
  receivedAddress = address;
  in_addr parsed{};
  // Kept in host byte order; 0 stands for text that is not an IPv4 address.
  receivedAddressValue =
      resip::Uri::isIpv4Address(address) && inet_pton(AF_INET, address.c_str(), &parsed) == 1
          ? ntohl(parsed.s_addr)
          : 0;
  receivedPort = port;
  // A fresh profile: requests already made keep the one they were made with.
  profile = MakeProfile();
  // Adds the host override that MakeProfile leaves out. As the profile is new, an empty address or
  // port 0 drops an earlier override instead of keeping it.
  UpdateProfile();
}

void SipUser::SetAuthUsername(const std::string& name) {
  authUsername = name;
  profile->setDigestCredential(aor.uri().host(), name, GetPassword());
}

// Only stores the values: they go out with the next REGISTER that Register builds, and only while
// ciscoTagsEnabled is set.
void SipUser::SetCiscoDevice(const std::string& name, int model) {
  ciscoDeviceName = name;
  ciscoModel = model;
}

// Returns 0 when a registration is sent, under way or already held, and -2 without a user agent or
// in a state the switch does not list. The states that break out of the switch get a newly built
// REGISTER.
int SipUser::Register() {
  if (!dum) {
    return -2;
  }
  switch (GetState()) {
  case Unregistered:
  case Unregistering:
  case Rebinding:
  case RegistrationFailed:
    break;
  // Unregister was put off while a registration was under way. Going back to Registering withdraws
  // that wish without sending a second request.
  case UnregisterPending:
    SetState(Registering);
    return 0;
  case Registered:
    // A live registration is refreshed through its handle, so no new dialog set is made.
    if (auto reg = registration.lock()) {
      reg->setUserRefresh(true);
      reg->requestRefresh();
      SetState(Refreshing);
    }
    return 0;
  case Registering:
  case Refreshing:
    return 0;
  default:
    VKX_DEBUG(kLog, "RegisterUser: unknown state");
    return -2;
  }

  // Must precede makeRegistration, which is handed this profile, and it also sets the transport
  // parameter that is copied from the address of record below.
  UpdateProfile();
  auto* set = new VkxAppDialogSet(*dum, profile);
  // Kept so that Unregister can end an attempt that has no registration handle yet; this class
  // never deletes the set.
  registrationDialogSet = set;
  resip::SipMessage request = dum->makeRegistration(aor, profile, GetRegExpiry(), set);

  // The edits go to a copy and reach the request only when it is assigned back below, so further
  // Contact changes belong before that assignment.
  resip::NameAddr contact = request.contacts().front();
  if (contact.uri().exists("rinstance")) {
    contactRinstance = contact.uri().param("rinstance");
  }
  contact.uri().scheme() = aor.uri().scheme();
  if (aor.uri().exists("transport")) {
    contact.uri().setParam("transport", aor.uri().param("transport"));
  }
  // A host that is already filled in is kept; only an empty one may be replaced by the account's
  // own address.
  if (contact.uri().host().empty()) {
    NameOwnContact(contact);
  }
  if (ciscoTagsEnabled) {
    // The quotes are part of the value: model 30016 is sent as "30016", quotes included.
    contact.params().set(kCiscoDeviceNameTag, "\"" + ciscoDeviceName + "\"");
    contact.params().set(kCiscoModelTag, "\"" + std::to_string(ciscoModel) + "\"");
  }
  request.contacts().front() = contact;
  registrationCallId = request.callId();
  request.requestUri().setParam("transport", aor.uri().param("transport"));
  if (!request.vias().empty()) {
    request.vias().front().protocol = TransportName();
  }
  // Set before sending, so whatever send triggers already finds the registration under way. A
  // rebind keeps a state of its own, apart from a first registration.
  SetState(GetState() == Rebinding ? RebindRegistering : Registering);
  dum->send(std::move(request));
  return 0;
}

void SipUser::NameOwnContact(resip::NameAddr& contact) const {
  // The stack picks a Contact by the transports it has; where it has no plain one to offer (a
  // host with loopback addresses only) it falls back on the TLS transport's sips: address,
  // which a plain registrar and its callers cannot reach. Beside a TLS transport a UDP or TCP
  // account therefore names its own address: the local address towards its registrar (or
  // outbound proxy) and the port of its own transport. A registrar named by a host name is
  // left to the stack: no name is looked up here.
  // A TLS transport that joined the running user agent brought no contact of its own where
  // the host has loopback addresses only (the stack then offers none but its first ones): a
  // TLS account names its own there too.
  const auto type = static_cast<resip::TransportType>(transport);
  resip::SipStack& stack = dum->getSipStack();
  // This and the later early returns leave the Contact as the stack made it.
  if (stack.tlsPort() == 0 || (type == resip::TLS && !stack.tlsJoinedRunningAgent())) {
    return;
  }
  const resip::Uri next = GetProxy().empty() ? aor.uri() : ProxyUri();
  in_addr destination{};
  if (inet_pton(AF_INET, next.host().c_str(), &destination) != 1) {
    return;
  }
  const std::uint16_t port = static_cast<std::uint16_t>(next.port() > 0 ? next.port() : 5060);
  // The destination goes in and the local address comes out in network byte order, as both are
  // in_addr values; only the port is in host order. A next hop without a port counts as 5060.
  const std::uint32_t local = GetLocalAddressFor(destination.s_addr, port, 0);
  const int ownPort = type == resip::TLS   ? stack.tlsPort()
                      : type == resip::TCP ? stack.tcpPort()
                                           : stack.udpPort();
  if (local == 0 || ownPort <= 0) {
    return;
  }
  char text[INET_ADDRSTRLEN] = {};
  in_addr address{};
  address.s_addr = local;
  inet_ntop(AF_INET, &address, text, sizeof text);
  // Plain sip even for a TLS account; there the transport parameter alone says tls.
  contact.uri().scheme() = "sip";
  contact.uri().host() = text;
  contact.uri().port() = ownPort;
  contact.uri().setParam("transport", type == resip::TLS   ? "tls"
                                      : type == resip::TCP ? "tcp"
                                                           : "udp");
}

// Tries the live registration first, then the dialog set of an attempt, then the bare state.
// Returns 0 when the account is unregistered at once, 1 when that is still to come, and -2 when a
// live registration is in a state that does not allow it, such as a second call while
// Unregistering.
int SipUser::Unregister() {
  if (auto reg = registration.lock()) {
    const int state = GetState();
    if (!dum || (state != Registered && state != Refreshing && state != Registering)) {
      return -2;
    }
    // With no bindings there is nothing to remove, so no request is needed.
    if (reg->myContacts().empty()) {
      SetState(Unregistered);
      return 0;
    }
    try {
      reg->removeMyBindings(true);
    } catch (const resip::UsageUseException&) {
      // A removal is already running; the state still becomes Unregistering and the call succeeds.
      VKX_DEBUG(kLog, "Unregister: already unregistering");
    }
    SetState(Unregistering);
    return 1;
  }
  if (registrationDialogSet) {
    registrationDialogSet->end();
    // Cleared so that a later call does not end the same set twice.
    registrationDialogSet = nullptr;
    SetState(Unregistered);
    return 0;
  }
  // Nothing is at hand to end yet, so only the wish is recorded; a Register call in the meantime
  // cancels it.
  if (GetState() == Registering) {
    SetState(UnregisterPending);
    return 1;
  }
  registrationCallId.clear();
  SetState(Unregistered);
  return 0;
}
