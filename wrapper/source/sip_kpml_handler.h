// Key-press ("kpml") subscriptions from peers on calls. The handler knows every call of a
// KPML-enabled account by its dialog and takes the keys the user sends on it; until a peer
// subscribes, the keys wait in the call's buffer (backspace takes back the last one).
// Subscriptions themselves are not offered yet: the buffered keys are kept for them.
#pragma once

#include "appl_event_queue.h"
#include "dum_handlers.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace resip {
class DialogUsageManager;
}

class SipKpmlHandler : public resip::ServerSubscriptionHandler {
public:
  static constexpr char kBackspace = 8;

  // One call known to the handler.
  class KpmlCall {
  public:
    KpmlCall(int callId, std::string dialogId) : callId(callId), dialogId(std::move(dialogId)) {}
    virtual ~KpmlCall() = default;
    int callId;
    std::string dialogId; // Call-ID;local tag;remote tag, as the call sees it
    std::string bufferedKeys;
    std::mutex keyMutex;
  };

  explicit SipKpmlHandler(ApplEventQueue& queue) : queue_(queue) {}
  void SetDum(resip::DialogUsageManager* dum) {
    std::lock_guard lock(mutex_);
    dum_ = dum;
  }
  void ProcessTimers(double nowMs);
  void AddCall(int callId, const std::string& dialogId);
  void RemoveCall(int callId);
  // key: '0'-'9', '*', '#', 'A'-'D' or kBackspace.
  void KeyPress(int callId, char key);
  // The KPML key of a core DTMF code (0-9, 10 '*', 11 '#', 12-15 'A'-'D', 16 backspace);
  // 0 for any other code.
  static char KeyOf(int code);
  // The keys waiting for a subscription on a call; empty when the call is unknown.
  std::string BufferedKeys(int callId);

  void onNewSubscription(resip::ServerSubscriptionHandle, const resip::SipMessage&) override {}
  void onTerminated(resip::ServerSubscriptionHandle) override {}

private:
  ApplEventQueue& queue_;
  mutable std::recursive_mutex mutex_;
  resip::DialogUsageManager* dum_ = nullptr;
  std::map<int, std::shared_ptr<KpmlCall>> calls_;           // guarded by mutex_
  std::map<std::string, std::shared_ptr<KpmlCall>> dialogs_; // guarded by mutex_
};
