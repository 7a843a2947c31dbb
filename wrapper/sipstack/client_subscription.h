// One outgoing subscription (SUBSCRIBE of an event package at a target): the first request,
// the stack's refreshes, the NOTIFYs it receives, retries the handler asks for and the
// unsubscribe. The stack answers solicited NOTIFYs itself (200), before the handler sees them.
// Operations may be called from any thread; they are carried out on the SIP thread.
#pragma once

#include "dum_handlers.h"
#include "handles.h"
#include "profile.h"
#include "sip_message.h"

#include <memory>
#include <string>

struct nua_handle_s;
struct sip_s;

namespace resip {

class AppDialogSet;
class DialogUsageManager;

class ClientSubscription : public std::enable_shared_from_this<ClientSubscription> {
public:
  ClientSubscription(DialogUsageManager& dum, SipMessage request,
                     std::shared_ptr<UserProfile> profile, AppDialogSet* appDialogSet,
                     ClientSubscriptionHandler* handler);
  ~ClientSubscription();
  ClientSubscription(const ClientSubscription&) = delete;
  ClientSubscription& operator=(const ClientSubscription&) = delete;

  ClientSubscriptionHandle getHandle() { return ClientSubscriptionHandle(shared_from_this()); }

  // Ends the subscription: an unsubscribe when the far end holds one; the handler's
  // onTerminated follows. Any thread.
  void end();
  // Refreshes an established subscription at once (a SUBSCRIBE in its dialog). Any thread.
  void requestRefresh();
  // The stack has answered the NOTIFY already; kept for the handlers' calling pattern.
  void acceptUpdate(int = 200) {}
  const std::string& getEventType() const { return request_.event(); }
  AppDialogSet* getAppDialogSet() const { return appDialogSet_; }
  const std::shared_ptr<UserProfile>& getUserProfile() const { return profile_; }
  const std::string& callId() const { return callId_; }
  const SipMessage& request() const { return request_; }

  // SIP thread.
  void start();
  void onStackEvent(int event, int status, const sip_s* sip, const SipMessage& message);
  // Gives the stack handle back without callbacks (the manager is going away).
  void release();
  // Ends at once (the handler's onTerminated follows) a subscription the far end has not
  // answered yet, without waiting for that answer; an answered one stays for its
  // un-SUBSCRIBE.
  void endIfUnanswered();

private:
  void send();
  void doEnd();
  void doRefresh();
  void failed(int status, const SipMessage& message);
  void terminatedByNotify(const sip_s* sip, const SipMessage& message);
  void retryIn(int seconds);
  void finish(const SipMessage* message);
  void dropHandle();

  DialogUsageManager& dum_;
  SipMessage request_;
  std::shared_ptr<UserProfile> profile_;
  AppDialogSet* appDialogSet_;
  ClientSubscriptionHandler* handler_;
  nua_handle_s* nh_ = nullptr;
  std::string callId_;
  bool established_ = false;
  bool newReported_ = false;
  bool unsubscribing_ = false;
  bool endWanted_ = false;
  bool ended_ = false;
  bool retryPending_ = false;
  int authAttempts_ = 0;
};

} // namespace resip
