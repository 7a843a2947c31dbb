// The core against baresip, a second and independent user agent, with both registered at
// kamailio acting as registrar and record-routing proxy; everything inside this process's
// private network namespace on 127.0.0.1. Each side sends its own tone (ours 1000 Hz through
// the playback that replaces the microphone, baresip's 700 Hz from a WAV file), and each
// side's recording must hold the other's tone: our call recording of the remote direction,
// and the WAV of what baresip decoded (or, after a hold, the packets we sent it).
#include "../common/thread_wakeups.h"
#include "audio_entries.h"
#include "baresip_peer.h"
#include "core_entries.h"
#include "core_library.h"
#include "kamailio_registrar.h"
#include "peer_call_fixture.h"
#include "rtp_capture.h"
#include "sip_account_entries.h"
#include "sip_call_entries.h"
#include "sip_call_manager.h"
#include "sip_peer_harness.h"
#include "wav_tone_check.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

using namespace sipharness;

namespace {

constexpr int kRegistrarPort = 5060;
constexpr int kCorePort = 5062;
constexpr double kOurTone = 1000;
constexpr double kBobTone = 700;
constexpr double kCarolTone = 500;
// The remote direction of a call recording.
constexpr int kRecordRemote = 2;

using namespace calltest;

std::vector<CallEvent> Events() {
  std::lock_guard lock(gMutex);
  return gEvents;
}

// The first event of `slot` (for `id` when id >= 0), or null.
std::optional<CallEvent> Find(int slot, int id = -1) {
  for (const CallEvent& e : Events()) {
    if (e.slot == slot && (id < 0 || e.id == id)) {
      return e;
    }
  }
  return std::nullopt;
}

std::string Dump() {
  std::string out;
  for (const CallEvent& e : Events()) {
    out += "[" + std::to_string(e.slot) + " " + std::to_string(e.id) + " " +
           std::to_string(e.value) + "]";
  }
  return out;
}

class BaresipInterop : public PeerCallFixture {
protected:
  void SetUp() override {
    PrepareTest();
    registrar_ = std::make_unique<KamailioRegistrar>(
        dir_, kRegistrarPort,
        std::vector<KamailioRegistrar::Account>{
            {"alice", "alice-pw"}, {"bob", "bob-pw"}, {"carol", "carol-pw"}});
    registrar_->SetUdpOnly(true);
    registrar_->SetProxy(true);
    ASSERT_TRUE(registrar_->Start()) << registrar_->Log();
    StartCore({{1, reinterpret_cast<void*>(&OnRegistered)},
               {3, reinterpret_cast<void*>(&OnRegistrationFailed)},
               {6, reinterpret_cast<void*>(&OnCreate)},
               {7, reinterpret_cast<void*>(&OnIncoming)},
               {8, reinterpret_cast<void*>(&OnAccept)},
               {10, reinterpret_cast<void*>(&OnCodec)},
               {11, reinterpret_cast<void*>(&OnRinging)},
               {12, reinterpret_cast<void*>(&OnRejected)},
               {13, reinterpret_cast<void*>(&OnHold)},
               {14, reinterpret_cast<void*>(&OnUnhold)},
               {15, reinterpret_cast<void*>(&OnHangup)},
               {17, reinterpret_cast<void*>(&OnTransferSucceeded)},
               {18, reinterpret_cast<void*>(&OnTransferFailed)},
               {22, reinterpret_cast<void*>(&OnFailure)}},
              kCorePort);
  }

  void TearDown() override {
    bob_.reset();
    carol_.reset();
    StopCore();
    registrar_.reset();
  }

  // Our account at kamailio, registered; `srtp` as the account's SRTP mode.
  void RegisterAlice(int srtp = 0) {
    const std::string domain = "127.0.0.1:" + std::to_string(kRegistrarPort);
    alice_ = entries::AddUser(0, "alice", "alice-pw", "", domain.c_str(), "Alice", 0);
    ASSERT_GE(alice_, 0);
    for (int codec : {0, 6, 33}) {
      ASSERT_EQ(entries::UserAddCodec(alice_, codec), 0);
    }
    if (srtp != 0) {
      ASSERT_EQ(entries::SetUserSrtp(alice_, srtp), 0);
    }
    ASSERT_EQ(entries::RegisterUser(alice_), 0);
    ASSERT_TRUE(PollUntil([&] { return Find(1, alice_).has_value(); }, 15000))
        << Dump() << registrar_->Log();
  }

  // A baresip account registered at kamailio.
  std::unique_ptr<BaresipPeer> StartPeer(const std::string& user, int sipPort, int ctrlPort,
                                         int rtpFirst, double tone,
                                         const std::string& mediaenc = "") {
    const std::string peerDir = dir_ + "/" + user;
    EXPECT_EQ(mkdir(peerDir.c_str(), 0700), 0);
    BaresipPeer::Options o;
    o.user = user;
    o.registrar = "127.0.0.1:" + std::to_string(kRegistrarPort);
    o.password = user + "-pw";
    o.sipPort = sipPort;
    o.ctrlPort = ctrlPort;
    o.rtpFirst = rtpFirst;
    o.rtpLast = rtpFirst + 98;
    o.toneHz = tone;
    o.mediaenc = mediaenc;
    auto peer = std::make_unique<BaresipPeer>(peerDir, o);
    EXPECT_TRUE(peer->Start()) << peer->Log();
    // Its first REGISTER may be answered before the control connection is up, so the
    // registrar's log tells.
    EXPECT_TRUE(PollUntil([&] { return registrar_->CountRegisters(user, false) > 0; }, 15000))
        << peer->Log() << registrar_->Log();
    PollFor(200); // the 200 OK on its way back
    return peer;
  }

  // Our tone replaces the microphone towards every call.
  void PlayOurTone() {
    std::vector<short> tone(8000);
    for (std::size_t i = 0; i < tone.size(); ++i) {
      tone[i] = static_cast<short>(8000 * std::sin(2 * M_PI * kOurTone * double(i) / 8000));
    }
    sound_ = entries::SoundCreate(tone.data(), static_cast<int>(tone.size() * 2), 2, 8000, 1, 0);
    ASSERT_GT(sound_, 0);
    ASSERT_EQ(entries::PlaybackStart(sound_, 2), 0);
  }

  // Records the remote direction of `callId` for `ms` into `file`.
  void RecordCall(int callId, const std::string& file, int ms) {
    ASSERT_EQ(entries::CallOpenRecording(callId, file.c_str(), kRecordRemote), 0);
    ASSERT_EQ(entries::CallStartRecording(callId), 0);
    PollFor(ms);
    EXPECT_EQ(entries::CallStopRecording(callId), 0);
    EXPECT_EQ(entries::CallCloseRecording(callId), 0);
  }

  // Our recording holds the far end's tone after the jitter buffer's start-up.
  void ExpectToneIn(const std::string& file, double hz) {
    const WavToneCheck wav(file);
    ASSERT_TRUE(wav.ok()) << file;
    ASSERT_GE(wav.seconds(), 1.5) << file;
    EXPECT_TRUE(wav.HasTone(hz, 0.5)) << file << ": " << wav.Describe(hz, 0.5);
  }

  // baresip's latest recording of what it heard holds our tone from `fromSec` on.
  void ExpectPeerHeardUs(BaresipPeer& peer, double fromSec = 1.0) {
    const auto files = peer.Recordings(true);
    ASSERT_FALSE(files.empty()) << peer.Log();
    const WavToneCheck wav(files.back());
    ASSERT_TRUE(wav.ok()) << files.back();
    EXPECT_TRUE(wav.HasTone(kOurTone, fromSec))
        << files.back() << ": " << wav.Describe(kOurTone, fromSec);
  }

  int SipCallCount() { return CoreLibrary::Instance().sipManager()->CallCount(); }

  std::unique_ptr<KamailioRegistrar> registrar_;
  int alice_ = -1;
  int sound_ = -1;
  std::unique_ptr<BaresipPeer> bob_;
  std::unique_ptr<BaresipPeer> carol_;
};

TEST_F(BaresipInterop, OutgoingCallCarriesAudioBothWays) {
  SCOPED_TRACE("logs in " + dir_);
  RegisterAlice();
  bob_ = StartPeer("bob", 5080, 4444, 20000, kBobTone);
  PlayOurTone();
  int call = -1;
  ASSERT_EQ(entries::CallCreate(alice_, "sip:bob@127.0.0.1:5060", &call), 0);
  ASSERT_TRUE(PollUntil([&] { return Find(8, call).has_value(); }, 15000)) << Dump() << bob_->Log();
  ASSERT_TRUE(bob_->WaitEvent("CALL_ESTABLISHED", 10000)) << bob_->Log();
  // bob's packets are taken on the audio clock's tick, which plays them: the session's poll
  // thread wakes for RTCP and its look-outs (5 a second), not for each of 50 packets a second.
  const long long polls = ThreadWakeups("vkx-rtp-poll");
  RecordCall(call, dir_ + "/call.wav", 3000);
  const long long pollWakes = ThreadWakeups("vkx-rtp-poll") - polls;
  ASSERT_EQ(entries::CallHangup(call), 0);
  EXPECT_TRUE(bob_->WaitEvent("CALL_CLOSED", 10000)) << bob_->Log();
  EXPECT_LE(pollWakes, 3 * 8) << "RTP poll thread wake-ups in 3 s of a call";
  ExpectToneIn(dir_ + "/call.wav", kBobTone);
  ExpectPeerHeardUs(*bob_);
  EXPECT_EQ(SipCallCount(), 0);
  const auto codec = Find(10, call);
  ASSERT_TRUE(codec.has_value());
  EXPECT_EQ(codec->value, 0); // PCMU, the only codec both offer first
}

// A call with the voice processing the program switches on (echo canceller, gain control,
// noise suppression) and the virtual clock's microphone: the gain control reads the recording
// volume once per 20 ms block. No card here has a mixer, so the volume cannot change and the
// level meter has nothing to look at: those reads must not wake it, while audio still flows
// both ways through the processing.
TEST_F(BaresipInterop, GainControlInACallLeavesTheMeterAsleepWithoutAMixer) {
  SCOPED_TRACE("logs in " + dir_);
  ASSERT_EQ(entries::SetEchoCancellation(1), 0);
  ASSERT_EQ(entries::SetAgc(1), 0);
  ASSERT_EQ(entries::SetNoiseSuppression(1), 0);
  RegisterAlice();
  bob_ = StartPeer("bob", 5080, 4444, 20000, kBobTone);
  int call = -1;
  ASSERT_EQ(entries::CallCreate(alice_, "sip:bob@127.0.0.1:5060", &call), 0);
  ASSERT_TRUE(PollUntil([&] { return Find(8, call).has_value(); }, 15000)) << Dump() << bob_->Log();
  ASSERT_TRUE(bob_->WaitEvent("CALL_ESTABLISHED", 10000)) << bob_->Log();
  PollFor(300); // the first blocks have passed the gain control
  const long long before = ThreadWakeups("vkx-meter");
  ASSERT_GT(before, 0) << "no level meter thread";
  RecordCall(call, dir_ + "/call.wav", 3000);
  const long long woken = ThreadWakeups("vkx-meter") - before;
  ASSERT_EQ(entries::CallHangup(call), 0);
  EXPECT_TRUE(bob_->WaitEvent("CALL_CLOSED", 10000)) << bob_->Log();
  RecordProperty("meter_wakeups", static_cast<int>(woken));
  EXPECT_LE(woken, 2) << "level meter wake-ups in 3 s of a call (150 when every read wakes it)";
  ExpectToneIn(dir_ + "/call.wav", kBobTone);
  const auto heard = bob_->Recordings(true);
  ASSERT_FALSE(heard.empty()) << bob_->Log();
  const WavToneCheck wav(heard.back());
  ASSERT_TRUE(wav.ok()) << heard.back();
  EXPECT_GE(wav.seconds(), 3.0) << heard.back() << ": what bob decoded of our side";
}

TEST_F(BaresipInterop, IncomingCallCarriesAudioBothWaysAndPeerHangsUp) {
  SCOPED_TRACE("logs in " + dir_);
  RegisterAlice();
  bob_ = StartPeer("bob", 5080, 4444, 20000, kBobTone);
  PlayOurTone();
  ASSERT_TRUE(bob_->Dial("sip:alice@127.0.0.1:5060")) << bob_->Log();
  ASSERT_TRUE(PollUntil([&] { return Find(7).has_value(); }, 15000)) << Dump();
  const int call = Find(7)->id;
  EXPECT_EQ(entries::CallRing(call), 0);
  EXPECT_EQ(entries::CallAccept(call), 0);
  ASSERT_TRUE(PollUntil([&] { return Find(8, call).has_value(); }, 15000)) << Dump();
  ASSERT_TRUE(bob_->WaitEvent("CALL_ESTABLISHED", 10000)) << bob_->Log();
  RecordCall(call, dir_ + "/call.wav", 3000);
  ASSERT_TRUE(bob_->Hangup());
  ASSERT_TRUE(PollUntil([&] { return Find(15, call).has_value(); }, 15000)) << Dump();
  EXPECT_EQ(Find(15, call)->value, 16);
  EXPECT_TRUE(bob_->WaitEvent("CALL_CLOSED", 10000)) << bob_->Log();
  ExpectToneIn(dir_ + "/call.wav", kBobTone);
  ExpectPeerHeardUs(*bob_);
  EXPECT_EQ(SipCallCount(), 0);
}

// Audio flows again after each side held and resumed the call: baresip's tone in our
// recording, ours in the packets we send it. baresip 1.0 stops its own recording of what it
// hears at the first hold (between two baresips as well), so after a resume the wire tells
// what we gave it to hear.
TEST_F(BaresipInterop, HoldAndResumeBothWaysKeepAudioFlowing) {
  SCOPED_TRACE("logs in " + dir_);
  RtpCapture capture(dir_, 20000, 20098);
  ASSERT_TRUE(capture.Start());
  ASSERT_TRUE(PollUntil([&] { return capture.Started(); }, 15000))
      << ReadFile(dir_ + "/dumpcap.log");
  RegisterAlice();
  bob_ = StartPeer("bob", 5080, 4444, 20000, kBobTone);
  PlayOurTone();
  int call = -1;
  ASSERT_EQ(entries::CallCreate(alice_, "sip:bob@127.0.0.1:5060", &call), 0);
  ASSERT_TRUE(PollUntil([&] { return Find(8, call).has_value(); }, 15000)) << Dump();
  ASSERT_TRUE(bob_->WaitEvent("CALL_ESTABLISHED", 10000)) << bob_->Log();
  PollFor(1000);

  // We hold and resume: baresip sees two offers.
  ASSERT_EQ(entries::CallHold(call), 0);
  ASSERT_TRUE(bob_->WaitEvent("CALL_REMOTE_SDP", 10000)) << bob_->Log();
  PollFor(1500);
  ASSERT_EQ(entries::CallUnhold(call), 0);
  ASSERT_TRUE(bob_->WaitEvent("CALL_REMOTE_SDP", 10000)) << bob_->Log();
  const double ourResume = EpochNow() + 0.2;
  RecordCall(call, dir_ + "/after-our-resume.wav", 3000);
  ExpectToneIn(dir_ + "/after-our-resume.wav", kBobTone);

  // baresip holds and resumes: we see both.
  ASSERT_TRUE(bob_->Hold()) << bob_->Log();
  ASSERT_TRUE(PollUntil([&] { return Find(13, call).has_value(); }, 10000)) << Dump();
  PollFor(1000);
  ASSERT_TRUE(bob_->Resume()) << bob_->Log();
  ASSERT_TRUE(PollUntil([&] { return Find(14, call).has_value(); }, 10000)) << Dump();
  const double peerResume = EpochNow() + 0.2;
  RecordCall(call, dir_ + "/after-peer-resume.wav", 3000);
  ExpectToneIn(dir_ + "/after-peer-resume.wav", kBobTone);

  ASSERT_EQ(entries::CallHangup(call), 0);
  EXPECT_TRUE(bob_->WaitEvent("CALL_CLOSED", 10000)) << bob_->Log();
  EXPECT_EQ(SipCallCount(), 0);
  PollFor(300);
  capture.Stop();

  // What we sent from our resume on (the first two seconds, before baresip's hold), and
  // after baresip's resume.
  std::vector<std::int16_t> afterOurs = capture.Pcmu(ourResume);
  afterOurs.resize(std::min<std::size_t>(afterOurs.size(), 16000));
  const WavToneCheck between(afterOurs, 8000);
  const WavToneCheck last(capture.Pcmu(peerResume), 8000);
  EXPECT_GE(between.seconds(), 1.5) << "sent after our resume";
  EXPECT_TRUE(between.HasTone(kOurTone, 0)) << between.Describe(kOurTone, 0);
  EXPECT_GE(last.seconds(), 1.5) << "sent after baresip's resume";
  EXPECT_TRUE(last.HasTone(kOurTone, 0)) << last.Describe(kOurTone, 0);
}

// SDES keys in both directions: an outgoing and an incoming call with SRTP that baresip
// insists on.
TEST_F(BaresipInterop, SrtpWithSdesCarriesAudioBothWays) {
  SCOPED_TRACE("logs in " + dir_);
  RegisterAlice(1);
  bob_ = StartPeer("bob", 5080, 4444, 20000, kBobTone, "srtp-mand");
  PlayOurTone();
  int call = -1;
  ASSERT_EQ(entries::CallCreate(alice_, "sip:bob@127.0.0.1:5060", &call), 0);
  ASSERT_TRUE(PollUntil([&] { return Find(8, call).has_value(); }, 15000)) << Dump() << bob_->Log();
  ASSERT_TRUE(bob_->WaitEvent("CALL_ESTABLISHED", 10000)) << bob_->Log();
  RecordCall(call, dir_ + "/outgoing.wav", 3000);
  ASSERT_EQ(entries::CallHangup(call), 0);
  EXPECT_TRUE(bob_->WaitEvent("CALL_CLOSED", 10000)) << bob_->Log();
  ExpectToneIn(dir_ + "/outgoing.wav", kBobTone);
  ExpectPeerHeardUs(*bob_);
  PollFor(1100);

  ASSERT_TRUE(bob_->Dial("sip:alice@127.0.0.1:5060")) << bob_->Log();
  ASSERT_TRUE(PollUntil([&] { return Find(7).has_value(); }, 15000)) << Dump();
  const int incoming = Find(7)->id;
  EXPECT_EQ(entries::CallAccept(incoming), 0);
  ASSERT_TRUE(PollUntil([&] { return Find(8, incoming).has_value(); }, 15000)) << Dump();
  ASSERT_TRUE(bob_->WaitEvent("CALL_ESTABLISHED", 10000)) << bob_->Log();
  RecordCall(incoming, dir_ + "/incoming.wav", 3000);
  ASSERT_EQ(entries::CallHangup(incoming), 0);
  EXPECT_TRUE(bob_->WaitEvent("CALL_CLOSED", 10000)) << bob_->Log();
  ExpectToneIn(dir_ + "/incoming.wav", kBobTone);
  ExpectPeerHeardUs(*bob_);
  EXPECT_EQ(SipCallCount(), 0);
  // baresip takes nothing but SRTP here, and says so for each call.
  const std::string log = bob_->Log();
  int secured = 0;
  for (auto at = log.find("SRTP is Enabled"); at != std::string::npos;
       at = log.find("SRTP is Enabled", at + 1)) {
    ++secured;
  }
  EXPECT_EQ(secured, 2) << log;
}

// Attended transfer: we call bob and carol, then hand bob over to carol. bob's INVITE to
// carol names our call with carol in Replaces; its NOTIFY ends our call with bob.
TEST_F(BaresipInterop, AttendedTransferWithReplaces) {
  SCOPED_TRACE("logs in " + dir_);
  RegisterAlice();
  bob_ = StartPeer("bob", 5080, 4444, 20000, kBobTone);
  carol_ = StartPeer("carol", 5082, 4446, 20200, kCarolTone);
  PlayOurTone();
  int toBob = -1;
  int toCarol = -1;
  ASSERT_EQ(entries::CallCreate(alice_, "sip:bob@127.0.0.1:5060", &toBob), 0);
  ASSERT_TRUE(PollUntil([&] { return Find(8, toBob).has_value(); }, 15000)) << Dump();
  ASSERT_EQ(entries::CallCreate(alice_, "sip:carol@127.0.0.1:5060", &toCarol), 0);
  ASSERT_TRUE(PollUntil([&] { return Find(8, toCarol).has_value(); }, 15000)) << Dump();
  ASSERT_TRUE(carol_->WaitEvent("CALL_ESTABLISHED", 10000)) << carol_->Log();

  ASSERT_EQ(entries::CallAttendedTransfer(toBob, toCarol), 0);
  ASSERT_TRUE(PollUntil([&] { return Find(17, toBob).has_value() || Find(18, toBob); }, 20000))
      << Dump() << bob_->Log();
  EXPECT_TRUE(Find(17, toBob).has_value()) << Dump();

  // Our REFER names our dialog with carol in Replaces, with both tags.
  std::string ourCallId;
  std::string referTo;
  bool bobCalledCarol = false;
  for (const std::string& line : registrar_->Routed()) {
    if (line.rfind("ROUTE INVITE alice -> sip:carol", 0) == 0) {
      ourCallId = line.substr(line.find("callid=") + 7);
      ourCallId = ourCallId.substr(0, ourCallId.find(' '));
    }
    if (line.rfind("ROUTE REFER alice -> sip:bob", 0) == 0) {
      referTo = line.substr(line.find("refer-to=") + 9);
    }
    bobCalledCarol |= line.rfind("ROUTE INVITE bob -> sip:carol", 0) == 0;
  }
  ASSERT_FALSE(ourCallId.empty()) << registrar_->Log();
  EXPECT_NE(referTo.find("<sip:carol@127.0.0.1:5060?Replaces=" + ourCallId + "%3Bto-tag%3D"),
            std::string::npos)
      << referTo;
  EXPECT_NE(referTo.find("%3Bfrom-tag%3D"), std::string::npos) << referTo;
  // bob followed the REFER and called carol. baresip 1.0 leaves the Replaces header out of
  // its INVITE, so carol takes it as a new call and our call with her stays up.
  EXPECT_TRUE(bobCalledCarol) << registrar_->Log();
  EXPECT_TRUE(carol_->WaitEvent("CALL_ESTABLISHED", 15000)) << carol_->Log();
  EXPECT_TRUE(PollUntil([&] { return SipCallCount() <= 1; }, 10000));
  for (int id : {toBob, toCarol}) {
    entries::CallHangup(id);
  }
  EXPECT_EQ(SipCallCount(), 0);
}

} // namespace
