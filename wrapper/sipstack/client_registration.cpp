/*
 * Keeps one registration alive on a single stack handle, from the first REGISTER to the removal of
 * its binding. start creates the handle and doRefresh sends on it; takeWithoutMessage disposes of
 * provisional answers and challenges, and onAnswer turns final answers into state changes and
 * handler calls. Refresh, removal and end may be asked for from outside and are posted to the
 * manager with a weak pointer. The contact lists and removing_ are guarded by mutex_; state_ is
 * read and changed without it, so it must stay with the posted work and stack events.
 */
#include "client_registration.h"

#include "app_dialog_set.h"
#include "dialog_usage_manager.h"
#include "log.h"

#include <sofia-sip/msg_header.h>
#include <sofia-sip/nua.h>
#include <sofia-sip/nua_tag.h>
#include <sofia-sip/sip.h>
#include <sofia-sip/sip_tag.h>
#include <sofia-sip/url.h>

namespace resip {

namespace {
constexpr const char* kLog = "registration";

// Turns ";a=1;b=2" into "a=1;b=2"; text without a leading semicolon comes back unchanged.
std::string WithoutLeadingSemicolon(std::string text) {
  if (!text.empty() && text.front() == ';') {
    text.erase(0, 1);
  }
  return text;
}

std::string Unquote(std::string text) {
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
    return text.substr(1, text.size() - 2);
  }
  return text;
}

// Sofia names its transports in lower case ("udp"); the core writes them in upper case.
std::string ForStack(Uri uri) {
  if (uri.exists("transport")) {
    uri.setParam("transport", toLower(uri.param("transport")));
  }
  return uri.toString();
}

// Our binding among the registrar's: same user, and the same rinstance when we sent one.
bool IsOurContact(const NameAddr& ours, const NameAddr& theirs) {
  if (ours.uri().user() != theirs.uri().user()) {
    return false;
  }
  // The rinstance tells apart several bindings of the same user, for example two devices, so when
  // we have one the hosts are not compared.
  const std::string rinstance = ours.uri().param("rinstance");
  if (!rinstance.empty()) {
    return isEqualNoCase(rinstance, theirs.uri().param("rinstance"));
  }
  // Without an rinstance the hosts decide. An empty host of ours means the stack chose the contact
  // address, so any host matches.
  return ours.uri().host().empty() || isEqualNoCase(ours.uri().host(), theirs.uri().host());
}
} // namespace

ClientRegistration::ClientRegistration(DialogUsageManager& dum, SipMessage request,
                                       std::shared_ptr<UserProfile> profile,
                                       AppDialogSet* appDialogSet)
    : dum_(dum), request_(std::move(request)), profile_(std::move(profile)),
      appDialogSet_(appDialogSet) {}

ClientRegistration::~ClientRegistration() {
  if (nh_) {
    nua_handle_destroy(nh_);
  }
}

void ClientRegistration::start() {
  nua_t* nua = dum_.getSipStack().nua();
  // doRefresh and doRemove read the first contact without checking, so a request without contacts
  // must stop here.
  if (!nua || request_.contacts().empty()) {
    VKX_DEBUG(kLog, "ClientRegistration: cannot send " << request_.brief());
    finish();
    return;
  }
  NameAddr fromAddr = request_.from();
  const std::string fromUri = ForStack(fromAddr.uri());
  fromAddr.uri() = Uri(fromUri);
  NameAddr toAddr = request_.to();
  // A registration's To names the same address as its From: read once.
  const std::string toUri = ForStack(toAddr.uri());
  toAddr.uri() = toUri == fromUri ? fromAddr.uri() : Uri(toUri);
  const std::string from = fromAddr.toString();
  const std::string to = toAddr.toString();
  // The stack keeps a raw pointer to this object with the handle, so the handle has to be
  // destroyed no later than the object. The Call-ID is set on the handle, which every later
  // refresh reuses.
  nh_ = nua_handle(nua, reinterpret_cast<nua_hmagic_t*>(this), SIPTAG_FROM_STR(from.c_str()),
                   SIPTAG_TO_STR(to.c_str()), SIPTAG_CALL_ID_STR(request_.callId().c_str()),
                   TAG_END());
  if (!nh_) {
    finish();
    return;
  }
  dum_.outboundProxySend(profile_, nh_, request_, false);
  // Set before sending, because firstTlsHopWaiting reports a hop only in this state.
  state_ = State::Registering;
  doRefresh(request_.expires());
}

void ClientRegistration::doRefresh(int expires) {
  if (!nh_) {
    return;
  }
  // A negative value means the expiry of the original request, and 3600 if that has none: -1 with
  // a request of 600 sends 600. Zero is passed on as it is.
  if (expires < 0) {
    expires = request_.expires() < 0 ? 3600 : request_.expires();
  }
  const NameAddr& contact = request_.contacts().front();
  const std::string registrar = ForStack(request_.requestUri());
  const std::string expiresText = std::to_string(expires);
  const std::string userAgent = profile_ ? profile_->getUserAgent() : std::string();
  // A contact with a host is sent word for word. Without one the stack builds the contact, and
  // only the user, URI parameters and features are handed to it.
  const bool explicitContact = !contact.uri().host().empty();
  // Kept as a member because doRemove must name the same contact that was registered.
  contactText_ = contact.toString();
  const std::string user = contact.uri().user();
  // The stack adds the transport of the flow it picks itself.
  resip::Uri bare = contact.uri();
  bare.removeParam("transport");
  const std::string uriParams = WithoutLeadingSemicolon(bare.params().encode());
  const std::string features = WithoutLeadingSemicolon(contact.params().encode());
  std::string extra;
  // Each extra header becomes a line of its own, ending in CRLF, in one block of header text.
  for (const auto& [name, value] : request_.headers()) {
    extra += name + ": " + value + "\r\n";
  }
  VKX_DEBUG(kLog, "ClientRegistration: " << request_.brief() << " contact " << contactText_);
  // The tags hold raw pointers into the strings above, which therefore have to outlive this call.
  nua_register(nh_, NUTAG_REGISTRAR(URL_STRING_MAKE(registrar.c_str())),
               TAG_IF(explicitContact, SIPTAG_CONTACT_STR(contactText_.c_str())),
               TAG_IF(!explicitContact && !user.empty(), NUTAG_M_USERNAME(user.c_str())),
               TAG_IF(!explicitContact && !uriParams.empty(), NUTAG_M_PARAMS(uriParams.c_str())),
               TAG_IF(!explicitContact && !features.empty(), NUTAG_M_FEATURES(features.c_str())),
               SIPTAG_EXPIRES_STR(expiresText.c_str()),
               TAG_IF(!userAgent.empty(), SIPTAG_USER_AGENT_STR(userAgent.c_str())),
               TAG_IF(!extra.empty(), SIPTAG_HEADER_STR(extra.c_str())), TAG_END());
}

void ClientRegistration::doRemove() {
  // With no handle there is nothing to send, so the registration ends without a handler call. If
  // it has already ended, finish returns at once.
  if (!nh_ || state_ == State::Ended) {
    finish();
    return;
  }
  state_ = State::Removing;
  const std::string userAgent = profile_ ? profile_->getUserAgent() : std::string();
  const bool explicitContact = !request_.contacts().front().uri().host().empty();
  VKX_DEBUG(kLog, "Send: un-REGISTER cid=" << request_.callId());
  nua_unregister(nh_, TAG_IF(explicitContact, SIPTAG_CONTACT_STR(contactText_.c_str())),
                 TAG_IF(!userAgent.empty(), SIPTAG_USER_AGENT_STR(userAgent.c_str())), TAG_END());
}

void ClientRegistration::requestRefresh(int expires) {
  std::weak_ptr<ClientRegistration> weak = weak_from_this();
  dum_.post([weak, expires] {
    if (auto self = weak.lock()) {
      // Checked when the task runs, not when it is posted: a refresh overtaken by a removal or the
      // end is dropped.
      if (self->state_ == State::Registered || self->state_ == State::Registering) {
        self->doRefresh(expires);
      }
    }
  });
}

void ClientRegistration::removeMyBindings(bool stopRegistering) {
  {
    // The flag is raised on the calling thread, before the task is posted, so a second call throws
    // even if the first has not run yet. The answer to the un-REGISTER clears it.
    std::lock_guard lock(mutex_);
    if (removing_) {
      throw UsageUseException("bindings are already being removed", __FILE__, __LINE__);
    }
    removing_ = true;
  }
  std::weak_ptr<ClientRegistration> weak = weak_from_this();
  dum_.post([weak, stopRegistering] {
    if (auto self = weak.lock()) {
      // Read when the answer arrives: it decides between ending the registration and keeping it
      // idle.
      self->stopAfterRemove_ = stopRegistering;
      self->doRemove();
    }
  });
}

void ClientRegistration::end() {
  std::weak_ptr<ClientRegistration> weak = weak_from_this();
  dum_.post([weak] {
    if (auto self = weak.lock()) {
      self->abandon();
    }
  });
}

// Drops the handle without going through doRemove and without a handler call.
void ClientRegistration::abandon() {
  finish();
}

// Returns a copy made under the lock, since onAnswer replaces the list while other threads may
// read it.
std::vector<NameAddr> ClientRegistration::myContacts() const {
  std::lock_guard lock(mutex_);
  return myContacts_;
}

std::vector<NameAddr> ClientRegistration::allContacts() const {
  std::lock_guard lock(mutex_);
  return allContacts_;
}

void ClientRegistration::sendAgain() {
  if (state_ == State::Ended || !nh_) {
    return;
  }
  // Asks for the expiry of the original request, even if the last refresh used another one.
  doRefresh(-1);
}

bool ClientRegistration::authenticate(const sip_t* sip, int status) {
  // At most two answers are given: the first, and one more if the registrar calls the nonce stale.
  // onAnswer resets the count on success.
  if (!dum_.clientAuthEnabled() || !profile_ || !sip || authAttempts_ >= 2) {
    return false;
  }
  const msg_auth_t* challenge =
      status == 407 ? sip->sip_proxy_authenticate : sip->sip_www_authenticate;
  // A 401 or 407 without its challenge header offers nothing to answer.
  if (!challenge || !challenge->au_scheme) {
    return false;
  }
  // A new challenge to credentials just sent means they were refused, unless the registrar
  // only found the nonce stale.
  const char* stale = msg_params_find(challenge->au_params, "stale=");
  if (authAttempts_ > 0 && !(stale && isEqualNoCase(Unquote(stale), "true"))) {
    VKX_DEBUG(kLog, "ClientRegistration: credentials refused");
    return false;
  }
  const char* realmParam = msg_params_find(challenge->au_params, "realm=");
  const std::string realm = realmParam ? Unquote(realmParam) : std::string();
  const auto credential = profile_->getDigestCredential(realm);
  if (!credential) {
    VKX_DEBUG(kLog, "ClientRegistration: no credential for realm " << realm);
    return false;
  }
  // Sofia's credential text separates its fields with ':'; a user name holding one cannot
  // be expressed.
  if (credential->user.find(':') != std::string::npos) {
    VKX_DEBUG(kLog, "ClientRegistration: user name with ':' cannot authenticate");
    return false;
  }
  // The scheme comes from the challenge and the realm is put back in quotes: realm office and user
  // 31 give Digest:"office":31: followed by the password.
  const std::string auth = std::string(challenge->au_scheme) + ":\"" + realm +
                           "\":" + credential->user + ":" + credential->password;
  ++authAttempts_;
  nua_authenticate(nh_, NUTAG_AUTH(auth.c_str()), TAG_END());
  return true;
}

bool ClientRegistration::takeWithoutMessage(int, int status, const sip_t* sip) {
  // Nothing needs reporting for a provisional answer or after the end.
  if (state_ == State::Ended || status < 200) {
    return true;
  }
  // True once the challenge has been answered. Otherwise it is false, and since onAnswer does not
  // authenticate, a 401 or 407 given to it counts as an ordinary failure.
  return (status == 401 || status == 407) && authenticate(sip, status);
}

SipMessage ClientRegistration::answerWithHeaders(const SipMessage& given) const {
  // The fuller message can be built only during onAnswer, while the function is lent; at other
  // times the caller gets back what it passed in.
  return answerWithHeaders_ ? (*answerWithHeaders_)() : given;
}

void ClientRegistration::onAnswer(int event, int status, const SipMessage& message,
                                  const std::function<SipMessage()>* withHeaders) {
  if (state_ == State::Ended) {
    return;
  }
  // Only for as long as the stack's message is there to be read.
  struct Lend {
    const std::function<SipMessage()>*& slot;
    const std::function<SipMessage()>* before;
    // Restores the earlier value on every way out, including the early returns and exceptions, so
    // no pointer to a finished call's function remains.
    ~Lend() { slot = before; }
  } lend{answerWithHeaders_, answerWithHeaders_};
  answerWithHeaders_ = withHeaders;
  ClientRegistrationHandler* handler = dum_.registrationHandler();
  if (event == nua_r_unregister) {
    // Expects a final status: everything below 300 counts as success from here on.
    authAttempts_ = 0;
    {
      // The lock covers only the shared fields and is released before the handler runs, so the
      // handler can call myContacts or start another removal.
      std::lock_guard lock(mutex_);
      removing_ = false;
      myContacts_.clear();
    }
    if (handler) {
      if (status < 300) {
        handler->onRemoved(getHandle(), message);
      } else {
        handler->onFailure(getHandle(), message);
      }
    }
    // A failed removal ends the registration even if the caller wanted to keep it. After a success
    // without stopRegistering the handle stays, in the idle state.
    if (stopAfterRemove_ || status >= 300) {
      finish();
    } else {
      state_ = State::Idle;
    }
    return;
  }
  if (status < 300) {
    authAttempts_ = 0;
    {
      std::lock_guard lock(mutex_);
      // The registrar lists every binding of the address, including those of other devices. Both
      // lists are rebuilt from each success, so bindings that have gone disappear here too.
      allContacts_ = message.contacts();
      myContacts_.clear();
      for (const NameAddr& c : allContacts_) {
        if (!request_.contacts().empty() && IsOurContact(request_.contacts().front(), c)) {
          myContacts_.push_back(c);
        }
      }
    }
    state_ = State::Registered;
    if (handler) {
      handler->onSuccess(getHandle(), message);
    }
    return;
  }
  // A failure. Timeouts, transport failures and answers naming a retry time may be retried by
  // the stack itself when the handler asks for it.
  const bool localFailure = !message.isFromWire();
  // Any status with a Retry-After qualifies; without one, only a 408 or a 503 made locally does. A
  // 503 from the network with Retry-After 30 suggests 30 to the handler, a local one without it
  // suggests 0.
  if (handler && (status == 408 || (status == 503 && localFailure) || message.retryAfter() >= 0)) {
    const int suggested = message.retryAfter() >= 0 ? message.retryAfter() : 0;
    const int retry = handler->onRequestRetry(getHandle(), suggested, message);
    // A negative value declines, and the failure is reported below. Otherwise the state stays as
    // it is while waiting, and sendAgain does nothing if the registration ended meanwhile.
    if (retry >= 0) {
      VKX_DEBUG(kLog, "ClientRegistration: retrying in " << retry << " s");
      std::weak_ptr<ClientRegistration> weak = weak_from_this();
      dum_.runLater(retry, [weak] {
        if (auto self = weak.lock()) {
          self->sendAgain();
        }
      });
      return;
    }
  }
  if (handler) {
    handler->onFailure(getHandle(), message);
  }
  finish();
}

std::string ClientRegistration::firstTlsHopWaiting(int* port) const {
  if (state_ != State::Registering) {
    return {};
  }
  // An outbound proxy, when the profile has one, is the first hop in place of the registrar.
  const Uri hop = profile_ && profile_->hasOutboundProxy() ? profile_->getOutboundProxy()
                                                           : request_.requestUri();
  const bool tls =
      isEqualNoCase(hop.scheme(), "sips") || isEqualNoCase(hop.param("transport"), "tls");
  // The port is filled in even when the hop does not use TLS, but not when the state check above
  // returned early.
  if (port) {
    *port = hop.port();
  }
  return tls ? hop.host() : std::string();
}

void ClientRegistration::failLocally(int status, const std::string& reason) {
  if (state_ == State::Ended) {
    return;
  }
  VKX_DEBUG(kLog, "ClientRegistration: " << status << " " << reason << " cid=" << callId());
  SipMessage failure = SipMessage::makeResponse(status, reason, "REGISTER");
  // The made-up answer carries the request's Call-ID and CSeq, so the handler can match it like a
  // real one. No retry is offered on this path.
  failure.setCallId(request_.callId());
  failure.setCSeq(request_.cseq());
  if (ClientRegistrationHandler* handler = dum_.registrationHandler()) {
    handler->onFailure(getHandle(), failure);
  }
  finish();
}

void ClientRegistration::finish() {
  if (state_ == State::Ended) {
    return;
  }
  // The state changes first, so a call that comes back in through registrationEnded returns at
  // once and the handle is destroyed only once.
  state_ = State::Ended;
  if (nh_) {
    nua_handle_destroy(nh_);
    nh_ = nullptr;
  }
  dum_.registrationEnded(this);
}

} // namespace resip
