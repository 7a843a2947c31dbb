// One presence publication (PUBLISH of a document for an event package at an address of
// record): the initial request, the stack's ETag refreshes, updates with a new document,
// retries the handler asks for and the removal. A 412 (the server lost our entity tag) ends the
// usage as a failure; the handler starts a new publication. Operations may be called from any
// thread; they are carried out on the SIP thread.
#pragma once

#include "contents.h"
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

class ClientPublication : public std::enable_shared_from_this<ClientPublication> {
public:
  ClientPublication(DialogUsageManager& dum, SipMessage request,
                    std::shared_ptr<UserProfile> profile, AppDialogSet* appDialogSet,
                    ClientPublicationHandler* handler, std::shared_ptr<Contents> document);
  ~ClientPublication();
  ClientPublication(const ClientPublication&) = delete;
  ClientPublication& operator=(const ClientPublication&) = delete;

  ClientPublicationHandle getHandle() { return ClientPublicationHandle(shared_from_this()); }

  // Sends the document as an update of the publication (matched by its ETag). Any thread.
  void update(std::unique_ptr<Contents> document);
  // Removes the publication (PUBLISH with expiry 0); onRemove follows. Any thread.
  void end();
  AppDialogSet* getAppDialogSet() const { return appDialogSet_; }
  const std::shared_ptr<UserProfile>& getUserProfile() const { return profile_; }
  // The entity tag of the last success (empty before).
  const std::string& etag() const { return etag_; }

  // SIP thread.
  void start();
  void onStackEvent(int event, int status, const sip_s* sip, const SipMessage& message);
  void release();
  // Ends at once a publication the server has not taken yet (no answer to its first PUBLISH),
  // without waiting for that answer; one the server holds stays for its removal.
  void endIfUnanswered();

private:
  void publish(bool fresh);
  void doEnd();
  void finish();

  DialogUsageManager& dum_;
  SipMessage request_;
  std::shared_ptr<UserProfile> profile_;
  AppDialogSet* appDialogSet_;
  ClientPublicationHandler* handler_;
  std::shared_ptr<Contents> document_;
  nua_handle_s* nh_ = nullptr;
  std::string etag_;
  bool removing_ = false;
  bool ended_ = false;
  int authAttempts_ = 0;
};

} // namespace resip
