// The call manager owns the users and calls of every protocol except SIP by integer id, the
// protocol managers that create them, the core's timer queue, and the deferred removal of
// users and calls that reported themselves dead.
#pragma once

#include "appl_event_queue.h"
#include "protocol_manager.h"
#include "timer_queue.h"
#include "user2_base.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <limits>
#include <map>
#include <set>

namespace vkx {

class ObjectManager {
public:
  // Grants access to the user map while the manager's object lock is held.
  class UsersHandle {
  public:
    virtual ~UsersHandle() = default;
    virtual std::map<int, std::shared_ptr<User2>>& users() = 0;
  };

  virtual ~ObjectManager() = default;
  virtual void MarkUserDead(int userId) = 0;
  virtual void MarkCallDead(int callId) = 0;
  virtual std::unique_ptr<UsersHandle> LockUsers() = 0;
  virtual void AddCall(const std::shared_ptr<Call2>& call) = 0;
  virtual bool FindUser(int userId, std::shared_ptr<User2>& out) = 0;
  virtual bool FindCall(int callId, std::shared_ptr<Call2>& out) = 0;
  virtual bool FindProtocol(int family, std::shared_ptr<ProtocolManager>& out) = 0;
  virtual void AddTimer(Timer* timer) = 0;
  virtual int GetGlobalOption2() = 0;
};

class CallManager;

// How a protocol family comes to life: its manager is created, registered, given the user
// agent and then started on the port. A family without a factory cannot be added.
struct ProtocolFactory {
  std::function<std::shared_ptr<ProtocolManager>(CallManager&, ApplEventQueue&,
                                                 const std::shared_ptr<User2>&)>
      create;
  std::function<int(ProtocolManager&, int port)> start;
};

// The factories built into the library for IAX2 (1) and RTSP (3); empty for any other family.
ProtocolFactory BuiltInProtocolFactory(int family);

// Result meaning "this id is not the call manager's": the entries then ask the SIP user agent.
inline constexpr int kNotOwned = -4;

class CallManager final : public ObjectManager {
public:
  // `globalOption2` reads the core-wide value behind GetGlobalOption2.
  explicit CallManager(CoreEventCallbacks* callbacks, std::function<int()> globalOption2 = {});
  ~CallManager() override;

  void MarkUserDead(int userId) override;
  void MarkCallDead(int callId) override;
  std::unique_ptr<UsersHandle> LockUsers() override;
  void AddCall(const std::shared_ptr<Call2>& call) override;
  bool FindUser(int userId, std::shared_ptr<User2>& out) override;
  bool FindCall(int callId, std::shared_ptr<Call2>& out) override;
  bool FindProtocol(int family, std::shared_ptr<ProtocolManager>& out) override;
  void AddTimer(Timer* timer) override;
  int GetGlobalOption2() override;

  int AddProtocol(int family, int port);
  int AddUser(int family, const char* value1, const char* value2, const char* value3,
              const char* value4, const char* value5, int value6, int* outUserId);
  int RemoveUser(int userId);
  int CreateCall(int userId, int* outCallId);
  int RemoveCall(int callId);
  void SetMediaDscp(int dscp);
  void SetSignalingDscp(int dscp);
  void SetUserAgent(const char* text);

  // Drains the manager's queue, fires due timers and removes dead users and calls.
  void Poll();
  // From now on the queue's posts and each user or call reported dead ring `bell`.
  void RingOnWork(PostBell* bell);
  // Whether a timer waits to fire: the poll must then look at the clock, rung or not.
  bool TimersArmed() const {
    return nextDueMs_.load(std::memory_order_acquire) != std::numeric_limits<double>::infinity();
  }
  // Tells every call and user to stop and waits at most 2000 ms for them to report dead.
  void Shutdown();

  ApplEventQueue& queue() { return queue_; }
  const std::shared_ptr<User2Default>& defaultUser() const { return defaultUser_; }
  void SetProtocolFactory(int family, ProtocolFactory factory);
  std::size_t UserCount();
  std::size_t CallCount();

private:
  void RingBell();
  void RemoveDead(const std::set<int>& users, const std::set<int>& calls);

  ApplEventQueue queue_;
  std::map<int, std::shared_ptr<ProtocolManager>> protocols_;
  std::map<int, std::shared_ptr<User2>> users_;
  std::map<int, std::shared_ptr<Call2>> calls_;
  std::mutex objectsMutex_;
  std::mutex protocolAddMutex_; // taken before objectsMutex_
  std::mutex timerMutex_;
  TimerQueue timers_;
  // The earliest due time in timers_, and whether a dead user or call waits to be removed;
  // both written under their mutex. The poll, twenty times a second, reads them and takes
  // neither lock while no timer is due and nothing died.
  std::atomic<double> nextDueMs_{std::numeric_limits<double>::infinity()};
  std::atomic<bool> deadReported_{false};
  std::atomic<PostBell*> bell_{nullptr};
  std::set<int> deadUsers_;
  std::set<int> deadCalls_;
  std::mutex deadMutex_;
  std::condition_variable deadSignal_;
  std::string userAgent_;
  int mediaDscp_ = -1;
  int signallingDscp_ = -1;
  std::shared_ptr<User2Default> defaultUser_;
  std::map<int, ProtocolFactory> factories_;
  std::function<int()> globalOption2_;
};

} // namespace vkx
