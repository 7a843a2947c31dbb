// A subscription from the network to one of our event packages (SUBSCRIBE received): the
// handler answers the SUBSCRIBE and sends the NOTIFYs through this usage. Every operation
// runs on the SIP thread; other threads reach it through commands.
#pragma once

#include "contents.h"
#include "handles.h"
#include "sip_message.h"

#include <memory>
#include <string>

struct nua_handle_s;
struct sip_s;

namespace resip {

class DialogUsageManager;
class ServerSubscriptionHandler;
class UserProfile;

class ServerSubscription : public std::enable_shared_from_this<ServerSubscription> {
public:
  enum class State { Pending, Active, Terminated };
  // The reason parameter of the final NOTIFY (RFC 6665); NoReason sends none.
  enum class TerminateReason {
    NoReason = 0,
    Deactivated,
    Probation,
    Rejected,
    Timeout,
    Giveup,
    NoResource
  };

  // Made while the stack reports the SUBSCRIBE (the request can still be answered later).
  ServerSubscription(DialogUsageManager& dum, nua_handle_s* nh, SipMessage request,
                     std::shared_ptr<UserProfile> profile, ServerSubscriptionHandler* handler);
  ~ServerSubscription();
  ServerSubscription(const ServerSubscription&) = delete;
  ServerSubscription& operator=(const ServerSubscription&) = delete;

  ServerSubscriptionHandle getHandle() { return ServerSubscriptionHandle(shared_from_this()); }
  const std::string& getEventType() const { return request_.event(); }
  const SipMessage& getLastRequest() const { return request_; }
  const std::shared_ptr<UserProfile>& getUserProfile() const { return profile_; }
  State getSubscriptionState() const { return state_; }
  // The SUBSCRIBE that opened the subscription has been answered.
  bool isAnswered() const { return answered_ != 0; }
  bool isAccepted() const { return answered_ >= 200 && answered_ < 300; }
  bool isTerminated() const { return state_ == State::Terminated; }

  // The state that the next NOTIFY announces (pending or active).
  void setSubscriptionState(State state);
  // Answers the opening SUBSCRIBE with a 2xx (once; later calls do nothing).
  void accept(int status = 202);
  // Refuses the opening SUBSCRIBE (before it was accepted); 489 carries Allow-Events. The
  // usage ends.
  void reject(int status);
  // A NOTIFY with the current state and no body.
  void neutralNotify();
  // A NOTIFY with the current state and `body`.
  void send(const Contents& body);
  // A final NOTIFY (terminated, with the reason and an optional body). The handler hears of
  // the end when the stack has finished the subscription.
  void end(TerminateReason reason, const Contents* body = nullptr);

  // The stack's events for this subscription.
  void onStackEvent(int event, int status, const char* phrase, const sip_s* sip, const void* tags);
  // Drops the stack's handle (the subscription is gone).
  void release();

private:
  void respond(int status, const char* phrase);
  void notify(const Contents* body, const std::string& subscriptionState);
  // The subscription is over: tells the handler once.
  void terminated();

  DialogUsageManager& dum_;
  nua_handle_s* nh_;
  SipMessage request_;
  std::shared_ptr<UserProfile> profile_;
  ServerSubscriptionHandler* handler_;
  struct SavedRequest;
  std::unique_ptr<SavedRequest> saved_; // the opening SUBSCRIBE until it is answered
  int answered_ = 0;                    // the status of the answer, 0 before
  State state_ = State::Pending;
  bool reported_ = false;
};

} // namespace resip
