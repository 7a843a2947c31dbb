#include "sip_stack.h"

#include "base_exception.h"
#include "log.h"

#include <sofia-sip/nta_tag.h>
#include <sofia-sip/nua.h>
#include <sofia-sip/nua_tag.h>
#include <sofia-sip/sresolv.h>
#include <sofia-sip/su_log.h>
#include <sofia-sip/su_wait.h>
#include <sofia-sip/tport_tag.h>

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>

extern su_log_t nua_log[];
extern su_log_t nta_log[];
// The user agent binds its transports with this routine when it is created; it is exported by
// the library but declared only in its internal header. It binds the transports the tags name
// (NUTAG_URL, NUTAG_SIPS_URL) with the agent's creation tags and adds their contacts to the
// agent's own. Called on the user agent's thread.
extern "C" int nua_stack_init_transport(nua_t* nua, tagi_t const* tags);
extern su_log_t tport_log[];

// The message step of the stack's event loop; exported by the library, declared in a header
// that Debian does not ship.
extern "C" int su_base_port_getmsgs(su_port_t* port);

namespace resip {

namespace {
constexpr const char* kLog = "sofia";

// Receive and send buffer of the UDP socket. Many accounts registering (or refreshing) at once
// get their answers in a burst; the kernel's default buffer (208 kB, where each queued
// datagram is charged well above its size: 1.3 kB for a 500-byte answer on loopback) drops
// the rest of the burst, and each dropped answer costs a retransmission half a second later.
// For an unprivileged process the kernel caps the request at net.core.rmem_max / wmem_max
// and then doubles it, so even the kernel's default cap gives twice the default buffer.
constexpr unsigned kUdpSocketBuffer = 2u << 20;

// The longest message the stack reads, as long as the longest datagram. Over a connection the
// transport gathers a message until it is whole, by default up to megabytes of headers from
// anyone, parsing as it goes; beyond this it stops reading the message and drops it.
constexpr unsigned kMaxMessageBytes = 64u << 10;

// The message that only ends the event loop's wait.
void WakeupMessage(su_root_magic_t*, su_msg_r, su_msg_arg_t*) {}

// Run with the loop's messages, after the pass that sent it: a message left waiting then makes
// the loop's next wait a mere look at the sockets.
void PassAgainMessage(su_root_magic_t*, su_msg_r, su_msg_arg_t* arg) {
  SipStack* stack = nullptr;
  std::memcpy(&stack, arg, sizeof stack);
  stack->wake();
}

void LogBridge(void*, char const* fmt, va_list ap) {
  // Formatting every line of the stack's logs costs about 5 % of the SIP thread's work when
  // many accounts register. The lines go to the debug log only; with that off, only the lines
  // the log observer acts on (a registration's connection closed) are formatted.
  // The transport's lines about a refused certificate are formatted too: a registration
  // waiting on that connection fails at once.
  if (!fmt || (!Log::isLogging(Log::Debug) && !std::strstr(fmt, "closed") &&
               !std::strstr(fmt, "certificate at depth") && std::strncmp(fmt, "  ", 2) != 0)) {
    return;
  }
  // A read the INVITE screen left nothing for (see DatagramScreen) is no news: in a flood it
  // happens at every turn of the loop.
  if (std::strstr(fmt, "su_getmsgsize(): ") || std::strstr(fmt, "recvfrom(): %s")) {
    return;
  }
  char line[2048];
  va_list copy;
  va_copy(copy, ap);
  const int n = std::vsnprintf(line, sizeof line, fmt, copy);
  va_end(copy);
  if (n <= 0) {
    return;
  }
  std::string text(line, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof line - 1));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
    text.pop_back();
  }
  if (!text.empty()) {
    Log::write(Log::Debug, kLog, "sofia", 0, text);
    SipStack::onLogLine(text);
  }
}
} // namespace

std::function<void(const std::string&)>& SipStack::logObserver() {
  static std::function<void(const std::string&)> observer;
  return observer;
}

void SipStack::onLogLine(const std::string& line) {
  if (auto& observer = logObserver()) {
    observer(line);
  }
}

void SipStack::installLogBridge() {
  static std::once_flag once;
  std::call_once(once, [] {
    su_init();
    su_log_redirect(nullptr, &LogBridge, nullptr);
    su_log_redirect(nua_log, &LogBridge, nullptr);
    su_log_redirect(nta_log, &LogBridge, nullptr);
    su_log_redirect(tport_log, &LogBridge, nullptr);
    su_log_set_level(nullptr, 3);
    // nua level 5 carries the notice that a registration's connection closed.
    su_log_set_level(nua_log, 5);
    su_log_set_level(nta_log, 3);
    su_log_set_level(tport_log, 3);
    // Diagnostics: VKX_SOFIA_LOG_LEVEL raises every sofia log to that level.
    if (const char* level = std::getenv("VKX_SOFIA_LOG_LEVEL")) {
      const unsigned n = static_cast<unsigned>(std::atoi(level));
      for (su_log_t* log : {static_cast<su_log_t*>(nullptr), nua_log, nta_log, tport_log}) {
        su_log_set_level(log, n);
      }
    }
  });
}

SipStack::SipStack(Security* security) : security_(security) {
  installLogBridge();
  root_ = su_root_create(nullptr);
  if (root_) {
    // The user agent runs inside this loop, not on a thread of its own.
    su_root_threading(root_, 0);
  }
  // Lookups queued from other threads end the SIP thread's wait.
  dns_.setWakeup([this] { wake(); });
}

SipStack::~SipStack() {
  destroyUserAgent();
  if (root_) {
    obtainThread();
    // Wake-up messages sent after the loop ended still hold the port: deliver them first, or
    // the root's destruction leaves the port and its memory behind.
    su_root_step(root_, 0);
    su_root_destroy(root_);
    root_ = nullptr;
  }
}

void SipStack::addTransports(int udpPort, int tcpPort) {
  if (!root_) {
    throw TransportException("no event loop", __FILE__, __LINE__);
  }
  if (nua_) {
    throw TransportException("transports already added", __FILE__, __LINE__);
  }
  udpPort_ = udpPort;
  tcpPort_ = tcpPort;
  if (!createUserAgent()) {
    const std::string ports =
        std::to_string(udpPort) + (tcpPort ? " / " + std::to_string(tcpPort) : std::string());
    udpPort_ = 0;
    tcpPort_ = 0;
    throw TransportException("cannot bind " + ports, __FILE__, __LINE__);
  }
}

bool SipStack::createUserAgent() {
  std::string udpUrl;
  std::string tcpUrl;
  if (tcpPort_ == udpPort_) {
    udpUrl = "sip:0.0.0.0:" + std::to_string(udpPort_);
  } else {
    udpUrl = "sip:0.0.0.0:" + std::to_string(udpPort_) + ";transport=udp";
    if (tcpPort_ != 0) {
      tcpUrl = "sip:0.0.0.0:" + std::to_string(tcpPort_) + ";transport=tcp";
    }
  }
  const bool tls = tls_.port != 0;
  // The TLS settings travel with the user agent even before it has a TLS transport: a
  // transport added to it later (addTlsTransport) takes them from there.
  const bool tlsSettings = tls || !tls_.passphrase.empty();
  const std::string tlsUrl = tls ? "sips:0.0.0.0:" + std::to_string(tls_.port) : std::string();
  shutdownStatus_ = 0;
  stopping_ = false;
  nua_ = nua_create(
      root_, reinterpret_cast<nua_callback_f>(&SipStack::Callback), this, NUTAG_URL(udpUrl.c_str()),
      TAG_IF(!tcpUrl.empty(), NUTAG_URL(tcpUrl.c_str())),
      TAG_IF(tls, NUTAG_SIPS_URL(tlsUrl.c_str())),
      TAG_IF(tls, TPTAG_CERTIFICATE(tls_.certificateDir.c_str())),
      TAG_IF(!tls_.passphrase.empty(), TPTAG_TLS_PASSPHRASE(tls_.passphrase.c_str())),
      // Peers connecting to us are not asked for a certificate: ordinary clients have none.
      // Servers: the chain and its dates are verified here; the name is judged by the
      // security object's check of the server before the stack is given it, since the
      // transport's own name check knows neither address names nor wildcards.
      TAG_IF(tlsSettings,
             TPTAG_TLS_VERIFY_POLICY(tls_.verifyServer ? TPTLS_VERIFY_OUT : TPTLS_VERIFY_NONE)),
      TAG_IF(tlsSettings, TPTAG_TLS_VERIFY_DEPTH(tls_.verifyDepth)),
      TAG_IF(tlsSettings, TPTAG_TLS_VERIFY_DATE(tls_.verifyServer ? 1 : 0)),
      // Negotiated version; OpenSSL 3 offers nothing below TLS 1.2 at its default level.
      TAG_IF(tlsSettings, TPTAG_TLS_VERSION(0)), TPTAG_UDP_RMEM(kUdpSocketBuffer),
      TPTAG_UDP_WMEM(kUdpSocketBuffer), NTATAG_MAXSIZE(kMaxMessageBytes), NTATAG_CLIENT_RPORT(1),
      TAG_IF(dscp_ >= 0, TPTAG_TOS(dscp_ * 4)), NTATAG_USE_NAPTR(1), NTATAG_USE_SRV(1),
      TAG_IF(dnsRelay_.running(), SRESTAG_RESOLV_CONF(dnsRelay_.resolverFile().c_str())),
      // The once-a-second refresh check may wait while the loop is idle (applyDeferral).
      NUTAG_DEFERRABLE_TIMERS(1),
      // Events go on during a shutdown, so that the answers it waits for end it at once.
      NUTAG_SHUTDOWN_EVENTS(1), TAG_END());
  appliedDeferralMs_ = -1;
  if (nua_) {
    screen_.attach(udpPort_);
  }
  return nua_ != nullptr;
}

bool SipStack::restartUserAgent(const TlsTransportSettings& tls, int shutdownMs) {
  if (!root_ || !nua_) {
    return false;
  }
  // The old user agent ends cleanly so that its sockets are closed before the new one binds;
  // its shutdown advances with the refresh check, which must not wait meanwhile.
  su_root_set_max_defer(root_, UsageLifetimes::kNoDeferral.count());
  appliedDeferralMs_ = UsageLifetimes::kNoDeferral.count();
  restarting_ = true;
  shutdownStatus_ = 0;
  screen_.detach();
  shutdownUserAgent();
  if (!waitForShutdown(shutdownMs)) {
    VKX_WARN(kLog, "SipStack: user agent shutdown did not finish; replacing it anyway");
  }
  releaseUserAgent();
  restarting_ = false;
  tls_ = tls;
  tlsJoined_ = false;
  if (createUserAgent()) {
    return true;
  }
  VKX_DEBUG(kLog, "SipStack: cannot add the TLS transport on port " << tls.port);
  tls_.port = 0;
  if (!createUserAgent()) {
    VKX_ERR(kLog, "SipStack: cannot create the user agent again");
  }
  return false;
}

SipStack::TlsAddResult SipStack::addTlsTransport(const TlsTransportSettings& tls) {
  if (!nua_ || tls_.port != 0 || tls.port == 0 || tls.passphrase != tls_.passphrase ||
      tls.verifyServer != tls_.verifyServer || tls.verifyDepth != tls_.verifyDepth) {
    return TlsAddResult::NeedsRestart;
  }
  // The user agent's own way of binding its transports, as at its creation: the TLS primary
  // joins the running agent (its Via and the contacts the stack offers included), with the
  // TLS settings the agent was created with and the certificate folder given here.
  const std::string url = "sips:0.0.0.0:" + std::to_string(tls.port);
  const tagi_t tags[] = {{NUTAG_SIPS_URL(url.c_str())},
                         {NUTAG_CERTIFICATE_DIR(tls.certificateDir.c_str())},
                         {TAG_END()}};
  if (nua_stack_init_transport(nua_, tags) != 0) {
    VKX_DEBUG(kLog, "SipStack: cannot add the TLS transport on port " << tls.port);
    return TlsAddResult::BindFailed;
  }
  VKX_DEBUG(kLog,
            "SipStack: the TLS transport on port " << tls.port << " joined the running user agent");
  tls_ = tls;
  tlsJoined_ = true;
  return TlsAddResult::Added;
}

void SipStack::obtainThread() {
  if (root_ && !owned_) {
    if (su_root_obtain(root_) != 0) {
      VKX_ERR(kLog, "SipStack: cannot take over the event loop");
    }
    owned_ = true;
  }
}

void SipStack::releaseThread() {
  if (root_ && owned_) {
    su_root_release(root_);
    owned_ = false;
  }
}

void SipStack::runQueuedSignals() {
  if (root_) {
    // Messages only: no sockets are read and no timers run here.
    su_base_port_getmsgs(su_root_task(root_)->sut_port);
  }
}

void SipStack::process(int timeoutMs) {
  if (root_) {
    applyDeferral();
    DatagramScreen::Active screening(&screen_);
    screen_.connections().sweep(ConnectionScreen::Clock::now());
    su_root_step(root_, timeoutMs);
  }
}

namespace {
struct LoopContext {
  SipStack* stack;
  const std::function<long()>* pass;
  su_timer_t* timer;
  bool inPass = false;
};

// Passes run back to back while each leaves work due at once; then the loop waits at least 1 ms.
constexpr int kImmediateRounds = 8;

// Only ends the loop's wait when the pass has work again.
void PassDue(su_root_magic_t*, su_timer_t*, su_timer_arg_t*) {}

} // namespace

void SipStack::runLoop(const std::function<long()>& pass) {
  if (!root_) {
    return;
  }
  LoopContext context{this, &pass, su_timer_create(su_root_task(root_), 0)};
  if (!context.timer || su_root_add_prepoll(root_, &SipStack::Prepoll, &context) != 0) {
    VKX_ERR(kLog, "SipStack: cannot run the event loop");
    su_timer_destroy(context.timer);
    return;
  }
  looping_ = true;
  {
    // Every read of the loop's sockets on this thread, whichever wait it comes from, meets the
    // screen first: the user agent's own task runs in a clone of this root, on its port.
    DatagramScreen::Active screening(&screen_);
    su_root_run(root_);
  }
  looping_ = false;
  su_root_remove_prepoll(root_);
  su_timer_destroy(context.timer);
}

void SipStack::Prepoll(void* magic, su_root_s* root) {
  auto* context = static_cast<LoopContext*>(magic);
  if (context->inPass) {
    return; // a wait inside the pass itself (the user agent's restart)
  }
  context->inPass = true;
  // Connections strangers left behind are closed between the loop's waits, never from inside
  // the transport's own handling of them.
  context->stack->screen_.connections().sweep(ConnectionScreen::Clock::now());
  // Work the pass queued for itself (a command it posted, a timer already due) is done now:
  // the loop's own wait would see neither a message nor a timer for it.
  long wait = (*context->pass)();
  for (int round = 0; wait == 0 && round < kImmediateRounds; ++round) {
    wait = (*context->pass)();
  }
  context->inPass = false;
  if (wait == kStopLoop) {
    su_timer_reset(context->timer);
    su_root_break(root);
    return;
  }
  context->stack->applyDeferral();
  if (wait >= 0) {
    su_timer_set_interval(context->timer, &PassDue, nullptr,
                          static_cast<su_duration_t>(std::max(1L, wait)));
  } else {
    su_timer_reset(context->timer);
  }
}

void SipStack::stopDeferring() {
  deferring_ = false;
  applyDeferral();
}

void SipStack::applyDeferral() {
  const long long deferral =
      deferring_ ? lifetimes_.allowedDeferral(UsageLifetimes::Clock::now()).count() : 0;
  if (root_ && deferral != appliedDeferralMs_) {
    // The loop takes no put-off of zero (it keeps the last one): one millisecond is none.
    su_root_set_max_defer(root_, static_cast<su_duration_t>(std::max(1LL, deferral)));
    appliedDeferralMs_ = deferral;
  }
}

void SipStack::noteLifetimes(int event, int status, nua_handle_s* nh, const sip_s* sip) {
  if (event == nua_r_unregister || event == nua_r_unsubscribe || event == nua_r_unpublish ||
      event == nua_i_terminated || event == nua_r_bye || event == nua_i_bye) {
    lifetimes_.forget(nh);
    return;
  }
  if (!sip || !nh) {
    return;
  }
  const bool answer = status >= 200 && status < 300;
  unsigned long seconds = 0;
  auto shorter = [&seconds](unsigned long value) {
    if (value > 0 && (seconds == 0 || value < seconds)) {
      seconds = value;
    }
  };
  if (answer && sip->sip_expires) {
    shorter(sip->sip_expires->ex_delta);
  }
  if (answer && event == nua_r_register) {
    for (const sip_contact_t* m = sip->sip_contact; m; m = m->m_next) {
      if (m->m_expires) {
        shorter(std::strtoul(m->m_expires, nullptr, 10));
      }
    }
  }
  if (event == nua_i_notify && sip->sip_subscription_state &&
      sip->sip_subscription_state->ss_expires) {
    shorter(std::strtoul(sip->sip_subscription_state->ss_expires, nullptr, 10));
  }
  if (sip->sip_session_expires) {
    shorter(sip->sip_session_expires->x_delta);
  }
  if (seconds > 0) {
    lifetimes_.note(nh, seconds, UsageLifetimes::Clock::now());
  }
}

void SipStack::wake() {
  if (root_) {
    su_msg_r m = SU_MSG_R_INIT;
    if (su_msg_create(m, su_root_task(root_), su_root_task(root_), &WakeupMessage, 0) == 0) {
      su_msg_send(m);
    }
  }
}

void SipStack::passAgainAfterPoll() {
  if (root_) {
    su_msg_r m = SU_MSG_R_INIT;
    if (su_msg_create(m, su_root_task(root_), su_root_task(root_), &PassAgainMessage,
                      sizeof(SipStack*)) == 0) {
      SipStack* self = this;
      std::memcpy(su_msg_data(m), &self, sizeof self);
      su_msg_send(m);
    }
  }
}

void SipStack::admitInvitesFrom(const std::string& address) {
  in_addr a{};
  if (inet_pton(AF_INET, address.c_str(), &a) == 1) {
    screen_.admission().addServer(a.s_addr);
  }
}

bool SipStack::waitForShutdown(int waitMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  while (shutdownStatus_ < 200 && std::chrono::steady_clock::now() < deadline) {
    su_root_step(root_, 20);
  }
  return shutdownStatus_ >= 200;
}

void SipStack::shutdownUserAgent() {
  if (nua_) {
    stopping_ = true;
    nua_shutdown(nua_);
  }
}

void SipStack::releaseUserAgent() {
  if (shutdownStatus_ >= 200) {
    nua_destroy(nua_);
  } else {
    // Released now, it would abort the process, or (once its shutdown has begun) stay as it
    // is anyway: it is left as it stands, and its events reach nobody.
    VKX_WARN(kLog, "SipStack: user agent shutdown did not finish; leaving the user agent");
  }
  nua_ = nullptr;
}

void SipStack::destroyUserAgent() {
  screen_.detach();
  if (!nua_) {
    return;
  }
  obtainThread();
  if (shutdownStatus_ < 200) {
    // The shutdown asked for above the stack may not have ended, or not even have been carried
    // out (the loop stopped first): ask for it where the user agent has not taken one on, and
    // give it a bounded while, its timers not put off.
    su_root_set_max_defer(root_, UsageLifetimes::kNoDeferral.count());
    appliedDeferralMs_ = UsageLifetimes::kNoDeferral.count();
    if (shutdownStatus_ == 0) {
      shutdownUserAgent();
    }
    waitForShutdown(kDestroyShutdownWaitMs);
  }
  releaseUserAgent();
}

void SipStack::Callback(int event, int status, const char* phrase, nua_s* nua, void* magic,
                        nua_handle_s* nh, void* hmagic, const sip_s* sip, const void* tags) {
  auto* self = static_cast<SipStack*>(magic);
  if (self && nua != self->nua_) {
    return; // a user agent left behind (see releaseUserAgent)
  }
  if (self && event == nua_r_shutdown) {
    self->shutdownStatus_ = status;
    if (self->restarting_) {
      return; // the old user agent's own shutdown: nobody above the stack asked for it
    }
  }
  if (self && self->stopping_ && event != nua_r_shutdown) {
    // The user agent's events during its shutdown reach nobody above the stack. A final answer
    // among them (the un-REGISTER's, a BYE's) may be the last thing the shutdown waits for: it
    // looks again now, as its own once-a-second check would (that check a second away at best).
    if (status >= 200 && self->shutdownStatus_ < 200) {
      nua_shutdown(nua);
    }
    return;
  }
  if (self) {
    self->noteLifetimes(event, status, nh, sip);
  }
  if (self && self->sink_) {
    self->sink_->onStackEvent(event, status, phrase, nh, hmagic, sip, tags);
  }
  if (self && self->looping_) {
    // What the event changed above the stack (commands, timers, delayed work) is looked at by
    // the loop's next pass, before it sleeps again.
    self->wake();
  }
}

} // namespace resip
