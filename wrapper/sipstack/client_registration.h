// One registration of an address of record: the REGISTER dialog, its refreshes, its
// digest authentication and the removal of its bindings. Operations may be called from any
// thread; they are carried out on the SIP thread.
#pragma once

#include "handles.h"
#include "profile.h"
#include "sip_message.h"

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct nua_handle_s;
struct sip_s;

namespace resip {

class AppDialogSet;
class DialogUsageManager;

class ClientRegistration : public std::enable_shared_from_this<ClientRegistration> {
public:
  ClientRegistration(DialogUsageManager& dum, SipMessage request,
                     std::shared_ptr<UserProfile> profile, AppDialogSet* appDialogSet);
  ~ClientRegistration();
  ClientRegistration(const ClientRegistration&) = delete;
  ClientRegistration& operator=(const ClientRegistration&) = delete;

  ClientRegistrationHandle getHandle() { return ClientRegistrationHandle(shared_from_this()); }

  // Sends a refresh now.
  void requestRefresh(int expires = -1);
  // Removes the bindings this registration made; with stopRegistering the registration ends
  // when the removal is answered. Throws UsageUseException while a removal is under way.
  void removeMyBindings(bool stopRegistering = true);
  // Ends the registration without removing its bindings.
  void end();
  // The contacts this registration put on the registrar (from the last success).
  std::vector<NameAddr> myContacts() const;
  // Every binding the registrar reported in the last success.
  std::vector<NameAddr> allContacts() const;
  void setUserRefresh(bool on) { userRefresh_ = on; }
  bool isUserRefresh() const { return userRefresh_; }
  const std::string& callId() const { return request_.callId(); }
  AppDialogSet* appDialogSet() const { return appDialogSet_; }
  const std::shared_ptr<UserProfile>& profile() const { return profile_; }

  // SIP thread.
  void start();
  // An answer to our REGISTER in two steps, so that the stack's message is copied only when it
  // is read. First look: true when the event is taken without the message (a provisional
  // answer, a challenge answered from the account's credentials, a registration that ended).
  bool takeWithoutMessage(int event, int status, const sip_s* sip);
  // Every other event, with the message copied. `withHeaders`, when given, makes the copy
  // again with the list of every header, which `message` then lacks (see
  // answerWithHeaders).
  void onAnswer(int event, int status, const SipMessage& message,
                const std::function<SipMessage()>* withHeaders = nullptr);
  // The answer the handler's onSuccess is given, with the list of every header: made from the
  // stack's message when `given` was copied without it, else `given` itself. Called from that
  // onSuccess; anywhere else it returns `given`.
  SipMessage answerWithHeaders(const SipMessage& given) const;
  void sendAgain();
  // Ends silently (the dialog set was ended by its owner).
  void abandon();
  // The host of the next hop when the first REGISTER waits for its answer over TLS, else
  // empty; `port` gets the hop's port (0 when the URI names none).
  std::string firstTlsHopWaiting(int* port = nullptr) const;
  // Ends the registration with a failure made here (the handler's onFailure), without
  // waiting for the stack.
  void failLocally(int status, const std::string& reason);

private:
  enum class State { Idle, Registering, Registered, Removing, Ended };

  void doRefresh(int expires);
  void doRemove();
  void finish();
  bool authenticate(const sip_s* sip, int status);

  DialogUsageManager& dum_;
  SipMessage request_;
  std::shared_ptr<UserProfile> profile_;
  AppDialogSet* appDialogSet_;
  nua_handle_s* nh_ = nullptr;
  State state_ = State::Idle;
  bool stopAfterRemove_ = true;
  bool userRefresh_ = false;
  int authAttempts_ = 0;
  mutable std::mutex mutex_; // guards the contact lists and removing_
  bool removing_ = false;
  std::vector<NameAddr> myContacts_;
  std::vector<NameAddr> allContacts_;
  std::string contactText_;
  // While onAnswer runs: what makes its answer again with every header, when it lacks them.
  const std::function<SipMessage()>* answerWithHeaders_ = nullptr;
};

} // namespace resip
