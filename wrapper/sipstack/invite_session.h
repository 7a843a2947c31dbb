// INVITE sessions over the stack's call handles. The core owns the SDP: offers and answers
// pass through these objects as SdpContents, and the stack's own media engine stays off.
// Every public operation may be called from any thread: it posts its protocol work to the
// SIP thread. Events reach the dialog usage manager's InviteSessionHandler on the SIP thread.
#pragma once

#include "contents.h"
#include "handles.h"
#include "sip_message.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct nua_handle_s;
struct nua_saved_event;
struct sip_s;

namespace resip {

class AppDialogSet;
class DialogUsageManager;
class UserProfile;

class InviteSession : public std::enable_shared_from_this<InviteSession> {
public:
  InviteSession(DialogUsageManager& dum, AppDialogSet* appDialogSet,
                std::shared_ptr<UserProfile> profile, bool server);
  virtual ~InviteSession();
  InviteSession(const InviteSession&) = delete;
  InviteSession& operator=(const InviteSession&) = delete;

  InviteSessionHandle getSessionHandle();
  bool isServer() const { return server_; }
  // Connected: the initial INVITE was answered with 2xx (or we sent the 2xx).
  bool isConnected() const { return connected_.load(); }
  // For a server session: the 2xx to the initial INVITE has been asked for.
  bool isAccepted() const { return accepted_.load(); }
  bool isTerminated() const { return terminated_.load(); }
  const std::string& callId() const { return callId_; }
  // Dialog tags (SIP thread, or after the dialog exists).
  std::string localTag() const;
  std::string remoteTag() const;
  std::string dialogId() const;
  AppDialogSet* appDialogSet() const { return appDialogSet_; }

  // Offer/answer. An offer either answers an offerless request from the peer or starts a
  // re-INVITE; an answer goes out with the 2xx of the pending INVITE (at once for re-INVITEs,
  // with accept() for the initial one).
  void provideOffer(const SdpContents& offer);
  void provideAnswer(const SdpContents& answer);
  // Rejects the pending offer (re-INVITE) with `status`; a non-zero `warning` adds a Warning
  // of that code (RFC 3261 20.43: 305 for a media format we cannot use) named by our address
  // as the peer's request gave it.
  void reject(int status, int warning = 0);
  // BYE when connected, CANCEL for our unanswered INVITE, 480 for the peer's unanswered one.
  void end();
  // REFER: a blind transfer to `target`, or an attended one replacing `replaces`' dialog.
  void refer(const NameAddr& target, bool subscription = true);
  void refer(const NameAddr& target, const InviteSessionHandle& replaces);
  // INFO and MESSAGE inside the dialog. Our INFO's answer comes as onInfoSuccess/Failure.
  // Answering the peer's: only from inside onInfo or onMessage (SIP thread); a request left
  // unanswered there gets 500.
  void info(const Contents& body);
  void acceptNIT(int status = 200);
  void rejectNIT(int status);
  // Connected and not ending: in-dialog requests can go out.
  bool isEstablished() const { return connected_.load() && !terminated_.load(); }

  // The peer's REFER inside this dialog, kept until the core answers it. acceptRefer sends
  // 202 and the first progress NOTIFY ("100 Trying"); rejectRefer refuses it with `status`.
  void acceptRefer();
  void rejectRefer(int status);
  // The outcome of the call that the peer's accepted REFER asked for, as a message/sipfrag
  // NOTIFY; a final status ends the implicit subscription.
  void notifyReferProgress(int status, const std::string& reason);
  // A call placed for the peer's REFER on `referrer` reports its outcome there.
  void setReferrer(const std::shared_ptr<InviteSession>& referrer) {
    referrer_ = referrer;
    hasReferrer_ = true;
  }

  // SIP thread: the stack's events for this session.
  void onStackEvent(int event, int status, const char* phrase, const sip_s* sip, const void* tags);
  // SIP thread: drops the stack's handle (the session is gone).
  void release();
  nua_handle_s* handle() const { return nh_; }

protected:
  friend class DialogUsageManager;
  // "<address of record>" of the session's account for our REFERs' Referred-By; empty
  // without an account.
  std::string referredBy() const;
  enum class Reason {
    None,
    LocalBye,
    RemoteBye,
    LocalCancel,
    RemoteCancel,
    Rejected,
    Timeout,
    Error,
    Replaced,
    Referred
  };

  void post(std::function<void(InviteSession&)> work);
  void respond(int status, const SdpContents* sdp, const std::string& extraContact = {});
  void sendInvite(const SdpContents& sdp);
  // Our SDP as an offer or as an answer, on the SIP thread: with the 2xx of the peer's INVITE,
  // in the 200 to its re-INVITE, or (an offer) in a re-INVITE of ours.
  void provideSdp(const SdpContents& sdp, bool offer);
  // A new remote SDP (not a repeat of the last one).
  std::unique_ptr<SdpContents> newRemoteSdp(const SipMessage& msg);
  void terminate(const SipMessage* related);
  bool authenticate(const sip_s* sip, int status);
  void rememberTags(const sip_s* sip);
  void onClientInviteResponse(int status, const sip_s* sip, const SipMessage& msg);
  void onServerInvite(const sip_s* sip, const SipMessage& msg, bool initial);
  void onAck(const SipMessage& msg);
  void onNotify(const SipMessage& msg, const void* tags);
  // `subState`: the stack's nua_substate of the subscription after this NOTIFY.
  void onReferNotify(const SipMessage& msg, int subState);
  // Our REFER's NOTIFYs that the stack would refuse after the peer's BYE come through the
  // stack's screen, from the REFER until its result is in (see ReferNotifyScreen).
  void watchReferNotifies();
  void stopWatchingReferNotifies();
  // After the call has ended: keeps the handle until our REFER's outcome or a time-out.
  void lingerForReferOutcome();
  void onReferResponse(int status, const SipMessage& msg);
  void onNonInviteRequest(int event, const sip_s* sip);
  void onNonInviteResponse(int event, int status, const SipMessage& msg);
  SipMessage messageOf(int status, const char* phrase, const sip_s* sip);
  void onReferRequest(const SipMessage& msg, const void* tags);
  void dropPendingRefer();
  void sendReferNotify(int status, const std::string& reason, bool final);
  // Reports this call's outcome to the session whose REFER asked for it (once).
  void reportToReferrer(int status, const std::string& reason);

  DialogUsageManager& dum_;
  AppDialogSet* appDialogSet_;
  std::shared_ptr<UserProfile> profile_;
  bool server_;
  nua_handle_s* nh_ = nullptr;
  std::string callId_;
  std::atomic<bool> connected_{false};
  std::atomic<bool> accepted_{false};
  std::atomic<bool> terminated_{false};

  // SIP thread only.
  bool dialogCreated_ = false;
  bool initialPending_ = false;  // the peer's initial INVITE awaits our final answer
  bool reinvitePending_ = false; // the peer's re-INVITE awaits our answer
  bool pendingHadOffer_ = false;
  bool ackAnswerExpected_ = false; // we offered in a 2xx: the ACK carries the answer
  bool ourReinvite_ = false;
  bool acked_ = false;
  std::unique_ptr<SdpContents> answerForAccept_;
  std::string lastRemoteOrigin_;
  // Dialog tags as seen on the dialog's messages: the stack's own view of them (the handle's
  // local and remote addresses) can lack the tags, and Replaces needs both.
  std::string seenLocalTag_;
  std::string seenRemoteTag_;
  Reason reason_ = Reason::None;
  int authAttempts_ = 0;
  // Our host and port as the peer's last INVITE addressed us: the agent of our Warnings.
  std::string warnAgent_;
  // Our INVITE waits for its TLS next hop to be judged: no stack handle yet.
  bool waitingForHop_ = false;
  // The peer's REFER awaiting our answer: the stack's saved event and its Event header text
  // ("refer" or "refer;id=N").
  ::nua_saved_event* referEvent_[1] = {nullptr};
  std::string referEventHeader_;
  bool referSubscribed_ = false; // an accepted REFER whose progress goes out as NOTIFYs
  // Our REFER made a subscription whose final NOTIFY has not come yet. The peer's BYE ends
  // the call at once, not the subscription: the handle stays (bounded) for that NOTIFY so the
  // transfer's outcome is not lost (awaitingReferEnd_).
  bool ourReferPending_ = false;
  bool awaitingReferEnd_ = false;
  std::weak_ptr<InviteSession> referrer_;
  bool hasReferrer_ = false;
  bool referReported_ = false;
  // The peer's INFO or MESSAGE being handed to the handler now (the stack's saved event that
  // owns its transaction); cleared once answered.
  bool nitPending_ = false;
  ::nua_saved_event* nitSaved_ = nullptr;
};

class ClientInviteSession final : public InviteSession {
public:
  ClientInviteSession(DialogUsageManager& dum, AppDialogSet* set,
                      std::shared_ptr<UserProfile> profile, SipMessage request,
                      std::unique_ptr<SdpContents> offer);
  ClientInviteSessionHandle getHandle();
  // SIP thread: sends the INVITE.
  void start();
  // SIP thread: follows a 3xx to its first untried SIP target with a new INVITE (same
  // Call-ID, From and To, the offer again) on a new stack handle; false when none is left.
  bool followRedirect(const SipMessage& response);

private:
  // Makes the stack's handle and sends the INVITE to the request URI; false when it cannot.
  bool dial();
  // Dials once the request URI's TLS next hop, if any, is judged; a refused server fails the
  // call with the certificate cause and nothing is sent.
  void dialJudged();
  // Targets already tried, the first INVITE's included: each is tried once.
  std::vector<std::string> triedTargets_;
  SipMessage request_;
  std::unique_ptr<SdpContents> offer_;
};

class ServerInviteSession final : public InviteSession {
public:
  ServerInviteSession(DialogUsageManager& dum, AppDialogSet* set,
                      std::shared_ptr<UserProfile> profile, nua_handle_s* nh,
                      const SipMessage& request);
  ServerInviteSessionHandle getHandle();
  void provisional(int status = 180);
  void accept(int status = 200);
  void redirect(const std::vector<NameAddr>& targets, int status = 302);
  const SipMessage& request() const { return request_; }

private:
  SipMessage request_;
};

} // namespace resip
