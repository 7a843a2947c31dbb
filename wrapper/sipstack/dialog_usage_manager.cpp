#include "dialog_usage_manager.h"
#include "security.h"

#include "log.h"
#include "sofia_message.h"

#include <sofia-sip/nua.h>
#include <sofia-sip/nua_tag.h>
#include <sofia-sip/sip_tag.h>
#include <sofia-sip/su_wait.h>
#include <sofia-sip/tport_tag.h>

#include <algorithm>
#include <limits>
#include <random>
#include <regex>

namespace resip {

namespace {
constexpr const char* kLog = "dum";

std::string RandomHex(std::size_t length) {
  static thread_local std::mt19937_64 engine{std::random_device{}()};
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(length);
  std::uniform_int_distribution<int> pick(0, 15);
  for (std::size_t i = 0; i < length; ++i) {
    out += digits[pick(engine)];
  }
  return out;
}

constexpr long kDnsLookMs = 10;
// Commands one pass of the loop runs before the loop looks at its sockets again. Many accounts
// registering at once queue a command each: run all at once, every request is sent before the
// first answer is read and the first account is registered only when nearly all the work is
// done; one per pass, answers already waiting are taken between them, but every command then
// pays a whole turn of the loop (the pass's own looks, a wake-up message through the loop's
// socket and a wait), which made the burst's requests leave at a third of the library's own
// pace. A batch per pass keeps both. It is as large as this because the stack walks its list of
// every registration for each REGISTER it starts: walks run back to back keep that list in the
// cache, while walks split by the answers taken between small batches found it cold each time
// and cost two to three times the library's own at 2,000 accounts. The answers are still taken
// every few milliseconds.
constexpr std::size_t kCommandsPerPass = 128;

// Our copy of an event's message. When the stack's event can be saved, `saved` holds it (and so
// the message `sip` points into, whose source address tells a stack-made answer from one of the
// network) and `isSaved` is set: the caller destroys it once the message has been read. Without
// a message from the stack, an answer of `status` to `method` stands in.
// `headers` tells whether the copy holds the list of every header too. An event already saved
// (`isSaved` set) is not saved again: a second copy reads the same message.
SipMessage CopyEventMessage(nua_t* nua, const sip_t* sip, int status, const char* phrase,
                            const char* method, nua_saved_event_t saved[1], bool& isSaved,
                            HeaderCopy headers = HeaderCopy::All) {
  isSaved = isSaved || (sip && nua_save_event(nua, saved));
  if (isSaved) {
    const nua_event_data_t* data = nua_event_data(saved);
    return FromSofia(sip, data ? data->e_msg : nullptr, headers);
  }
  if (sip) {
    return FromSofia(sip, nullptr, headers);
  }
  return SipMessage::makeResponse(status, phrase ? phrase : "", method);
}

const char* EventName(int event) {
  return nua_event_name(static_cast<nua_event_t>(event));
}
// Moves an ended usage from its table to its graveyard, where it stays until the current callback
// has returned. Returns the usage, or null when the table does not hold it (ended before).
template <class Usage>
std::shared_ptr<Usage> Bury(std::map<Usage*, std::shared_ptr<Usage>>& table,
                            std::vector<std::shared_ptr<Usage>>& graveyard, Usage* usage) {
  auto it = table.find(usage);
  if (it == table.end()) {
    return nullptr;
  }
  std::shared_ptr<Usage> buried = it->second;
  graveyard.push_back(buried);
  table.erase(it);
  return buried;
}
} // namespace

DialogUsageManager::DialogUsageManager(SipStack& stack) : stack_(stack) {
  stack_.setEventSink(this);
  SipStack::logObserver() = [this](const std::string& line) { onConnectionLogLine(line); };
}

DialogUsageManager::~DialogUsageManager() {
  SipStack::logObserver() = nullptr;
  stack_.obtainThread();
  // Usages release their stack handles while the user agent still exists.
  for (auto& [raw, session] : invites_) {
    session->release();
  }
  invites_.clear();
  graveyardInvites_.clear();
  for (auto& [raw, subscription] : serverSubscriptions_) {
    subscription->release();
  }
  for (auto& [raw, subscription] : clientSubscriptions_) {
    subscription->release();
  }
  clientSubscriptions_.clear();
  graveyardClientSubscriptions_.clear();
  for (auto& [raw, publication] : clientPublications_) {
    publication->release();
  }
  clientPublications_.clear();
  graveyardPublications_.clear();
  for (auto& [raw, pager] : clientPagers_) {
    pager->release();
  }
  clientPagers_.clear();
  graveyardPagers_.clear();
  serverSubscriptions_.clear();
  graveyardSubscriptions_.clear();
  serverRequests_.clear();
  registrations_.clear();
  graveyard_.clear();
  graveyardSets_.clear();
  appDialogSets_.clear();
  stack_.setEventSink(nullptr);
}

void DialogUsageManager::applyMasterProfile() {
  nua_t* nua = stack_.nua();
  if (!nua || !masterProfile_) {
    return;
  }
  const std::string allow = masterProfile_->getAllowedMethods();
  const std::string supported = masterProfile_->getSupportedOptionTags();
  const std::string events = masterProfile_->getAllowedEvents();
  const std::string userAgent = masterProfile_->getUserAgent();
  const std::optional<int> subscriptionTime = masterProfile_->getMaximumServerSubscriptionTime();
  const unsigned keepAliveMs =
      keepAlive_ ? static_cast<unsigned>(masterProfile_->getKeepAliveTimeForDatagram()) * 1000U
                 : 0U;
  const unsigned keepAliveStreamMs =
      keepAlive_ ? static_cast<unsigned>(masterProfile_->getKeepAliveTimeForStream()) * 1000U : 0U;
  // The methods the core answers itself; nua answers the others (or refuses them with 405
  // when they are not in Allow).
  nua_set_params(nua,
                 NUTAG_APPL_METHOD("INVITE, REGISTER, PUBLISH, SUBSCRIBE, NOTIFY, OPTIONS, "
                                   "REFER, INFO, MESSAGE"),
                 NUTAG_MEDIA_ENABLE(0), NUTAG_AUTOANSWER(0), NUTAG_AUTOALERT(0),
                 NUTAG_ENABLEMESSAGE(1), NUTAG_AUTO302(0),
                 NUTAG_OUTBOUND("no-options-keepalive, no-validate, no-natify"),
                 TAG_IF(keepAliveMs, NUTAG_KEEPALIVE(keepAliveMs)),
                 TAG_IF(keepAliveStreamMs, NUTAG_KEEPALIVE_STREAM(keepAliveStreamMs)),
                 TAG_IF(subscriptionTime && *subscriptionTime > 0,
                        NUTAG_SUB_EXPIRES(static_cast<unsigned>(subscriptionTime.value_or(0)))),
                 TAG_END());
  nua_set_params(nua, SIPTAG_ALLOW_STR(allow.c_str()),
                 TAG_IF(!supported.empty(), SIPTAG_SUPPORTED_STR(supported.c_str())),
                 TAG_IF(!events.empty(), SIPTAG_ALLOW_EVENTS_STR(events.c_str())),
                 TAG_IF(!userAgent.empty(), SIPTAG_USER_AGENT_STR(userAgent.c_str())), TAG_END());
}

ServerSubscriptionHandler*
DialogUsageManager::getServerSubscriptionHandler(const std::string& event) const {
  auto it = serverSubscriptionHandlers_.find(event);
  return it == serverSubscriptionHandlers_.end() ? nullptr : it->second;
}

ClientSubscriptionHandler*
DialogUsageManager::getClientSubscriptionHandler(const std::string& event) const {
  auto it = clientSubscriptionHandlers_.find(event);
  return it == clientSubscriptionHandlers_.end() ? nullptr : it->second;
}

SipMessage DialogUsageManager::makeRegistration(const NameAddr& target,
                                                const std::shared_ptr<UserProfile>& profile,
                                                int expires, AppDialogSet* appDialogSet) {
  Uri registrar;
  registrar.scheme() = target.uri().scheme();
  registrar.host() = target.uri().host();
  registrar.port() = target.uri().port();
  const std::string transport = target.uri().param("transport");
  if (!transport.empty()) {
    registrar.setParam("transport", transport);
  }
  SipMessage request = SipMessage::makeRequest("REGISTER", registrar);
  request.from() = target;
  request.from().params().clear();
  request.setTo(request.from());
  request.setCallId(RandomHex(24));
  request.setCSeq(1);
  request.setExpires(expires);

  NameAddr contact;
  contact.uri().scheme() = "sip";
  contact.uri().user() = target.uri().user();
  if (profile && profile->hasOverrideHostAndPort()) {
    const Uri hostPort = profile->getOverrideHostAndPort();
    contact.uri().host() = hostPort.host();
    contact.uri().port() = hostPort.port() > 0 ? hostPort.port() : 0;
  }
  contact.uri().setParam("rinstance", RandomHex(16));
  if (!transport.empty()) {
    contact.uri().setParam("transport", transport);
  }
  request.contacts().push_back(contact);

  Via via;
  via.protocol = transport.empty() ? "UDP" : transport;
  request.vias().push_back(via);

  std::lock_guard lock(commandsMutex_);
  made_[request.callId()] = Made{profile, appDialogSet, nullptr, {}, nullptr};
  return request;
}

SipMessage DialogUsageManager::makeSubscription(const NameAddr& target,
                                                const std::shared_ptr<UserProfile>& profile,
                                                const std::string& eventType, int expires,
                                                AppDialogSet* appDialogSet) {
  SipMessage request = SipMessage::makeRequest("SUBSCRIBE", target.uri());
  if (profile) {
    request.from() = profile->getDefaultFrom();
  }
  request.from().params().clear();
  request.setTo(target);
  request.to().params().clear();
  request.setCallId(RandomHex(24));
  request.setCSeq(1);
  request.setExpires(expires);
  request.setEvent(eventType);
  std::lock_guard lock(commandsMutex_);
  made_[request.callId()] = Made{profile, appDialogSet, nullptr, {}, nullptr};
  return request;
}

SipMessage DialogUsageManager::makePublication(const NameAddr& target,
                                               const std::shared_ptr<UserProfile>& profile,
                                               const Contents& document,
                                               const std::string& eventType, int expires,
                                               AppDialogSet* appDialogSet) {
  SipMessage request = SipMessage::makeRequest("PUBLISH", target.uri());
  if (profile) {
    request.from() = profile->getDefaultFrom();
  }
  request.from().params().clear();
  request.setTo(target);
  request.to().params().clear();
  request.setCallId(RandomHex(24));
  request.setCSeq(1);
  request.setExpires(expires);
  request.setEvent(eventType);
  std::shared_ptr<Contents> copy(document.clone());
  std::lock_guard lock(commandsMutex_);
  made_[request.callId()] = Made{profile, appDialogSet, nullptr, {}, std::move(copy)};
  return request;
}

ClientPagerMessageHandle
DialogUsageManager::makePagerMessage(const NameAddr& target,
                                     const std::shared_ptr<UserProfile>& profile) {
  auto usage = std::make_shared<ClientPagerMessage>(*this, target, profile, clientPagerHandler_);
  ClientPagerMessageHandle handle = usage->getHandle();
  // The usage joins the SIP thread's table before any command given to it runs there.
  post([this, usage] {
    if (shuttingDown_) {
      return;
    }
    clientPagers_[usage.get()] = usage;
  });
  return handle;
}

void DialogUsageManager::send(SipMessage request) {
  Made made;
  {
    std::lock_guard lock(commandsMutex_);
    auto it = made_.find(request.callId());
    if (it != made_.end()) {
      made = it->second;
      made_.erase(it);
    }
  }
  if (request.method() == "INVITE") {
    post([this, request = std::move(request), made]() mutable {
      startInvite(std::move(request), made);
    });
    return;
  }
  if (request.method() == "SUBSCRIBE" || request.method() == "PUBLISH") {
    post([this, request = std::move(request), made]() mutable {
      if (made.set) {
        appDialogSets_[made.set].reset(made.set);
      }
      if (shuttingDown_) {
        releaseDialogSet(made.set);
        return;
      }
      if (request.method() == "SUBSCRIBE") {
        ClientSubscriptionHandler* handler = nullptr;
        for (const auto& [event, h] : clientSubscriptionHandlers_) {
          if (h && isEqualNoCase(event, request.event())) {
            handler = h;
          }
        }
        auto usage = std::make_shared<ClientSubscription>(*this, std::move(request), made.profile,
                                                          made.set, handler);
        clientSubscriptions_[usage.get()] = usage;
        usage->start();
        return;
      }
      ClientPublicationHandler* handler = nullptr;
      for (const auto& [event, h] : publicationHandlers_) {
        if (h && isEqualNoCase(event, request.event())) {
          handler = h;
        }
      }
      auto usage = std::make_shared<ClientPublication>(*this, std::move(request), made.profile,
                                                       made.set, handler, made.document);
      clientPublications_[usage.get()] = usage;
      usage->start();
    });
    return;
  }
  if (request.method() != "REGISTER") {
    VKX_DEBUG(kLog, "send: no usage for " << request.brief());
    delete made.set;
    return;
  }
  post([this, request = std::move(request), made]() mutable {
    if (made.set) {
      appDialogSets_[made.set].reset(made.set);
    }
    auto registration =
        std::make_shared<ClientRegistration>(*this, std::move(request), made.profile, made.set);
    registrations_[registration.get()] = registration;
    registration->start();
  });
}

void DialogUsageManager::outboundProxySend(const std::shared_ptr<UserProfile>& profile,
                                           nua_handle_s* nh, const SipMessage& request,
                                           bool inDialog) {
  if (!nh) {
    return;
  }
  if (!profile || !profile->hasOutboundProxy()) {
    VKX_DEBUG(kLog, "Send: " << request.brief());
    return;
  }
  Uri proxy = profile->getOutboundProxy();
  // Sofia names its transports in lower case.
  if (proxy.exists("transport")) {
    proxy.setParam("transport", toLower(proxy.param("transport")));
  }
  const std::string proxyText = proxy.toString();
  if (inDialog) {
    VKX_DEBUG(kLog, "Using outbound proxy[VKX/Route]: " << proxyText << " -> " << request.brief());
  } else {
    VKX_DEBUG(kLog, "Using outbound proxy: " << proxyText << " -> " << request.brief());
  }
  // A next hop for every request of this handle; the proxy is not written into a Route
  // header. Given to nua_handle() the tag is not applied, so it is set on the handle here.
  nua_set_hparams(nh, NUTAG_PROXY(URL_STRING_MAKE(proxyText.c_str())), TAG_END());
}

bool DialogUsageManager::tlsNextHop(const std::shared_ptr<UserProfile>& profile, const Uri& target,
                                    std::string& host, int& port) {
  const Uri hop = profile && profile->hasOutboundProxy() ? profile->getOutboundProxy() : target;
  if (!isEqualNoCase(hop.scheme(), "sips") && !isEqualNoCase(hop.param("transport"), "tls")) {
    return false;
  }
  host = hop.host();
  port = hop.port(); // 0: the judge finds the server by the domain's SRV record
  return !host.empty();
}

void DialogUsageManager::whenTlsHopJudged(const std::shared_ptr<UserProfile>& profile,
                                          const Uri& target, std::function<void(bool)> then) {
  std::string host;
  int port = 0;
  if (!tlsHopJudge_ || !tlsNextHop(profile, target, host, port)) {
    then(true);
    return;
  }
  VKX_DEBUG(kLog,
            "TLS next hop " << host << ":" << port << " is judged before " << target.toString());
  tlsHopJudge_(host, port, std::move(then));
}

SipMessage DialogUsageManager::makeTlsRefusal(const std::string& method,
                                              const std::string& callId) {
  SipMessage failure = SipMessage::makeResponse(503, "TLS certificate not accepted", method);
  failure.setCallId(callId);
  return failure;
}

void DialogUsageManager::post(DumCommand* command) {
  std::shared_ptr<DumCommand> owned(command);
  post([owned] { owned->executeCommand(); });
}

void DialogUsageManager::post(std::function<void()> work) {
  bool first = false;
  {
    std::lock_guard lock(commandsMutex_);
    first = commands_.empty();
    commands_.push_back(std::move(work));
  }
  // Wake the SIP thread out of its wait at once. A queue that held commands already has its
  // wake-up on the way (or a pass that takes them next): a burst of commands, such as many
  // accounts registering, costs the thread one wake-up, not one message and one read each.
  if (first) {
    stack_.wake();
  }
}

void DialogUsageManager::wake() {
  if (!isSipThread()) {
    stack_.wake();
  }
}

long DialogUsageManager::nextDueMs() {
  {
    std::lock_guard lock(commandsMutex_);
    if ((!commands_.empty() && !commandsLeft_) || !closedConnections_.empty() ||
        !tlsRefusals_.empty()) {
      return 0; // queued during this pass
    }
  }
  long wait = -1;
  if (!delayed_.empty()) {
    const auto now = std::chrono::steady_clock::now();
    auto due = delayed_.front().due;
    for (const Delayed& d : delayed_) {
      due = std::min(due, d.due);
    }
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(due - now).count();
    wait = std::max<long>(0, static_cast<long>(ms));
  }
  if (stack_.getDnsStub().busy()) {
    // The resolver's sockets are not in the event loop: a pending lookup is looked at often.
    wait = wait < 0 ? kDnsLookMs : std::min(wait, kDnsLookMs);
  }
  return wait;
}

void DialogUsageManager::endDialogSet(AppDialogSet* set) {
  post([this, set] {
    bool used = false;
    std::vector<std::shared_ptr<ClientRegistration>> ending;
    for (auto& [raw, registration] : registrations_) {
      if (registration->appDialogSet() == set) {
        ending.push_back(registration);
        used = true;
      }
    }
    for (auto& registration : ending) {
      registration->abandon();
    }
    std::vector<std::shared_ptr<InviteSession>> sessions;
    for (auto& [raw, session] : invites_) {
      if (session->appDialogSet() == set) {
        sessions.push_back(session);
        used = true;
      }
    }
    for (auto& session : sessions) {
      session->end();
    }
    if (!used) {
      appDialogSets_.erase(set);
    }
  });
}

void DialogUsageManager::shutdown(DumShutdownHandler* handler) {
  post([this, handler] {
    shuttingDown_ = true;
    shutdownHandler_ = handler;
    stack_.stopDeferring();
    // The user agent's shutdown waits for every request still without its answer: a SUBSCRIBE
    // or PUBLISH a silent server never answers would hold it (and its memory) past the
    // shutdown's end.
    std::vector<std::shared_ptr<ClientSubscription>> subscriptions;
    for (const auto& [raw, subscription] : clientSubscriptions_) {
      subscriptions.push_back(subscription);
    }
    for (const auto& subscription : subscriptions) {
      subscription->endIfUnanswered();
    }
    std::vector<std::shared_ptr<ClientPublication>> publications;
    for (const auto& [raw, publication] : clientPublications_) {
      publications.push_back(publication);
    }
    for (const auto& publication : publications) {
      publication->endIfUnanswered();
    }
    if (stack_.nua()) {
      stack_.shutdownUserAgent();
    } else if (handler) {
      shutdownHandler_ = nullptr;
      handler->onDumCanBeDeleted();
    }
  });
}

void DialogUsageManager::forceShutdown(DumShutdownHandler*) {
  post([this] { shutdownHandler_ = nullptr; });
}

bool DialogUsageManager::isSipThread() const {
  return sipThread_ == std::this_thread::get_id();
}

void DialogUsageManager::process(int timeoutMs) {
  if (!isSipThread()) {
    sipThread_ = std::this_thread::get_id();
    stack_.obtainThread();
  }
  stack_.process(timeoutMs);
  runPass(std::numeric_limits<std::size_t>::max());
}

void DialogUsageManager::run(const std::function<long()>& pass) {
  if (!isSipThread()) {
    sipThread_ = std::this_thread::get_id();
    stack_.obtainThread();
  }
  stack_.runLoop([this, &pass]() -> long {
    runPass(kCommandsPerPass);
    const long wait = pass();
    if (wait == SipStack::kStopLoop) {
      return wait;
    }
    const long own = nextDueMs();
    if (wait < 0) {
      return own;
    }
    return own < 0 ? wait : std::min(wait, own);
  });
}

void DialogUsageManager::runPass(std::size_t commandLimit) {
  stack_.getDnsStub().process();
  if (drainCommands(commandLimit)) {
    stack_.passAgainAfterPoll();
  }
  runDelayed();
  std::vector<std::string> closed;
  std::vector<TlsRefusal> refusals;
  {
    std::lock_guard lock(commandsMutex_);
    closed.swap(closedConnections_);
    refusals.swap(tlsRefusals_);
  }
  for (const std::string& line : closed) {
    noticeClosedConnection(line);
  }
  for (const TlsRefusal& refusal : refusals) {
    noticeTlsRefusal(refusal);
  }
  graveyard_.clear();
  graveyardInvites_.clear();
  graveyardSets_.clear();
  graveyardSubscriptions_.clear();
  graveyardClientSubscriptions_.clear();
  graveyardPublications_.clear();
  graveyardPagers_.clear();
}

int DialogUsageManager::restartUserAgent(const TlsTransportSettings& tls) {
  // Usages that ended in this pass still release their handles when they are destroyed.
  graveyard_.clear();
  graveyardInvites_.clear();
  graveyardSets_.clear();
  if (hasStackUsages()) {
    // The usages keep their handles when the first TLS transport joins the running agent.
    switch (stack_.addTlsTransport(tls)) {
    case SipStack::TlsAddResult::Added:
      return 0;
    case SipStack::TlsAddResult::BindFailed:
      return -2;
    case SipStack::TlsAddResult::NeedsRestart:
      return -1;
    }
  }
  for (auto& [raw, pager] : clientPagers_) {
    pager->release();
  }
  const bool ok = stack_.restartUserAgent(tls);
  applyMasterProfile();
  return ok ? 0 : -2;
}

void DialogUsageManager::threadDone() {
  stack_.releaseThread();
  sipThread_ = std::thread::id();
}

bool DialogUsageManager::drainCommands(std::size_t limit) {
  std::vector<std::function<void()>> commands;
  {
    std::lock_guard lock(commandsMutex_);
    const std::size_t count = std::min(limit, commands_.size());
    commands.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      commands.push_back(std::move(commands_.front()));
      commands_.pop_front();
    }
    commandsLeft_ = !commands_.empty();
  }
  for (auto& command : commands) {
    command();
  }
  std::lock_guard lock(commandsMutex_);
  return commandsLeft_;
}

void DialogUsageManager::runLater(double seconds, std::function<void()> work) {
  const auto due = std::chrono::steady_clock::now() +
                   std::chrono::milliseconds(static_cast<long long>(seconds * 1000.0));
  delayed_.push_back({due, std::move(work)});
}

void DialogUsageManager::runDelayed() {
  const auto now = std::chrono::steady_clock::now();
  std::vector<Delayed> due;
  for (auto it = delayed_.begin(); it != delayed_.end();) {
    if (it->due <= now) {
      due.push_back(std::move(*it));
      it = delayed_.erase(it);
    } else {
      ++it;
    }
  }
  for (auto& d : due) {
    d.work();
  }
}

std::shared_ptr<ClientRegistration> DialogUsageManager::findRegistration(void* magic) const {
  auto it = registrations_.find(static_cast<ClientRegistration*>(magic));
  return it == registrations_.end() ? nullptr : it->second;
}

void DialogUsageManager::registrationEnded(ClientRegistration* registration) {
  if (auto ended = Bury(registrations_, graveyard_, registration)) {
    releaseDialogSet(ended->appDialogSet());
  }
}

void DialogUsageManager::releaseDialogSet(AppDialogSet* set) {
  if (!set) {
    return;
  }
  auto owned = appDialogSets_.find(set);
  if (owned != appDialogSets_.end()) {
    graveyardSets_.push_back(std::move(owned->second));
    appDialogSets_.erase(owned);
  }
}

void DialogUsageManager::clientSubscriptionEnded(ClientSubscription* subscription) {
  if (auto ended = Bury(clientSubscriptions_, graveyardClientSubscriptions_, subscription)) {
    releaseDialogSet(ended->getAppDialogSet());
  }
}

void DialogUsageManager::clientPublicationEnded(ClientPublication* publication) {
  if (auto ended = Bury(clientPublications_, graveyardPublications_, publication)) {
    releaseDialogSet(ended->getAppDialogSet());
  }
}

void DialogUsageManager::clientPagerEnded(ClientPagerMessage* pager) {
  Bury(clientPagers_, graveyardPagers_, pager);
}

template <typename Usage>
void DialogUsageManager::deliverClientEvent(Usage& usage, int event, int status, const char* phrase,
                                            const sip_s* sip, const char* method) {
  // The saved event owns the message that `sip` points into (its source address tells a
  // stack-made answer from one of the network) until the usage has seen it.
  nua_saved_event_t saved[1];
  bool isSaved = false;
  SipMessage message = CopyEventMessage(stack_.nua(), sip, status, phrase, method, saved, isSaved);
  if (status >= 200 || event == nua_i_notify) {
    VKX_DEBUG(kLog, "Received: " << message.brief());
  }
  usage.onStackEvent(event, status, sip, message);
  if (isSaved) {
    nua_destroy_event(saved);
  }
}

void DialogUsageManager::onStackEvent(int event, int status, const char* phrase, nua_handle_s* nh,
                                      void* handleMagic, const sip_s* sip, const void* tags) {
  if (handleMagic) {
    auto subscription = clientSubscriptions_.find(static_cast<ClientSubscription*>(handleMagic));
    if (subscription != clientSubscriptions_.end()) {
      std::shared_ptr<ClientSubscription> usage = subscription->second;
      if (event == nua_i_notify && status < 200) {
        // Every NOTIFY of a subscription is accepted before the handler reads it.
        nua_respond(nh, 200, "OK", NUTAG_WITH_THIS(stack_.nua()), TAG_END());
      }
      deliverClientEvent(*usage, event, status, phrase, sip, "SUBSCRIBE");
      return;
    }
    auto pager = clientPagers_.find(static_cast<ClientPagerMessage*>(handleMagic));
    if (pager != clientPagers_.end()) {
      std::shared_ptr<ClientPagerMessage> usage = pager->second;
      deliverClientEvent(*usage, event, status, phrase, sip, "MESSAGE");
      return;
    }
    auto publication = clientPublications_.find(static_cast<ClientPublication*>(handleMagic));
    if (publication != clientPublications_.end()) {
      std::shared_ptr<ClientPublication> usage = publication->second;
      deliverClientEvent(*usage, event, status, phrase, sip, "PUBLISH");
      return;
    }
    if (auto session = findInvite(handleMagic)) {
      session->onStackEvent(event, status, phrase, sip, tags);
      return;
    }
    if (auto subscription = findServerSubscription(handleMagic)) {
      subscription->onStackEvent(event, status, phrase, sip, tags);
      return;
    }
  }
  switch (event) {
  case nua_r_register:
  case nua_r_unregister: {
    auto registration = findRegistration(handleMagic);
    if (!registration) {
      return;
    }
    // The saved event owns the message that `sip` points into: it lives until the
    // registration has seen the event. The copy is made only for what reads it: the
    // registration's handler (final answers other than an answered challenge) and the
    // debug log. A success goes without the list of every header to a handler that does not
    // read it; the registration makes that list while the handler runs, should it ask.
    nua_saved_event_t saved[1];
    bool isSaved = false;
    const auto copy = [&](HeaderCopy headers) {
      SipMessage m =
          CopyEventMessage(stack_.nua(), sip, status, phrase, "REGISTER", saved, isSaved, headers);
      if (!m.hasCallId()) {
        m.setCallId(registration->callId());
      }
      ++registrationAnswersCopied_;
      return m;
    };
    SipMessage message;
    bool copied = false;
    if (status >= 200 && Log::isLogging(Log::Debug)) {
      message = copy(HeaderCopy::All);
      copied = true;
      VKX_DEBUG(kLog, "Received: " << message.brief());
    }
    if (!registration->takeWithoutMessage(event, status, sip)) {
      if (copied) {
        registration->onAnswer(event, status, message);
      } else if (event == nua_r_register && status < 300 && registrationHandler_ &&
                 !registrationHandler_->readsSuccessHeaders()) {
        const std::function<SipMessage()> withHeaders = [&] { return copy(HeaderCopy::All); };
        registration->onAnswer(event, status, copy(HeaderCopy::TypedOnly), &withHeaders);
      } else {
        registration->onAnswer(event, status, copy(HeaderCopy::All));
      }
    }
    if (isSaved) {
      nua_destroy_event(saved);
    }
    return;
  }
  case nua_r_shutdown:
    if (status >= 200 && shutdownHandler_) {
      DumShutdownHandler* handler = shutdownHandler_;
      shutdownHandler_ = nullptr;
      handler->onDumCanBeDeleted();
    }
    return;
  case nua_i_options:
  case nua_i_notify:
  case nua_i_message:
  case nua_i_refer:
  case nua_i_info:
  case nua_i_subscribe:
  case nua_i_invite:
  case nua_i_publish:
  case nua_i_register:
    if (!handleMagic) {
      onIncomingRequest(event, status, nh, sip);
    }
    return;
  case nua_i_error:
    VKX_DEBUG(kLog, "stack error " << status << " " << (phrase ? phrase : ""));
    return;
  default:
    VKX_DEBUG(kLog,
              "stack event " << EventName(event) << " " << status << " " << (phrase ? phrase : ""));
    return;
  }
}

void DialogUsageManager::onIncomingRequest(int event, int status, nua_handle_s* nh,
                                           const sip_s* sip) {
  nua_t* nua = stack_.nua();
  SipMessage request = FromSofia(sip, nua_current_request(nua));
  VKX_DEBUG(kLog, "Received: " << request.brief());
  if (shuttingDown_) {
    nua_respond(nh, 503, "Service Unavailable", NUTAG_WITH_THIS(nua), TAG_END());
    nua_handle_destroy(nh);
    return;
  }
  std::unique_ptr<AppDialogSet> set(appDialogSetFactory_
                                        ? appDialogSetFactory_->createAppDialogSet(*this, request)
                                        : new AppDialogSet(*this));
  if (set) {
    set->selectUASUserProfile(request);
  }
  if (event == nua_i_invite && inviteHandler_) {
    onNewInvite(nh, request, std::move(set));
    return;
  }
  if (event == nua_i_subscribe) {
    onNewSubscribe(status, nh, request, std::move(set));
    return;
  }
  if (event == nua_i_invite || event == nua_i_publish || event == nua_i_register) {
    // Sessions without a handler and registrar service are not offered by this user agent.
    const int answer = event == nua_i_invite ? 480 : 501;
    const char* reason = event == nua_i_invite ? "Temporarily Unavailable" : "Not Implemented";
    nua_respond(nh, answer, reason, NUTAG_WITH_THIS(nua), TAG_END());
    nua_handle_destroy(nh);
    return;
  }
  if (event == nua_i_message && serverPagerHandler_) {
    auto pager = std::make_shared<ServerPagerMessage>(*this, nh, request);
    try {
      serverPagerHandler_->onMessageArrived(pager->getPagerHandle(), request);
    } catch (const BaseException& e) {
      VKX_DEBUG(kLog,
                "onMessageArrived: " << e.what() << " at " << e.getFile() << ":" << e.getLine());
    }
    // A message the handler left unanswered is taken: nothing about it is in doubt.
    pager->accept(200);
    pager->send();
    return;
  }
  auto handlerIt = outOfDialogHandlers_.find(request.method());
  auto usage = std::make_shared<ServerOutOfDialogReq>(*this, nh, request);
  if (handlerIt == outOfDialogHandlers_.end() || !handlerIt->second) {
    usage->reject(405).addHeader("Allow", masterProfile_ ? masterProfile_->getAllowedMethods()
                                                         : std::string());
    usage->send();
    return;
  }
  try {
    handlerIt->second->onReceivedRequest(usage->getHandle(), request);
  } catch (const BaseException& e) {
    VKX_DEBUG(kLog,
              "onReceivedRequest: " << e.what() << " at " << e.getFile() << ":" << e.getLine());
  }
  // A request the handler left unanswered must not hang the peer's transaction.
  usage->reject(500);
  usage->send();
}

void DialogUsageManager::onNewSubscribe(int status, nua_handle_s* nh, const SipMessage& request,
                                        std::unique_ptr<AppDialogSet> set) {
  if (status >= 200) {
    // The stack has answered it already: an event package that the master profile does not
    // allow gets 489 with Allow-Events from the stack itself.
    VKX_DEBUG(kLog,
              "SUBSCRIBE for \"" << request.event() << "\" answered by the stack: " << status);
    nua_handle_destroy(nh);
    return;
  }
  std::shared_ptr<UserProfile> profile;
  if (set) {
    profile = set->selectUASUserProfile(request);
  }
  ServerSubscriptionHandler* handler = nullptr;
  for (const auto& [event, h] : serverSubscriptionHandlers_) {
    if (h && isEqualNoCase(event, request.event())) {
      handler = h;
      break;
    }
  }
  auto usage = std::make_shared<ServerSubscription>(*this, nh, request, profile, handler);
  if (!handler) {
    usage->reject(489);
    return;
  }
  serverSubscriptions_[usage.get()] = usage;
  nua_handle_bind(nh, reinterpret_cast<nua_hmagic_t*>(usage.get()));
  // Our NOTIFYs go to the account's outbound proxy as next hop, as the session's requests do.
  outboundProxySend(profile, nh, request, true);
  try {
    handler->onNewSubscription(usage->getHandle(), request);
  } catch (const BaseException& e) {
    VKX_DEBUG(kLog,
              "onNewSubscription: " << e.what() << " at " << e.getFile() << ":" << e.getLine());
  }
  // A handler that left the SUBSCRIBE unanswered does not serve this package after all.
  if (!usage->isAnswered()) {
    usage->reject(489);
  }
}

std::shared_ptr<ServerSubscription> DialogUsageManager::findServerSubscription(void* magic) const {
  auto it = serverSubscriptions_.find(static_cast<ServerSubscription*>(magic));
  return it == serverSubscriptions_.end() ? nullptr : it->second;
}

void DialogUsageManager::serverSubscriptionEnded(ServerSubscription* subscription) {
  Bury(serverSubscriptions_, graveyardSubscriptions_, subscription);
}

bool DialogUsageManager::takeTlsLogLine(const std::string& line, TlsRefusal& pending) {
  // The transport's verification callback prints, for each certificate it refuses:
  //   -Error with certificate at depth: 0
  //     issuer   = /CN=...
  //     subject  = /CN=...
  //     err 18:self-signed certificate
  // and then closes the connection without failing the requests queued on it.
  static const std::string kDepth = "-Error with certificate at depth: ";
  static const std::string kIssuer = "  issuer   = ";
  static const std::string kSubject = "  subject  = ";
  static const std::string kError = "  err ";
  if (line.compare(0, kDepth.size(), kDepth) == 0) {
    pending = TlsRefusal{};
    pending.depth = std::atoi(line.c_str() + kDepth.size());
  } else if (pending.depth < 0) {
    return false;
  } else if (line.compare(0, kIssuer.size(), kIssuer) == 0) {
    pending.issuer = line.substr(kIssuer.size());
  } else if (line.compare(0, kSubject.size(), kSubject) == 0) {
    pending.subject = line.substr(kSubject.size());
  } else if (line.compare(0, kError.size(), kError) == 0) {
    pending.code = std::atoi(line.c_str() + kError.size());
    return true;
  }
  return false;
}

void DialogUsageManager::noticeTlsRefusal(const TlsRefusal& refusal) {
  // The transport does not say which connection it refused. When the first registrations
  // waiting over TLS all wait for one server, that server was refused: they fail now with the
  // certificate as their reason (they would otherwise wait for the transaction's time-out).
  // When they wait for several servers, each server is checked afresh and only the
  // registrations of a server that fails its check fail (that check reports its certificate
  // with the right host); should every server pass, the refused one cannot be told apart and
  // all fail, the certificate reported without a host rather than with a wrong one.
  std::map<std::pair<std::string, int>, std::vector<std::shared_ptr<ClientRegistration>>> servers;
  for (const auto& [raw, registration] : registrations_) {
    int port = 0;
    const std::string host = registration->firstTlsHopWaiting(&port);
    if (!host.empty()) {
      servers[{host, port}].push_back(registration);
    }
  }
  VKX_DEBUG(kLog, "TLS: the transport refused a certificate (err "
                      << refusal.code << " depth " << refusal.depth << "); " << servers.size()
                      << " servers awaited");
  // Only registrations still waiting: one answered meanwhile was not refused.
  auto failAll = [](const std::vector<std::shared_ptr<ClientRegistration>>& waiting) {
    for (const auto& registration : waiting) {
      if (!registration->firstTlsHopWaiting().empty()) {
        registration->failLocally(503, "TLS certificate not accepted");
      }
    }
  };
  Security* security = stack_.getSecurity();
  if (servers.size() <= 1 || !tlsRecheck_) {
    const std::string expected = servers.size() == 1 ? servers.begin()->first.first : std::string();
    if (security) {
      security->onStackVerifyFailure(refusal.code, refusal.depth, refusal.subject, refusal.issuer,
                                     expected);
    }
    for (const auto& [server, waiting] : servers) {
      failAll(waiting);
    }
    return;
  }
  struct Verdicts {
    std::size_t left = 0;
    bool anyRefused = false;
    std::vector<std::shared_ptr<ClientRegistration>> all;
  };
  auto verdicts = std::make_shared<Verdicts>();
  verdicts->left = servers.size();
  for (const auto& [server, waiting] : servers) {
    verdicts->all.insert(verdicts->all.end(), waiting.begin(), waiting.end());
  }
  for (const auto& [server, waiting] : servers) {
    VKX_DEBUG(kLog, "TLS: checking " << server.first << ":" << server.second << " again");
    tlsRecheck_(server.first, server.second,
                [this, verdicts, waiting = waiting, refusal, failAll](bool usable) {
                  if (!usable) {
                    verdicts->anyRefused = true;
                    failAll(waiting);
                  }
                  if (--verdicts->left > 0 || verdicts->anyRefused) {
                    return;
                  }
                  VKX_DEBUG(kLog, "TLS: every awaited server passed its check: the refused one "
                                  "is not known");
                  if (Security* s = stack_.getSecurity()) {
                    s->onStackVerifyFailure(refusal.code, refusal.depth, refusal.subject,
                                            refusal.issuer, {});
                  }
                  failAll(verdicts->all);
                });
  }
}

void DialogUsageManager::onConnectionLogLine(const std::string& line) {
  {
    std::lock_guard lock(commandsMutex_);
    if (takeTlsLogLine(line, tlsLines_)) {
      tlsRefusals_.push_back(tlsLines_);
      tlsLines_ = TlsRefusal{};
      return;
    }
  }
  if (line.find("nua_register(") == std::string::npos ||
      line.find(" closed") == std::string::npos) {
    return;
  }
  // Sofia's log calls come inside its own processing on the SIP thread: the loop's next pass
  // (which nextDueMs() makes immediate) takes the line.
  std::lock_guard lock(commandsMutex_);
  closedConnections_.push_back(line);
}

void DialogUsageManager::noticeClosedConnection(const std::string& line) {
  // The stack logs "nua_register(0x...): tport to tcp/127.0.0.1:5070 closed <error>" (nua log
  // level 5) when the connection a registration was made over goes away: the transport, the
  // address and the port of the flow that ended. The stack then refreshes that registration
  // by itself; the notice lets the manager refresh every account on that transport.
  static const std::regex pattern(R"(: tport to ([a-zA-Z]+)/\[?([0-9.]+)\]?:([0-9]+)\S* closed)");
  std::smatch match;
  if (!std::regex_search(line, match, pattern) || !connectionTermination_) {
    return;
  }
  auto notice = std::make_unique<ConnectionTerminated>();
  notice->flow.transport = toTransportType(match[1].str());
  notice->flow.address = match[2].str();
  notice->flow.port = std::atoi(match[3].str().c_str());
  connectionTermination_->post(std::move(notice));
}

} // namespace resip
