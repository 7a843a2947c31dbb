// The dialog usage manager: the layer between the core and the SIP stack. It keeps the
// usages (registrations, out-of-dialog requests, and later sessions and subscriptions),
// calls the handlers on the SIP thread, and takes work from other threads as commands.
#pragma once

#include "app_dialog_set.h"
#include "client_registration.h"
#include "dum_command.h"
#include "dum_handlers.h"
#include "dum_usages.h"
#include "profile.h"
#include "server_out_of_dialog_req.h"
#include "sip_stack.h"

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct su_msg_s;

namespace resip {

class DialogUsageManager final : public StackEventSink {
public:
  explicit DialogUsageManager(SipStack& stack);
  ~DialogUsageManager() override;
  DialogUsageManager(const DialogUsageManager&) = delete;
  DialogUsageManager& operator=(const DialogUsageManager&) = delete;

  SipStack& getSipStack() { return stack_; }

  // Configuration (before the SIP thread starts).
  void setMasterProfile(const std::shared_ptr<MasterProfile>& profile) { masterProfile_ = profile; }
  const std::shared_ptr<MasterProfile>& getMasterProfile() const { return masterProfile_; }
  void setAppDialogSetFactory(std::unique_ptr<AppDialogSetFactory> factory) {
    appDialogSetFactory_ = std::move(factory);
  }
  void setClientRegistrationHandler(ClientRegistrationHandler* h) { registrationHandler_ = h; }
  void addOutOfDialogHandler(const std::string& method, OutOfDialogHandler* h) {
    outOfDialogHandlers_[method] = h;
  }
  void setInviteSessionHandler(InviteSessionHandler* h) { inviteHandler_ = h; }
  void addClientSubscriptionHandler(const std::string& event, ClientSubscriptionHandler* h) {
    clientSubscriptionHandlers_[event] = h;
  }
  void addServerSubscriptionHandler(const std::string& event, ServerSubscriptionHandler* h) {
    serverSubscriptionHandlers_[event] = h;
  }
  void addClientPublicationHandler(const std::string& event, ClientPublicationHandler* h) {
    publicationHandlers_[event] = h;
  }
  void setServerPagerMessageHandler(ServerPagerMessageHandler* h) { serverPagerHandler_ = h; }
  void setClientPagerMessageHandler(ClientPagerMessageHandler* h) { clientPagerHandler_ = h; }
  void setDialogSetHandler(DialogSetHandler* h) { dialogSetHandler_ = h; }
  void registerForConnectionTermination(Postable* p) { connectionTermination_ = p; }
  // Judges the server of a TLS next hop (host, port) before a request goes to it: calls
  // done(true) when the server may be used, done(false) when it is refused, on the SIP
  // thread, at once or later.
  using TlsHopJudge =
      std::function<void(const std::string& host, int port, std::function<void(bool)> done)>;
  void setTlsHopJudge(TlsHopJudge judge) { tlsHopJudge_ = std::move(judge); }
  // Checks a TLS server afresh, whatever was judged of it before (same contract as the
  // judge): used to find which server the transport refused when several were awaited.
  void setTlsRecheck(TlsHopJudge recheck) { tlsRecheck_ = std::move(recheck); }
  // Digest answers to 401/407 from the account profiles' credentials.
  void setClientAuthManager(bool on) { clientAuth_ = on; }
  // Keep-alives on the registration flows, at the profiles' intervals.
  void setKeepAliveManager(bool on) { keepAlive_ = on; }
  // Applies the master profile to the user agent (methods, option tags, events, agent).
  void applyMasterProfile();

  ServerSubscriptionHandler* getServerSubscriptionHandler(const std::string& event) const;
  ClientSubscriptionHandler* getClientSubscriptionHandler(const std::string& event) const;

  // A REGISTER for `target` that the caller may rework before send(). The dialog usage
  // manager takes ownership of appDialogSet.
  // An INVITE for `target` carrying `offer` that the caller may rework (request URI, headers)
  // before send(). The dialog usage manager takes ownership of appDialogSet.
  SipMessage makeInviteSession(const NameAddr& target, const std::shared_ptr<UserProfile>& profile,
                               const SdpContents* offer, AppDialogSet* appDialogSet);
  // The INVITE that the peer's REFER (received on `referrer`) asks for: the request URI and To
  // are the Refer-To address without its header part; a Replaces named there goes into the
  // request, and Referred-By names the peer. The call's outcome is reported to the referrer's
  // implicit subscription. Throws ParseException for a Refer-To that is missing or not a SIP
  // address.
  SipMessage makeInviteSessionFromRefer(const SipMessage& refer,
                                        const InviteSessionHandle& referrer,
                                        const std::shared_ptr<UserProfile>& profile,
                                        const SdpContents* offer, AppDialogSet* appDialogSet);
  SipMessage makeRegistration(const NameAddr& target, const std::shared_ptr<UserProfile>& profile,
                              int expires, AppDialogSet* appDialogSet);
  // A SUBSCRIBE of `eventType` at `target` from the profile's address, which the caller may
  // rework (Accept, transport) before send(). The manager takes ownership of appDialogSet.
  SipMessage makeSubscription(const NameAddr& target, const std::shared_ptr<UserProfile>& profile,
                              const std::string& eventType, int expires,
                              AppDialogSet* appDialogSet);
  // A PUBLISH of `document` for `eventType` at `target`; the manager takes ownership of
  // appDialogSet.
  SipMessage makePublication(const NameAddr& target, const std::shared_ptr<UserProfile>& profile,
                             const Contents& document, const std::string& eventType, int expires,
                             AppDialogSet* appDialogSet);
  // A pager to `target` from the profile's address; the bodies it is given go out as MESSAGE
  // requests on the SIP thread. Any thread.
  ClientPagerMessageHandle makePagerMessage(const NameAddr& target,
                                            const std::shared_ptr<UserProfile>& profile);
  // Sends a request made by this manager. Any thread.
  void send(SipMessage request);
  // Runs the command on the SIP thread (and deletes it). Any thread.
  void post(DumCommand* command);
  void post(std::function<void()> work);
  // Ends what a dialog set started. Any thread.
  void endDialogSet(AppDialogSet* set);

  // Asks the user agent to shut down; handler->onDumCanBeDeleted() follows on the SIP thread.
  void shutdown(DumShutdownHandler* handler);
  // Gives up waiting for the shutdown.
  void forceShutdown(DumShutdownHandler* handler);

  // One pass of the SIP thread: stack sockets and timers (at most timeoutMs), commands,
  // delayed work, DNS. SIP thread only.
  void process(int timeoutMs);
  // Runs the SIP thread's loop until `pass` answers SipStack::kStopLoop: before every wait this
  // layer's own work (commands, delayed work, lookups), then `pass`, whose answer (the
  // milliseconds until it has work again, -1 for none) is merged with this layer's. SIP thread.
  void run(const std::function<long()>& pass);
  // Ends the SIP thread's wait at once when called from another thread (state that the pass
  // looks at changed). Any thread.
  void wake();
  // Milliseconds until this layer has work of its own (delayed work, a pending name lookup);
  // -1 when it has none. The stack's own timers are not counted: its wait sees them. SIP
  // thread only.
  long nextDueMs();
  // The SIP thread's last pass is over: the event loop is given back.
  void threadDone();
  bool isSipThread() const;
  // SIP thread: whether a registration, session or answered-to request holds a handle of the
  // user agent (which then cannot be replaced).
  bool hasStackUsages() const {
    return !registrations_.empty() || !invites_.empty() || !serverRequests_.empty() ||
           !clientSubscriptions_.empty() || !clientPublications_.empty() || pagersBusy();
  }
  // SIP thread, from a posted command: replaces the user agent with one that has the given
  // TLS transport and applies the master profile to it. While a usage holds a handle of the
  // user agent, a first TLS transport joins the running agent instead, and anything else
  // answers -1 (nothing changes then). -2 when the TLS transport cannot be bound (the user
  // agent has no TLS), 0 done.
  int restartUserAgent(const TlsTransportSettings& tls);

  // The send step of a request made with `profile` on the stack handle `nh`: with an outbound
  // proxy in the profile, the request goes to the proxy as its next hop, inside a dialog as
  // well as outside one; its request URI and Route set stay as they are. SIP thread.
  void outboundProxySend(const std::shared_ptr<UserProfile>& profile, nua_handle_s* nh,
                         const SipMessage& request, bool inDialog);

  // The next hop of a request of `profile` for `target` when it goes over TLS (the outbound
  // proxy, else the target; sips: or transport=tls): its host and port (0 when the URI
  // names none: the domain's "_sips._tcp" SRV record, else 5061). False for any other
  // transport.
  static bool tlsNextHop(const std::shared_ptr<UserProfile>& profile, const Uri& target,
                         std::string& host, int& port);
  // SIP thread: runs then(true) at once when the request does not go over TLS or no judge
  // is set, else once the judge has answered for the next hop. A request is never handed to
  // the stack before its TLS server is judged.
  void whenTlsHopJudged(const std::shared_ptr<UserProfile>& profile, const Uri& target,
                        std::function<void(bool usable)> then);
  // The local answer that ends a request whose TLS server was refused.
  static SipMessage makeTlsRefusal(const std::string& method, const std::string& callId);

  // SIP thread: runs `work` after `seconds`.
  void runLater(double seconds, std::function<void()> work);

  // Used by the usages (SIP thread).
  void onStackEvent(int event, int status, const char* phrase, nua_handle_s* nh, void* handleMagic,
                    const sip_s* sip, const void* tags) override;
  ClientRegistrationHandler* registrationHandler() const { return registrationHandler_; }
  // Answers to REGISTERs copied out of the stack so far (any thread).
  unsigned long long registrationAnswersCopied() const { return registrationAnswersCopied_; }
  InviteSessionHandler* inviteHandler() const { return inviteHandler_; }
  DialogSetHandler* dialogSetHandler() const { return dialogSetHandler_; }
  void inviteEnded(InviteSession* session);
  // SIP thread: the live session of a dialog (for Replaces), or an invalid handle.
  InviteSessionHandle findInviteSession(const std::string& callId, const std::string& localTag,
                                        const std::string& remoteTag) const;
  void registrationEnded(ClientRegistration* registration);
  void requestEnded(ServerOutOfDialogReq* request);
  // The subscription is over: it is dropped after the current callback has returned.
  void serverSubscriptionEnded(ServerSubscription* subscription);
  // Client subscriptions and publications that are over (dropped after the callback).
  void clientSubscriptionEnded(ClientSubscription* subscription);
  void clientPublicationEnded(ClientPublication* publication);
  void clientPagerEnded(ClientPagerMessage* pager);
  bool clientAuthEnabled() const { return clientAuth_; }
  bool keepAliveEnabled() const { return keepAlive_; }

private:
  struct Delayed {
    std::chrono::steady_clock::time_point due;
    std::function<void()> work;
  };

  // Runs at most `limit` queued commands; true when some are left for the next pass.
  bool drainCommands(std::size_t limit);
  // This layer's part of a pass: commands (at most `commandLimit` of them), delayed work,
  // lookups, ended connections, usages ended in the pass.
  void runPass(std::size_t commandLimit);
  void runDelayed();
  void onIncomingRequest(int event, int status, nua_handle_s* nh, const sip_s* sip);
  void onConnectionLogLine(const std::string& line);
  void noticeClosedConnection(const std::string& line);
  // A certificate the stack's TLS transport refused, as its log tells it.
  struct TlsRefusal {
    int depth = -1;
    int code = 0;
    std::string subject;
    std::string issuer;
  };
  // Collects the transport's lines about a refused certificate; true when they are complete.
  static bool takeTlsLogLine(const std::string& line, TlsRefusal& pending);
  void noticeTlsRefusal(const TlsRefusal& refusal);
  std::shared_ptr<ClientRegistration> findRegistration(void* magic) const;

  SipStack& stack_;
  std::shared_ptr<MasterProfile> masterProfile_;
  std::unique_ptr<AppDialogSetFactory> appDialogSetFactory_;
  ClientRegistrationHandler* registrationHandler_ = nullptr;
  std::map<std::string, OutOfDialogHandler*> outOfDialogHandlers_;
  InviteSessionHandler* inviteHandler_ = nullptr;
  std::map<std::string, ClientSubscriptionHandler*> clientSubscriptionHandlers_;
  std::map<std::string, ServerSubscriptionHandler*> serverSubscriptionHandlers_;
  std::map<std::string, ClientPublicationHandler*> publicationHandlers_;
  ServerPagerMessageHandler* serverPagerHandler_ = nullptr;
  ClientPagerMessageHandler* clientPagerHandler_ = nullptr;
  DialogSetHandler* dialogSetHandler_ = nullptr;
  Postable* connectionTermination_ = nullptr;
  DumShutdownHandler* shutdownHandler_ = nullptr;
  bool clientAuth_ = false;
  bool keepAlive_ = false;
  bool shuttingDown_ = false;

  struct Made {
    std::shared_ptr<UserProfile> profile;
    AppDialogSet* set = nullptr;
    std::shared_ptr<SdpContents> offer;
    InviteSessionHandle referrer;
    std::shared_ptr<Contents> document = nullptr;
  };
  void startInvite(SipMessage request, Made made);
  void onNewInvite(nua_handle_s* nh, const SipMessage& request, std::unique_ptr<AppDialogSet> set);
  std::shared_ptr<InviteSession> findInvite(void* magic) const;
  void onNewSubscribe(int status, nua_handle_s* nh, const SipMessage& request,
                      std::unique_ptr<AppDialogSet> set);
  std::shared_ptr<ServerSubscription> findServerSubscription(void* magic) const;

  // guards commands_, made_, closedConnections_, tlsLines_ and tlsRefusals_
  std::mutex commandsMutex_;
  std::deque<std::function<void()>> commands_;
  // Commands left by a pass that ran its share: the loop looks at its sockets before the rest.
  bool commandsLeft_ = false;
  std::map<std::string, Made> made_;
  std::atomic<std::thread::id> sipThread_{};
  std::atomic<unsigned long long> registrationAnswersCopied_{0};
  std::vector<Delayed> delayed_;

  // SIP thread only.
  std::map<ClientRegistration*, std::shared_ptr<ClientRegistration>> registrations_;
  std::map<ServerOutOfDialogReq*, std::shared_ptr<ServerOutOfDialogReq>> serverRequests_;
  std::map<AppDialogSet*, std::unique_ptr<AppDialogSet>> appDialogSets_;
  std::vector<std::string> closedConnections_;
  TlsRefusal tlsLines_;
  TlsHopJudge tlsHopJudge_; // set before the SIP thread starts
  TlsHopJudge tlsRecheck_;  // likewise
  std::vector<TlsRefusal> tlsRefusals_;
  std::vector<std::shared_ptr<ClientRegistration>> graveyard_;
  std::map<InviteSession*, std::shared_ptr<InviteSession>> invites_;
  std::vector<std::shared_ptr<InviteSession>> graveyardInvites_;
  std::vector<std::unique_ptr<AppDialogSet>> graveyardSets_;
  std::map<ServerSubscription*, std::shared_ptr<ServerSubscription>> serverSubscriptions_;
  std::vector<std::shared_ptr<ServerSubscription>> graveyardSubscriptions_;
  std::map<ClientSubscription*, std::shared_ptr<ClientSubscription>> clientSubscriptions_;
  std::map<ClientPublication*, std::shared_ptr<ClientPublication>> clientPublications_;
  std::vector<std::shared_ptr<ClientSubscription>> graveyardClientSubscriptions_;
  std::vector<std::shared_ptr<ClientPublication>> graveyardPublications_;
  std::map<ClientPagerMessage*, std::shared_ptr<ClientPagerMessage>> clientPagers_;
  std::vector<std::shared_ptr<ClientPagerMessage>> graveyardPagers_;
  void releaseDialogSet(AppDialogSet* set);
  // A pager has a MESSAGE on its way (an idle pager makes a new stack handle when it sends).
  bool pagersBusy() const {
    for (const auto& [raw, pager] : clientPagers_) {
      if (pager->msgQueued() > 0) {
        return true;
      }
    }
    return false;
  }
  template <typename Usage>
  void deliverClientEvent(Usage& usage, int event, int status, const char* phrase, const sip_s* sip,
                          const char* method);
};

} // namespace resip
