// The SIP user agent of the core: owns the SIP stack and its dialog usage manager, the SIP
// accounts, the subscription-side services and its event queue to the main program, and
// runs the SIP thread that drives the stack.
#pragma once

#include "appl_event_queue.h"
#include "cif_resolution.h"
#include "dialog_usage_manager.h"
#include "dns_result.h"
#include "nimbalo_security.h"
#include "security.h"
#include "sip_call.h"
#include "sip_contact_handler.h"
#include "sip_dialog_handler.h"
#include "sip_kpml_handler.h"
#include "sip_mwi_handler.h"
#include "sip_presence_watcher.h"
#include "sip_publisher.h"
#include "sip_stack.h"
#include "sip_transfer_handler.h"
#include "sip_user.h"
#include "stun_server.h"
#include "thread_heap_reserve.h"
#include "thread_if.h"
#include "timer_queue.h"
#include "vkx_app_dialogs.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

class SipCall;
class SipProbe;
class StunServer;

class SipCallManager final : public resip::ThreadIf,
                             public resip::ClientRegistrationHandler,
                             public resip::OutOfDialogHandler,
                             public resip::InviteSessionHandler,
                             public resip::ServerSubscriptionHandler,
                             public VkxDnsHandler,
                             public VkxUASSelectHandler,
                             public resip::DumShutdownHandler,
                             public resip::Postable,
                             public resip::DialogSetHandler,
                             public VkxDns,
                             public NimbaloSecurity::CertErrorHandler {
public:
  // Other users' presence subscriptions to an account that wait for the user's decision: at
  // most this many at once per account (more are refused with 503), and none runs longer
  // than this many seconds before the watcher refreshes it, whatever it asks for.
  static constexpr int kMaxPendingWatchers = 16;
  static constexpr int kMaxWatcherExpiry = 600;
  // RTP port slots that calls for none of the accounts never take.
  static constexpr std::uint16_t kPortSlotsKeptForAccounts = 16;

  // The core's settings the manager reads as it is made: the TCP and TLS port rules (-1 none,
  // 0 next to the UDP port, else the port) and the DSCP value of the sockets (-1 untouched).
  struct Transports {
    int tcpPortRule = 0;
    int tlsPortRule = 0;
    int dscp = -1;
  };

  SipCallManager(CoreEventCallbacks* callbacks, const std::string& userAgent, int sipPort,
                 const Transports& transports);
  ~SipCallManager() override;
  SipCallManager(const SipCallManager&) = delete;
  SipCallManager& operator=(const SipCallManager&) = delete;

  ApplEventQueue& queue() { return queue_; }
  bool started() const { return started_; }
  // Ends every account, call and subscription and stops the SIP thread within a bound. False
  // when the thread did not end: this object must then be left alive (not destroyed).
  bool Stop();
  int sipPort() const { return udpPort_; }
  int tcpPort() const { return tcpPort_; }
  int tlsPort() const { return tlsPort_; }
  VkxDns* dnsInterface() { return this; }

  // Accounts.
  int AddUser(const char* displayName, const char* userName, const char* password,
              const char* proxy, const char* domain);
  int InternalAddUser(const char* userName, const char* password, const char* proxy,
                      const char* domain, const char* displayName, bool flag);
  int RemoveUser(int userId);
  int RegisterUser(int userId) { return InternalRegisterUser(userId, true, false); }
  int InternalRegisterUser(int userId, bool force, bool retry);
  int UnregisterUser(int userId);
  int UserAddCodec(int userId, int codec);
  int UserClearCodecs(int userId);
  void AddDefaultCodec(int codec);
  void ClearDefaultCodecs();
  // Account settings.
  int SetUserTransport(int userId, int type);
  int SetUserAuthUsername(int userId, const char* name);
  int SetUserRegistrationExpiry(int userId, int seconds);
  int SetUserRport(int userId, int flag);
  int SetUserKeepAlive(int userId, int seconds);
  int SetUserCiscoDevice(int userId, int model, const char* deviceName);
  int SetUserRegistrationOption(int userId, int flag);
  // Settings read when they are used (sip_account_settings.cpp).
  int SetUserDtmfMode(int userId, int mode);
  int SetUserSrtp(int userId, int mode);
  int SetUserRportMedia(int userId, int flag);
  int SetUserPublishOption(int userId, int flag);
  int SetUserKpml(int userId, int flag);
  int SetUserForceRfc3264(int userId, int flag);
  int SetUserCallOption1(int userId, int flag);
  int SetUserCallOption2(int userId, int flag);
  int UserSubscribeMwi(int userId, int value);
  int SetUserCustomHeader(int userId, const char* name, const char* value);
  int ClearUserCustomHeader(int userId, const char* name);
  // TLS (sip_call_manager_tls.cpp).
  int InitTls(int strongCiphers, int tlsV1Only, const char* domain, const char* certificateFile,
              const char* passphrase);
  int SetUserCertificate(int userId, const char* file, const char* passphrase);
  int AddCertificates(const char* path);
  int AddCertificates(const void* data, int length);
  int SetTlsOption(int flag);
  NimbaloSecurity* security() { return security_.get(); }
  bool tlsStarted() const { return tlsTransport_; }
  // NimbaloSecurity::CertErrorHandler
  void onCertificateError(const std::string& subject, const std::string& issuer,
                          const std::string& notBefore, const std::string& notAfter,
                          const std::string& expected, const std::string& actual, int errorBits,
                          const std::string& pem) override;
  // Presence, contacts and subscriptions (sip_call_manager_presence.cpp).
  // Incoming presence subscriptions to our accounts: the main program accepts them (with a
  // status to publish to the watcher) or refuses them.
  int SubscriptionReject(int subscriberId, int flag);
  int SubscriptionAccept(int subscriberId, int status, const char* note);
  // flags bit 0: subscribe to the contact's presence; bit 1: watch the contact's dialogs.
  int AddContact(int userId, const char* user, int* contactId, int expires, int flags);
  int RemoveContact(int contactId);
  int RefreshContact(int contactId);
  int PublishStatus(int userId, int status, const char* note, int expires);
  // Presence of an account (its watcher-info subscription and its publication).
  int RemoveUserPresence(int userId);
  int SendMessage(int contactId, const char* text, int length, int* outMessageId);
  int SetMessageComposingState(int contactId, int state);
  // Stores the T.38 station identifier of an account's fax calls.
  int SetUserFaxParameters(int userId, const char* stationId);
  void SetSignalingDscp(int dscp) { signalingDscp_ = dscp; }
  int signalingDscp() const { return signalingDscp_; }
  static char DtmfKeyToKpmlKey(int key);
  // resip::ServerSubscriptionHandler
  void onNewSubscription(resip::ServerSubscriptionHandle handle,
                         const resip::SipMessage& request) override;
  void onTerminated(resip::ServerSubscriptionHandle handle) override;

  // Calls (sip_call_manager_calls.cpp and sip_call_manager_sessions.cpp).
  // Tells the main program that the fax of a call failed (the call itself may go on).
  void PostFaxError(int callId);
  int CallCreate(int userId, const char* target, int* outCallId, bool fax,
                 std::unique_ptr<FaxImagePages> faxDocument);
  int CallRing(int callId);
  int CallAccept(int callId);
  int CallReject(int callId);
  int CallHold(int callId);
  int CallUnhold(int callId);
  int CallTransfer(int callId, const char* target);
  int CallAttendedTransfer(int callId, int otherCallId);
  int CallHangup(int callId);
  int CallSendDtmf(int callId, int key);
  int CallOpenRecording(int callId, const char* file, int mode);
  int CallStartRecording(int callId);
  int CallStopRecording(int callId);
  int CallCloseRecording(int callId);
  int CallTransferAccept(int callId, int* outNewCallId);
  int CallTransferReject(int callId);
  int CallCount();
  // Accounts, the temporary ones of incoming calls included.
  int UserCount();
  // The caller holds callsMutex.
  SipCall* FindCall(int callId);
  // The call, or null when the manager has not started or the id is unknown; the caller holds
  // callsMutex_.
  SipCall* FindStartedCall(int callId) { return started_ ? FindCall(callId) : nullptr; }
  // Runs `fn` with the call under the calls lock; -2 when the manager has not started or the id
  // is unknown.
  template <typename Fn> int WithStartedCall(int callId, Fn&& fn) {
    std::lock_guard lock(callsMutex_);
    SipCall* call = FindStartedCall(callId);
    return call ? fn(call) : -2;
  }
  // Runs `fn` with the account under the users lock; -2 when the manager has not started or the
  // id is unknown.
  template <typename Fn> int WithStartedUser(int userId, Fn&& fn) {
    std::lock_guard lock(usersMutex_);
    SipUser* user = started_ ? FindUser(userId) : nullptr;
    return user ? fn(user) : -2;
  }
  SipCall* FindCallBySession(const resip::InviteSessionHandle& session);
  SipCall* FindCallByCallIdText(const std::string& callId);
  int RemoveCall(int callId);
  // An out-of-dialog REFER carrying remote call control: false when it must be refused (it
  // does not come from the account's registrar or proxy). SIP thread.
  bool HandleRemoteCallControl(const resip::SipMessage& request);
  // The request's remote call control body names a dialog (call-id and both tags) of one of
  // our INVITE sessions. SIP thread.
  bool NamesOurDialog(const resip::SipMessage& request);
  // A NOTIFY of the implicit subscription of a REFER we sent.
  void ProcessTransferNotify(const resip::SipMessage& notify);

  // resip::InviteSessionHandler
  void onNewSession(resip::ClientInviteSessionHandle, int, const resip::SipMessage&) override;
  void onNewSession(resip::ServerInviteSessionHandle, int, const resip::SipMessage&) override;
  void onFailure(resip::ClientInviteSessionHandle, const resip::SipMessage&) override;
  void onEarlyMedia(resip::ClientInviteSessionHandle, const resip::SipMessage&,
                    const resip::SdpContents&) override;
  void onProvisional(resip::ClientInviteSessionHandle, const resip::SipMessage&) override;
  void onConnected(resip::ClientInviteSessionHandle, const resip::SipMessage&) override;
  void onConnected(resip::InviteSessionHandle, const resip::SipMessage&) override;
  void onConnectedConfirmed(resip::InviteSessionHandle, const resip::SipMessage&) override;
  void onTerminated(resip::InviteSessionHandle, TerminatedReason,
                    const resip::SipMessage*) override;
  void onRedirected(resip::ClientInviteSessionHandle, const resip::SipMessage&) override;
  void onAnswer(resip::InviteSessionHandle, const resip::SipMessage&,
                const resip::SdpContents&) override;
  void onOffer(resip::InviteSessionHandle, const resip::SipMessage&,
               const resip::SdpContents&) override;
  void onOfferRequired(resip::InviteSessionHandle, const resip::SipMessage&) override;
  void onOfferRejected(resip::InviteSessionHandle, const resip::SipMessage*) override;
  void onRefer(resip::InviteSessionHandle, resip::ServerSubscriptionHandle,
               const resip::SipMessage&) override;
  void onReferAccepted(resip::InviteSessionHandle, resip::ClientSubscriptionHandle,
                       const resip::SipMessage&) override;
  void onReferRejected(resip::InviteSessionHandle, const resip::SipMessage&) override;
  void onAckReceived(resip::InviteSessionHandle, const resip::SipMessage&) override;
  // In-dialog INFO and MESSAGE (sip_call_manager_dtmf.cpp).
  void onInfo(resip::InviteSessionHandle, const resip::SipMessage&) override;
  void onInfoSuccess(resip::InviteSessionHandle, const resip::SipMessage&) override;
  void onInfoFailure(resip::InviteSessionHandle, const resip::SipMessage&) override;
  void onMessage(resip::InviteSessionHandle, const resip::SipMessage&) override;
  // resip::DialogSetHandler
  void onNonDialogCreatingProvisional(resip::AppDialogSet*, const resip::SipMessage&) override;

  // Ends the account's registration, subscriptions and lookups and erases it; callsMutex_ and
  // usersMutex_ held.
  void EraseUserLocked(SipUser& user);
  // Lookups; the caller holds the named mutex.
  SipUser* FindUser(int userId);
  SipUser* FindUserByRegistrationCallId(const std::string& callId);
  // The account of the registration `handle` whose Call-ID is `callId`, else null.
  SipUser* FindUserOfRegistration(const resip::ClientRegistrationHandle& handle,
                                  const std::string& callId);
  // Notes the Call-ID of the account's registration for the lookup by Call-ID (usersMutex_
  // held).
  void IndexRegistrationCallId(const SipUser& user);
  SipUser* FindUserByDnsResult(VkxDnsResult* result);
  SipUser* FindAccountForRequest(const resip::SipMessage& request);

  // RTP and SDP settings (entries 36 to 42). The text setters ignore a null text and a
  // manager that is not started.
  void SetRtpBasePort(std::uint16_t port) { rtpBasePort_ = port; }
  int rtpBasePort() const { return rtpBasePort_; }
  void SetRtpSessionName(const char* text) { StoreSetting(rtpSessionName_, text); }
  void SetRtpUserName(const char* text) { StoreSetting(rtpUserName_, text); }
  void SetRtpUrl(const char* text) { StoreSetting(rtpUrl_, text); }
  void SetRtpEmail(const char* text) { StoreSetting(rtpEmail_, text); }
  const std::string& rtpSessionName() const { return rtpSessionName_; }
  const std::string& rtpUserName() const { return rtpUserName_; }
  const std::string& rtpUrl() const { return rtpUrl_; }
  const std::string& rtpEmail() const { return rtpEmail_; }
  void SetMediaDscp(int dscp) { mediaDscp_ = dscp; }
  int mediaDscp() const { return mediaDscp_; }

  // Video settings: opaque to the SIP side, and a resolution list that no call reads.
  void SetVideoOption1(int value) { videoOption1_ = value; }
  void SetVideoOption2(int value) { videoOption2_ = value; }
  int videoOption1() const { return videoOption1_; }
  int videoOption2() const { return videoOption2_; }
  int AddVideoResolution(int width, int height, float frameRate);
  void ClearVideoResolutions() { videoResolutions_.clear(); }
  const std::vector<CIFResolution>& videoResolutions() const { return videoResolutions_; }

  int ResetDns();
  // Fax answers and video requests on calls (sip_call_manager_fax.cpp).
  void SetSipFaxEnabled(bool on) { sipFaxEnabled_ = on; }
  int FaxAccept(int callId, const char* documentPath, int mode);
  int FaxReject(int callId);
  int CallDisableVideo(int callId);
  // Account probe (sip_call_manager_probe.cpp): the probe starts on the SIP thread; its id
  // goes to outId at once.
  int StartProbe(const char* domain, const char* proxy, const char* user, const char* authUser,
                 const char* password, int* outId);

  // STUN servers (sip_call_manager_stun.cpp).
  int CreateStunServer(int* outId);
  int DestroyStunServer(int serverId);
  int SetDefaultStunServer(int serverId);
  // How long an INVITE may go without a final answer (RFC 3261's Timer C, 3 minutes by
  // default): an incoming call nobody answers is refused with 480, an outgoing one that only
  // rings is reported as a stale call and cancelled. Tests shorten it.
  void SetUnansweredCallSpan(std::chrono::milliseconds span) {
    unansweredCallSpanMs_ = span.count();
    WakeSipThread();
  }
  // Whether INVITEs over UDP beyond their senders' budget are left out before the stack reads
  // them (on; see InviteAdmission). Tests of other bounds that send many INVITEs from one
  // address turn it off.
  void SetInviteGuard(bool on) {
    if (stack_) {
      stack_->guardInvites(on);
    }
  }
  // Runs on the SIP thread each time a peer's offer in an INVITE is about to be read, outside
  // every lock of the manager. Tests hold the SIP thread there to act in the gap between a
  // call's announcement and its answer; empty (the default) does nothing.
  void SetBeforeOfferHook(std::function<void()> hook) {
    std::lock_guard lock(beforeOfferHookMutex_);
    beforeOfferHook_ = std::move(hook);
  }
  // Passes of the SIP thread so far (each wait that ended, for whatever reason).
  long long SipThreadPasses() const { return sipThreadPasses_; }
  // Answers to REGISTERs the SIP layer copied out of the stack so far (while running).
  unsigned long long RegistrationAnswersCopied() const {
    return dum_ ? dum_->registrationAnswersCopied() : 0;
  }
  int SetUserStunServer(int serverId, int userId);
  int SetStunServerHost(int serverId, const char* host);
  int SetStunServerPort(int serverId, int port);
  int SetStunRefreshPeriod(int serverId, int seconds);
  int StartStunServer(int serverId);
  int StopStunServer(int serverId);
  const char* GetStunServerHost(int serverId);
  int GetStunServerPort(int serverId);
  int GetStunMappedAddress(int serverId);
  int GetStunMappedPort(int serverId);
  int GetStunServerState(int serverId);
  int GetStunServerBusy(int serverId);
  int GetStunServerFlags(int serverId);
  int ResolvePort(int userId, int cookie);
  void PollStunServers();
  SipKpmlHandler& kpmlHandler() { return kpmlHandler_; }

  static int ParseSipUri(const char* uri, char* scheme, int schemeSize, char* user, int userSize);

  std::recursive_mutex& usersMutex() { return usersMutex_; }
  std::recursive_mutex& callsMutex() { return callsMutex_; }

  // resip::ClientRegistrationHandler
  void onSuccess(resip::ClientRegistrationHandle, const resip::SipMessage& response) override;
  // Only the accounts that report their answers' headers read them, and they ask for them.
  bool readsSuccessHeaders() const override { return false; }
  void onRemoved(resip::ClientRegistrationHandle, const resip::SipMessage& response) override;
  int onRequestRetry(resip::ClientRegistrationHandle, int retrySeconds,
                     const resip::SipMessage& response) override;
  void onFailure(resip::ClientRegistrationHandle, const resip::SipMessage& response) override;
  // resip::OutOfDialogHandler
  void onSuccess(resip::ClientOutOfDialogReqHandle, const resip::SipMessage&) override {}
  void onFailure(resip::ClientOutOfDialogReqHandle, const resip::SipMessage&) override {}
  void onReceivedRequest(resip::ServerOutOfDialogReqHandle, const resip::SipMessage&) override;
  // VkxDnsHandler
  void onDnsResult(VkxDnsResult* result) override;
  void onDnsFailed(VkxDnsResult* result) override;
  // VkxUASSelectHandler
  std::shared_ptr<resip::UserProfile> SelectProfile(const resip::SipMessage& request) override;
  // resip::DumShutdownHandler
  void onDumCanBeDeleted() override;
  // resip::Postable
  void post(std::unique_ptr<resip::ConnectionTerminated> notice) override;
  // VkxDns
  std::shared_ptr<VkxDnsResult> Resolve(const std::string& host, VkxDnsHandler* handler) override;

  // A due registration retry of one account.
  class UserRegistrationRetryTimer final : public vkx::Timer {
  public:
    UserRegistrationRetryTimer(SipCallManager& manager, int userId, double dueMs)
        : vkx::Timer(nullptr, dueMs), manager_(manager), userId_(userId) {}
    void Fire(double nowMs) override;
    int userId() const { return userId_; }

  private:
    SipCallManager& manager_;
    int userId_;
  };

protected:
  void thread() override;

private:
  // The internal error of a call whose media cannot start ("Failed to accept media").
  static constexpr int kMediaFailedError = 15;

  SipUser* FindUserByHandle(const resip::ClientRegistrationHandle& handle);
  void MapHandle(SipUser& user, const resip::ClientRegistrationHandle& handle);
  void UnmapHandle(const resip::ClientRegistrationHandle& handle);
  void StoreSuccess(SipUser& user, const resip::ClientRegistrationHandle& handle,
                    const resip::SipMessage& response);
  void PostRegistrationMessage(ApplMessageType type, const SipUser& user, const char* text,
                               int value);
  int ReportResponse(const char* context, const resip::SipMessage& response, int userId);
  void Housekeeping();
  // One pass of the SIP thread's loop (before each wait): runs the housekeeping when due and
  // answers the milliseconds until it is due again (-1: nothing waits; kStopLoop: the thread
  // ends).
  long Pass();
  // Takes room on the SIP thread's heap for `accounts` registrations unless it holds that much
  // already (on the SIP thread).
  void ReserveHeapFor(int accounts);
  // Milliseconds until the housekeeping has work (a timer due, an unanswered call to expire,
  // STUN or key-press requests to look at); -1 when nothing waits for it.
  long HousekeepingWaitMs();
  // Milliseconds until the first unanswered call runs out of time; -1 when none rings.
  long UnansweredCallWaitMs();
  // Milliseconds until a STUN server has work (a refresh, a retransmission, or `lookMs` while
  // an answer is awaited); -1 when none has.
  long StunWaitMs(int now, long lookMs);
  // Ends the SIP thread's wait when called from another thread.
  void WakeSipThread();
  void ConfigureMasterProfile(const std::string& userAgent);
  // Calls.
  void HangupAllCalls();
  // Ends every incoming subscription not yet refused (shutdown).
  void EndServerSubscriptions();
  std::list<int> CodecsFor(SipUser* user);
  void RefreshLocalSdp(SipCall& call, bool currentFirst);
  void SendNotification(ApplMessageType type, SipCall& call, int value = 0);
  // The same for a call known only by its id (one that has ended).
  void SendNotification(ApplMessageType type, int callId, int value);
  sMessageData_tag* BuildCallMessage(SipCall& call, ApplMessageType type, int value);
  // With `held`, the peer-info event is kept there instead of being posted.
  void UpdatePeerInfo(const resip::SipMessage& msg, SipCall& call,
                      std::list<vkx::IEvent*>* held = nullptr);
  // The header event of a message for a call (callForm) or an account.
  static vkx::IEvent* MakeHeadersEvent(int id, bool callForm, const resip::SipMessage& msg);
  // Registers or updates the call's dialog with the key-press handler (KPML-enabled calls).
  void UpdateKpmlDialog(SipCall& call);
  void PostDtmfResult(SipCall& call, int result);
  // STUN-mapped media ports of calls (sip_call_manager_stun.cpp); the caller holds callsMutex_.
  // The account's server when it has a usable mapping (discovered with a usable NAT type), or
  // when `discoveredEnough` is set, any discovered server; null otherwise. The caller holds
  // usersMutex_ and stunMutex_ for as long as it uses the server.
  StunServer* CallStunServer(const SipCall& call, bool discoveredEnough = false);
  // An outgoing call takes the first known mode-0 mapping of its account's server: its local
  // port becomes the call's audio port and its mapping the call's public address; false when
  // there is none.
  bool TakeMappedPortForCall(SipUser& user, SipCall& call);
  // The call's audio port leaves the STUN server (the call keeps the local port); a known
  // mapping becomes the call's public address and port first. `requirePublic`: only for a call
  // that already has a public address and port.
  bool TakePortBackFromStun(SipCall& call, bool requirePublic, bool discoveredEnough = false);
  // While media pauses (hold), the server keeps the NAT binding of the call's audio port.
  void HandPortToStunForHold(SipCall& call);
  // Incoming calls still waiting for their mapping on `server` are announced without it
  // (before the server stops or goes away).
  void AnnounceHeldCalls(StunServer& server);
  // Posts a held-back incoming call's message and events (stunMutex_ held).
  void AnnounceHeldCall(StunPort& port);
  // The STUN record of an ending call's audio port goes (the call releases the port itself).
  void DropStunPort(SipCall& call);
  // A STUN server whose host cannot be used: state 0 and message 33 with network type 0.
  void FailStunLookup(StunServer& server);
  // Hands a finished lookup to the STUN server waiting for it; false when none owns it.
  bool OnStunLookupDone(VkxDnsResult* result, bool resolved);
  // Ends the calls whose INVITE has waited longer than the unanswered-call span (SIP thread).
  void ExpireUnansweredCalls();
  // An incoming call refused before its mapping is known is announced first.
  void ReleaseHeldIncomingCall(SipCall& call);
  int ReportCallError(int index, SipCall& call, const char* context);
  int ReportCallResponse(const char* context, const resip::SipMessage& response, SipCall& call);
  int HandleEarlyMedia(SipCall& call, const resip::SipMessage& msg, const resip::SdpContents& sdp);
  // Sets the negotiated codec with the numbers both sides use for it and for telephone-event;
  // true when any of them changed.
  bool TakeCodec(SipCall& call, int codec, std::uint8_t pt, std::uint8_t eventPt);
  void ApplyNegotiation(SipCall& call, int codec, std::uint8_t pt, std::uint8_t eventPt,
                        const PeerTransportParam& remote, const SdpCryptoAttr& crypto,
                        const resip::SdpContents& sdp);
  // Refuses the peer's offer with `status` (and a Warning of code `warning` when non-zero).
  int RejectOfferPending(SipCall& call, resip::InviteSessionHandle session, int errorIndex,
                         int status, int warning = 0);
  void ReleasePorts(SipCall& call);
  void CompleteReplacement(SipCall& call);
  void InsertCall(std::unique_ptr<SipCall> call);
  // Detaches and frees every probe (after the SIP thread has ended).
  void DropProbes();
  // TLS (sip_call_manager_tls.cpp). Writes the certificate directory of the TLS transport.
  bool WriteTlsDirectory();
  // Replaces the user agent with one that has a TLS transport on `port` and the current
  // certificates and verification policy; waits for the SIP thread. -1 while the stack is in
  // use, -2 when the port cannot be bound, 0 done.
  int RestartWithTls(int port);
  // Binds the TLS transport prepared by InitTls (tlsMutex_ held); 0, -1 stack in use, -2.
  int OpenTlsTransport();
  // An account or probe needs TLS: opens the prepared transport if it is not open yet.
  void OpenTlsTransportWhenPrepared();
  // Before the stack's transports are bound: the passphrase of the TLS transport's key, which
  // the user agent carries from the start so that a TLS transport can join it while it is in
  // use.
  void PrepareTlsPassphrase();
  // After a change of certificates or of the accept-any switch: rewrites the directory and
  // gives the TLS transport the change when the stack is not in use.
  void RefreshTls();
  // After trusted roots were added: rewrites the directory only; the running transport finds
  // them there at its next handshake.
  void RefreshTrustedRoots();
  // Checks the TLS server of a TLS account before its REGISTER; true when a check was
  // started (the registration follows from FinishTlsCheck). The caller holds usersMutex_.
  bool StartTlsCheck(SipUser& user);
  // Runs the server check on a worker thread; `done` runs on the SIP thread with the verdict.
  // Port 0: the server is the target of the host's "_sips._tcp" SRV record, else port 5061.
  void CheckTlsServer(const std::string& host, int port, const std::string& clientCertName,
                      std::function<void(bool usable, int errorBits)> done);
  void FinishTlsCheck(int userId, bool usable, int errorBits);
  // The stack's judge of a TLS next hop other than an account's checked server: a server
  // accepted under the present trust is used at once, any other is checked first. SIP thread.
  void JudgeTlsHop(const std::string& host, int port, std::function<void(bool usable)> done);
  // Checks a TLS server afresh; a server it refuses is no longer taken as accepted. SIP thread.
  void RecheckTlsHop(const std::string& host, int port, std::function<void(bool usable)> done);
  // Remembers a server the check accepted, unless the trust changed since the check began.
  void RememberTlsHop(const std::string& host, int port, unsigned trustGeneration);
  // The trust changed (roots, accept-any, the presented certificate): servers are judged anew.
  void ForgetTlsHops();
  void JoinTlsChecks();
  void StoreSetting(std::string& setting, const char* text) {
    if (text && started_) {
      setting = text;
    }
  }

  ApplEventQueue queue_;
  int udpPort_ = 0;
  int tlsPort_ = 0;
  int tcpPort_ = 0;
  int rtpBasePort_ = 0;
  std::string rtpSessionName_, rtpUserName_, rtpUrl_, rtpEmail_;
  std::shared_ptr<resip::MasterProfile> masterProfile_;
  bool udpTransport_ = false;
  bool tcpTransport_ = false;
  std::atomic<bool> tlsTransport_{false}; // set by TLS start, read by any thread
  bool tlsPrepared_ = false;              // InitTls done, transport opens on first use
  std::string tlsDomainCertToGenerate_;   // made when the transport opens (under tlsMutex_)
  std::unique_ptr<NimbaloSecurity> security_;
  std::mutex tlsMutex_;
  std::string tlsDomain_;
  std::string tlsDirectory_;  // private folder of the TLS transport's certificate files
  std::string tlsPassphrase_; // random; encrypts the key written into that folder
  std::string tlsAgentName_;  // presented certificate's name; tlsChecksMutex_
  struct TlsCheck {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex tlsChecksMutex_;     // a leaf lock
  std::list<TlsCheck> tlsChecks_; // guarded by tlsChecksMutex_
  std::set<int> tlsCheckUsers_;   // accounts waiting for their check; usersMutex_
  // TLS servers (host, port) the check accepted under the present trust, and that trust's
  // generation; tlsChecksMutex_
  std::set<std::pair<std::string, int>> acceptedTlsHops_;
  unsigned tlsTrustGeneration_ = 0;
  std::unique_ptr<resip::SipStack> stack_;
  SipMwiHandler mwiHandler_;
  SipContactHandler contactHandler_;
  SipPresenceWatcher presenceWatcher_;
  SipKpmlHandler kpmlHandler_;
  SipPublisher publisher_;
  std::unique_ptr<resip::DialogUsageManager> dum_;
  std::map<int, SipUser> users_;
  std::recursive_mutex usersMutex_;
  std::map<const void*, int> registrationHandles_; // guarded by usersMutex_
  // Registration Call-ID to account, so that each answer of a burst of thousands of accounts
  // finds its account without walking them all. An entry is checked against the account when
  // used: one left behind by a changed Call-ID or a removed account is never believed.
  std::unordered_map<std::string, int> userIdsByRegistrationCallId_; // guarded by usersMutex_
  std::map<VkxDnsResult*, std::shared_ptr<VkxDnsResult>> lookups_;   // guarded by usersMutex_
  // Host lookups of STUN servers, guarded by stunMutex_.
  std::map<VkxDnsResult*, std::shared_ptr<VkxDnsResult>> stunLookups_;
  std::recursive_mutex callsMutex_;
  std::map<int, std::unique_ptr<SipCall>> calls_; // guarded by callsMutex_
  std::map<const void*, int> sessionCalls_;       // guarded by callsMutex_
  // Calls that ended at the peer's BYE while our blind transfer awaited its outcome: the
  // transfer's subscription outlives them and reports on their id. By SIP Call-ID; entries go
  // with the outcome, or after the subscription's own bound.
  struct EndedTransfer {
    int callId;
    double endedAt; // core time, seconds
  };
  std::map<std::string, EndedTransfer> endedTransfers_; // guarded by callsMutex_
  SipTransferHandler transferHandler_{
      [this](const resip::SipMessage& notify) { ProcessTransferNotify(notify); }};
  std::vector<int> defaultCodecs_;
  std::recursive_mutex codecsMutex_;
  bool acceptUnknownAccounts_ = true;
  std::atomic<bool> running_{false};
  // Stop waits on this for the stack's shutdown to end (running_ turning false).
  std::mutex shutdownMutex_;
  std::condition_variable shutdownEnded_;
  bool stopped_ = false;
  bool threadEnded_ = true;
  vkx::TimerQueue timerQueue_;
  std::mutex timerMutex_;
  std::recursive_mutex stunMutex_;
  std::map<int, StunServer> stunServers_;   // guarded by stunMutex_
  StunServer* defaultStunServer_ = nullptr; // guarded by stunMutex_
  std::atomic<long long> unansweredCallSpanMs_{180000};
  std::mutex beforeOfferHookMutex_;
  std::function<void()> beforeOfferHook_;
  int lastStunPollMs_ = 0;
  std::atomic<int> lastHousekeepingMs_{0};
  std::atomic<long long> sipThreadPasses_{0};
  // Room on the SIP thread's heap for a burst of registrations, so that it does not fault in a
  // fresh page every few allocations: taken once the accounts outgrow a handful and grown with
  // them in small steps (each mapping only its own pages), so that a program with few accounts
  // keeps no idle room resident and the cost follows the number of accounts. The
  // reserve and what it holds are the SIP thread's; the accounts it was asked for, any thread's.
  std::unique_ptr<vkx::ThreadHeapReserve> heapReserve_;
  int heapReserveAccounts_ = 0;
  std::atomic<int> heapReserveAsked_{0};
  bool sipFaxEnabled_ = false;
  SipDialogHandler dialogHandler_;
  int signalingDscp_ = -1;
  int mediaDscp_ = -1;
  bool started_ = false;
  std::mutex serverSubscriptionsMutex_;
  // Incoming presence subscriptions by subscriber id, and the same records by stack handle.
  std::map<int, std::unique_ptr<SipSubscriber>> serverSubscriptions_; // guarded by the above
  std::map<const void*, SipSubscriber*> subscribersByHandle_;         // guarded by the above
  int videoOption1_ = 256000;
  int videoOption2_ = 0;
  std::vector<CIFResolution> videoResolutions_;
  std::map<int, std::shared_ptr<SipProbe>> probes_; // SIP thread only
};
