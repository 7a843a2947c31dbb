// DTMF and in-dialog requests of SIP calls: the dtmf-relay body, the key-press handler's key
// buffer and the header list of header events as units; then calls against SIPp inside this
// process's private network namespace: keys by SIP INFO both ways, a table of in-dialog INFO
// and MESSAGE requests (broken dtmf-relay bodies among them), RFC 2833 events both ways
// checked on the wire with tshark, and STUN-mapped media ports in the SDP of outgoing and
// incoming calls with a scripted STUN responder.
#include "../common/call_event_record.h"
#include "../common/core_polling.h"
#include "../common/scripted_stun_responder.h"
#include "../common/test_prerequisites.h"
#include "appl_event_queue.h"
#include "contents.h"
#include "core_entries.h"
#include "core_events.h"
#include "core_library.h"
#include "g711.h"
#include "loopback_rtp_peer.h"
#include "rtp_settings_entries.h"
#include "sip_account_entries.h"
#include "sip_call_entries.h"
#include "sip_call_manager.h"
#include "sip_kpml_handler.h"
#include "sip_message.h"
#include "sip_peer_harness.h"
#include "sipp_word.h"
#include "stun_entries.h"
#include "stun_message.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <mutex>
#include <sstream>
#include <thread>

using namespace sipharness;

namespace {

// ---------------------------------------------------------------------------------------
// Units

struct RelayCase {
  const char* body;
  bool hasSignal;
  int code;
  int duration;
};

class DtmfRelayRead : public ::testing::TestWithParam<RelayCase> {};

TEST_P(DtmfRelayRead, ReadsTolerantly) {
  const resip::DtmfRelayContents body(GetParam().body);
  EXPECT_EQ(body.hasSignal(), GetParam().hasSignal);
  EXPECT_EQ(body.keyCode(), GetParam().code);
  EXPECT_EQ(body.duration(), GetParam().duration);
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, DtmfRelayRead,
    ::testing::Values(RelayCase{"Signal=#\r\nDuration=160\r\n", true, 11, 160},
                      RelayCase{"signal=b\nduration=40", true, 13, 40},
                      RelayCase{"Signal=12\r\nDuration=250", true, 12, 250},
                      RelayCase{"Duration=100\r\nSignal=*\r\n", true, 10, 100},
                      RelayCase{"Signal = 7\r\nDuration = 90\r\n", true, 7, 90},
                      RelayCase{"Signal=x\r\nDuration=100", true, 17, 100},
                      RelayCase{"Duration=100", false, 0, 100}, RelayCase{"Signal=", false, 0, 0},
                      RelayCase{"", false, 0, 0}, RelayCase{"garbage without equals", false, 0, 0},
                      RelayCase{"Signal=99999999999999\r\nDuration=-5", true, 2147483647, -5},
                      RelayCase{"X-Other=1\r\nSignal=3", true, 3, 0}));

TEST(DtmfRelayWrite, PlainAndSymbolForms) {
  EXPECT_EQ(resip::DtmfRelayContents(5, false).getBodyData(), "Signal=5\r\nDuration=250\r\n");
  EXPECT_EQ(resip::DtmfRelayContents(11, false).getBodyData(), "Signal=#\r\nDuration=250\r\n");
  EXPECT_EQ(resip::DtmfRelayContents(10, true).getBodyData(), "Signal=*\r\nDuration=---------\r\n");
  EXPECT_EQ(resip::DtmfRelayContents(15, true).getBodyData(), "Signal=D\r\nDuration=---------\r\n");
  // What we write reads back as the same key.
  for (int key = 0; key < 16; ++key) {
    EXPECT_EQ(
        resip::DtmfRelayContents(resip::DtmfRelayContents(key, false).getBodyData()).keyCode(),
        key);
  }
}

TEST(KpmlKeys, CoreCodesMapToKpmlKeys) {
  const std::pair<int, char> table[] = {{0, '0'},  {9, '9'}, {10, '*'}, {11, '#'}, {12, 'A'},
                                        {15, 'D'}, {16, 8},  {17, 0},   {-1, 0}};
  for (const auto& [code, key] : table) {
    EXPECT_EQ(SipKpmlHandler::KeyOf(code), key) << code;
  }
}

TEST(KpmlKeys, KeysWaitForASubscriptionAndBackspaceTakesOneBack) {
  ApplEventQueue queue(nullptr);
  SipKpmlHandler handler(queue);
  handler.KeyPress(1, '1'); // unknown call: dropped
  EXPECT_EQ(handler.BufferedKeys(1), "");
  handler.AddCall(1, "cid;a;b");
  handler.AddCall(2, "cid;a;b"); // the dialog belongs to call 1
  handler.KeyPress(2, '2');
  EXPECT_EQ(handler.BufferedKeys(2), "");
  for (char k : {'1', '2', SipKpmlHandler::kBackspace, '#'}) {
    handler.KeyPress(1, k);
  }
  EXPECT_EQ(handler.BufferedKeys(1), "1#");
  handler.AddCall(1, "cid;a;c"); // the dialog changed: the keys stay with the call
  EXPECT_EQ(handler.BufferedKeys(1), "1#");
  handler.AddCall(2, "cid;a;b");                   // the old dialog is free again
  handler.KeyPress(2, SipKpmlHandler::kBackspace); // nothing to take back: kept
  EXPECT_EQ(handler.BufferedKeys(2), std::string(1, SipKpmlHandler::kBackspace));
  handler.RemoveCall(1);
  EXPECT_EQ(handler.BufferedKeys(1), "");
}

// A key-press subscription names its call by the whole dialog, in either order of the tags;
// a missing or wrong part finds nothing.
TEST(KpmlKeys, OnlyTheWholeDialogFindsTheCall) {
  ApplEventQueue queue(nullptr);
  SipKpmlHandler handler(queue);
  handler.AddCall(1, "cid;ours;theirs");
  handler.AddCall(2, "cid2;a;b");
  const struct {
    const char* callId;
    const char* local;
    const char* remote;
    int call; // 0: none
  } cases[] = {{"cid", "ours", "theirs", 1}, {"cid", "theirs", "ours", 1},
               {"cid2", "b", "a", 2},        {"cid", "", "theirs", 0},
               {"cid", "ours", "", 0},       {"cid", "", "", 0},
               {"ci", "ours", "theirs", 0},  {"cid", "ours", "other", 0},
               {"", "ours", "theirs", 0},    {"cid;ours", "theirs", "x", 0}};
  for (const auto& c : cases) {
    const auto call = handler.FindDialog(c.callId, c.local, c.remote);
    EXPECT_EQ(call ? call->callId : 0, c.call) << c.callId << " " << c.local << " " << c.remote;
  }
}

TEST(HeaderList, KnownTypesInStackOrderThenExtensionsInMessageOrder) {
  resip::SipMessage m;
  m.addHeader("X-Zed", "z", -1);
  m.addHeader("From", "<sip:a@b>;tag=1", 20);
  m.addHeader("Via", "SIP/2.0/UDP h1", 8);
  m.addHeader("X-Foo", "1", -1);
  m.addHeader("Via", "SIP/2.0/UDP h2", 8);
  m.addHeader("X-Zed", "y", -1);
  const auto list = m.headerList();
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].first, "Via");
  EXPECT_EQ(list[0].second, (std::vector<std::string>{"SIP/2.0/UDP h1", "SIP/2.0/UDP h2"}));
  EXPECT_EQ(list[1].first, "From");
  EXPECT_EQ(list[2].first, "X-Zed");
  EXPECT_EQ(list[2].second, (std::vector<std::string>{"z", "y"}));
  EXPECT_EQ(list[3].first, "X-Foo");
}

// ---------------------------------------------------------------------------------------
// Calls against SIPp

constexpr int kCorePort = 5060;
constexpr int kPeerPort = 5070;
constexpr std::uint16_t kResponderPort = 3590;
constexpr std::uint32_t kMappedAddress = 0xC6336407; // 198.51.100.7
constexpr std::uint16_t kMappedPort = 40000;

using namespace calltest;

std::vector<std::pair<std::string, std::vector<std::string>>> gHeaders; // last slot-72 list

void OnDtmf(int callId, int key) {
  Record(19, callId, key);
}
void OnDtmfResult(int callId, int result) {
  Record(20, callId, result);
}
void OnText(int callId, const char* text) {
  Record(25, callId, 0, text);
}
void OnPortResolved(int owner, int callId, int cookie, int result) {
  Record(32, owner, result);
  (void)callId;
  (void)cookie;
}
void OnNetworkType(int server, int type) {
  Record(31, server, type);
}
void OnCallHeaders(int callId, const vkx::SipHeaderEntry* list) {
  std::lock_guard lock(gMutex);
  gEvents.push_back({72, callId, 0, ""});
  gHeaders.clear();
  for (; list && list->name; ++list) {
    std::vector<std::string> values;
    for (const char** v = list->values; v && *v; ++v) {
      values.push_back(*v);
    }
    gHeaders.emplace_back(list->name, values);
  }
}

std::vector<CallEvent> Events(int slot = -1) {
  std::lock_guard lock(gMutex);
  std::vector<CallEvent> out;
  for (const auto& e : gEvents) {
    if (slot < 0 || e.slot == slot) {
      out.push_back(e);
    }
  }
  return out;
}

std::vector<int> Values(int slot) {
  std::vector<int> out;
  for (const auto& e : Events(slot)) {
    out.push_back(e.value);
  }
  return out;
}

class DtmfCallTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(InPrivateNetwork()) << vkxtest::kNoPrivateNetwork;
    {
      std::lock_guard lock(gMutex);
      gEvents.clear();
      gHeaders.clear();
    }
    dir_ = MakeTempDir();
    entries::StartDebugLog((dir_ + "/core.log").c_str());
    entries::CreateCallbacks(kCallbackVersion, &cb_);
    const std::pair<int, void*> slots[] = {{6, reinterpret_cast<void*>(&OnCreate)},
                                           {7, reinterpret_cast<void*>(&OnIncoming)},
                                           {8, reinterpret_cast<void*>(&OnAccept)},
                                           {10, reinterpret_cast<void*>(&OnCodec)},
                                           {11, reinterpret_cast<void*>(&OnRinging)},
                                           {12, reinterpret_cast<void*>(&OnRejected)},
                                           {15, reinterpret_cast<void*>(&OnHangup)},
                                           {19, reinterpret_cast<void*>(&OnDtmf)},
                                           {20, reinterpret_cast<void*>(&OnDtmfResult)},
                                           {25, reinterpret_cast<void*>(&OnText)},
                                           {31, reinterpret_cast<void*>(&OnNetworkType)},
                                           {32, reinterpret_cast<void*>(&OnPortResolved)},
                                           {72, reinterpret_cast<void*>(&OnCallHeaders)}};
    for (const auto& [slot, fn] : slots) {
      cb_->setSlot(slot, fn);
    }
    ASSERT_EQ(entries::Init(cb_, kCorePort, 0), 0);
  }
  void TearDown() override {
    if (cb_) {
      entries::Shutdown();
      entries::FreeCallbacks(cb_);
    }
  }

  bool PollUntil(const std::function<bool()>& pred, int timeoutMs) {
    return calltest::PollEventsUntil(pred, timeoutMs);
  }
  bool WaitSlot(int slot, std::size_t count = 1, int timeoutMs = 15000) {
    return PollUntil([&] { return Events(slot).size() >= count; }, timeoutMs);
  }
  void PollFor(int ms) {
    PollUntil([] { return false; }, ms);
  }

  std::vector<std::string> Sipp(const std::string& scenario, bool client,
                                const std::vector<std::string>& extra = {}) {
    std::vector<std::string> argv = {"sipp",
                                     "-sf",
                                     scenario,
                                     "-i",
                                     "127.0.0.1",
                                     "-p",
                                     std::to_string(kPeerPort),
                                     "-m",
                                     "1",
                                     "-timeout",
                                     "40s",
                                     "-timeout_error",
                                     "-nostdin",
                                     "-trace_err",
                                     "-trace_msg",
                                     "-message_file",
                                     dir_ + "/messages.log",
                                     "-error_file",
                                     dir_ + "/errors.log",
                                     "-cp",
                                     "8888",
                                     "-mi",
                                     "127.0.0.1",
                                     "-mp",
                                     "46000"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    if (client) {
      argv.push_back("127.0.0.1:" + std::to_string(kCorePort));
    }
    return argv;
  }
  static std::string Scenario(const std::string& name) {
    return std::string(VKX_CALL_SCENARIOS) + "/" + name;
  }
  std::string SippReport() {
    return ReadFile(dir_ + "/sipp.out") + ReadFile(dir_ + "/errors.log") + "\nmessages: " + dir_ +
           "/messages.log\ncore log: " + dir_ + "/core.log";
  }

  static int AddAccount(int dtmfMode) {
    const int id = entries::AddUser(0, "alice", "pw", "", "127.0.0.1:5070", "Alice", 0);
    EXPECT_GE(id, 0);
    EXPECT_EQ(entries::SetUserDtmfMode(id, dtmfMode), 0);
    SipCallManager* sip = CoreLibrary::Instance().sipManager();
    for (int codec : {0, 6, 33}) {
      sip->UserAddCodec(id, codec);
    }
    return id;
  }

  std::string dir_;
  CoreEventCallbacks* cb_ = nullptr;
};

// Keys go out as INFO with a dtmf-relay body once the call is up; the outcome of each INFO
// arrives with its answer. The peer's INFO key arrives once as a key event.
TEST_F(DtmfCallTest, SipInfoKeysBothWays) {
  ChildProcess sipp;
  ASSERT_TRUE(sipp.Start(Sipp(Scenario("dtmf_uas_info.xml"), false), dir_ + "/sipp.out"));
  ASSERT_TRUE(WaitForPort(SOCK_DGRAM, kPeerPort, 10000));
  const int user = AddAccount(2);
  int callId = -1;
  ASSERT_EQ(entries::CallCreate(user, "sip:bob@127.0.0.1:5070", &callId), 0);
  EXPECT_EQ(entries::CallSendDtmf(callId, 5), -2) << "no established session yet";
  ASSERT_TRUE(WaitSlot(8)) << SippReport();
  PollFor(200);
  EXPECT_EQ(entries::CallSendDtmf(callId, 17), -2) << "no such key";
  EXPECT_EQ(entries::CallSendDtmf(callId + 1000, 5), -2) << "no such call";
  // Key 16 only exists for key-press subscriptions: reported as sent, nothing on the wire.
  EXPECT_EQ(entries::CallSendDtmf(callId, 16), 0);
  ASSERT_TRUE(WaitSlot(20, 1));
  for (int key : {5, 11, 10}) {
    const std::size_t before = Events(20).size();
    EXPECT_EQ(entries::CallSendDtmf(callId, key), 0);
    // The result follows the INFO's answer, not the call.
    ASSERT_TRUE(WaitSlot(20, before + 1)) << SippReport();
  }
  EXPECT_EQ(Values(20), (std::vector<int>{0, 0, 0, -2}));
  ASSERT_TRUE(WaitSlot(15)) << SippReport();
  EXPECT_EQ(Values(19), (std::vector<int>{11}));
  for (const auto& e : Events(19)) {
    EXPECT_EQ(e.id, callId);
  }
  EXPECT_EQ(sipp.Wait(10000), 0) << SippReport();
}

// A peer subscribes to the keys of our call by naming its dialog: a stranger with a guessed
// tag or without any identification is refused with 403, a subscriber naming another dialog
// with 481. The far end's digit map "x{3}#" is matched by keys sent through the DTMF entry
// (a wrong key taken back with backspace) and reported in a NOTIFY with code 200, the digits
// and the tag (escaped); the second match waits until the first NOTIFY is answered; the
// inter-digit timer follows with 423, and the end of the call ends the subscription with 481.
TEST_F(DtmfCallTest, KeyPressSubscriptionOfTheCallsFarEnd) {
  ChildProcess sipp;
  ASSERT_TRUE(sipp.Start(Sipp(Scenario("kpml_uas_subscriber.xml"), false), dir_ + "/sipp.out"));
  ASSERT_TRUE(WaitForPort(SOCK_DGRAM, kPeerPort, 10000));
  const int user = AddAccount(1);
  ASSERT_EQ(entries::SetUserKpml(user, 1), 0);
  int callId = -1;
  ASSERT_EQ(entries::CallCreate(user, "sip:bob@127.0.0.1:5070", &callId), 0);
  ASSERT_TRUE(WaitSlot(8)) << SippReport();
  for (int key : {1, 9, 16, 2, 3, 11, 4, 5, 6, 11}) {
    EXPECT_EQ(entries::CallSendDtmf(callId, key), 0) << key;
    PollFor(50);
  }
  ASSERT_TRUE(WaitSlot(15, 1, 30000)) << SippReport();
  ASSERT_EQ(sipp.Wait(15000), 0) << SippReport();
  // SIPp answers the first report late: the second one reaches it only after that answer.
  const std::string log = ReadFile(dir_ + "/messages.log");
  const std::size_t first = log.find("digits=\"123#\"");
  ASSERT_NE(first, std::string::npos) << SippReport();
  const std::size_t answer = log.find("SIP/2.0 200 OK", first);
  const std::size_t second = log.find("digits=\"456#\"");
  ASSERT_NE(answer, std::string::npos);
  ASSERT_NE(second, std::string::npos);
  EXPECT_GT(second, answer) << SippReport();
}

// One in-dialog request of the peer and what must come of it.
struct InDialogCase {
  const char* method;
  const char* contentType; // empty: no body
  const char* body;
  int status;
  int key;          // key event expected, -1 none
  const char* text; // text event expected, null none
};

const InDialogCase kInDialogCases[] = {
    {"INFO", "application/dtmf-relay", "Signal=7\nDuration=100", 200, 7, nullptr},
    {"INFO", "application/dtmf-relay", "signal = b\nduration=40", 200, 13, nullptr},
    // Broken dtmf-relay bodies are refused and report no key.
    {"INFO", "application/dtmf-relay", "Signal=x\nDuration=100", 400, -1, nullptr},
    {"INFO", "application/dtmf-relay", "Duration=100", 400, -1, nullptr},
    {"INFO", "application/dtmf-relay", "Signal=99", 400, -1, nullptr},
    {"INFO", "application/dtmf-relay", "Signal=", 400, -1, nullptr},
    {"INFO", "application/dtmf-relay", "==;;== %%", 400, -1, nullptr},
    {"INFO", "application/dtmf-relay", "Signal=-3", 400, -1, nullptr},
    // An INFO without a body is a keep-alive; other bodies are not ours.
    {"INFO", "", "", 200, -1, nullptr},
    {"INFO", "text/plain", "hello", 488, -1, nullptr},
    {"INFO", "application/dtmf-relay", "Signal=#\nDuration=60", 200, 11, nullptr},
    // MESSAGE is always taken; only plain text reaches the main program.
    {"MESSAGE", "text/plain", "hi there", 200, -1, "hi there"},
    {"MESSAGE", "application/im-iscomposing+xml", "<isComposing/>", 200, -1, nullptr},
};

std::string InDialogRequests() {
  std::ostringstream out;
  int cseq = 2;
  for (const InDialogCase& c : kInDialogCases) {
    const std::string body = c.body;
    out << "  <send retrans=\"500\"><![CDATA[\n\n"
        << c.method << " [next_url] SIP/2.0\n"
        << "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
        << "From: \"Bob\" <sip:bob@[local_ip]:[local_port]>;tag=[pid]SIPpTag00[call_number]\n"
        << "[last_To:]\nCall-ID: [call_id]\nCSeq: " << cseq << " " << c.method << "\n"
        << "Max-Forwards: 70\n";
    if (*c.contentType) {
      out << "Content-Type: " << c.contentType << "\n";
    }
    out << "Content-Length: [len]\n\n"
        << body << "]]></send>\n"
        << "  <recv response=\"" << c.status << "\"/>\n";
    ++cseq;
  }
  return out.str();
}

TEST_F(DtmfCallTest, InDialogInfoAndMessageAreAnsweredAsTheyShould) {
  std::string scenario = ReadFile(Scenario("dtmf_uac_requests.xml"));
  const std::string marker = "<!-- REQUESTS -->";
  const std::size_t at = scenario.find(marker);
  ASSERT_NE(at, std::string::npos);
  scenario.replace(at, marker.size(), InDialogRequests());
  WriteFile(dir_ + "/scenario.xml", scenario);

  const int user = AddAccount(1);
  ASSERT_EQ(entries::SetUserRegistrationOption(user, 1), 0);
  ChildProcess sipp;
  ASSERT_TRUE(sipp.Start(Sipp(dir_ + "/scenario.xml", true), dir_ + "/sipp.out"));
  ASSERT_TRUE(WaitSlot(7)) << SippReport();
  const int callId = Events(7).front().id;
  EXPECT_EQ(entries::CallAccept(callId), 0);
  ASSERT_TRUE(WaitSlot(15, 1, 30000)) << SippReport();
  EXPECT_EQ(sipp.Wait(10000), 0) << SippReport();

  std::vector<int> keys;
  std::vector<std::string> texts;
  for (const InDialogCase& c : kInDialogCases) {
    if (c.key >= 0) {
      keys.push_back(c.key);
    }
    if (c.text) {
      texts.push_back(c.text);
    }
  }
  EXPECT_EQ(Values(19), keys);
  std::vector<std::string> seen;
  for (const auto& e : Events(25)) {
    EXPECT_EQ(e.id, callId);
    seen.push_back(e.text);
  }
  EXPECT_EQ(seen, texts);

  // The account reports the INVITE's headers: known types first (both Vias together), the
  // extension header after them.
  ASSERT_EQ(Events(72).size(), 1u);
  EXPECT_EQ(Events(72).front().id, callId);
  std::lock_guard lock(gMutex);
  auto find = [](const std::string& name) {
    for (std::size_t i = 0; i < gHeaders.size(); ++i) {
      if (gHeaders[i].first == name) {
        return static_cast<int>(i);
      }
    }
    return -1;
  };
  const int via = find("Via");
  const int foo = find("X-Foo");
  ASSERT_GE(via, 0);
  ASSERT_GE(foo, 0);
  EXPECT_LT(via, foo);
  EXPECT_EQ(gHeaders[via].second.size(), 2u);
  EXPECT_EQ(gHeaders[foo].second, (std::vector<std::string>{"1"}));
  EXPECT_GE(find("Call-ID"), 0);
}

// The far end's media for RFC 2833: answers each packet of ours with a PCMA frame, counts
// our telephone events, and can send one event of its own.
class EventPeer {
public:
  ~EventPeer() { socket_.Stop(); }
  int port() const { return socket_.port(); }
  int received() const { return received_; }
  // End packets of our events for key 7.
  int endsOfSeven() const { return ends7_; }
  void SendEvent(int key) { pendingKey_ = key; }

private:
  void Packet(std::uint8_t* out, int pt, bool marker) {
    WriteRtpHeader(out, pt, marker, seq_, timestamp_, 0x5EEDF00Du);
    ++seq_;
  }
  void Answer(const std::uint8_t* in, std::size_t got, const LoopbackRtpPeer::Reply& reply) {
    ++received_;
    if ((in[1] & 0x7F) == 101 && got >= 16 && in[12] == 7 && (in[13] & 0x80)) {
      ++ends7_;
    }
    if (key_ < 0 && pendingKey_ >= 0) {
      key_ = pendingKey_.exchange(-1);
      eventStep_ = 0;
    }
    std::uint8_t out[12 + 160];
    if (key_ >= 0) {
      // Four packets of one event (one timestamp), the last three marked as its end.
      Packet(out, 101, eventStep_ == 0);
      const bool end = eventStep_ >= 1;
      const int duration = 160 * (eventStep_ + 1);
      out[12] = static_cast<std::uint8_t>(key_);
      out[13] = static_cast<std::uint8_t>((end ? 0x80 : 0) | 10);
      out[14] = static_cast<std::uint8_t>(duration >> 8);
      out[15] = static_cast<std::uint8_t>(duration);
      reply(out, 16);
      if (++eventStep_ == 4) {
        key_ = -1;
        timestamp_ += 640;
      }
      return;
    }
    Packet(out, 8, false);
    for (int i = 0; i < 160; ++i, ++n_) {
      out[12 + i] = VkxMedia::AlawEncode(
          static_cast<std::int16_t>(4000 * std::sin(2 * M_PI * 440 * n_ / 8000.0)));
    }
    timestamp_ += 160;
    reply(out, sizeof out);
  }

  // Touched by the socket's thread only.
  std::uint16_t seq_ = 1;
  std::uint32_t timestamp_ = 0;
  long n_ = 0;
  int eventStep_ = 0;
  int key_ = -1;
  std::atomic<int> received_{0};
  std::atomic<int> ends7_{0};
  std::atomic<int> pendingKey_{-1};
  // Last: its thread starts once everything it uses is there.
  LoopbackRtpPeer socket_{[this](const std::uint8_t* in, std::size_t got,
                                 const LoopbackRtpPeer::Reply& reply) { Answer(in, got, reply); }};
};

TEST_F(DtmfCallTest, Rfc2833EventsBothWaysOnTheWire) {
  EventPeer peer;
  ASSERT_GT(peer.port(), 0);
  // tshark records what we send to the peer's media port.
  ChildProcess tshark;
  const std::string capture = dir_ + "/rtp.pcap";
  ASSERT_TRUE(tshark.Start(
      {"tshark", "-i", "lo", "-f", "udp dst port " + std::to_string(peer.port()), "-w", capture},
      dir_ + "/tshark.out"));
  ASSERT_TRUE(PollUntil(
      [&] { return ReadFile(dir_ + "/tshark.out").find("Capturing on") != std::string::npos; },
      30000))
      << ReadFile(dir_ + "/tshark.out");
  ChildProcess sipp;
  ASSERT_TRUE(sipp.Start(Sipp(Scenario("dtmf_uas_rfc2833.xml"), false,
                              {"-key", "rtpport", std::to_string(peer.port())}),
                         dir_ + "/sipp.out"));
  ASSERT_TRUE(WaitForPort(SOCK_DGRAM, kPeerPort, 10000));
  const int user = AddAccount(1);
  int callId = -1;
  ASSERT_EQ(entries::CallCreate(user, "sip:bob@127.0.0.1:5070", &callId), 0);
  ASSERT_TRUE(WaitSlot(11)) << SippReport();
  // Ringing without early media: RFC 2833 has no stream to go out on.
  EXPECT_EQ(entries::CallSendDtmf(callId, 7), -2);
  // The peer rings until the test has looked.
  ASSERT_TRUE(calltest::SendWordToSipp(kPeerPort, callId));
  ASSERT_TRUE(WaitSlot(8)) << SippReport();
  ASSERT_TRUE(PollUntil([&] { return peer.received() >= 10; }, 15000));
  EXPECT_EQ(entries::CallSendDtmf(callId, 7), 0);
  ASSERT_TRUE(WaitSlot(20));
  EXPECT_EQ(Values(20), (std::vector<int>{0}));
  EXPECT_TRUE(PollUntil([&] { return peer.endsOfSeven() > 0; }, 10000));
  peer.SendEvent(11);
  ASSERT_TRUE(WaitSlot(19)) << SippReport();
  PollFor(500);
  EXPECT_EQ(Values(19), (std::vector<int>{11})) << "one key per event";
  EXPECT_EQ(entries::CallHangup(callId), 0);
  EXPECT_EQ(sipp.Wait(10000), 0) << SippReport();
  PollFor(500);
  tshark.Stop();

  // Our event on the wire: telephone-event payload 101, key 7, ending with end-marked packets.
  ChildProcess read;
  ASSERT_TRUE(read.Start({"tshark", "-r", capture, "-d",
                          "udp.port==" + std::to_string(peer.port()) + ",rtp", "-T", "fields", "-e",
                          "rtp.p_type", "-e", "rtpevent.event_id", "-e", "rtpevent.end_of_event"},
                         dir_ + "/events.txt"));
  ASSERT_EQ(read.Wait(60000), 0) << ReadFile(dir_ + "/events.txt");
  std::istringstream lines(ReadFile(dir_ + "/events.txt"));
  std::string line;
  int eventPackets = 0, endPackets = 0;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    int pt = -1, event = -1, end = -1;
    fields >> pt >> event >> end;
    if (pt == 101) {
      ++eventPackets;
      EXPECT_EQ(event, 7) << line;
      endPackets += end == 1 ? 1 : 0;
    }
  }
  EXPECT_GE(eventPackets, 3);
  EXPECT_GE(endPackets, 1);
}

// A scripted STUN server behind which every local port appears as 198.51.100.7:40000; the
// answers to port requests can be held back.
class MappingResponder {
public:
  bool bound() const { return server_.bound(); }
  std::atomic<bool> silent{false};
  std::atomic<int> unanswered{0};

private:
  ScriptedStunResponder server_{kResponderPort,
                                [this](std::uint16_t) -> std::optional<StunAddress> {
                                  if (silent) {
                                    ++unanswered;
                                    return std::nullopt;
                                  }
                                  return StunAddress{kMappedAddress, kMappedPort};
                                }};
};

class StunCallTest : public DtmfCallTest {
protected:
  void SetUp() override {
    DtmfCallTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) {
      return;
    }
    // The converter-table calls come first, as the main program makes them after loading.
    static bool tablesTaken = false;
    if (!tablesTaken) {
      for (int k = 0; k < 8; ++k) {
        entries::CreateStunServer(nullptr);
      }
      tablesTaken = true;
    }
    ASSERT_TRUE(responder_.bound());
    ASSERT_EQ(entries::CreateStunServer(&server_), 0);
    ASSERT_EQ(entries::SetStunServerHost(server_, "127.0.0.1"), 0);
    ASSERT_EQ(entries::SetStunServerPort(server_, kResponderPort), 0);
    user_ = AddAccount(1);
    ASSERT_EQ(entries::SetUserStunServer(server_, user_), 0);
    ASSERT_EQ(entries::StartStunServer(server_), 0);
    ASSERT_TRUE(WaitSlot(31));
    ASSERT_EQ(Events(31).front().value, 3) << "full cone";
  }
  MappingResponder responder_;
  int server_ = -1;
  int user_ = -1;
};

TEST_F(StunCallTest, OutgoingCallOffersTheMappedPort) {
  ASSERT_EQ(entries::ResolvePort(user_, 7), 0);
  ASSERT_TRUE(WaitSlot(32));
  ASSERT_EQ(Events(32).front().value, 0) << "mapping known";
  ChildProcess sipp;
  ASSERT_TRUE(sipp.Start(Sipp(Scenario("dtmf_uas_stun_sdp.xml"), false), dir_ + "/sipp.out"));
  ASSERT_TRUE(WaitForPort(SOCK_DGRAM, kPeerPort, 10000));
  int callId = -1;
  ASSERT_EQ(entries::CallCreate(user_, "sip:bob@127.0.0.1:5070", &callId), 0);
  ASSERT_TRUE(WaitSlot(12)) << SippReport();
  EXPECT_EQ(sipp.Wait(10000), 0) << SippReport();
}

TEST_F(StunCallTest, IncomingCallWaitsForItsMapping) {
  responder_.silent = true;
  ChildProcess sipp;
  ASSERT_TRUE(sipp.Start(Sipp(Scenario("dtmf_uac_stun_wait.xml"), true), dir_ + "/sipp.out"));
  // The media port's binding request is out, unanswered: the call is not announced yet.
  ASSERT_TRUE(PollUntil([&] { return responder_.unanswered >= 2; }, 15000)) << SippReport();
  EXPECT_TRUE(Events(7).empty());
  responder_.silent = false;
  ASSERT_TRUE(WaitSlot(7)) << SippReport();
  ASSERT_TRUE(WaitSlot(10));
  const int callId = Events(7).front().id;
  EXPECT_EQ(Events(10).front().id, callId);
  EXPECT_EQ(entries::CallAccept(callId), 0);
  ASSERT_TRUE(WaitSlot(15)) << SippReport();
  EXPECT_EQ(sipp.Wait(10000), 0) << SippReport();
}

} // namespace
