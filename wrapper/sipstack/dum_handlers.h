// The callback interfaces through which the dialog usage manager reports to its user. Every
// callback runs on the SIP thread.
#pragma once

#include "contents.h"
#include "handles.h"
#include "sip_message.h"

#include <memory>
#include <string>

namespace resip {

// Only pointers to it appear below, so its definition is not needed here.
class AppDialogSet;

// Reports how a REGISTER went. The outcome callbacks are pure, so a handler has to deal with each
// of them, while readsSuccessHeaders defaults to true and an unchanged handler gets the full
// answer.
class ClientRegistrationHandler {
public:
  virtual ~ClientRegistrationHandler() = default;
  // The response lacks its header list if readsSuccessHeaders returns false; a handler that starts
  // reading headers here must change that answer too.
  virtual void onSuccess(ClientRegistrationHandle, const SipMessage& response) = 0;
  virtual void onRemoved(ClientRegistrationHandle, const SipMessage& response) = 0;
  // Seconds to wait before the stack sends the REGISTER again, or -1 for no retry.
  virtual int onRequestRetry(ClientRegistrationHandle, int retrySeconds,
                             const SipMessage& response) = 0;
  virtual void onFailure(ClientRegistrationHandle, const SipMessage& response) = 0;
  // Whether onSuccess reads the answer's list of every header (headers(), headerList(),
  // header()). A handler that does not gets the answer without that list, which is the larger
  // part of the copy, and can still have it from ClientRegistration::answerWithHeaders while
  // onSuccess runs.
  virtual bool readsSuccessHeaders() const { return true; }
};

// Serves both directions: the client handles belong to requests we sent, the server handle to a
// request that came in.
class OutOfDialogHandler {
public:
  virtual ~OutOfDialogHandler() = default;
  virtual void onSuccess(ClientOutOfDialogReqHandle, const SipMessage& response) = 0;
  virtual void onFailure(ClientOutOfDialogReqHandle, const SipMessage& response) = 0;
  virtual void onReceivedRequest(ServerOutOfDialogReqHandle, const SipMessage& request) = 0;
};

// Callbacks of a call. Each has an empty body, so a handler overrides just those it needs. An
// override whose parameters differ slightly is a new function, and the empty one runs without
// notice; marking it override lets the compiler catch this. Events with a
// ClientInviteSessionHandle concern calls we placed, and those with the plain InviteSessionHandle
// are not tied to one direction.
class InviteSessionHandler {
public:
  // Says why a call ended, with Local and Remote telling which end acted. In SIP a CANCEL gives up
  // an INVITE still awaiting its final answer, while a BYE ends an established call. The enum is
  // unscoped, so its names, Error and Timeout among them, are members of the class. Values count
  // from 0 in this order, and an insertion shifts those after it.
  enum TerminatedReason {
    Error,
    Timeout,
    Replaced,
    LocalBye,
    RemoteBye,
    LocalCancel,
    RemoteCancel,
    Rejected,
    Referred
  };
  virtual ~InviteSessionHandler() = default;
  virtual void onNewSession(ClientInviteSessionHandle, int offerAnswerState,
                            const SipMessage& msg) {
    (void)offerAnswerState;
    (void)msg;
  }
  // The handle type alone tells this overload from the one above. A class that overrides one hides
  // the other for calls made through its own type; calls through the base still reach both.
  virtual void onNewSession(ServerInviteSessionHandle, int offerAnswerState,
                            const SipMessage& msg) {
    (void)offerAnswerState;
    (void)msg;
  }
  virtual void onFailure(ClientInviteSessionHandle, const SipMessage&) {}
  // Carries the session description that the far end sent ahead of its final answer.
  virtual void onEarlyMedia(ClientInviteSessionHandle, const SipMessage&, const SdpContents&) {}
  virtual void onProvisional(ClientInviteSessionHandle, const SipMessage&) {}
  virtual void onConnected(ClientInviteSessionHandle, const SipMessage&) {}
  virtual void onConnected(InviteSessionHandle, const SipMessage&) {}
  virtual void onConnectedConfirmed(InviteSessionHandle, const SipMessage&) {}
  // The message is a pointer here, where most callbacks have a reference, so an override should
  // test it for null before reading it.
  virtual void onTerminated(InviteSessionHandle, TerminatedReason, const SipMessage*) {}
  virtual void onRedirected(ClientInviteSessionHandle, const SipMessage&) {}
  virtual void onAnswer(InviteSessionHandle, const SipMessage&, const SdpContents&) {}
  virtual void onOffer(InviteSessionHandle, const SipMessage&, const SdpContents&) {}
  // No SdpContents is passed, unlike in onOffer: the peer sent no offer, and it falls to our side
  // to make one.
  virtual void onOfferRequired(InviteSessionHandle, const SipMessage&) {}
  // As in onTerminated, the message comes as a pointer and needs a null test.
  virtual void onOfferRejected(InviteSessionHandle, const SipMessage*) {}
  virtual void onInfo(InviteSessionHandle, const SipMessage&) {}
  virtual void onInfoSuccess(InviteSessionHandle, const SipMessage&) {}
  virtual void onInfoFailure(InviteSessionHandle, const SipMessage&) {}
  virtual void onMessage(InviteSessionHandle, const SipMessage&) {}
  virtual void onMessageSuccess(InviteSessionHandle, const SipMessage&) {}
  virtual void onMessageFailure(InviteSessionHandle, const SipMessage&) {}
  // The subscription handle is the means to tell the referring party how the referred call goes.
  // onReferNoSub is the case without such a subscription and therefore has no handle.
  virtual void onRefer(InviteSessionHandle, ServerSubscriptionHandle, const SipMessage&) {}
  virtual void onReferNoSub(InviteSessionHandle, const SipMessage&) {}
  virtual void onReferAccepted(InviteSessionHandle, ClientSubscriptionHandle, const SipMessage&) {}
  virtual void onReferRejected(InviteSessionHandle, const SipMessage&) {}
  virtual void onAckReceived(InviteSessionHandle, const SipMessage&) {}
};

// Follows a subscription we made. All callbacks are pure, so a handler must implement the whole
// set.
class ClientSubscriptionHandler {
public:
  virtual ~ClientSubscriptionHandler() = default;
  // The three update callbacks have the same parameters, so one routine can serve them. outOfOrder
  // warns that the NOTIFY may be older than one already handled, and its state should not blindly
  // replace newer state.
  virtual void onUpdatePending(ClientSubscriptionHandle, const SipMessage& notify,
                               bool outOfOrder) = 0;
  virtual void onUpdateActive(ClientSubscriptionHandle, const SipMessage& notify,
                              bool outOfOrder) = 0;
  virtual void onUpdateExtension(ClientSubscriptionHandle, const SipMessage& notify,
                                 bool outOfOrder) = 0;
  // The message is a pointer and needs a null test, unlike the references in the updates above.
  virtual void onTerminated(ClientSubscriptionHandle, const SipMessage* msg) = 0;
  virtual void onNewSubscription(ClientSubscriptionHandle, const SipMessage& notify) = 0;
  virtual int onRequestRetry(ClientSubscriptionHandle, int retrySeconds,
                             const SipMessage& notify) = 0;
};

// Follows subscriptions that others made with us. Only the start and the end must be handled; the
// refresh and NOTIFY results have empty defaults.
class ServerSubscriptionHandler {
public:
  virtual ~ServerSubscriptionHandler() = default;
  virtual void onNewSubscription(ServerSubscriptionHandle, const SipMessage& sub) = 0;
  virtual void onTerminated(ServerSubscriptionHandle) = 0;
  virtual void onRefresh(ServerSubscriptionHandle, const SipMessage&) {}
  // The far end answered a NOTIFY (other than the final one) with 2xx, or refused it.
  virtual void onNotifyAccepted(ServerSubscriptionHandle, const SipMessage&) {}
  virtual void onNotifyRejected(ServerSubscriptionHandle, const SipMessage&) {}
};

// Reports on our own PUBLISH requests; every callback is pure, and status is the answer received.
class ClientPublicationHandler {
public:
  virtual ~ClientPublicationHandler() = default;
  virtual void onSuccess(ClientPublicationHandle, const SipMessage& status) = 0;
  virtual void onRemove(ClientPublicationHandle, const SipMessage& status) = 0;
  virtual void onFailure(ClientPublicationHandle, const SipMessage& status) = 0;
  virtual int onRequestRetry(ClientPublicationHandle, int retrySeconds,
                             const SipMessage& status) = 0;
};

class ServerPagerMessageHandler {
public:
  virtual ~ServerPagerMessageHandler() = default;
  virtual void onMessageArrived(ServerPagerMessageHandle, const SipMessage& message) = 0;
};

// Reports the fate of a MESSAGE sent outside a call.
class ClientPagerMessageHandler {
public:
  virtual ~ClientPagerMessageHandler() = default;
  virtual void onSuccess(ClientPagerMessageHandle, const SipMessage& status) = 0;
  // Ownership of the contents passes to the handler, which can move them out to send again;
  // otherwise they are destroyed with the parameter.
  virtual void onFailure(ClientPagerMessageHandle, const SipMessage& status,
                         std::unique_ptr<Contents> contents) = 0;
};

// These events name the dialog set instead of a session. The pointer does not own the set, which
// the manager destroys after its last session has ended, so it should not be kept beyond that.
class DialogSetHandler {
public:
  virtual ~DialogSetHandler() = default;
  virtual void onTrying(AppDialogSet*, const SipMessage&) {}
  virtual void onNonDialogCreatingProvisional(AppDialogSet*, const SipMessage&) {}
};

class DumShutdownHandler {
public:
  virtual ~DumShutdownHandler() = default;
  virtual void onDumCanBeDeleted() = 0;
};

// Notice that a stream connection (TCP or TLS) to a peer ended.
struct ConnectionTerminated {
  Tuple flow;
};

// Receives the stack's notices (connection terminated).
class Postable {
public:
  virtual ~Postable() = default;
  // The notice now belongs to the receiver, which may queue it and handle it after this call has
  // returned.
  virtual void post(std::unique_ptr<ConnectionTerminated> notice) = 0;
};

} // namespace resip
