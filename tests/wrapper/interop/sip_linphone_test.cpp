// The core against linphone 5.1's command-line client, a user agent that numbers its payload
// formats its own way and checks SRTCP: direct calls on 127.0.0.1 inside this process's private
// network namespace, without a registrar.
//  - Keys from a phone whose telephone-event is 96 (PCMU only), and from one that offers
//    telephone-event at 48000, 16000 and 8000 Hz (its defaults): our answer keeps the 8000 Hz
//    number and we hear its keys under it.
//  - An SRTP call: our RTCP reaches it as SRTCP (it logs every plain RTCP packet it cannot
//    authenticate), and its SRTCP reaches us.
//  - Keys sent by SIP INFO: the dtmf-relay body names *, # and A-D by their symbols, as the
//    peer reads them and writes them itself.
#include "core_entries.h"
#include "core_library.h"
#include "linphone_peer.h"
#include "peer_call_fixture.h"
#include "rtp_media_stream_source.h"
#include "sip_account_entries.h"
#include "sip_call.h"
#include "sip_call_entries.h"
#include "sip_call_manager.h"
#include "sip_peer_harness.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

using namespace sipharness;
using namespace calltest;

namespace {

constexpr int kCorePort = 5060;
constexpr int kPeerSipPort = 5090;
constexpr const char* kOurUri = "sip:alice@127.0.0.1:5060";

void OnDtmf(int callId, int key) {
  Record(19, callId, key);
}

std::vector<CallEvent> Events(int slot) {
  std::lock_guard lock(gMutex);
  std::vector<CallEvent> out;
  for (const auto& e : gEvents) {
    if (e.slot == slot) {
      out.push_back(e);
    }
  }
  return out;
}

std::vector<int> Keys() {
  std::vector<int> out;
  for (const auto& e : Events(19)) {
    out.push_back(e.value);
  }
  return out;
}

// The body of the last SIP message in a log that starts with `firstLine`.
std::string LastMessageWith(const std::string& log, const std::string& firstLine) {
  const std::size_t at = log.rfind(firstLine);
  if (at == std::string::npos) {
    return {};
  }
  return log.substr(at, 2000);
}

class LinphoneInterop : public PeerCallFixture {
protected:
  void SetUp() override {
    PrepareTest();
    StartCore({{7, reinterpret_cast<void*>(&OnIncoming)},
               {8, reinterpret_cast<void*>(&OnAccept)},
               {10, reinterpret_cast<void*>(&OnCodec)},
               {12, reinterpret_cast<void*>(&OnRejected)},
               {15, reinterpret_cast<void*>(&OnHangup)},
               {19, reinterpret_cast<void*>(&OnDtmf)},
               {22, reinterpret_cast<void*>(&OnFailure)}},
              kCorePort);
  }

  void TearDown() override {
    if (peer_) {
      peer_->Stop();
    }
    StopCore();
  }

  // Our account for direct calls with linphone: PCMU, PCMA and telephone-event.
  int AddAlice(int dtmfMode, int srtp = 0) {
    const std::string peer = "127.0.0.1:" + std::to_string(kPeerSipPort);
    const int id = entries::AddUser(0, "alice", "pw", "", peer.c_str(), "Alice", 0);
    EXPECT_GE(id, 0);
    for (int codec : {0, 6, 33}) {
      EXPECT_EQ(entries::UserAddCodec(id, codec), 0);
    }
    EXPECT_EQ(entries::SetUserDtmfMode(id, dtmfMode), 0);
    if (srtp != 0) {
      EXPECT_EQ(entries::SetUserSrtp(id, srtp), 0);
    }
    return id;
  }

  void StartPeer(LinphonePeer::Options options) {
    const std::string peerDir = dir_ + "/linphone";
    ASSERT_EQ(mkdir(peerDir.c_str(), 0700), 0);
    options.sipPort = kPeerSipPort;
    peer_ = std::make_unique<LinphonePeer>(peerDir, options);
    ASSERT_TRUE(peer_->Start()) << peer_->Output();
  }

  // linphone calls us; we answer. The call id, or -1.
  int TakeCallFromPeer() {
    EXPECT_TRUE(peer_->Command(std::string("call ") + kOurUri));
    if (!PollUntil([] { return !Events(7).empty(); }, 20000)) {
      ADD_FAILURE() << "no incoming call\n" << peer_->Output();
      return -1;
    }
    const int callId = Events(7).front().id;
    EXPECT_EQ(entries::CallAccept(callId), 0);
    EXPECT_TRUE(PollUntil([&] { return Seen("connected"); }, 15000)) << peer_->Output();
    return callId;
  }

  bool Seen(const std::string& text) { return peer_->Output().find(text) != std::string::npos; }

  std::string Report() { return "\nlinphone console:\n" + peer_->Output() + "\nlogs in " + dir_; }

  std::unique_ptr<LinphonePeer> peer_;
};

struct EventNumberCase {
  const char* name;
  std::vector<LinphonePeer::Codec> codecs; // empty: linphone's defaults
  const char* answerEvent;                 // the telephone-event line our answer must hold
};

class LinphoneEventNumbers : public LinphoneInterop,
                             public ::testing::WithParamInterface<EventNumberCase> {};

// The peer's keys arrive under the telephone-event number our answer took from its offer.
TEST_P(LinphoneEventNumbers, KeysArriveUnderTheOffersNumber) {
  const EventNumberCase& c = GetParam();
  AddAlice(1);
  LinphonePeer::Options options;
  options.codecs = c.codecs;
  StartPeer(options);
  const int callId = TakeCallFromPeer();
  ASSERT_GE(callId, 0) << Report();
  const std::string answer = LastMessageWith(peer_->Log(), "SIP/2.0 200 OK");
  EXPECT_NE(answer.find(c.answerEvent), std::string::npos) << answer;
  EXPECT_EQ(answer.find("telephone-event/48000"), std::string::npos) << answer;
  PollFor(500);
  for (const char* key : {"1", "#", "*", "9"}) {
    ASSERT_TRUE(peer_->Command(key));
    PollFor(400);
  }
  EXPECT_TRUE(PollUntil([] { return Keys().size() >= 4; }, 10000)) << Report();
  EXPECT_EQ(Keys(), (std::vector<int>{1, 11, 10, 9})) << Report();
  EXPECT_EQ(entries::CallHangup(callId), 0);
  EXPECT_TRUE(PollUntil([&] { return Seen("ended"); }, 10000)) << Report();
}

INSTANTIATE_TEST_SUITE_P(Offers, LinphoneEventNumbers,
                         ::testing::Values(EventNumberCase{"PcmuWithEvents96",
                                                           {{"PCMU", 8000, 1}},
                                                           "a=rtpmap:96 telephone-event/8000"},
                                           EventNumberCase{"DefaultsWithThreeEventRates",
                                                           {},
                                                           "a=rtpmap:101 telephone-event/8000"}),
                         [](const auto& info) { return std::string(info.param.name); });

// An SRTP call: linphone authenticates our RTCP as SRTCP (it logs each plain RTCP packet as a
// failed unprotect), and we read its SRTCP (its CNAME reaches our session).
TEST_F(LinphoneInterop, SrtpCallCarriesSrtcpBothWays) {
  AddAlice(1, 1);
  LinphonePeer::Options options;
  options.codecs = {{"PCMU", 8000, 1}};
  options.srtp = true;
  StartPeer(options);
  const int callId = TakeCallFromPeer();
  ASSERT_GE(callId, 0) << Report();
  auto peerCname = [&] {
    SipCallManager* sip = CoreLibrary::Instance().sipManager();
    std::lock_guard lock(sip->callsMutex());
    SipCall* call = sip->FindCall(callId);
    if (!call || !call->audioSource) {
      return std::string();
    }
    SmartRtpSession& session = call->audioSource->session();
    std::string cname;
    session.BeginDataAccess();
    for (bool more = session.GotoFirstSource(); more; more = session.GotoNextSource()) {
      cname += session.GetCurrentSourceInfo()->GetCNAME();
    }
    session.EndDataAccess();
    return cname;
  };
  // Both sides send their first RTCP within a few seconds, then every five or so.
  EXPECT_TRUE(PollUntil([&] { return !peerCname().empty(); }, 20000)) << Report();
  PollFor(12000);
  const std::string log = peer_->Log();
  EXPECT_EQ(log.find("srtp_unprotect_rtcp"), std::string::npos)
      << log.substr(log.find("srtp_unprotect_rtcp") - 200, 400);
  EXPECT_EQ(entries::CallHangup(callId), 0);
}

// Keys by SIP INFO: linphone reads the first character of the signal, so *, # and A-D go as
// symbols; as numbers ("10", "11") it would hear 1.
TEST_F(LinphoneInterop, InfoKeysAreReadAsSymbols) {
  const int alice = AddAlice(2);
  LinphonePeer::Options options;
  options.codecs = {{"PCMU", 8000, 1}};
  options.autoAnswer = true;
  StartPeer(options);
  int callId = -1;
  ASSERT_EQ(entries::CallCreate(alice, peer_->DirectUri().c_str(), &callId), 0);
  ASSERT_TRUE(PollUntil([] { return !Events(8).empty(); }, 20000)) << Report();
  PollFor(300);
  for (int key : {10, 11, 12, 15, 7}) {
    EXPECT_EQ(entries::CallSendDtmf(callId, key), 0);
    PollFor(300);
  }
  EXPECT_TRUE(PollUntil([&] { return Seen("Receiving tone 7"); }, 10000)) << Report();
  std::string tones;
  const std::string out = peer_->Output();
  for (std::size_t at = out.find("Receiving tone "); at != std::string::npos;
       at = out.find("Receiving tone ", at + 1)) {
    tones += out[at + 15];
  }
  EXPECT_EQ(tones, "*#AD7") << Report();
  EXPECT_EQ(entries::CallHangup(callId), 0);
}

// Keys the peer sends by SIP INFO: it writes *, # by their symbols, and we hear them as those
// keys.
TEST_F(LinphoneInterop, InfoKeysFromThePeerAreSymbols) {
  AddAlice(2);
  LinphonePeer::Options options;
  options.codecs = {{"PCMU", 8000, 1}};
  options.infoKeys = true;
  StartPeer(options);
  const int callId = TakeCallFromPeer();
  ASSERT_GE(callId, 0) << Report();
  PollFor(500);
  for (const char* key : {"*", "#", "7"}) {
    ASSERT_TRUE(peer_->Command(key));
    PollFor(400);
  }
  EXPECT_TRUE(PollUntil([] { return Keys().size() >= 3; }, 10000)) << Report();
  EXPECT_EQ(Keys(), (std::vector<int>{10, 11, 7})) << Report();
  const std::string log = peer_->Log();
  EXPECT_NE(log.find("application/dtmf-relay"), std::string::npos) << Report();
  EXPECT_NE(log.find("Signal=*"), std::string::npos) << Report();
  EXPECT_NE(log.find("Signal=#"), std::string::npos) << Report();
  EXPECT_EQ(entries::CallHangup(callId), 0);
}

} // namespace
