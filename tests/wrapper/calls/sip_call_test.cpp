// SIP calls against SIPp (one XML scenario per case) inside this process's private network
// namespace: outgoing calls answered or rejected, and an incoming call held and resumed by
// the peer. Events are checked as they reach the callback slots through PollEvents.
#include "../common/call_event_record.h"
#include "../common/core_polling.h"
#include "../common/ffmpeg_ilbc.h"
#include "appl_event_queue.h"
#include "audio_entries.h"
#include "core_entries.h"
#include "core_library.h"
#include "g711.h"
#include "ilbc_encoder.h"
#include "loopback_rtp_peer.h"
#include "rtp_port_manager.h"
#include "rtp_settings_entries.h"
#include "sip_account_entries.h"
#include "sip_call_entries.h"
#include "sip_call_manager.h"
#include "sip_fax_entries.h"
#include "sip_peer_harness.h"
#include "sipp_call_args.h"
#include "sipp_word.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <thread>
#include <tuple>

using namespace sipharness;

namespace {

constexpr int kCorePort = 5060;
constexpr int kPeerPort = 5070;

using namespace calltest;

std::vector<CallEvent> Events() {
  std::lock_guard lock(gMutex);
  return gEvents;
}

std::vector<int> Slots() {
  std::vector<int> out;
  for (const auto& e : Events()) {
    out.push_back(e.slot);
  }
  return out;
}

class CallCore {
public:
  CallCore() {
    {
      std::lock_guard lock(gMutex);
      gEvents.clear();
    }
    entries::CreateCallbacks(kCallbackVersion, &cb_);
    const std::pair<int, void*> slots[] = {{6, reinterpret_cast<void*>(&OnCreate)},
                                           {7, reinterpret_cast<void*>(&OnIncoming)},
                                           {8, reinterpret_cast<void*>(&OnAccept)},
                                           {9, reinterpret_cast<void*>(&OnEarly)},
                                           {10, reinterpret_cast<void*>(&OnCodec)},
                                           {11, reinterpret_cast<void*>(&OnRinging)},
                                           {12, reinterpret_cast<void*>(&OnRejected)},
                                           {13, reinterpret_cast<void*>(&OnHold)},
                                           {14, reinterpret_cast<void*>(&OnUnhold)},
                                           {15, reinterpret_cast<void*>(&OnHangup)},
                                           {17, reinterpret_cast<void*>(&OnTransferSucceeded)},
                                           {18, reinterpret_cast<void*>(&OnTransferFailed)},
                                           {22, reinterpret_cast<void*>(&OnFailure)},
                                           {34, reinterpret_cast<void*>(&OnFaxOffer)}};
    for (const auto& [slot, fn] : slots) {
      cb_->setSlot(slot, fn);
    }
    initResult = entries::Init(cb_, kCorePort, 0);
  }
  ~CallCore() {
    entries::Shutdown();
    entries::FreeCallbacks(cb_);
  }
  bool PollUntil(const std::function<bool()>& pred, int timeoutMs) {
    return calltest::PollEventsUntil(pred, timeoutMs);
  }
  bool WaitSlot(int slot, int timeoutMs = 15000) {
    return PollUntil(
        [slot] {
          for (const auto& e : Events()) {
            if (e.slot == slot) {
              return true;
            }
          }
          return false;
        },
        timeoutMs);
  }
  int initResult = -1;

private:
  CoreEventCallbacks* cb_ = nullptr;
};

// The end of a call-flow row: SIPp's verdict, then (once late events are in) the slots the
// core reported in order, the last event's value (-1: not checked) and no call left over.
void ExpectFlowEnded(CallCore& core, int sippStatus, const std::string& dir,
                     const std::vector<int>& slots, int lastValue) {
  core.PollUntil([] { return false; }, 300);
  EXPECT_EQ(sippStatus, 0) << ReadFile(dir + "/sipp.out") << ReadFile(dir + "/errors.log");
  EXPECT_EQ(Slots(), slots) << "core log: " << dir << "/core.log";
  if (lastValue >= 0 && !Events().empty()) {
    EXPECT_EQ(Events().back().value, lastValue);
  }
  EXPECT_EQ(CoreLibrary::Instance().sipManager()->CallCount(), 0);
}

// Holds the SIP thread before it reads a peer's offer until Release(), for at most 5 s; lets it
// go and takes the hold away when it goes (the hold keeps its own state alive, as the SIP
// thread may still be leaving it).
class OfferGate {
public:
  OfferGate() {
    CoreLibrary::Instance().sipManager()->SetBeforeOfferHook([state = state_] {
      for (int i = 0; i < 500 && !state->released; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      state->held = true;
    });
  }
  ~OfferGate() {
    Release();
    CoreLibrary::Instance().sipManager()->SetBeforeOfferHook(nullptr);
  }
  OfferGate(const OfferGate&) = delete;
  OfferGate& operator=(const OfferGate&) = delete;
  void Release() { state_->released = true; }
  // True once the SIP thread has gone on to read an offer.
  bool Held() const { return state_->held; }

private:
  struct State {
    std::atomic<bool> released{false};
    std::atomic<bool> held{false};
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// The far end's media: answers every RTP packet of ours with one 20 ms PCMA packet of a
// 1 kHz tone under its own SSRC (a plain echo would keep our SSRC and look like a collision).
// Other payload types take a coder for the tone; the peer keeps our payloads of its type.
class TonePeer {
public:
  static constexpr std::uint32_t kSsrc = 0x5EEDF00D;
  // Codes `samples` of tone into `out`, giving the payload's length.
  using Coder = std::function<int(const std::int16_t* samples, int count, std::uint8_t* out)>;

  static int Alaw(const std::int16_t* samples, int count, std::uint8_t* out) {
    for (int i = 0; i < count; ++i) {
      out[i] = VkxMedia::AlawEncode(samples[i]);
    }
    return count;
  }

  explicit TonePeer(int payloadType = 8, int samplesPerPacket = 160, Coder coder = &Alaw)
      : payloadType_(payloadType), samplesPerPacket_(samplesPerPacket), coder_(std::move(coder)) {}
  ~TonePeer() { socket_.Stop(); }
  TonePeer(const TonePeer&) = delete;
  TonePeer& operator=(const TonePeer&) = delete;

  int port() const { return socket_.port(); }
  int received() const { return received_; }
  // From the given packet of the tone on, each tone packet is followed, from the same address,
  // by `perPacket` packets of silence each under an SSRC never used before.
  void SprayNewSources(int fromPacket, int perPacket) {
    sprayFrom_ = fromPacket;
    sprayPerPacket_ = perPacket;
  }
  int sprayed() const { return sprayed_; }
  int wellFormed() const { return wellFormed_; }
  std::vector<std::vector<std::uint8_t>> payloads() {
    std::lock_guard lock(mutex_);
    return payloads_;
  }

private:
  void Answer(const std::uint8_t* in, std::size_t got, const LoopbackRtpPeer::Reply& reply) {
    ++received_;
    // Version 2 and the answered payload type.
    if ((in[0] >> 6) == 2 && (in[1] & 0x7F) == payloadType_) {
      ++wellFormed_;
      const std::size_t headerBytes = 12 + 4 * (in[0] & 0x0F);
      if (got > headerBytes) {
        std::lock_guard lock(mutex_);
        payloads_.emplace_back(in + headerBytes, in + got);
      }
    }
    std::int16_t tone[480];
    for (int i = 0; i < samplesPerPacket_; ++i, ++n_) {
      tone[i] = static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 1000 * n_ / 8000.0));
    }
    std::uint8_t out[12 + 480];
    WriteRtpHeader(out, payloadType_, false, seq_, timestamp_, kSsrc);
    const int length = coder_(tone, samplesPerPacket_, out + 12);
    ++seq_;
    timestamp_ += static_cast<std::uint32_t>(samplesPerPacket_);
    reply(out, static_cast<std::size_t>(12 + length));
    if (sprayPerPacket_ > 0 && seq_ > sprayFrom_) {
      std::uint8_t silence[12 + 160];
      std::memset(silence + 12, VkxMedia::AlawEncode(0), 160);
      for (int i = 0; i < sprayPerPacket_; ++i, ++sprayed_) {
        WriteRtpHeader(silence, payloadType_, false, static_cast<std::uint16_t>(sprayed_ * 7),
                       timestamp_, 0x51000000u + static_cast<std::uint32_t>(sprayed_));
        reply(silence, sizeof silence);
      }
    }
  }

  const int payloadType_;
  const int samplesPerPacket_;
  const Coder coder_;
  // Touched by the socket's thread only.
  std::uint16_t seq_ = 1;
  std::uint32_t timestamp_ = 0;
  long n_ = 0;
  std::atomic<int> sprayFrom_{0};
  std::atomic<int> sprayPerPacket_{0};
  std::atomic<int> sprayed_{0};
  std::atomic<int> received_{0};
  std::atomic<int> wellFormed_{0};
  std::mutex mutex_;
  std::vector<std::vector<std::uint8_t>> payloads_;
  // Last: its thread starts once everything it uses is there.
  LoopbackRtpPeer socket_{[this](const std::uint8_t* in, std::size_t got,
                                 const LoopbackRtpPeer::Reply& reply) { Answer(in, got, reply); }};
};

// The samples of a 16-bit mono WAV file after its 44-byte header.
std::vector<std::int16_t> WavSamples(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::int16_t> samples;
  if (bytes.size() > 44) {
    samples.resize((bytes.size() - 44) / 2);
    std::memcpy(samples.data(), bytes.data() + 44, samples.size() * 2);
  }
  return samples;
}

// Share of the signal's energy at `hz` (Goertzel over the whole signal, 8000 Hz).
double ToneShare(const std::vector<std::int16_t>& s, double hz) {
  const double w = 2 * M_PI * hz / 8000.0;
  double q1 = 0, q2 = 0, energy = 0;
  for (std::int16_t x : s) {
    const double q0 = 2 * std::cos(w) * q1 - q2 + x;
    q2 = q1;
    q1 = q0;
    energy += double(x) * x;
  }
  const double power = q1 * q1 + q2 * q2 - 2 * std::cos(w) * q1 * q2;
  return energy > 0 ? 2 * power / (s.size() * energy) : 0;
}

// The signal's loudness (root mean square).
double Rms(const std::vector<std::int16_t>& s) {
  double energy = 0;
  for (std::int16_t x : s) {
    energy += double(x) * x;
  }
  return s.empty() ? 0 : std::sqrt(energy / double(s.size()));
}

// RTP port slots the port manager has handed out and not yet got back.
int BusyRtpPorts() {
  VkxAudio::RtpPortManager* ports = VkxAudio::RtpPortManager::Instance();
  int busy = 0;
  for (int i = 0; i < VkxAudio::RtpPortManager::kSlotCount; ++i) {
    busy += ports->IsBusy(static_cast<std::uint16_t>(ports->GetBasePort() + 2 * i)) ? 1 : 0;
  }
  return busy;
}

// The SIP transport of a table row: SIPp and our account both use it.
enum class Transport { Udp, Tcp };

const char* TransportName(Transport t) {
  return t == Transport::Tcp ? "tcp" : "udp";
}

int SocketType(Transport t) {
  return t == Transport::Tcp ? SOCK_STREAM : SOCK_DGRAM;
}

// Test names of a scenario row run over one transport: "uas_early_media_tcp".
template <typename Info> std::string RowName(const Info& info) {
  std::string n = std::get<0>(info.param).scenario;
  return n.substr(0, n.find('.')) + "_" + TransportName(std::get<1>(info.param));
}

const auto kTransports = ::testing::Values(Transport::Udp, Transport::Tcp);

std::vector<std::string> Sipp(const std::string& scenario, const std::string& dir, bool client,
                              const std::vector<std::string>& extra = {},
                              Transport transport = Transport::Udp) {
  std::vector<std::string> argv = calltest::SippCallArgs(scenario, kPeerPort, "30s", dir);
  argv.insert(argv.end(), {"-cp", "8888", "-mi", "127.0.0.1", "-mp", "46000", "-rtp_echo"});
  argv.insert(argv.end(), extra.begin(), extra.end());
  if (transport == Transport::Tcp) {
    argv.insert(argv.end(), {"-t", "t1"});
  }
  if (client) {
    argv.push_back("127.0.0.1:" + std::to_string(kCorePort));
  }
  return argv;
}

int AddAccount(int srtp = 0, Transport transport = Transport::Udp,
               const std::vector<int>& codecs = {0, 6, 33}) {
  const int id = entries::AddUser(0, "alice", "pw", "", "127.0.0.1:5070", "Alice", 0);
  if (srtp != 0) {
    EXPECT_EQ(entries::SetUserSrtp(id, srtp), 0);
  }
  if (transport == Transport::Tcp) {
    EXPECT_EQ(entries::SetUserTransport(id, 1), 0);
  }
  SipCallManager* sip = CoreLibrary::Instance().sipManager();
  for (int codec : codecs) {
    sip->UserAddCodec(id, codec);
  }
  return id;
}

TEST(OutgoingCall, AnsweredThenPeerHangsUp) {
  ASSERT_TRUE(InPrivateNetwork());
  const std::string dir = MakeTempDir();
  ChildProcess sipp;
  ASSERT_TRUE(sipp.Start(Sipp("uas_answer.xml", dir, false), dir + "/sipp.out"));
  // A call sent before the peer listens would fail with a local 503.
  ASSERT_TRUE(WaitForPort(SOCK_DGRAM, kPeerPort, 10000));
  entries::StartDebugLog((dir + "/core.log").c_str());
  CallCore core;
  ASSERT_EQ(core.initResult, 0);
  const int user = AddAccount();
  ASSERT_GE(user, 0);
  core.PollUntil([] { return false; }, 300);
  int callId = -1;
  ASSERT_EQ(entries::CallCreate(user, "sip:bob@127.0.0.1:5070", &callId), 0);
  ASSERT_TRUE(core.WaitSlot(15)) << "core log: " << dir << "/core.log";
  const auto events = Events();
  EXPECT_EQ(Slots(), (std::vector<int>{6, 11, 10, 8, 15}));
  for (const auto& e : events) {
    EXPECT_EQ(e.id, callId);
    if (e.slot == 10) {
      EXPECT_EQ(e.value, 6); // PCMA, the peer's choice
    }
    if (e.slot == 8) {
      EXPECT_EQ(e.value, 1);
    }
  }
  EXPECT_EQ(CoreLibrary::Instance().sipManager()->CallCount(), 0);
  EXPECT_EQ(sipp.Wait(10000), 0) << ReadFile(dir + "/sipp.out") << ReadFile(dir + "/errors.log");
}

// Another program binds the call's media port while the peer rings: the answered call cannot
// start its media and ends with a cause the program shows ("bearer capability not presently
// available", 58) instead of staying up in silence.
TEST(OutgoingCall, MediaThatCannotStartEndsWithACause) {
  ASSERT_TRUE(InPrivateNetwork());
  const std::string dir = MakeTempDir();
  ChildProcess sipp;
  ASSERT_TRUE(sipp.Start(Sipp("uas_answer_late_expect_bye.xml", dir, false), dir + "/sipp.out"));
  ASSERT_TRUE(WaitForPort(SOCK_DGRAM, kPeerPort, 10000));
  entries::StartDebugLog((dir + "/core.log").c_str());
  CallCore core;
  ASSERT_EQ(core.initResult, 0);
  const int user = AddAccount();
  int callId = -1;
  ASSERT_EQ(entries::CallCreate(user, "sip:bob@127.0.0.1:5070", &callId), 0);
  std::uint16_t port = 0;
  {
    std::lock_guard lock(CoreLibrary::Instance().sipManager()->callsMutex());
    SipCall* call = CoreLibrary::Instance().sipManager()->FindCall(callId);
    ASSERT_NE(call, nullptr);
    port = call->localAudioPort;
  }
  std::vector<int> held;
  for (const std::uint16_t p : {port, static_cast<std::uint16_t>(port + 1)}) {
    const int fd = VkxAudio::RtpPortManager::Instance()->TakeReservedSocket(p);
    ASSERT_GE(fd, 0) << "port " << p << " was not kept bound for the call";
    held.push_back(fd);
  }
  // The peer rings until the ports are taken and the test sends its word (after our INVITE,
  // which the ringing shows has come).
  ASSERT_TRUE(core.WaitSlot(11)) << "core log: " << dir << "/core.log";
  ASSERT_TRUE(calltest::SendWordToSipp(5070, callId));
  ASSERT_TRUE(core.WaitSlot(22)) << "core log: " << dir << "/core.log";
  for (const auto& e : Events()) {
    if (e.slot == 22) {
      EXPECT_EQ(e.id, callId);
      EXPECT_EQ(e.value, 58);
    }
  }
  EXPECT_EQ(sipp.Wait(10000), 0) << ReadFile(dir + "/sipp.out") << ReadFile(dir + "/errors.log");
  EXPECT_EQ(CoreLibrary::Instance().sipManager()->CallCount(), 0);
  for (int fd : held) {
    close(fd);
  }
}

// An account is not removed under its call: the refusal is logged and answered -2, the call goes
// on to its end (the test hangs up once it has looked: a peer hanging up on its own after a
// while could end the call before a held-up test looked), and then the account can go.
TEST(OutgoingCall, AccountWithACallIsNotRemovedUntilTheCallEnds) {
  ASSERT_TRUE(InPrivateNetwork());
  const std::string dir = MakeTempDir();
  TonePeer media;
  ASSERT_GT(media.port(), 0);
  ChildProcess sipp;
  ASSERT_TRUE(sipp.Start(
      Sipp("uas_answer_media.xml", dir, false, {"-key", "rtpport", std::to_string(media.port())}),
      dir + "/sipp.out"));
  ASSERT_TRUE(WaitForPort(SOCK_DGRAM, kPeerPort, 10000));
  entries::StartDebugLog((dir + "/core.log").c_str());
  CallCore core;
  ASSERT_EQ(core.initResult, 0);
  const int user = AddAccount();
  ASSERT_GE(user, 0);
  SipCallManager* sip = CoreLibrary::Instance().sipManager();
  const int accounts = sip->UserCount();
  int callId = -1;
  ASSERT_EQ(entries::CallCreate(user, "sip:bob@127.0.0.1:5070", &callId), 0);
  EXPECT_EQ(entries::RemoveUser(user), -2);
  EXPECT_EQ(sip->UserCount(), accounts);
  ASSERT_TRUE(core.WaitSlot(8)) << "core log: " << dir << "/core.log";
  EXPECT_EQ(entries::RemoveUser(user), -2) << "an answered call holds its account too";
  EXPECT_EQ(entries::CallHangup(callId), 0);
  // Our own hang-up posts no event: the call is gone once the manager has let it go.
  ASSERT_TRUE(core.PollUntil([sip] { return sip->CallCount() == 0; }, 15000))
      << "core log: " << dir << "/core.log";
  EXPECT_EQ(Slots(), (std::vector<int>{6, 10, 8})) << "the call ran its course";
  EXPECT_EQ(entries::RemoveUser(user), 0);
  EXPECT_EQ(sip->UserCount(), accounts - 1);
  EXPECT_EQ(entries::RemoveUser(user), -2) << "already gone";
  EXPECT_EQ(sipp.Wait(10000), 0) << ReadFile(dir + "/sipp.out") << ReadFile(dir + "/errors.log");
  entries::StopDebugLog();
  const std::string log = ReadFile(dir + "/core.log");
  EXPECT_NE(log.find("RemoveUser: user " + std::to_string(user) + " (alice) has active calls"),
            std::string::npos)
      << dir << "/core.log";
}

// Records the answered call into `wav` while the core runs until the media peer has `packets`
// of ours (bounded by `timeoutMs`).
void RecordUntilThePeerHas(CallCore& core, int callId, const std::string& wav, const TonePeer& peer,
                           int packets, int timeoutMs) {
  ASSERT_EQ(entries::CallOpenRecording(callId, wav.c_str(), 0), 0);
  ASSERT_EQ(entries::CallStartRecording(callId), 0);
  EXPECT_TRUE(core.PollUntil([&] { return peer.received() >= packets; }, timeoutMs));
  EXPECT_EQ(entries::CallStopRecording(callId), 0);
  EXPECT_EQ(entries::CallCloseRecording(callId), 0);
}

TEST(OutgoingCall, AudioCrossesBothWaysAndIsRecorded) {
  ASSERT_TRUE(InPrivateNetwork());
  const std::string dir = MakeTempDir();
  TonePeer peer;
  ASSERT_GT(peer.port(), 0);
  ChildProcess sipp;
  ASSERT_TRUE(sipp.Start(
      Sipp("uas_answer_media.xml", dir, false, {"-key", "rtpport", std::to_string(peer.port())}),
      dir + "/sipp.out"));
  entries::StartDebugLog((dir + "/core.log").c_str());
  CallCore core;
  ASSERT_EQ(core.initResult, 0);
  const int user = AddAccount();
  ASSERT_TRUE(WaitForPort(SOCK_DGRAM, kPeerPort, 10000)) << ReadFile(dir + "/sipp.out");
  int callId = -1;
  ASSERT_EQ(entries::CallCreate(user, "sip:bob@127.0.0.1:5070", &callId), 0);
  ASSERT_TRUE(core.WaitSlot(8)) << "core log: " << dir << "/core.log";
  // Our side sends a quieter 600 Hz tone in place of the microphone (looped).
  std::vector<std::int16_t> ours(8000);
  for (std::size_t i = 0; i < ours.size(); ++i) {
    ours[i] = static_cast<std::int16_t>(3000 * std::sin(2 * M_PI * 600.0 * double(i) / 8000.0));
  }
  const int sound = entries::SoundCreate(ours.data(), int(ours.size() * 2), 2, 8000, 1, 0);
  ASSERT_GE(sound, 0);
  ASSERT_EQ(entries::PlaybackStart(sound, 2), 0);
  const std::string wav = dir + "/call.wav";
  // About two seconds of our packets, each answered by the tone.
  ASSERT_NO_FATAL_FAILURE(RecordUntilThePeerHas(core, callId, wav, peer, 100, 15000));
  entries::PlaybackStop();
  entries::SoundDestroy(sound);
  // Our own hangup posts no hangup event: the call is gone at once.
  EXPECT_EQ(entries::CallHangup(callId), 0);
  EXPECT_EQ(CoreLibrary::Instance().sipManager()->CallCount(), 0);
  EXPECT_GE(peer.wellFormed(), peer.received() * 9 / 10);
  // Our tone reached the peer: its PCMA payloads, after the first half second, decode to it.
  std::vector<std::int16_t> sent;
  for (const auto& payload : peer.payloads()) {
    for (std::uint8_t code : payload) {
      sent.push_back(VkxMedia::AlawDecode(code));
    }
  }
  ASSERT_GE(sent.size(), 8000u) << "a second of our voice";
  const std::vector<std::int16_t> sentTail(sent.begin() + 4000, sent.end());
  EXPECT_GT(ToneShare(sentTail, 600), 0.5) << "our tone, as the peer receives it";

  const std::vector<std::int16_t> samples = WavSamples(wav);
  ASSERT_GE(samples.size(), 8000u) << "recording too short";
  // Skip the jitter buffer's start-up; the rest carries the far end's tone.
  const std::vector<std::int16_t> tail(samples.begin() + 4000, samples.end());
  EXPECT_GT(Rms(tail), 1000.0);
  EXPECT_GT(ToneShare(tail, 1000), 0.5);
  // Our quieter tone is in the mix too (a recording without it holds next to none of 600 Hz).
  EXPECT_GT(ToneShare(tail, 600), 0.01) << "both sides are mixed into the recording";
  EXPECT_EQ(CoreLibrary::Instance().sipManager()->CallCount(), 0);
  EXPECT_EQ(sipp.Wait(10000), 0) << ReadFile(dir + "/sipp.out") << ReadFile(dir + "/errors.log");
}

// Once the caller's stream is established, every packet of it is followed by a dozen packets
// from the same address, each under a new SSRC: more new sources than the session keeps. The
// source that delivers the call's media is never the one pushed out, so the caller's tone keeps
// playing into the call's recording.
TEST(OutgoingCall, CallersAudioOutlastsASprayOfNewSources) {
  ASSERT_TRUE(InPrivateNetwork());
  const std::string dir = MakeTempDir();
  TonePeer peer;
  ASSERT_GT(peer.port(), 0);
  peer.SprayNewSources(25, 12);
  ChildProcess sipp;
  ASSERT_TRUE(sipp.Start(
      Sipp("uas_answer_media.xml", dir, false, {"-key", "rtpport", std::to_string(peer.port())}),
      dir + "/sipp.out"));
  entries::StartDebugLog((dir + "/core.log").c_str());
  CallCore core;
  ASSERT_EQ(core.initResult, 0);
  const int user = AddAccount();
  ASSERT_TRUE(WaitForPort(SOCK_DGRAM, kPeerPort, 10000)) << ReadFile(dir + "/sipp.out");
  int callId = -1;
  ASSERT_EQ(entries::CallCreate(user, "sip:bob@127.0.0.1:5070", &callId), 0);
  ASSERT_TRUE(core.WaitSlot(8)) << "core log: " << dir << "/core.log";
  const std::string wav = dir + "/call.wav";
  // About three seconds of the call, all but the first half second under the spray.
  ASSERT_NO_FATAL_FAILURE(RecordUntilThePeerHas(core, callId, wav, peer, 150, 20000));
  EXPECT_EQ(entries::CallHangup(callId), 0);
  EXPECT_EQ(sipp.Wait(10000), 0) << ReadFile(dir + "/sipp.out") << ReadFile(dir + "/errors.log");
  ASSERT_GE(peer.sprayed(), 1000) << "the spray did not happen";

  const std::vector<std::int16_t> samples = WavSamples(wav);
  ASSERT_GE(samples.size(), 16000u) << "recording too short";
  // The last two seconds, all of them under the spray, carry the caller's tone throughout.
  const std::vector<std::int16_t> tail(samples.end() - 16000, samples.end());
  for (std::size_t at = 0; at + 1600 <= tail.size(); at += 1600) {
    const std::vector<std::int16_t> part(tail.begin() + long(at), tail.begin() + long(at + 1600));
    EXPECT_GT(Rms(part), 1000.0) << "silence " << double(at) / 8000.0
                                 << " s into the last two seconds";
    EXPECT_GT(ToneShare(part, 1000), 0.5);
  }
}

struct IlbcCallCase {
  const char* name;
  int offered;            // our codec row: 28 offers mode=20, 27 offers mode=30
  const char* answerMode; // the mode in the peer's answer
  int agreedMs;           // 30 when either side says 30
};

class IlbcCall : public ::testing::TestWithParam<IlbcCallCase> {};

// The mode agreed in the offer/answer decides the frames on the wire (38 or 50 octets, every
// one decoded by FFmpeg), and the peer's tone in that mode comes through our decoder into the
// call's recording.
TEST_P(IlbcCall, AgreedModeOnTheWireBothWays) {
  ASSERT_TRUE(InPrivateNetwork());
  const IlbcCallCase& c = GetParam();
  const VkxIlbc::Mode& agreed = VkxIlbc::ModeFor(c.agreedMs);
  const std::string dir = MakeTempDir();
  // The peer answers with iLBC frames of a 1 kHz tone in the agreed mode.
  auto encoder = std::make_shared<VkxIlbc::Encoder>(c.agreedMs);
  TonePeer peer(98, agreed.block, [encoder](const std::int16_t* tone, int, std::uint8_t* out) {
    encoder->Encode(tone, out);
    return encoder->mode().bytes;
  });
  ASSERT_GT(peer.port(), 0);
  ChildProcess sipp;
  ASSERT_TRUE(sipp.Start(Sipp("uas_answer_ilbc.xml", dir, false,
                              {"-key", "rtpport", std::to_string(peer.port()), "-key", "mode",
                               c.answerMode, "-trace_msg", "-message_file", dir + "/messages.log"}),
                         dir + "/sipp.out"));
  entries::StartDebugLog((dir + "/core.log").c_str());
  CallCore core;
  ASSERT_EQ(core.initResult, 0);
  const int user = AddAccount(0, Transport::Udp, {c.offered});
  ASSERT_TRUE(WaitForPort(SOCK_DGRAM, kPeerPort, 10000)) << ReadFile(dir + "/sipp.out");
  int callId = -1;
  ASSERT_EQ(entries::CallCreate(user, "sip:bob@127.0.0.1:5070", &callId), 0);
  ASSERT_TRUE(core.WaitSlot(8)) << "core log: " << dir << "/core.log";
  const std::string wav = dir + "/call.wav";
  ASSERT_NO_FATAL_FAILURE(RecordUntilThePeerHas(core, callId, wav, peer, 2000 / c.agreedMs, 15000));
  EXPECT_EQ(entries::CallHangup(callId), 0);
  EXPECT_EQ(sipp.Wait(10000), 0) << ReadFile(dir + "/sipp.out") << ReadFile(dir + "/errors.log");

  // Our offer named the mode of the row we offered.
  const std::string messages = ReadFile(dir + "/messages.log");
  EXPECT_NE(messages.find(std::string("a=fmtp:98 mode=") + (c.offered == 28 ? "20" : "30")),
            std::string::npos)
      << dir << "/messages.log";

  const auto payloads = peer.payloads();
  ASSERT_GE(payloads.size(), 20u);
  EXPECT_EQ(peer.wellFormed(), peer.received());
  std::vector<std::uint8_t> stream;
  for (const auto& payload : payloads) {
    ASSERT_EQ(payload.size(), static_cast<std::size_t>(agreed.bytes));
    stream.insert(stream.end(), payload.begin(), payload.end());
  }
  const auto decoded = ffmpeg_ilbc::Decode(c.agreedMs, stream, dir + "/ffmpeg");
  EXPECT_EQ(decoded.size(), payloads.size() * agreed.block) << "ffmpeg refused our stream";

  const std::vector<std::int16_t> samples = WavSamples(wav);
  ASSERT_GE(samples.size(), 8000u) << "recording too short";
  const std::vector<std::int16_t> tail(samples.begin() + 4000, samples.end());
  EXPECT_GT(ToneShare(tail, 1000), 0.5);
  EXPECT_EQ(CoreLibrary::Instance().sipManager()->CallCount(), 0);
}

INSTANTIATE_TEST_SUITE_P(Modes, IlbcCall,
                         ::testing::Values(IlbcCallCase{"offer20_answer20", 28, "20", 20},
                                           IlbcCallCase{"offer20_answer30", 28, "30", 30},
                                           IlbcCallCase{"offer30_answer20", 27, "20", 30},
                                           IlbcCallCase{"offer30_answer30", 27, "30", 30}),
                         [](const auto& info) { return std::string(info.param.name); });

struct RejectCase {
  const char* scenario;
  int cause;
};

class RejectedCall : public ::testing::TestWithParam<std::tuple<RejectCase, Transport>> {};

TEST_P(RejectedCall, ReportsTheCause) {
  ASSERT_TRUE(InPrivateNetwork());
  const auto& [c, transport] = GetParam();
  const std::string dir = MakeTempDir();
  ChildProcess sipp;
  ASSERT_TRUE(sipp.Start(Sipp(c.scenario, dir, false, {}, transport), dir + "/sipp.out"));
  // A call sent before the peer listens would fail with a local 503.
  ASSERT_TRUE(WaitForPort(SocketType(transport), kPeerPort, 10000));
  entries::StartDebugLog((dir + "/core.log").c_str());
  CallCore core;
  const int user = AddAccount(0, transport);
  core.PollUntil([] { return false; }, 300);
  int callId = -1;
  ASSERT_EQ(entries::CallCreate(user, "bob", &callId), 0);
  ASSERT_TRUE(core.WaitSlot(12));
  core.PollUntil([] { return false; }, 300);
  EXPECT_EQ(Slots(), (std::vector<int>{6, 12}));
  EXPECT_EQ(Events().back().value, c.cause);
  EXPECT_EQ(CoreLibrary::Instance().sipManager()->CallCount(), 0);
  EXPECT_EQ(sipp.Wait(10000), 0) << ReadFile(dir + "/sipp.out") << ReadFile(dir + "/errors.log");
}

INSTANTIATE_TEST_SUITE_P(Table, RejectedCall,
                         ::testing::Combine(::testing::Values(RejectCase{"uas_reject_486.xml", 17},
                                                              RejectCase{"uas_reject_488.xml", 58},
                                                              RejectCase{"uas_reject_603.xml", 21}),
                                            kTransports),
                         [](const auto& info) { return RowName(info); });

// A dial string that is no SIP address becomes the user part at the account's domain; what
// a user part cannot hold as it is ("@", ":", a space, "#") goes escaped (RFC 3261 25.1), so
// the INVITE leaves (here to be refused) instead of nothing going out.
struct DialTextCase {
  const char* name;
  const char* dial;
  const char* requestUser; // as the request URI carries it
};

class DialText : public ::testing::TestWithParam<DialTextCase> {};

TEST_P(DialText, GoesOutAsAnEscapedUserPart) {
  ASSERT_TRUE(InPrivateNetwork());
  const DialTextCase& c = GetParam();
  const std::string dir = MakeTempDir();
  ChildProcess sipp;
  ASSERT_TRUE(sipp.Start(
      Sipp("uas_reject_486.xml", dir, false, {"-trace_msg", "-message_file", dir + "/msg.log"}),
      dir + "/sipp.out"));
  ASSERT_TRUE(WaitForPort(SOCK_DGRAM, kPeerPort, 10000));
  entries::StartDebugLog((dir + "/core.log").c_str());
  CallCore core;
  const int user = AddAccount();
  int callId = -1;
  ASSERT_EQ(entries::CallCreate(user, c.dial, &callId), 0);
  ASSERT_TRUE(core.WaitSlot(12)) << "core log: " << dir << "/core.log";
  EXPECT_EQ(Events().back().value, 17);
  EXPECT_EQ(sipp.Wait(10000), 0) << ReadFile(dir + "/sipp.out") << ReadFile(dir + "/errors.log");
  const std::string wire = ReadFile(dir + "/msg.log");
  EXPECT_NE(wire.find(std::string("INVITE sip:") + c.requestUser + "@127.0.0.1:5070"),
            std::string::npos)
      << wire;
}

INSTANTIATE_TEST_SUITE_P(Table, DialText,
                         ::testing::Values(DialTextCase{"user_at_host_and_port",
                                                        "linphone@127.0.0.1:5090",
                                                        "linphone%40127.0.0.1%3A5090"},
                                           DialTextCase{"space", "my friend", "my%20friend"},
                                           DialTextCase{"star_code", "*72#", "*72%23"},
                                           DialTextCase{"number", "5551234", "5551234"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A SIP address our parser takes but the stack cannot make a request of (a user part with an
// unescaped "@"): the call ends at once, rejected with "invalid number format" (28), instead
// of dialling for ever with nothing sent.
TEST(OutgoingCall, AddressTheStackCannotSendEndsAtOnceWithACause) {
  ASSERT_TRUE(InPrivateNetwork());
  const std::string dir = MakeTempDir();
  entries::StartDebugLog((dir + "/core.log").c_str());
  CallCore core;
  ASSERT_EQ(core.initResult, 0);
  const int user = AddAccount();
  int callId = -1;
  ASSERT_EQ(entries::CallCreate(user, "sip:linphone@127.0.0.1:5090@127.0.0.1:5070", &callId), 0);
  ASSERT_TRUE(core.WaitSlot(12, 5000)) << "core log: " << dir << "/core.log";
  EXPECT_EQ(Slots(), (std::vector<int>{6, 12}));
  EXPECT_EQ(Events().back().value, 28);
  EXPECT_EQ(CoreLibrary::Instance().sipManager()->CallCount(), 0);
}

// Outgoing calls whose scenario drives them and the test's steps once connected.
struct OutgoingCase {
  const char* scenario;
  void (*connected)(CallCore& core, int callId); // null: the peer ends the call
  std::vector<int> slots;
  int lastValue; // -1: not checked
  int srtp = 0;
};

// Our own hold and resume post no events (the peer's answers only confirm them): the peer
// checks the directions on the wire, and each step leaves the previous re-INVITE time to end.
void HoldThenResumeThenHangUp(CallCore& core, int callId) {
  EXPECT_EQ(entries::CallHold(callId), 0);
  core.PollUntil([] { return false; }, 1000);
  EXPECT_EQ(entries::CallUnhold(callId), 0);
  core.PollUntil([] { return false; }, 1000);
  EXPECT_EQ(entries::CallHangup(callId), 0);
}

void BlindTransfer(CallCore&, int callId) {
  EXPECT_EQ(entries::CallTransfer(callId, "200"), 0);
}

void BlindTransferToUri(CallCore&, int callId) {
  EXPECT_EQ(entries::CallTransfer(callId, "sip:carol@127.0.0.1:5072"), 0);
}

void BlindTransferFailsThenHangUp(CallCore& core, int callId) {
  EXPECT_EQ(entries::CallTransfer(callId, "200"), 0);
  EXPECT_TRUE(core.WaitSlot(18));
  core.PollUntil([] { return false; }, 1000); // the resuming re-INVITE
  EXPECT_EQ(entries::CallHangup(callId), 0);
}

class OutgoingFlow : public ::testing::TestWithParam<std::tuple<OutgoingCase, Transport>> {};

TEST_P(OutgoingFlow, EventsAndWire) {
  ASSERT_TRUE(InPrivateNetwork());
  const auto& [c, transport] = GetParam();
  const std::string dir = MakeTempDir();
  ChildProcess sipp;
  ASSERT_TRUE(sipp.Start(Sipp(c.scenario, dir, false, {}, transport), dir + "/sipp.out"));
  entries::StartDebugLog((dir + "/core.log").c_str());
  CallCore core;
  ASSERT_EQ(core.initResult, 0);
  const int user = AddAccount(c.srtp, transport);
  ASSERT_TRUE(WaitForPort(SocketType(transport), kPeerPort, 10000)) << ReadFile(dir + "/sipp.out");
  int callId = -1;
  ASSERT_EQ(entries::CallCreate(user, "sip:bob@127.0.0.1:5070", &callId), 0);
  if (c.connected) {
    ASSERT_TRUE(core.WaitSlot(8)) << "core log: " << dir << "/core.log";
    c.connected(core, callId);
  }
  ExpectFlowEnded(core, sipp.Wait(20000), dir, c.slots, c.lastValue);
}

INSTANTIATE_TEST_SUITE_P(
    Table, OutgoingFlow,
    ::testing::Combine(
        ::testing::Values(
            OutgoingCase{"uas_early_media.xml", nullptr, {6, 10, 9, 8, 15}, 16},
            OutgoingCase{"uas_held_by_us.xml", &HoldThenResumeThenHangUp, {6, 10, 8}, -1},
            OutgoingCase{"uas_blind_transfer_200.xml", &BlindTransfer, {6, 10, 8, 17, 15}, 16},
            OutgoingCase{
                "uas_blind_transfer_to_uri.xml", &BlindTransferToUri, {6, 10, 8, 17, 15}, 16},
            // The transferee hangs up before its final NOTIFY: the BYE ends the call at once,
            // and the outcome that comes later still counts, on the ended call's id.
            OutgoingCase{"uas_blind_transfer_bye_first.xml", &BlindTransfer, {6, 10, 8, 15, 17}, 0},
            // ... and numbered its NOTIFY before that BYE: the NOTIFY's lower CSeq is taken.
            OutgoingCase{"uas_blind_transfer_bye_first_lower_cseq.xml",
                         &BlindTransfer,
                         {6, 10, 8, 15, 17},
                         0},
            // After that BYE, a NOTIFY older than the subscription's last one and a request of
            // the ended session are still refused as out of order; the final NOTIFY is taken,
            // and answered again when sent again.
            OutgoingCase{
                "uas_blind_transfer_late_notifies.xml", &BlindTransfer, {6, 10, 8, 15, 17}, 0},
            OutgoingCase{
                "uas_blind_transfer_486.xml", &BlindTransferFailsThenHangUp, {6, 10, 8, 18}, 17},
            OutgoingCase{"uas_srtp_answer.xml", nullptr, {6, 10, 8, 15}, 16, 1},
            OutgoingCase{"uas_update_early.xml", nullptr, {6, 10, 9, 8, 15}, 16}),
        kTransports),
    [](const auto& info) { return RowName(info); });

// Attended transfer: the first peer gets a REFER whose Refer-To names our call with the
// second peer in Replaces; its NOTIFY 200 ends the transfer and the first call.
TEST(OutgoingCall, AttendedTransferReplacesTheOtherCall) {
  ASSERT_TRUE(InPrivateNetwork());
  constexpr int kSecondPeerPort = 5072;
  const std::string dir = MakeTempDir();
  const std::string dir2 = MakeTempDir();
  ChildProcess first;
  ASSERT_TRUE(first.Start(Sipp("uas_attended_transfer.xml", dir, false), dir + "/sipp.out"));
  std::vector<std::string> argv =
      Sipp("uas_answer_media.xml", dir2, false, {"-key", "rtpport", "46200"});
  for (std::size_t i = 0; i + 1 < argv.size(); ++i) {
    if (argv[i] == "-p") {
      argv[i + 1] = std::to_string(kSecondPeerPort);
    } else if (argv[i] == "-cp") {
      argv[i + 1] = "8890";
    } else if (argv[i] == "-mp") {
      argv[i + 1] = "46100";
    }
  }
  ChildProcess second;
  ASSERT_TRUE(second.Start(argv, dir2 + "/sipp.out"));
  entries::StartDebugLog((dir + "/core.log").c_str());
  CallCore core;
  ASSERT_EQ(core.initResult, 0);
  const int user = AddAccount();
  ASSERT_TRUE(WaitForPort(SOCK_DGRAM, kPeerPort, 10000) &&
              WaitForPort(SOCK_DGRAM, kSecondPeerPort, 10000));
  int callA = -1, callB = -1;
  ASSERT_EQ(entries::CallCreate(user, "sip:bob@127.0.0.1:5070", &callA), 0);
  ASSERT_TRUE(core.WaitSlot(8)) << "core log: " << dir << "/core.log";
  ASSERT_EQ(entries::CallCreate(user, "sip:carol@127.0.0.1:5072", &callB), 0);
  ASSERT_TRUE(core.PollUntil(
      [&] {
        for (const auto& e : Events()) {
          if (e.slot == 8 && e.id == callB) {
            return true;
          }
        }
        return false;
      },
      15000));
  EXPECT_EQ(entries::CallAttendedTransfer(callA, callB), 0);
  EXPECT_TRUE(core.WaitSlot(17)) << "core log: " << dir << "/core.log";
  const int status = first.Wait(15000);
  EXPECT_EQ(status, 0) << ReadFile(dir + "/sipp.out") << ReadFile(dir + "/errors.log");
  for (const auto& e : Events()) {
    if (e.slot == 17) {
      EXPECT_EQ(e.id, callA);
    }
  }
  // The second call stays up until we end it.
  EXPECT_EQ(CoreLibrary::Instance().sipManager()->CallCount(), 1);
  EXPECT_EQ(entries::CallHangup(callB), 0);
  EXPECT_EQ(second.Wait(10000), 0) << ReadFile(dir2 + "/sipp.out");
  EXPECT_EQ(CoreLibrary::Instance().sipManager()->CallCount(), 0);
}

// A real transferee that hangs up before its final NOTIFY: twinkle, told by our REFER to call
// the target (SIPp), sends us BYE once the target answers and only then NOTIFY with "200 OK".
// The BYE ends our call at once, not the REFER's subscription: the transfer is still reported
// as a success, after the call's end.
TEST(OutgoingCall, TwinkleTransfereeHangingUpBeforeItsNotifyReportsSuccess) {
  ASSERT_TRUE(InPrivateNetwork());
  constexpr int kTwinklePort = 5090;
  const std::string dir = MakeTempDir();
  const std::string home = MakeTempDir();
  ASSERT_EQ(mkdir((home + "/.twinkle").c_str(), 0700), 0);
  WriteFile(home + "/.twinkle/twinkle.cfg",
            "user_name=bob\nuser_domain=127.0.0.1\nregister_at_startup=no\n"
            "allow_refer=yes\nask_user_to_refer=no\nreferee_hold=no\n");
  WriteFile(home + "/.twinkle/twinkle.sys",
            "sip_port=" + std::to_string(kTwinklePort) +
                "\nrtp_port=8200\ndev_mic=alsa:null\ndev_speaker=alsa:null\n"
                "dev_ringtone=alsa:null\nplay_ringtone=no\nplay_ringback=no\nlog_show_sip=yes\n");
  WriteFile(home + "/.twinkle/twinkle.svc", "auto_answer=yes\n");
  // twinkle-console quits at the end of its input: a silent writer keeps it open; both are in
  // the peer's process group and end with it.
  ChildProcess twinkle;
  ASSERT_TRUE(twinkle.Start({"env", "HOME=" + home, "sh", "-c", "sleep 120 | exec twinkle-console"},
                            dir + "/twinkle.out"));
  // The target is at the account's domain, where the transfer's number goes.
  ChildProcess target;
  ASSERT_TRUE(target.Start(Sipp("uas_answer_media.xml", dir, false, {"-key", "rtpport", "46200"}),
                           dir + "/sipp.out"));
  entries::StartDebugLog((dir + "/core.log").c_str());
  CallCore core;
  ASSERT_EQ(core.initResult, 0);
  const int user = AddAccount();
  ASSERT_TRUE(WaitForPort(SOCK_DGRAM, kTwinklePort, 10000)) << ReadFile(dir + "/twinkle.out");
  ASSERT_TRUE(WaitForPort(SOCK_DGRAM, kPeerPort, 10000)) << ReadFile(dir + "/sipp.out");
  int callId = -1;
  ASSERT_EQ(entries::CallCreate(user, "sip:bob@127.0.0.1:5090", &callId), 0);
  ASSERT_TRUE(core.WaitSlot(8)) << ReadFile(dir + "/twinkle.out");
  ASSERT_EQ(entries::CallTransfer(callId, "carol"), 0);
  ASSERT_TRUE(core.PollUntil(
      [] {
        const std::vector<int> slots = Slots();
        return std::count(slots.begin(), slots.end(), 15) == 1 &&
               std::count(slots.begin(), slots.end(), 17) == 1;
      },
      40000))
      << "core log: " << dir << "/core.log\n"
      << ReadFile(dir + "/twinkle.out");
  // Twinkle numbers its final NOTIFY before its BYE but sends them in either order: the
  // outcome must count both ways (its log says which order this run had).
  const std::string wire = ReadFile(home + "/.twinkle/twinkle.log");
  const std::size_t bye = wire.find("\nBYE sip:");
  const std::size_t final = wire.find("Subscription-State: terminated");
  ASSERT_NE(bye, std::string::npos) << wire;
  ASSERT_NE(final, std::string::npos) << wire;
  const char* order = bye < final ? "BYE before the final NOTIFY" : "final NOTIFY before BYE";
  // Once the call is up (twinkle may ring first), the transfer's success and the call's end,
  // each as it came.
  const std::vector<int> slots = Slots();
  const auto up = std::find(slots.begin(), slots.end(), 8);
  ASSERT_NE(up, slots.end());
  EXPECT_EQ(std::vector<int>(up + 1, slots.end()),
            bye < final ? (std::vector<int>{15, 17}) : (std::vector<int>{17, 15}))
      << order << "; core log: " << dir << "/core.log";
}

// Incoming calls: what the test does once the call is offered, and what the peer sees.
// The ...BeforeOffer answers accept while the SIP thread has announced the call but not yet
// read its offer.
enum class Answer {
  RingOnly,
  RingAndAccept,
  RingAndReject,
  Nothing,
  AcceptBeforeOffer,
  RingAndAcceptBeforeOffer
};

bool BeforeOffer(Answer answer) {
  return answer == Answer::AcceptBeforeOffer || answer == Answer::RingAndAcceptBeforeOffer;
}

struct IncomingCase {
  const char* scenario;
  Answer answer;
  std::vector<int> slots;
  int lastValue;
  int srtp = 0;
};

class IncomingFlow : public ::testing::TestWithParam<std::tuple<IncomingCase, Transport>> {};

TEST_P(IncomingFlow, EventsAndWire) {
  ASSERT_TRUE(InPrivateNetwork());
  const auto& [c, transport] = GetParam();
  const std::string dir = MakeTempDir();
  entries::StartDebugLog((dir + "/core.log").c_str());
  CallCore core;
  ASSERT_GE(AddAccount(c.srtp, transport), 0);
  std::optional<OfferGate> gate;
  if (BeforeOffer(c.answer)) {
    gate.emplace();
  }
  ChildProcess sipp;
  ASSERT_TRUE(sipp.Start(Sipp(c.scenario, dir, true, {}, transport), dir + "/sipp.out"));
  if (c.answer != Answer::Nothing) {
    ASSERT_TRUE(core.WaitSlot(7)) << "core log: " << dir << "/core.log";
    const int callId = Events().front().id;
    if (c.answer != Answer::AcceptBeforeOffer) {
      EXPECT_EQ(entries::CallRing(callId), 0);
    }
    if (c.answer == Answer::RingAndAccept || BeforeOffer(c.answer)) {
      EXPECT_EQ(entries::CallAccept(callId), 0);
    } else if (c.answer == Answer::RingAndReject) {
      EXPECT_EQ(entries::CallReject(callId), 0);
    }
    if (gate) {
      EXPECT_FALSE(gate->Held()) << "the offer was read before the accept";
      gate->Release();
    }
  }
  ExpectFlowEnded(core, sipp.Wait(15000), dir, c.slots, c.lastValue);
}

// Remote hang-ups (BYE, CANCEL) report cause 16; holds by the peer with sendonly, inactive or
// the connection address 0.0.0.0 report held and resumed.
INSTANTIATE_TEST_SUITE_P(
    Table, IncomingFlow,
    ::testing::Combine(
        ::testing::Values(
            IncomingCase{"uac_cancelled.xml", Answer::RingOnly, {7, 10, 15}, 16},
            IncomingCase{"uac_rejected.xml", Answer::RingAndReject, {7, 10}, -1},
            IncomingCase{"uac_no_offer.xml", Answer::RingAndAccept, {7, 10, 8, 15}, 16},
            IncomingCase{"uac_no_common_codec.xml", Answer::Nothing, {7, 12, 15}, -1},
            IncomingCase{"uac_no_common_codec.xml", Answer::AcceptBeforeOffer, {7, 12, 15}, -1},
            IncomingCase{"uac_srtp_offer.xml", Answer::RingAndAccept, {7, 10, 8, 15}, 16, 1},
            IncomingCase{
                "uac_srtp_offer.xml", Answer::RingAndAcceptBeforeOffer, {7, 10, 8, 15}, 16, 1},
            IncomingCase{"uac_srtp_bad_crypto.xml", Answer::Nothing, {7, 12, 15}, -1, 1},
            IncomingCase{"uac_call_hold.xml", Answer::RingAndAccept, {7, 10, 8, 13, 14, 15}, 16},
            IncomingCase{
                "uac_hold_variants.xml", Answer::RingAndAccept, {7, 10, 8, 13, 14, 13, 14, 15}, 16},
            IncomingCase{"uac_update_refused.xml", Answer::RingAndAccept, {7, 10, 8, 15}, 16}),
        kTransports),
    [](const auto& info) {
      std::string name = RowName(info);
      if (BeforeOffer(std::get<0>(info.param).answer)) {
        name.insert(name.rfind('_'), "_AcceptedBeforeOffer");
      }
      return name;
    });

struct IlbcAnswerCase {
  const char* name;
  const char* offeredMode; // the mode in the peer's offer
  int local;               // our codec row: 28 (20 ms) or 27 (30 ms)
  const char* answerMode;  // 30 when either side says 30
};

class IlbcAnswer : public ::testing::TestWithParam<IlbcAnswerCase> {};

// Offers of either mode are answered with the agreed mode, which is also the codec the call
// reports.
TEST_P(IlbcAnswer, AgreedModeInOurAnswer) {
  ASSERT_TRUE(InPrivateNetwork());
  const IlbcAnswerCase& c = GetParam();
  const std::string dir = MakeTempDir();
  entries::StartDebugLog((dir + "/core.log").c_str());
  CallCore core;
  ASSERT_GE(AddAccount(0, Transport::Udp, {c.local}), 0);
  ChildProcess sipp;
  ASSERT_TRUE(sipp.Start(
      Sipp("uac_offer_ilbc.xml", dir, true,
           {"-key", "mode", c.offeredMode, "-trace_msg", "-message_file", dir + "/messages.log"}),
      dir + "/sipp.out"));
  ASSERT_TRUE(core.WaitSlot(7)) << "core log: " << dir << "/core.log";
  const int callId = Events().front().id;
  EXPECT_EQ(entries::CallAccept(callId), 0);
  EXPECT_EQ(sipp.Wait(15000), 0) << ReadFile(dir + "/sipp.out") << ReadFile(dir + "/errors.log");
  core.PollUntil([] { return false; }, 300);
  const std::string messages = ReadFile(dir + "/messages.log");
  const std::size_t answer = messages.find("SIP/2.0 200 OK");
  ASSERT_NE(answer, std::string::npos) << dir << "/messages.log";
  const std::size_t mode = messages.find("mode=", answer);
  ASSERT_NE(mode, std::string::npos) << dir << "/messages.log";
  EXPECT_EQ(messages.substr(mode + 5, 2), c.answerMode) << dir << "/messages.log";
  const int agreedCodec = std::string(c.answerMode) == "20" ? 28 : 27;
  bool reported = false;
  for (const auto& e : Events()) {
    reported = reported || (e.slot == 10 && e.value == agreedCodec);
  }
  EXPECT_TRUE(reported) << "core log: " << dir << "/core.log";
}

INSTANTIATE_TEST_SUITE_P(Modes, IlbcAnswer,
                         ::testing::Values(IlbcAnswerCase{"offer20_local20", "20", 28, "20"},
                                           IlbcAnswerCase{"offer30_local20", "30", 28, "30"},
                                           IlbcAnswerCase{"offer20_local30", "20", 27, "30"}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace

namespace {

// The peer holds our call and resumes it from another port with another codec: media starts
// again towards the new port with the new codec (the old stream would have gone on sending
// the old codec to the old port). The new port echoes what it gets back to the call. The peer
// hangs up once the test has seen that media and sends a key (SIP INFO).
TEST(HeldCall, ResumeFromAnotherPortAndCodecRestartsMedia) {
  ASSERT_TRUE(InPrivateNetwork());
  const std::string dir = MakeTempDir();
  entries::StartDebugLog((dir + "/core.log").c_str());
  CallCore core;
  const int user = AddAccount();
  ASSERT_GE(user, 0);
  ASSERT_EQ(entries::SetUserDtmfMode(user, 2), 0);
  // The peer's new media port: an echo that counts what arrives by payload type.
  std::atomic<int> pcma{0};
  std::atomic<int> other{0};
  LoopbackRtpPeer echo(
      [&](const std::uint8_t* packet, std::size_t n, const LoopbackRtpPeer::Reply& reply) {
        ((packet[1] & 0x7F) == 8 ? pcma : other)++;
        reply(packet, n);
      },
      46100);
  ASSERT_EQ(echo.port(), 46100);
  ChildProcess sipp;
  ASSERT_TRUE(sipp.Start(Sipp("uac_resume_elsewhere.xml", dir, true), dir + "/sipp.out"));
  ASSERT_TRUE(core.WaitSlot(7)) << "core log: " << dir << "/core.log";
  const int callId = Events().front().id;
  EXPECT_EQ(entries::CallAccept(callId), 0);
  EXPECT_TRUE(core.PollUntil([&] { return pcma.load() > 10; }, 15000))
      << "no PCMA reached the resumed port; core log: " << dir << "/core.log";
  EXPECT_EQ(entries::CallSendDtmf(callId, 1), 0);
  const int status = sipp.Wait(20000);
  echo.Stop();
  EXPECT_EQ(status, 0) << ReadFile(dir + "/sipp.out") << ReadFile(dir + "/errors.log");
  EXPECT_EQ(other.load(), 0);
  const std::string log = ReadFile(dir + "/core.log");
  EXPECT_NE(log.find("Updating stream with IncomingUnhold"), std::string::npos);
}

// An account with an outbound proxy keeps the whole call on the proxy: the INVITE (outside a
// dialog) and the ACK and BYE (inside it) all go there as next hop, request URIs untouched.
TEST(OutgoingCall, OutboundProxyCarriesTheWholeDialog) {
  ASSERT_TRUE(InPrivateNetwork());
  const std::string dir = MakeTempDir();
  ChildProcess sipp;
  ASSERT_TRUE(sipp.Start(Sipp("uas_answer_via_proxy.xml", dir, false), dir + "/sipp.out"));
  entries::StartDebugLog((dir + "/core.log").c_str());
  CallCore core;
  ASSERT_EQ(core.initResult, 0);
  const int user =
      entries::AddUser(0, "alice", "pw", "127.0.0.1:5070", "127.0.0.1:5999", "Alice", 0);
  ASSERT_GE(user, 0);
  for (int codec : {0, 6}) {
    CoreLibrary::Instance().sipManager()->UserAddCodec(user, codec);
  }
  ASSERT_TRUE(WaitForPort(SOCK_DGRAM, kPeerPort, 10000));
  int callId = -1;
  ASSERT_EQ(entries::CallCreate(user, "sip:bob@127.0.0.1:5999", &callId), 0);
  ASSERT_TRUE(core.WaitSlot(8)) << "core log: " << dir << "/core.log";
  core.PollUntil([] { return false; }, 300); // the ACK is on its way
  ASSERT_EQ(entries::CallHangup(callId), 0);
  int status = -1;
  ASSERT_TRUE(core.PollUntil(
      [&] {
        status = sipp.TryWait();
        return status != -1;
      },
      10000));
  EXPECT_EQ(status, 0) << ReadFile(dir + "/sipp.out") << ReadFile(dir + "/errors.log");
  const std::string log = ReadFile(dir + "/core.log");
  EXPECT_NE(log.find("Using outbound proxy: sip:127.0.0.1:5070"), std::string::npos);
}

} // namespace

namespace {

struct FaxAnswerCase {
  const char* name;
  const char* scenario;
  bool accept;
};

// A T.38 re-INVITE on a connected call: refusing it answers 488 and drops the call from the
// manager; accepting it when no fax receiver can start (no document name) fails, is refused
// with 488 as well, and the call is hung up. The video drop request is answered by state on the
// way.
class FaxAnswer : public ::testing::TestWithParam<std::tuple<FaxAnswerCase, Transport>> {};

TEST_P(FaxAnswer, T38ReInvite) {
  ASSERT_TRUE(InPrivateNetwork());
  const auto& [c, transport] = GetParam();
  const std::string dir = MakeTempDir();
  SCOPED_TRACE("logs in " + dir);
  entries::StartDebugLog((dir + "/core.log").c_str());
  CallCore core;
  ASSERT_EQ(entries::SetSipFaxEnabled(1), 0);
  const int user = AddAccount(0, transport);
  ASSERT_GE(user, 0);
  ChildProcess sipp;
  ASSERT_TRUE(sipp.Start(Sipp(c.scenario, dir, true, {}, transport), dir + "/sipp.out"));
  ASSERT_TRUE(core.WaitSlot(7));
  const int callId = Events().front().id;
  EXPECT_EQ(entries::FaxAccept(callId, (dir + "/fax.tif").c_str(), 0), -2) << "not offered yet";
  // Dropping video before the answer rebuilds the local SDP; the answer keeps its audio line
  // (the scenario checks it). Once connected there is no video to drop.
  EXPECT_EQ(entries::CallDisableVideo(callId), 0);
  EXPECT_EQ(entries::CallAccept(callId), 0);
  // The accept takes effect once the offer is read, which may still be under way on the SIP
  // thread: the call is connected when the peer's ACK is reported.
  ASSERT_TRUE(core.WaitSlot(8)) << ReadFile(dir + "/sipp.out");
  EXPECT_EQ(entries::CallDisableVideo(callId), -2);
  ASSERT_TRUE(core.WaitSlot(34)) << ReadFile(dir + "/sipp.out");
  if (c.accept) {
    // Without a document name no receiver can start.
    EXPECT_EQ(entries::FaxAccept(callId, "", 0), -2);
    EXPECT_TRUE(core.WaitSlot(22)) << "the failure is reported";
  } else {
    EXPECT_EQ(entries::FaxReject(callId), 0);
  }
  EXPECT_EQ(sipp.Wait(15000), 0) << ReadFile(dir + "/sipp.out") << ReadFile(dir + "/errors.log");
  EXPECT_EQ(CoreLibrary::Instance().sipManager()->CallCount(), 0);
  EXPECT_EQ(entries::FaxReject(callId), -2);
  EXPECT_EQ(BusyRtpPorts(), 0) << "the refused or failed fax call gave its ports back";
}

INSTANTIATE_TEST_SUITE_P(
    Table, FaxAnswer,
    ::testing::Combine(::testing::Values(FaxAnswerCase{"Refused", "uac_t38_refused.xml", false},
                                         FaxAnswerCase{"AcceptFails", "uac_t38_accept_fails.xml",
                                                       true}),
                       kTransports),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) + "_" +
             TransportName(std::get<1>(info.param));
    });

} // namespace

namespace {

// The body of the first message in SIPp's message log whose first line starts with `start`.
std::string LoggedBody(const std::string& log, const std::string& start) {
  const std::size_t at = log.find(start);
  if (at == std::string::npos) {
    return {};
  }
  std::size_t headEnd = log.find("\r\n\r\n", at);
  std::size_t skip = 4;
  if (headEnd == std::string::npos) {
    headEnd = log.find("\n\n", at);
    skip = 2;
  }
  if (headEnd == std::string::npos) {
    return {};
  }
  const std::string head = log.substr(at, headEnd - at);
  const std::size_t cl = head.find("Content-Length:");
  if (cl == std::string::npos) {
    return {};
  }
  const std::size_t length = std::strtoul(head.c_str() + cl + 15, nullptr, 10);
  return log.substr(headEnd + skip, length);
}

struct SdpTextCase {
  const char* name;
  const char* scenario;
  std::vector<int> codecs; // the account's codec order
  bool omitStaticRtpmap;
  const char* expected; // "PORT" stands for our RTP port
  // The program accepts the incoming call while the SIP thread has announced it but not yet
  // read its offer (the SIP thread is held there until the accept has returned): the answer
  // must still be the negotiated one.
  bool acceptBeforeOffer = false;
};

// The exact text of our SDP on the wire: origin with the RTP user name, session id 0 and the
// version (raised by one when the answer is rebuilt), the session name, the codecs in account
// order (the negotiated one first in an answer), telephone-event with its fmtp line, no ptime
// line, and no rtpmap lines for static payload types when the account asks for that.
class SdpText : public ::testing::TestWithParam<std::tuple<SdpTextCase, Transport>> {};

TEST_P(SdpText, OnTheWire) {
  ASSERT_TRUE(InPrivateNetwork());
  const auto& [c, transport] = GetParam();
  const bool outgoing = std::string(c.scenario).rfind("uas_", 0) == 0;
  const std::string dir = MakeTempDir();
  SCOPED_TRACE("logs in " + dir);
  entries::StartDebugLog((dir + "/core.log").c_str());
  CallCore core;
  ASSERT_EQ(core.initResult, 0);
  ASSERT_EQ(entries::SetRtpSessionName("vkx-session"), 0);
  ASSERT_EQ(entries::SetRtpUsername("vkx-user"), 0);
  const int user = AddAccount(0, transport, c.codecs);
  ASSERT_GE(user, 0);
  ASSERT_EQ(entries::SetUserCallOption2(user, c.omitStaticRtpmap ? 1 : 0), 0);
  std::optional<OfferGate> gate;
  if (c.acceptBeforeOffer) {
    gate.emplace();
  }
  ChildProcess sipp;
  ASSERT_TRUE(sipp.Start(Sipp(c.scenario, dir, !outgoing,
                              {"-trace_msg", "-message_file", dir + "/messages.log"}, transport),
                         dir + "/sipp.out"));
  if (outgoing) {
    ASSERT_TRUE(WaitForPort(SocketType(transport), kPeerPort, 10000));
    int callId = -1;
    ASSERT_EQ(entries::CallCreate(user, "sip:bob@127.0.0.1:5070", &callId), 0);
    ASSERT_TRUE(core.WaitSlot(8)) << "core log: " << dir << "/core.log";
    core.PollUntil([] { return false; }, 300);
    EXPECT_EQ(entries::CallHangup(callId), 0);
  } else {
    ASSERT_TRUE(core.WaitSlot(7));
    const int callId = Events().front().id;
    EXPECT_EQ(entries::CallAccept(callId), 0);
    if (gate) {
      // The offer was still unread when the call was accepted.
      EXPECT_FALSE(gate->Held());
      gate->Release();
    }
  }
  int status = -1;
  ASSERT_TRUE(core.PollUntil(
      [&] {
        status = sipp.TryWait();
        return status != -1;
      },
      15000));
  EXPECT_EQ(status, 0) << ReadFile(dir + "/sipp.out") << ReadFile(dir + "/errors.log");
  const std::string body =
      LoggedBody(ReadFile(dir + "/messages.log"), outgoing ? "INVITE sip:" : "SIP/2.0 200");
  const std::string text = std::regex_replace(body, std::regex("m=audio [0-9]+ "), "m=audio PORT ");
  EXPECT_EQ(text, c.expected) << "core log: " << dir << "/core.log";
  if (c.acceptBeforeOffer) {
    // The call took the codec the peer put first (PCMU), once.
    int codecEvents = 0;
    for (const auto& e : Events()) {
      if (e.slot == 10) {
        ++codecEvents;
        EXPECT_EQ(e.value, 0);
      }
    }
    EXPECT_EQ(codecEvents, 1);
  }
}

// Our answer to an offer of PCMA, PCMU and events: the negotiated codec first.
constexpr const char* kNegotiatedPcmuAnswer =
    "v=0\r\no=vkx-user 0 1 IN IP4 127.0.0.1\r\ns=vkx-session\r\n"
    "c=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio PORT RTP/AVP 0 8 101\r\n"
    "a=rtpmap:0 PCMU/8000\r\na=rtpmap:8 PCMA/8000\r\n"
    "a=rtpmap:101 telephone-event/8000\r\na=fmtp:101 0-15\r\n"
    "a=sendrecv\r\n";

INSTANTIATE_TEST_SUITE_P(
    Table, SdpText,
    ::testing::Combine(
        ::testing::Values(
            SdpTextCase{"OfferInAccountOrder",
                        "uas_sdp_text.xml",
                        {6, 0, 33},
                        false,
                        "v=0\r\no=vkx-user 0 0 IN IP4 127.0.0.1\r\ns=vkx-session\r\n"
                        "c=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio PORT RTP/AVP 8 0 101\r\n"
                        "a=rtpmap:8 PCMA/8000\r\na=rtpmap:0 PCMU/8000\r\n"
                        "a=rtpmap:101 telephone-event/8000\r\na=fmtp:101 0-15\r\n"
                        "a=sendrecv\r\n"},
            SdpTextCase{"OfferWithoutStaticRtpmaps",
                        "uas_sdp_text.xml",
                        {0, 6, 33},
                        true,
                        "v=0\r\no=vkx-user 0 0 IN IP4 127.0.0.1\r\ns=vkx-session\r\n"
                        "c=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio PORT RTP/AVP 0 8 101\r\n"
                        "a=rtpmap:101 telephone-event/8000\r\na=fmtp:101 0-15\r\n"
                        "a=sendrecv\r\n"},
            SdpTextCase{"AnswerNegotiatedCodecFirst",
                        "uac_sdp_text.xml",
                        {6, 0, 33},
                        false,
                        kNegotiatedPcmuAnswer},
            SdpTextCase{"AnswerWithoutStaticRtpmaps",
                        "uac_sdp_text.xml",
                        {6, 0, 33},
                        true,
                        "v=0\r\no=vkx-user 0 1 IN IP4 127.0.0.1\r\ns=vkx-session\r\n"
                        "c=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio PORT RTP/AVP 0 8 101\r\n"
                        "a=rtpmap:101 telephone-event/8000\r\na=fmtp:101 0-15\r\n"
                        "a=sendrecv\r\n"},
            // The offer's numbers stay (speex 98, telephone-event 96 at 8000 Hz); iLBC, which
            // the offer lacks, takes a number the offer does not use instead of our 98.
            SdpTextCase{"AnswerKeepsTheOffersNumbers",
                        "uac_sdp_numbers.xml",
                        {27, 24, 0, 33},
                        false,
                        "v=0\r\no=vkx-user 0 1 IN IP4 127.0.0.1\r\ns=vkx-session\r\n"
                        "c=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio PORT RTP/AVP 98 97 0 96\r\n"
                        "a=rtpmap:98 speex/8000\r\na=rtpmap:97 iLBC/8000\r\n"
                        "a=rtpmap:0 PCMU/8000\r\na=rtpmap:96 telephone-event/8000\r\n"
                        "a=fmtp:97 mode=30\r\n"
                        "a=fmtp:96 0-15\r\na=sendrecv\r\n"},
            SdpTextCase{"AnswerNegotiatedWhenAcceptedBeforeTheOfferIsRead",
                        "uac_sdp_text.xml",
                        {6, 0, 33},
                        false,
                        kNegotiatedPcmuAnswer,
                        true}),
        kTransports),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) + "_" +
             TransportName(std::get<1>(info.param));
    });

} // namespace
