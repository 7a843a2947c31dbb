// Raw SIP over a socket of the test's own, for strangers written by hand: a socket bound to a
// loopback address that talks to the core's SIP port, requests built from a few fields, and a
// probe that asks OPTIONS four times a second from an address of its own and counts the
// answers that did not come within its patience.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include <sys/socket.h>

namespace sipharness {

using RawClock = std::chrono::steady_clock;

// The core's SIP port in the tests that talk to it raw.
constexpr int kRawCorePort = 5060;

// The value of header `name` in `message` (empty when absent).
std::string Header(const std::string& message, const std::string& name);
// The status code of a response; 0 for a request.
int StatusOf(const std::string& message);

// A socket bound to `ip` (a port of the system's choice unless `port` is given), talking to the
// core's SIP port on 127.0.0.1; a stream socket is connected at once.
class RawEndpoint {
public:
  explicit RawEndpoint(const std::string& ip, int type = SOCK_DGRAM, int port = 0);
  ~RawEndpoint() { Close(); }
  RawEndpoint(const RawEndpoint&) = delete;
  RawEndpoint& operator=(const RawEndpoint&) = delete;

  bool ok() const { return ok_; }
  int port() const { return port_; }
  const std::string& ip() const { return ip_; }
  void Close();

  void Send(const std::string& text);
  // The next message within timeoutMs (a stream is read until one whole message is in).
  std::optional<std::string> Receive(int timeoutMs);
  // The next message among those already come, without waiting.
  std::optional<std::string> ReceiveNow();
  // Messages until `want` accepts one within timeoutMs; requests of the core on the way are
  // answered 200 so that nothing keeps retransmitting.
  std::optional<std::string> ReceiveUntil(const std::function<bool(const std::string&)>& want,
                                          int timeoutMs);

  static std::string Answer(const std::string& request, int status, const char* phrase);

private:
  std::optional<std::string> TakeBuffered();

  int fd_ = -1;
  bool ok_ = false;
  int port_ = 0;
  std::string ip_;
  std::string buffer_;
};

// A request from `from` to `user` at the core; `extra` lines end with CRLF.
std::string RawRequest(const std::string& method, const std::string& user, const RawEndpoint& from,
                       const std::string& callId, int cseq, const std::string& extra = "",
                       const std::string& contentType = "", const std::string& body = "",
                       const std::string& transport = "UDP");

// How the INVITEs of a burst are written: each a new transaction, but
enum class InviteForm {
  Plain,          // as a client writes them
  SameBranch,     // all with one Via branch per sender (a new Call-ID each)
  LeadingCrlf,    // behind a blank line
  TabAfterMethod, // with a tab between the method and the Request-URI
};

// A scanner's burst: `count` INVITEs to users nobody has, in turn from `addresses` loopback
// addresses (127.0.1.1 on) of their own, as fast as the sockets take them; then every socket
// closes, so that each answer the core repeats is met by "port unreachable".
void SendInviteBurst(int addresses, int count, InviteForm form = InviteForm::Plain);
// One INVITE of such a burst.
std::string BurstInvite(const RawEndpoint& from, int serial, InviteForm form);

// OPTIONS every 250 ms from `ip`, each waited for up to `patienceMs`. With `retransmitMs` the
// probe repeats an unanswered OPTIONS as a UDP client does (RFC 3261 Timer E: after that
// interval, then twice as long each time): a flood that fills the core's socket buffer makes
// the kernel drop datagrams, which no program can answer.
class OptionsProbe {
public:
  explicit OptionsProbe(int patienceMs = 2000, std::string ip = "127.0.0.9", int retransmitMs = 0);
  ~OptionsProbe() { Stop(); }
  OptionsProbe(const OptionsProbe&) = delete;
  OptionsProbe& operator=(const OptionsProbe&) = delete;
  void Stop();
  int sent() const { return sent_; }
  int lost() const { return lost_; }

private:
  void Run();

  const int patienceMs_;
  const std::string ip_;
  const int retransmitMs_;
  std::atomic<bool> stop_{false};
  std::atomic<int> sent_{0};
  std::atomic<int> lost_{0};
  std::thread thread_;
};

} // namespace sipharness
