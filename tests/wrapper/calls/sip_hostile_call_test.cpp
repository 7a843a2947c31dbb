// Hostile input on SIP calls, sent raw over UDP from inside this process's private network
// namespace: offers and answers with broken SDP, broken INVITEs and re-INVITEs. Each case is
// answered with its error or fails the call with its cause; afterwards no call, RTP port or
// socket of the core is left over.
#include "core_entries.h"
#include "core_library.h"
#include "rtp_port_manager.h"
#include "sip_account_entries.h"
#include "sip_call_entries.h"
#include "sip_call_manager.h"
#include "sip_peer_harness.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

using namespace sipharness;

namespace {

// The port is passed to Init and is where RawPeer sends. Both numbers also stand written out in
// the account address and in the hand-made headers below, so changing either means changing those
// strings too.
constexpr int kCorePort = 5060;
constexpr int kPeerPort = 5070;

// One callback of the core, reduced to numbers. slot is the index in the callback table; value
// holds the cause for slots 12, 15 and 22, the second argument for slot 8, and 0 for slots 6 and
// 7, which only mark that the call exists.
struct CallEvent {
  int slot;
  int callId;
  int value;
};

// The callbacks are plain function pointers with no context argument, so they write to globals.
// Record and TakeEvents are the two places that touch gEvents, and both hold this lock.
std::mutex gMutex;
std::vector<CallEvent> gEvents;

void Record(int slot, int callId, int value) {
  std::lock_guard lock(gMutex);
  gEvents.push_back({slot, callId, value});
}
void OnCreate(int, int callId, const char*) {
  Record(6, callId, 0);
}
void OnIncoming(int, int callId, const char*, const char*, const char*, const char*, int) {
  Record(7, callId, 0);
}
void OnAccept(int callId, int v, int) {
  Record(8, callId, v);
}
void OnRejected(int callId, int cause) {
  Record(12, callId, cause);
}
void OnHangup(int callId, int cause) {
  Record(15, callId, cause);
}
void OnFailure(int callId, int cause) {
  Record(22, callId, cause);
}

// Swapping under the lock hands over each event once, in the order recorded, and leaves the list
// empty. A caller that needs the whole history has to collect the pieces itself; a caller that
// ignores the result throws away what came before.
std::vector<CallEvent> TakeEvents() {
  std::lock_guard lock(gMutex);
  std::vector<CallEvent> out;
  out.swap(gEvents);
  return out;
}

// Keeps only the order of the callbacks, so that a test can compare a whole sequence at once, such
// as {6, 12} for a call created and then rejected. An unexpected extra event makes the comparison
// fail as surely as a missing one.
std::vector<int> SlotsOf(const std::vector<CallEvent>& events) {
  std::vector<int> out;
  for (const auto& e : events) {
    out.push_back(e.slot);
  }
  return out;
}

// The resources a call may hold: calls of the SIP manager, RTP port slots taken from the port
// manager, and open sockets of this process.
struct Usage {
  int calls = 0;
  int ports = 0;
  int sockets = 0;
  // The defaulted comparison takes in each field, so a counter added here joins the leak checks by
  // itself. The printing operator below has to be extended by hand.
  bool operator==(const Usage&) const = default;
};

// GoogleTest prints through this operator when a comparison of two Usage values fails, which shows
// which of the three resources was left over.
std::ostream& operator<<(std::ostream& out, const Usage& u) {
  return out << "{calls " << u.calls << ", ports " << u.ports << ", sockets " << u.sockets << "}";
}

// Counts for the whole process, including the sockets of the core and of the test peer. The
// numbers mean something only against an earlier count taken with the same core, accounts and peer
// in place.
Usage CurrentUsage() {
  Usage u;
  u.calls = CoreLibrary::Instance().sipManager()->CallCount();
  VkxAudio::RtpPortManager* ports = VkxAudio::RtpPortManager::Instance();
  // A slot is two port numbers wide and is looked up by its lower one: slot 3 is asked for as base
  // + 6.
  for (int i = 0; i < VkxAudio::RtpPortManager::kSlotCount; ++i) {
    if (ports->IsBusy(static_cast<std::uint16_t>(ports->GetBasePort() + 2 * i))) {
      ++u.ports;
    }
  }
  if (DIR* d = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(d)) {
      // The entries of /proc/self/fd are links. With flags 0 fstatat follows them, so st describes
      // the open file itself and S_ISSOCK can pick out sockets. The descriptor that opendir holds
      // is a directory and does not count.
      struct stat st {};
      if (e->d_name[0] != '.' && fstatat(dirfd(d), e->d_name, &st, 0) == 0 &&
          S_ISSOCK(st.st_mode)) {
        ++u.sockets;
      }
    }
    closedir(d);
  }
  return u;
}

// Owns one run of the core: the constructor builds the callback table and starts the core, the
// destructor stops it. A constructor cannot use the ASSERT macros, so the outcome is kept in
// initResult, which each test checks before going on.
class CallCore {
public:
  CallCore() {
    // The event list outlives a single test, so whatever an earlier one left is dropped before the
    // new core can record anything.
    TakeEvents();
    entries::CreateCallbacks(kCallbackVersion, &cb_);
    const std::pair<int, void*> slots[] = {
        {6, reinterpret_cast<void*>(&OnCreate)},  {7, reinterpret_cast<void*>(&OnIncoming)},
        {8, reinterpret_cast<void*>(&OnAccept)},  {12, reinterpret_cast<void*>(&OnRejected)},
        {15, reinterpret_cast<void*>(&OnHangup)}, {22, reinterpret_cast<void*>(&OnFailure)}};
    // Only these six slots are filled here. A test that wants to see another callback needs an
    // entry in the list above and a function that calls Record.
    for (const auto& [slot, fn] : slots) {
      cb_->setSlot(slot, fn);
    }
    initResult = entries::Init(cb_, kCorePort, 0);
  }
  ~CallCore() {
    // The core was given the table at Init, so it is shut down first and the table is released
    // afterwards.
    entries::Shutdown();
    entries::FreeCallbacks(cb_);
  }
  // Waits the full time while calling PollEvents about every 10 ms; it does not return early when
  // something happens. Tests wait through this or through RawPeer::Receive instead of sleeping, so
  // that the core's events keep being polled.
  void Poll(int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      entries::PollEvents();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // Stays -1 until Init has returned; the tests take 0 as success.
  int initResult = -1;

private:
  CoreEventCallbacks* cb_ = nullptr;
};

// Registers an account whose server address is that of RawPeer and returns its id without judging
// it, so callers check for a negative value. With srtp 0 the account keeps its initial SRTP
// setting. The check inside is an EXPECT because ASSERT needs a function returning void.
int AddAccount(const char* name, int srtp) {
  const int id = entries::AddUser(0, name, "pw", "", "127.0.0.1:5070", name, 0);
  if (srtp != 0) {
    EXPECT_EQ(entries::SetUserSrtp(id, srtp), 0);
  }
  for (int codec : {0, 6, 33}) {
    CoreLibrary::Instance().sipManager()->UserAddCodec(id, codec);
  }
  return id;
}

// One SIP message as read from the wire.
struct Message {
  // The start line is stored without its line end. Headers stay a list in wire order, not a map,
  // because a name such as Via may occur several times and the order matters when it is copied
  // into a response.
  std::string start;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The prefix "SIP/2.0 " is 8 characters long, so the number starts at offset 8: "SIP/2.0 486
  // Busy Here" gives 486. A request gives 0, which lets a test for status() >= 200 pass over
  // requests and provisional answers alike.
  int status() const { return start.rfind("SIP/2.0 ", 0) == 0 ? std::atoi(start.c_str() + 8) : 0; }
  // The first word of a request line, "BYE" for "BYE sip:x SIP/2.0". It is empty for a response,
  // so comparing it with a method name cannot match an answer by mistake.
  std::string method() const { return status() ? std::string() : start.substr(0, start.find(' ')); }
  // Returns the first header of that name, ignoring case. A missing header and an empty one both
  // give an empty string. Only the name as passed is compared, so the one-letter compact forms of
  // SIP are not found under the long name.
  std::string header(const std::string& name) const {
    for (const auto& [n, v] : headers) {
      if (strcasecmp(n.c_str(), name.c_str()) == 0) {
        return v;
      }
    }
    return {};
  }
  std::vector<std::string> all(const std::string& name) const {
    std::vector<std::string> out;
    for (const auto& [n, v] : headers) {
      if (strcasecmp(n.c_str(), name.c_str()) == 0) {
        out.push_back(v);
      }
    }
    return out;
  }
};

// Splits a datagram at the first blank line. Without one, find gives npos, so the whole text is
// read as start line and headers and the body stays empty. There is no error result: a line
// without a colon is skipped, and a datagram that is not SIP gives a Message that simply matches
// nothing.
Message Parse(const std::string& text) {
  Message m;
  const std::size_t end = text.find("\r\n\r\n");
  const std::string head = text.substr(0, end);
  m.body = end == std::string::npos ? std::string() : text.substr(end + 4);
  std::istringstream in(head);
  std::string line;
  std::getline(in, m.start);
  // getline cuts at the line feed only, so the carriage return is still at the end and has to go,
  // here and for each header. Left in place, it would be copied into the answers and break
  // comparisons of header values.
  if (!m.start.empty() && m.start.back() == '\r') {
    m.start.pop_back();
  }
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) {
      continue;
    }
    std::string value = line.substr(colon + 1);
    // For a value that is empty or all spaces, find_first_not_of gives npos and erase clears the
    // whole string.
    value.erase(0, value.find_first_not_of(' '));
    m.headers.emplace_back(line.substr(0, colon), value);
  }
  return m;
}

// A SIP peer on UDP 127.0.0.1:5070 that writes its requests and answers by hand.
class RawPeer {
public:
  // Binds to the address that the accounts use as their server and that the hand-written Via
  // headers name, so both the core's own requests and its answers arrive on this one socket. A
  // failure is kept in ok_ for the test to assert on.
  RawPeer() {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(kPeerPort);
    ok_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawPeer() {
    if (fd_ >= 0) {
      close(fd_);
    }
  }
  // The destructor closes fd_, so a copy would close the same descriptor a second time.
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;
  bool ok() const { return ok_; }

  // Sends one message as one datagram, from the bound port 5070. The result of sendto is not
  // looked at: a message that did not go out shows up as a timeout in the Receive that follows.
  void Send(const std::string& text) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(kCorePort);
    sendto(fd_, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }

  // The next message that `want` accepts within timeoutMs; others are dropped, except that
  // requests of the core (BYE, CANCEL) are answered so that nothing is left retransmitting.
  std::optional<Message> Receive(const std::function<bool(const Message&)>& want, CallCore& core,
                                 int timeoutMs = 10000) {
    // Any message that want refuses goes to AnswerStray, while the accepted one is returned
    // unanswered: a caller that asks for a request must answer it itself. With a predicate that
    // returns false, this becomes a way to serve the core for a set time. The deadline is checked
    // between rounds, so a call may overrun it slightly.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
      // The core is polled in each round, because the test thread is the one waiting here. The 20
      // ms limit on the poll below keeps a quiet socket from holding this up.
      entries::PollEvents();
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) {
        continue;
      }
      // Larger than the biggest UDP payload over IPv4, 65507 bytes, so recv does not cut a message
      // short.
      char buf[70000];
      const ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        continue;
      }
      Message m = Parse(std::string(buf, static_cast<std::size_t>(n)));
      if (want(m)) {
        return m;
      }
      AnswerStray(m);
    }
    (void)core;
    return std::nullopt;
  }

  // 200 to a BYE or CANCEL of the core, 487 to the INVITE it cancels.
  void AnswerStray(const Message& m) {
    const std::string method = m.method();
    // Responses have an empty method and fall through, and so do an ACK or a repeated INVITE,
    // which are dropped without a reply.
    if (method == "BYE" || method == "CANCEL" || method == "OPTIONS") {
      Send(Response(m, 200, "OK"));
    }
    // A CANCEL is a transaction of its own: its 200 does not finish the INVITE, which needs the
    // 487 as its final answer. The tag is the one the test puts in its 183, so both belong to the
    // same dialog. After the reset, a repeated CANCEL gets just its 200.
    if (method == "CANCEL" && pendingInvite_) {
      Send(Response(*pendingInvite_, 487, "Request Terminated", ";tag=peer"));
      pendingInvite_.reset();
    }
  }

  // Has to be called before the core may cancel, or the CANCEL would get its 200 and the INVITE no
  // final answer. The stored INVITE stays until a CANCEL uses it or the next one replaces it.
  void SetPendingInvite(const Message& invite) { pendingInvite_ = invite; }

  // Builds an answer by copying the Via headers in order, From, To, Call-ID and CSeq from the
  // request, by which the core matches it to its transaction. extra must consist of whole header
  // lines, each with its CRLF. Content-Length is taken from the body, so it is right even when the
  // body is not SDP.
  static std::string Response(const Message& req, int status, const std::string& phrase,
                              const std::string& toTagSuffix = "", const std::string& extra = "",
                              const std::string& contentType = "", const std::string& body = "") {
    std::ostringstream out;
    out << "SIP/2.0 " << status << " " << phrase << "\r\n";
    for (const std::string& via : req.all("Via")) {
      out << "Via: " << via << "\r\n";
    }
    std::string to = req.header("To");
    // A request inside a dialog, such as a BYE, already carries the tag in To, and a second one
    // would make the header invalid. The suffix is therefore added only where there is none.
    if (to.find(";tag=") == std::string::npos) {
      to += toTagSuffix;
    }
    out << "From: " << req.header("From") << "\r\n"
        << "To: " << to << "\r\n"
        << "Call-ID: " << req.header("Call-ID") << "\r\n"
        << "CSeq: " << req.header("CSeq") << "\r\n"
        << extra;
    if (!contentType.empty()) {
      out << "Content-Type: " << contentType << "\r\n";
    }
    out << "Content-Length: " << body.size() << "\r\n\r\n" << body;
    return out.str();
  }

private:
  // Stays -1 if no socket could be opened, which the destructor checks before closing.
  int fd_ = -1;
  bool ok_ = false;
  std::optional<Message> pendingInvite_;
};

// ---------------------------------------------------------------------------------------
// SDP bodies

std::string Sdp(const std::string& media, const std::string& connection = "c=IN IP4 127.0.0.1\r\n",
                const std::string& extra = "") {
  // connection stands at session level, before any media, so passing an empty string leaves the
  // description without an address altogether. Empty media gives a valid head with no m= line. The
  // re-INVITE test searches for the text "o=peer 1 1 " to raise the version; a change to the
  // origin line here must be made there as well.
  return "v=0\r\no=peer 1 1 IN IP4 127.0.0.1\r\ns=-\r\n" + connection + "t=0 0\r\n" + media + extra;
}

// An offer that both sides can use, and the basis of most cases: they spoil one thing around it,
// so the expected error can be traced to that one change. The peer opens no socket on port 40000;
// it only names the port.
const std::string kGoodAudio = "m=audio 40000 RTP/AVP 0 101\r\na=rtpmap:0 PCMU/8000\r\n"
                               "a=rtpmap:101 telephone-event/8000\r\na=sendrecv\r\n";
// A valid 30-byte key: 40 base64 characters.
const std::string kKey = "WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz";

// Media under the SRTP profile with the given key lines in the middle. Each line must bring its
// own CRLF. An empty argument gives SRTP media without any key, which is a case of its own.
std::string SavpAudio(const std::string& cryptoLines) {
  return "m=audio 40000 RTP/SAVP 0\r\na=rtpmap:0 PCMU/8000\r\n" + cryptoLines + "a=sendrecv\r\n";
}

// Joins n copies of item with nothing between them. The longest use, 500 crypto lines of 72 bytes,
// gives 36000 bytes, which still has to fit in one datagram with the rest of the message.
std::string Repeat(const std::string& item, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += item;
  }
  return out;
}

// Numbered attributes with no meaning, one per line. The 2500 used below come to 47301 bytes;
// since the whole INVITE travels in one UDP datagram of at most 65507 bytes, the count cannot grow
// much further.
std::string ManyAttributes(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += "a=x-junk" + std::to_string(i) + ":" + std::to_string(i * 7) + "\r\n";
  }
  return out;
}

// Cycles through the dynamic payload types 96 to 127, so 8000 entries name each of them 250 times,
// about 31000 bytes on one line. The usable format 0, the only one with an rtpmap here, comes
// last: the offer is good only for a reader that gets to the end of the list.
std::string ManyFormats(int n) {
  std::string out = "m=audio 40000 RTP/AVP";
  for (int i = 0; i < n; ++i) {
    out += " " + std::to_string(96 + i % 32);
  }
  return out + " 0\r\na=rtpmap:0 PCMU/8000\r\n";
}

// ---------------------------------------------------------------------------------------
// Incoming INVITEs

// The Warning of a refused offer whose media we cannot use (RFC 3261 20.43), named by our
// address as the request gave it.
const std::regex kIncompatibleMedia("305 127\\.0\\.0\\.1(:5060)? \"Incompatible media format\"");

struct InviteCase {
  const char* name;
  const char* user;        // account called: "alice" plain RTP, "sam" SRTP
  std::string body;        // SDP text (or not)
  std::string contentType; // empty: no Content-Type header
  // Header changes: a name with an empty value drops the header, others replace or add it.
  std::map<std::string, std::string> headers;
  int status;             // the final answer expected
  bool offered;           // the call reaches the application (which then hangs it up)
  // The default -1 also tells the test to hang up the call itself. With a cause set, the test
  // leaves the call alone and the core has to refuse it unaided.
  int rejectedCause = -1; // cause of the rejected event (slot 12) when one is expected
};

// Starts from a complete set of valid headers and lays the changes of the case over it, so each
// case breaks only what it names. The serial goes into the branch, the From tag and the Call-ID,
// making each INVITE a new transaction and a new dialog. It reads only user, body, contentType and
// headers of the case; the expected results play no part.
std::string Invite(const InviteCase& c, int serial) {
  std::map<std::string, std::string> h = {
      {"Via", "SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bK-hostile-" + std::to_string(serial)},
      {"From", "\"Mallory\" <sip:mallory@127.0.0.1:5070>;tag=m" + std::to_string(serial)},
      {"To", std::string("<sip:") + c.user + "@127.0.0.1:5070>"},
      {"Call-ID", "hostile-" + std::to_string(serial) + "@127.0.0.1"},
      {"CSeq", "1 INVITE"},
      {"Contact", "<sip:mallory@127.0.0.1:5070>"},
      {"Max-Forwards", "70"},
  };
  if (!c.contentType.empty()) {
    h["Content-Type"] = c.contentType;
  }
  // The true length is set before the case's own headers are applied, so that a case can replace
  // it with a false one, such as 5000 for a much shorter body.
  h["Content-Length"] = std::to_string(c.body.size());
  for (const auto& [name, value] : c.headers) {
    // An empty value is stored, not erased, and the writing below skips it. That is how
    // {"Contact", ""} removes the default Contact.
    h[name] = value;
  }
  std::ostringstream out;
  out << "INVITE sip:" << c.user << "@127.0.0.1:5060 SIP/2.0\r\n";
  // A std::map would give the headers in alphabetical order, so the usual ones are written from
  // this list first. Each is erased once handled, which leaves only extra ones such as Require for
  // the loop after it.
  for (const char* name :
       {"Via", "From", "To", "Call-ID", "CSeq", "Contact", "Max-Forwards", "Content-Type"}) {
    if (h.count(name) && !h[name].empty()) {
      out << name << ": " << h[name] << "\r\n";
    }
    h.erase(name);
  }
  // Taken out of the map so that the extra headers do not include it; it is written last, just
  // before the blank line.
  const std::string length = h["Content-Length"];
  h.erase("Content-Length");
  for (const auto& [name, value] : h) {
    if (!value.empty()) {
      out << name << ": " << value << "\r\n";
    }
  }
  if (!length.empty()) {
    out << "Content-Length: " << length << "\r\n";
  }
  out << "\r\n" << c.body;
  return out.str();
}

const std::string kSdpType = "application/sdp";

// Cases for "alice" test plain RTP, those for "sam" broken keys. Where offered is true, 486 comes
// from the test hanging up and the other statuses from the core. For alice 484 goes with cause 28
// and 488 with cause 79; for sam it is 484 with cause 79. Where offered is false no callback may
// arrive, so no cause is given.
std::vector<InviteCase> InviteCases() {
  std::vector<InviteCase> cases = {
      // Offers that reach the application and are hung up by it (486).
      {"good offer", "alice", Sdp(kGoodAudio), kSdpType, {}, 486, true},
      {"huge attribute list",
       "alice",
       Sdp(kGoodAudio, "c=IN IP4 127.0.0.1\r\n", "") + ManyAttributes(2500),
       kSdpType,
       {},
       486,
       true},
      {"huge format list", "alice", Sdp(ManyFormats(8000)), kSdpType, {}, 486, true},
      {"no offer", "alice", "", "", {}, 486, true},
      // Max-Forwards 0 only stops a request on its way; we are its destination.
      {"Max-Forwards 0", "alice", Sdp(kGoodAudio), kSdpType, {{"Max-Forwards", "0"}}, 486, true},
      // Offers refused by the negotiation once the call exists: the statuses the call answers with.
      {"no media", "alice", Sdp(""), kSdpType, {}, 484, true, 28},
      {"missing c= line", "alice", Sdp(kGoodAudio, ""), kSdpType, {}, 484, true, 28},
      {"IPv6 connection",
       "alice",
       Sdp(kGoodAudio, "c=IN IP6 ::1\r\n"),
       kSdpType,
       {},
       484,
       true,
       28},
      {"bad IPv4 address",
       "alice",
       Sdp(kGoodAudio, "c=IN IP4 999.1.2.3\r\n"),
       kSdpType,
       {},
       484,
       true,
       28},
      {"truncated in c= line",
       "alice",
       Sdp(kGoodAudio, "c=IN IP4 127.0.\r\n"),
       kSdpType,
       {},
       484,
       true,
       28},
      {"audio port 0",
       "alice",
       Sdp("m=audio 0 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n"),
       kSdpType,
       {},
       488,
       true,
       79},
      {"absurd payload types",
       "alice",
       Sdp("m=audio 40000 RTP/AVP 200 999 -1 x 4294967296\r\na=rtpmap:200 PCMU/8000\r\n"
           "a=rtpmap:999 PCMA/8000\r\na=rtpmap:-1 PCMU/8000\r\na=rtpmap:4294967296 PCMU/8000\r\n"),
       kSdpType,
       {},
       488,
       true,
       79},
      {"rtpmap without rate",
       "alice",
       Sdp("m=audio 40000 RTP/AVP 96\r\na=rtpmap:96 PCMU\r\n"),
       kSdpType,
       {},
       488,
       true,
       79},
      {"SRTP offer to a plain account",
       "alice",
       Sdp(SavpAudio("a=crypto:1 "
                     "AES_CM_128_HMAC_SHA1_80 inline:" +
                     kKey + "\r\n")),
       kSdpType,
       {},
       488,
       true,
       79},
      {"truncated in m= line", "alice", Sdp("m=audio 40000 RTP/AV"), kSdpType, {}, 488, true, 79},
      // Broken key lines on an SRTP account.
      {"no crypto line", "sam", Sdp(SavpAudio("")), kSdpType, {}, 484, true, 79},
      {"empty crypto line",
       "sam",
       Sdp(SavpAudio("a=crypto:\r\na=crypto\r\n")),
       kSdpType,
       {},
       484,
       true,
       79},
      {"crypto tag overflow",
       "sam",
       Sdp(SavpAudio("a=crypto:99999999999999999999 AES_CM_128_HMAC_SHA1_80 inline:" + kKey +
                     "\r\n")),
       kSdpType,
       {},
       484,
       true,
       79},
      {"crypto key not base64",
       "sam",
       Sdp(SavpAudio("a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:!!!!$$$$%%%%^^^^&&&&****(((())))"
                     "\r\n")),
       kSdpType,
       {},
       484,
       true,
       79},
      {"crypto key too long",
       "sam",
       Sdp(SavpAudio("a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" + kKey + kKey + kKey + "\r\n")),
       kSdpType,
       {},
       484,
       true,
       79},
      {"crypto without key",
       "sam",
       Sdp(SavpAudio("a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:\r\n"
                     "a=crypto:2 AES_CM_128_HMAC_SHA1_32\r\n")),
       kSdpType,
       {},
       484,
       true,
       79},
      {"many broken crypto lines",
       "sam",
       Sdp(SavpAudio(Repeat("a=crypto:7 NULL_CIPHER inline:" + kKey + "\r\n", 500))),
       kSdpType,
       {},
       484,
       true,
       79},
      // Bodies that are no usable SDP: refused before any call is made.
      {"audio port above 65535",
       "alice",
       Sdp("m=audio 70000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n"),
       kSdpType,
       {},
       488,
       false},
      {"non-numeric audio port",
       "alice",
       Sdp("m=audio abc RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n"),
       kSdpType,
       {},
       488,
       false},
      {"negative audio port",
       "alice",
       Sdp("m=audio -4 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n"),
       kSdpType,
       {},
       488,
       false},
      {"truncated SDP",
       "alice",
       "v=0\r\no=peer 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4",
       kSdpType,
       {},
       488,
       false},
      {"garbage body",
       "alice",
       std::string("\x01\x02garbage\xff\xfe", 13),
       kSdpType,
       {},
       488,
       false},
      {"SDP without v= line",
       "alice",
       "o=peer 1 1 IN IP4 127.0.0.1\r\n" + kGoodAudio,
       kSdpType,
       {},
       488,
       false},
      {"SDP as text/plain", "alice", Sdp(kGoodAudio), "text/plain", {}, 415, false},
      {"SDP with a broken content type", "alice", Sdp(kGoodAudio), "application", {}, 400, false},
      {"body without content type", "alice", Sdp(kGoodAudio), "", {}, 415, false},
      // Broken requests: answered before any call is made (most by sofia itself).
      {"no Contact", "alice", Sdp(kGoodAudio), kSdpType, {{"Contact", ""}}, 400, false},
      {"CSeq of another method",
       "alice",
       Sdp(kGoodAudio),
       kSdpType,
       {{"CSeq", "1 BYE"}},
       400,
       false},
      {"non-numeric CSeq", "alice", Sdp(kGoodAudio), kSdpType, {{"CSeq", "x INVITE"}}, 400, false},

      {"unknown Require",
       "alice",
       Sdp(kGoodAudio),
       kSdpType,
       {{"Require", "x-hostile"}},
       420,
       false},
      {"To tag of no dialog",
       "alice",
       Sdp(kGoodAudio),
       kSdpType,
       {{"To", "<sip:alice@127.0.0.1:5070>;tag=nosuchdialog"}},
       481,
       false},
      {"Content-Length beyond the datagram",
       "alice",
       Sdp(kGoodAudio),
       kSdpType,
       {{"Content-Length", "5000"}},
       400,
       false},
      {"non-numeric Content-Length",
       "alice",
       Sdp(kGoodAudio),
       kSdpType,
       {{"Content-Length", "many"}},
       400,
       false},
  };
  return cases;
}

TEST(HostileCall, IncomingInvitesAreAnsweredAndLeaveNothingBehind) {
  ASSERT_TRUE(InPrivateNetwork());
  const std::string dir = MakeTempDir();
  SCOPED_TRACE("core log: " + dir + "/core.log");
  entries::StartDebugLog((dir + "/core.log").c_str());
  CallCore core;
  ASSERT_EQ(core.initResult, 0);
  ASSERT_GE(AddAccount("alice", 0), 0);
  ASSERT_GE(AddAccount("sam", 1), 0);
  RawPeer peer;
  ASSERT_TRUE(peer.ok());
  // Lets the core settle before the baseline is counted. The baseline already includes the
  // accounts and the peer's socket, so any later difference comes from the calls.
  core.Poll(300);
  const Usage before = CurrentUsage();
  int serial = 0;
  for (const InviteCase& c : InviteCases()) {
    SCOPED_TRACE(c.name);
    TakeEvents();
    ++serial;
    // Must be built exactly as in Invite, because it is the only thing that ties an answer to its
    // case. Late repeats of an earlier case's answer carry another Call-ID and are dropped.
    const std::string callId = "hostile-" + std::to_string(serial) + "@127.0.0.1";
    peer.Send(Invite(c, serial));
    if (c.offered) {
      // The application sees the call; it hangs up (486) those whose offer is not refused.
      std::optional<Message> final;
      std::vector<CallEvent> seen;
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      // Receive gets only 50 ms at a time so that the events are looked at between rounds: the
      // final answer to a good offer comes only after the loop has hung the call up.
      while (!final && std::chrono::steady_clock::now() < end) {
        final = peer.Receive(
            [&](const Message& m) { return m.header("Call-ID") == callId && m.status() >= 200; },
            core, 50);
        // Reading the events empties the list, so each one is also kept in seen for the counts
        // after the loop.
        for (const auto& e : TakeEvents()) {
          if (e.slot == 7 && c.rejectedCause < 0) {
            entries::CallHangup(e.callId);
          }
          seen.push_back(e);
        }
      }
      ASSERT_TRUE(final.has_value());
      EXPECT_EQ(final->status(), c.status);
      // Checked only for offers that became a call. The bodies refused before that also give 488,
      // but no Warning is asked of them.
      if (c.status == 488) {
        // An offer read but unusable says why, so that the caller may offer other codecs.
        EXPECT_TRUE(std::regex_match(final->header("Warning"), kIncompatibleMedia))
            << final->header("Warning");
      }
      // The ACK for a refused INVITE belongs to the same transaction, hence the Via is taken back
      // from the answer with its branch, and To with the tag the core added. Without an ACK the
      // core would go on repeating its answer.
      peer.Send("ACK sip:" + std::string(c.user) + "@127.0.0.1:5060 SIP/2.0\r\nVia: " +
                final->header("Via") + "\r\nFrom: " + final->header("From") +
                "\r\nTo: " + final->header("To") + "\r\nCall-ID: " + callId +
                "\r\nCSeq: 1 ACK\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n");
      // Gives events that follow the final answer time to arrive, so that a second rejection or a
      // late accept is counted too.
      core.Poll(200);
      for (const auto& e : TakeEvents()) {
        seen.push_back(e);
      }
      const auto slots = SlotsOf(seen);
      // The application must see the call exactly once, must not see it accepted, and gets a
      // rejection only where the core refused the offer. After its own hang-up there is none.
      EXPECT_EQ(std::count(slots.begin(), slots.end(), 7), 1);
      EXPECT_EQ(std::count(slots.begin(), slots.end(), 8), 0);
      EXPECT_EQ(std::count(slots.begin(), slots.end(), 12), c.rejectedCause >= 0 ? 1 : 0);
      for (const auto& e : seen) {
        if (e.slot == 12) {
          EXPECT_EQ(e.value, c.rejectedCause);
        }
      }
    } else {
      // No callback has to be served here, so a single longer wait is enough.
      const auto final = peer.Receive(
          [&](const Message& m) { return m.header("Call-ID") == callId && m.status() >= 200; },
          core, 5000);
      ASSERT_TRUE(final.has_value());
      EXPECT_EQ(final->status(), c.status);
      if (c.status == 415) {
        EXPECT_EQ(final->header("Accept"), "application/sdp");
      }
      if (final->status() >= 300) {
        peer.Send("ACK sip:alice@127.0.0.1:5060 SIP/2.0\r\nVia: " + final->header("Via") +
                  "\r\nFrom: " + final->header("From") + "\r\nTo: " + final->header("To") +
                  "\r\nCall-ID: " + callId +
                  "\r\nCSeq: 1 ACK\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n");
      }
      // Waits a little before looking, as an event that came late would otherwise be cleared
      // unseen at the start of the next case.
      core.Poll(100);
      EXPECT_EQ(SlotsOf(TakeEvents()), std::vector<int>{}) << "no call for a refused request";
    }
    EXPECT_EQ(CoreLibrary::Instance().sipManager()->CallCount(), 0);
  }
  Usage after;
  // Resources may come back a moment after the call has gone, so this polls until the count
  // matches, for at most 100 rounds of 50 ms. The comma expression takes a new count each round
  // and then compares it. If the time runs out, the comparison below fails and prints both counts.
  for (int i = 0; i < 100 && !(after = CurrentUsage(), after == before); ++i) {
    core.Poll(50);
  }
  EXPECT_EQ(after, before);
}

// ---------------------------------------------------------------------------------------
// Callers that go silent

// An INVITE with an audio-only (or audio and video) offer to `user`, sent by a caller who then
// never answers anything.
std::string SilentInvite(const std::string& user, int serial, bool video) {
  InviteCase c{"silent",
               "",
               Sdp(kGoodAudio + (video ? std::string("m=video 40002 RTP/AVP 96\r\n"
                                                     "a=rtpmap:96 H264/90000\r\n")
                                       : std::string())),
               kSdpType,
               {},
               0,
               true};
  // c.user points into the caller's string, which outlives c because the message is built before
  // this function returns.
  c.user = user.c_str();
  return Invite(c, serial);
}

// Many INVITEs whose callers go silent: an audio-only offer takes one port, so they do not
// run the port slots out; a call for an unknown user gets a temporary account only when it
// goes on; nobody answers, so each ends with 480 after the unanswered-call span, giving back
// its ports and its temporary account.
TEST(HostileCall, SilentCallersEndWith480AndLeaveNothingBehind) {
  ASSERT_TRUE(InPrivateNetwork());
  const std::string dir = MakeTempDir();
  SCOPED_TRACE("core log: " + dir + "/core.log");
  entries::StartDebugLog((dir + "/core.log").c_str());
  CallCore core;
  ASSERT_EQ(core.initResult, 0);
  ASSERT_GE(AddAccount("alice", 0), 0);
  // Calls to unknown users speak the default codecs.
  ASSERT_EQ(entries::AddDefaultCodec(0), 0);
  SipCallManager& sip = *CoreLibrary::Instance().sipManager();
  // Nothing expires while the calls come in; the span is cut short once they are all there.
  sip.SetUnansweredCallSpan(std::chrono::hours(1));
  // Ports and temporary accounts are what this counts: the guard that leaves out a single
  // sender's INVITEs beyond its budget would stop the calls before they take any.
  sip.SetInviteGuard(false);
  RawPeer peer;
  ASSERT_TRUE(peer.ok());
  core.Poll(300);
  const Usage before = CurrentUsage();
  // Temporary accounts are counted apart from Usage, so they need a baseline of their own.
  const int usersBefore = sip.UserCount();

  // 70 audio-only calls to the account fit in the 128 port slots (two ports each did not).
  constexpr int kSilent = 70;
  int serial = 1000;
  for (int i = 0; i < kSilent; ++i) {
    // All are sent before any answer is read; the answers wait in the peer's socket until collect
    // reads them.
    peer.Send(SilentInvite("alice", ++serial, false));
  }
  // Ends as soon as all the calls exist, or after about 4 seconds, when the checks below report
  // how many are missing.
  for (int i = 0; i < 200 && sip.CallCount() < kSilent; ++i) {
    core.Poll(20);
  }
  EXPECT_EQ(sip.CallCount(), kSilent);
  EXPECT_EQ(CurrentUsage().ports - before.ports, kSilent);
  // A video offer takes its second port; its unknown user gets a temporary account.
  peer.Send(SilentInvite("video-caller", ++serial, true));
  for (int i = 0; i < 200 && sip.CallCount() < kSilent + 1; ++i) {
    core.Poll(20);
  }
  // 70 audio calls with one port each and one video call with two make 72.
  EXPECT_EQ(CurrentUsage().ports - before.ports, kSilent + 2);
  EXPECT_EQ(sip.UserCount(), usersBefore + 1);

  // Random users until the ports run out: the refused ones (503) leave no account behind.
  int refused = 0;
  for (int i = 0; i < 120; ++i) {
    // Of the 128 slots 72 are taken, so at most 56 are left for these 120 calls and some must be
    // refused.
    peer.Send(SilentInvite("random-" + std::to_string(i), ++serial, false));
  }
  std::map<std::string, int> finals;
  // Reads final answers for the whole of the given time and notes the first status of each
  // Call-ID. The map is shared by all phases of the test, so the 480s at the end join the 503s
  // found here.
  const auto collect = [&](int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      const auto m = peer.Receive([](const Message& r) { return r.status() >= 200; }, core, 50);
      if (!m) {
        continue;
      }
      // emplace does nothing for a Call-ID already known, so a repeated answer neither changes the
      // status nor gets a second ACK.
      if (finals.emplace(m->header("Call-ID"), m->status()).second) {
        peer.Send("ACK sip:x@127.0.0.1:5060 SIP/2.0\r\nVia: " + m->header("Via") +
                  "\r\nFrom: " + m->header("From") + "\r\nTo: " + m->header("To") +
                  "\r\nCall-ID: " + m->header("Call-ID") +
                  "\r\nCSeq: 1 ACK\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n");
      }
    }
  };
  // Every one of them is either a call or refused; a loaded machine may take a while.
  for (int i = 0;
       i < 100 && static_cast<int>(finals.size()) + sip.CallCount() - (kSilent + 1) < 120; ++i) {
    // A refused call is in finals, an accepted one in CallCount beyond the first 71. With 80
    // refused and 40 accepted that is 80 + 111 - 71 = 120, and the loop ends.
    collect(200);
  }
  for (const auto& [callId, status] : finals) {
    // The span is still an hour, so no call can have ended with 480 yet, and any final answer at
    // this point has to be a refusal.
    EXPECT_EQ(status, 503) << callId;
    refused += status == 503 ? 1 : 0;
  }
  EXPECT_GT(refused, 0);
  // Ties the counts together: with 80 refused, 71 + 40 = 111 calls exist, and the accounts are
  // those from before, the video caller's and 40 more. An account kept for a refused call would
  // show in the second check.
  EXPECT_EQ(sip.CallCount(), kSilent + 1 + 120 - refused);
  EXPECT_EQ(sip.UserCount(), usersBefore + 1 + (120 - refused));
  // Strangers never take the last slots: a call to the account still gets its port.
  const std::string accountCall = "hostile-" + std::to_string(serial + 1) + "@127.0.0.1";
  // The increment gives this INVITE the number that accountCall was built with just above; another
  // INVITE sent in between would break the match.
  peer.Send(SilentInvite("alice", ++serial, false));
  for (int i = 0; i < 200 && sip.CallCount() < kSilent + 2 + 120 - refused; ++i) {
    core.Poll(20);
  }
  // Remembered as the number of 480 answers to expect, since the calls themselves will be gone by
  // then.
  const int calls = sip.CallCount();
  EXPECT_EQ(calls, kSilent + 2 + 120 - refused);
  // A refusal might still be on its way, so the answers are read once more before the map is
  // searched for this call.
  collect(200);
  EXPECT_EQ(finals.count(accountCall), 0u) << "the account's call was refused";

  // Nobody answers: every call ends with 480 and everything goes back.
  sip.SetUnansweredCallSpan(std::chrono::milliseconds(200));
  const auto answered = [&] {
    int n = 0;
    for (const auto& [callId, status] : finals) {
      n += status == 480 ? 1 : 0;
    }
    return n;
  };
  // Allows up to 150 rounds of 200 ms, about 30 seconds, for all the calls to end. Each 480 gets
  // its ACK from collect, so the core can close the transaction.
  for (int i = 0; i < 150 && answered() < calls; ++i) {
    collect(200);
  }
  int unanswered = 0;
  for (const auto& [callId, status] : finals) {
    unanswered += status == 480 ? 1 : 0;
  }
  EXPECT_EQ(unanswered, calls);
  Usage after;
  for (int i = 0; i < 100 && !(after = CurrentUsage(), after == before); ++i) {
    core.Poll(50);
  }
  EXPECT_EQ(after, before);
  EXPECT_EQ(sip.UserCount(), usersBefore);
}

// ---------------------------------------------------------------------------------------
// Answers to our INVITE

struct AnswerCase {
  const char* name;
  bool srtp;               // the calling account uses SRTP
  bool early;              // the SDP comes in a 183 (then we cancel), else in the 200
  std::string contentType; // empty: no body at all
  std::string body;
  int cause; // of the rejected event (slot 12)
};

// The expected cause depends on when the answer comes as well as on what is wrong with it: the
// same SDP without media is cause 28 in a 200 but 79 in a 183. A missing c= line is 28 in both.
std::vector<AnswerCase> AnswerCases() {
  // A correct key line, used where the key itself must not be the problem: SRTP answered to a
  // plain offer, and the first of two key lines where one is expected.
  const std::string savpGood = "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" + kKey + "\r\n";
  return {
      {"no media", false, false, kSdpType, Sdp(""), 28},
      {"missing c= line", false, false, kSdpType, Sdp(kGoodAudio, ""), 28},
      {"audio port 0", false, false, kSdpType,
       Sdp("m=audio 0 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n"), 79},
      {"absurd payload types", false, false, kSdpType,
       Sdp("m=audio 40000 RTP/AVP 200 -1 x\r\na=rtpmap:200 PCMU/8000\r\n"
           "a=rtpmap:-1 PCMU/8000\r\n"),
       79},
      {"SRTP answer to a plain offer", false, false, kSdpType, Sdp(SavpAudio(savpGood)), 79},
      {"audio port above 65535", false, false, kSdpType,
       Sdp("m=audio 70000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n"), 28},
      {"garbage body", false, false, kSdpType, "\x01\x02 not an SDP", 28},
      {"SDP as text/plain", false, false, "text/plain", Sdp(kGoodAudio), 28},
      {"no answer at all", false, false, "", "", 28},
      {"answer with two crypto lines", true, false, kSdpType,
       Sdp(SavpAudio(savpGood + "a=crypto:2 AES_CM_128_HMAC_SHA1_32 inline:" + kKey + "\r\n")), 79},
      {"answer with a broken crypto line", true, false, kSdpType,
       Sdp(SavpAudio("a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:short\r\n")), 79},
      {"answer without crypto line", true, false, kSdpType, Sdp(SavpAudio("")), 79},
      {"early media without media", false, true, kSdpType, Sdp(""), 79},
      {"early media on port 0", false, true, kSdpType,
       Sdp("m=audio 0 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n"), 79},
      {"early media without c= line", false, true, kSdpType, Sdp(kGoodAudio, ""), 28},
  };
}

TEST(HostileCall, AnswersToOurInviteFailTheCallAndLeaveNothingBehind) {
  ASSERT_TRUE(InPrivateNetwork());
  const std::string dir = MakeTempDir();
  SCOPED_TRACE("core log: " + dir + "/core.log");
  entries::StartDebugLog((dir + "/core.log").c_str());
  CallCore core;
  ASSERT_EQ(core.initResult, 0);
  const int alice = AddAccount("alice", 0);
  const int sam = AddAccount("sam", 1);
  RawPeer peer;
  ASSERT_TRUE(peer.ok());
  core.Poll(300);
  const Usage before = CurrentUsage();
  for (const AnswerCase& c : AnswerCases()) {
    SCOPED_TRACE(c.name);
    TakeEvents();
    int callId = -1;
    // The number called is at the peer's address, so the INVITE comes to the socket of this test.
    ASSERT_EQ(entries::CallCreate(c.srtp ? sam : alice, "sip:bob@127.0.0.1:5070", &callId), 0);
    const auto invite = peer.Receive([](const Message& m) { return m.method() == "INVITE"; }, core);
    ASSERT_TRUE(invite.has_value());
    // In the early cases the core ends the call with a CANCEL, and AnswerStray then needs this
    // INVITE to send the 487.
    peer.SetPendingInvite(*invite);
    const std::string contact = "Contact: <sip:bob@127.0.0.1:5070>\r\n";
    if (c.early) {
      peer.Send(RawPeer::Response(*invite, 183, "Session Progress", ";tag=peer", contact,
                                  c.contentType, c.body));
    } else {
      peer.Send(RawPeer::Response(*invite, 200, "OK", ";tag=peer", contact, c.contentType, c.body));
    }
    // The call fails at once; the CANCEL or the ACK and BYE that end it are answered.
    std::vector<CallEvent> events;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bool ended = false;
    // The predicate accepts nothing, so Receive only keeps the core going and answers its BYE or
    // CANCEL. The loop ends when the last event is the rejection and the manager holds no call;
    // either alone could come before the other.
    while (std::chrono::steady_clock::now() < end && !ended) {
      peer.Receive([](const Message&) { return false; }, core, 50);
      for (const auto& e : TakeEvents()) {
        events.push_back(e);
      }
      ended = !events.empty() && events.back().slot == 12 &&
              CoreLibrary::Instance().sipManager()->CallCount() == 0;
    }
    // Half a second more, to answer requests still arriving from this call, so that they are not
    // left over for the next case.
    peer.Receive([](const Message&) { return false; }, core, 500);
    // Exactly created and then rejected: even a call that was answered with 200 must not be
    // reported as accepted (8) or hung up (15) when its SDP cannot be used.
    EXPECT_EQ(SlotsOf(events), (std::vector<int>{6, 12}));
    if (!events.empty()) {
      EXPECT_EQ(events.back().callId, callId);
      EXPECT_EQ(events.back().value, c.cause);
    }
    EXPECT_EQ(CoreLibrary::Instance().sipManager()->CallCount(), 0);
  }
  Usage after;
  for (int i = 0; i < 100 && !(after = CurrentUsage(), after == before); ++i) {
    core.Poll(50);
  }
  EXPECT_EQ(after, before);
}

// ---------------------------------------------------------------------------------------
// Re-INVITEs on a connected call

struct ReinviteCase {
  const char* name;
  std::string contentType;
  std::string body;
  int status;
  bool incompatible = false; // refused for its media formats: a Warning 305 says so
};

TEST(HostileCall, BrokenReinvitesAreRefusedAndTheCallGoesOn) {
  ASSERT_TRUE(InPrivateNetwork());
  const std::string dir = MakeTempDir();
  SCOPED_TRACE("core log: " + dir + "/core.log");
  entries::StartDebugLog((dir + "/core.log").c_str());
  CallCore core;
  ASSERT_EQ(core.initResult, 0);
  ASSERT_GE(AddAccount("alice", 0), 0);
  RawPeer peer;
  ASSERT_TRUE(peer.ok());
  core.Poll(300);
  const Usage before = CurrentUsage();

  // Fixed here instead of derived from the serial, because each later request of the dialog has to
  // repeat the same Call-ID and the same From tag.
  const std::string callId = "reinvite-1@127.0.0.1";
  const std::string from = "<sip:mallory@127.0.0.1:5070>;tag=m1";
  InviteCase first{"first", "alice", Sdp(kGoodAudio), kSdpType, {}, 200, true};
  first.headers["Call-ID"] = callId;
  first.headers["From"] = from;
  peer.Send(Invite(first, 1000));
  // Accepts the call when its incoming event shows up and discards the other events read with it.
  // It is called for that effect; the loop below waits for the 200 and does not look at the
  // result.
  const auto offered = [&] {
    for (const auto& e : TakeEvents()) {
      if (e.slot == 7) {
        EXPECT_EQ(entries::CallAccept(e.callId), 0);
        return true;
      }
    }
    return false;
  };
  std::optional<Message> ok;
  for (int i = 0; i < 200 && !ok; ++i) {
    offered();
    ok = peer.Receive(
        [&](const Message& m) { return m.header("Call-ID") == callId && m.status() == 200; }, core,
        50);
  }
  ASSERT_TRUE(ok.has_value());
  // Takes the address between the angle brackets of the Contact, to which requests inside the
  // dialog are sent: "<sip:a@h:5060>;x=1" gives "sip:a@h:5060". Without a bracket, npos + 1 wraps
  // to 0 and the whole value is kept.
  std::string target = ok->header("Contact");
  target = target.substr(target.find('<') + 1);
  target = target.substr(0, target.find('>'));
  // Carries the tag the core added in its 200. Without it a later request would not be recognised
  // as part of this dialog.
  const std::string to = ok->header("To");
  int cseq = 1;
  int branch = 0;
  // Sequence number and branch are passed separately because they do not move together: an ACK
  // repeats the number of its INVITE, while its branch is the same after a refusal and new after a
  // 200.
  auto request = [&](const std::string& method, int seq, const std::string& type,
                     const std::string& body, int viaBranch) {
    std::ostringstream out;
    out << method << " " << target << " SIP/2.0\r\n"
        << "Via: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bK-re-" << viaBranch << "\r\n"
        << "From: " << from << "\r\nTo: " << to << "\r\nCall-ID: " << callId << "\r\n"
        << "CSeq: " << seq << " " << method << "\r\n"
        << "Contact: <sip:mallory@127.0.0.1:5070>\r\nMax-Forwards: 70\r\n";
    if (!type.empty()) {
      out << "Content-Type: " << type << "\r\n";
    }
    out << "Content-Length: " << body.size() << "\r\n\r\n" << body;
    return out.str();
  };
  // This acknowledges a 200, so it is a transaction of its own with a new branch, but keeps CSeq
  // number 1.
  peer.Send(request("ACK", cseq, "", "", ++branch));
  core.Poll(300);
  // Drops the events of setting up the call. The list is not read again until all the cases are
  // done, so the check after the loop covers every re-INVITE.
  TakeEvents();

  const std::vector<ReinviteCase> cases = {
      // An SDP read but with nothing usable is 488 with the reason (RFC 3261 21.4.26).
      {"no common codec", kSdpType, Sdp("m=audio 40000 RTP/AVP 3\r\na=rtpmap:3 GSM/8000\r\n"), 488,
       true},
      {"audio port 0", kSdpType, Sdp("m=audio 0 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n"), 488, true},
      {"absurd payload types", kSdpType,
       Sdp("m=audio 40000 RTP/AVP 300 x\r\na=rtpmap:300 PCMU/8000\r\n"), 488, true},
      // 484 would end the dialog (RFC 5057): a re-offer is refused with 488 instead.
      {"missing c= line", kSdpType, Sdp(kGoodAudio, ""), 488},
      {"no media", kSdpType, Sdp(""), 488},
      {"audio port above 65535", kSdpType,
       Sdp("m=audio 99999 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n"), 488},
      {"garbage body", kSdpType, "\x01\x02 not an SDP", 488},
      {"SDP as text/plain", "text/plain", Sdp(kGoodAudio), 415},
      {"huge attribute list", kSdpType, Sdp(kGoodAudio) + ManyAttributes(2500), 200},
  };
  for (const ReinviteCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Within a dialog each new request needs a higher CSeq number than the one before.
    ++cseq;
    const int b = ++branch;
    // Each offer needs a new origin version, or it would count as the same SDP again.
    std::string body = c.body;
    const std::size_t o = body.find("o=peer 1 1 ");
    // The text searched for is 11 characters long, and only its version number changes: the first
    // case has CSeq 2 and sends "o=peer 1 2 ". The garbage body has no such line and goes out as
    // it is.
    if (o != std::string::npos) {
      body.replace(o, 11, "o=peer 1 " + std::to_string(cseq) + " ");
    }
    peer.Send(request("INVITE", cseq, c.contentType, body, b));
    // All the cases share one Call-ID, so the answer is matched by its CSeq as well. Otherwise a
    // repeated answer to the previous re-INVITE could be taken for this one.
    const auto final = peer.Receive(
        [&](const Message& m) {
          return m.header("Call-ID") == callId && m.status() >= 200 &&
                 m.header("CSeq") == std::to_string(cseq) + " INVITE";
        },
        core);
    ASSERT_TRUE(final.has_value());
    EXPECT_EQ(final->status(), c.status);
    // Works in both directions: the Warning must be there for unusable formats and absent for
    // every other case. A missing header reads as an empty string, which does not match.
    EXPECT_EQ(std::regex_match(final->header("Warning"), kIncompatibleMedia), c.incompatible)
        << final->header("Warning");
    if (c.status == 415) {
      EXPECT_EQ(final->header("Accept"), "application/sdp");
    }
    if (final->status() >= 300) {
      // The ACK of a refused INVITE belongs to its transaction: same branch.
      peer.Send(request("ACK", cseq, "", "", b));
    } else {
      // The ACK of a 200 stands outside the INVITE transaction and therefore gets a branch of its
      // own.
      peer.Send(request("ACK", cseq, "", "", ++branch));
    }
    core.Poll(200);
    EXPECT_EQ(CoreLibrary::Instance().sipManager()->CallCount(), 1) << "the call goes on";
  }
  EXPECT_EQ(SlotsOf(TakeEvents()), std::vector<int>{}) << "nothing happened to the call";

  ++cseq;
  // The dialog must still work after all the refusals: a core that had dropped it would not answer
  // this BYE with 200.
  peer.Send(request("BYE", cseq, "", "", ++branch));
  const auto byeOk = peer.Receive(
      [&](const Message& m) { return m.header("CSeq") == std::to_string(cseq) + " BYE"; }, core);
  ASSERT_TRUE(byeOk.has_value());
  EXPECT_EQ(byeOk->status(), 200);
  core.Poll(300);
  const auto events = TakeEvents();
  // One hang-up event and nothing else, in particular no rejection (12), as the call had been
  // connected.
  ASSERT_EQ(SlotsOf(events), std::vector<int>{15});
  EXPECT_EQ(events.front().value, 16) << "remote hang-up";
  Usage after;
  for (int i = 0; i < 100 && !(after = CurrentUsage(), after == before); ++i) {
    core.Poll(50);
  }
  EXPECT_EQ(after, before);
}

// An INVITE without an offer gets ours in the 200; an ACK whose answer cannot be used ends
// the call (BYE, rejected with the media cause) instead of leaving it connected in silence.
TEST(HostileCall, AckWithoutAUsableAnswerEndsTheCall) {
  ASSERT_TRUE(InPrivateNetwork());
  const std::string dir = MakeTempDir();
  SCOPED_TRACE("core log: " + dir + "/core.log");
  entries::StartDebugLog((dir + "/core.log").c_str());
  CallCore core;
  ASSERT_EQ(core.initResult, 0);
  ASSERT_GE(AddAccount("alice", 0), 0);
  RawPeer peer;
  ASSERT_TRUE(peer.ok());
  core.Poll(300);
  const Usage before = CurrentUsage();
  const struct {
    const char* name;
    std::string contentType;
    std::string body;
  } acks[] = {{"garbage answer", kSdpType, "not an SDP at all"},
              {"answer as text/plain", "text/plain", Sdp(kGoodAudio)},
              {"no answer", "", ""},
              {"answer without media", kSdpType, Sdp("")}};
  int serial = 2000;
  for (const auto& a : acks) {
    SCOPED_TRACE(a.name);
    TakeEvents();
    ++serial;
    // Without body and content type, Invite writes Content-Length 0 and no SDP, which asks the
    // core to make the offer in its 200.
    InviteCase offerless{"offerless", "alice", "", "", {}, 200, true};
    const std::string callId = "ack-" + std::to_string(serial) + "@127.0.0.1";
    offerless.headers["Call-ID"] = callId;
    peer.Send(Invite(offerless, serial));
    std::optional<Message> ok;
    // Accepting and waiting for the 200 take turns, as the 200 is sent only once the application
    // has accepted. Allows about 10 seconds in all.
    for (int i = 0; i < 200 && !ok; ++i) {
      for (const auto& e : TakeEvents()) {
        if (e.slot == 7) {
          EXPECT_EQ(entries::CallAccept(e.callId), 0);
        }
      }
      ok = peer.Receive(
          [&](const Message& m) { return m.header("Call-ID") == callId && m.status() == 200; },
          core, 50);
    }
    ASSERT_TRUE(ok.has_value());
    EXPECT_NE(ok->body.find("m=audio"), std::string::npos) << "our offer";
    std::string target = ok->header("Contact");
    target = target.substr(target.find('<') + 1);
    target = target.substr(0, target.find('>'));
    // From and To are copied from the 200 and so carry both tags. The branch is new, since this
    // acknowledges a 200. The body added below is the answer to the core's offer, so this ACK is
    // where the negotiation fails.
    std::string ack = "ACK " + target +
                      " SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bK-" +
                      std::to_string(serial) + "-ack\r\nFrom: " + ok->header("From") +
                      "\r\nTo: " + ok->header("To") + "\r\nCall-ID: " + callId +
                      "\r\nCSeq: 1 ACK\r\nMax-Forwards: 70\r\n";
    if (!a.contentType.empty()) {
      ack += "Content-Type: " + a.contentType + "\r\n";
    }
    ack += "Content-Length: " + std::to_string(a.body.size()) + "\r\n\r\n" + a.body;
    peer.Send(ack);
    // The BYE is the message waited for, so Receive returns it without answering it.
    const auto bye = peer.Receive(
        [&](const Message& m) { return m.method() == "BYE" && m.header("Call-ID") == callId; },
        core);
    ASSERT_TRUE(bye.has_value()) << "the call is ended";
    // Sends the 200 that the core's BYE still needs; otherwise the core would repeat it into the
    // next case.
    peer.AnswerStray(*bye);
    core.Poll(300);
    const auto events = TakeEvents();
    // The incoming event was read in the loop above. What has been recorded since then must be the
    // rejection alone, with no hang-up event beside it, although the core ended the call with a
    // BYE.
    ASSERT_EQ(SlotsOf(events), std::vector<int>{12});
    EXPECT_EQ(events.front().value, 28);
    EXPECT_EQ(CoreLibrary::Instance().sipManager()->CallCount(), 0);
  }
  Usage after;
  for (int i = 0; i < 100 && !(after = CurrentUsage(), after == before); ++i) {
    core.Poll(50);
  }
  EXPECT_EQ(after, before);
}

} // namespace
