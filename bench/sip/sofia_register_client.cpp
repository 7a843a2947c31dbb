#include "sofia_register_client.h"

#include "thread_heap_reserve.h"

#include <sofia-sip/msg_header.h>
#include <sofia-sip/nta_tag.h>
#include <sofia-sip/nua.h>
#include <sofia-sip/nua_tag.h>
#include <sofia-sip/sip.h>
#include <sofia-sip/sip_tag.h>
#include <sofia-sip/su_wait.h>
#include <sofia-sip/tport_tag.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>

#include <pthread.h>

namespace vkxbench {

namespace {

// The same socket buffers as the core's, so that neither drops part of the burst of answers.
constexpr unsigned kUdpSocketBuffer = 2u << 20;
// The heap room the core's SIP thread takes per account before a burst.
constexpr std::size_t kHeapPerAccount = 32 * 1024;
// A shutdown the agent does not finish within this is given up (the agent is left as it is).
constexpr su_duration_t kShutdownMs = 4000;

struct Work {
  void (*run)(SofiaRegisterClient*);
  SofiaRegisterClient* client;
};

void RunWork(su_root_magic_t*, su_msg_r message, su_msg_arg_t* arg) {
  (void)message;
  Work work{};
  std::memcpy(&work, arg, sizeof work);
  work.run(work.client);
}

void Callback(nua_event_t event, int status, char const*, nua_t*, nua_magic_t* magic, nua_handle_t*,
              nua_hmagic_t* hmagic, sip_t const* sip, tagi_t[]) {
  static_cast<SofiaRegisterClient*>(static_cast<void*>(magic))->Answer(event, status, hmagic, sip);
}

void GiveUp(su_root_magic_t*, su_timer_t*, su_timer_arg_t* arg) {
  su_root_break(static_cast<su_root_t*>(static_cast<void*>(arg)));
}

std::string RandomHex(std::mt19937_64& random, int digits) {
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  for (int i = 0; i < digits; ++i) {
    text += kHex[random() & 15];
  }
  return text;
}

} // namespace

SofiaRegisterClient::SofiaRegisterClient(int port, int accounts) : port_(port) {
  std::unique_lock lock(mutex_);
  bool ready = false;
  thread_ = std::thread([this, &ready, accounts] {
    pthread_setname_np(pthread_self(), "sofia-client");
    vkx::ThreadHeapReserve heap(static_cast<std::size_t>(accounts) * kHeapPerAccount);
    su_init();
    root_ = su_root_create(nullptr);
    if (root_) {
      // The agent runs in this thread's loop, as the core's does in its SIP thread's.
      su_root_threading(root_, 0);
      const std::string url = "sip:0.0.0.0:" + std::to_string(port_);
      nua_ =
          nua_create(root_, &Callback, reinterpret_cast<nua_magic_t*>(this), NUTAG_URL(url.c_str()),
                     TPTAG_UDP_RMEM(kUdpSocketBuffer), TPTAG_UDP_WMEM(kUdpSocketBuffer),
                     NTATAG_CLIENT_RPORT(1), NUTAG_DEFERRABLE_TIMERS(1), TAG_END());
    }
    pthread_getcpuclockid(pthread_self(), &clock_);
    {
      std::lock_guard lock(mutex_);
      started_ = nua_ != nullptr;
      ready = true;
    }
    changed_.notify_all();
    if (nua_) {
      Run();
    }
    if (root_) {
      su_root_destroy(root_);
    }
    su_deinit();
  });
  changed_.wait(lock, [&ready] { return ready; });
}

SofiaRegisterClient::~SofiaRegisterClient() {
  if (started_) {
    Post(&Stop);
  }
  thread_.join();
}

void SofiaRegisterClient::Run() {
  su_root_run(root_);
  // Stopped: the agent's shutdown goes on until it has ended or its time is up.
  su_timer_t* timer = su_timer_create(su_root_task(root_), 0);
  su_timer_set_interval(timer, &GiveUp, reinterpret_cast<su_timer_arg_t*>(root_), kShutdownMs);
  if (!shutDown_) {
    su_root_run(root_);
  }
  su_timer_destroy(timer);
  if (shutDown_) {
    nua_destroy(nua_);
  } else {
    std::fprintf(stderr, "sofia-sip client: shutdown did not finish\n");
  }
  nua_ = nullptr;
}

void SofiaRegisterClient::Post(void (*work)(SofiaRegisterClient*)) {
  su_msg_r message = SU_MSG_R_INIT;
  if (su_msg_create(message, su_root_task(root_), su_root_task(root_), &RunWork, sizeof(Work)) !=
      0) {
    return;
  }
  const Work w{work, this};
  std::memcpy(su_msg_data(message), &w, sizeof w);
  su_msg_send(message);
}

void SofiaRegisterClient::RegisterAll(const std::vector<Account>& accounts,
                                      const Request& request) {
  {
    std::lock_guard lock(mutex_);
    registered_ = 0;
    removed_ = 0;
    request_ = request;
    pending_ = accounts;
    accountsSent_ = accounts.size();
  }
  Post(&SendAll);
}

void SofiaRegisterClient::SendAll(SofiaRegisterClient* self) {
  for (Registration& r : self->registrations_) {
    nua_handle_destroy(r.handle);
  }
  self->registrations_.clear();
  std::vector<Account> accounts;
  Request request;
  {
    std::lock_guard lock(self->mutex_);
    accounts.swap(self->pending_);
    request = self->request_;
  }
  // The agent's settings as the core gives them.
  nua_set_params(self->nua_,
                 NUTAG_APPL_METHOD("INVITE, REGISTER, PUBLISH, SUBSCRIBE, NOTIFY, OPTIONS, "
                                   "REFER, INFO, MESSAGE"),
                 NUTAG_MEDIA_ENABLE(0), NUTAG_AUTOANSWER(0), NUTAG_AUTOALERT(0),
                 NUTAG_ENABLEMESSAGE(1), NUTAG_AUTO302(0),
                 NUTAG_OUTBOUND("no-options-keepalive, no-validate, no-natify"), TAG_END());
  nua_set_params(self->nua_, SIPTAG_ALLOW_STR(request.allow.c_str()),
                 SIPTAG_SUPPORTED_STR(request.supported.c_str()),
                 SIPTAG_USER_AGENT_STR(request.userAgent.c_str()), TAG_END());
  static std::mt19937_64 random{std::random_device{}()};
  self->registrations_.reserve(accounts.size());
  const std::string registrar = "sip:" + request.registrar;
  const std::string expires = std::to_string(request.expires);
  for (const Account& account : accounts) {
    self->registrations_.push_back({account, nullptr, 0});
    Registration& r = self->registrations_.back();
    const std::string aor = "<sip:" + account.user + "@" + request.registrar + ">";
    const std::string callId = RandomHex(random, 24);
    r.handle =
        nua_handle(self->nua_, reinterpret_cast<nua_hmagic_t*>(&r), SIPTAG_FROM_STR(aor.c_str()),
                   SIPTAG_TO_STR(aor.c_str()), SIPTAG_CALL_ID_STR(callId.c_str()), TAG_END());
    const std::string params = "rinstance=" + RandomHex(random, 16);
    nua_register(
        r.handle, NUTAG_REGISTRAR(URL_STRING_MAKE(registrar.c_str())),
        NUTAG_M_USERNAME(account.user.c_str()), NUTAG_M_PARAMS(params.c_str()),
        SIPTAG_EXPIRES_STR(expires.c_str()),
        TAG_IF(!request.userAgent.empty(), SIPTAG_USER_AGENT_STR(request.userAgent.c_str())),
        TAG_END());
  }
}

void SofiaRegisterClient::Answer(int event, int status, void* registration, const void* message) {
  if (event == nua_r_shutdown) {
    if (status >= 200) {
      shutDown_ = true;
      su_root_break(root_);
    }
    return;
  }
  auto* r = static_cast<Registration*>(registration);
  if (!r || status < 200) {
    return;
  }
  const auto* sip = static_cast<const sip_t*>(message);
  if (event == nua_r_register && (status == 401 || status == 407) && sip && r->challenges == 0) {
    const msg_auth_t* challenge =
        status == 401 ? sip->sip_www_authenticate : sip->sip_proxy_authenticate;
    const char* realm = challenge ? msg_params_find(challenge->au_params, "realm=") : nullptr;
    if (challenge && challenge->au_scheme && realm) {
      ++r->challenges;
      const std::string quoted = realm[0] == '"' ? realm : "\"" + std::string(realm) + "\"";
      const std::string auth = std::string(challenge->au_scheme) + ":" + quoted + ":" +
                               r->account.user + ":" + r->account.password;
      nua_authenticate(r->handle, NUTAG_AUTH(auth.c_str()), TAG_END());
      return;
    }
  }
  std::atomic<int>& counter = event == nua_r_unregister ? removed_ : registered_;
  if (event == nua_r_unregister || (event == nua_r_register && status < 300)) {
    std::lock_guard lock(mutex_);
    ++counter;
  } else if (event == nua_r_register) {
    std::fprintf(stderr, "sofia-sip client: REGISTER of %s answered %d\n", r->account.user.c_str(),
                 status);
  }
  changed_.notify_all();
}

bool SofiaRegisterClient::WaitFor(const std::atomic<int>& counter, int target, int timeoutMs) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                           [&] { return counter >= target; });
}

bool SofiaRegisterClient::WaitRegistered(int timeoutMs) {
  int target = 0;
  {
    std::lock_guard lock(mutex_);
    target = static_cast<int>(accountsSent_);
  }
  return WaitFor(registered_, target, timeoutMs);
}

void SofiaRegisterClient::UnregisterAll(int timeoutMs) {
  int target = 0;
  {
    std::lock_guard lock(mutex_);
    target = static_cast<int>(accountsSent_);
  }
  Post(&RemoveAll);
  WaitFor(removed_, target, timeoutMs);
}

void SofiaRegisterClient::RemoveAll(SofiaRegisterClient* self) {
  for (Registration& r : self->registrations_) {
    nua_unregister(r.handle, TAG_END());
  }
}

void SofiaRegisterClient::Stop(SofiaRegisterClient* self) {
  for (Registration& r : self->registrations_) {
    nua_handle_destroy(r.handle);
  }
  self->registrations_.clear();
  nua_shutdown(self->nua_);
  su_root_break(self->root_);
}

double SofiaRegisterClient::ThreadCpuNs() const {
  timespec t{};
  if (clock_gettime(clock_, &t) != 0) {
    return 0;
  }
  return double(t.tv_sec) * 1e9 + double(t.tv_nsec);
}

} // namespace vkxbench
