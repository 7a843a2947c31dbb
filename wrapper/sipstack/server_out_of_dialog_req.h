// A request from the network outside any dialog (OPTIONS, NOTIFY, MESSAGE, REFER, INFO):
// the handler answers it through this usage, on the SIP thread.
#pragma once

#include "handles.h"
#include "sip_message.h"

#include <memory>
#include <string>

struct nua_handle_s;

namespace resip {

class DialogUsageManager;

class ServerOutOfDialogReq : public std::enable_shared_from_this<ServerOutOfDialogReq> {
public:
  ServerOutOfDialogReq(DialogUsageManager& dum, nua_handle_s* nh, SipMessage request);
  ~ServerOutOfDialogReq();
  ServerOutOfDialogReq(const ServerOutOfDialogReq&) = delete;
  ServerOutOfDialogReq& operator=(const ServerOutOfDialogReq&) = delete;

  ServerOutOfDialogReqHandle getHandle() { return ServerOutOfDialogReqHandle(shared_from_this()); }
  const SipMessage& request() const { return request_; }

  // The answer to an OPTIONS request: 200 with the master profile's Allow, Accept,
  // Supported and Allow-Events.
  SipMessage& answerOptions();
  // A plain answer with the given status.
  SipMessage& accept(int status = 200);
  SipMessage& reject(int status);
  // Sends the answer built last. Only once.
  void send();

private:
  DialogUsageManager& dum_;
  nua_handle_s* nh_;
  SipMessage request_;
  SipMessage answer_;
  bool sent_ = false;
};

} // namespace resip
