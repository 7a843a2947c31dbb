#include "call_manager.h"

#include "core_clock.h"
#include "log.h"

#include <list>

namespace vkx {
namespace {

constexpr const char* kLog = "call_manager";
constexpr int kShutdownWaitMs = 2000;

class LockedUsers final : public ObjectManager::UsersHandle {
public:
  LockedUsers(std::mutex& mutex, std::map<int, std::shared_ptr<User2>>& users)
      : lock_(mutex), users_(users) {}
  std::map<int, std::shared_ptr<User2>>& users() override { return users_; }

private:
  std::unique_lock<std::mutex> lock_;
  std::map<int, std::shared_ptr<User2>>& users_;
};

template <typename Map, typename Ptr> bool Find(std::mutex& mutex, Map& map, int key, Ptr& out) {
  std::lock_guard lock(mutex);
  auto it = map.find(key);
  if (it == map.end()) {
    return false;
  }
  out = it->second;
  return true;
}

} // namespace

CallManager::CallManager(CoreEventCallbacks* callbacks, std::function<int()> globalOption2)
    : queue_(callbacks), defaultUser_(std::make_shared<User2Default>()),
      globalOption2_(std::move(globalOption2)) {
  factories_[kFamilyIax2] = BuiltInProtocolFactory(kFamilyIax2);
  factories_[kFamilyRtsp] = BuiltInProtocolFactory(kFamilyRtsp);
}

CallManager::~CallManager() {
  std::lock_guard lock(objectsMutex_);
  VKX_DEBUG(kLog, "~CallManager: destroying objects");
  for (auto& [id, call] : calls_) {
    call->Destroy();
  }
  for (auto& [id, user] : users_) {
    user->Destroy();
  }
  calls_.clear();
  users_.clear();
  defaultUser_->Destroy();
  defaultUser_.reset();
  for (auto& [family, protocol] : protocols_) {
    protocol->Destroy();
  }
  protocols_.clear();
  VKX_DEBUG(kLog, "~CallManager: done");
}

void CallManager::MarkUserDead(int userId) {
  {
    std::lock_guard lock(deadMutex_);
    deadUsers_.insert(userId);
    deadReported_.store(true, std::memory_order_release);
  }
  RingBell();
  deadSignal_.notify_all();
}

void CallManager::MarkCallDead(int callId) {
  {
    std::lock_guard lock(deadMutex_);
    deadCalls_.insert(callId);
    deadReported_.store(true, std::memory_order_release);
  }
  RingBell();
  deadSignal_.notify_all();
}

void CallManager::RingOnWork(PostBell* bell) {
  bell_.store(bell, std::memory_order_release);
  queue_.RingOnPost(bell);
}

void CallManager::RingBell() {
  if (PostBell* bell = bell_.load(std::memory_order_acquire)) {
    bell->fetch_add(1, std::memory_order_release);
  }
}

std::unique_ptr<ObjectManager::UsersHandle> CallManager::LockUsers() {
  return std::make_unique<LockedUsers>(objectsMutex_, users_);
}

void CallManager::AddCall(const std::shared_ptr<Call2>& call) {
  std::lock_guard lock(objectsMutex_);
  calls_[call->GetId()] = call;
}

bool CallManager::FindUser(int userId, std::shared_ptr<User2>& out) {
  return Find(objectsMutex_, users_, userId, out);
}

bool CallManager::FindCall(int callId, std::shared_ptr<Call2>& out) {
  return Find(objectsMutex_, calls_, callId, out);
}

bool CallManager::FindProtocol(int family, std::shared_ptr<ProtocolManager>& out) {
  return Find(objectsMutex_, protocols_, family, out);
}

void CallManager::AddTimer(Timer* timer) {
  std::lock_guard lock(timerMutex_);
  timers_.Add(timer);
  nextDueMs_.store(timers_.NextDue(), std::memory_order_release);
}

int CallManager::GetGlobalOption2() {
  return globalOption2_ ? globalOption2_() : 0;
}

void CallManager::SetProtocolFactory(int family, ProtocolFactory factory) {
  std::lock_guard lock(protocolAddMutex_);
  factories_[family] = std::move(factory);
}

int CallManager::AddProtocol(int family, int port) {
  std::lock_guard addLock(protocolAddMutex_);
  {
    std::lock_guard lock(objectsMutex_);
    if (protocols_.count(family)) {
      return -2;
    }
  }
  if (family != kFamilyIax2 && family != kFamilyRtsp) {
    VKX_DEBUG(kLog, "AddProtocol: unhandled protocol");
    return -2;
  }
  const ProtocolFactory& factory = factories_[family];
  std::shared_ptr<ProtocolManager> manager =
      factory.create ? factory.create(*this, queue_, defaultUser_) : nullptr;
  if (!manager) {
    VKX_DEBUG(kLog, "AddProtocol: protocol " << family << " is not available in this build");
    return -2;
  }
  std::string userAgent;
  int signalling, media;
  {
    std::lock_guard lock(objectsMutex_);
    protocols_[family] = manager;
    userAgent = userAgent_;
    signalling = signallingDscp_;
    media = mediaDscp_;
  }
  manager->SetUserAgent(userAgent);
  if (family == kFamilyIax2) {
    // The manager stays registered even when its start fails.
    const int result = factory.start ? factory.start(*manager, port) : 0;
    if (result == 0) {
      manager->SetSignalingDscp(signalling);
    }
    return result;
  }
  manager->SetSignalingDscp(signalling);
  manager->SetMediaDscp(media);
  return 0;
}

int CallManager::AddUser(int family, const char* value1, const char* value2, const char* value3,
                         const char* value4, const char* value5, int value6, int* outUserId) {
  std::shared_ptr<ProtocolManager> protocol;
  if (!FindProtocol(family, protocol)) {
    return kNotOwned;
  }
  std::shared_ptr<User2> user;
  const int result = protocol->CreateUser(value1, value2, value3, value4, value5, value6, user);
  if (result != 0) {
    return result;
  }
  if (!user) {
    return 0;
  }
  if (outUserId) {
    *outUserId = user->GetId();
  }
  std::lock_guard lock(objectsMutex_);
  users_[user->GetId()] = user;
  return 0;
}

int CallManager::RemoveUser(int userId) {
  VKX_DEBUG(kLog, "CallManager::RemoveUser: id= " << userId);
  std::shared_ptr<User2> user;
  if (!FindUser(userId, user)) {
    return kNotOwned;
  }
  // The entry stays until the user reports itself dead and the poll removes it.
  user->Shutdown();
  return 0;
}

int CallManager::CreateCall(int userId, int* outCallId) {
  std::shared_ptr<User2> user;
  if (!FindUser(userId, user)) {
    return kNotOwned;
  }
  std::shared_ptr<Call2> call;
  const int result = user->CreateCall(call);
  if (result != 0) {
    return result;
  }
  if (!call || call->AssignUser(user) != 0) {
    return -2;
  }
  std::lock_guard lock(objectsMutex_);
  if (outCallId) {
    *outCallId = call->GetId();
  }
  calls_[call->GetId()] = call;
  return 0;
}

int CallManager::RemoveCall(int callId) {
  VKX_DEBUG(kLog, "CallManager::RemoveCall: id= " << callId);
  std::shared_ptr<Call2> call; // released after the lock, outside every core lock
  std::lock_guard lock(objectsMutex_);
  auto it = calls_.find(callId);
  if (it == calls_.end()) {
    return kNotOwned;
  }
  call = std::move(it->second);
  calls_.erase(it);
  return 0;
}

void CallManager::SetMediaDscp(int dscp) {
  std::lock_guard lock(objectsMutex_);
  mediaDscp_ = dscp;
  for (auto& [family, protocol] : protocols_) {
    protocol->SetMediaDscp(dscp);
  }
}

void CallManager::SetSignalingDscp(int dscp) {
  std::lock_guard lock(objectsMutex_);
  signallingDscp_ = dscp;
  for (auto& [family, protocol] : protocols_) {
    protocol->SetSignalingDscp(dscp);
  }
}

void CallManager::SetUserAgent(const char* text) {
  std::lock_guard lock(objectsMutex_);
  userAgent_ = text ? text : "";
  for (auto& [family, protocol] : protocols_) {
    protocol->SetUserAgent(userAgent_);
  }
}

void CallManager::RemoveDead(const std::set<int>& users, const std::set<int>& calls) {
  std::list<std::shared_ptr<User2>> deadUsers;
  std::list<std::shared_ptr<Call2>> deadCalls;
  {
    std::lock_guard lock(objectsMutex_);
    for (int id : users) {
      auto it = users_.find(id);
      if (it != users_.end()) {
        VKX_DEBUG(kLog, "CallManager::Poll: removing user " << id);
        deadUsers.push_back(std::move(it->second));
        users_.erase(it);
      }
    }
    for (int id : calls) {
      auto it = calls_.find(id);
      if (it != calls_.end()) {
        VKX_DEBUG(kLog, "CallManager::Poll: removing call " << id);
        deadCalls.push_back(std::move(it->second));
        calls_.erase(it);
      }
    }
  }
  // The holders go out of scope here, so objects are destroyed outside every lock.
}

void CallManager::Poll() {
  queue_.Dispatch();

  if (const double nextDue = nextDueMs_.load(std::memory_order_acquire);
      nextDue != std::numeric_limits<double>::infinity()) {
    const double nowMs = GetCoreTime() * 1000.0;
    std::list<Timer*> due;
    // The timer queue's own test of "due by now".
    if (nextDue - std::numeric_limits<double>::epsilon() < nowMs) {
      std::lock_guard lock(timerMutex_);
      timers_.TakeExpired(due, nowMs);
      nextDueMs_.store(timers_.NextDue(), std::memory_order_release);
    }
    for (Timer* timer : due) {
      timer->Fire(nowMs);
      delete timer;
    }
  }

  std::set<int> users, calls;
  if (deadReported_.load(std::memory_order_acquire)) {
    std::lock_guard lock(deadMutex_);
    users.swap(deadUsers_);
    calls.swap(deadCalls_);
    deadReported_.store(false, std::memory_order_relaxed);
  }
  if (!users.empty() || !calls.empty()) {
    RemoveDead(users, calls);
  }
}

void CallManager::Shutdown() {
  std::size_t total = 0;
  {
    std::lock_guard lock(objectsMutex_);
    VKX_DEBUG(kLog, "CallManager::Shutdown: graceful shutdown on objects");
    for (auto& [id, call] : calls_) {
      call->Shutdown();
    }
    for (auto& [id, user] : users_) {
      user->Shutdown();
    }
    total = users_.size() + calls_.size();
  }

  std::set<int> users, calls;
  {
    std::unique_lock lock(deadMutex_);
    int remaining = kShutdownWaitMs;
    while (deadUsers_.size() + deadCalls_.size() < total && remaining >= 1) {
      const int start = GetTickMs();
      deadSignal_.wait_for(lock, std::chrono::milliseconds(remaining));
      remaining -= TickDiff(GetTickMs(), start);
    }
    if (total > 0) {
      users.swap(deadUsers_);
      calls.swap(deadCalls_);
      deadReported_.store(false, std::memory_order_relaxed);
    }
  }
  if (!users.empty() || !calls.empty()) {
    RemoveDead(users, calls);
  }

  std::lock_guard lock(objectsMutex_);
  VKX_DEBUG(kLog, "CallManager: left users= " << users_.size() << " calls= " << calls_.size());
}

std::size_t CallManager::UserCount() {
  std::lock_guard lock(objectsMutex_);
  return users_.size();
}

std::size_t CallManager::CallCount() {
  std::lock_guard lock(objectsMutex_);
  return calls_.size();
}

} // namespace vkx
