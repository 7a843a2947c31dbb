// Handles to dialog usages: a weak reference that knows whether its usage still exists.
// Usages are owned by the dialog usage manager; a handle never keeps one alive on its own.
#pragma once

#include <memory>

namespace resip {

template <typename T> class Handle {
public:
  Handle() = default;
  explicit Handle(const std::shared_ptr<T>& usage) : usage_(usage), raw_(usage.get()) {}

  bool isValid() const { return !usage_.expired(); }
  // The usage, or null when it has ended. Callers use it on the SIP thread, or through the
  // usage's own thread-safe operations.
  std::shared_ptr<T> lock() const { return usage_.lock(); }
  T* get() const { return isValid() ? raw_ : nullptr; }
  T* operator->() const { return get(); }
  // Identity of the usage even after it ended (for maps keyed by handle).
  const void* id() const { return raw_; }
  bool operator==(const Handle& other) const { return raw_ == other.raw_; }
  bool operator<(const Handle& other) const { return raw_ < other.raw_; }

private:
  std::weak_ptr<T> usage_;
  T* raw_ = nullptr;
};

class ClientRegistration;
class ServerOutOfDialogReq;
class ClientOutOfDialogReq;
class InviteSession;
class ClientInviteSession;
class ServerInviteSession;
class ClientSubscription;
class ServerSubscription;
class ClientPublication;
class ClientPagerMessage;
class ServerPagerMessage;

using ClientRegistrationHandle = Handle<ClientRegistration>;
using ServerOutOfDialogReqHandle = Handle<ServerOutOfDialogReq>;
using ClientOutOfDialogReqHandle = Handle<ClientOutOfDialogReq>;
using InviteSessionHandle = Handle<InviteSession>;
using ClientInviteSessionHandle = Handle<ClientInviteSession>;
using ServerInviteSessionHandle = Handle<ServerInviteSession>;
using ClientSubscriptionHandle = Handle<ClientSubscription>;
using ServerSubscriptionHandle = Handle<ServerSubscription>;
using ClientPublicationHandle = Handle<ClientPublication>;
using ClientPagerMessageHandle = Handle<ClientPagerMessage>;
using ServerPagerMessageHandle = Handle<ServerPagerMessage>;

} // namespace resip
