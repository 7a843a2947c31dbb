#include "sip_call_manager.h"

#include "body_registry.h"
#include "kpml_request_contents.h"
#include "remotecc_request_contents.h"

#include "core_clock.h"
#include "core_events.h"
#include "error_registry.h"
#include "log.h"
#include "sip_request_source.h"
#include "thread_heap_reserve.h"
#include "vkx_reg_app_dialog_set.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <list>
#include <thread>

namespace {
constexpr const char* kLog = "sip_call_manager";
constexpr int kBindAttempts = 30;
constexpr int kShutdownWaitMs = 4000;
constexpr int kThreadJoinWaitMs = 3000;
// Key-press requests are looked at this often while there are any, and STUN servers while
// they await an answer (their sockets are read when looked at).
constexpr long kHousekeepingPeriodMs = 100;
// The SIP thread's heap grows by about 30 kB per account through a burst of registrations with
// a digest challenge (the stack's handle, its requests and answers; 8 pages measured, 5 without
// the challenge): room taken per account, its pages each mapped once (a page fault costs tens
// of microseconds on a virtual machine), once there are more accounts than these.
constexpr std::size_t kHeapReservePerAccount = 32 * 1024;
constexpr int kAccountsWithoutHeapReserve = 8;
// The room grows in steps of this many accounts, each step mapping only its own pages: the cost
// grows with the accounts, without the up to twice as much room (and page faults) that doubling
// left unused.
constexpr int kHeapReserveStep = 16;

long EarlierWait(long a, long b) {
  if (a < 0) {
    return b;
  }
  return b < 0 ? a : std::min(a, b);
}

bool PortFree(int type, int port) {
  const int fd = socket(AF_INET, type, 0);
  if (fd < 0) {
    return true;
  }
  const int on = 1;
  if (type == SOCK_STREAM) {
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  const bool free = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return free;
}

// RFC 3261 user part characters (unreserved, escaped and user-unreserved).
bool ValidUserPart(const std::string& user) {
  return std::all_of(user.begin(), user.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) ||
           std::string_view("-_.!~*'()%&=+$,;?/").find(c) != std::string_view::npos;
  });
}

bool HasControlChars(const std::string& text) {
  return std::any_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

void CopyTruncated(char* out, int size, const std::string& text) {
  if (!out || size <= 0) {
    return;
  }
  const std::size_t n = std::min<std::size_t>(text.size(), static_cast<std::size_t>(size - 1));
  std::memcpy(out, text.data(), n);
  out[n] = '\0';
}

bool NoRetryStatus(int status) {
  return status == 400 || status == 401 || status == 403 || status == 405 || status == 407;
}
} // namespace

// ---------------------------------------------------------------------------------------
// Construction and the SIP thread

SipCallManager::SipCallManager(CoreEventCallbacks* callbacks, const std::string& userAgent,
                               int sipPort, const Transports& transports)
    : queue_(callbacks), masterProfile_(std::make_shared<resip::MasterProfile>()),
      security_(std::make_unique<NimbaloSecurity>()),
      stack_(std::make_unique<resip::SipStack>(security_.get())), mwiHandler_(queue_),
      contactHandler_(queue_), presenceWatcher_(queue_), kpmlHandler_(queue_), publisher_(queue_),
      dum_(std::make_unique<resip::DialogUsageManager>(*stack_)), dialogHandler_(queue_) {
  udpPort_ = sipPort & 0xFFFF;
  const int tcpRule = transports.tcpPortRule;
  tcpPort_ = tcpRule == -1 ? 0 : (tcpRule == 0 ? udpPort_ : (tcpRule & 0xFFFF));
  const int tlsRule = transports.tlsPortRule;
  tlsPort_ =
      (tcpPort_ == 0 || tlsRule == -1) ? 0 : (tlsRule != 0 ? (tlsRule & 0xFFFF) : tcpPort_ + 1);
  running_ = true;
  started_ = true;
  lastHousekeepingMs_ = vkx::GetTickMs();
  mediaDscp_ = transports.dscp;

  PrepareTlsPassphrase();
  if (udpPort_ != 0) {
    const bool tcpFollowsUdp = tcpPort_ == udpPort_;
    int udpAttempts = 0;
    int tcpAttempts = 0;
    while (udpAttempts < kBindAttempts) {
      try {
        stack_->setTos(mediaDscp_);
        stack_->addTransports(udpPort_, tcpPort_);
        udpTransport_ = true;
        tcpTransport_ = tcpPort_ != 0;
        break;
      } catch (const resip::TransportException& e) {
        VKX_DEBUG(kLog, "SipCallManager: " << e.what());
        if (!PortFree(SOCK_DGRAM, udpPort_) ||
            (tcpFollowsUdp && !PortFree(SOCK_STREAM, tcpPort_))) {
          ++udpAttempts;
          ++udpPort_;
          if (tcpFollowsUdp) {
            tcpPort_ = udpPort_;
          }
        } else if (tcpPort_ != 0 && !PortFree(SOCK_STREAM, tcpPort_)) {
          if (++tcpAttempts >= kBindAttempts) {
            tcpPort_ = 0; // no TCP transport after all
          } else {
            ++tcpPort_;
          }
        } else {
          ++udpAttempts; // neither port is taken: count it against UDP and try again
        }
      }
    }
    if (!udpTransport_) {
      VKX_DEBUG(kLog, "SipCallManager: no UDP transport could be added");
      tcpPort_ = 0;
      tlsPort_ = 0;
    } else if (tcpPort_ == 0) {
      tlsPort_ = 0;
    }
  }

  try {
    mwiHandler_.SetDum(dum_.get());
    contactHandler_.SetDum(dum_.get());
    contactHandler_.SetAccountOfRequest([this](const resip::SipMessage& request) {
      std::lock_guard lock(usersMutex_);
      const SipUser* user = FindAccountForRequest(request);
      return user ? user->GetId() : -1;
    });
    presenceWatcher_.SetDum(dum_.get());
    kpmlHandler_.SetDum(dum_.get());
    publisher_.SetDum(dum_.get());
    dialogHandler_.SetDum(dum_.get());

    ConfigureMasterProfile(userAgent);

    dum_->registerForConnectionTermination(this);
    dum_->setDialogSetHandler(this);
    dum_->setMasterProfile(masterProfile_);
    dum_->setAppDialogSetFactory(std::make_unique<VkxAppDialogSetFactory>(this));
    dum_->setClientAuthManager(true);
    dum_->setKeepAliveManager(true);
    dum_->setClientRegistrationHandler(this);
    dum_->setTlsHopJudge([this](const std::string& host, int port, std::function<void(bool)> done) {
      JudgeTlsHop(host, port, std::move(done));
    });
    dum_->setTlsRecheck([this](const std::string& host, int port, std::function<void(bool)> done) {
      RecheckTlsHop(host, port, std::move(done));
    });

    dum_->addServerSubscriptionHandler("presence", this);
    dum_->addClientSubscriptionHandler("presence", &contactHandler_);
    dum_->addClientSubscriptionHandler(presenceWatcher_.GetPackage(), &presenceWatcher_);
    dum_->addClientSubscriptionHandler(mwiHandler_.GetPackage(), &mwiHandler_);
    dum_->addClientSubscriptionHandler(dialogHandler_.GetPackage(), &dialogHandler_);
    dum_->addClientPublicationHandler("presence", &publisher_);
    dum_->setServerPagerMessageHandler(&contactHandler_);
    dum_->setClientPagerMessageHandler(&contactHandler_);
    dum_->addServerSubscriptionHandler("kpml", &kpmlHandler_);
    for (const char* method : {"OPTIONS", "NOTIFY", "MESSAGE", "REFER"}) {
      dum_->addOutOfDialogHandler(method, this);
    }
    dum_->setInviteSessionHandler(this);
    dum_->addClientSubscriptionHandler("refer", &transferHandler_);
    dum_->applyMasterProfile();
  } catch (const resip::BaseException& e) {
    started_ = false;
    VKX_DEBUG(kLog, "SipCallManager: " << e.what());
  }

  // The constructing thread hands the event loop to the SIP thread.
  stack_->releaseThread();
  if (running_ && started_) {
    run();
  }
}

void SipCallManager::ConfigureMasterProfile(const std::string& userAgent) {
  resip::MasterProfile& p = *masterProfile_;
  p.clearSupportedMethods();
  p.clearSupportedMimeTypes("UPDATE");
  for (const char* method : {"INVITE", "ACK", "CANCEL", "BYE", "NOTIFY", "REFER", "MESSAGE",
                             "OPTIONS", "INFO", "SUBSCRIBE"}) {
    p.addSupportedMethod(method);
  }
  p.validateContentEnabled(false);
  p.validateAcceptEnabled(false);
  using resip::Mime;
  p.addSupportedMimeType("INVITE", resip::SdpContents::getStaticType());
  for (const Mime& m :
       {Mime("application", "pidf+xml"), Mime("message", "sipfrag"), Mime("text", "plain"),
        Mime("application", "simple-message-summary"), Mime("application", "dialog-info+xml")}) {
    p.addSupportedMimeType("NOTIFY", m);
  }
  for (const Mime& m :
       {Mime("text", "plain"), Mime("application", "im-iscomposing+xml"), Mime("text", "html")}) {
    p.addSupportedMimeType("MESSAGE", m);
  }
  p.addSupportedMimeType("INFO", resip::DtmfRelayContents::getStaticType());
  p.addSupportedMimeType("SUBSCRIBE", resip::KpmlRequestContents::getStaticType());
  resip::RegisterBodyTypes();
  for (const char* tag : {"replaces", "norefersub", "extended-refer", "X-cisco-serviceuri"}) {
    p.addSupportedOptionTag(tag);
  }
  p.addAllowedEvent("presence");
  p.addAllowedEvent("kpml");
  p.setAdvertiseAllowEvents(true);
  p.setUserAgent(userAgent);
  p.setDefaultRegistrationTime(70);
  p.setKeepAliveTimeForDatagram(30);
  p.setKeepAliveTimeForStream(30);
  p.setMaximumServerSubscriptionTime(kMaxWatcherExpiry);
  p.addSupportedScheme("sips");
}

SipCallManager::~SipCallManager() {
  Stop();
}

bool SipCallManager::Stop() {
  if (stopped_) {
    return threadEnded_;
  }
  stopped_ = true;
  // TLS server checks under way are not waited for here: one that hangs (up to its bound) would
  // hold back every account's un-REGISTER. Their outcome is moot (the un-registration below
  // drops the registration each was for); they are joined once the SIP thread has ended.
  mwiHandler_.RemoveAll();
  contactHandler_.RemoveAll();
  presenceWatcher_.RemoveAll();
  publisher_.RemoveAll();
  dialogHandler_.RemoveAll();
  HangupAllCalls();
  EndServerSubscriptions();

  for (;;) {
    int id = 0;
    {
      std::lock_guard lock(usersMutex_);
      if (users_.empty()) {
        break;
      }
      id = users_.begin()->first;
    }
    UnregisterUser(id);
    std::lock_guard lock(usersMutex_);
    users_.erase(id);
  }

  if (running_ && started_) {
    dum_->shutdown(this);
    {
      std::unique_lock lock(shutdownMutex_);
      shutdownEnded_.wait_for(lock, std::chrono::milliseconds(kShutdownWaitMs),
                              [this] { return !running_; });
    }
    if (running_) {
      VKX_DEBUG(kLog, "SipCallManager: forcing DUM shutdown");
      dum_->forceShutdown(this);
      running_ = false;
    }
  }
  running_ = false;
  WakeSipThread(); // its loop sees the end at its next pass
  ThreadIf::shutdown();
  // A SIP thread held up inside the stack must not hold up the program's shutdown: after the
  // bound it is left running, and the caller keeps this object (and the stack) alive for it.
  if (!ThreadIf::joinFor(std::chrono::milliseconds(kThreadJoinWaitMs))) {
    VKX_WARN(kLog, "SipCallManager: the SIP thread did not end; leaving it behind");
    threadEnded_ = false;
    return false;
  }
  DropProbes(); // the SIP thread has ended: nothing else reaches them now

  {
    std::lock_guard lock(usersMutex_);
    users_.clear();
    lookups_.clear();
    registrationHandles_.clear();
  }
  {
    std::lock_guard lock(stunMutex_);
    stunLookups_.clear();
  }
  {
    std::lock_guard lock(codecsMutex_);
    defaultCodecs_.clear();
  }
  {
    std::lock_guard lock(timerMutex_);
    timerQueue_.Clear();
  }
  JoinTlsChecks(); // the checks under way, and those started while the stack shut down
  if (!tlsDirectory_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(tlsDirectory_, ignored);
  }
  return true;
}

void SipCallManager::thread() {
  // Named for diagnostics (top -H, per-thread CPU time in the benchmark).
  pthread_setname_np(pthread_self(), "vkx-sip");
  while (running_ && !started_) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (running_) {
    dum_->run([this] { return Pass(); });
  }
  heapReserve_.reset();
  dum_->threadDone();
}

void SipCallManager::ReserveHeapFor(int accounts) {
  if (accounts <= heapReserveAccounts_) {
    return;
  }
  // The larger room is taken while the smaller one is still held, then the smaller one is
  // given back: its room, free and mapped, becomes part of the larger one (and is not written
  // again). Given back first, it would reach the heap's end and be returned to the kernel, to be
  // mapped again page by page.
  heapReserve_ = std::make_unique<vkx::ThreadHeapReserve>(
      static_cast<std::size_t>(accounts) * kHeapReservePerAccount, 64 * 1024, heapReserve_.get());
  heapReserveAccounts_ = accounts;
}

long SipCallManager::Pass() {
  if (!running_) {
    return resip::SipStack::kStopLoop;
  }
  ++sipThreadPasses_;
  // The thread sleeps until the first thing is due: the stack's own timers, this layer's
  // delayed work and lookups, and the housekeeping's timers; commands, datagrams and changes
  // made by other threads end the wait at once.
  try {
    if (HousekeepingWaitMs() == 0) {
      lastHousekeepingMs_ = vkx::GetTickMs();
      Housekeeping();
    }
  } catch (const std::exception& e) {
    VKX_DEBUG(kLog, "Pass: " << e.what());
    const int code = vkx::ReportSipError(27, __LINE__, 0, 0, __FILE__, "SipCallManager::Pass");
    queue_.PostEvent(new vkx::CGeneralFailure(e.what(), code));
  }
  return running_ ? HousekeepingWaitMs() : resip::SipStack::kStopLoop;
}

long SipCallManager::HousekeepingWaitMs() {
  double due = std::min({mwiHandler_.NextTimerDueMs(), contactHandler_.NextTimerDueMs(),
                         presenceWatcher_.NextTimerDueMs(), publisher_.NextTimerDueMs(),
                         dialogHandler_.NextTimerDueMs()});
  {
    std::lock_guard lock(timerMutex_);
    due = std::min(due, timerQueue_.NextDue());
  }
  long wait = -1;
  if (due != std::numeric_limits<double>::infinity()) {
    // A timer due exactly now is not yet due: one millisecond more.
    const double left = due - vkx::GetCoreTime() * 1000.0;
    wait = left <= 0 ? 0 : static_cast<long>(std::ceil(left)) + 1;
  }
  const int now = vkx::GetTickMs();
  const long look = std::max(0L, kHousekeepingPeriodMs - vkx::TickDiff(now, lastHousekeepingMs_));
  if (kpmlHandler_.HasRequests()) {
    wait = EarlierWait(wait, look);
  }
  wait = EarlierWait(wait, StunWaitMs(now, look));
  return EarlierWait(wait, UnansweredCallWaitMs());
}

void SipCallManager::WakeSipThread() {
  if (dum_) {
    dum_->wake();
  }
}

void SipCallManager::Housekeeping() {
  const double nowMs = vkx::GetCoreTime() * 1000.0;
  mwiHandler_.ProcessTimers(nowMs);
  contactHandler_.ProcessTimers(nowMs);
  presenceWatcher_.ProcessTimers(nowMs);
  kpmlHandler_.ProcessTimers(nowMs);
  publisher_.ProcessTimers(nowMs);
  dialogHandler_.ProcessTimers(nowMs);
  PollStunServers();
  ExpireUnansweredCalls();
  std::list<vkx::Timer*> due;
  {
    std::lock_guard lock(timerMutex_);
    timerQueue_.TakeExpired(due, nowMs);
  }
  // Fired outside the timer mutex: a retry takes the users mutex.
  for (vkx::Timer* timer : due) {
    timer->Fire(nowMs);
    delete timer;
  }
}

void SipCallManager::UserRegistrationRetryTimer::Fire(double) {
  VKX_DEBUG(kLog, "Retrying registration for user " << userId_);
  manager_.InternalRegisterUser(userId_, false, true);
}

void SipCallManager::onDumCanBeDeleted() {
  VKX_DEBUG(kLog, "Ready to shutdown DUM");
  {
    std::lock_guard lock(shutdownMutex_);
    running_ = false;
  }
  shutdownEnded_.notify_all();
}

// ---------------------------------------------------------------------------------------
// Accounts

int SipCallManager::AddUser(const char* displayName, const char* userName, const char* password,
                            const char* proxy, const char* domain) {
  const std::string display = displayName ? displayName : "";
  return InternalAddUser(userName, password, proxy, domain, displayName ? display.c_str() : nullptr,
                         true);
}

int SipCallManager::InternalAddUser(const char* userName, const char* password, const char* proxy,
                                    const char* domain, const char* displayName, bool flag) {
  if (!started_ || !userName || !password || !proxy || !domain || !displayName || !*domain ||
      !udpTransport_) {
    return -1;
  }
  try {
    // The texts end up in header fields: nothing may break out of its field.
    if (!ValidUserPart(userName) || HasControlChars(displayName) || HasControlChars(password) ||
        std::strchr(displayName, '"') || std::strchr(displayName, '\\')) {
      throw resip::ParseException("bad characters in the account texts", __FILE__, __LINE__);
    }
    resip::Uri aorUri(std::string("sip:") + domain);
    if (!aorUri.user().empty() || !aorUri.params().empty() || !aorUri.headers().empty()) {
      throw resip::ParseException("domain is not a host", __FILE__, __LINE__);
    }
    aorUri.user() = userName;
    resip::NameAddr aor(aorUri);
    aor.displayName() = displayName;
    VKX_DEBUG(kLog, "InternalAddUser: Aor= " << aor.toString());
    if (*proxy) {
      resip::Uri proxyUri(std::string("sip:") + proxy);
      VKX_DEBUG(kLog, "InternalAddUser: Proxy= " << proxyUri.toString());
    }
  } catch (const resip::ParseException& e) {
    VKX_DEBUG(kLog, "InternalAddUser: invalid input; " << e.what());
    return -1;
  }
  std::lock_guard lock(usersMutex_);
  std::unique_ptr<SipUser> user;
  try {
    user = std::make_unique<SipUser>(dum_.get(), masterProfile_, userName, password, proxy, domain,
                                     displayName, flag);
    const resip::Uri nextHop(user->scheme + ":" +
                             (*proxy ? std::string(proxy) : std::string(domain)));
    if (resip::Uri::isIpv4Address(nextHop.host())) {
      in_addr addr{};
      inet_pton(AF_INET, nextHop.host().c_str(), &addr);
      user->SetResolvedAddress(static_cast<int>(addr.s_addr));
      VKX_DEBUG(kLog, "Resolved " << nextHop.host() << " as numeric IP address");
    } else {
      auto lookup = Resolve(nextHop.host(), this);
      lookups_[lookup.get()] = lookup;
      user->SetDnsResult(lookup.get());
    }
  } catch (const resip::ParseException& e) {
    VKX_DEBUG(kLog, "InternalAddUser: invalid input; " << e.what());
    return -1;
  }
  const int id = user->GetId();
  users_.emplace(id, *user);
  // Room for a burst of registrations of many accounts, taken on the SIP thread ahead of it.
  const int accounts = static_cast<int>(users_.size());
  int asked = heapReserveAsked_;
  if (accounts > kAccountsWithoutHeapReserve && accounts > asked) {
    asked = (accounts + kHeapReserveStep - 1) / kHeapReserveStep * kHeapReserveStep;
    heapReserveAsked_ = asked;
    dum_->post([this, asked] { ReserveHeapFor(asked); });
  }
  return id;
}

int SipCallManager::RemoveUser(int userId) {
  if (!started_) {
    return -2;
  }
  std::lock_guard callsLock(callsMutex_);
  std::lock_guard lock(usersMutex_);
  SipUser* user = FindUser(userId);
  if (!user) {
    return -2;
  }
  // The calls' objects point at the account: it stays while any of them lives.
  for (const auto& [id, call] : calls_) {
    if (call->GetUserId() == userId) {
      VKX_DEBUG(kLog, "RemoveUser: user " << userId << " (" << user->GetUserName()
                                          << ") has active calls");
      return -2;
    }
  }
  VKX_DEBUG(kLog, "RemoveUser: removing " << userId << " (" << user->GetUserName() << ")");
  EraseUserLocked(*user);
  return 0;
}

void SipCallManager::EraseUserLocked(SipUser& account) {
  SipUser* user = &account;
  const int userId = user->GetId();
  tlsCheckUsers_.erase(userId);
  if (user->GetState() == Registered) {
    user->Unregister();
  }
  mwiHandler_.Remove(userId);
  presenceWatcher_.RemovePresence(userId);
  publisher_.Remove(userId);
  if (auto* pending = static_cast<VkxDnsResult*>(user->GetDnsResult())) {
    lookups_.erase(pending);
  }
  for (auto it = registrationHandles_.begin(); it != registrationHandles_.end();) {
    it = it->second == userId ? registrationHandles_.erase(it) : std::next(it);
  }
  users_.erase(userId);
}

int SipCallManager::InternalRegisterUser(int userId, bool force, bool retry) {
  if (!started_) {
    return -2;
  }
  std::lock_guard lock(usersMutex_);
  SipUser* user = FindUser(userId);
  if (!user) {
    return -2;
  }
  const int state = user->GetState();
  if (retry && state != RegistrationFailed) {
    VKX_DEBUG(kLog, "InternalRegisterUser: not retrying for " << userId);
    return 0;
  }
  if (!force && (state == Registered || state == Refreshing || state == Registering)) {
    VKX_DEBUG(kLog, "InternalRegisterUser: already registered/registering; not forcing");
    return 0;
  }
  if (state == Rebinding) {
    VKX_DEBUG(kLog, "InternalRegisterUser: not forcing rport state");
    return 0;
  }
  // A new registration over TLS waits for the check of the server's certificate; a refresh
  // keeps its connection.
  if (state != Registered && state != Refreshing && state != Registering &&
      state != UnregisterPending && StartTlsCheck(*user)) {
    return 0;
  }
  const int result = user->Register();
  IndexRegistrationCallId(*user);
  return result;
}

int SipCallManager::UnregisterUser(int userId) {
  if (!started_) {
    return -2;
  }
  RemoveUserPresence(userId);
  std::lock_guard lock(usersMutex_);
  SipUser* user = FindUser(userId);
  if (!user) {
    return -2;
  }
  if (tlsCheckUsers_.erase(userId) != 0) {
    // The REGISTER waiting for its TLS check is not sent.
    PostRegistrationMessage(ApplMessageType::MsgUserUnregistrationSuccess, *user, nullptr, 0);
    return 0;
  }
  const int r = user->Unregister();
  if (r == 1) {
    return 0;
  }
  if (r == 0) {
    PostRegistrationMessage(ApplMessageType::MsgUserUnregistrationSuccess, *user, nullptr, 0);
    return 0;
  }
  return r;
}

int SipCallManager::UserAddCodec(int userId, int codec) {
  return WithStartedUser(userId, [&](SipUser* user) {
    user->AddCodec(codec);
    return 0;
  });
}

int SipCallManager::UserClearCodecs(int userId) {
  return WithStartedUser(userId, [&](SipUser* user) {
    user->ClearCodecs();
    return 0;
  });
}

void SipCallManager::AddDefaultCodec(int codec) {
  if (!started_) {
    return;
  }
  std::lock_guard lock(codecsMutex_);
  // An id added again moves to the end, as in an account's list.
  std::erase(defaultCodecs_, codec);
  defaultCodecs_.push_back(codec);
}

void SipCallManager::ClearDefaultCodecs() {
  if (!started_) {
    return;
  }
  std::lock_guard lock(codecsMutex_);
  defaultCodecs_.clear();
}

int SipCallManager::SetUserTransport(int userId, int type) {
  if (type < 0 || type > 2) {
    return -2;
  }
  const int result = WithStartedUser(userId, [&](SipUser* user) {
    user->SetTransport(3 - type);
    return 0;
  });
  if (result == 0 && type == 2) {
    OpenTlsTransportWhenPrepared();
  }
  return result;
}

int SipCallManager::SetUserAuthUsername(int userId, const char* name) {
  if (!name) {
    return -2;
  }
  return WithStartedUser(userId, [&](SipUser* user) {
    user->SetAuthUsername(name);
    return 0;
  });
}

int SipCallManager::SetUserRegistrationExpiry(int userId, int seconds) {
  return WithStartedUser(userId, [&](SipUser* user) {
    user->SetRegExpiry(seconds);
    return 0;
  });
}

int SipCallManager::SetUserRport(int userId, int flag) {
  return WithStartedUser(userId, [&](SipUser* user) {
    user->useRport = (flag & 0xFF) != 0;
    user->UpdateProfile();
    return 0;
  });
}

int SipCallManager::SetUserKeepAlive(int userId, int seconds) {
  return WithStartedUser(userId, [&](SipUser* user) {
    user->keepAliveSeconds = seconds;
    user->UpdateProfile();
    return 0;
  });
}

int SipCallManager::SetUserCiscoDevice(int userId, int model, const char* deviceName) {
  if (!deviceName || HasControlChars(deviceName) || std::strchr(deviceName, '"')) {
    return -2;
  }
  return WithStartedUser(userId, [&](SipUser* user) {
    user->ciscoTagsEnabled = true;
    user->SetCiscoDevice(deviceName, model);
    return 0;
  });
}

int SipCallManager::SetUserRegistrationOption(int userId, int flag) {
  return WithStartedUser(userId, [&](SipUser* user) {
    user->registrationOption = flag != 0;
    return 0;
  });
}

SipUser* SipCallManager::FindUser(int userId) {
  auto it = users_.find(userId);
  return it == users_.end() ? nullptr : &it->second;
}

SipUser* SipCallManager::FindUserByRegistrationCallId(const std::string& callId) {
  if (callId.empty()) {
    return nullptr;
  }
  if (auto indexed = userIdsByRegistrationCallId_.find(callId);
      indexed != userIdsByRegistrationCallId_.end()) {
    SipUser* user = FindUser(indexed->second);
    if (user && user->registrationCallId == callId) {
      return user;
    }
  }
  // Not noted (a registration started on a path that does not note it): the walk, once.
  for (auto& [id, user] : users_) {
    if (user.registrationCallId == callId) {
      IndexRegistrationCallId(user);
      return &user;
    }
  }
  return nullptr;
}

SipUser* SipCallManager::FindUserOfRegistration(const resip::ClientRegistrationHandle& handle,
                                                const std::string& callId) {
  // The registration's profile names its account: on each answer of a burst that spares the
  // look-up by Call-ID, whose table is cold by then. The Call-ID must still be the account's.
  if (resip::ClientRegistration* registration = handle.get()) {
    if (const auto* profile =
            dynamic_cast<const SipUser::Profile*>(registration->profile().get())) {
      SipUser* user = FindUser(profile->userId());
      if (user && !callId.empty() && user->registrationCallId == callId) {
        return user;
      }
    }
  }
  return FindUserByRegistrationCallId(callId);
}

void SipCallManager::IndexRegistrationCallId(const SipUser& user) {
  if (user.registrationCallId.empty()) {
    return;
  }
  // Entries left behind are dropped all at once, long before they outnumber the accounts.
  if (userIdsByRegistrationCallId_.size() >= 2 * users_.size() + 64) {
    userIdsByRegistrationCallId_.clear();
  }
  userIdsByRegistrationCallId_[user.registrationCallId] = user.GetId();
}

SipUser* SipCallManager::FindUserByDnsResult(VkxDnsResult* result) {
  for (auto& [id, user] : users_) {
    if (user.GetDnsResult() == result) {
      return &user;
    }
  }
  return nullptr;
}

SipUser* SipCallManager::FindUserByHandle(const resip::ClientRegistrationHandle& handle) {
  auto it = registrationHandles_.find(handle.id());
  return it == registrationHandles_.end() ? nullptr : FindUser(it->second);
}

void SipCallManager::MapHandle(SipUser& user, const resip::ClientRegistrationHandle& handle) {
  registrationHandles_[handle.id()] = user.GetId();
}

void SipCallManager::UnmapHandle(const resip::ClientRegistrationHandle& handle) {
  registrationHandles_.erase(handle.id());
}

// ---------------------------------------------------------------------------------------
// Matching requests to accounts

SipUser* SipCallManager::FindAccountForRequest(const resip::SipMessage& request) {
  using resip::isEqualNoCase;
  const resip::Uri& ruri = request.requestUri();
  const std::string rinstance = ruri.param("rinstance");
  if (!rinstance.empty()) {
    for (auto& [id, user] : users_) {
      if (isEqualNoCase(user.contactRinstance, rinstance)) {
        VKX_DEBUG(kLog, "User matched by RURI rinstance " << ruri.toString() << ", user "
                                                          << user.aor.toString());
        return &user;
      }
    }
  }
  if (request.hasTo()) {
    const resip::Uri& to = request.to().uri();
    for (auto& [id, user] : users_) {
      if (user.IsEnabled() && user.aor.uri() == to) {
        VKX_DEBUG(kLog,
                  "User matched by To: uri " << to.toString() << " = " << user.aor.toString());
        return &user;
      }
    }
    for (auto& [id, user] : users_) {
      const resip::Uri& a = user.aor.uri();
      if (user.IsEnabled() && isEqualNoCase(a.host(), to.host()) &&
          (isEqualNoCase(a.user(), ruri.user()) || isEqualNoCase(a.user(), to.user()))) {
        VKX_DEBUG(kLog, "User matched by RURI/to user w/ To host: RURI= "
                            << ruri.toString() << " To: " << to.toString()
                            << " User: " << user.aor.toString());
        return &user;
      }
    }
  }
  if (!request.vias().empty()) {
    const std::string& viaHost = request.vias().front().host;
    for (auto& [id, user] : users_) {
      const resip::Uri& a = user.aor.uri();
      if (user.IsEnabled() && isEqualNoCase(a.user(), ruri.user()) &&
          isEqualNoCase(a.host(), viaHost)) {
        VKX_DEBUG(kLog,
                  "User matched by RURI and host " << viaHost << " : " << user.aor.toString());
        return &user;
      }
    }
  }
  for (auto& [id, user] : users_) {
    if (user.IsEnabled() && isEqualNoCase(user.GetUserName(), ruri.user())) {
      VKX_DEBUG(kLog, "User matched by id: " << user.GetUserName());
      return &user;
    }
  }
  return nullptr;
}

std::shared_ptr<resip::UserProfile>
SipCallManager::SelectProfile(const resip::SipMessage& request) {
  std::lock_guard lock(usersMutex_);
  if (SipUser* user = FindAccountForRequest(request)) {
    user->UpdateProfile();
    return user->profile;
  }
  VKX_DEBUG(kLog, "User not found; returning master profile");
  return masterProfile_;
}

// ---------------------------------------------------------------------------------------
// Registration outcomes

void SipCallManager::PostRegistrationMessage(ApplMessageType type, const SipUser& user,
                                             const char* text, int value) {
  sMessageData_tag* m = NewMessage(type);
  if (!m) {
    return;
  }
  m->w[2] = user.GetId();
  switch (type) {
  case ApplMessageType::MsgUserRegistrationSuccess:
    m->w[3] = 1;
    m->w[4] = 0;
    m->setText(5, text);
    m->w[6] = -1;
    m->w[7] = -1;
    break;
  case ApplMessageType::MsgUserUnregistrationSuccess:
    m->w[3] = 0;
    m->w[4] = 0;
    break;
  case ApplMessageType::MsgUserRegistrationFailure: {
    const int state = user.GetState();
    m->w[3] = (state == Registering || state == Refreshing) ? 1 : (state == Unregistering ? 0 : -1);
    if (m->w[3] == -1) {
      VKX_DEBUG(kLog, "SendNotification (EVENT_REGISTRATION_ERROR): User is in unknown state");
    }
    m->w[4] = value;
    break;
  }
  default:
    break;
  }
  queue_.PostMessage(m);
}

int SipCallManager::ReportResponse(const char* context, const resip::SipMessage& response,
                                   int userId) {
  vkx::SipFailure failure;
  failure.isResponse = response.statusCode() != 0;
  failure.fromNetwork = response.isFromWire();
  failure.status = response.statusCode();
  failure.reason = response.reason();
  return vkx::ReportSipResponseError(context, failure, vkx::kScopeAccount, userId, __FILE__,
                                     __LINE__);
}

void SipCallManager::StoreSuccess(SipUser& user, const resip::ClientRegistrationHandle& handle,
                                  const resip::SipMessage& response) {
  user.SetState(Registered);
  user.registration = handle;
  MapHandle(user, handle);
  user.registrationFlow = response.getSource();
  // Calls for the account come through its registrar or proxy: a stranger's INVITE flood
  // does not use up their budget.
  stack_->admitInvitesFrom(user.registrationFlow.address);
  user.SetRetryFactor(2);
}

void SipCallManager::onSuccess(resip::ClientRegistrationHandle handle,
                               const resip::SipMessage& response) {
  if (VkxRegAppDialogSet* set = VkxRegAppDialogSet::Of(handle)) {
    set->onSuccess(handle, response);
    return;
  }
  std::lock_guard lock(usersMutex_);
  SipUser* user = FindUserOfRegistration(handle, response.callId());
  if (!user) {
    VKX_DEBUG(kLog, "onSuccess: no account for " << response.brief());
    return;
  }
  const int state = user->GetState();
  const bool registering =
      state == Registering || state == Refreshing || state == RebindRegistering;
  if (registering && !response.vias().empty() && user->useRport) {
    const resip::Via& via = response.vias().front();
    int rport = via.rport();
    std::string received = via.received();
    if (rport != 0 || !received.empty()) {
      const int viaPort = via.port != 0 ? via.port : (via.protocol == "TLS" ? 5061 : 5060);
      VKX_DEBUG(kLog, "onSuccess: got rport= " << rport << " received= " << received);
      VKX_DEBUG(kLog, "onSuccess: my host= " << via.host << ":" << viaPort);
      if (user->receivedPort != 0 || !user->receivedAddress.empty()) {
        VKX_DEBUG(kLog, "onSuccess: last rport= " << user->receivedPort
                                                  << " received= " << user->receivedAddress);
      }
      const bool differs =
          (!received.empty() && received != via.host) || (rport != 0 && rport != viaPort);
      if (differs) {
        if (rport == user->receivedPort && received == user->receivedAddress) {
          VKX_DEBUG(kLog, "onSuccess: will not re-bind the previous contact");
        } else if (state == RebindRegistering) {
          VKX_DEBUG(kLog, "onSuccess: binding differs after rport, giving up");
        } else {
          VKX_DEBUG(kLog, "onSuccess: dropping binding");
          if (rport == 0) {
            rport = viaPort;
          }
          if (received.empty()) {
            received = via.host;
          }
          user->SetRportAddress(received, rport);
          user->SetState(Rebinding);
          user->registration = handle;
          MapHandle(*user, handle);
          try {
            if (auto reg = handle.lock()) {
              reg->removeMyBindings(true);
            }
          } catch (const resip::UsageUseException&) {
            VKX_DEBUG(kLog, "onSuccess: already removing");
          }
          return;
        }
      }
    }
  }
  if (registering) {
    StoreSuccess(*user, handle, response);
    const std::string aor = response.from().uri().getAor();
    PostRegistrationMessage(ApplMessageType::MsgUserRegistrationSuccess, *user, aor.c_str(), 0);
    if (user->registrationOption) {
      resip::ClientRegistration* registration = handle.get();
      queue_.PostEvent(
          MakeHeadersEvent(user->GetId(), false,
                           registration ? registration->answerWithHeaders(response) : response));
    }
  } else if (state == UnregisterPending) {
    StoreSuccess(*user, handle, response);
    if (user->Unregister() == 0) {
      PostRegistrationMessage(ApplMessageType::MsgUserUnregistrationSuccess, *user, nullptr, 0);
    }
  }
}

void SipCallManager::onRemoved(resip::ClientRegistrationHandle handle,
                               const resip::SipMessage& response) {
  if (VkxRegAppDialogSet* set = VkxRegAppDialogSet::Of(handle)) {
    set->onRemoved(handle, response);
    return;
  }
  std::lock_guard lock(usersMutex_);
  SipUser* user = FindUserByHandle(handle);
  if (!user) {
    return;
  }
  const int state = user->GetState();
  if (state == Registered || state == RegistrationFailed || state == Unregistering) {
    PostRegistrationMessage(ApplMessageType::MsgUserUnregistrationSuccess, *user, nullptr, 0);
  }
  user->registration = resip::ClientRegistrationHandle();
  user->registrationDialogSet = nullptr;
  UnmapHandle(handle);
  if (state == Rebinding) {
    VKX_DEBUG(kLog, "onRemoved: binding dropped; fixing");
    user->Register();
  } else {
    user->SetState(Unregistered);
  }
}

void SipCallManager::onFailure(resip::ClientRegistrationHandle handle,
                               const resip::SipMessage& response) {
  if (VkxRegAppDialogSet* set = VkxRegAppDialogSet::Of(handle)) {
    set->onFailure(handle, response);
    return;
  }
  int retryUser = 0;
  double dueMs = 0;
  {
    std::lock_guard lock(usersMutex_);
    SipUser* user = FindUserByHandle(handle);
    if (!user) {
      user = FindUserByRegistrationCallId(response.callId());
    }
    if (!user) {
      return;
    }
    user->registration = resip::ClientRegistrationHandle();
    user->registrationDialogSet = nullptr;
    UnmapHandle(handle);
    const int state = user->GetState();
    if (state == UnregisterPending || state == Unregistered || state == Unregistering) {
      PostRegistrationMessage(ApplMessageType::MsgUserUnregistrationSuccess, *user, nullptr, 0);
      user->SetState(Unregistered);
      return;
    }
    if (state == Rebinding) {
      // The old binding could not be removed; the new one is registered all the same.
      VKX_DEBUG(kLog, "onFailure: binding removal failed; registering again");
      user->Register();
      return;
    }
    if (state != Registered && state != Registering && state != Refreshing &&
        state != RebindRegistering) {
      VKX_DEBUG(kLog, "SipCallManager::onFailure: unknown user state");
      return;
    }
    const int cause = ReportResponse("SipCallManager::onFailure", response, user->GetId());
    PostRegistrationMessage(ApplMessageType::MsgUserRegistrationFailure, *user, nullptr, cause);
    user->SetState(RegistrationFailed);
    if (NoRetryStatus(response.statusCode())) {
      VKX_DEBUG(kLog, "onFailure: no automatic retry for this code");
      return;
    }
    const int delay = user->GetRetryFactor();
    VKX_DEBUG(kLog, "onFailure: will retry automatically after " << delay << " seconds");
    queue_.PostEvent(new vkx::CRegistrationRetrying(user->GetId(), 1, delay));
    if (delay < 32) {
      user->SetRetryFactor(delay * 2);
    }
    retryUser = user->GetId();
    dueMs = (vkx::GetCoreTime() + delay) * 1000.0;
  }
  {
    std::lock_guard lock(timerMutex_);
    timerQueue_.Add(new UserRegistrationRetryTimer(*this, retryUser, dueMs));
  }
  WakeSipThread();
}

int SipCallManager::onRequestRetry(resip::ClientRegistrationHandle handle, int retrySeconds,
                                   const resip::SipMessage& response) {
  if (VkxRegAppDialogSet* set = VkxRegAppDialogSet::Of(handle)) {
    return set->onRequestRetry(handle, retrySeconds, response);
  }
  std::lock_guard lock(usersMutex_);
  SipUser* user = FindUserByHandle(handle);
  if (!user) {
    user = FindUserByRegistrationCallId(response.callId());
  }
  if (!user) {
    return -1;
  }
  int state = user->GetState();
  if (state == Unregistering || state == UnregisterPending) {
    return -1;
  }
  if (!user->registration.isValid()) {
    user->registration = handle;
    MapHandle(*user, handle);
  }
  if (state == Registered) {
    user->SetState(Refreshing);
    state = Refreshing;
  }
  if (state != Registering && state != Refreshing) {
    VKX_DEBUG(kLog, "SipCallManager::onRequestRetry: invalid user state");
    return -1;
  }
  int answer = user->GetRetryFactor();
  if (answer < 32) {
    user->SetRetryFactor(answer * 2);
  }
  answer = std::max(answer, retrySeconds);
  const int cause = ReportResponse("SipCallManager::onRequestRetry", response, user->GetId());
  PostRegistrationMessage(ApplMessageType::MsgUserRegistrationFailure, *user, nullptr, cause);
  queue_.PostEvent(new vkx::CRegistrationRetrying(user->GetId(), 1, answer));
  return answer;
}

// ---------------------------------------------------------------------------------------
// Out-of-dialog requests

void SipCallManager::onReceivedRequest(resip::ServerOutOfDialogReqHandle handle,
                                       const resip::SipMessage& request) {
  VKX_DEBUG(kLog, "onReceivedRequest: " << request.brief());
  auto usage = handle.lock();
  if (!usage) {
    return;
  }
  const std::string& method = request.method();
  if (method == "OPTIONS") {
    usage->answerOptions();
    usage->send();
    return;
  }
  if (method == "NOTIFY") {
    if (request.event().empty()) {
      VKX_DEBUG(kLog, "onReceivedRequest: NOTIFY without Event");
    } else {
      VKX_DEBUG(kLog, "onReceivedRequest: NOTIFY for " << request.event());
      std::lock_guard lock(usersMutex_);
      SipUser* user = FindAccountForRequest(request);
      if (!user) {
        VKX_DEBUG(kLog, "onReceivedRequest(NOTIFY): can't match user for " << request.brief());
      } else if (request.event() == "message-summary") {
        // Only the account's own registrar or proxy may tell it about waiting messages.
        if (!FromAccountServer(*user, request.getSource())) {
          VKX_WARN(kLog, "onReceivedRequest(NOTIFY): refused message-summary from "
                             << request.getSource().toString());
          usage->reject(403);
          usage->send();
          return;
        }
        SipMwiHandler::ParseMwiSendEvent(request.getContents(), user->GetId(), queue_);
      }
    }
  } else if (method == "REFER") {
    VKX_DEBUG(kLog, "onReceivedRequest: REFER");
    if (!request.body().empty()) {
      VKX_DEBUG(kLog, "onReceivedRequest(REFER): got body: " << request.body());
    }
    // Outside a dialog only an account's own registrar or proxy may refer us anywhere, and
    // only where we know it is the sender: over a connection (TCP or TLS), whose source
    // cannot be forged without its handshake, or, over UDP, where any source address can be
    // forged, when the REFER names a dialog we hold, which only a party to it knows. A
    // stranger's REFER is refused before anything acts on the addresses it names.
    bool trusted = false;
    {
      std::lock_guard lock(usersMutex_);
      const SipUser* user = FindAccountForRequest(request);
      trusted = user && FromAccountServer(*user, request.getSource());
    }
    if (trusted && request.getSource().transport == resip::UDP && !NamesOurDialog(request)) {
      VKX_WARN(kLog, "onReceivedRequest(REFER): refused REFER over UDP naming no dialog of ours");
      trusted = false;
    }
    if (!trusted) {
      VKX_WARN(kLog,
               "onReceivedRequest(REFER): refused REFER from " << request.getSource().toString());
      usage->reject(403);
      usage->send();
      return;
    }
    if (resip::isEqualNoCase(request.contentType(), resip::RemoteccRequestContents::kMimeType) &&
        !HandleRemoteCallControl(request)) {
      usage->reject(403);
      usage->send();
      return;
    }
  }
  usage->accept(200);
  usage->send();
}

bool SipCallManager::NamesOurDialog(const resip::SipMessage& request) {
  if (!resip::isEqualNoCase(request.contentType(), resip::RemoteccRequestContents::kMimeType)) {
    return false;
  }
  try {
    const resip::RemoteccRequestContents contents =
        resip::RemoteccRequestContents::parse(request.body());
    for (const auto& command : contents.commands()) {
      const auto* status =
          dynamic_cast<const resip::RemoteccRequestContents::StatusLineUpdateReqCommand*>(
              command.get());
      if (status && status->hasDialogId &&
          dum_->findInviteSession(status->callId, status->localTag, status->remoteTag).isValid()) {
        return true;
      }
    }
  } catch (const resip::BaseException&) {
  }
  return false;
}

bool SipCallManager::HandleRemoteCallControl(const resip::SipMessage& request) {
  std::vector<std::shared_ptr<resip::RemoteccRequestContents::Command>> commands;
  std::vector<resip::InviteSessionHandle> busySessions;
  {
    std::lock_guard lock(usersMutex_);
    SipUser* user = FindAccountForRequest(request);
    if (!user) {
      VKX_DEBUG(kLog, "onReceivedRequest(REFER): can't find user for request");
      return true;
    }
    // Remote call control acts on the account's calls and settings: only the account's own
    // registrar or proxy may send it.
    if (!FromAccountServer(*user, request.getSource())) {
      VKX_WARN(kLog, "onReceivedRequest(REFER): refused remote call control from "
                         << request.getSource().toString());
      return false;
    }
    try {
      commands = resip::RemoteccRequestContents::parse(request.body()).commands();
    } catch (const resip::BaseException&) {
      VKX_DEBUG(kLog, "onReceivedRequest(REFER): can't parse remotecc-request");
      return true;
    }
    for (const auto& command : commands) {
      if (auto* forward =
              dynamic_cast<resip::RemoteccRequestContents::CFwdAllUpdateCommand*>(command.get())) {
        VKX_DEBUG(kLog, "onReceivedRequest(REFER): CFwdAllUpdate");
        queue_.PostEvent(
            new vkx::CCiscoServerFwd(user->GetId(), static_cast<int>(forward->lineNumber),
                                     forward->forwardAddress.c_str(), forward->toVoicemail));
      } else if (auto* status =
                     dynamic_cast<resip::RemoteccRequestContents::StatusLineUpdateReqCommand*>(
                         command.get())) {
        VKX_DEBUG(kLog, "onReceivedRequest(REFER): StatusLineUpdateReq");
        if (status->action != 0 || status->statusText != "busy" || !status->hasDialogId) {
          continue;
        }
        const std::string dialogId =
            status->callId + ";" + status->localTag + ";" + status->remoteTag;
        VKX_DEBUG(kLog, "searching for invite session with dialogId= " << dialogId);
        auto session = dum_->findInviteSession(status->callId, status->localTag, status->remoteTag);
        if (!session.isValid()) {
          VKX_DEBUG(kLog, "session not found");
          continue;
        }
        // The call is looked up once the accounts are unlocked (calls before users).
        busySessions.push_back(session);
      }
    }
  }
  std::vector<int> toHangUp;
  {
    std::lock_guard lock(callsMutex_);
    for (const auto& session : busySessions) {
      if (SipCall* call = FindCallBySession(session)) {
        const int code = ReportCallError(4, *call, "SipCallManager::onReceivedRequest");
        SendNotification(ApplMessageType::MsgCallRejected, *call, code);
        toHangUp.push_back(call->GetCallId());
      }
    }
  }
  for (const int id : toHangUp) {
    CallHangup(id);
  }
  return true;
}

// ---------------------------------------------------------------------------------------
// Connection loss, DNS and URIs

void SipCallManager::post(std::unique_ptr<resip::ConnectionTerminated> notice) {
  if (!notice) {
    return;
  }
  const resip::Tuple& flow = notice->flow;
  VKX_DEBUG(kLog, "Got connection terminated message for " << flow.toString());
  std::lock_guard lock(usersMutex_);
  for (auto& [id, user] : users_) {
    if (user.transport != flow.transport) {
      continue;
    }
    if (user.registrationFlow.address == flow.address && user.registrationFlow.port == flow.port) {
      VKX_DEBUG(kLog, "Matched user's source tuple, aor= " << user.aor.toString());
    } else {
      const int port = user.aor.uri().port() != 0 ? user.aor.uri().port()
                                                  : (user.transport == resip::TLS ? 5061 : 5060);
      const std::string& target = flow.targetDomain.empty() ? flow.address : flow.targetDomain;
      if (flow.port == port && resip::isEqualNoCase(target, user.aor.uri().host())) {
        VKX_DEBUG(kLog, "Matched user aor= " << user.aor.toString());
      }
    }
    if (user.GetState() == Registered) {
      VKX_DEBUG(kLog, "Forcing refresh...");
      user.Register();
    }
  }
}

std::shared_ptr<VkxDnsResult> SipCallManager::Resolve(const std::string& host,
                                                      VkxDnsHandler* handler) {
  return std::make_shared<VkxDnsResult>(host, stack_->getDnsStub(), handler);
}

void SipCallManager::onDnsResult(VkxDnsResult* result) {
  VKX_DEBUG(kLog, "SipCallManager::onDnsResult");
  if (!result) {
    return;
  }
  if (OnStunLookupDone(result, true)) {
    return;
  }
  std::lock_guard lock(usersMutex_);
  if (SipUser* user = FindUserByDnsResult(result)) {
    user->SetResolvedAddress(static_cast<int>(result->address()));
    user->SetDnsResult(nullptr);
  }
  lookups_.erase(result);
}

void SipCallManager::onDnsFailed(VkxDnsResult* result) {
  VKX_DEBUG(kLog, "SipCallManager::onDnsFailed");
  if (!result) {
    return;
  }
  if (OnStunLookupDone(result, false)) {
    return;
  }
  std::lock_guard lock(usersMutex_);
  if (SipUser* user = FindUserByDnsResult(result)) {
    user->SetDnsResult(nullptr);
  }
  lookups_.erase(result);
}

int SipCallManager::ResetDns() {
  VKX_DEBUG(kLog, "ResetDns: posting reset command");
  stack_->getDnsStub().reset();
  return 0;
}

int SipCallManager::ParseSipUri(const char* uri, char* scheme, int schemeSize, char* user,
                                int userSize) {
  if (!uri) {
    return -1;
  }
  VKX_DEBUG(kLog, "ParseSipUri: parsing " << uri);
  resip::Uri parsed;
  try {
    parsed = resip::NameAddr(uri).uri();
  } catch (const resip::ParseException&) {
    VKX_DEBUG(kLog, "ParseSipUri: AOR parse failed");
    try {
      parsed = resip::Uri(uri);
    } catch (const resip::ParseException&) {
      VKX_DEBUG(kLog, "ParseSipUri: Uri parse failed");
      return -2;
    }
  }
  CopyTruncated(scheme, schemeSize, parsed.scheme());
  CopyTruncated(user, userSize, parsed.user());
  return 0;
}

int SipCallManager::AddVideoResolution(int width, int height, float frameRate) {
  videoResolutions_.emplace_back(width, height, frameRate);
  return 0;
}
