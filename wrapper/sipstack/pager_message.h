// Instant messages outside a dialog (MESSAGE, RFC 3428). A client pager sends the bodies
// handed to it to one target, one after the other: each MESSAGE goes out after the final
// answer to the previous one (with rising CSeq), and the handler hears of every answer in
// order. A server pager is one MESSAGE received, answered by the handler or,
// failing that, with 200 by the dialog usage manager.
#pragma once

#include "contents.h"
#include "dum_handlers.h"
#include "handles.h"
#include "profile.h"
#include "server_out_of_dialog_req.h"
#include "sip_message.h"

#include <deque>
#include <memory>
#include <string>

struct nua_handle_s;
struct sip_s;

namespace resip {

class DialogUsageManager;

class ClientPagerMessage : public std::enable_shared_from_this<ClientPagerMessage> {
public:
  ClientPagerMessage(DialogUsageManager& dum, NameAddr target, std::shared_ptr<UserProfile> profile,
                     ClientPagerMessageHandler* handler);
  ~ClientPagerMessage();
  ClientPagerMessage(const ClientPagerMessage&) = delete;
  ClientPagerMessage& operator=(const ClientPagerMessage&) = delete;

  ClientPagerMessageHandle getHandle() { return ClientPagerMessageHandle(shared_from_this()); }
  const NameAddr& target() const { return target_; }

  // SIP thread: queues a body; it goes out when every earlier one has been answered.
  void page(std::unique_ptr<Contents> body);
  // SIP thread: ends the pager; bodies not yet answered are dropped without callbacks.
  void end();
  // Bodies queued, the one on its way included.
  std::size_t msgQueued() const { return queue_.size(); }

  void onStackEvent(int event, int status, const sip_s* sip, const SipMessage& message);
  // Gives the stack handle back without callbacks (the manager is going away).
  void release();

private:
  void sendNext();
  // The TLS server of the target was refused: every queued body fails with the certificate
  // cause, none is sent.
  void refuseQueued();

  DialogUsageManager& dum_;
  NameAddr target_;
  std::shared_ptr<UserProfile> profile_;
  ClientPagerMessageHandler* handler_;
  nua_handle_s* nh_ = nullptr;
  std::deque<std::unique_ptr<Contents>> queue_; // the front one is on its way when inFlight_
  bool inFlight_ = false;
  bool ended_ = false;
  // The target's TLS next hop, if any, has been accepted (the stack's handle may be made).
  bool hopJudged_ = false;
  int authAttempts_ = 0;
};

class ServerPagerMessage : public ServerOutOfDialogReq {
public:
  using ServerOutOfDialogReq::ServerOutOfDialogReq;
  ServerPagerMessageHandle getPagerHandle() {
    return ServerPagerMessageHandle(
        std::static_pointer_cast<ServerPagerMessage>(ServerOutOfDialogReq::shared_from_this()));
  }
};

} // namespace resip
