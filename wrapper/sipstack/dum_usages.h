// Dialog usages whose protocol work arrives with the call, subscription and messaging
// services: each exists as a type so that handles and handler interfaces are complete.
#pragma once

#include "contents.h"
#include "handles.h"
#include "invite_session.h"
#include "server_subscription.h"
#include "sip_message.h"

#include <memory>

namespace resip {

class ClientSubscription {
public:
  virtual ~ClientSubscription() = default;
};

class ClientPublication {
public:
  virtual ~ClientPublication() = default;
};

class ClientPagerMessage {
public:
  virtual ~ClientPagerMessage() = default;
};

class ServerPagerMessage {
public:
  virtual ~ServerPagerMessage() = default;
};

class ClientOutOfDialogReq {
public:
  virtual ~ClientOutOfDialogReq() = default;
};

} // namespace resip
