// RTSP streams played as calls against real servers inside this process's private network
// namespace: the tone server built beside this test (gst-rtsp-server, aggregate control) and
// VLC 3.0 run as an unprivileged user (per-track control). Accounts register with OPTIONS;
// calls run OPTIONS, DESCRIBE, SETUP and PLAY with a Range, receive the tone over RTP into the
// call's recording, keep the session alive and tear it down at hang-up. Failures: wrong and
// right passwords under Basic and Digest, a missing stream, a stream without a usable codec, a
// server killed mid-call, a server that never answers, and URLs of other schemes.
#include "../common/call_event_record.h"
#include "../common/core_polling.h"
#include "call_manager.h"
#include "core_entries.h"
#include "core_library.h"
#include "log.h"
#include "rtsp_call.h"
#include "rtsp_manager.h"
#include "rtsp_user.h"
#include "sip_account_entries.h"
#include "sip_call_entries.h"
#include "sip_peer_harness.h"
#include "wav_tone_check.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

using namespace sipharness;
using calltest::CallEvent;

namespace {

constexpr int kSipPort = 5060;
constexpr int kRequestTimeoutMs = 1500;
constexpr int kVlcPort = 18554;

void OnRegistered(int id, const char* text, int, int) {
  calltest::Record(1, id, 0, text);
}
void OnUnregistered(int id) {
  calltest::Record(2, id, 0);
}
void OnRetrying(int id, int, int seconds) {
  calltest::Record(4, id, seconds);
}
void OnCodecInfo(int callId, int codec) {
  calltest::Record(21, callId, codec);
}

// Lines the core logged at warning level or worse.
std::mutex gWarningsMutex;
std::vector<std::string> gWarnings;

std::vector<std::string> Warnings() {
  std::lock_guard lock(gWarningsMutex);
  return gWarnings;
}

std::vector<CallEvent> Events() {
  std::lock_guard lock(calltest::gMutex);
  return calltest::gEvents;
}

// The first event of `slot` for `id`, if any.
std::optional<CallEvent> Find(int slot, int id) {
  for (const CallEvent& e : Events()) {
    if (e.slot == slot && e.id == id) {
      return e;
    }
  }
  return std::nullopt;
}

class RtspCore {
public:
  RtspCore() {
    {
      std::lock_guard lock(calltest::gMutex);
      calltest::gEvents.clear();
    }
    {
      std::lock_guard lock(gWarningsMutex);
      gWarnings.clear();
    }
    // With VKX_RTSP_TEST_LOG set, the core's debug log goes to stderr, for looking into a
    // failing exchange.
    static const bool echo = std::getenv("VKX_RTSP_TEST_LOG") != nullptr;
    resip::Log::setLevel(echo ? resip::Log::Debug : resip::Log::Warning);
    resip::Log::setSink([](resip::Log::Level level, const char* subsystem, const char*, int line,
                           std::string_view text) {
      if (level <= resip::Log::Warning) {
        std::lock_guard lock(gWarningsMutex);
        gWarnings.emplace_back(text);
      }
      if (echo) {
        std::fprintf(stderr, "%s:%d %.*s\n", subsystem, line, static_cast<int>(text.size()),
                     text.data());
      }
    });
    entries::CreateCallbacks(kCallbackVersion, &cb_);
    const std::pair<int, void*> slots[] = {
        {1, reinterpret_cast<void*>(&OnRegistered)},
        {2, reinterpret_cast<void*>(&OnUnregistered)},
        {3, reinterpret_cast<void*>(&calltest::OnRegistrationFailed)},
        {4, reinterpret_cast<void*>(&OnRetrying)},
        {6, reinterpret_cast<void*>(&calltest::OnCreate)},
        {8, reinterpret_cast<void*>(&calltest::OnAccept)},
        {10, reinterpret_cast<void*>(&calltest::OnCodec)},
        {21, reinterpret_cast<void*>(&OnCodecInfo)},
        {15, reinterpret_cast<void*>(&calltest::OnHangup)},
        {22, reinterpret_cast<void*>(&calltest::OnFailure)}};
    for (const auto& [slot, fn] : slots) {
      cb_->setSlot(slot, fn);
    }
    initResult = entries::Init(cb_, kSipPort, 0);
    addResult = entries::AddProtocol(vkx::kFamilyRtsp, 0);
    std::shared_ptr<vkx::ProtocolManager> protocol;
    if (initResult == 0 &&
        CoreLibrary::Instance().callManager()->FindProtocol(vkx::kFamilyRtsp, protocol)) {
      manager = std::static_pointer_cast<vkx::RtspManager>(protocol);
      manager->SetRequestTimeoutMs(kRequestTimeoutMs);
    }
    entries::ClearDefaultCodecs();
    entries::AddDefaultCodec(0);
    entries::AddDefaultCodec(6);
  }
  ~RtspCore() {
    manager.reset();
    entries::Shutdown();
    entries::FreeCallbacks(cb_);
    resip::Log::setSink(nullptr);
  }
  bool PollUntil(const std::function<bool()>& pred, int timeoutMs) {
    return calltest::PollEventsUntil(pred, timeoutMs);
  }
  bool WaitEvent(int slot, int id, int timeoutMs = 8000) {
    return PollUntil([&] { return Find(slot, id).has_value(); }, timeoutMs);
  }
  std::shared_ptr<vkx::RtspUser> User(int userId) {
    std::shared_ptr<vkx::User2> user;
    CoreLibrary::Instance().callManager()->FindUser(userId, user);
    return std::dynamic_pointer_cast<vkx::RtspUser>(user);
  }
  std::shared_ptr<vkx::RtspCall> Call(int callId) {
    std::shared_ptr<vkx::Call2> call;
    CoreLibrary::Instance().callManager()->FindCall(callId, call);
    return std::dynamic_pointer_cast<vkx::RtspCall>(call);
  }
  // An account for the server at `base`; options bit 0 allows Basic authentication.
  int AddAccount(const std::string& base, const char* user = "user",
                 const char* password = "secret", int options = 0) {
    return entries::AddUser(vkx::kFamilyRtsp, user, password, "", base.c_str(), "", options);
  }

  int initResult = -1;
  int addResult = -1;
  std::shared_ptr<vkx::RtspManager> manager;

private:
  CoreEventCallbacks* cb_ = nullptr;
};

// The tone server, started on a free port with the given options; its log holds one line per
// request it got.
class ToneServer {
public:
  explicit ToneServer(std::vector<std::string> options = {}) {
    dir_ = MakeTempDir();
    std::vector<std::string> argv{VKX_RTSP_TONE_SERVER};
    argv.insert(argv.end(), options.begin(), options.end());
    process_.Start(argv, log());
    // GStreamer may first rebuild its plugin registry: slow on a loaded machine.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (port_ == 0 && std::chrono::steady_clock::now() < deadline) {
      std::smatch m;
      const std::string text = ReadFile(log());
      if (std::regex_search(text, m, std::regex("PORT ([0-9]+)"))) {
        port_ = std::stoi(m[1]);
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
  }
  std::string log() const { return dir_ + "/server.log"; }
  std::string base() const { return "rtsp://127.0.0.1:" + std::to_string(port_) + "/"; }
  int port() const { return port_; }
  std::string requests() const { return ReadFile(log()); }
  int Count(const std::string& line) const {
    const std::string text = requests();
    int n = 0;
    for (std::size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) {
      ++n;
    }
    return n;
  }
  void Kill() {
    if (process_.pid() > 0) {
      kill(process_.pid(), SIGKILL);
    }
    process_.Stop();
  }

private:
  std::string dir_;
  int port_ = 0;
  ChildProcess process_;
};

// The status of one DESCRIBE sent by hand (0 when nothing sensible came back).
int RawDescribeStatus(int port, const std::string& path) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  timeval tv{2, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  int status = 0;
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const std::string request =
        "DESCRIBE rtsp://127.0.0.1:" + std::to_string(port) + path + " RTSP/1.0\r\nCSeq: 1\r\n\r\n";
    char reply[64] = {};
    if (send(fd, request.data(), request.size(), 0) > 0 &&
        recv(fd, reply, sizeof reply - 1, 0) > 12) {
      status = std::atoi(reply + 9);
    }
  }
  close(fd);
  return status;
}

// VLC serving a 1 kHz tone from a WAV file at /tone, run as the unprivileged user nobody.
class VlcServer {
public:
  VlcServer() {
    dir_ = MakeTempDir();
    chmod(dir_.c_str(), 0755);
    ChildProcess sox;
    sox.Start({"sox", "-n", "-r", "8000", "-c", "1", "-b", "16", dir_ + "/tone.wav", "synth", "30",
               "sine", "1000", "vol", "0.5"},
              dir_ + "/sox.log");
    ok_ = sox.Wait(10000) == 0;
    chmod((dir_ + "/tone.wav").c_str(), 0644);
    process_.Start({"runuser", "-u", "nobody", "--", "cvlc", "-I", "dummy", "--no-video",
                    dir_ + "/tone.wav", "--loop", "--sout-keep",
                    "--sout=#transcode{acodec=ulaw,channels=1,samplerate=8000}:rtp{sdp=rtsp://"
                    "127.0.0.1:" +
                        std::to_string(kVlcPort) + "/tone}"},
                   dir_ + "/vlc.log");
    ok_ = ok_ && WaitForPort(SOCK_STREAM, kVlcPort, 10000);
    // VLC answers 500 until its transcoder has produced the stream.
    for (int i = 0; ok_ && i < 100 && RawDescribeStatus(kVlcPort, "/tone") != 200; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  bool ok() const { return ok_; }
  std::string base() const { return "rtsp://127.0.0.1:" + std::to_string(kVlcPort) + "/"; }

private:
  std::string dir_;
  bool ok_ = false;
  ChildProcess process_;
};

// A server that accepts connections and never says a word.
class SilentServer {
public:
  SilentServer() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd_, 8) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port_ = ntohs(a.sin_port);
    }
  }
  ~SilentServer() { close(fd_); }
  std::string base() const { return "rtsp://127.0.0.1:" + std::to_string(port_) + "/"; }
  int port() const { return port_; }

private:
  int fd_ = -1;
  int port_ = 0;
};

class RtspPeer : public testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(InPrivateNetwork());
    ASSERT_EQ(core_.initResult, 0);
    ASSERT_EQ(core_.addResult, 0);
    ASSERT_TRUE(core_.manager);
  }

  // Dials `target` on `user`, records the call and waits for its acceptance.
  int DialAndRecord(int user, const std::string& target, const std::string& wav) {
    int callId = -1;
    EXPECT_EQ(entries::CallCreate(user, target.c_str(), &callId), 0);
    EXPECT_EQ(entries::CallOpenRecording(callId, wav.c_str(), 0), 0);
    EXPECT_EQ(entries::CallStartRecording(callId), 0);
    EXPECT_TRUE(core_.WaitEvent(8, callId)) << "no CallAccept";
    return callId;
  }

  // Lets the stream play until `ms` have passed, then checks packets and the recording.
  void PlayAndCheckTone(int callId, const std::string& wav, int ms) {
    auto call = core_.Call(callId);
    ASSERT_TRUE(call);
    EXPECT_TRUE(core_.PollUntil([&] { return call->state() == vkx::RtspCall::kPlaying; }, 5000));
    core_.PollUntil([] { return false; }, ms);
    EXPECT_GT(call->audioPackets(), 20u) << "RTP packets counted";
    EXPECT_EQ(entries::CallStopRecording(callId), 0);
    EXPECT_EQ(entries::CallCloseRecording(callId), 0);
    WavToneCheck check(wav);
    ASSERT_TRUE(check.ok());
    EXPECT_TRUE(check.HasTone(1000, 0.5)) << check.Describe(1000, 0.5);
  }

  void HangUpCleanly(int callId) {
    ASSERT_EQ(entries::CallHangup(callId), 0);
    ASSERT_TRUE(core_.WaitEvent(15, callId)) << "no CallHangup";
    EXPECT_EQ(Find(15, callId)->value, 16);
    EXPECT_FALSE(Find(22, callId));
  }

  RtspCore core_;
};

TEST_F(RtspPeer, ToneServerAggregateCallRegistersPlaysKeepsAliveAndTearsDown) {
  // A 2 s session time-out: the call must keep the session alive well inside it.
  ToneServer server({"--timeout", "2"});
  ASSERT_GT(server.port(), 0);
  const int user = core_.AddAccount(server.base());
  ASSERT_GE(user, 0);
  ASSERT_EQ(entries::RegisterUser(user), 0);
  ASSERT_TRUE(core_.WaitEvent(1, user));
  EXPECT_EQ(Find(1, user)->text, server.base());
  // The server reports a request once it has answered it: its line can follow our event.
  EXPECT_TRUE(core_.PollUntil([&] { return server.Count("REQ OPTIONS") > 0; }, 5000));
  EXPECT_EQ(server.Count("REQ OPTIONS"), 1);

  const std::string wav = MakeTempDir() + "/call.wav";
  const int callId = DialAndRecord(user, "tone", wav);
  ASSERT_TRUE(Find(6, callId));
  EXPECT_EQ(Find(10, callId)->value, 0); // PCMU chosen
  PlayAndCheckTone(callId, wav, 4500);
  const std::string log = server.requests();
  EXPECT_NE(log.find("REQ DESCRIBE /tone"), std::string::npos) << log;
  EXPECT_NE(log.find("REQ SETUP /tone/stream=0"), std::string::npos) << log;
  EXPECT_TRUE(std::regex_search(log, std::regex("REQ PLAY /tone RANGE npt="))) << log;
  // Past twice the session time-out the session lives: keep-alives went out in time.
  EXPECT_GE(server.Count("REQ OPTIONS"), 3) << log;
  EXPECT_EQ(server.Count("EXPIRED"), 0) << log;

  HangUpCleanly(callId);
  EXPECT_TRUE(core_.PollUntil([&] { return server.Count("REQ TEARDOWN /tone") > 0; }, 5000));
  EXPECT_EQ(server.Count("REQ TEARDOWN /tone"), 1) << server.requests();
}

// Packet sizes as servers send them: GStreamer's payloader left at its defaults sends 128 ms
// of PCMU a packet (1024 bytes), which plays like any other stream; packets larger than any
// codec's payload limit (300 ms, 2400 bytes, over a path that carries such datagrams) cannot
// be played, and the call says so once, in the log and with its codec-information event,
// instead of passing for a call that talks.
struct PacketCase {
  const char* name;
  const char* packets;
  bool playable;
};

const PacketCase kPacketCases[] = {
    {"gstreamer_defaults_128ms", "default", true},
    {"jumbo_300ms", "jumbo", false},
};

class RtspPackets : public RtspPeer, public testing::WithParamInterface<PacketCase> {};

TEST_P(RtspPackets, LargePacketsPlayOrTheCallSaysTheyCannot) {
  const PacketCase& c = GetParam();
  ToneServer server({"--packets", c.packets});
  ASSERT_GT(server.port(), 0);
  const int user = core_.AddAccount(server.base());
  const std::string wav = MakeTempDir() + "/call.wav";
  const int callId = DialAndRecord(user, "tone", wav);
  auto call = core_.Call(callId);
  ASSERT_TRUE(call);
  ASSERT_TRUE(core_.PollUntil([&] { return call->state() == vkx::RtspCall::kPlaying; }, 5000));
  core_.PollUntil([] { return false; }, 4000);
  EXPECT_GT(call->audioPackets(), 8u) << "RTP packets counted";
  ASSERT_EQ(entries::CallStopRecording(callId), 0);
  ASSERT_EQ(entries::CallCloseRecording(callId), 0);
  WavToneCheck check(wav);
  ASSERT_TRUE(check.ok());
  auto unplayable = [] {
    int n = 0;
    for (const std::string& line : Warnings()) {
      n += line.find("larger than can be played") != std::string::npos;
    }
    return n;
  };
  if (c.playable) {
    EXPECT_TRUE(check.HasTone(1000, 0.5)) << check.Describe(1000, 0.5);
    EXPECT_FALSE(Find(21, callId));
    EXPECT_EQ(unplayable(), 0);
  } else {
    ASSERT_TRUE(Find(21, callId)) << "no event tells the program";
    EXPECT_EQ(Find(21, callId)->value, 0) << "the codec is PCMU";
    EXPECT_EQ(unplayable(), 1) << "said once, at warning level";
  }
  HangUpCleanly(callId);
}

INSTANTIATE_TEST_SUITE_P(Rtsp, RtspPackets, testing::ValuesIn(kPacketCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A stream whose mount path holds a space, asked for with a query of two parameters: the
// request URI carries the path percent-encoded and the query as written, so the server finds
// the stream (it matches the path as the request URI writes it) and reads both parameters; a
// form-encoded "+" and "%26" would name another stream and one parameter. The dial string may
// write the space escaped or plain.
TEST_F(RtspPeer, PathWithASpaceAndAQueryWithAnAmpersandReachTheServerAsWritten) {
  ToneServer server({"--mount", "/cam/my%20tone"});
  ASSERT_GT(server.port(), 0);
  const int user = core_.AddAccount(server.base());
  ASSERT_GE(user, 0);
  for (const char* target :
       {"cam/my%20tone?channel=1&subtype=0", "cam/my tone?channel=1&subtype=0"}) {
    SCOPED_TRACE(target);
    const int describes = server.Count("REQ DESCRIBE /cam/my%20tone QUERY channel=1&subtype=0");
    const std::string wav = MakeTempDir() + "/call.wav";
    const int callId = DialAndRecord(user, target, wav);
    ASSERT_TRUE(Find(6, callId));
    PlayAndCheckTone(callId, wav, 1500);
    EXPECT_EQ(server.Count("REQ DESCRIBE /cam/my%20tone QUERY channel=1&subtype=0"), describes + 1)
        << server.requests();
    // This server keys its sessions by path alone and answers a TEARDOWN of the URL with its
    // query with 404 (cameras that take such URLs take their TEARDOWN too): the call ends
    // either way.
    ASSERT_EQ(entries::CallHangup(callId), 0);
    EXPECT_TRUE(core_.PollUntil([&] { return Find(15, callId) || Find(22, callId); }, 8000));
  }
}

TEST_F(RtspPeer, VlcPerTrackCallPlaysTheToneAndTearsDown) {
  VlcServer vlc;
  ASSERT_TRUE(vlc.ok());
  const int user = core_.AddAccount(vlc.base(), "", "");
  ASSERT_EQ(entries::RegisterUser(user), 0);
  ASSERT_TRUE(core_.WaitEvent(1, user));
  const std::string wav = MakeTempDir() + "/vlc.wav";
  const int callId = DialAndRecord(user, "tone", wav);
  PlayAndCheckTone(callId, wav, 2500);
  HangUpCleanly(callId);
}

TEST_F(RtspPeer, VlcMissingStreamFailsTheCall) {
  VlcServer vlc;
  ASSERT_TRUE(vlc.ok());
  const int user = core_.AddAccount(vlc.base(), "", "");
  int callId = -1;
  ASSERT_EQ(entries::CallCreate(user, "missing", &callId), 0);
  // VLC answers 404 without CSeq: libcurl reports that as its CSeq error.
  ASSERT_TRUE(core_.WaitEvent(22, callId));
  const int cause = Find(22, callId)->value;
  EXPECT_TRUE(cause == 3 || cause == 41) << cause;
  EXPECT_FALSE(Find(8, callId));
}

struct AuthCase {
  const char* name;
  const char* method;
  const char* password;
  int options;
  bool accepted;
};

const AuthCase kAuthCases[] = {
    {"digest_right", "digest", "secret", 0, true},
    {"digest_wrong", "digest", "wrong", 0, false},
    {"basic_right_allowed", "basic", "secret", 1, true},
    {"basic_wrong_allowed", "basic", "wrong", 1, false},
    // Without the account's consent the password never goes out in the clear.
    {"basic_right_not_allowed", "basic", "secret", 0, false},
};

class RtspAuth : public RtspPeer, public testing::WithParamInterface<AuthCase> {};

TEST_P(RtspAuth, CallIsAcceptedOnlyWithTheRightPasswordAndMethod) {
  const AuthCase& c = GetParam();
  ToneServer server({"--auth", c.method, "--user", "user", "--password", "secret"});
  const int user = core_.AddAccount(server.base(), "user", c.password, c.options);
  int callId = -1;
  ASSERT_EQ(entries::CallCreate(user, "tone", &callId), 0);
  ASSERT_TRUE(core_.PollUntil([&] { return Find(8, callId) || Find(22, callId); }, 8000));
  if (c.accepted) {
    EXPECT_TRUE(Find(8, callId));
    HangUpCleanly(callId);
  } else {
    ASSERT_TRUE(Find(22, callId));
    EXPECT_EQ(Find(22, callId)->value, 57);
  }
}

INSTANTIATE_TEST_SUITE_P(Rtsp, RtspAuth, testing::ValuesIn(kAuthCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RtspPeer, StreamWithoutUsableCodecFails) {
  ToneServer server({"--codec", "l16"});
  const int user = core_.AddAccount(server.base());
  int callId = -1;
  ASSERT_EQ(entries::CallCreate(user, "tone", &callId), 0);
  ASSERT_TRUE(core_.WaitEvent(22, callId));
  EXPECT_EQ(Find(22, callId)->value, 79);
  EXPECT_EQ(server.Count("REQ SETUP"), 0);
}

TEST_F(RtspPeer, ServerKilledMidCallEndsTheCallWithACause) {
  ToneServer server;
  const int user = core_.AddAccount(server.base());
  int callId = -1;
  ASSERT_EQ(entries::CallCreate(user, "tone", &callId), 0);
  ASSERT_TRUE(core_.WaitEvent(8, callId));
  auto call = core_.Call(callId);
  ASSERT_TRUE(core_.PollUntil([&] { return call->state() == vkx::RtspCall::kPlaying; }, 5000));
  call.reset();
  server.Kill();
  ASSERT_TRUE(core_.WaitEvent(22, callId, kRequestTimeoutMs + 3000));
  // The connection the server closed is a transfer failure (libcurl's receive error, 56): the
  // cause of any other transfer failure, not a normal hang-up nor a time-out.
  EXPECT_EQ(Find(22, callId)->value, 127);
  // The dead call is gone; hanging it up now is a plain "no such call".
  core_.PollUntil([&] { return !core_.Call(callId); }, 2000);
  EXPECT_FALSE(core_.Call(callId));
}

TEST_F(RtspPeer, SilentServerTimesOutRegistrationAndCall) {
  SilentServer silent;
  const int user = core_.AddAccount(silent.base());
  ASSERT_EQ(entries::RegisterUser(user), 0);
  ASSERT_TRUE(core_.WaitEvent(3, user, kRequestTimeoutMs + 3000));
  EXPECT_EQ(Find(3, user)->value, 102);
  ASSERT_TRUE(core_.WaitEvent(4, user));
  EXPECT_EQ(Find(4, user)->value, 1);

  const int other = core_.AddAccount(silent.base());
  int callId = -1;
  ASSERT_EQ(entries::CallCreate(other, "tone", &callId), 0);
  ASSERT_TRUE(core_.WaitEvent(22, callId, kRequestTimeoutMs + 3000));
  EXPECT_EQ(Find(22, callId)->value, 102);
}

// An account whose server was not up when it registered, dialled once the server is: nothing
// listened (the registration failed at once; the account keeps its connection for its next
// call), the server took the connection and never answered (the account waits to try again),
// or the account's OPTIONS is still out to a server that does not answer. The dial goes to the
// server at once and plays: its requests reach the server up to PLAY while the core is not
// polled at all, so no retry timer of the account can have run, and while an unanswered
// request of the account is still out.
struct DownCase {
  const char* name;
  enum Kind { kRefused, kTimedOut, kStillAsking } kind;
  int accountStateAtDial;
};

const DownCase kDownCases[] = {
    {"refused_at_registration", DownCase::kRefused, vkx::RtspUser::kIdle},
    {"timed_out_waiting_to_retry", DownCase::kTimedOut, vkx::RtspUser::kWaitingRetry},
    {"registration_still_unanswered", DownCase::kStillAsking, vkx::RtspUser::kRegistering},
};

class RtspServerDown : public RtspPeer, public testing::WithParamInterface<DownCase> {};

TEST_P(RtspServerDown, DialTriesTheServerAtOnceAndPlays) {
  const DownCase& c = GetParam();
  if (c.kind == DownCase::kStillAsking) {
    // The account's unanswered OPTIONS stays out for the whole call set-up.
    core_.manager->SetRequestTimeoutMs(30000);
  }
  std::optional<SilentServer> silent(std::in_place);
  const int port = silent->port();
  ASSERT_GT(port, 0);
  const int user = core_.AddAccount(silent->base());
  ASSERT_GE(user, 0);
  std::vector<std::string> serverOptions{"--port", std::to_string(port)};
  std::string target = "tone";
  switch (c.kind) {
  case DownCase::kRefused:
    silent.reset();
    ASSERT_EQ(entries::RegisterUser(user), 0);
    ASSERT_TRUE(core_.WaitEvent(3, user, kRequestTimeoutMs + 3000));
    EXPECT_EQ(Find(3, user)->value, 127) << "connection refused";
    break;
  case DownCase::kTimedOut:
    ASSERT_EQ(entries::RegisterUser(user), 0);
    ASSERT_TRUE(core_.WaitEvent(4, user, kRequestTimeoutMs + 3000));
    EXPECT_EQ(Find(3, user)->value, 102);
    EXPECT_EQ(Find(4, user)->value, 1) << "retry in 1 s";
    silent.reset();
    break;
  case DownCase::kStillAsking:
    // The stream is on another server than the account's silent one.
    ASSERT_EQ(entries::RegisterUser(user), 0);
    serverOptions = {};
    break;
  }
  // From here until the server has answered PLAY the core is not polled: no timer fires.
  ToneServer server(serverOptions);
  ASSERT_GT(server.port(), 0);
  if (c.kind == DownCase::kStillAsking) {
    target = server.base() + "tone";
  } else {
    ASSERT_EQ(server.port(), port);
  }
  auto account = core_.User(user);
  ASSERT_TRUE(account);
  ASSERT_EQ(account->state(), c.accountStateAtDial);

  int callId = -1;
  ASSERT_EQ(entries::CallCreate(user, target.c_str(), &callId), 0);
  const std::string wav = MakeTempDir() + "/call.wav";
  ASSERT_EQ(entries::CallOpenRecording(callId, wav.c_str(), 0), 0);
  ASSERT_EQ(entries::CallStartRecording(callId), 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (server.Count("REQ PLAY /tone") == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const std::string requests = server.requests();
  ASSERT_EQ(server.Count("REQ PLAY /tone"), 1) << "the call waited for the core: " << requests;
  // The call's own requests are the first the server saw.
  std::vector<std::string> seen;
  std::istringstream lines(requests);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("REQ ", 0) == 0) {
      seen.push_back(line.substr(0, line.find(" RANGE")));
    }
  }
  const std::vector<std::string> expected{"REQ OPTIONS /tone", "REQ DESCRIBE /tone",
                                          "REQ SETUP /tone/stream=0", "REQ PLAY /tone"};
  EXPECT_EQ(seen, expected) << requests;
  EXPECT_EQ(account->state(), c.accountStateAtDial) << "the account did not move meanwhile";

  ASSERT_TRUE(core_.WaitEvent(8, callId)) << "no CallAccept";
  PlayAndCheckTone(callId, wav, 1500);
  HangUpCleanly(callId);
  if (c.kind == DownCase::kTimedOut) {
    // The account's own retry reaches the server now up and registers.
    EXPECT_TRUE(core_.WaitEvent(1, user)) << server.requests();
  }
}

INSTANTIATE_TEST_SUITE_P(Rtsp, RtspServerDown, testing::ValuesIn(kDownCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A scripted RTSP server for the answers real servers do not give on demand: every request
// is answered from a table by method (CSeq copied in place of "{cseq}"), after an optional
// delay; the methods it saw are kept in order.
class ScriptedServer {
public:
  struct Answer {
    std::string text;
    int delayMs = 0;
  };

  explicit ScriptedServer(std::map<std::string, Answer> answers) : answers_(std::move(answers)) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd_, 4) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port_ = ntohs(a.sin_port);
      thread_ = std::thread([this] { Run(); });
    }
  }
  ~ScriptedServer() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) {
      thread_.join();
    }
    close(fd_);
  }
  std::string base() const { return "rtsp://127.0.0.1:" + std::to_string(port_) + "/"; }
  std::vector<std::string> methods() {
    std::lock_guard lock(mutex_);
    return methods_;
  }

  static std::map<std::string, Answer> Defaults() {
    const std::string sdp = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=t\r\nt=0 0\r\n"
                            "m=audio 0 RTP/AVP 0\r\na=control:track1\r\n";
    return {{"OPTIONS",
             {"RTSP/1.0 200 OK\r\nCSeq: {cseq}\r\nPublic: OPTIONS, DESCRIBE, SETUP, "
              "PLAY, TEARDOWN\r\n\r\n"}},
            {"DESCRIBE",
             {"RTSP/1.0 200 OK\r\nCSeq: {cseq}\r\nContent-Type: application/sdp\r\n"
              "Content-Length: " +
              std::to_string(sdp.size()) + "\r\n\r\n" + sdp}},
            {"SETUP",
             {"RTSP/1.0 200 OK\r\nCSeq: {cseq}\r\nSession: 4242\r\nTransport: "
              "RTP/AVP;unicast;client_port=1-2;server_port=3-4\r\n\r\n"}},
            {"PLAY", {"RTSP/1.0 200 OK\r\nCSeq: {cseq}\r\nSession: 4242\r\n\r\n"}},
            {"TEARDOWN", {"RTSP/1.0 200 OK\r\nCSeq: {cseq}\r\n\r\n"}}};
  }

private:
  void Run() {
    while (!stop_) {
      const int c = accept(fd_, nullptr, nullptr);
      if (c < 0) {
        return;
      }
      std::string pending;
      char buffer[2048];
      while (!stop_) {
        const ssize_t n = recv(c, buffer, sizeof buffer, 0);
        if (n <= 0) {
          break;
        }
        pending.append(buffer, static_cast<std::size_t>(n));
        for (std::size_t end; (end = pending.find("\r\n\r\n")) != std::string::npos;) {
          const std::string request = pending.substr(0, end);
          pending.erase(0, end + 4);
          const std::string method = request.substr(0, request.find(' '));
          std::smatch m;
          const std::string cseq = std::regex_search(request, m, std::regex("CSeq: *([0-9]+)"))
                                       ? std::string(m[1])
                                       : "0";
          {
            std::lock_guard lock(mutex_);
            methods_.push_back(method);
          }
          auto it = answers_.find(method);
          if (it == answers_.end()) {
            continue;
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(it->second.delayMs));
          const std::string reply =
              std::regex_replace(it->second.text, std::regex("\\{cseq\\}"), cseq);
          send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
        }
      }
      close(c);
    }
  }

  std::map<std::string, Answer> answers_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<std::string> methods_;
  std::thread thread_;
};

struct ScriptCase {
  const char* name;
  const char* method;
  std::string answer;
  int cause;
};

const ScriptCase kScriptCases[] = {
    {"describe_not_sdp", "DESCRIBE",
     "RTSP/1.0 200 OK\r\nCSeq: {cseq}\r\nContent-Type: text/plain\r\nContent-Length: 3\r\n\r\nabc",
     28},
    {"describe_type_without_slash", "DESCRIBE",
     "RTSP/1.0 200 OK\r\nCSeq: {cseq}\r\nContent-Type: sdp\r\nContent-Length: 3\r\n\r\nv=0", 28},
    {"describe_video_only", "DESCRIBE",
     "RTSP/1.0 200 OK\r\nCSeq: {cseq}\r\nContent-Type: application/sdp\r\nContent-Length: "
     "59\r\n\r\nv=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=t\r\nt=0 0\r\nm=video 0 RTP/AVP 26\r\n",
     79},
    {"describe_moved", "DESCRIBE",
     "RTSP/1.0 301 Moved\r\nCSeq: {cseq}\r\nLocation: rtsp://127.0.0.1:9/x\r\n\r\n", 41},
    {"describe_not_found", "DESCRIBE", "RTSP/1.0 404 Not Found\r\nCSeq: {cseq}\r\n\r\n", 3},
    {"setup_session_not_found", "SETUP", "RTSP/1.0 454 Session Not Found\r\nCSeq: {cseq}\r\n\r\n",
     127},
    {"play_unauthorised_proxy", "PLAY",
     "RTSP/1.0 407 Proxy Authentication Required\r\nCSeq: {cseq}\r\n\r\n", 57},
    // A status line the reader refuses: the call fails instead of waiting for ever.
    {"options_wrong_version", "OPTIONS", "RTSP/2.0 200 OK\r\nCSeq: {cseq}\r\n\r\n", 127},
    {"options_wrong_cseq", "OPTIONS", "RTSP/1.0 200 OK\r\nCSeq: 77\r\n\r\n", 41},
};

class RtspScripted : public RtspPeer, public testing::WithParamInterface<ScriptCase> {};

TEST_P(RtspScripted, FailingAnswerEndsTheCallWithItsCause) {
  const ScriptCase& c = GetParam();
  auto answers = ScriptedServer::Defaults();
  answers[c.method] = {c.answer};
  ScriptedServer server(answers);
  const int user = core_.AddAccount(server.base());
  int callId = -1;
  ASSERT_EQ(entries::CallCreate(user, "stream", &callId), 0);
  ASSERT_TRUE(core_.WaitEvent(22, callId, kRequestTimeoutMs + 3000)) << c.name;
  EXPECT_EQ(Find(22, callId)->value, c.cause);
  EXPECT_FALSE(Find(15, callId));
  core_.PollUntil([&] { return !core_.Call(callId); }, 2000);
  EXPECT_FALSE(core_.Call(callId)) << "the failed call is removed";
}

INSTANTIATE_TEST_SUITE_P(Rtsp, RtspScripted, testing::ValuesIn(kScriptCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RtspPeer, HangupWhilePlayIsOutTearsDownAfterItsAnswer) {
  auto answers = ScriptedServer::Defaults();
  answers["PLAY"].delayMs = 600;
  ScriptedServer server(answers);
  const int user = core_.AddAccount(server.base());
  int callId = -1;
  ASSERT_EQ(entries::CallCreate(user, "stream", &callId), 0);
  auto call = core_.Call(callId);
  ASSERT_TRUE(call);
  ASSERT_TRUE(
      core_.PollUntil([&] { return call->state() == vkx::RtspCall::kPlayAudioSent; }, 5000));
  ASSERT_EQ(entries::CallHangup(callId), 0);
  EXPECT_EQ(call->state(), vkx::RtspCall::kClosing);
  call.reset();
  ASSERT_TRUE(core_.WaitEvent(15, callId));
  EXPECT_EQ(Find(15, callId)->value, 16);
  const std::vector<std::string> expected{"OPTIONS", "DESCRIBE", "SETUP", "PLAY", "TEARDOWN"};
  EXPECT_EQ(server.methods(), expected);
}

TEST_F(RtspPeer, HangupWhileDescribeIsOutEndsAtOnceWithoutTeardown) {
  auto answers = ScriptedServer::Defaults();
  answers["DESCRIBE"].delayMs = 600;
  ScriptedServer server(answers);
  const int user = core_.AddAccount(server.base());
  int callId = -1;
  ASSERT_EQ(entries::CallCreate(user, "stream", &callId), 0);
  auto call = core_.Call(callId);
  ASSERT_TRUE(call);
  ASSERT_TRUE(core_.PollUntil([&] { return call->state() == vkx::RtspCall::kDescribeSent; }, 5000));
  ASSERT_EQ(entries::CallHangup(callId), 0);
  EXPECT_EQ(call->state(), vkx::RtspCall::kEnded);
  call.reset();
  ASSERT_TRUE(core_.WaitEvent(15, callId));
  EXPECT_EQ(Find(15, callId)->value, 16);
  core_.PollUntil([] { return false; }, 800);
  for (const std::string& m : server.methods()) {
    EXPECT_NE(m, "SETUP");
    EXPECT_NE(m, "TEARDOWN");
  }
}

TEST_F(RtspPeer, UrlsOfOtherSchemesAreRefused) {
  const int http = core_.AddAccount("http://127.0.0.1/");
  EXPECT_EQ(entries::RegisterUser(http), -2);
  const int udp = core_.AddAccount("rtspu://127.0.0.1/");
  EXPECT_EQ(entries::RegisterUser(udp), -2);
  const int empty = core_.AddAccount("");
  EXPECT_EQ(entries::RegisterUser(empty), -2);

  const int good = core_.AddAccount("rtsp://127.0.0.1:9/");
  int callId = -1;
  const char* targets[] = {"http://127.0.0.1/x", "file:///etc/passwd", "rtspu://127.0.0.1/x",
                           "RTSP://127.0.0.1/x"};
  for (const char* target : targets) {
    EXPECT_EQ(entries::CallCreate(good, target, &callId), -2) << target;
  }
  core_.PollUntil([] { return false; }, 100);
  for (const CallEvent& e : Events()) {
    EXPECT_NE(e.slot, 6) << "no call was created";
  }
}

} // namespace
