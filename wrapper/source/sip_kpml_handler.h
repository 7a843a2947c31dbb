// Key-press ("kpml") subscriptions from peers on calls (RFC 4730 notifier). The handler knows
// every call of a KPML-enabled account by its dialog and takes the keys the user sends on it.
// A peer subscribes to one call's keys by naming that call's dialog exactly (Call-ID and both
// tags); each match of its digit maps, and each expiry of the inter-digit timer, reaches it in
// a NOTIFY with a kpml-response body. Until a peer subscribes, the keys wait in the call's
// buffer (backspace takes back the last one).
#pragma once

#include "appl_event_queue.h"
#include "dum_handlers.h"
#include "handles.h"
#include "kpml_process.h"
#include "kpml_request_contents.h"

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace resip {
class DialogUsageManager;
class DumCommand;
} // namespace resip

class SipKpmlHandler : public resip::ServerSubscriptionHandler {
public:
  static constexpr char kBackspace = 8;

  // One subscription to a call's keys.
  class KpmlReq : public KpmlHandler {
  public:
    KpmlReq(resip::DialogUsageManager* dum, resip::ServerSubscriptionHandle handle,
            const resip::KpmlRequestContents& request);
    ~KpmlReq() override;
    void OnMatch(const char* digits, const char* tag, int reserved) override;
    void OnTimerExpired(const char* tag) override;
    // Sends the command now, or queues it behind the NOTIFY on its way.
    void Post(resip::DumCommand* command);
    void onUpdateAccepted();
    void onUpdateRejected();

    resip::DialogUsageManager* dum;
    resip::ServerSubscriptionHandle handle;
    resip::KpmlRequestContents request;
    std::unique_ptr<KpmlProcess> process;
    std::deque<resip::DumCommand*> queue;
    bool inFlight = false;
  };

  // One call known to the handler.
  class KpmlCall {
  public:
    KpmlCall(int callId, std::string dialogId) : callId(callId), dialogId(std::move(dialogId)) {}
    virtual ~KpmlCall() = default;
    int callId;
    std::string dialogId; // Call-ID;local tag;remote tag, as the call sees it
    std::map<resip::ServerSubscriptionHandle, std::shared_ptr<KpmlReq>> requests;
    std::string bufferedKeys;
    std::mutex keyMutex;
  };

  explicit SipKpmlHandler(ApplEventQueue& queue) : queue_(queue) {}
  void SetDum(resip::DialogUsageManager* dum) {
    std::lock_guard lock(mutex_);
    dum_ = dum;
  }
  void ProcessTimers(double nowMs);
  // Whether some call has a key-press request whose timers ProcessTimers must look at.
  bool HasRequests();
  void AddCall(int callId, const std::string& dialogId);
  void RemoveCall(int callId);
  // key: '0'-'9', '*', '#', 'A'-'D' or kBackspace.
  void KeyPress(int callId, char key);
  // The KPML key of a core DTMF code (0-9, 10 '*', 11 '#', 12-15 'A'-'D', 16 backspace);
  // 0 for any other code.
  static char KeyOf(int code);
  // The keys waiting for a subscription on a call; empty when the call is unknown.
  std::string BufferedKeys(int callId);
  // The call whose dialog is exactly (callId, one tag, the other tag), in either order; both
  // tags must be given.
  std::shared_ptr<KpmlCall> FindDialog(const std::string& callId, const std::string& localTag,
                                       const std::string& remoteTag);

  void onNewSubscription(resip::ServerSubscriptionHandle, const resip::SipMessage&) override;
  void onTerminated(resip::ServerSubscriptionHandle) override;
  void onNotifyAccepted(resip::ServerSubscriptionHandle, const resip::SipMessage&) override;
  void onNotifyRejected(resip::ServerSubscriptionHandle, const resip::SipMessage&) override;

private:
  std::shared_ptr<KpmlReq> FindRequest(const resip::ServerSubscriptionHandle& h, const char* what);
  bool KnowsCallId(const std::string& callId) const;

  ApplEventQueue& queue_;
  mutable std::recursive_mutex mutex_;
  resip::DialogUsageManager* dum_ = nullptr;
  std::map<int, std::shared_ptr<KpmlCall>> calls_;                                     // mutex_
  std::map<resip::ServerSubscriptionHandle, std::shared_ptr<KpmlCall>> subscriptions_; // mutex_
  std::map<std::string, std::shared_ptr<KpmlCall>> dialogs_;                           // mutex_
};
