// A bare sofia-sip user agent that registers many accounts at once: one nua on a thread of its
// own, one REGISTER handle per account, the registrar's digest challenge answered from the
// account's password at once. It is what the SIP library itself costs for a registration burst,
// without any layer above it, so that a bench can set the core beside it and beside another
// client in the same run.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <time.h>

struct nua_s;
struct nua_handle_s;
struct su_root_s;

namespace vkxbench {

class SofiaRegisterClient {
public:
  struct Account {
    std::string user;
    std::string password;
  };
  // What each REGISTER carries beside the account's own headers: set as the core sets them, so
  // that both send the same request.
  struct Request {
    std::string registrar; // host:port
    std::string contactHost;
    std::string userAgent;
    std::string allow;
    std::string supported;
    int expires = 70;
  };

  // Binds UDP `port` from the client's thread, which first makes resident room in its heap for
  // `accounts` registrations as the core's SIP thread does (see started()).
  SofiaRegisterClient(int port, int accounts);
  ~SofiaRegisterClient();
  SofiaRegisterClient(const SofiaRegisterClient&) = delete;
  SofiaRegisterClient& operator=(const SofiaRegisterClient&) = delete;

  bool started() const { return started_; }

  // Sends every account's first REGISTER from the client's thread in one go, then returns; the
  // answers are taken there as they come.
  void RegisterAll(const std::vector<Account>& accounts, const Request& request);
  // Waits until every account of the last RegisterAll is registered; false after timeoutMs.
  bool WaitRegistered(int timeoutMs);
  int registered() const { return registered_; }
  // Removes the bindings of the last RegisterAll and waits for their answers (bounded).
  void UnregisterAll(int timeoutMs);

  // The CPU time so far (ns) of the client's thread, from its CPU clock.
  double ThreadCpuNs() const;

  // The agent's events, on the client's thread (`sip` is the answer's parsed message).
  void Answer(int event, int status, void* registration, const void* sip);

private:
  struct Registration {
    Account account;
    nua_handle_s* handle = nullptr;
    int challenges = 0;
  };

  void Run();
  // On the client's thread.
  void Post(void (*work)(SofiaRegisterClient*));
  static void SendAll(SofiaRegisterClient* self);
  static void RemoveAll(SofiaRegisterClient* self);
  static void Stop(SofiaRegisterClient* self);
  bool WaitFor(const std::atomic<int>& counter, int target, int timeoutMs);

  int port_;
  std::thread thread_;
  clockid_t clock_{};
  su_root_s* root_ = nullptr;
  nua_s* nua_ = nullptr;
  bool started_ = false;
  bool shutDown_ = false;
  std::vector<Registration> registrations_; // on the client's thread
  // Handed to the client's thread by RegisterAll.
  std::vector<Account> pending_;
  Request request_;
  std::size_t accountsSent_ = 0;
  std::atomic<int> registered_{0};
  std::atomic<int> removed_{0};
  std::mutex mutex_;
  std::condition_variable changed_;
};

} // namespace vkxbench
