// The SIP stack: one sofia-sip event loop (su_root) with its user agent (nua) and
// transports, the DNS stub and the security store. Everything in it runs on the SIP thread;
// only construction and addTransports run on the constructing thread, before that thread
// starts.
//
// Sofia binds its transports when the user agent is created, so a change of the TLS
// transport's certificates or verification policy means a new user agent: restartUserAgent
// shuts the old one down and creates it again with the same UDP and TCP ports plus TLS.
// Handles of the old user agent do not survive, so the caller restarts only while no usage
// holds one. A first TLS transport can also join the running user agent (addTlsTransport),
// with the TLS settings it was created with.
#pragma once

#include "datagram_screen.h"
#include "dns_stub.h"
#include "sip_message.h"
#include "stack_dns_relay.h"
#include "usage_lifetimes.h"

#include <atomic>
#include <functional>
#include <memory>
#include <string>

struct su_root_s;
struct nua_s;
struct nua_handle_s;
struct sip_s;

namespace resip {

class Security;

// Receiver of every event of the user agent (the dialog usage manager).
class StackEventSink {
public:
  virtual ~StackEventSink() = default;
  virtual void onStackEvent(int event, int status, const char* phrase, nua_handle_s* nh,
                            void* handleMagic, const sip_s* sip, const void* tags) = 0;
};

// The TLS transport of the user agent.
struct TlsTransportSettings {
  int port = 0;               // 0: no TLS transport
  std::string certificateDir; // agent.pem, cafile.pem and hashed roots
  std::string passphrase;     // of the key in agent.pem
  // Connections we open: the server's chain must reach a trusted root of certificateDir and
  // be within its validity (its name is checked before the server is used, by the caller).
  // Off: any server certificate is accepted.
  bool verifyServer = true;
  unsigned verifyDepth = 100; // longest accepted chain
};

class SipStack {
public:
  explicit SipStack(Security* security = nullptr);
  ~SipStack();
  SipStack(const SipStack&) = delete;
  SipStack& operator=(const SipStack&) = delete;

  void setEventSink(StackEventSink* sink) { sink_ = sink; }
  // DSCP value for the type-of-service byte of the stack's sockets (-1 leaves them alone).
  void setTos(int dscp) { dscp_ = dscp; }
  // Binds UDP on udpPort and, when tcpPort is not 0, TCP on tcpPort, on every interface.
  // Throws TransportException when a port cannot be bound (nothing stays bound then).
  void addTransports(int udpPort, int tcpPort);
  bool hasTransports() const { return nua_ != nullptr; }
  int udpPort() const { return udpPort_; }
  int tcpPort() const { return tcpPort_; }
  int tlsPort() const { return tls_.port; }
  // Whether the TLS transport joined the running user agent (addTlsTransport) rather than
  // coming with its creation.
  bool tlsJoinedRunningAgent() const { return tlsJoined_; }
  // SIP thread (the loop's owner): shuts the user agent down (waiting at most shutdownMs for
  // it) and creates it again with the same UDP and TCP transports and the given TLS
  // transport. False when the new user agent cannot bind the TLS port; the user agent is then
  // created again without TLS.
  bool restartUserAgent(const TlsTransportSettings& tls, int shutdownMs = 4000);
  // Before the user agent is created: the passphrase of the key a TLS transport will present.
  // The user agent then carries its TLS settings from the start, and a TLS transport can join
  // it later without replacing it (addTlsTransport).
  void prepareTls(const std::string& passphrase) { tls_.passphrase = passphrase; }
  // SIP thread: adds the TLS transport to the running user agent, whose handles (registrations,
  // calls, subscriptions) stay valid. Only while it has no TLS transport and was created with
  // the same passphrase and verification; otherwise the user agent must be replaced.
  enum class TlsAddResult { Added, NeedsRestart, BindFailed };
  TlsAddResult addTlsTransport(const TlsTransportSettings& tls);
  // SIP thread: asks the user agent to shut down; its events reach nobody above the stack from
  // now on, and each final answer among them lets the shutdown look again at once.
  void shutdownUserAgent();

  // The event loop belongs to one thread at a time: the constructing thread gives it up
  // before the SIP thread starts, the SIP thread takes it for its passes and gives it back
  // after its last one, and destruction takes it again.
  void obtainThread();
  void releaseThread();
  // One pass: waits at most timeoutMs for sockets and timers, then runs what is due.
  void process(int timeoutMs);
  // Ends the wait of the thread inside process() at once (an empty message). Any thread.
  void wake();
  // SIP thread, from a pass of runLoop that left work for the next one: the loop first takes
  // what its sockets hold (without waiting) and then passes again at once.
  void passAgainAfterPoll();
  // SIP thread: runs the event loop until `pass` answers kStopLoop. `pass` runs before every
  // wait (not inside a wait nested in a pass) and answers the milliseconds until it has work
  // again, or -1 for none: the loop then sleeps until a socket, a message, a stack timer or
  // the refresh check's put-off ends it.
  static constexpr long kStopLoop = -2;
  void runLoop(const std::function<long()>& pass);
  // SIP thread: the user agent checks its refreshes once a second; while the thread has
  // nothing else to do that check may wait as long as the lifetimes of the refreshed usages
  // allow (see UsageLifetimes). Off (no put-off) from now on after this call: a shutdown is
  // carried out by that same check.
  void stopDeferring();

  // SIP thread: INVITEs over UDP from `address` (IPv4 text) come from an account's registrar
  // or proxy, which has a budget of its own (see InviteAdmission).
  void admitInvitesFrom(const std::string& address);
  // Whether INVITEs beyond their senders' budget are left out (on from the start). Any thread.
  void guardInvites(bool on) { screen_.setEnabled(on); }
  // SIP thread: the dialogs whose transfer awaits a NOTIFY the stack itself would refuse.
  ReferNotifyScreen& referNotifies() { return screen_.referNotifies(); }

  DnsStub& getDnsStub() { return dns_; }
  Security* getSecurity() { return security_; }
  su_root_s* root() { return root_; }
  // Carries out, before returning, the requests given to the user agent so far (SIP thread
  // only, from inside a stack event): an answer must go out before what the stack queued on
  // its own behind the event, such as the NOTIFY it sends for a REFER.
  void runQueuedSignals();
  nua_s* nua() { return nua_; }
  // Releases the user agent. Its shutdown must have ended first: when it has not, this asks for
  // it (unless the user agent took one on already) and steps the loop for at most
  // kDestroyShutdownWaitMs; a user agent whose shutdown still goes on is left behind, its
  // events ignored, rather than released half-way (which aborts the process).
  static constexpr int kDestroyShutdownWaitMs = 1000;
  void destroyUserAgent();

  // Diagnostic bridge of sofia's logs into the core's log (idempotent).
  static void installLogBridge();
  // Sees the lines of sofia's logs that tell of a closed connection or a certificate the TLS
  // transport refused (the dialog usage manager watches for both), and every line while the
  // debug log is on.
  static std::function<void(const std::string&)>& logObserver();
  static void onLogLine(const std::string& line);

private:
  Security* security_;
  StackEventSink* sink_ = nullptr;
  su_root_s* root_ = nullptr;
  nua_s* nua_ = nullptr;
  DnsStub dns_;
  // The stack's resolver asks this relay, never a name server directly.
  StackDnsRelay dnsRelay_;
  int dscp_ = -1;
  // Whether some thread holds the loop (the constructing thread holds it at first).
  std::atomic<bool> owned_{true};
  int udpPort_ = 0;
  int tcpPort_ = 0;
  TlsTransportSettings tls_;
  bool tlsJoined_ = false;
  // Set while restartUserAgent waits for the old user agent's shutdown.
  bool restarting_ = false;
  // Set once the user agent was asked to shut down.
  bool stopping_ = false;
  // The status of the user agent's last shutdown event: 0 none yet, 1xx going on, else ended.
  int shutdownStatus_ = 0;
  // Looks at the UDP socket's datagrams before the user agent reads each of them (active on
  // the thread while the loop runs), leaving out the INVITEs beyond their senders' budget.
  DatagramScreen screen_;
  // Lifetimes granted to the usages the user agent refreshes, and the put-off last applied.
  UsageLifetimes lifetimes_;
  long long appliedDeferralMs_ = -1;
  bool deferring_ = true;
  bool looping_ = false; // inside runLoop

  void noteLifetimes(int event, int status, nua_handle_s* nh, const sip_s* sip);
  static void Prepoll(void* magic, su_root_s* root);
  void applyDeferral();

  // Creates the user agent on the stored ports; false when a port cannot be bound.
  bool createUserAgent();
  // Steps the loop until the user agent's shutdown has ended or waitMs passed; true if it ended.
  bool waitForShutdown(int waitMs);
  // Releases the user agent if its shutdown ended, else leaves it behind; forgets it either way.
  void releaseUserAgent();

  static void Callback(int event, int status, const char* phrase, nua_s* nua, void* magic,
                       nua_handle_s* nh, void* hmagic, const sip_s* sip, const void* tags);
};

} // namespace resip
